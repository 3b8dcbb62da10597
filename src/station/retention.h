#pragma once

#include <QDate>
#include <QString>

#include "core/holds.h"
#include "core/retention.h"

namespace quorvi {

class Station;

// Deleting old clips, file then row, from what the catalog holds (never from what a screen
// shows): by date, by age, and never a clip on legal hold nor another station's.
class Retention {
 public:
  explicit Retention(Station& station) : station_(station) {}

  // The station's clips dated before `cutoff`; deletedBy says who or which rule, for the log.
  ClipDeletion deleteBefore(const QDate& cutoff, const QString& deletedBy);
  // "Excluir": clips older than `days` days (dated before today minus days).
  ClipDeletion deleteOlderThan(int days);

  // Legal holds, as the catalog has them now (store errors raise Error).
  Holds holds();
  void setClipHold(qint64 clipId, bool held);
  void setDayHold(const QDate& day, bool held);

 private:
  Station& station_;
};

}  // namespace quorvi
