// The PLAYER tab: clip list, player with in and out marks, search by day and hour, export.
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QSignalBlocker>

#include "app/TFrmPrincipal.h"
#include "capture/frametext.h"
#include "catalog/timelineview.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/timecode.h"
#include "core/timeline.h"
#include "ui_player_tab.h"

namespace quorvi {

namespace {

// The export's bounds: a signed 64-bit decimal text, else -1.
qint64 boundOf(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  return ok ? value : -1;
}

// A bound of the export in 100 ns units, for the operations log.
QString boundText(qint64 value, const QString& none) {
  return value < 0 ? none
                   : QTime(0, 0).addMSecs(value / 10000).toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

void TFrmPrincipal::buildPlayerTab() {
  QWidget* t = TabSheet2;
  Ui::PlayerTab ui;
  ui.setupUi(t);
  fitText(t);
  VideoGrabber2 = makeGrabber(t);
  takePlace(ui.VideoGrabber2, VideoGrabber2);
  TB = ui.TB;
  VideoGrabber2->setPlayerTrackBar(TB);
  SpeedButton2 = ui.SpeedButton2;
  btnPlayerPause = ui.btnPlayerPause;
  btnPlayerStop = ui.btnPlayerStop;
  btnPlayerStartPlaying = ui.btnPlayerStartPlaying;
  SpeedButton1 = ui.SpeedButton1;

  LblPosicao = ui.LblPosicao;
  Lblcue_in = ui.Lblcue_in;
  Lblcue_out = ui.Lblcue_out;
  LblDuracao = ui.LblDuracao;
  CheckBox1 = ui.CheckBox1;

  Dbgrid = ui.Dbgrid;
  Dbgrid->setup(DM->sql_clips,
                {{"data", "data"}, {"inicio", "inicio"}, {"fim", "fim"}, {"arquivo", "arquivo"}},
                false, DbGrid::CtrlDelete::Silent);
  Dbgrid->setColumnWidths({78, 57, 62});
  enableHolds(Dbgrid);
  DBNavigator1 = ui.DBNavigator1;
  DBNavigator1->setDataset(DM->sql_clips);
  connect(Dbgrid, &DbGrid::recordDeleted, this, &TFrmPrincipal::clipRowDeleted);
  connect(DBNavigator1, &DbNavigator::recordDeleted, this, &TFrmPrincipal::clipRowDeleted);

  data = ui.data;
  hora = ui.hora;
  rghora = ui.rghora;
  rghora->setItemIndex(0);
  SpeedButton3 = ui.SpeedButton3;
  SpeedButton4 = ui.SpeedButton4;

  edtStartTime = ui.edtStartTime;
  edtStopTime = ui.edtStopTime;
  SpeedButton5 = ui.SpeedButton5;
  ProgressExport = ui.ProgressExport;
  ProgressExport->setVisible(false);
  chkGravarHora = ui.chkGravarHora;
  chkManifesto = ui.chkManifesto;

  // The day's timeline, under everything the original tab holds. A masked line rather than a
  // date-time picker: typed digits land where they are meant to.
  edtInstante = ui.edtInstante;
  edtInstante->setText(now().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
  btnIrInstante = ui.btnIrInstante;
  btnZoomMenos = ui.btnZoomMenos;
  btnZoomMais = ui.btnZoomMais;
  btnDiaInteiro = ui.btnDiaInteiro;
  btnRelatorio = ui.btnRelatorio;
  btnVerificarManifesto = ui.btnVerificarManifesto;
  linhaTempo = ui.linhaTempo;

  // A shared catalog's stations; a file catalog has only this one and shows no choice.
  lblestacao = ui.lblestacao;
  cbestacao = ui.cbestacao;
  lblestacao->setVisible(DM->store().server);
  cbestacao->setVisible(DM->store().server);
  cbestacao->addItem(DM->store().station, DM->store().station);
  connect(cbestacao, &QComboBox::activated, this,
          [this] { guarded([this] { cbestacaoChange(); }); });

  connect(Dbgrid, &QTableView::doubleClicked, this,
          [this] { guarded([this] { DbgridDblClick(); }); });
  on(btnPlayerStartPlaying, &QPushButton::clicked, &TFrmPrincipal::btnPlayerStartPlayingClick);
  on(btnPlayerPause, &QPushButton::clicked, &TFrmPrincipal::btnPlayerPauseClick);
  on(btnPlayerStop, &QPushButton::clicked, &TFrmPrincipal::btnPlayerStopClick);
  on(SpeedButton2, &QPushButton::clicked, &TFrmPrincipal::SpeedButton2Click);
  on(SpeedButton1, &QPushButton::clicked, &TFrmPrincipal::SpeedButton1Click);
  on(CheckBox1, &QCheckBox::toggled, &TFrmPrincipal::CheckBox1Click);
  on(SpeedButton3, &QPushButton::clicked, &TFrmPrincipal::SpeedButton3Click);
  on(SpeedButton4, &QPushButton::clicked, &TFrmPrincipal::SpeedButton4Click);
  on(SpeedButton5, &QPushButton::clicked, &TFrmPrincipal::SpeedButton5Click);
  on(btnIrInstante, &QPushButton::clicked, &TFrmPrincipal::btnIrInstanteClick);
  on(btnRelatorio, &QPushButton::clicked, &TFrmPrincipal::btnRelatorioClick);
  on(btnVerificarManifesto, &QPushButton::clicked, &TFrmPrincipal::btnVerificarManifestoClick);
  on(edtInstante, &QLineEdit::returnPressed, &TFrmPrincipal::btnIrInstanteClick);
  connect(btnZoomMais, &QPushButton::clicked, linhaTempo, [this] { linhaTempo->zoom(0.5); });
  connect(btnZoomMenos, &QPushButton::clicked, linhaTempo, [this] { linhaTempo->zoom(2.0); });
  connect(btnDiaInteiro, &QPushButton::clicked, linhaTempo, &TimelineView::showWholeDay);
  connect(linhaTempo, &TimelineView::clicked, this, [this](qint64 ms) {
    guarded([&] { linhaTempoClick(QDateTime::fromMSecsSinceEpoch(ms)); });
  });
  connect(linhaTempo, &TimelineView::rangeSelected, this, [this](qint64 a, qint64 b) {
    guarded([&] {
      linhaTempoSelect(QDateTime::fromMSecsSinceEpoch(a), QDateTime::fromMSecsSinceEpoch(b));
    });
  });
  connect(VideoGrabber2, &TVideoGrabber::OnFrameProgress, this,
          [this](quint32 number, qint64 time, int id) {
            guarded([&] { VideoGrabber2FrameProgress(number, time, id); });
          });
  connect(VideoGrabber2, &TVideoGrabber::OnError, this,
          [this](const QString& why) { showMessage(why, {}, QMessageBox::Warning); });
  connect(VideoGrabber2, &TVideoGrabber::OnReencodingProgress, ProgressExport,
          &QProgressBar::setValue);
  connect(VideoGrabber2, &TVideoGrabber::OnReencodingCompleted, this,
          [this](bool ok, const QString& message) {
            guarded([&] { VideoGrabber2ReencodingCompleted(ok, message); });
          });
}

// Only the presence of the marker file matters; its contents are never read.
void TFrmPrincipal::TabSheet2Show() {
  if (QFileInfo::exists(dir_aplicacao + QStringLiteral("/clipes.xml"))) {
    DM->sql_clips2->Close();
    DM->sql_clips2->Open();
    DM->sql_clips->Open();
  }
  showPlayerClips();
  listStations();
  carregaLinhaTempo();
}

// The stations with clips in the shared catalog, read when the tab shows; the choice stays.
void TFrmPrincipal::listStations() {
  if (!DM->store().server) return;
  const QVariant chosen = cbestacao->currentData();
  QSignalBlocker quiet(cbestacao);
  cbestacao->clear();
  for (const QString& station : DM->stations()) cbestacao->addItem(station, station);
  cbestacao->addItem(QStringLiteral("Todas as estações"), QString());
  const int at = cbestacao->findData(chosen);
  cbestacao->setCurrentIndex(at < 0 ? 0 : at);
}

// The clips of the station chosen, or of every station; another station's are seen and played,
// never deleted.
void TFrmPrincipal::cbestacaoChange() {
  DM->showStation(cbestacao->currentData().toString());
  carregaLinhaTempo();
}

// The station the timeline and the clip list show; every station's list has this one's line.
QString TFrmPrincipal::shownStation() const {
  if (!DM->store().server) return {};
  const QString chosen = cbestacao->currentData().toString();
  return chosen.isEmpty() ? DM->store().station : chosen;
}

void TFrmPrincipal::TabSheet2Hide() { VideoGrabber2->Stop(); }

// While "Filtrar" is on, the clip list shows the clips it keeps; the ÚTIL tab's deletion may
// have put its own filter on the shared dataset since, and then the list shows every clip.
void TFrmPrincipal::showPlayerClips() {
  Dataset* clips2 = DM->sql_clips2;
  const bool filtered =
      !playerFilter_.isEmpty() && clips2->Filtered() && clips2->Filter() == playerFilter_;
  Dataset* shown = filtered ? clips2 : DM->sql_clips;
  if (Dbgrid->datasetModel()->dataset() == shown) return;
  Dbgrid->setDataset(shown);
  DBNavigator1->setDataset(shown);
}

void TFrmPrincipal::DbgridDblClick() {
  Dataset* clips = Dbgrid->datasetModel()->dataset();
  if (!clips->Active() || clips->RecordCount() == 0) return;
  const QString file = clips->AsString(QStringLiteral("arquivo"));
  if (DM->store().server && !QFileInfo::exists(file)) {
    const QString station = clips->AsString(QStringLiteral("estacao"));
    if (station != DM->store().station)
      throw Error(QStringLiteral("O clipe é da estação \"%1\" e o arquivo %2 não está acessível "
                                 "nesta máquina. Para tocá-lo, monte a pasta de gravações dessa "
                                 "estação no mesmo caminho.")
                      .arg(station, file));
  }
  VideoGrabber2->setPlayerFileName(file);
  VideoGrabber2->OpenPlayer();
  linhaTempo->setPosition(std::nullopt);
}

void TFrmPrincipal::btnPlayerStartPlayingClick() { VideoGrabber2->RunPlayer(); }
void TFrmPrincipal::btnPlayerPauseClick() { VideoGrabber2->PausePlayer(); }
void TFrmPrincipal::btnPlayerStopClick() { VideoGrabber2->StopPlayer(); }

void TFrmPrincipal::SpeedButton2Click() {
  if (exportRange_) {
    // A new marking begins: the range's labels are times of day, not frames of this clip.
    exportRange_.reset();
    linhaTempo->setSelection(std::nullopt);
    Lblcue_in->setText(FrameToHMSF30(0));
    Lblcue_out->setText(FrameToHMSF30(0));
  }
  const qint64 out = HMSFToFrame30(Lblcue_out->text());
  const qint64 in = HMSFToFrame30(Lblcue_in->text());
  if (in > out) {
    showMessage(QStringLiteral("Cue_IN inválido, por favor marque novamente."),
                QStringLiteral("Cue_IN inválido"), QMessageBox::Warning);
    return;
  }
  const qint64 frame = VideoGrabber2->PlayerFramePosition();
  Lblcue_in->setText(FrameToHMSF30(frame));
  TB->setSelStart(int(frame));
  edtStartTime->setText(QString::number(VideoGrabber2->PlayerTimePosition()));
  LblDuracao->setText(
      FrameToHMSF30(HMSFToFrame30(Lblcue_out->text()) - HMSFToFrame30(Lblcue_in->text())));
  markIn_ = {VideoGrabber2->PlayerFileName(), frame, playerWallTime(frame)};
}

void TFrmPrincipal::SpeedButton1Click() {
  const qint64 frame = VideoGrabber2->PlayerFramePosition();
  const QString clip = VideoGrabber2->PlayerFileName();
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
    linhaTempo->setSelection(std::nullopt);
    Lblcue_in->setText(FrameToHMSF30(markIn_.frame));
    edtStartTime->setText(QString::number(markIn_.frame * 10'000'000 / 30));
  }
  const qint64 in = HMSFToFrame30(Lblcue_in->text());
  if (frame <= in) {
    showMessage(QStringLiteral("Cue_OUT inválido, por favor marque novamente."),
                QStringLiteral("Cue_OUT inválido"), QMessageBox::Warning);
    return;
  }
  Lblcue_out->setText(FrameToHMSF30(frame));
  TB->setSelEnd(int(frame));
  edtStopTime->setText(QString::number(VideoGrabber2->PlayerTimePosition()));
  LblDuracao->setText(
      FrameToHMSF30(HMSFToFrame30(Lblcue_out->text()) - HMSFToFrame30(Lblcue_in->text())));
}

void TFrmPrincipal::VideoGrabber2FrameProgress(quint32 FrameNumber, qint64, int FrameId) {
  LblPosicao->setText(frameTimeText(*VideoGrabber2, FrameId));
  const QDateTime at = playerWallTime(FrameNumber);
  linhaTempo->setPosition(at.isValid() ? std::optional<qint64>(at.toMSecsSinceEpoch())
                                       : std::nullopt);
}

void TFrmPrincipal::CheckBox1Click() { VideoGrabber2->setPlayerFullScreen(CheckBox1->isChecked()); }

void TFrmPrincipal::SpeedButton3Click() {
  Dataset* clips2 = DM->sql_clips2;
  clips2->SetFilter(filterDateEquals(data->date()));
  const QString time = hora->time().toString(QStringLiteral("HH:mm:ss"));
  clips2->SetFilter(rghora->ItemIndex() == 0 ? filterDateAndStartAfter(data->date(), time)
                                             : filterDateAndEndBefore(data->date(), time));
  clips2->SetFiltered(true);
  playerFilter_ = clips2->Filter();
  showPlayerClips();
}

void TFrmPrincipal::SpeedButton4Click() {
  DM->sql_clips2->SetFiltered(false);
  playerFilter_.clear();
  showPlayerClips();
}

void TFrmPrincipal::SpeedButton5Click() {
  VideoGrabber2->ClosePlayer();
  const QString source = VideoGrabber2->PlayerFileName();
  // Marks in different files, a range dragged on the timeline, or a clip of the ledger whose
  // export burns in the time or gets a manifest: the ledger's stretches of files.
  QList<TimelinePiece> pieces;
  QDateTime from, to;
  if (exportRange_) {
    std::tie(from, to) = *exportRange_;
    pieces = Timeline::load(DM->connectionName(), from, to).piecesFor(from, to);
    if (pieces.isEmpty()) {
      showMessage(QStringLiteral("Nada foi gravado no trecho marcado."), {}, QMessageBox::Warning);
      return;
    }
  } else if ((chkGravarHora->isChecked() || chkManifesto->isChecked()) &&
             playerWallTime(0).isValid()) {
    const TimelineSegment& s = timeline_->segments()[playerSegment_];
    const qint64 start = boundOf(edtStartTime->text()), stop = boundOf(edtStopTime->text());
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
  const QString target = options_.saveDialog ? options_.saveDialog() : [this] {
    QFileDialog dialog(this, QStringLiteral("Exportar vídeo"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("WMV (*.wmv)"));
    dialog.setDefaultSuffix(QStringLiteral("wmv"));
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
  }();
  if (target.isEmpty()) return;  // cancelled: nothing is written, no earlier file touched
  VideoGrabber2->Reencoding_SourceVideoClip = pieces.isEmpty() ? source : pieces.first().path;
  VideoGrabber2->Reencoding_NewVideoClip = target;
  VideoGrabber2->Reencoding_Method = rm_ASF;
  VideoGrabber2->Reencoding_WMVOutput = true;
  VideoGrabber2->Reencoding_UseFrameGrabber = false;
  VideoGrabber2->Reencoding_UseVideoCompressor = false;
  VideoGrabber2->Reencoding_UseAudioCompressor = false;
  VideoGrabber2->Reencoding_IncludeVideoStream = true;
  VideoGrabber2->Reencoding_IncludeAudioStream = true;
  VideoGrabber2->Reencoding_StartTime = boundOf(edtStartTime->text());
  VideoGrabber2->Reencoding_StopTime = boundOf(edtStopTime->text());
  VideoGrabber2->Reencoding_Pieces.clear();
  VideoGrabber2->Reencoding_BurnInText.clear();
  QString channel = channelName();
  if (!pieces.isEmpty()) {
    const int first = timeline_ ? timeline_->segmentOf(pieces.first().path) : -1;
    if (first >= 0) {
      const TimelineSegment& s = timeline_->segments()[first];
      if (!s.descritor.trimmed().isEmpty() || !s.canal.isEmpty())
        channel = s.descritor.trimmed().isEmpty() ? s.canal : s.descritor.trimmed();
    }
    for (const TimelinePiece& p : pieces)
      VideoGrabber2->Reencoding_Pieces.append({p.path, p.startFrame, p.stopFrame, p.firstPicture});
    if (chkGravarHora->isChecked()) VideoGrabber2->Reencoding_BurnInText = channel;
  }
  pendingManifest_.reset();
  if (chkManifesto->isChecked()) {
    PendingManifest m{channel, from, to, {}};
    for (const TimelinePiece& p : pieces) m.sources.append({p.path, p.sha256});
    if (pieces.isEmpty()) m.sources.append({source, {}});
    pendingManifest_ = m;
  }
  ProgressExport->setValue(0);
  ProgressExport->setVisible(true);
  if (!VideoGrabber2->StartReencoding()) {
    ProgressExport->setVisible(false);
    pendingManifest_.reset();
    showMessage(QStringLiteral("Já existe uma exportação em andamento."), {}, QMessageBox::Warning);
    return;
  }
  logAction(
      QStringLiteral("Exportação"),
      QStringLiteral("%1, de %2 a %3 → %4")
          .arg(source, boundText(VideoGrabber2->Reencoding_StartTime, QStringLiteral("o início")),
               boundText(VideoGrabber2->Reencoding_StopTime, QStringLiteral("o fim")), target));
}

void TFrmPrincipal::VideoGrabber2ReencodingCompleted(bool ok, const QString& message) {
  if (ok && pendingManifest_) {
    // Hashing the export reads all of it: off the GUI thread, the message once it is written.
    const PendingManifest m = *std::exchange(pendingManifest_, std::nullopt);
    const QString target = VideoGrabber2->Reencoding_NewVideoClip;
    if (manifestWriter_.joinable()) manifestWriter_.join();
    manifestWriter_ = std::thread([this, m, target, message] {
      const QString error = writeManifest(target, {m.channel, m.from, m.to}, m.sources);
      QMetaObject::invokeMethod(
          this,
          [this, error, message, target] {
            ProgressExport->setVisible(false);
            if (error.isEmpty())
              showMessage(message + QStringLiteral("\nManifesto: %1.sha256")
                                        .arg(QDir::toNativeSeparators(target)),
                          QStringLiteral("Exportação concluída"));
            else
              showMessage(message + u'\n' + error, QStringLiteral("Exportação"),
                          QMessageBox::Warning);
          },
          Qt::QueuedConnection);
    });
    return;
  }
  pendingManifest_.reset();
  ProgressExport->setVisible(false);
  logAction(ok ? QStringLiteral("Exportação concluída") : QStringLiteral("Exportação falhou"),
            message);
  // The re-encoder's message names the file written, or says why it failed.
  if (ok)
    showMessage(message, QStringLiteral("Exportação concluída"));
  else
    showMessage(message, QStringLiteral("Exportação"), QMessageBox::Warning);
}

}  // namespace quorvi
