#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace quorvi {

// The locale dates and times are shown in: the system's when it is Portuguese, else Brazil's
// (dd/MM/yyyy, 24-hour time). Stored values and filter texts keep the system's locale.
QLocale displayLocale();

// Date in the locale's short form and time in its long form, as the overlay stamps them.
QString shortDateLongTime(const QDateTime& moment);
// The locale's short date: the text the day-folder logic compares.
QString shortDate(const QDate& day);
// The segment length as timecode; "00:00:00:00" for a length of 0 or less.
QString segmentLengthText(int seconds);

}  // namespace quorvi
