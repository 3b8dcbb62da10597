// The AGENDA tab: recording slots and the automatic mode that starts and stops them.
#include "app/TFrmPrincipal.h"
#include "core/convert.h"

namespace quorvi {

void TFrmPrincipal::buildAgendaTab() {
  QWidget* t = TabSheet5;
  dbgridagenda =
      new DbGrid(DM->sql_agenda, {{"inicio", "Início"}, {"fim", "Fim"}, {"canal", "Canal"}}, false,
                 DbGrid::CtrlDelete::Confirm, t);
  dbgridagenda->setObjectName(QStringLiteral("dbgridagenda"));
  dbgridagenda->setGeometry(8, 8, 300, 500);
  dbgridagenda->setColumnWidths({108, 84, 59});
  dbnavagenda = new DbNavigator(DM->sql_agenda,
                                DbNavigator::First | DbNavigator::Prior | DbNavigator::Next |
                                    DbNavigator::Last | DbNavigator::Delete | DbNavigator::Post,
                                t);
  dbnavagenda->setObjectName(QStringLiteral("dbnavagenda"));
  dbnavagenda->setGeometry(8, 512, 200, 26);

  auto* group = new QGroupBox(QStringLiteral("Programação automática de gravações"), t);
  group->setObjectName(QStringLiteral("GroupBox5"));
  group->setGeometry(320, 8, 420, 230);
  makeLabel(QStringLiteral("Início"), group, 12, 26);
  inicioagenda = new QTimeEdit(group);
  inicioagenda->setObjectName(QStringLiteral("inicioagenda"));
  inicioagenda->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  inicioagenda->setGeometry(12, 42, 110, 24);
  makeLabel(QStringLiteral("Final"), group, 140, 26);
  fimagenda = new QTimeEdit(group);
  fimagenda->setObjectName(QStringLiteral("fimagenda"));
  fimagenda->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  fimagenda->setGeometry(140, 42, 110, 24);
  R_canal = new RadioGroup(QStringLiteral("Canal"), {"1", "2", "3", "4"}, 4, group);
  R_canal->setObjectName(QStringLiteral("R_canal"));
  R_canal->setGeometry(12, 74, 240, 44);
  R_canal->setItemIndex(0);
  btnovo = new QPushButton(QStringLiteral("Incluir programação"), group);
  btnovo->setObjectName(QStringLiteral("btnovo"));
  btnovo->setGeometry(270, 40, 140, 28);
  automode = new QCheckBox(QStringLiteral("Ativar modo automático"), group);
  automode->setObjectName(QStringLiteral("automode"));
  automode->move(12, 130);
  makeLabel(QStringLiteral("Próximo evento:"), group, 12, 165);
  Label14 = new QLabel(QStringLiteral("00:00:00"), group);
  Label14->setObjectName(QStringLiteral("Label14"));
  Label14->setGeometry(120, 165, 100, 18);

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
