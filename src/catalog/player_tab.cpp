// The PLAYER tab: clip list, player with in and out marks, search by day and hour, export.
#include "catalog/player_tab.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QSignalBlocker>

#include "app/TFrmPrincipal.h"
#include "app/controls.h"
#include "app/dbcontrols.h"
#include "app/holdmarks.h"
#include "catalog/catalogprobe.h"
#include "catalog/timelineview.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/tdm.h"
#include "core/timecode.h"
#include "media_widgets/TVideoGrabber.h"
#include "media_widgets/frametext.h"
#include "station/channel.h"
#include "station/exports.h"
#include "station/integrity.h"
#include "station/station.h"
#include "ui_player_tab.h"

namespace quorvi {

namespace {

// How long the window waits for the catalog server before the list keeps what it shows.
constexpr int kCatalogWaitMs = 2000;

// The export's bounds: a signed 64-bit decimal text, else -1.
qint64 boundOf(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  return ok ? value : -1;
}

}  // namespace

PlayerTab::~PlayerTab() = default;

PlayerTab::PlayerTab(TFrmPrincipal& window)
    : TabPage(window, QStringLiteral("TabSheet2")), ui_(std::make_unique<Ui::PlayerTab>()) {
  ui_->setupUi(this);
  fitText(this);
  const auto& factory = window.options().engineFactory;
  auto engine = factory ? factory(QStringLiteral("VideoGrabber2"))
                        : std::make_unique<media::Grabber>(station_.deviceLists());
  engine->setObjectName(QStringLiteral("VideoGrabber2"));
  VideoGrabber2_ = new TVideoGrabber(std::move(engine), this);
  takePlace(ui_->VideoGrabber2, VideoGrabber2_);
  VideoGrabber2_->setPlayerTrackBar(ui_->TB);

  DbGrid* Dbgrid = ui_->Dbgrid;
  Dbgrid->setup(DM->sql_clips,
                {{"data", "data"}, {"inicio", "inicio"}, {"fim", "fim"}, {"arquivo", "arquivo"}},
                false, DbGrid::CtrlDelete::Silent);
  Dbgrid->setColumnWidths({78, 57, 62});
  window.holdMarks().attach(Dbgrid, [this](QMenu* menu) {
    connect(menu->addAction(QStringLiteral("Verificar arquivo")), &QAction::triggered, this,
            [this] { guarded([this] { verificarArquivoClick(); }); });
  });
  ui_->DBNavigator1->setDataset(DM->sql_clips);
  // A grid's or navigator's delete removes the clip's row only; its file stays on disk.
  auto rowDeleted = [this](const QVariantMap& row) {
    station_.log(QStringLiteral("Clipe excluído"),
                 QStringLiteral("pela grade, %1: %2 (só o registro do catálogo; o arquivo fica)")
                     .arg(station_.by(), row.value(QStringLiteral("arquivo")).toString()));
  };
  connect(Dbgrid, &DbGrid::recordDeleted, this, rowDeleted);
  connect(ui_->DBNavigator1, &DbNavigator::recordDeleted, this, rowDeleted);

  ui_->rghora->setItemIndex(0);
  ui_->ProgressExport->setVisible(false);
  // A masked line rather than a date-time picker: typed digits land where they are meant to.
  ui_->edtInstante->setText(now().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));

  // A shared catalog's stations; a file catalog has only this one and shows no choice.
  const CatalogStore& store = station_.store();
  ui_->lblestacao->setVisible(store.server);
  ui_->cbestacao->setVisible(store.server);
  ui_->cbestacao->addItem(store.station, store.station);
  connect(ui_->cbestacao, &QComboBox::activated, this,
          [this] { guarded([this] { cbestacaoChange(); }); });

