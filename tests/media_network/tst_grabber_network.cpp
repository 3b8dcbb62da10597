// The grabber with a channel's network source: the same signals as with a capture device (first
// picture, progress, live picture, closed files with what they hold, lost and restored signal,
// alarms), plus a second of transport-stream health at a time.
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <future>

#include "live_client.h"
#include "media/DeviceSource.h"
#include "media/Grabber.h"
#include "media/network/NetworkSource.h"
#include "nginx_rtmp.h"
#include "tsfiles.h"
#include "tsinjector.h"

using namespace quorvi;
using namespace quorvi::media;
using namespace tstest;

// Files numbered in the folder, a new one every `seconds`, no disk reserve.
void recordInto(Grabber& g, const QString& folder, int seconds) {
  g.setStoragePath(folder + QLatin1Char('/'));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(seconds);
  g.setDiskReserveBytes(0);
}

class TstMediaNetworkGrabber : public QObject {
  Q_OBJECT
 private slots:
  void recordsANetworkSource();
  void servesItLiveWithTheStamp();
  void pushesItAsReceived();
};

void TstMediaNetworkGrabber::recordsANetworkSource() {
  QTemporaryDir dir;
  const int relayPort = freeUdpPort(), port = freeUdpPort();
  // One packet of the pictures lost after 4 s: a continuity error, which raises its alarm.
  TsInjector injector({{TsFault::Kind::Drop, 0x100, 4000000, 0}}, 0x1000, {});
  UdpRelay relay(relayPort, port, &injector);
  QString error;
  QVERIFY2(relay.start(&error), qPrintable(error));

  Grabber g(std::make_shared<DeviceLists>(FixedDeviceSource::testDeviceOnly()));
  recordInto(g, dir.path(), 3);
  g.setPreviewBox(QSize(160, 160));
  TsHealthSettings health;
  health.thresholds[size_t(TsCheck::Continuity)] = 1;
  health.windowSeconds = 2;
  g.setTsHealthSettings(health);
  g.setNetworkSource(QStringLiteral("udp://127.0.0.1:%1").arg(port), QStringLiteral("Canal Teste"));

  QStringList files;
  QList<TSegmentInfo> segments;
  connect(&g, &Grabber::OnRecordingCompleted, this, [&](const QString& name, bool ok) {
    QVERIFY(ok);
    files << name;
    segments << g.Last_Recording_Segment();
  });
  QList<TAlarm> alarms;
  connect(&g, &Grabber::OnAlarm, this, [&](const TAlarm& a) { alarms << a; });
  QList<TsHealthBin> bins;
  connect(&g, &Grabber::OnTsHealth, this, [&](const TsHealthBin& b) { bins << b; });
  QSignalSpy first(&g, &Grabber::OnFirstRecordedPicture);
  QSignalSpy lost(&g, &Grabber::OnSignalLost);
  QSignalSpy restored(&g, &Grabber::OnSignalRestored);
  QSignalSpy progress(&g, &Grabber::OnFrameProgress);
  QSignalSpy pictures(&g, &Grabber::previewImageChanged);
  QSignalSpy programmes(&g, &Grabber::OnNetworkProgrammes);

  QVERIFY(g.StartRecording());
  QVERIFY(g.IsRecording());
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(
      QStringLiteral("ffmpeg"),
      senderArgs(14, 10, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(relayPort)}));
  QTRY_COMPARE_WITH_TIMEOUT(first.count(), 1, 8000);
  QTest::qWait(5000);
  relay.setCut(true);
  QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 3000);
  QCOMPARE(quorvi::gapCauseText(lost.first().at(1).value<quorvi::GapCause>()),
           QStringLiteral("sem sinal"));
  QVERIFY(g.SignalLost());
  QVERIFY(g.IsRecording());  // still wanted, waiting for the source
  QTest::qWait(1000);
  relay.setCut(false);
  QTRY_COMPARE_WITH_TIMEOUT(restored.count(), 1, 4000);
  const double gap =
      lost.first().at(0).toDateTime().msecsTo(restored.first().at(0).toDateTime()) / 1e3;
  QVERIFY2(gap > 2.4 && gap < 4.0, qPrintable(QString::number(gap)));
  QTest::qWait(1500);
  // The live picture, and the frame counter with its captured time.
  QVERIFY(pictures.count() > 5);
  QCOMPARE(g.PreviewImage().size(), QSize(160, 120));
  QVERIFY(progress.count() > 10);
  const int id = progress.last().at(2).toInt();
  QVERIFY(g.GetFrameInfo(id, fi_SampleTime_Sec) + g.GetFrameInfo(id, fi_SampleTime_Min) * 60 > 3);
  QCOMPARE(programmes.count() >= 1, true);
  QCOMPARE(g.NetworkProgrammes().value(0).name, QStringLiteral("Canal Teste"));

  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  sender.kill();
  sender.waitForFinished();
  QTRY_VERIFY(!files.isEmpty() && files.size() == int(g.RecordingStatistics().filesOpened));
  QVERIFY(files.size() >= 3);
  for (int i = 0; i < files.size(); ++i) {
    QVERIFY(files[i].endsWith(".ts"));
    QVERIFY(segments[i].inicio.isValid() && segments[i].fim > segments[i].inicio);
    QVERIFY(segments[i].frames > 10);
    QVERIFY(segments[i].loudness.has_value());  // measured on the closed file, as for ASF
  }
  // The file the loss ended finishes where the gap begins; the next begins where it ends.
  int before = -1;
  for (int i = 0; i < segments.size(); ++i)
    if (segments[i].fim == lost.first().at(0).toDateTime()) before = i;
  QVERIFY(before >= 0 && before + 1 < segments.size());
  QCOMPARE(segments[before + 1].inicio, restored.first().at(0).toDateTime());

  // Health, second by second; the lost packet raised and ended its alarm.
  QVERIFY(bins.size() > 5);
  int64_t cc = 0;
  for (const TsHealthBin& b : bins) cc += b.count(TsCheck::Continuity);
  QCOMPARE(cc, 1);
  QList<TAlarm> continuity;
  for (const TAlarm& a : alarms)
    if (a.kind == AlarmKind::TsContinuity) continuity << a;
  QCOMPARE(continuity.size(), 2);
  QVERIFY(continuity[0].started && !continuity[1].started);
  QCOMPARE(continuity[1].valor.value_or(0), 1.0);
}

