// The AGENDA tab: recording slots and the automatic mode that starts and stops them.
#include "app/TFrmPrincipal.h"
#include "core/convert.h"
#include "ui_agenda_tab.h"

namespace quorvi {

void TFrmPrincipal::buildAgendaTab() {
  Ui::AgendaTab ui;
  ui.setupUi(TabSheet5);
  fitText(TabSheet5);
  dbgridagenda = ui.dbgridagenda;
  dbgridagenda->setup(DM->sql_agenda, {{"inicio", "Início"}, {"fim", "Fim"}, {"canal", "Canal"}},
                      false, DbGrid::CtrlDelete::Confirm);
  dbgridagenda->setColumnWidths({108, 84, 59});
  dbnavagenda = ui.dbnavagenda;
  dbnavagenda->setDataset(DM->sql_agenda);
  inicioagenda = ui.inicioagenda;
  fimagenda = ui.fimagenda;
  R_canal = ui.R_canal;
  R_canal->setItemIndex(0);
  btnovo = ui.btnovo;
  automode = ui.automode;
  Label14 = ui.Label14;

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);

  auto slotDeleted = [this](const QVariantMap& row) {
    logAction(
        QStringLiteral("Agenda excluída"),
        QStringLiteral("%1 a %2, canal %3")
            .arg(row.value(QStringLiteral("inicio")).toTime().toString(QStringLiteral("HH:mm:ss")),
                 row.value(QStringLiteral("fim")).toTime().toString(QStringLiteral("HH:mm:ss")),
                 row.value(QStringLiteral("canal")).toString()));
  };
  connect(dbgridagenda, &DbGrid::recordDeleted, this, slotDeleted);
  connect(dbnavagenda, &DbNavigator::recordDeleted, this, slotDeleted);
  on(inicioagenda, &QTimeEdit::userTimeChanged, &TFrmPrincipal::inicioagendaChange);
  on(fimagenda, &QTimeEdit::userTimeChanged, &TFrmPrincipal::fimagendaChange);
  on(btnovo, &QPushButton::clicked, &TFrmPrincipal::btnovoClick);
  on(automode, &QCheckBox::toggled, &TFrmPrincipal::automodeClick);
  on(Timer1, &QTimer::timeout, &TFrmPrincipal::Timer1Timer);
}

void TFrmPrincipal::TabSheet5Show() {
  const SlotPickers pickers = defaultSlotPickers(now().time());
  const QSignalBlocker blockStart(inicioagenda);  // code changes fire no handler
  const QSignalBlocker blockEnd(fimagenda);
  inicioagenda->setTime(pickers.start);
  fimagenda->setTime(pickers.end);
}

void TFrmPrincipal::inicioagendaChange() {
  const QSignalBlocker block(fimagenda);
  fimagenda->setTime(endForStart(inicioagenda->time()));
}

void TFrmPrincipal::fimagendaChange() {
  const auto corrected = correctedEnd(inicioagenda->time(), fimagenda->time());
  if (!corrected) return;
  {
    const QSignalBlocker block(fimagenda);
    fimagenda->setTime(*corrected);
  }
  showMessage(endBeforeStartMessage());
}

void TFrmPrincipal::btnovoClick() {
  const QDate today = now().date();
  Dataset* agenda = DM->sql_agenda;
  agenda->Append();
  agenda->SetField(QStringLiteral("inicio"), QDateTime(today, inicioagenda->time()));
  agenda->SetField(QStringLiteral("fim"), QDateTime(today, fimagenda->time()));
  agenda->SetField(QStringLiteral("canal"), R_canal->itemText(R_canal->ItemIndex()));
  agenda->Post();
  logAction(QStringLiteral("Agenda incluída"),
            QStringLiteral("%1 a %2, canal %3")
                .arg(inicioagenda->time().toString(QStringLiteral("HH:mm:ss")),
                     fimagenda->time().toString(QStringLiteral("HH:mm:ss")),
                     R_canal->itemText(R_canal->ItemIndex())));
  varreagenda();  // the new row is known to the schedule; a pending slot keeps its channel
}

// Reads every row of the schedule; the scheduler decides which one comes next.
void TFrmPrincipal::varreagenda() {
  Dataset* agenda = DM->sql_agenda;
  QList<ScheduleSlot> rows;
  if (agenda->Active()) {
    const int current = agenda->RecNo();
    for (int row = 0; row < agenda->RecordCount(); ++row) {
      agenda->MoveTo(row);
      rows.append(scheduleSlotFromRow(agenda->AsDateTime(QStringLiteral("inicio")),
                                      agenda->AsDateTime(QStringLiteral("fim")),
                                      agenda->AsString(QStringLiteral("canal"))));
    }
    if (current >= 0) agenda->MoveTo(current);
  }
  scheduler_.setSlots(rows);
}

void TFrmPrincipal::automodeClick() {
  logAction(QStringLiteral("Modo automático"),
            automode->isChecked() ? QStringLiteral("ligado") : QStringLiteral("desligado"));
  varreagenda();
  applySchedule(scheduler_.setAutomatic(automode->isChecked(), now()));
}

void TFrmPrincipal::Timer1Timer() { applySchedule(scheduler_.tick(now())); }

void TFrmPrincipal::applySchedule(const ScheduleUpdate& update) {
  const Origin origin(this, QStringLiteral("pela agenda"));
  const bool timer = scheduler_.timerEnabled();
  if (timer && !Timer1->isActive()) Timer1->start();
  if (!timer) Timer1->stop();
  dbgridagenda->setEnabled(!timer);
  dbnavagenda->setEnabled(!timer);
  Label14->setText(scheduler_.nextEventText());
  if (update.currentRow >= 0 && DM->sql_agenda->Active() &&
      update.currentRow < DM->sql_agenda->RecordCount())
    DM->sql_agenda->MoveTo(update.currentRow);
  if (update.banner) Panel1->setText(*update.banner);
  for (const ScheduleAction& action : update.actions) {
    switch (action.kind) {
      case ScheduleAction::Kind::SelectChannel:
        rgcanal->setItemIndex(action.channel - 1);
        break;
      case ScheduleAction::Kind::SaveProfile:
        btsalvarClick();
        break;
      case ScheduleAction::Kind::ShowRecTab:
        if (PageControl1->currentIndex() == 0)
          TabSheet1Show();  // already in front: the saved profile must still reach the recorder
        else
          PageControl1->setCurrentIndex(0);
        break;
      case ScheduleAction::Kind::Rec:
        recClick();
        break;
      case ScheduleAction::Kind::Stop:
        stopClick();
        break;
    }
  }
}

}  // namespace quorvi