  connect(Dbgrid, &QTableView::doubleClicked, this,
          [this] { guarded([this] { DbgridDblClick(); }); });
  on(ui_->btnPlayerStartPlaying, &QPushButton::clicked, &PlayerTab::btnPlayerStartPlayingClick);
  on(ui_->btnPlayerPause, &QPushButton::clicked, &PlayerTab::btnPlayerPauseClick);
  on(ui_->btnPlayerStop, &QPushButton::clicked, &PlayerTab::btnPlayerStopClick);
  on(ui_->SpeedButton2, &QPushButton::clicked, &PlayerTab::SpeedButton2Click);
  on(ui_->SpeedButton1, &QPushButton::clicked, &PlayerTab::SpeedButton1Click);
  on(ui_->CheckBox1, &QCheckBox::toggled, &PlayerTab::CheckBox1Click);
  on(ui_->SpeedButton3, &QPushButton::clicked, &PlayerTab::SpeedButton3Click);
  on(ui_->SpeedButton4, &QPushButton::clicked, &PlayerTab::SpeedButton4Click);
  on(ui_->SpeedButton5, &QPushButton::clicked, &PlayerTab::SpeedButton5Click);
  on(ui_->btnIrInstante, &QPushButton::clicked, &PlayerTab::btnIrInstanteClick);
  on(ui_->btnRelatorio, &QPushButton::clicked, &PlayerTab::btnRelatorioClick);
  on(ui_->btnVerificarManifesto, &QPushButton::clicked, &PlayerTab::btnVerificarManifestoClick);
  on(ui_->edtInstante, &QLineEdit::returnPressed, &PlayerTab::btnIrInstanteClick);
  TimelineView* linhaTempo = ui_->linhaTempo;
  connect(ui_->btnZoomMais, &QPushButton::clicked, linhaTempo,
          [linhaTempo] { linhaTempo->zoom(0.5); });
  connect(ui_->btnZoomMenos, &QPushButton::clicked, linhaTempo,
          [linhaTempo] { linhaTempo->zoom(2.0); });
  connect(ui_->btnDiaInteiro, &QPushButton::clicked, linhaTempo, &TimelineView::showWholeDay);
  connect(linhaTempo, &TimelineView::clicked, this, [this](qint64 ms) {
    guarded([&] { linhaTempoClick(QDateTime::fromMSecsSinceEpoch(ms)); });
  });
  connect(linhaTempo, &TimelineView::rangeSelected, this, [this](qint64 a, qint64 b) {
    guarded([&] {
      linhaTempoSelect(QDateTime::fromMSecsSinceEpoch(a), QDateTime::fromMSecsSinceEpoch(b));
    });
  });
  media::Grabber* g = &player();
  connect(g, &media::Grabber::OnFrameProgress, this, [this](quint32 number, qint64 time, int id) {
    guarded([&] { VideoGrabber2FrameProgress(number, time, id); });
  });
  connect(g, &media::Grabber::OnError, this,
          [this](const QString& why) { showMessage(why, {}, QMessageBox::Warning); });
}

media::Grabber& PlayerTab::player() const { return VideoGrabber2_->engine(); }

// Only the presence of the marker file matters; its contents are never read.
void PlayerTab::TabSheet2Show() {
  whenCatalogAnswers([this] {
    if (QFileInfo::exists(window_.dir_aplicacao() + QStringLiteral("/clipes.xml"))) {
      DM->sql_clips2->Close();
      DM->sql_clips2->Open();
      DM->sql_clips->Open();
    }
    showPlayerClips();
    listStations();
    carregaLinhaTempo();
  });
}

// A locked table or a hung server would hold the window for as long as it lasts: a probe on a
// connection of its own asks first, and the reads wait for its answer rather than the window.
void PlayerTab::whenCatalogAnswers(std::function<void()> reads) {
  if (!station_.store().server) {
    reads();
    return;
  }
  if (!probe_) probe_ = std::make_unique<CatalogProbe>(station_.store(), this);
  if (waitingReads_.empty() && probe_->answers(kCatalogWaitMs, [this] { runWaitingReads(); })) {
    reads();
    return;
  }
  waitingReads_.push_back(std::move(reads));
  station_.status(QStringLiteral("lista"),
                  QStringLiteral("O catálogo não respondeu em %1 s: a lista de clipes continua "
                                 "como estava e será atualizada quando ele responder.")
                      .arg(kCatalogWaitMs / 1000));
}

void PlayerTab::runWaitingReads() {
  station_.status(QStringLiteral("lista"), {});
  for (const std::function<void()>& reads : std::exchange(waitingReads_, {})) guarded(reads);
}

