// The REC tab: preview, segmented recording and one clip row per closed segment file.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QScopedValueRollback>
#include <QUrl>
#include <utility>

#include "app/TFrmPrincipal.h"
#include "capture/frametext.h"
#include "core/formats.h"
#include "ui_rec_tab.h"

namespace quorvi {

void TFrmPrincipal::buildRecTab() {
  QWidget* t = TabSheet1;
  t->setFont(uiFont(13, true));

  Ui::RecTab ui;
  ui.setupUi(t);
  fitText(t);
  VideoGrabber1 = makeGrabber(t);
  takePlace(ui.VideoGrabber1, VideoGrabber1);
  VideoGrabber1->setVuMeter(vu_Bargraph);
  VU1 = ui.VU1;
  VU2 = ui.VU2;
  descritor1 = ui.descritor1;
  SpeedButton6 = ui.SpeedButton6;
  rec = ui.rec;
  stop = ui.stop;
  btvisualizastreaming = ui.btvisualizastreaming;
  CheckBox2 = ui.CheckBox2;
  lblcapturado = ui.lblcapturado;
  lbl_duracao = ui.lbl_duracao;

  on(SpeedButton6, &QPushButton::clicked, &TFrmPrincipal::SpeedButton6Click);
  on(rec, &QPushButton::clicked, &TFrmPrincipal::recClick);
  on(stop, &QPushButton::clicked, &TFrmPrincipal::stopClick);
  on(CheckBox2, &QCheckBox::toggled, &TFrmPrincipal::CheckBox2Click);
  on(btvisualizastreaming, &QPushButton::clicked, &TFrmPrincipal::btvisualizastreamingClick);
  connect(VideoGrabber1, &TVideoGrabber::OnFrameProgress, this,
          [this](quint32 number, qint64 time, int id) {
            guarded([&] { VideoGrabber1FrameProgress(number, time, id); });
          });
  connect(VideoGrabber1, &TVideoGrabber::OnRecordingCompleted, this,
          [this](const QString& name, bool ok) {
            guarded([&] { VideoGrabber1RecordingCompleted(name, ok); });
          });
  on(VideoGrabber1, &TVideoGrabber::OnDiskFull, &TFrmPrincipal::VideoGrabber1DiskFull);
  // A capture or recording that cannot go on is never silent, and a recording it ended shows
  // as stopped, as after a full disk.
  connect(VideoGrabber1, &TVideoGrabber::OnError, this, [this](const QString& why) {
    if (recordingWanted_ && !VideoGrabber1->IsRecording()) {
      const Origin origin(this, QStringLiteral("erro de gravação: ") + why);
      runGuarded(&TFrmPrincipal::stopClick);
      openStopGap(QStringLiteral("erro de gravação"));
    }
    showError(why);
  });
  connect(VideoGrabber1, &TVideoGrabber::OnSignalLost, this,
          [this](const QDateTime& since, const QString& cause) {
            guarded([&] { VideoGrabber1SignalLost(since, cause); });
          });
  connect(VideoGrabber1, &TVideoGrabber::OnSignalRestored, this,
          [this](const QDateTime& at) { guarded([&] { VideoGrabber1SignalRestored(at); }); });
  connect(VideoGrabber1, &TVideoGrabber::OnFirstRecordedPicture, this,
          [this](const QDateTime& at) { guarded([&] { VideoGrabber1FirstRecordedPicture(at); }); });
  buildAlarmControls(t);
  // The free-space rule looks at the volume every second while recording: one statvfs call.
  retencaoTimer_ = new QTimer(this);
  retencaoTimer_->setInterval(1000);
  connect(retencaoTimer_, &QTimer::timeout, this, [this] {
    if (recordingWanted_) keepFreeSpaceQuietly();
  });
  retencaoTimer_->start();
  connect(DM->clipWriter, &CatalogWriter::stateChanged, this,
          &TFrmPrincipal::catalogWriterStateChanged);
  connect(DM->clipWriter, &CatalogWriter::written, this, [this](const QString& tabela, qint64 id) {
    guarded([&] { catalogRowWritten(tabela, id); });
  });
}

QDateTime TFrmPrincipal::now() const {
  return options_.clock ? options_.clock() : QDateTime::currentDateTime();
}

void TFrmPrincipal::SpeedButton6Click() {
  VideoGrabber1->SetVUMeterSetting(0, vu_Handle, VU1);
  VideoGrabber1->SetVUMeterSetting(1, vu_Handle, VU2);
  VideoGrabber1->StartPreview();
  Panel1->setText(QStringLiteral("PREVIEW"));
  CheckBox2->setEnabled(true);
  CheckBox2->setChecked(false);
}

void TFrmPrincipal::recClick() {
  // criadir lets events through, the recovery's result among them.
  const QScopedValueRollback starting(recStarting_, true);
  logAction(QStringLiteral("Rec"),
            QStringLiteral("%1; %2 (%3)").arg(by(), canal_atual, descritor1->text().trimmed()));
  criadir();
  if (duracao_segmento > 0) VideoGrabber1->setRecordingTimerInterval(duracao_segmento);
  VideoGrabber1->SetVUMeterSetting(0, vu_Handle, VU1);
  VideoGrabber1->SetVUMeterSetting(1, vu_Handle, VU2);
  VideoGrabber1->setRecordingTimer(rt_RecordToNewFile);
  VideoGrabber1->setHoldRecording(false);
  VideoGrabber1->StartPreview();
  keepFreeSpaceQuietly();  // room first, so the recorder does not find the disk full
  // A recording that could not start (folder, encoder, device) is reported by the engine and
  // must not read "GRAVANDO".
  if (!VideoGrabber1->StartRecording()) {
    const Origin origin(this, QStringLiteral("a gravação não começou"));
    stopClick();
    return;
  }
  recordingWanted_ = true;
  runMarker().set({canal_atual, now()});
  Panel1->setText(QStringLiteral("GRAVANDO"));
  CheckBox2->setEnabled(true);
  CheckBox2->setChecked(false);
}

void TFrmPrincipal::stopClick() {
  logAction(QStringLiteral("Stop"), by());
  recordingWanted_ = false;
  runMarker().clear();
  lblstatus->set(QStringLiteral("retomada"), {});
  closeGap(now());  // a signal lost until "Stop": the whole stretch was wanted
  VideoGrabber1->SetVUMeterSetting(0, vu_Handle, nullptr);
  VideoGrabber1->SetVUMeterSetting(1, vu_Handle, nullptr);
  VideoGrabber1->StopRecording();
  VideoGrabber1->StopPreview();
  Panel1->setText(QStringLiteral("STOP"));
  CheckBox2->setEnabled(false);
}

void TFrmPrincipal::CheckBox2Click() {
  VideoGrabber1->setDisplay_FullScreen(CheckBox2->isChecked());
}

void TFrmPrincipal::criadir() {
  const QDate today = now().date();
  data_hoje = shortDate(today);
  const QString folder = caminho_gravacao + u'/' + today.toString(QStringLiteral("yyyy")) + u'/' +
                         today.toString(QStringLiteral("MM")) + u'/' +
                         today.toString(QStringLiteral("dd"));
  QDir().mkpath(folder);  // a failure is the recorder's to meet when it opens the file
  VideoGrabber1->setStoragePath(folder + u'/');
  QApplication::processEvents();
}

void TFrmPrincipal::btvisualizastreamingClick() {
  const QString url = VideoGrabber1->StreamingURL();
  if (url.isEmpty()) return;
  QDesktopServices::openUrl(QUrl(url));
}

void TFrmPrincipal::VideoGrabber1FrameProgress(quint32, qint64, int FrameId) {
  // The stamp and the day change only with the second: the rest of the frames cost a compare.
  // The local time (a time zone lookup) is made once a second.
  const qint64 second = (options_.clock ? options_.clock().toMSecsSinceEpoch()
                                        : QDateTime::currentMSecsSinceEpoch()) /
                        1000;
  const bool newSecond = std::exchange(stampSecond_, second) != second;
  QDateTime clock;
  if (newSecond || VideoGrabber1->TextOverlay_String() != stampText_) {
    clock = now();
    stampText_ = QStringLiteral(" Gravado em : ") + shortDateLongTime(clock);
    VideoGrabber1->setTextOverlay_String(stampText_);
  }
  lblcapturado->setText(frameTimeText(*VideoGrabber1, FrameId));
  // Any frame after midnight moves the next segment to the new day's folder.
  if (newSecond && shortDate(clock.date()) != data_hoje) criadir();
}

void TFrmPrincipal::VideoGrabber1RecordingCompleted(const QString&, bool Success) {
  const QDateTime inicio = now();
  // fim: the clock plus the segment length, added directly so lengths of a day or more work.
  const QDateTime fim = now().addSecs(qMax(0, duracao_segmento));
  const QString arquivo = VideoGrabber1->Last_Recording_FileName();
  CatalogRow clip = CatalogRow::clip(QDateTime(inicio.date(), QTime(0, 0)), inicio, fim, arquivo);
  clip.children.append(segmentRow(arquivo, Success, VideoGrabber1->Last_Recording_Segment()));
  // The writer journals the rows on disk and writes them on its own thread: a busy or broken
  // catalog never holds up the window, and the row keeps the time of this report.
  DM->clipWriter->write(std::move(clip));
}

// The ledger's row of a closed segment, with the stretches inside it that were not captured.
CatalogRow TFrmPrincipal::segmentRow(const QString& arquivo, bool complete,
                                     const TSegmentInfo& measured) const {
  const QString descritor = descritor1->text().trimmed();
  CatalogRow segment;
  segment.tabela = QStringLiteral("segmentos");
  segment.parentColumn = QStringLiteral("id_clip");
  segment.hashFile = arquivo;
  segment.campos = {
      {QStringLiteral("arquivo"), arquivo},
      {QStringLiteral("canal"), canal_atual},
      {QStringLiteral("descritor"), descritor},
      {QStringLiteral("inicio"), CatalogRow::stored(measured.inicio)},
      {QStringLiteral("fim"), CatalogRow::stored(measured.fim)},
      {QStringLiteral("quadros"), measured.frames},
      {QStringLiteral("amostras"), measured.samples},
      {QStringLiteral("estado"), complete ? QStringLiteral("completo") : QStringLiteral("parcial")},
      {QStringLiteral("loudness"), measured.loudness ? QVariant(*measured.loudness) : QVariant()},
      {QStringLiteral("pico"), measured.truePeak ? QVariant(*measured.truePeak) : QVariant()}};
  for (const auto& [from, to] : measured.lacunas) {
    CatalogRow gap = CatalogRow::gap(canal_atual, descritor, from, to, QStringLiteral("sem sinal"));
    gap.parentColumn = QStringLiteral("id_segmento");
    segment.children.append(gap);
  }
  return segment;
}

void TFrmPrincipal::catalogRowWritten(const QString& tabela, qint64 id) {
  if (tabela == QLatin1String("sql_clips")) DM->sql_clips->AppendWritten(id);
  // The new row may be the one clip the free-space rule can take.
  if (tabela == QLatin1String("sql_clips") && recordingWanted_) keepFreeSpaceQuietly();
}

void TFrmPrincipal::catalogWriterStateChanged(const QString& failure, int pending) {
  QString text;
  if (!failure.isEmpty()) {
    text = QStringLiteral(
               "Catálogo indisponível: %1 — as linhas serão gravadas quando o "
               "catálogo voltar")
               .arg(failure);
    if (pending == 1) text += QStringLiteral(" (1 pendente)");
    if (pending > 1) text += QStringLiteral(" (%1 pendentes)").arg(pending);
  }
  lblstatus->set(QStringLiteral("catalogo"), text);
}

void TFrmPrincipal::VideoGrabber1SignalLost(const QDateTime& Since, const QString& Cause) {
  openGap_ = {Since, Cause};
  alarmBegan(AlarmKind::NoSignal, Since, {});
  Panel1->setText(QStringLiteral("SEM SINAL"));
  const QString what = Cause == QLatin1String("dispositivo ausente")
                           ? QStringLiteral("Dispositivo ausente")
                           : QStringLiteral("Sem sinal");
  lblstatus->set(QStringLiteral("sinal"),
                 QStringLiteral("%1 desde %2 — a fonte é reaberta a cada %3 s e a gravação "
                                "continua quando o sinal voltar")
                     .arg(what, Since.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")))
                     .arg(VideoGrabber1->ReopenInterval() / 1000));
}

void TFrmPrincipal::VideoGrabber1SignalRestored(const QDateTime& At) {
  closeGap(At);
  if (recordingWanted_) Panel1->setText(QStringLiteral("GRAVANDO"));
}

void TFrmPrincipal::closeGap(const QDateTime& end) {
  alarmEnded(AlarmKind::NoSignal, end, {});
  if (!openGap_.since.isValid()) return;
  DM->clipWriter->write(CatalogRow::gap(canal_atual, descritor1->text().trimmed(), openGap_.since,
                                        std::max(end, openGap_.since), openGap_.cause));
  openGap_ = {};
  lblstatus->set(QStringLiteral("sinal"), {});
}

void TFrmPrincipal::VideoGrabber1DiskFull() {
  {
    const Origin origin(this, QStringLiteral("disco cheio"));
    stopClick();
  }
  openStopGap(QStringLiteral("disco cheio"));
  showMessage(QStringLiteral("Não há mais espaço disponível no disco!"));
}

// A recording the program had to end (full disk, write error) was still wanted: the gap runs
// until a recording starts again or the operator presses "Stop".
void TFrmPrincipal::openStopGap(const QString& cause) {
  openGap_ = {now(), cause};
  lblstatus->set(QStringLiteral("sinal"),
                 QStringLiteral("Gravação interrompida (%1) desde %2")
                     .arg(cause, openGap_.since.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"))));
}

}  // namespace quorvi
