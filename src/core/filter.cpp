/*
 * Writes the four filter texts, reads any of them back into a ParsedFilter, and turns that into
 * either an SQL condition with bound values or an in-memory row test that mirrors it. parseFilter
 * tries each form in turn with a fresh Reader and takes the first that uses up the whole text; the
 * day and time are then checked as real calendar values. sqlCondition and filterAccepts both
 * compare stored text against strings from toStoredDateTime, whose "yyyy-MM-dd HH:mm:ss" form
 * sorts in time order.
 */
#include "core/filter.h"

#include <QRegularExpression>

#include "core/error.h"

namespace quorvi {

namespace {

// Doubles each single quote and wraps the result in quotes, so O'Neil becomes 'O''Neil';
// Reader::value undoes exactly this.
QString quoted(QString value) {
  value.replace(QLatin1Char('\''), QLatin1String("''"));
  return QLatin1Char('\'') + value + QLatin1Char('\'');
}

QString dayText(const QDate& day) { return day.toString(QStringLiteral("dd/MM/yyyy")); }

// Every parse failure reports the whole filter text, not the piece that failed.
[[noreturn]] void invalid(const QString& text) {
  throw Error(QStringLiteral("Filtro inválido: %1").arg(text));
}

// Reads the fixed pieces and quoted values of one form; false when the text is not that form.
class Reader {
 public:
  // Keeps a reference, so the Reader must not outlive the text it reads.
  explicit Reader(const QString& text) : text_(text) {}
  bool literal(QLatin1String piece) {
    if (!QStringView(text_).mid(pos_).startsWith(piece)) return false;
    pos_ += piece.size();
    return true;
  }
  // Reads one quoted value: "''" gives one quote and a lone quote closes it, so 'ab''c' yields
  // ab'c.
  bool value(QString* out) {
    if (!literal(QLatin1String("'"))) return false;
    out->clear();
    while (pos_ < text_.size()) {
      const QChar c = text_.at(pos_++);
      if (c != QLatin1Char('\'')) {
        out->append(c);
      } else if (pos_ < text_.size() && text_.at(pos_) == QLatin1Char('\'')) {
        out->append(c);
        ++pos_;
      } else {
        return true;
      }
    }
    // The text ended before a closing quote.
    return false;
  }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  const QString& text_;
  qsizetype pos_ = 0;
};

// The pattern checks only the shape; QDate::isValid then rejects a day such as 31/02 of any year.
QDate readDay(const QString& value, const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^(\\d\\d)/(\\d\\d)/(\\d\\d\\d\\d)$"));
  const auto m = pattern.match(value);
  if (!m.hasMatch()) invalid(text);
  const QDate day(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
  if (!day.isValid()) invalid(text);
  return day;
}

// As with readDay, 25:00:00 fits the pattern but fails QTime::isValid.
QTime readTime(const QString& value, const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d)$"));
  const auto m = pattern.match(value);
  if (!m.hasMatch()) invalid(text);
  const QTime time(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!time.isValid()) invalid(text);
  return time;
}

// Midnight of the day in stored form: the lower bound of a day, and, for the next day, its upper
// bound.
QString dayStart(const QDate& day) { return toStoredDateTime(QDateTime(day, QTime(0, 0))); }

}  // namespace

QString filterDateEquals(const QDate& day) {
  return QStringLiteral("data=") + quoted(dayText(day));
}

// The time goes in as given, unchecked; parseFilter checks it when the text is read back.
QString filterDateAndStartAfter(const QDate& day, const QString& time) {
  return QStringLiteral("(") + filterDateEquals(day) + QStringLiteral(") and (inicio > ") +
         quoted(time) + QStringLiteral(")");
}

QString filterDateAndEndBefore(const QDate& day, const QString& time) {
  return QStringLiteral("(") + filterDateEquals(day) + QStringLiteral(") and (fim < ") +
         quoted(time) + QStringLiteral(")");
}

QString filterDateBefore(const QDate& day) {
  return QStringLiteral("data<") + quoted(dayText(day));
}

ParsedFilter parseFilter(const QString& text) {
  ParsedFilter parsed;
  // The empty text is Kind::All, with day and time left null.
  if (text.isEmpty()) return parsed;
  QString day;
  QString time;
  // Each try starts a new Reader at position 0, so a partial match of one form does not affect the
  // next try, and atEnd rejects trailing text.
  auto matches = [&](auto&& steps) {
    Reader r(text);
    return steps(r) && r.atEnd();
  };
  if (matches([&](Reader& r) { return r.literal(QLatin1String("data=")) && r.value(&day); })) {
    parsed.kind = ParsedFilter::Kind::DateEquals;
  } else if (matches(
                 [&](Reader& r) { return r.literal(QLatin1String("data<")) && r.value(&day); })) {
    parsed.kind = ParsedFilter::Kind::DateBefore;
  } else if (matches([&](Reader& r) {
               return r.literal(QLatin1String("(data=")) && r.value(&day) &&
                      r.literal(QLatin1String(") and (inicio > ")) && r.value(&time) &&
                      r.literal(QLatin1String(")"));
             })) {
    parsed.kind = ParsedFilter::Kind::DateAndStartAfter;
  } else if (matches([&](Reader& r) {
               return r.literal(QLatin1String("(data=")) && r.value(&day) &&
                      r.literal(QLatin1String(") and (fim < ")) && r.value(&time) &&
                      r.literal(QLatin1String(")"));
             })) {
    parsed.kind = ParsedFilter::Kind::DateAndEndBefore;
  } else {
    invalid(text);
  }
  // The day is checked for every form; the time only for the two hour forms, so it stays null
  // otherwise.
  parsed.day = readDay(day, text);
  if (parsed.kind == ParsedFilter::Kind::DateAndStartAfter ||
      parsed.kind == ParsedFilter::Kind::DateAndEndBefore) {
    parsed.time = readTime(time, text);
  }
  return parsed;
}

// A day is the range [D 00:00:00, D+1 00:00:00) rather than an equality, so a stored value with
// a time part or milliseconds still belongs to its day, and the index on data serves it.
SqlCondition sqlCondition(const ParsedFilter& parsed) {
  using Kind = ParsedFilter::Kind;
  const QString onDay = QStringLiteral("data >= ? AND data < ?");
  const QVariantList dayRange{dayStart(parsed.day), dayStart(parsed.day.addDays(1))};
  // The hour clauses compare the time of day of inicio / fim (stored "yyyy-MM-dd HH:mm:ss...").
  const QString timeOfDay = parsed.time.toString(QStringLiteral("HH:mm:ss"));
  // For these forms, substr(..., 12) skips the 11 characters "yyyy-MM-dd " and compares the rest
  // as text. A start stored as "... 13:05:00.250" is after "13:05:00", because it is longer with
  // the same prefix.
  switch (parsed.kind) {
    case Kind::All:
      return {};
    case Kind::DateEquals:
      return {onDay, dayRange};
    case Kind::DateAndStartAfter:
      return {onDay + QStringLiteral(" AND substr(inicio, 12) > ?"),
              dayRange + QVariantList{timeOfDay}};
    case Kind::DateAndEndBefore:
      return {onDay + QStringLiteral(" AND substr(fim, 12) < ?"),
              dayRange + QVariantList{timeOfDay}};
    case Kind::DateBefore:
      // Only the upper bound, so every earlier day matches.
      return {QStringLiteral("data < ?"), {dayStart(parsed.day)}};
  }
  // Reached only for a kind value outside the enum.
  return {};
}

SqlCondition translateFilter(const QString& text) { return sqlCondition(parseFilter(text)); }

// storedValue is asked only for the fields the kind needs.
bool filterAccepts(const ParsedFilter& parsed,
                   const std::function<QVariant(const QString& field)>& storedValue) {
  using Kind = ParsedFilter::Kind;
  if (parsed.kind == Kind::All) return true;
  // Mirrors sqlCondition: plain text comparisons, and NULL never matches.
  auto text = [&](const char* field, QString* out) {
    const QVariant v = storedValue(QLatin1String(field));
    if (v.isNull()) return false;
    *out = v.toString();
    return true;
  };
  QString data;
  if (!text("data", &data)) return false;
  if (parsed.kind == Kind::DateBefore) return data < dayStart(parsed.day);
  if (!(data >= dayStart(parsed.day) && data < dayStart(parsed.day.addDays(1)))) return false;
  const QString timeOfDay = parsed.time.toString(QStringLiteral("HH:mm:ss"));
  QString other;
  switch (parsed.kind) {
    case Kind::DateEquals:
      return true;
    case Kind::DateAndStartAfter:
      // mid(11) is 0-based, the same cut as substr(..., 12).
      return text("inicio", &other) && other.mid(11) > timeOfDay;
    case Kind::DateAndEndBefore:
      return text("fim", &other) && other.mid(11) < timeOfDay;
    // All and DateBefore have already returned.
    default:
      return false;
  }
}

QString toStoredDateTime(const QDateTime& value) {
  if (!value.isValid()) return {};
  // Whole-second values drop the ".zzz" part; fromStoredDateTime reads both forms.
  return value.toString(value.time().msec() == 0 ? QStringLiteral("yyyy-MM-dd HH:mm:ss")
                                                 : QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QDateTime fromStoredDateTime(const QVariant& stored) {
  if (stored.isNull()) return {};
  // A value the driver already gives as QDateTime passes through unchanged.
  if (stored.metaType().id() == QMetaType::QDateTime) return stored.toDateTime();
  const QString text = stored.toString();
  // The first format that gives a valid value wins; otherwise ISO text with a "T" separator is
  // tried.
  for (const char* format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd"}) {
    QDateTime dt = QDateTime::fromString(text, QLatin1String(format));
    if (dt.isValid()) return dt;
  }
  return QDateTime::fromString(text, Qt::ISODateWithMs);
}

}  // namespace quorvi