// The stations with clips in the shared catalog, read when the tab shows; the choice stays.
void PlayerTab::listStations() {
  if (!station_.store().server) return;
  QComboBox* cbestacao = ui_->cbestacao;
  const QVariant chosen = cbestacao->currentData();
  QSignalBlocker quiet(cbestacao);
  cbestacao->clear();
  for (const QString& name : DM->stations()) cbestacao->addItem(name, name);
  cbestacao->addItem(QStringLiteral("Todas as estações"), QString());
  const int at = cbestacao->findData(chosen);
  cbestacao->setCurrentIndex(at < 0 ? 0 : at);
}

// The clips of the station chosen, or of every station; another station's are seen and played,
// never deleted.
void PlayerTab::cbestacaoChange() {
  whenCatalogAnswers([this] {
    DM->showStation(ui_->cbestacao->currentData().toString());
    carregaLinhaTempo();
  });
}

// The station the timeline and the clip list show; every station's list has this one's line.
QString PlayerTab::shownStation() const {
  if (!station_.store().server) return {};
  const QString chosen = ui_->cbestacao->currentData().toString();
  return chosen.isEmpty() ? station_.store().station : chosen;
}

void PlayerTab::TabSheet2Hide() { player().Stop(); }

void PlayerTab::closePlayer() { player().ClosePlayer(); }

// While "Filtrar" is on, the clip list shows the clips it keeps; the ÚTIL tab's deletion may
// have put its own filter on the shared dataset since, and then the list shows every clip.
void PlayerTab::showPlayerClips() {
  Dataset* clips2 = DM->sql_clips2;
  const bool filtered =
      !playerFilter_.isEmpty() && clips2->Filtered() && clips2->Filter() == playerFilter_;
  Dataset* shown = filtered ? clips2 : DM->sql_clips;
  if (ui_->Dbgrid->datasetModel()->dataset() == shown) return;
  ui_->Dbgrid->setDataset(shown);
  ui_->DBNavigator1->setDataset(shown);
}

void PlayerTab::DbgridDblClick() {
  Dataset* clips = ui_->Dbgrid->datasetModel()->dataset();
  if (!clips->Active() || clips->RecordCount() == 0) return;
  const QString file = clips->AsString(QStringLiteral("arquivo"));
  if (station_.store().server && !QFileInfo::exists(file)) {
    const QString station = clips->AsString(QStringLiteral("estacao"));
    if (station != station_.store().station)
      throw Error(QStringLiteral("O clipe é da estação \"%1\" e o arquivo %2 não está acessível "
                                 "nesta máquina. Para tocá-lo, monte a pasta de gravações dessa "
                                 "estação no mesmo caminho.")
                      .arg(station, file));
  }
  player().setPlayerFileName(file);
  player().OpenPlayer();
  ui_->linhaTempo->setPosition(std::nullopt);
}

void PlayerTab::btnPlayerStartPlayingClick() { player().RunPlayer(); }
void PlayerTab::btnPlayerPauseClick() { player().PausePlayer(); }
// An export runs on the player: "Stop" ends it as leaving the tab does (the end is logged and
// said); otherwise it stops playback.
void PlayerTab::btnPlayerStopClick() {
  if (station_.exports().running())
    player().Stop();
  else
    player().StopPlayer();
}

void PlayerTab::SpeedButton2Click() {
  if (exportRange_) {
    // A new marking begins: the range's labels are times of day, not frames of this clip.
    exportRange_.reset();
    ui_->linhaTempo->setSelection(std::nullopt);
    ui_->Lblcue_in->setText(FrameToHMSF30(0));
    ui_->Lblcue_out->setText(FrameToHMSF30(0));
  }
  const qint64 out = HMSFToFrame30(ui_->Lblcue_out->text());
  const qint64 in = HMSFToFrame30(ui_->Lblcue_in->text());
  if (in > out) {
    showMessage(QStringLiteral("Cue_IN inválido, por favor marque novamente."),
                QStringLiteral("Cue_IN inválido"), QMessageBox::Warning);
    return;
  }
  const qint64 frame = player().PlayerFramePosition();
  ui_->Lblcue_in->setText(FrameToHMSF30(frame));
  ui_->TB->setSelStart(int(frame));
  ui_->edtStartTime->setText(QString::number(player().PlayerTimePosition()));
  ui_->LblDuracao->setText(FrameToHMSF30(HMSFToFrame30(ui_->Lblcue_out->text()) -
                                         HMSFToFrame30(ui_->Lblcue_in->text())));
  markIn_ = {player().PlayerFileName(), frame, playerWallTime(frame)};
}

