// The PLAYER tab's timeline of a day: open the clip of a moment, mark a range across files, and
// the day's continuity report.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QProgressDialog>

#include "app/TFrmPrincipal.h"
#include "catalog/player_tab.h"
#include "catalog/timelineview.h"
#include "core/error.h"
#include "core/manifest.h"
#include "core/tdm.h"
#include "core/timecode.h"
#include "media/Grabber.h"
#include "station/exports.h"
#include "station/report.h"
#include "ui_player_tab.h"

namespace quorvi {

namespace {

QString stamp(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz")); }

// A time of day as the marks' labels write frames: "HH:MM:SS:FF".
QString timeOfDayText(const QDateTime& t) {
  return FrameToHMSF30(qint64(t.time().msecsSinceStartOfDay()) * 30 / 1000);
}

}  // namespace

QDateTime PlayerTab::instante() const {
  const QString text = ui_->edtInstante->text();
  const QDateTime at = QDateTime::fromString(text, QStringLiteral("dd/MM/yyyy HH:mm:ss"));
  if (!at.isValid()) throw Error(QStringLiteral("Data e hora inválidas: %1").arg(text));
  return at;
}

void PlayerTab::carregaLinhaTempo() {
  const QDate day = instante().date();
  const QDateTime from(day, QTime(0, 0)), to(day.addDays(1), QTime(0, 0));
  // The window's catalog never opened (start-up stopped on a bad setting): the timeline stays
  // empty, as the grids do.
  timeline_ = std::make_shared<const Timeline>(
      DM->sql_clips->Active()
          ? Timeline::load(DM->connectionName(), from, to, shownStation())
          : Timeline(from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch(), {}, {}, {}));
  playerSegmentPath_.clear();  // indexes changed
  ui_->linhaTempo->setTimeline(timeline_, day);
}

QDateTime PlayerTab::playerWallTime(qint64 frame) {
  const QString clip = player().PlayerFileName();
  if (!timeline_ || clip.isEmpty()) return {};
  if (playerSegmentPath_ != clip) {
    playerSegmentPath_ = clip;
    playerSegment_ = timeline_->segmentOf(clip);
  }
  if (playerSegment_ < 0) return {};
  return QDateTime::fromMSecsSinceEpoch(timeline_->segments()[playerSegment_].startMs +
                                        (frame * 1000 + 15) / 30);
}

void PlayerTab::linhaTempoClick(const QDateTime& at) {
  if (!timeline_) return;
  const auto pos = timeline_->clipAt(at);
  if (!pos) return;  // nothing recorded there
  if (player().PlayerFileName() != pos->path || !player().IsPlayerOpen()) {
    player().setPlayerFileName(pos->path);
    if (!player().OpenPlayer()) return;  // the engine said why
  }
  // The bar is the player's seek: its range is the clip's frames once the clip is open.
  ui_->TB->setValue(int(pos->frame));
  ui_->linhaTempo->setPosition(at.toMSecsSinceEpoch());
}

void PlayerTab::linhaTempoSelect(const QDateTime& from, const QDateTime& to) {
  if (!timeline_ || to <= from) return;
  exportRange_ = std::make_pair(from, to);
  const auto in = timeline_->clipAt(from);
  markIn_ = {in ? in->path : QString(), in ? in->frame : 0, from};
  showExportRange();
}

// The marks of a range on the wall clock: IN and OUT as times of day, the length, and the
// times in the export's fields (the date in their tooltips).
void PlayerTab::showExportRange() {
  const auto [from, to] = *exportRange_;
  ui_->Lblcue_in->setText(timeOfDayText(from));
  ui_->Lblcue_out->setText(timeOfDayText(to));
  ui_->LblDuracao->setText(FrameToHMSF30((from.msecsTo(to) * 30 + 500) / 1000));
  // The day is the timeline's; the fields are narrow.
  ui_->edtStartTime->setText(from.toString(QStringLiteral("HH:mm:ss.zzz")));
  ui_->edtStopTime->setText(to.toString(QStringLiteral("HH:mm:ss.zzz")));
  ui_->edtStartTime->setToolTip(stamp(from));
  ui_->edtStopTime->setToolTip(stamp(to));
  ui_->linhaTempo->setSelection(std::make_pair(from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()));
}

// Another day's timeline is read from the catalog, as the tab reads it when shown.
void PlayerTab::btnIrInstanteClick() {
  const QDateTime at = instante();
  auto go = [this, at] {
    if (at.date() != ui_->linhaTempo->day() || !timeline_) carregaLinhaTempo();
    ui_->linhaTempo->centerOn(at.toMSecsSinceEpoch());
    ui_->linhaTempo->setPosition(at.toMSecsSinceEpoch());  // what the zoom closes in on
    if (!timeline_->clipAt(at)) {
      showMessage(QStringLiteral("Nada foi gravado em %1.").arg(stamp(at).left(19)), {},
                  QMessageBox::Warning);
      return;
    }
    linhaTempoClick(at);
  };
  if (at.date() != ui_->linhaTempo->day() || !timeline_)
    whenCatalogAnswers(go);
  else
    go();
}

void PlayerTab::btnRelatorioClick() {
  const auto& chosen = window_.options().reportDialog;
  QString target = chosen ? chosen() : [this] {
    QFileDialog dialog(this, QStringLiteral("Relatório de continuidade"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.selectFile(
        QStringLiteral("continuidade-%1.csv").arg(instante().date().toString("yyyy-MM-dd")));
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
  }();
  if (target.isEmpty()) return;
  if (!target.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
    target += QStringLiteral(".csv");
  const QString error = writeContinuityReport(station_, instante().date(), target, shownStation());
  if (!error.isEmpty()) {
    showMessage(error, QStringLiteral("Relatório"), QMessageBox::Warning);
    return;
  }
  showMessage(
      QStringLiteral("Relatório gravado em %1 e %2.")
          .arg(QDir::toNativeSeparators(target), QDir::toNativeSeparators(reportPdfPath(target))),
      QStringLiteral("Relatório"));
}

void PlayerTab::btnVerificarManifestoClick() {
  const auto& chosen = window_.options().openDialog;
  const QString file = chosen ? chosen() : [this] {
    return QFileDialog::getOpenFileName(
        this, QStringLiteral("Verificar manifesto"), {},
        QStringLiteral("Manifesto ou vídeo (*.sha256 *.wmv);;Todos os arquivos (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
  }();
  if (file.isEmpty()) return;
  // Hashed off the window's thread: a video of gigabytes takes a while, and the operator may
  // give up on it.
  auto* box = new QProgressDialog(QStringLiteral("Verificando %1…").arg(QFileInfo(file).fileName()),
                                  QStringLiteral("Cancelar"), 0, 100, this);
  box->setObjectName(QStringLiteral("dlgVerificarManifesto"));
  box->setWindowTitle(QStringLiteral("Manifesto"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setAutoClose(false);
  box->setAutoReset(false);
  box->setMinimumDuration(500);
  Exports& exports = station_.exports();
  connect(box, &QProgressDialog::canceled, this, [&exports] { exports.cancelManifestCheck(); });
  const QPointer<QProgressDialog> shownBox(box);
  const QPointer<PlayerTab> self(this);
  const bool started = exports.checkManifest(
      file,
      [shownBox](int percent) {
        if (shownBox && !shownBox->wasCanceled()) shownBox->setValue(percent);
      },
      [self, shownBox](const ManifestCheck& check) {
        if (shownBox) shownBox->close();
        if (self)
          self->showMessage(check.message, QStringLiteral("Manifesto"),
                            check.ok ? QMessageBox::Information : QMessageBox::Warning);
      });
  if (!started) {
    box->deleteLater();
    showMessage(QStringLiteral("Já existe uma verificação de manifesto em andamento."),
                QStringLiteral("Manifesto"), QMessageBox::Warning);
  }
}

}  // namespace quorvi
