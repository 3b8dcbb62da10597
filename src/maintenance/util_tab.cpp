// The ÚTIL tab: deletion of old clips by date (by hand) and by age (automatic), clips on hold
// passed over by both, the disk's free space and the operations log.
#include "maintenance/util_tab.h"

#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/TFrmPrincipal.h"
#include "app/controls.h"
#include "app/dbcontrols.h"
#include "app/holdmarks.h"
#include "core/convert.h"
#include "core/diskspace.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/formats.h"
#include "core/opslog.h"
#include "core/retention.h"
#include "core/tdm.h"
#include "maintenance/airings_dialog.h"
#include "station/freespace.h"
#include "station/retention.h"
#include "station/station.h"
#include "ui_util_tab.h"

namespace quorvi {

namespace {
// INI section holding the number of days for automatic deletion by age.
const QString kDeletar = QStringLiteral("DELETAR");

// Singular only for a count of exactly 1, as in "1 dia" against "2 dias".
QString countText(qsizetype n, const char* one, const char* many) {
  return n == 1 ? QStringLiteral("1 %1").arg(QLatin1String(one))
                : QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
}
}  // namespace

UtilTab::~UtilTab() = default;

// The grid lists sql_clips with hold marks. The disk combo keeps each volume's root path as item
// data, which discoChange reads back. The delete date starts at today.
UtilTab::UtilTab(TFrmPrincipal& window)
    : TabPage(window, QStringLiteral("TabSheet4")), ui_(std::make_unique<Ui::UtilTab>()) {
  setFont(uiFont(11, true));
  ui_->setupUi(this);
  fitText(this);
  ui_->data_delete->setDate(now().date());
  ui_->DBGrid1->setup(DM->sql_clips, {{"data", "data"}, {"inicio", "inicio"}, {"fim", "fim"}}, true,
                      DbGrid::CtrlDelete::Confirm);
  ui_->DBGrid1->setColumnWidths({171, 196});
  window.holdMarks().attach(ui_->DBGrid1);
  connect(&window.holdMarks(), &HoldMarks::changed, this, &UtilTab::showHolds);
  // A grid deletion removes only the catalog record and leaves the file, and the log entry says
  // so.
  connect(ui_->DBGrid1, &DbGrid::recordDeleted, this, [this](const QVariantMap& row) {
    station_.log(QStringLiteral("Clipe excluído"),
                 QStringLiteral("pela grade, %1: %2 (só o registro do catálogo; o arquivo fica)")
                     .arg(station_.by(), row.value(QStringLiteral("arquivo")).toString()));
  });
  for (const DiskVolume& volume : diskVolumes(QDir::currentPath()))
    ui_->disco->addItem(volume.text, volume.rootPath);

  on(ui_->EdLivreMinimo, &QLineEdit::editingFinished, &UtilTab::EdLivreMinimoChange);
  on(ui_->disco, &QComboBox::activated, &UtilTab::discoChange);
  on(ui_->ChkExluir, &QCheckBox::toggled, &UtilTab::ChkExluirClick);
  on(ui_->SpinExclusao, &QSpinBox::textChanged, &UtilTab::SpinExclusaoChange);
  on(ui_->bt_exclui, &QPushButton::clicked, &UtilTab::bt_excluiClick);
  on(ui_->btfiltrar, &QPushButton::clicked, &UtilTab::btfiltrarClick);
  on(ui_->btlimpar, &QPushButton::clicked, &UtilTab::btlimparClick);
  on(ui_->btdeletar, &QPushButton::clicked, &UtilTab::btdeletarClick);
  on(ui_->data_delete, &QDateEdit::userDateChanged, &UtilTab::data_deleteChange);
  on(ui_->btoperacoes, &QPushButton::clicked, &UtilTab::btoperacoesClick);
  on(ui_->btveiculacoes, &QPushButton::clicked, &UtilTab::btveiculacoesClick);
}

void UtilTab::btveiculacoesClick() {
  // The dialog is created once and kept; each click reloads its airings before showing it.
  if (!dlgveiculacoes) dlgveiculacoes = new AiringsDialog(window_);
  dlgveiculacoes->btatualizarveiculacoesClick();
  dlgveiculacoes->show();
  dlgveiculacoes->raise();
  dlgveiculacoes->activateWindow();
}

void UtilTab::btoperacoesClick() {
  // The dialog and its widgets are built on the first click only. Later clicks just reset the day
  // to today and reload.
  if (!dlgoperacoes) {
    dlgoperacoes = new QDialog(this);
    dlgoperacoes->setObjectName(QStringLiteral("dlgoperacoes"));
    dlgoperacoes->setWindowTitle(QStringLiteral("Registro de operações"));
    dlgoperacoes->resize(900, 520);
    auto* column = new QVBoxLayout(dlgoperacoes);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Dia"), dlgoperacoes));
    opsdia = new QDateEdit(dlgoperacoes);
    opsdia->setObjectName(QStringLiteral("opsdia"));
    opsdia->setCalendarPopup(true);
    row->addWidget(opsdia);
    useDisplayFormats(dlgoperacoes);
    auto* refresh = new QPushButton(QStringLiteral("Atualizar"), dlgoperacoes);
    row->addWidget(refresh);
    row->addStretch();
    column->addLayout(row);
    lstoperacoes = new QListWidget(dlgoperacoes);
    lstoperacoes->setObjectName(QStringLiteral("lstoperacoes"));
    lstoperacoes->setFont(uiFont(11, false));
    lstoperacoes->setWordWrap(true);
    column->addWidget(lstoperacoes);
    on(opsdia, &QDateEdit::userDateChanged, &UtilTab::showOperations);
    on(refresh, &QPushButton::clicked, &UtilTab::showOperations);
  }
  {
    // Setting the date from code would fire showOperations through userDateChanged; the blocker
    // avoids that, and the explicit call below loads the list once.
    const QSignalBlocker block(opsdia);
    opsdia->setDate(now().date());
  }
  showOperations();
  dlgoperacoes->show();
  dlgoperacoes->raise();
  dlgoperacoes->activateWindow();
}

// The chosen day's entries, oldest first, from the file and its rotated copies.
void UtilTab::showOperations() {
  lstoperacoes->clear();
  for (const OperationEntry& e :
       OperationsLog::read(station_.operationsLog().path(), opsdia->date())) {
    // Shown escaped as written: no text makes one entry look like two.
    auto shown = [](const QString& field) { return OperationsLog::escapeField(field); };
    // The day is already fixed by opsdia, so the first 11 characters of when are dropped and up to
    // 12 after them are shown.
    QString text = e.when.mid(11, 12) + QStringLiteral("  ") + shown(e.user) +
                   QStringLiteral("  ") + shown(e.action);
    if (!e.detail.isEmpty()) text += QStringLiteral(" — ") + shown(e.detail);
    lstoperacoes->addItem(text);
  }
  // An empty day shows one placeholder line instead of a blank list.
  if (lstoperacoes->count() == 0)
    lstoperacoes->addItem(QStringLiteral("Nenhuma operação registrada neste dia."));
  // Entries run oldest first, so scrolling to the bottom shows the latest.
  lstoperacoes->scrollToBottom();
}

void UtilTab::discoChange() {
  const DiskPanel panel = diskPanel(queryDiskShare(ui_->disco->currentData().toString()));
  ui_->LbLivre->setText(panel.freeText);
  ui_->LbTotal->setText(panel.totalText);
  ui_->LbPercent->setText(panel.percentText);
  // The colour is written as six lowercase hex digits padded with zeros, so 0x00FF00 becomes
  // "#00ff00".
  ui_->Shstatus->setStyleSheet(QStringLiteral("background-color: #%1; border-radius: 8px;")
                                   .arg(diskStatusRgb(panel.status), 6, 16, QLatin1Char('0')));
}

void UtilTab::TabSheet4Show() {
  // The disk panel is filled on the first show only; after that, discoChange runs when a volume is
  // picked.
  if (!discoShown_) {
    discoShown_ = true;
    discoChange();
  }
  {
    // Without the blocker, data_deleteChange would run and reset the filter buttons each time the
    // tab opens.
    const QSignalBlocker block(ui_->data_delete);  // setting the date from code fires nothing
    ui_->data_delete->setDate(now().date());
  }
  // Both clip lists are closed and opened again, so rows added or removed elsewhere appear, and
  // then the hold marks are read again.
  DM->sql_clips2->Close();
  DM->sql_clips->Close();
  DM->sql_clips2->Open();
  DM->sql_clips->Open();
  window_.holdMarks().refresh();
}

void UtilTab::showRetentionDays(const QString& dias) {
  // "0" means automatic deletion is off. setChecked(true) fires ChkExluirClick, which sets 30
  // days, so setValue must come after it to keep the stored number.
  if (dias != QLatin1String("0")) {
    ui_->ChkExluir->setChecked(true);
    ui_->SpinExclusao->setValue(strToInt(dias));
  } else {
    ui_->ChkExluir->setChecked(false);
    ui_->SpinExclusao->setValue(0);
  }
}

void UtilTab::ChkExluirClick() {
  // Checking starts at 30 days. Unchecking sets 0, and through SpinExclusaoChange that stores 0,
  // which turns automatic deletion off.
  if (ui_->ChkExluir->isChecked()) {
    ui_->SpinExclusao->setEnabled(true);
    ui_->SpinExclusao->setValue(30);
    ui_->bt_exclui->setEnabled(true);
  } else {
    ui_->SpinExclusao->setValue(0);
    ui_->SpinExclusao->setEnabled(false);
    ui_->bt_exclui->setEnabled(false);
  }
}

void UtilTab::SpinExclusaoChange() {
  IniFile ini = station_.settings();
  const QString key = QStringLiteral("dias");
  // Sentinel for a missing key, so a first write is logged as a new setting instead of a change
  // from some old value.
  const QString absent = QStringLiteral("\x01");
  const QString old = ini.ReadString(kDeletar, key, absent);
  // Text that isn't a number is stored as 0.
  const QString value = QString::number(strToIntDef(ui_->SpinExclusao->cleanText(), 0));
  ini.WriteString(kDeletar, key, value);
  // Only a real change is logged, and none while the settings are being read, since
  // showRetentionDays sets the spin then.
  if (old != value && !window_.readingSettings())
    station_.log(QStringLiteral("Configuração alterada"),
                 QStringLiteral("[%1] %2 — %3")
                     .arg(kDeletar,
                          settingsChanges(old == absent ? QMap<QString, QString>{}
                                                        : QMap<QString, QString>{{key, old}},
                                          {{key, value}}),
                          station_.by()));
}

void UtilTab::bt_excluiClick() {
  // Runs the deletion by age now, with the days shown; only failures are reported.
  const int days = strToIntDef(ui_->SpinExclusao->cleanText(), 0);
  const ClipDeletion result = station_.retention().deleteOlderThan(days);
  const QString failures = deletionFailureMessage(result);
  if (!failures.isEmpty()) showMessage(failures, {}, QMessageBox::Warning);
}

void UtilTab::btfiltrarClick() {
  DM->sql_clips2->Close();
  // The date is kept apart from the filter, so btdeletarClick deletes by this date even if the
  // shared filter changes later.
  armedDeleteDate_ = ui_->data_delete->date();
  // The dataset is closed before the filter changes and opened after, so the new filter takes
  // effect on the reload.
  DM->sql_clips2->SetFilter(filterDateBefore(armedDeleteDate_));
  DM->sql_clips2->SetFiltered(true);
  ui_->btlimpar->setEnabled(true);
  ui_->btdeletar->setEnabled(true);
  ui_->btfiltrar->setEnabled(false);
  DM->sql_clips2->Open();
}

void UtilTab::btlimparClick() {
  // Removes the date filter and returns the buttons to filter-only.
  DM->sql_clips2->Close();
  DM->sql_clips2->SetFilter(QString());
  DM->sql_clips2->SetFiltered(false);
  ui_->btlimpar->setEnabled(false);
  ui_->btdeletar->setEnabled(false);
  ui_->btfiltrar->setEnabled(true);
  DM->sql_clips2->Open();
}

void UtilTab::btdeletarClick() {
  // The buttons go back to filter-only first, so a second click can't run the deletion again
  // without filtering anew.
  ui_->btlimpar->setEnabled(false);
  ui_->btdeletar->setEnabled(false);
  ui_->btfiltrar->setEnabled(true);
  // Nothing is deleted unless Filtrar has stored a valid date.
  if (!armedDeleteDate_.isValid()) return;
  // By the armed date only, whatever the player tab's search did to the shared filter since.
  const ClipDeletion result = station_.retention().deleteBefore(
      armedDeleteDate_,
      // Numeric, whatever the system's language ("15 Dec 2026" in the C locale).
      QStringLiteral("%1, anteriores a %2")
          .arg(station_.by(), armedDeleteDate_.toString(QStringLiteral("dd/MM/yyyy"))));
  const QString failures = deletionFailureMessage(result);
  if (!failures.isEmpty()) showMessage(failures, {}, QMessageBox::Warning);
  // Held clips aren't failures, so they get a separate message with the count.
  if (result.held > 0)
    showMessage(result.held == 1
                    ? QStringLiteral("1 clipe está em retenção legal e não foi excluído.")
                    : QStringLiteral("%1 clipes estão em retenção legal e não foram excluídos.")
                          .arg(result.held),
                QStringLiteral("Retenção legal"), QMessageBox::Information);
}

void UtilTab::data_deleteChange() {
  // Changing the date disables Deletar, so a deletion needs a new Filtrar with the new date.
  DM->sql_clips->SetFilter(QString());
  DM->sql_clips->SetFiltered(false);
  ui_->btlimpar->setEnabled(false);
  ui_->btdeletar->setEnabled(false);
  ui_->btfiltrar->setEnabled(true);
}

// The free-space floor as the settings hold it; a text being typed is left alone.
void UtilTab::showFloor() {
  const FreeSpaceFloor& floor = station_.freeSpace().floor();
  if (!ui_->EdLivreMinimo->hasFocus()) ui_->EdLivreMinimo->setText(floor.text());
  ui_->LbLivreMinimo->setText(
      floor.isOff()
          ? QStringLiteral("Desligado")
          : QStringLiteral("Exclui os clipes mais antigos abaixo de %1 livres").arg(floor.text()));
}

// A bad value is rejected by setFloor. The editor then goes back to the stored floor and the error
// is rethrown to the caller.
void UtilTab::EdLivreMinimoChange() {
  try {
    station_.freeSpace().setFloor(ui_->EdLivreMinimo->text());
  } catch (const Error&) {
    ui_->EdLivreMinimo->setText(station_.freeSpace().floor().text());  // it stays as it was
    throw;
  }
  showFloor();
}

void UtilTab::showHolds() {
  // Runs whenever HoldMarks emits changed, so the count follows every hold set or released.
  const Holds& holds = window_.holdMarks().holds();
  QStringList parts;
  if (!holds.clips.isEmpty()) parts << countText(holds.clips.size(), "clipe", "clipes");
  if (!holds.days.isEmpty()) parts << countText(holds.days.size(), "dia", "dias");
  ui_->LbRetidos->setText(parts.isEmpty()
                              ? QStringLiteral("Nenhum clipe em retenção legal")
                              : QStringLiteral("⚑ Em retenção legal: %1").arg(parts.join(", ")));
}

}  // namespace quorvi
