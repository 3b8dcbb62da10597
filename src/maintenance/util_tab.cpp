// The ÚTIL tab: deletion of old clips by date (by hand) and by age (automatic), clips on hold
// passed over by both, the disk's free space and the operations log.
#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/TFrmPrincipal.h"
#include "core/convert.h"
#include "core/diskspace.h"
#include "core/filter.h"
#include "core/formats.h"
#include "core/retention.h"
#include "ui_util_tab.h"

namespace quorvi {

void TFrmPrincipal::buildUtilTab() {
  QWidget* t = TabSheet4;
  t->setFont(uiFont(11, true));

  Ui::UtilTab ui;
  ui.setupUi(t);
  fitText(t);
  data_delete = ui.data_delete;
  data_delete->setDate(now().date());
  btfiltrar = ui.btfiltrar;
  btlimpar = ui.btlimpar;
  btdeletar = ui.btdeletar;
  ChkExluir = ui.ChkExluir;
  SpinExclusao = ui.SpinExclusao;
  bt_exclui = ui.bt_exclui;

  DBGrid1 = ui.DBGrid1;
  DBGrid1->setup(DM->sql_clips, {{"data", "data"}, {"inicio", "inicio"}, {"fim", "fim"}}, true,
                 DbGrid::CtrlDelete::Confirm);
  DBGrid1->setColumnWidths({171, 196});
  enableHolds(DBGrid1);
  connect(DBGrid1, &DbGrid::recordDeleted, this, &TFrmPrincipal::clipRowDeleted);

  disco = ui.disco;
  for (const DiskVolume& volume : diskVolumes(QDir::currentPath()))
    disco->addItem(volume.text, volume.rootPath);
  LbLivre = ui.LbLivre;
  LbTotal = ui.LbTotal;
  LbPercent = ui.LbPercent;
  Shstatus = ui.Shstatus;

  // Free-space rule and legal hold.
  EdLivreMinimo = ui.EdLivreMinimo;
  LbLivreMinimo = ui.LbLivreMinimo;
  LbRetidos = ui.LbRetidos;
  on(EdLivreMinimo, &QLineEdit::editingFinished, &TFrmPrincipal::EdLivreMinimoChange);
  btoperacoes = ui.btoperacoes;

  on(disco, &QComboBox::activated, &TFrmPrincipal::discoChange);
  on(ChkExluir, &QCheckBox::toggled, &TFrmPrincipal::ChkExluirClick);
  on(SpinExclusao, &QSpinBox::textChanged, &TFrmPrincipal::SpinExclusaoChange);
  on(bt_exclui, &QPushButton::clicked, &TFrmPrincipal::bt_excluiClick);
  on(btfiltrar, &QPushButton::clicked, &TFrmPrincipal::btfiltrarClick);
  on(btlimpar, &QPushButton::clicked, &TFrmPrincipal::btlimparClick);
  on(btdeletar, &QPushButton::clicked, &TFrmPrincipal::btdeletarClick);
  on(data_delete, &QDateEdit::userDateChanged, &TFrmPrincipal::data_deleteChange);
  on(btoperacoes, &QPushButton::clicked, &TFrmPrincipal::btoperacoesClick);
}

// A grid's or navigator's delete removes the clip's row only; its file stays on disk.
void TFrmPrincipal::clipRowDeleted(const QVariantMap& row) {
  logAction(QStringLiteral("Clipe excluído"),
            QStringLiteral("pela grade, %1: %2 (só o registro do catálogo; o arquivo fica)")
                .arg(by(), row.value(QStringLiteral("arquivo")).toString()));
}

void TFrmPrincipal::btoperacoesClick() {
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
    on(opsdia, &QDateEdit::userDateChanged, &TFrmPrincipal::showOperations);
    on(refresh, &QPushButton::clicked, &TFrmPrincipal::showOperations);
  }
  {
    const QSignalBlocker block(opsdia);
    opsdia->setDate(now().date());
  }
  showOperations();
  dlgoperacoes->show();
  dlgoperacoes->raise();
  dlgoperacoes->activateWindow();
}

// The chosen day's entries, oldest first, from the file and its rotated copies.
void TFrmPrincipal::showOperations() {
  lstoperacoes->clear();
  for (const OperationEntry& e : OperationsLog::read(opslog_->path(), opsdia->date())) {
    QString text =
        e.when.mid(11, 12) + QStringLiteral("  ") + e.user + QStringLiteral("  ") + e.action;
    if (!e.detail.isEmpty()) text += QStringLiteral(" — ") + e.detail;
    lstoperacoes->addItem(text);
  }
  if (lstoperacoes->count() == 0)
    lstoperacoes->addItem(QStringLiteral("Nenhuma operação registrada neste dia."));
  lstoperacoes->scrollToBottom();
}

