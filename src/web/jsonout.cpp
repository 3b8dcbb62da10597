/*
 * Implements the parts of JsonOut that need more than one append, namely string escaping and
 * numbers with one decimal. Also converts epoch milliseconds into local ISO text for IsoClock.
 * Every value is appended to one std::string, and needComma_ decides whether a ',' comes first.
 */
#include "web/jsonout.h"

#include <cmath>
#include <cstdio>

namespace quorvi::web {

void JsonOut::escaped(char c) {
  switch (c) {
    case '"':
      bytes_ += "\\\"";
      break;
    case '\\':
      bytes_ += "\\\\";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
        bytes_ += code;
      } else {
        bytes_ += c;
      }
  }
}

JsonOut& JsonOut::str(QStringView text) {
  comma();
  bytes_ += '"';
  // Names and times are ASCII: written as they are read, without a UTF-8 copy.
  const size_t start = bytes_.size();
  bool ascii = true;
  for (const QChar ch : text) {
    if (ch.unicode() >= 0x80) {
      ascii = false;
      break;
    }
    escaped(char(ch.unicode()));
  }
  // At the first non-ASCII character the ASCII bytes already written are discarded, and the whole
  // text is written again from its UTF-8 form.
  if (!ascii) {
    bytes_.resize(start);
    for (const char c : text.toUtf8()) escaped(c);
  }
  bytes_ += '"';
  needComma_ = true;
  return *this;
}

JsonOut& JsonOut::real(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return null();
  comma();
  // + 0.0: a negative zero is written "0.0".
  const double tenths = std::round(*v * 10) / 10 + 0.0;
  char digits[400];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, tenths, std::chars_format::fixed, 1);
  bytes_.append(digits, size_t(end.ptr - digits));
  needComma_ = true;
  return *this;
}

QString IsoClock::text(qint64 ms) {
  constexpr qint64 kHourMs = 3'600'000;
  // Floor division for times before 1970: ms = -1 gives hour -1, not 0.
  const qint64 hour = ms >= 0 ? ms / kHourMs : (ms - kHourMs + 1) / kHourMs;
  if (hour != hour_) {
    hour_ = hour;
    offsetMs_ = qint64(QDateTime::fromMSecsSinceEpoch(hour * kHourMs).offsetFromUtc()) * 1000;
  }
  const qint64 local = ms + offsetMs_;
  qint64 days = local >= 0 ? local / 86'400'000 : (local - 86'399'999) / 86'400'000;
  const qint64 inDay = local - days * 86'400'000;
  // Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
  days += 719'468;
  const qint64 era = (days >= 0 ? days : days - 146'096) / 146'097;
  const qint64 doe = days - era * 146'097;
  const qint64 yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const qint64 mp = (5 * doy + 2) / 153;
  const qint64 d = doy - (153 * mp + 2) / 5 + 1;
  const qint64 m = mp < 10 ? mp + 3 : mp - 9;
  const qint64 y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char out[96];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld", y, m, d,
                inDay / 3'600'000, inDay / 60'000 % 60, inDay / 1000 % 60, inDay % 1000);
  return QString::fromLatin1(out);
}

}  // namespace quorvi::web
