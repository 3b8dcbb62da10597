#pragma once

#include <QDate>
#include <QString>
#include <QVariantList>

namespace quorvi {

// The five filter texts the program sets on the clip datasets, written and read back here so
// that a quote in a value can never reach the SQL text.
//   data='D'                              the clips of day D
//   (data='D') and (inicio > 'T')         ... whose start time of day is after T
//   (data='D') and (fim < 'T')            ... whose end time of day is before T
//   data<'D'                              the clips of days before D
// D is "DD/MM/YYYY", T is "HH:MM:SS"; a quote inside a value is doubled.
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

}  // namespace quorvi
