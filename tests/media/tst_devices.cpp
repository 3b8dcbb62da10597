// Device lists, live picture, level meters and frame reports of the recorder on the test device.
#include <QPaintEvent>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "../paintcounter.h"
#include "media_widgets/DisplayWidgets.h"
#include "media_widgets/TVideoGrabber.h"

// Each test builds a fresh TVideoGrabber and reaches the recorder through engine().
class TstMediaDevices : public QObject {
  Q_OBJECT
 private slots:
  void testDeviceIsListedLast();
  void testDeviceLists_data();
  void testDeviceLists();
  void selectionSignalsAreSynchronous();
  void previewPaintsScaledPicture();
  void steadyPreviewAndMetersRepaintLittle();
  void frameProgressAndFrameInfo();
  void levelMetersFollowTheirChannel();
  void fullScreenComesAndGoes();
};

// Position of the test device in a newline-separated list, or -1 when it is not there.
static int testDeviceIndex(const QString& list) {
  return int(list.split(QLatin1Char('\n')).indexOf(QStringLiteral("Gerador de teste")));
}

void TstMediaDevices::testDeviceIsListedLast() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  const QStringList video = g.VideoDevices().split(QLatin1Char('\n'));
  const QStringList audio = g.AudioDevices().split(QLatin1Char('\n'));
  QCOMPARE(video.last(), QStringLiteral("Gerador de teste"));
  QCOMPARE(audio.last(), QStringLiteral("Gerador de teste"));
  // Once in the video list and last, so its index is the list's size minus one.
  QCOMPARE(video.count(QStringLiteral("Gerador de teste")), 1);
}

// Each row names one engine list getter and its exact newline-joined text for the test device.
void TstMediaDevices::testDeviceLists_data() {
  QTest::addColumn<QString>("list");
  QTest::addColumn<QString>("expected");
  QTest::newRow("inputs") << "VideoInputs"
                          << "Entrada 1\nEntrada 2\nEntrada 3\nEntrada 4";
  QTest::newRow("sizes") << "VideoSizes"
                         << "320x240\n640x480\n720x480\n1280x720";
  QTest::newRow("subtypes") << "VideoSubtypes"
                            << "I420\nYUY2";
  QTest::newRow("standards") << "AnalogVideoStandards"
                             << "NTSC_M\nPAL_M\nPAL_N";
  QTest::newRow("audio inputs")
      << "AudioInputs"
      << "Tom de referência -23 LUFS\nTom 440 Hz -15 LUFS\nTom 1 kHz -14 LUFS";
}

void TstMediaDevices::testDeviceLists() {
  QFETCH(QString, list);
  QFETCH(QString, expected);
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
  // All getters are called in every row; only the one the row names is compared.
  const QMap<QString, QString> lists = {{"VideoInputs", g.VideoInputs()},
                                        {"VideoSizes", g.VideoSizes()},
                                        {"VideoSubtypes", g.VideoSubtypes()},
                                        {"AnalogVideoStandards", g.AnalogVideoStandards()},
                                        {"AudioInputs", g.AudioInputs()}};
  QCOMPARE(lists.value(list), expected);
  QVERIFY(g.IsAnalogVideoDecoderAvailable());
  QVERIFY(g.IsVideoCrossbarAvailable());
}

void TstMediaDevices::selectionSignalsAreSynchronous() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QSignalSpy video(&g, &quorvi::media::Grabber::OnVideoDeviceSelected);
  QSignalSpy audio(&g, &quorvi::media::Grabber::OnAudioDeviceSelected);
  // Counted right after the setters return, with no event loop run in between, so each signal must
  // already have been emitted.
  g.setVideoDevice(0);
  g.setAudioDevice(0);
  QCOMPARE(video.count(), 1);
  QCOMPARE(audio.count(), 1);
  // A removed device leaves the index in place and empty lists, and preview fails cleanly.
  g.setVideoDevice(99);
  QCOMPARE(g.VideoDevice(), 99);
  QCOMPARE(g.VideoInputs(), QString());
  QVERIFY(!g.IsVideoCrossbarAvailable());
  // The spy exists before StartPreview, so the one error it emits is counted.
  QSignalSpy error(&g, &quorvi::media::Grabber::OnError);
  QVERIFY(!g.StartPreview());
  QCOMPARE(error.count(), 1);
}

