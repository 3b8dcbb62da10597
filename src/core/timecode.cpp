#include "core/timecode.h"

#include "core/error.h"

namespace quorvi {

namespace {

constexpr qint64 kSecond = 30;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;

// The numeric picture "00": at least two digits, a minus sign in front of them.
QString twoDigits(qint64 n) {
  // Unsigned magnitude so that the most negative count stays defined.
  const quint64 magnitude = n < 0 ? 0 - quint64(n) : quint64(n);
  const QString digits = QString::number(magnitude).rightJustified(2, u'0');
  return n < 0 ? u'-' + digits : digits;
}

// A decimal integer is an optional sign followed by ASCII digits, nothing else (no blanks).
// With the one-character first step this means both field characters must be digits.
bool isDecimal(QStringView text) {
  qsizetype i = 0;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
  }
  return true;
}

qint32 field(const QString& text, qsizetype pos) {
  const QString first = text.mid(pos, 1);
  if (!isDecimal(first)) throw ConvertError(first);
  const QString both = text.mid(pos, 2);
  if (!isDecimal(both)) throw ConvertError(both);
  return both.toInt();
}

}  // namespace

QString FrameToHMSF30(qint64 V) {
  if (V < kSecond) return QStringLiteral("00:00:00:") + twoDigits(V);
  if (V < kMinute)
    return QStringLiteral("00:00:") + twoDigits(V / kSecond) + u':' + twoDigits(V % kSecond);
  if (V < kHour) {
    const qint64 rest = V % kMinute;
    return QStringLiteral("00:") + twoDigits(V / kMinute) + u':' + twoDigits(rest / kSecond) +
           u':' + twoDigits(rest % kSecond);
  }
  if (V < kDay) {
    const qint64 rest = V % kHour;
    const qint64 rest2 = rest % kMinute;
    return twoDigits(V / kHour) + u':' + twoDigits(rest / kMinute) + u':' +
           twoDigits(rest2 / kSecond) + u':' + twoDigits(rest2 % kSecond);
  }
  return QString();
}

qint64 HMSFToFrame30(const QString& X) {
  // Too short to hold four fields: refused rather than guessed.
  if (X.size() < 11) throw ConvertError(X);
  const qint32 hours = field(X, 0);
  const qint32 minutes = field(X, 3);
  const qint32 seconds = field(X, 6);
  const qint32 frames = field(X, 9);
  // Two-digit fields keep the 32-bit sum far below overflow (at most 10,873,269).
  const qint32 sum =
      hours * qint32(kHour) + minutes * qint32(kMinute) + seconds * qint32(kSecond) + frames;
  return qint64(sum);
}

}  // namespace quorvi