void PlayerTab::SpeedButton1Click() {
  const qint64 frame = player().PlayerFramePosition();
  const QString clip = player().PlayerFileName();
  // OUT in another file than IN: the marks are a range on the wall clock.
  const QDateTime at = playerWallTime(frame);
  if (markIn_.at.isValid() && at.isValid() && markIn_.path != clip) {
    if (at <= markIn_.at) {
      showMessage(QStringLiteral("Cue_OUT inválido, por favor marque novamente."),
                  QStringLiteral("Cue_OUT inválido"), QMessageBox::Warning);
      return;
    }
    exportRange_ = std::make_pair(markIn_.at, at);
    showExportRange();
    return;
  }
  if (exportRange_ && markIn_.path == clip) {
    // Back to marks inside one clip: IN is its frame again.
    exportRange_.reset();
    ui_->linhaTempo->setSelection(std::nullopt);
    ui_->Lblcue_in->setText(FrameToHMSF30(markIn_.frame));
    ui_->edtStartTime->setText(QString::number(markIn_.frame * 10'000'000 / 30));
  }
  const qint64 in = HMSFToFrame30(ui_->Lblcue_in->text());
  if (frame <= in) {
    showMessage(QStringLiteral("Cue_OUT inválido, por favor marque novamente."),
                QStringLiteral("Cue_OUT inválido"), QMessageBox::Warning);
    return;
  }
  ui_->Lblcue_out->setText(FrameToHMSF30(frame));
  ui_->TB->setSelEnd(int(frame));
  ui_->edtStopTime->setText(QString::number(player().PlayerTimePosition()));
  ui_->LblDuracao->setText(FrameToHMSF30(HMSFToFrame30(ui_->Lblcue_out->text()) -
                                         HMSFToFrame30(ui_->Lblcue_in->text())));
}

void PlayerTab::VideoGrabber2FrameProgress(quint32 FrameNumber, qint64, int FrameId) {
  ui_->LblPosicao->setText(frameTimeText(player(), FrameId));
  const QDateTime at = playerWallTime(FrameNumber);
  ui_->linhaTempo->setPosition(at.isValid() ? std::optional<qint64>(at.toMSecsSinceEpoch())
                                            : std::nullopt);
}

void PlayerTab::CheckBox1Click() {
  VideoGrabber2_->setPlayerFullScreen(ui_->CheckBox1->isChecked());
}

void PlayerTab::SpeedButton3Click() {
  // The day, hour and direction as they are at the press.
  const QDate day = ui_->data->date();
  const QString time = ui_->hora->time().toString(QStringLiteral("HH:mm:ss"));
  const bool after = ui_->rghora->ItemIndex() == 0;
  whenCatalogAnswers([this, day, time, after] {
    Dataset* clips2 = DM->sql_clips2;
    clips2->SetFilter(filterDateEquals(day));
    clips2->SetFilter(after ? filterDateAndStartAfter(day, time)
                            : filterDateAndEndBefore(day, time));
    clips2->SetFiltered(true);
    playerFilter_ = clips2->Filter();
    showPlayerClips();
  });
}

void PlayerTab::SpeedButton4Click() {
  whenCatalogAnswers([this] {
    DM->sql_clips2->SetFiltered(false);
    playerFilter_.clear();
    showPlayerClips();
  });
}

