#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <optional>

namespace quorvi {

// One row of the schedule: a start and an end time of day and a channel. Every slot records
// every day; an end at or before the start falls on the next day (23:55 -> 00:05).
struct ScheduleSlot {
  QTime start;
  QTime end;
  int channel = 1;  // item text of the channel selector, "1".."4", as a number

  friend bool operator==(const ScheduleSlot&, const ScheduleSlot&) = default;
};

// A stored schedule row; only the time of day of inicio and fim is read. Raises ConvertError
// when canal is no whole number.
ScheduleSlot scheduleSlotFromRow(const QDateTime& inicio, const QDateTime& fim,
                                 const QString& canal);

// "HH:MM:SS", milliseconds dropped.
QString timeText(const QTime& time);

// The countdown the banner shows: the time still to go until the clock next reads target's time
// of day, as "HH:MM:SS"; "00:00:00" exactly when less than a second is left.
QString countdownText(const QTime& target, const QTime& now);

// The time pickers of the AGENDA tab. Times of day wrap past midnight.
struct SlotPickers {
  QTime start;
  QTime end;
};
SlotPickers defaultSlotPickers(const QTime& now);  // on showing the tab: now + 30 s, now + 50 s
QTime endForStart(const QTime& start);             // the start was changed: start + 10 min

// The end was changed: an end that is not after the start comes back as start + 10 min, and the
// window then shows endBeforeStartMessage(); nullopt leaves the end as it is. The pickers compare
// times of day, so an end past midnight can only come from endForStart.
std::optional<QTime> correctedEnd(const QTime& start, const QTime& end);
QString endBeforeStartMessage();

enum class ScheduleState { Idle, Waiting, Recording };

// What the window does for the automatic mode, in the order given. An action that raises ends
// the tick there; the schedule has already moved on and does not retry it.
struct ScheduleAction {
  enum class Kind {
    SelectChannel,  // rgcanal := item channel - 1 (its click handler loads the profile)
    SaveProfile,    // run btsalvarClick
    ShowRecTab,     // bring "REC" to the front; if it already was, run TabSheet1Show anyway,
                    // so the saved profile reaches the recorder before Rec
    Rec,            // run recClick
    Stop,           // run stopClick
  };
  Kind kind;
  int channel = 0;  // SelectChannel only

  friend bool operator==(const ScheduleAction&, const ScheduleAction&) = default;
};

struct ScheduleUpdate {
  std::optional<QString> banner;  // Panel1's new caption, set before the actions run
  QList<ScheduleAction> actions;
  int currentRow = -1;  // a scan chose the slot at this index: make it sql_agenda's current row
};

// The automatic mode: chooses the slot whose start comes next, counts down to it, starts it and
// stops it at its end, then chooses again. Times are wall-clock times of day (as the operator
// set them), so a tick passes the local date and time.
//
// The window calls setAutomatic from automodeClick, tick from Timer1Timer, and setSlots with the
// rows of sql_agenda in table order whenever they were read (after adding a row too). After each
// call it applies the update and then: Timer1 enabled = timerEnabled(), dbgridagenda and
// dbnavagenda enabled = !timerEnabled(), Label14 = nextEventText().
class Scheduler {
 public:
  // A start may be this late and still record: a tick that comes late because the GUI thread
  // was busy must not lose the slot for the day.
  static constexpr qint64 kLateStartMs = 10'000;

  // Takes effect at the next scan: the slot already chosen keeps its times and channel.
  void setSlots(QList<ScheduleSlot> list);
  const QList<ScheduleSlot>& slotList() const { return slots_; }

  // Switched on: choose the next slot. Switched off: the timer stops and nothing is pending; a
  // recording in progress goes on, and the banner and Label14 keep their texts.
  ScheduleUpdate setAutomatic(bool on, const QDateTime& now);
  ScheduleUpdate tick(const QDateTime& now);

  bool automatic() const { return automatic_; }
  ScheduleState state() const { return state_; }
  bool timerEnabled() const { return timerEnabled_; }
  QString nextEventText() const { return nextEventText_; }

  // The chosen slot and when it starts and ends next, in the time zone of the last call
  // (invalid while nothing is pending).
  std::optional<ScheduleSlot> pendingSlot() const { return pending_; }
  QDateTime pendingStart() const;
  QDateTime pendingEnd() const;

 private:
  void scan(qint64 now, ScheduleUpdate& update);
  QDateTime toDateTime(qint64 wallMs) const;

  QList<ScheduleSlot> slots_;
  bool automatic_ = false;
  bool timerEnabled_ = false;
  ScheduleState state_ = ScheduleState::Idle;
  QString nextEventText_ = QStringLiteral("00:00:00");
  std::optional<ScheduleSlot> pending_;
  qint64 startMs_ = 0;  // wall-clock milliseconds since the epoch of Julian days
  qint64 endMs_ = 0;
  std::optional<qint64> lastStartedMs_;  // never start the same occurrence twice
  QDateTime lastNow_;
};

}  // namespace quorvi
