#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>
#include <QVariantList>
#include <functional>

namespace quorvi {

// The five filter texts the program sets on the clip datasets, written and read back here so
// that a quote in a value can never reach the SQL text.
//   data='D'                              the clips of day D
//   (data='D') and (inicio > 'T')         ... that start after T on day D
//   (data='D') and (fim < 'T')            ... that end before T on day D
//   data<'D'                              the clips of days before D
// D is "DD/MM/YYYY", T is "HH:MM:SS"; a quote inside a value is doubled.
// The hour is compared with the whole moment "D T", not with the time of day alone, so a clip
// that runs past midnight does not count as ending before T of the day it started.
QString filterDateEquals(const QDate& day);
QString filterDateAndStartAfter(const QDate& day, const QString& time);
QString filterDateAndEndBefore(const QDate& day, const QString& time);
QString filterDateBefore(const QDate& day);

struct SqlCondition {
  QString where;        // SQL condition with '?' placeholders
  QVariantList values;  // bound in order
};

// Raises quorvi::Error for a text that is none of the five forms (or holds a bad date/time).
SqlCondition translateFilter(const QString& text);

// A filter text read back into its parts; the empty text is Kind::All.
struct ParsedFilter {
  enum class Kind { All, DateEquals, DateAndStartAfter, DateAndEndBefore, DateBefore };
  Kind kind = Kind::All;
  QDate day;
  QTime time;
};
ParsedFilter parseFilter(const QString& text);  // raises like translateFilter
SqlCondition sqlCondition(const ParsedFilter& parsed);
// The SQL condition's test on one row's stored values (rows a dataset keeps in memory).
bool filterAccepts(const ParsedFilter& parsed,
                   const std::function<QVariant(const QString& field)>& storedValue);

// Date-times are stored as "yyyy-MM-dd HH:mm:ss[.zzz]" text, which sorts and compares in time
// order; the filters rely on that.
QString toStoredDateTime(const QDateTime& value);
QDateTime fromStoredDateTime(const QVariant& stored);  // invalid for null or unreadable text

}  // namespace quorvi
