#pragma once

#include <QObject>
#include <QTimer>

#include "core/schedule.h"

namespace quorvi {

class Station;

// The automatic mode: the schedule's slots read from the catalog (table sql_agenda, in its
// order), a one-second timer while it waits for or records a slot, the countdown in the banner,
// and the slot's channel change, "Rec" and "Stop" pressed through the station's controls.
class AutoSchedule : public QObject {
  Q_OBJECT
 public:
  explicit AutoSchedule(Station& station);

  QTimer* timer() { return &timer_; }
  const Scheduler& scheduler() const { return scheduler_; }

  // Reads every row of the schedule; a slot already chosen keeps its times and channel.
  void readSlots();
  // Switched on: the next slot is chosen and counted down to. Off: nothing is pending; a
  // recording in progress goes on.
  void setAutomatic(bool on);
  // One tick of the timer.
  void tick();

 private:
  void apply(const ScheduleUpdate& update);

  Station& station_;
  Scheduler scheduler_;
  QTimer timer_;
};

}  // namespace quorvi
