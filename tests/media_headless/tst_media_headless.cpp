// The engine without any widget, as a recorder with no window uses it: the test device recorded
// in 3-second segments, every file read back, the first one played.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "media/DeviceSource.h"
#include "media/Grabber.h"
#include "media/player/ClipPlayer.h"
#include "probe.h"

using namespace quorvi::media;

class TstMediaHeadless : public QObject {
  Q_OBJECT
 private slots:
  void recordsAndPlaysWithoutWidgets();
};

void TstMediaHeadless::recordsAndPlaysWithoutWidgets() {
  // Not linked with Qt Widgets, the test's application is a plain QGuiApplication.
  QVERIFY(!QCoreApplication::instance()->inherits("QApplication"));

  QTemporaryDir dir;
  auto devices = FixedDeviceSource::testDeviceOnly();
  Grabber g(std::make_shared<DeviceLists>(devices));
  QCOMPARE(g.VideoDevices(), kTestDeviceName);
  g.setVideoDevice(0);
  g.setAudioDevice(0);
  g.setStoragePath(dir.path() + QLatin1Char('/'));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(3);
  g.setDiskReserveBytes(0);
  g.setPreviewBox(QSize(160, 160));
  QVERIFY(!g.EngineStarted());  // settings alone start nothing

  QStringList files;
  QList<TSegmentInfo> segments;
  connect(&g, &Grabber::OnRecordingCompleted, this, [&](const QString& name, bool ok) {
    QVERIFY(ok);
    files << name;
    segments << g.Last_Recording_Segment();
  });
  QSignalSpy pictures(&g, &Grabber::previewImageChanged);
  QSignalSpy errors(&g, &Grabber::OnError);
  QVERIFY(g.StartRecording());
  QVERIFY(g.EngineStarted());
  QTest::qWait(7500);
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QTRY_COMPARE_WITH_TIMEOUT(files.size(), int(g.RecordingStatistics().filesOpened), 5000);
  QCOMPARE(errors.count(), 0);
  QCOMPARE(devices->scans, 2);  // one look at each list, at first use

  // The live picture is published as an image fitted to the box.
  QVERIFY(pictures.count() > 10);
  QCOMPARE(pictures.first().first().value<QImage>().size(), QSize(160, 120));
  QVERIFY(g.PreviewImage().isNull());  // none after StopPreview

  QCOMPARE(files.size(), 3);
  int64_t frames = 0;
  for (int i = 0; i < files.size(); ++i) {
    const FileProbe p = probeFile(files[i]);
    QVERIFY2(p.opened, qPrintable(files[i]));
    QCOMPARE(p.video.codec, QStringLiteral("wmv2"));
    QCOMPARE(p.audio.codec, QStringLiteral("wmav2"));
    QVERIFY(p.video.firstIsKey);
    if (i < 2) QCOMPARE(p.video.packets, 90);
    QCOMPARE(segments[i].frames, p.video.packets);
    frames += p.video.packets;
  }
  QCOMPARE(frames, g.RecordingStatistics().framesEncoded);

  // Played back through the engine: its pictures are published, no view needed.
  QSignalSpy shown(&g.clipPlayer(), &ClipPlayer::imageChanged);
  g.setPlayerFileName(files.first());
  QVERIFY(g.OpenPlayer());
  QCOMPARE(g.PlayerFrameCount(), 90);
  QTRY_VERIFY(g.PlayerFramePosition() >= 30);
  QVERIFY(shown.count() > 0);
  QCOMPARE(g.clipPlayer().currentImage().size(), QSize(320, 240));
  QVERIFY(g.ClosePlayer());
  QVERIFY(g.clipPlayer().currentImage().isNull());
}

QTEST_MAIN(TstMediaHeadless)
#include "tst_media_headless.moc"