void TFrmPrincipal::discoChange() {
  const DiskPanel panel = diskPanel(queryDiskShare(disco->currentData().toString()));
  LbLivre->setText(panel.freeText);
  LbTotal->setText(panel.totalText);
  LbPercent->setText(panel.percentText);
  Shstatus->setStyleSheet(QStringLiteral("background-color: #%1; border-radius: 8px;")
                              .arg(diskStatusRgb(panel.status), 6, 16, QLatin1Char('0')));
}

void TFrmPrincipal::TabSheet4Show() {
  if (!discoShown_) {
    discoShown_ = true;
    discoChange();
  }
  {
    const QSignalBlocker block(data_delete);  // setting the date from code fires nothing
    data_delete->setDate(now().date());
  }
  DM->sql_clips2->Close();
  DM->sql_clips->Close();
  DM->sql_clips2->Open();
  DM->sql_clips->Open();
  refreshHolds();
}

void TFrmPrincipal::ChkExluirClick() {
  if (ChkExluir->isChecked()) {
    SpinExclusao->setEnabled(true);
    SpinExclusao->setValue(30);
    bt_exclui->setEnabled(true);
  } else {
    SpinExclusao->setValue(0);
    SpinExclusao->setEnabled(false);
    bt_exclui->setEnabled(false);
  }
}

void TFrmPrincipal::bt_excluiClick() {
  const int days = strToIntDef(SpinExclusao->cleanText(), 0);
  Dataset* clips = DM->sql_clips;
  FilterRestorer filter(*clips);
  clips->SetFilter(filterDateBefore(retentionCutoff(now().date(), days)));
  clips->SetFiltered(true);
  ClipDeletion result;
  if (clips->RecordCount() > 0)
    result = deleteUnlessHeld(
        *clips, QStringLiteral("pela regra de idade (mais de %1 dias), %2").arg(days).arg(by()));
  filter.restore();
  const QString failures = deletionFailureMessage(result);
  if (!failures.isEmpty()) showMessage(failures, {}, QMessageBox::Warning);
}

void TFrmPrincipal::btfiltrarClick() {
  DM->sql_clips2->Close();
  armedDeleteDate_ = data_delete->date();
  DM->sql_clips2->SetFilter(filterDateBefore(armedDeleteDate_));
  DM->sql_clips2->SetFiltered(true);
  btlimpar->setEnabled(true);
  btdeletar->setEnabled(true);
  btfiltrar->setEnabled(false);
  DM->sql_clips2->Open();
}

void TFrmPrincipal::btlimparClick() {
  DM->sql_clips2->Close();
  DM->sql_clips2->SetFilter(QString());
  DM->sql_clips2->SetFiltered(false);
  btlimpar->setEnabled(false);
  btdeletar->setEnabled(false);
  btfiltrar->setEnabled(true);
  DM->sql_clips2->Open();
}

void TFrmPrincipal::btdeletarClick() {
  btlimpar->setEnabled(false);
  btdeletar->setEnabled(false);
  btfiltrar->setEnabled(true);
  if (!armedDeleteDate_.isValid()) return;
  // The player tab's search shares this dataset's filter: delete by the armed date only.
  Dataset* clips2 = DM->sql_clips2;
  FilterRestorer filter(*clips2);
  clips2->Close();
  clips2->SetFilter(filterDateBefore(armedDeleteDate_));
  clips2->SetFiltered(true);
  clips2->Open();
  const ClipDeletion result = deleteUnlessHeld(
      *clips2, QStringLiteral("%1, anteriores a %2").arg(by(), shortDate(armedDeleteDate_)));
  clips2->Close();
  filter.restore();
  clips2->Open();
  // The grids show sql_clips: re-read it so no deleted clip stays clickable.
  DM->sql_clips->Close();
  DM->sql_clips->Open();
  const QString failures = deletionFailureMessage(result);
  if (!failures.isEmpty()) showMessage(failures, {}, QMessageBox::Warning);
  if (result.held > 0)
    showMessage(result.held == 1
                    ? QStringLiteral("1 clipe está em retenção legal e não foi excluído.")
                    : QStringLiteral("%1 clipes estão em retenção legal e não foram excluídos.")
                          .arg(result.held),
                QStringLiteral("Retenção legal"), QMessageBox::Information);
}

void TFrmPrincipal::data_deleteChange() {
  DM->sql_clips->SetFilter(QString());
  DM->sql_clips->SetFiltered(false);
  btlimpar->setEnabled(false);
  btdeletar->setEnabled(false);
  btfiltrar->setEnabled(true);
}

}  // namespace quorvi
