#include "core/schedule.h"

#include "core/convert.h"

namespace quorvi {

namespace {

constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;

// Wall-clock milliseconds: the day counts in whole days whatever the clock change that night,
// so a countdown is the difference of the times of day the operator reads.
qint64 wallMs(const QDate& day, const QTime& time) {
  return day.toJulianDay() * kDayMs + time.msecsSinceStartOfDay();
}

qint64 wallMs(const QDateTime& moment) { return wallMs(moment.date(), moment.time()); }

QString durationText(qint64 ms) {
  return QTime::fromMSecsSinceStartOfDay(int(ms % kDayMs)).toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace

ScheduleSlot scheduleSlotFromRow(const QDateTime& inicio, const QDateTime& fim,
                                 const QString& canal) {
  return {inicio.time(), fim.time(), strToInt(canal)};
}

QString timeText(const QTime& time) { return durationText(time.msecsSinceStartOfDay()); }

QString countdownText(const QTime& target, const QTime& now) {
  qint64 left = (target.msecsSinceStartOfDay() - now.msecsSinceStartOfDay()) % kDayMs;
  if (left < 0) left += kDayMs;
  return durationText(left);
}

SlotPickers defaultSlotPickers(const QTime& now) { return {now.addSecs(30), now.addSecs(50)}; }

QTime endForStart(const QTime& start) { return start.addSecs(10 * 60); }

std::optional<QTime> correctedEnd(const QTime& start, const QTime& end) {
  if (end > start) return std::nullopt;
  return endForStart(start);
}

QString endBeforeStartMessage() {
  return QStringLiteral(
      " Final da gravação não pode ser programado para horário inferior ao início!");
}

void Scheduler::setSlots(QList<ScheduleSlot> list) { slots_ = std::move(list); }

ScheduleUpdate Scheduler::setAutomatic(bool on, const QDateTime& now) {
  ScheduleUpdate update;
  lastNow_ = now;
  automatic_ = on;
  if (on) {
    scan(wallMs(now), update);
  } else {
    timerEnabled_ = false;
    state_ = ScheduleState::Idle;
    pending_.reset();
  }
  return update;
}

ScheduleUpdate Scheduler::tick(const QDateTime& now) {
  ScheduleUpdate update;
  lastNow_ = now;
  if (!timerEnabled_) return update;
  const qint64 t = wallMs(now);

  // Missed by more than a late tick (the machine slept, the clock jumped ahead) or the clock was
  // set back a day or more: choose again from the time it is now.
  if (state_ == ScheduleState::Waiting && (t >= startMs_ + kLateStartMs || startMs_ - t > kDayMs)) {
    scan(t, update);
  }

  switch (state_) {
    case ScheduleState::Waiting: {
      const qint64 left = startMs_ - t;
      if (left < 1000) {
        update.banner = durationText(0);
        update.actions = {{ScheduleAction::Kind::SelectChannel, pending_->channel},
                          {ScheduleAction::Kind::SaveProfile},
                          {ScheduleAction::Kind::ShowRecTab},
                          {ScheduleAction::Kind::Rec}};
        state_ = ScheduleState::Recording;
        lastStartedMs_ = startMs_;
        break;
      }
      update.banner = durationText(left);
      // The end test does not look at the state: a slot chosen inside its own span (23:55 to
      // 00:05 chosen at 00:01) clicks Stop when the clock passes its end, then scans again.
      if (countdownText(pending_->end, now.time()) == durationText(0)) {
        update.actions.append({ScheduleAction::Kind::Stop});
        scan(t, update);
      }
      break;
    }
    case ScheduleState::Recording: {
      const qint64 left = endMs_ - t;
      if (left < 1000) {
        // Also when the tick comes after the end: the recording must not run on for a day.
        update.banner = durationText(0);
        update.actions.append({ScheduleAction::Kind::Stop});
        scan(t, update);
      } else {
        update.banner = durationText(left);
      }
      break;
    }
    case ScheduleState::Idle:
      break;
  }
  return update;
}

void Scheduler::scan(qint64 now, ScheduleUpdate& update) {
  if (slots_.isEmpty()) {
    state_ = ScheduleState::Idle;
    pending_.reset();
    return;
  }
  // Each slot's next start, counting a start that passed less than kLateStartMs ago (a late
  // tick at the end of the slot before) and never the occurrence just recorded.
  const qint64 today = now - now % kDayMs;
  int best = -1;
  qint64 bestStart = 0;
  for (int i = 0; i < slots_.size(); ++i) {
    qint64 start = today + slots_[i].start.msecsSinceStartOfDay();
    while (start <= now - kLateStartMs || start == lastStartedMs_) start += kDayMs;
    if (best < 0 || start < bestStart) {
      best = i;
      bestStart = start;
    }
  }
  const ScheduleSlot& slot = slots_[best];
  qint64 end = bestStart - bestStart % kDayMs + slot.end.msecsSinceStartOfDay();
  if (end <= bestStart) end += kDayMs;

  pending_ = slot;
  startMs_ = bestStart;
  endMs_ = end;
  state_ = ScheduleState::Waiting;
  timerEnabled_ = true;
  nextEventText_ = timeText(slot.start);
  update.currentRow = best;
}

QDateTime Scheduler::toDateTime(qint64 wallMs) const {
  QDateTime at = lastNow_.isValid() ? lastNow_ : QDateTime::currentDateTime();
  at.setDate(QDate::fromJulianDay(wallMs / kDayMs));
  at.setTime(QTime::fromMSecsSinceStartOfDay(int(wallMs % kDayMs)));
  return at;
}

QDateTime Scheduler::pendingStart() const { return pending_ ? toDateTime(startMs_) : QDateTime(); }

QDateTime Scheduler::pendingEnd() const { return pending_ ? toDateTime(endMs_) : QDateTime(); }

}  // namespace quorvi