namespace {

// Yellow pixels (the date stamp's colour) in the picture's top-left corner.
int yellowInCorner(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height() / 5; ++y)
    for (int x = 0; x < image.width() * 2 / 3; ++x) {
      const QColor c = image.pixelColor(x, y);
      n += c.red() > 200 && c.green() > 200 && c.blue() < 90;
    }
  return n;
}

}  // namespace

// While it records, the direct stream serves the programme as received (every stream, the same
// codecs) to an HTTP client; the live picture carries the date stamp.
void TstMediaNetworkGrabber::servesItLiveWithTheStamp() {
  QTemporaryDir dir;
  const int port = freeUdpPort(), httpPort = freeTcpPort();
  Grabber g(std::make_shared<DeviceLists>(FixedDeviceSource::testDeviceOnly()));
  recordInto(g, dir.path(), 60);
  g.setPreviewBox(QSize(320, 240));
  g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  g.setASFNetworkPort(httpPort);
  g.setTextOverlay_String(QStringLiteral("CANAL 1 15/12/2026 10:00:00"));
  g.setTextOverlay_Enabled(true);
  g.setNetworkSource(QStringLiteral("udp://127.0.0.1:%1").arg(port), {});
  QSignalSpy first(&g, &Grabber::OnFirstRecordedPicture);
  QVERIFY(g.StartRecording());
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(QStringLiteral("ffmpeg"),
               senderArgs(20, 10, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(port)}));
  QTRY_COMPARE_WITH_TIMEOUT(first.count(), 1, 8000);

  // A viewer: three seconds of what it serves, copied as they come.
  const QString got = dir.filePath("ao-vivo.ts");
  QProcess viewer;
  viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  viewer.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-nostdin", "-v", "error", "-i",
                                          QStringLiteral("http://127.0.0.1:%1/").arg(httpPort),
                                          "-map", "0", "-c", "copy", "-t", "3", "-y", got});
  QTRY_COMPARE_WITH_TIMEOUT(g.StreamingViewers(), 1, 5000);
  QVERIFY(viewer.waitForFinished(15000));
  QCOMPARE(viewer.exitCode(), 0);
  QProcess probe;
  probe.start(QStringLiteral("ffprobe"),
              {"-v", "error", "-show_entries", "stream=codec_name:stream_tags=language", "-of",
               "csv=p=0", got});
  QVERIFY(probe.waitForFinished(15000));
  // (ffprobe lists the streams under their programme first, without their tags, then alone)
  const QStringList streams = QString::fromUtf8(probe.readAll())
                                  .trimmed()
                                  .split(QStringLiteral("\n\n"))
                                  .last()
                                  .split(u'\n');
  QCOMPARE(streams, QStringList({"h264", "aac,por", "aac,eng"}));
  QProcess count;
  count.start(QStringLiteral("ffprobe"),
              {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames", "-of", "csv=p=0", got});
  QVERIFY(count.waitForFinished(15000));
  const int frames = QString::fromUtf8(count.readAll()).trimmed().split(u'\n').last().toInt();
  QVERIFY2(frames >= 60, qPrintable(QString::number(frames)));  // 3 s at 25 a second

  // The stamp on the live picture, and gone when it is turned off.
  QTRY_VERIFY(!g.PreviewImage().isNull());
  const int stamped = yellowInCorner(g.PreviewImage());
  g.setTextOverlay_Enabled(false);
  QTest::qWait(1500);
  const int plain = yellowInCorner(g.PreviewImage());
  QVERIFY2(stamped > plain + 50, qPrintable(QStringLiteral("%1 %2").arg(stamped).arg(plain)));

  g.StopRecording();
  QTRY_COMPARE(g.StreamingViewers(), 0);
  g.StopPreview();
  g.WaitForFinalisedFiles();
  sender.kill();
  sender.waitForFinished();
}

// The push sends the programme's H.264 picture and first AAC sound as received to a media
// server, where a player reads them back.
void TstMediaNetworkGrabber::pushesItAsReceived() {
  if (Nginx::binary().isEmpty() || Nginx::module().isEmpty())
    QFAIL("nginx with its RTMP module missing (scripts/install-deps.sh)");
  const int rtmpPort = freeTcpPort();
  Nginx server(rtmpPort);
  QVERIFY(server.start());
  QTemporaryDir dir;
  const int port = freeUdpPort();
  Grabber g(std::make_shared<DeviceLists>(FixedDeviceSource::testDeviceOnly()));
  recordInto(g, dir.path(), 60);
  g.setNetworkStreaming(ns_ASFStreamingToPublishingPoint);
  const QString url = QStringLiteral("rtmp://127.0.0.1:%1/live/canal").arg(rtmpPort);
  g.setASFMediaServerPublishingPoint(url);
  QStringList errors;
  connect(&g, &Grabber::OnError, this, [&](const QString& e) { errors << e; });
  g.setNetworkSource(QStringLiteral("udp://127.0.0.1:%1").arg(port), {});
  QSignalSpy first(&g, &Grabber::OnFirstRecordedPicture);
  QVERIFY(g.StartRecording());
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(QStringLiteral("ffmpeg"),
               senderArgs(20, 10, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(port)}));
  QTRY_COMPARE_WITH_TIMEOUT(first.count(), 1, 8000);
  auto read = std::async(std::launch::async, [&] { return readLive(url, 3.0, 15000); });
  while (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(50);
  const LiveRead got = read.get();
  QVERIFY2(got.opened, qPrintable(got.error));
  QCOMPARE(got.videoCodec, QStringLiteral("h264"));
  QCOMPARE(got.audioCodec, QStringLiteral("aac"));
  QVERIFY2(got.videoFrames >= 60, qPrintable(QString::number(got.videoFrames)));
  QVERIFY2(got.audioSamples >= 2 * 48000, qPrintable(QString::number(got.audioSamples)));
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  sender.kill();
  sender.waitForFinished();
}

QTEST_MAIN(TstMediaNetworkGrabber)
#include "tst_grabber_network.moc"
