#pragma once

#include <QDate>
#include <QDateTime>
#include <QSet>
#include <QString>

namespace quorvi {

// Legal hold: clips kept out of every deletion (by age, by free space, by hand), one clip by
// its row id or every clip of a day. Table retencoes of the catalog; store errors raise Error.
struct Holds {
  QSet<qint64> clips;
  QSet<QDate> days;
  bool covers(qint64 clipId, const QDate& day) const {
    return clips.contains(clipId) || days.contains(day);
  }
  bool isEmpty() const { return clips.isEmpty() && days.isEmpty(); }
};

// Every hold in the catalog of that connection.
Holds readHolds(const QString& connection);

// Whether that clip is held, by itself or by its day.
bool isHeld(const QString& connection, qint64 clipId, const QDate& day);

// Puts a clip or a day on hold (since `at`) or releases it; holding twice keeps one row.
void setClipHold(const QString& connection, qint64 clipId, bool held, const QDateTime& at);
void setDayHold(const QString& connection, const QDate& day, bool held, const QDateTime& at);

}  // namespace quorvi
