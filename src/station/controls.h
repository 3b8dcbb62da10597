#pragma once

namespace quorvi {

// The buttons the station presses when it acts by itself (the schedule, a resume after a crash,
// a full disk, a recording that failed). A station without a window presses its own; the window
// puts its handlers here, so such a press runs exactly what the operator's click runs.
class Controls {
 public:
  virtual ~Controls() = default;
  virtual void rec() = 0;
  virtual void stop() = 0;
  // The schedule's channel change: select the slot's channel, save it as the current one, and
  // apply it to the recorder (in that order, before its Rec).
  virtual void selectChannel(int channel) = 0;
  virtual void saveProfile() = 0;
  virtual void applyProfile() = 0;
  // The schedule chose the slot at this row of the schedule table (its natural order).
  virtual void scheduleRowChosen(int /*row*/) {}
};

}  // namespace quorvi
