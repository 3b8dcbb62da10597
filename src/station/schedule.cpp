/*
 * Drives the automatic mode. It loads the schedule's slots from the catalog into the Scheduler and
 * feeds it the station's time on each one-second tick. apply turns each resulting update into the
 * timer's state, published events and presses on the station's controls. Switching the mode reads
 * the slots again first, so the choice uses the catalog's current rows.
 */
#include "station/schedule.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/filter.h"
#include "station/station.h"

namespace quorvi {

AutoSchedule::AutoSchedule(Station& station) : station_(station) {
  timer_.setObjectName(QStringLiteral("Timer1"));
  timer_.setInterval(1000);
  // The tick runs under guarded, so an Error becomes a Notice and an absent catalog becomes a
  // status line. Neither escapes into the event loop.
  connect(&timer_, &QTimer::timeout, this, [this] { station_.guarded([this] { tick(); }); });
}

void AutoSchedule::readSlots() {
  // Passing false does not open a connection; catalogConnection has already checked or reopened
  // it.
  QSqlQuery q(QSqlDatabase::database(station_.catalogConnection(), false));
  q.setForwardOnly(true);
  // In id order, as the schedule's grid lists them.
  if (!q.exec(QStringLiteral("SELECT inicio, fim, canal FROM sql_agenda ORDER BY id")))
    throw Error(storeErrorText(q.lastError()));
  QList<ScheduleSlot> rows;
  while (q.next())
    rows.append(scheduleSlotFromRow(fromStoredDateTime(q.value(0)), fromStoredDateTime(q.value(1)),
                                    q.value(2).toString()));
  // The Scheduler gets the whole list each time, replacing what it had.
  scheduler_.setSlots(rows);
}

void AutoSchedule::setAutomatic(bool on) {
  station_.log(QStringLiteral("Modo automático"),
               on ? QStringLiteral("ligado") : QStringLiteral("desligado"));
  readSlots();
  apply(scheduler_.setAutomatic(on, station_.now()));
}

void AutoSchedule::tick() { apply(scheduler_.tick(station_.now())); }

void AutoSchedule::apply(const ScheduleUpdate& update) {
  // While apply runs, anything the controls log or write is attributed to the schedule; the
  // previous origin comes back when it returns.
  const Station::Origin origin(station_, QStringLiteral("pela agenda"));
  const bool timer = scheduler_.timerEnabled();
  // Starting only when inactive keeps a running timer's one-second phase, since QTimer::start
  // restarts the interval.
  if (timer && !timer_.isActive()) timer_.start();
  if (!timer) timer_.stop();
  station_.publish(ScheduleChanged{timer, scheduler_.nextEventText()});
  Controls& controls = station_.controls();
  // A negative row means the update chose no row.
  if (update.currentRow >= 0) controls.scheduleRowChosen(update.currentRow);
  if (update.banner) station_.publish(BannerChanged{*update.banner});
  for (const ScheduleAction& action : update.actions) {
    switch (action.kind) {
      case ScheduleAction::Kind::SelectChannel:
        controls.selectChannel(action.channel);
        break;
      case ScheduleAction::Kind::SaveProfile:
        controls.saveProfile();
        break;
      case ScheduleAction::Kind::ShowRecTab:
        // ShowRecTab maps to applyProfile, which with the station's own controls applies the
        // channel and rereads settings.
        controls.applyProfile();
        break;
      case ScheduleAction::Kind::Rec:
        controls.rec();
        break;
      case ScheduleAction::Kind::Stop:
        controls.stop();
        break;
    }
  }
}

}  // namespace quorvi