static void useTestDevice(quorvi::media::Grabber& g) {
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
}

void TstMediaDevices::previewPaintsScaledPicture() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  gView.resize(756, 425);
  gView.show();
  QVERIFY(g.StartPreview());
  QTRY_VERIFY_WITH_TIMEOUT(!g.PreviewImage().isNull(), 5000);
  // 320x240 fitted into 756x425 keeps its 4:3 shape.
  QCOMPARE(g.PreviewImage().height(), 424);
  QVERIFY(qAbs(g.PreviewImage().width() - 424 * 4 / 3) <= 2);
  const QImage shot = gView.grab().toImage();
  // The widget's centre pixel must differ from grey 128,128,128, so a picture was drawn there.
  QVERIFY(shot.pixel(378, 212) != QColor(128, 128, 128).rgb());
  g.StopPreview();
  QVERIFY(g.PreviewImage().isNull());
  QVERIFY(!g.IsPreviewing());
}

void TstMediaDevices::steadyPreviewAndMetersRepaintLittle() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  gView.resize(756, 425);
  QWidget panel;
  panel.resize(40, 400);
  panel.show();
  gView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&gView));
  // Meter 0 becomes a child of panel, found below as its only VuMeterWidget.
  gView.SetVUMeterSetting(0, vu_Handle, &panel);
  auto* meter = panel.findChild<quorvi::media::VuMeterWidget*>();
  QVERIFY(meter);
  PaintCounter picture(&gView), bars(meter);
  QVERIFY(g.StartPreview());
  QTRY_VERIFY_WITH_TIMEOUT(!g.PreviewImage().isNull(), 5000);
  QTest::qWait(1500);  // the steady tone's bars and peak mark have settled
  picture.reset();
  bars.reset();
  QTest::qWait(1000);
  // New frames repaint the picture, not the grey border around it.
  QVERIFY2(picture.paints >= 10, qPrintable(QString::number(picture.paints)));
  // 566x424 bounds the scaled picture; a covered area within it means the border was not
  // repainted.
  QVERIFY2(picture.covered.width() <= 566 && picture.covered.height() <= 424,
           qPrintable(
               QStringLiteral("%1x%2").arg(picture.covered.width()).arg(picture.covered.height())));
  // A level that does not move is not drawn again 25 times a second.
  QVERIFY2(bars.paints <= 2, qPrintable(QString::number(bars.paints)));
  // A meter out of sight (another tab) does not read the level: the sound ending is not
  // followed until it shows again.
  panel.hide();
  // The level read while hidden must stay frozen after preview stops, then fall below half once
  // the panel shows again.
  const float hiddenLevel = meter->shownLevel();
  g.StopPreview();
  QTest::qWait(500);
  QCOMPARE(meter->shownLevel(), hiddenLevel);
  panel.show();
  QTRY_VERIFY(meter->shownLevel() < hiddenLevel / 2);
}

