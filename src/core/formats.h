#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

namespace quorvi {

// Date in the locale's short form and time in its long form, as the overlay stamps them.
QString shortDateLongTime(const QDateTime& moment);
// The locale's short date: the text the day-folder logic compares.
QString shortDate(const QDate& day);
// The segment length as timecode; "00:00:00:00" for a length of 0 or less.
QString segmentLengthText(int seconds);

}  // namespace quorvi
