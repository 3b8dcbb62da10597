// The AGENDA tab: recording slots and the automatic mode that starts and stops them.
#include "schedule/agenda_tab.h"

#include "app/controls.h"
#include "app/dbcontrols.h"
#include "core/schedule.h"
#include "core/tdm.h"
#include "station/schedule.h"
#include "station/station.h"
#include "ui_agenda_tab.h"

namespace quorvi {

AgendaTab::~AgendaTab() = default;

AgendaTab::AgendaTab(TFrmPrincipal& window)
    : TabPage(window, QStringLiteral("TabSheet5")), ui_(std::make_unique<Ui::AgendaTab>()) {
  ui_->setupUi(this);
  fitText(this);
  // The grid shows columns inicio, fim and canal under their headings, with
  // DbGrid::CtrlDelete::Confirm for deleting by keyboard.
  ui_->dbgridagenda->setup(DM->sql_agenda,
                           {{"inicio", "Início"}, {"fim", "Fim"}, {"canal", "Canal"}}, false,
                           DbGrid::CtrlDelete::Confirm);
  ui_->dbgridagenda->setColumnWidths({108, 84, 59});
  ui_->dbnavagenda->setDataset(DM->sql_agenda);
  // A channel is selected from the start, so a new slot has a channel even if the user never picks
  // one.
  ui_->R_canal->setItemIndex(0);

  // Grid and navigator deletions log the same entry, built from the deleted row: start 08:00, end
  // 09:00 and channel CANAL1 give "08:00:00 a 09:00:00, canal CANAL1".
  auto slotDeleted = [this](const QVariantMap& row) {
    station_.log(
        QStringLiteral("Agenda excluída"),
        QStringLiteral("%1 a %2, canal %3")
            .arg(row.value(QStringLiteral("inicio")).toTime().toString(QStringLiteral("HH:mm:ss")),
                 row.value(QStringLiteral("fim")).toTime().toString(QStringLiteral("HH:mm:ss")),
                 row.value(QStringLiteral("canal")).toString()));
  };
  connect(ui_->dbgridagenda, &DbGrid::recordDeleted, this, slotDeleted);
  connect(ui_->dbnavagenda, &DbNavigator::recordDeleted, this, slotDeleted);
  on(ui_->inicioagenda, &QTimeEdit::userTimeChanged, &AgendaTab::inicioagendaChange);
  on(ui_->fimagenda, &QTimeEdit::userTimeChanged, &AgendaTab::fimagendaChange);
  on(ui_->btnovo, &QPushButton::clicked, &AgendaTab::btnovoClick);
  on(ui_->automode, &QCheckBox::toggled, &AgendaTab::automodeClick);
}

// The timer belongs to the station's schedule; Timer1Timer forwards each of its ticks there.
QTimer* AgendaTab::Timer1() const { return station_.schedule().timer(); }

void AgendaTab::TabSheet5Show() {
  const SlotPickers pickers = defaultSlotPickers(now().time());
  // Both pickers are blocked so the defaults neither recompute the end through inicioagendaChange
  // nor raise fimagendaChange's message.
  const QSignalBlocker blockStart(ui_->inicioagenda);  // code changes fire no handler
  const QSignalBlocker blockEnd(ui_->fimagenda);
  ui_->inicioagenda->setTime(pickers.start);
  ui_->fimagenda->setTime(pickers.end);
}

void AgendaTab::inicioagendaChange() {
  const QSignalBlocker block(ui_->fimagenda);
  // The end follows the new start; blocking the end picker keeps this computed end from being
  // checked and reported as if the user had typed it.
  ui_->fimagenda->setTime(endForStart(ui_->inicioagenda->time()));
}

void AgendaTab::fimagendaChange() {
  // correctedEnd is empty when the end is acceptable; otherwise the picker takes its value, with
  // the handler blocked only for that step so it does not run again, and the message comes after.
  const auto corrected = correctedEnd(ui_->inicioagenda->time(), ui_->fimagenda->time());
  if (!corrected) return;
  {
    const QSignalBlocker block(ui_->fimagenda);
    ui_->fimagenda->setTime(*corrected);
  }
  showMessage(endBeforeStartMessage());
}

void AgendaTab::btnovoClick() {
  const QDate today = now().date();
  const QTime start = ui_->inicioagenda->time(), end = ui_->fimagenda->time();
  const QString canal = ui_->R_canal->itemText(ui_->R_canal->ItemIndex());
  Dataset* agenda = DM->sql_agenda;
  // The slot is dated today: both picked times are joined with the current date before the row is
  // posted.
  agenda->Append();
  agenda->SetField(QStringLiteral("inicio"), QDateTime(today, start));
  agenda->SetField(QStringLiteral("fim"), QDateTime(today, end));
  agenda->SetField(QStringLiteral("canal"), canal);
  agenda->Post();
  station_.log(QStringLiteral("Agenda incluída"),
               QStringLiteral("%1 a %2, canal %3")
                   .arg(start.toString(QStringLiteral("HH:mm:ss")),
                        end.toString(QStringLiteral("HH:mm:ss")), canal));
  // The new row is known to the schedule; a pending slot keeps its channel.
  station_.schedule().readSlots();
}

void AgendaTab::automodeClick() { station_.schedule().setAutomatic(ui_->automode->isChecked()); }

void AgendaTab::Timer1Timer() { station_.schedule().tick(); }

void AgendaTab::showSchedule(const ScheduleChanged& schedule) {
  ui_->dbgridagenda->setEnabled(!schedule.timerEnabled);
  ui_->dbnavagenda->setEnabled(!schedule.timerEnabled);
  ui_->Label14->setText(schedule.nextEventText);
}

}  // namespace quorvi
