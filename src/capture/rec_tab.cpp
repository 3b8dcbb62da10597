// The REC tab: preview, segmented recording and one clip row per closed segment file.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <utility>

#include "app/TFrmPrincipal.h"
#include "capture/frametext.h"
#include "core/formats.h"

namespace quorvi {

void TFrmPrincipal::buildRecTab() {
  QWidget* t = TabSheet1;
  t->setFont(uiFont(13, true));

  VideoGrabber1 = makeGrabber(t);
  VideoGrabber1->setObjectName(QStringLiteral("VideoGrabber1"));
  VideoGrabber1->setGeometry(8, 8, 756, 425);
  VideoGrabber1->setVuMeter(vu_Bargraph);

  auto meter = [t](const char* name, const char* caption, int x) {
    auto* f = new QFrame(t);
    f->setObjectName(QString::fromLatin1(name));
    f->setGeometry(x, 8, 40, 405);
    f->setFrameShape(QFrame::StyledPanel);
    auto* l = new QLabel(QString::fromLatin1(caption), t);
    l->setGeometry(x - 4, 415, 48, 18);
    l->setAlignment(Qt::AlignCenter);
    return f;
  };
  VU1 = meter("VU1", "CH-1", 780);
  VU2 = meter("VU2", "CH-2", 830);

  descritor1 = new QLabel(QStringLiteral(" canal 1"), t);
  descritor1->setObjectName(QStringLiteral("descritor1"));
  descritor1->setGeometry(8, 440, 400, 24);

  auto button = [t](const char* name, const char* caption, int x, int y, int w) {
    auto* b = new QPushButton(QString::fromUtf8(caption), t);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, w, 34);
    return b;
  };
  SpeedButton6 = button("SpeedButton6", "Preview", 8, 472, 110);
  rec = button("rec", "Rec", 124, 472, 110);
  stop = button("stop", "Stop", 240, 472, 110);
  btvisualizastreaming = button("btvisualizastreaming", "Visualizar streaming", 360, 472, 200);
  btvisualizastreaming->setEnabled(false);

  CheckBox2 = new QCheckBox(QStringLiteral("Tela cheia"), t);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  CheckBox2->setLayoutDirection(Qt::RightToLeft);
  CheckBox2->setGeometry(570, 478, 120, 24);
  CheckBox2->setEnabled(false);

  makeLabel(QStringLiteral("Capturado:"), t, 700, 440);
  lblcapturado = new QLabel(QStringLiteral("00:00:00:00"), t);
  lblcapturado->setObjectName(QStringLiteral("lblcapturado"));
  lblcapturado->setGeometry(700, 458, 140, 22);
  lblcapturado->setStyleSheet(QStringLiteral("color: lime;"));
  makeLabel(QStringLiteral("Duração:"), t, 850, 440);
  lbl_duracao = new QLabel(QStringLiteral("00:00:00:00"), t);
  lbl_duracao->setObjectName(QStringLiteral("lbl_duracao"));
  lbl_duracao->setGeometry(850, 458, 140, 22);

  on(SpeedButton6, &QPushButton::clicked, &TFrmPrincipal::SpeedButton6Click);
  on(rec, &QPushButton::clicked, &TFrmPrincipal::recClick);
  on(stop, &QPushButton::clicked, &TFrmPrincipal::stopClick);
  on(CheckBox2, &QCheckBox::toggled, &TFrmPrincipal::CheckBox2Click);
  on(btvisualizastreaming, &QPushButton::clicked, &TFrmPrincipal::btvisualizastreamingClick);
  connect(VideoGrabber1, &TVideoGrabber::OnFrameProgress, this,
          [this](quint32 number, qint64 time, int id) {
            guarded(this, [&] { VideoGrabber1FrameProgress(number, time, id); });
          });
  connect(VideoGrabber1, &TVideoGrabber::OnRecordingCompleted, this,
          [this](const QString& name, bool ok) {
            guarded(this, [&] { VideoGrabber1RecordingCompleted(name, ok); });
          });
  on(VideoGrabber1, &TVideoGrabber::OnDiskFull, &TFrmPrincipal::VideoGrabber1DiskFull);
  // A capture or recording that cannot go on is never silent.
  connect(VideoGrabber1, &TVideoGrabber::OnError, this,
          [this](const QString& why) { showError(this, why); });

  pendingTimer_ = new QTimer(this);
  pendingTimer_->setInterval(30000);
  connect(pendingTimer_, &QTimer::timeout, this, [this] {
    try {
      writePendingClips();
    } catch (const Error&) {
      // Already reported when the row was first refused; the timer tries again.
    }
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
  criadir();
  if (duracao_segmento > 0) VideoGrabber1->setRecordingTimerInterval(duracao_segmento);
  VideoGrabber1->SetVUMeterSetting(0, vu_Handle, VU1);
  VideoGrabber1->SetVUMeterSetting(1, vu_Handle, VU2);
  VideoGrabber1->setRecordingTimer(rt_RecordToNewFile);
  VideoGrabber1->setHoldRecording(false);
  VideoGrabber1->StartPreview();
  VideoGrabber1->StartRecording();
  Panel1->setText(QStringLiteral("GRAVANDO"));
  CheckBox2->setEnabled(true);
  CheckBox2->setChecked(false);
}

void TFrmPrincipal::stopClick() {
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
  const QDateTime clock = now();
  const qint64 second = clock.toSecsSinceEpoch();
  const bool newSecond = std::exchange(stampSecond_, second) != second;
  if (newSecond || VideoGrabber1->TextOverlay_String() != stampText_) {
    stampText_ = QStringLiteral(" Gravado em : ") + shortDateLongTime(clock);
    VideoGrabber1->setTextOverlay_String(stampText_);
  }
  lblcapturado->setText(frameTimeText(*VideoGrabber1, FrameId));
  // Any frame after midnight moves the next segment to the new day's folder.
  if (newSecond && shortDate(clock.date()) != data_hoje) criadir();
}

void TFrmPrincipal::VideoGrabber1RecordingCompleted(const QString&, bool) {
  const QDateTime inicio = now();
  // fim: the clock plus the segment length, added directly so lengths of a day or more work.
  const QDateTime fim = now().addSecs(qMax(0, duracao_segmento));
  pendingClips_.append({QDateTime(inicio.date(), QTime(0, 0)), inicio, fim,
                        VideoGrabber1->Last_Recording_FileName()});
  writePendingClips();
}

void TFrmPrincipal::writePendingClips() {
  while (!pendingClips_.isEmpty()) {
    const PendingClip& clip = pendingClips_.first();
    Dataset* clips = DM->sql_clips;
    try {
      clips->Open();
      clips->Append();
      clips->SetField(QStringLiteral("data"), clip.data);
      clips->SetField(QStringLiteral("inicio"), clip.inicio);
      clips->SetField(QStringLiteral("fim"), clip.fim);
      clips->SetField(QStringLiteral("arquivo"), clip.arquivo);
      clips->Post();
    } catch (const Error&) {
      try {
        clips->Cancel();
      } catch (const Error&) {
      }
      pendingTimer_->start();  // keep the row; try again shortly
      throw;
    }
    pendingClips_.removeFirst();
  }
  pendingTimer_->stop();
}

void TFrmPrincipal::VideoGrabber1DiskFull() {
  stopClick();
  showMessage(this, QStringLiteral("Não há mais espaço disponível no disco!"));
}

}  // namespace quorvi