void PlayerTab::SpeedButton5Click() {
  player().ClosePlayer();
  const QString source = player().PlayerFileName();
  // Marks in different files, a range dragged on the timeline, or a clip of the ledger whose
  // export burns in the time or gets a manifest: the ledger's stretches of files.
  QList<TimelinePiece> pieces;
  QDateTime from, to;
  if (exportRange_) {
    std::tie(from, to) = *exportRange_;
    pieces = station_.exports().piecesFor(from, to, shownStation());
    if (pieces.isEmpty()) {
      showMessage(QStringLiteral("Nada foi gravado no trecho marcado."), {}, QMessageBox::Warning);
      return;
    }
  } else if ((ui_->chkGravarHora->isChecked() || ui_->chkManifesto->isChecked()) &&
             playerWallTime(0).isValid()) {
    const TimelineSegment& s = timeline_->segments()[playerSegment_];
    const qint64 start = boundOf(ui_->edtStartTime->text()),
                 stop = boundOf(ui_->edtStopTime->text());
    TimelinePiece p;
    p.path = s.path;
    p.firstPicture = QDateTime::fromMSecsSinceEpoch(s.startMs);
    p.sha256 = s.sha256;
    p.startFrame = start < 0 ? 0 : (start * 30 + 5'000'000) / 10'000'000;
    p.stopFrame = stop < 0 ? -1 : (stop * 30 + 5'000'000) / 10'000'000;
    from = p.firstPicture.addMSecs(p.startFrame * 1000 / 30);
    to = p.stopFrame < 0 ? QDateTime::fromMSecsSinceEpoch(s.endMs)
                         : p.firstPicture.addMSecs(p.stopFrame * 1000 / 30);
    pieces = {p};
  }
  const QString target = window_.options().saveDialog ? window_.options().saveDialog() : [this] {
    QFileDialog dialog(this, QStringLiteral("Exportar vídeo"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("WMV (*.wmv)"));
    dialog.setDefaultSuffix(QStringLiteral("wmv"));
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
  }();
  if (target.isEmpty()) return;  // cancelled: nothing is written, no earlier file touched
  Exports::Request request;
  TReencodingRequest& r = request.reencoding;
  r.SourceVideoClip = pieces.isEmpty() ? source : pieces.first().path;
  r.NewVideoClip = target;
  r.Method = rm_ASF;
  r.WMVOutput = true;
  r.UseFrameGrabber = false;
  r.UseVideoCompressor = false;
  r.UseAudioCompressor = false;
  r.IncludeVideoStream = true;
  r.IncludeAudioStream = true;
  r.StartTime = boundOf(ui_->edtStartTime->text());
  r.StopTime = boundOf(ui_->edtStopTime->text());
  QString channel = station_.channel().name();
  if (!pieces.isEmpty()) {
    const int first = timeline_ ? timeline_->segmentOf(pieces.first().path) : -1;
    if (first >= 0) {
      const TimelineSegment& s = timeline_->segments()[first];
      if (!s.descritor.trimmed().isEmpty() || !s.canal.isEmpty())
        channel = s.descritor.trimmed().isEmpty() ? s.canal : s.descritor.trimmed();
    }
    for (const TimelinePiece& p : pieces)
      r.Pieces.append({p.path, p.startFrame, p.stopFrame, p.firstPicture});
    if (ui_->chkGravarHora->isChecked()) r.BurnInText = channel;
  }
  if (ui_->chkManifesto->isChecked()) {
    request.manifest = true;
    request.info = {channel, from, to};
    for (const TimelinePiece& p : pieces) request.sources.append({p.path, p.sha256});
    if (pieces.isEmpty()) request.sources.append({source, {}});
  }
  ui_->ProgressExport->setValue(0);
  ui_->ProgressExport->setVisible(true);
  if (!station_.exports().start(request, player())) {
    ui_->ProgressExport->setVisible(false);
    showMessage(QStringLiteral("Já existe uma exportação em andamento."), {}, QMessageBox::Warning);
  }
}

void PlayerTab::showExportProgress(int percent) { ui_->ProgressExport->setValue(percent); }

// The re-encoder's message names the file written (and its manifest), or says why it failed.
void PlayerTab::exportFinished(const ExportFinished& result) {
  ui_->ProgressExport->setVisible(false);
  showMessage(result.message, result.title,
              result.ok ? QMessageBox::Information : QMessageBox::Warning);
}

void PlayerTab::verificarArquivoClick() {
  Dataset* clips = DM->sql_clips;
  if (!clips->Active() || clips->RecordCount() == 0) return;
  const qint64 id = clips->FieldByName(QStringLiteral("id")).toLongLong();
  QPointer<PlayerTab> self(this);
  station_.integrity().verify(id, [self](const FileCheck& check) {
    if (!self) return;
    self->showMessage(check.text(), QStringLiteral("Verificar arquivo"),
                      check.mismatch() ? QMessageBox::Warning : QMessageBox::Information);
  });
}

}  // namespace quorvi