void TstMediaDevices::frameProgressAndFrameInfo() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  int lastId = -1;
  quint32 lastNumber = 0;
  bool onGuiThread = true;
  // Notes whether every report arrives on the test's thread and keeps the last frame number and id
  // for GetFrameInfo.
  connect(&g, &quorvi::media::Grabber::OnFrameProgress, this, [&](quint32 number, qint64, int id) {
    onGuiThread = onGuiThread && QThread::currentThread() == thread();
    lastId = id;
    lastNumber = number;
  });
  QVERIFY(g.StartPreview());
  QTest::qWait(1500);
  // The GUI was busy for 1.5 s: the reports were coalesced, not queued by the dozen.
  QSignalSpy spy(&g, &quorvi::media::Grabber::OnFrameProgress);
  QTest::qWait(1100);
  g.StopPreview();
  QVERIFY(onGuiThread);
  // At 30 fps, 1.1 s gives about 33 reports; 20 to 40 allows for timer slack.
  QVERIFY2(spy.count() >= 20 && spy.count() <= 40, qPrintable(QString::number(spy.count())));
  const qint64 time100ns = spy.last().at(1).toLongLong();
  // In 100-ns units frame 30 is 30*10000000/30 = 10000000, i.e. 1 s; 10 units of slack allow for a
  // microsecond clock.
  QVERIFY(qAbs(time100ns - qint64(lastNumber) * 10000000 / 30) <= 10);  // microsecond clock
  // Frame n of a 30 fps capture is n/30 s into it.
  const quint32 sec = g.GetFrameInfo(lastId, fi_SampleTime_Sec);
  const quint32 hs = g.GetFrameInfo(lastId, fi_SampleTime_Hs);
  // E.g. frame 95: 95*100/30 = 316 hundredths, so sec 3 and hs 16.
  QCOMPARE(sec * 100 + hs, lastNumber * 100 / 30);
  QCOMPARE(g.GetFrameInfo(lastId, fi_SampleTime_Hour), 0u);
  QCOMPARE(g.GetFrameInfo(lastId, fi_DVTimeCode_IsAvailable), 0u);
  // An id 1000 past the last frame reports 0.
  QCOMPARE(g.GetFrameInfo(lastId + 1000, fi_SampleTime_Sec), 0u);
}

void TstMediaDevices::levelMetersFollowTheirChannel() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  g.setAudioInput(2);  // the loud 1 kHz tone: peaks 0.25 / 0.125
  QWidget panel1, panel2;
  panel1.resize(20, 200);
  panel2.resize(20, 200);
  panel1.show();
  panel2.show();
  gView.SetVUMeterSetting(0, vu_Handle, &panel1);
  gView.SetVUMeterSetting(1, vu_Handle, &panel2);
  // One meter widget per panel, and it takes the panel's new size when the panel is resized.
  QCOMPARE(panel1.findChildren<QWidget*>().size(), 1);
  panel1.resize(30, 300);
  QCOMPARE(panel1.findChildren<QWidget*>().first()->size(), QSize(30, 300));
  QVERIFY(g.StartPreview());
  // Waits until channel 1 carries the tone before the two channels are compared.
  QTRY_VERIFY_WITH_TIMEOUT(g.AudioLevel(1) > 0.05f, 3000);
  // The tone is twice as loud on channel 0.
  QVERIFY(qAbs(g.AudioLevel(0) / g.AudioLevel(1) - 2.f) < 0.1f);
  // A null parent removes meter 0's widget only; meter 1 keeps its own.
  gView.SetVUMeterSetting(0, vu_Handle, nullptr);
  QCOMPARE(panel1.findChildren<QWidget*>().size(), 0);
  QCOMPARE(panel2.findChildren<QWidget*>().size(), 1);
  g.StopPreview();
}

void TstMediaDevices::fullScreenComesAndGoes() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  gView.resize(756, 425);
  gView.show();
  QVERIFY(g.StartPreview());
  // Full screen adds one top-level window and leaving it removes that window; the preview then
  // rescales to the widget again, back to 424 rows.
  const int before = QApplication::topLevelWidgets().size();
  gView.setDisplay_FullScreen(true);
  QVERIFY(gView.Display_FullScreen());
  QCOMPARE(QApplication::topLevelWidgets().size(), before + 1);
  QTest::qWait(300);
  gView.setDisplay_FullScreen(false);
  QCOMPARE(QApplication::topLevelWidgets().size(), before);
  QTRY_VERIFY_WITH_TIMEOUT(g.PreviewImage().height() == 424, 3000);
  g.StopPreview();
}

QTEST_MAIN(TstMediaDevices)
#include "tst_devices.moc"
