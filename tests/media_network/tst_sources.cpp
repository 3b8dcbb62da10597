// Network sources on loopback, with senders the test starts: what is recorded is what was sent,
// packet for packet, in files that chain; a cut link is one gap of its length with its cause; a
// dead or wrong source is said plainly and never taken for an end.
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "eventsink.h"
#include "media/network/NetworkAddress.h"
#include "media/network/NetworkSource.h"
#include "tsfiles.h"
#include "tsinjector.h"

using namespace quorvi;
using namespace quorvi::media;
using namespace tstest;

namespace {

// Where the recorded packets of one PID start in what was sent; -1 when they are not a run of
// it, packet for packet.
int runIn(const QVector<ReadPacket>& sent, const QVector<ReadPacket>& got) {
  if (got.isEmpty()) return -1;
  for (int start = 0; start < sent.size(); ++start) {
    if (sent[start].pts != got[0].pts || sent[start].digest != got[0].digest) continue;
    if (start + got.size() > sent.size()) return -1;
    for (int i = 0; i < got.size(); ++i)
      if (sent[start + i].pts != got[i].pts || sent[start + i].digest != got[i].digest) return -1;
    return start;
  }
  return -1;
}

QVector<ReadPacket> concat(const QList<ReadFile>& files, const QString& kind, int pid) {
  QVector<ReadPacket> out;
  for (const ReadFile& f : files) out += f.of(kind, pid);
  return out;
}

struct Sender {
  QProcess process;
  void start(const QStringList& args) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ffmpeg"), args);
    process.waitForStarted();
  }
  ~Sender() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
};

}  // namespace

class TstMediaNetworkSources : public QObject {
  Q_OBJECT
 private slots:
  void addressesAreChecked_data();
  void addressesAreChecked();
  void udpRecordedAsReceived();
  void cutLinkIsOneGap();
  void deadSourceIsALossNotAnEnd();
};

void TstMediaNetworkSources::addressesAreChecked_data() {
  QTest::addColumn<QString>("address");
  QTest::addColumn<QString>("url");  // what FFmpeg opens, or the start of the message
  QTest::addColumn<QString>("options");
  QTest::newRow("udp multicast") << "udp://239.1.2.3:1234"
                                 << "udp://239.1.2.3:1234"
                                 << "";
  QTest::newRow("udp source-specific") << "udp://10.0.0.9@232.1.1.1:5000"
                                       << "udp://232.1.1.1:5000"
                                       << "sources=10.0.0.9";
  QTest::newRow("udp any address") << "udp://@:5000"
                                   << "udp://:5000"
                                   << "";
  QTest::newRow("rtp") << "rtp://239.0.0.1:5004?localaddr=127.0.0.1"
                       << "udp://239.0.0.1:5004"
                       << "localaddr=127.0.0.1";
  QTest::newRow("srt caller") << "srt://enc.local:9000?passphrase=0123456789ab&latency=200"
                              << "srt://enc.local:9000"
                              << "latency=200000 mode=caller passphrase=0123456789ab";
  QTest::newRow("srt listener") << "srt://:9000?mode=listener"
                                << "srt://0.0.0.0:9000"
                                << "mode=listener";
  QTest::newRow("rtsp") << "rtsp://ird.local/canal1"
                        << "rtsp://ird.local/canal1"
                        << "rtsp_transport=tcp";
  QTest::newRow("hls") << "https://ott.example/live/index.m3u8"
                       << "https://ott.example/live/index.m3u8"
                       << "";
  QTest::newRow("empty") << " "
                         << "Endereço da fonte de rede vazio."
                         << "";
  QTest::newRow("no scheme") << "239.1.2.3:1234"
                             << "Endereço \"239.1.2.3:1234\" sem protocolo"
                             << "";
  QTest::newRow("unknown scheme") << "rtmp://x/y"
                                  << "Protocolo \"rtmp\" não suportado"
                                  << "";
  QTest::newRow("no port") << "udp://239.1.2.3"
                           << "Endereço \"udp://239.1.2.3\" sem porta."
                           << "";
  QTest::newRow("bad port") << "srt://h:70000"
                            << "Porta inválida em \"srt://h:70000\""
                            << "";
  QTest::newRow("short passphrase") << "srt://h:9000?passphrase=curta"
                                    << "A senha SRT (passphrase) deve ter de 10 a 79"
                                    << "";
  QTest::newRow("srt mode") << "srt://h:9000?mode=servidor"
                            << "Modo SRT \"servidor\" desconhecido"
                            << "";
  QTest::newRow("srt latency") << "srt://h:9000?latency=muita"
                               << "Latência SRT inválida"
                               << "";
  QTest::newRow("caller without host") << "srt://:9000"
                                       << "Endereço \"srt://:9000\" sem servidor."
                                       << "";
}

void TstMediaNetworkSources::addressesAreChecked() {
  QFETCH(QString, address);
  QFETCH(QString, url);
  QFETCH(QString, options);
  QString error;
  const auto a = NetworkAddress::parse(address, &error);
  if (!a) {
    QVERIFY2(error.startsWith(url), qPrintable(error));
    return;
  }
  QCOMPARE(a->url, url);
  QStringList got;
  for (const QString& key : options.split(u' ', Qt::SkipEmptyParts))
    got << key.section(u'=', 0, 0) + u'=' + a->options.value(key.section(u'=', 0, 0));
  QCOMPARE(got.join(u' '), options);
  QVERIFY(!a->shown.contains(QStringLiteral("0123456789ab")));  // never a passphrase
}

// Sent straight to the source: every stream of the programme kept, files cut on key frames at
// the interval, chaining packet for packet with what was sent.
void TstMediaNetworkSources::udpRecordedAsReceived() {
  QTemporaryDir dir;
  const int port = freeUdpPort();
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  QString error;
  QVERIFY2(source.start(config, &error), qPrintable(error));
  QVERIFY(source.startRecording(testPolicy(dir.filePath("2026/12/14"), 3), &error));

  Sender sender;
  const QString sent = dir.filePath(QStringLiteral("enviado.ts"));
  sender.start(
      senderArgs(9, 12, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(port), sent}));
  QVERIFY(sender.process.waitForFinished(30000));
  QCOMPARE(sender.process.exitCode(), 0);
  source.stopRecording();
  source.waitFinalised();
  source.stop();

  QList<Closed> files = sink.with([&] { return sink.files; });
  QVERIFY2(sink.with([&] { return sink.failures.isEmpty(); }),
           qPrintable(sink.failures.join("; ")));
  QVERIFY2(files.size() >= 3, qPrintable(QString::number(files.size())));
  QCOMPARE(sink.with([&] { return sink.first.size(); }), 1);
  QList<ReadFile> read;
  for (const Closed& f : files) {
    QVERIFY(f.ok);
    QCOMPARE(QFileInfo(f.path).path(), dir.filePath("2026/12/14"));
    QVERIFY2(QFileInfo(f.path).fileName().contains(QRegularExpression("^qrv\\d{6}\\.ts$")),
             qPrintable(f.path));
    const ReadFile r = readTs(f.path);
    QVERIFY(r.opened);
    // The programme as it was: its PIDs, streams, service id and name.
    QCOMPARE(r.streams, QStringList({"0x0100 video h264", "0x0101 audio aac", "0x0102 audio aac"}));
    QCOMPARE(r.serviceId, 7);
    QCOMPARE(r.serviceName, QStringLiteral("Canal Teste"));
    const QVector<ReadPacket> video = r.of("video");
    QVERIFY(video.first().key);
    QCOMPARE(f.measure.frames, int64_t(video.size()));
    read << r;
  }
  // Cut at the interval: the first key frame (every 12 pictures) at or after each 3 s from
  // the first picture, so whole groups of pictures, 3 s give or take one group.
  for (int i = 1; i + 1 < files.size(); ++i) {
    const int frames = read[i].of("video").size();
    QVERIFY2(frames % 12 == 0 && std::abs(frames - 75) < 12, qPrintable(QString::number(frames)));
  }
  // What was sent, packet for packet: the files' pictures and both sound tracks follow one
  // another without a gap or a repeat.
  const ReadFile original = readTs(sent);
  QVERIFY(original.opened);
  for (const auto& [kind, pid] :
       {std::pair{QStringLiteral("video"), 0x100}, std::pair{QStringLiteral("audio"), 0x101},
        std::pair{QStringLiteral("audio"), 0x102}}) {
    const QVector<ReadPacket> got = concat(read, kind, pid);
    QVERIFY2(runIn(original.of(kind, pid), got) >= 0, qPrintable(QString::number(pid, 16)));
    QVERIFY(got.size() > (kind == "video" ? 150 : 250));
  }
  // On the wall clock each file begins where the last one ended.
  for (int i = 1; i < files.size(); ++i) {
    const SegmentMeasure& a = files[i - 1].measure;
    const SegmentMeasure& b = files[i].measure;
    QVERIFY2(std::llabs(a.originWallUs + a.endUs - (b.originWallUs + b.firstUs)) <= 1000,
             qPrintable(QStringLiteral("%1 -> %2").arg(a.endUs).arg(b.firstUs)));
    QVERIFY(b.gapsUs.empty());
  }
  // Health was watched, and found clean.
  const NetworkStats stats = source.stats();
  QVERIFY(stats.health.packets > 1000);
  for (int64_t e : stats.health.errors) QCOMPARE(e, 0);
}

// Cut for 10 s in the middle of a recording: noticed within 2 s, told as "sem sinal" since the
// end of the last picture, and the recording goes on in a new file once pictures come back; the
// gap is 10 s and the files on both sides hold what was sent, without a gap of their own.
void TstMediaNetworkSources::cutLinkIsOneGap() {
  QTemporaryDir dir;
  const int relayPort = freeUdpPort();
  const int port = freeUdpPort();
  UdpRelay relay(relayPort, port, nullptr);
  QString error;
  QVERIFY2(relay.start(&error), qPrintable(error));
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  QVERIFY2(source.start(config, &error), qPrintable(error));
  QVERIFY(source.startRecording(testPolicy(dir.path(), 60), &error));

  Sender sender;
  const QString sent = dir.filePath(QStringLiteral("enviado.ts"));
  sender.start(
      senderArgs(21, 2, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(relayPort), sent}));
  QVERIFY(sink.waitFor([&] { return !sink.first.isEmpty(); }, 8000));
  QTest::qWait(4000);
  relay.setCut(true);
  const int64_t cutAt = steadyNowUs();
  QTest::qWait(10000);
  relay.setCut(false);
  const int64_t backAt = steadyNowUs();
  QVERIFY(sink.waitFor([&] { return !sink.restored.isEmpty(); }, 5000));
  QTest::qWait(2000);
  source.stopRecording();
  source.waitFinalised();
  QVERIFY(sender.process.waitForFinished(30000));
  source.stop();

  const auto lost = sink.with([&] { return sink.lost; });
  const auto restored = sink.with([&] { return sink.restored; });
  QCOMPARE(lost.size(), 1);
  QCOMPARE(restored.size(), 1);
  QCOMPARE(lost[0].cause, QStringLiteral("sem sinal"));
  QVERIFY2(lost[0].why.contains(QStringLiteral("nenhum dado do programa")),
           qPrintable(lost[0].why));
  const double noticedSec = (lost[0].atSteadyUs - cutAt) / 1e6;
  QVERIFY2(noticedSec < 2.0, qPrintable(QString::number(noticedSec)));
  const double gapSec = (restored[0].wallUs - lost[0].sinceWallUs) / 1e6;
  QVERIFY2(std::fabs(gapSec - 10.0) <= 0.2, qPrintable(QString::number(gapSec)));
  const double resumedSec = (restored[0].atSteadyUs - backAt) / 1e6;
  QVERIFY2(resumedSec < 2.0, qPrintable(QString::number(resumedSec)));
  qInfo(
      "cut 10 s: noticed after %.2f s, gap %.3f s, recording again %.2f s after the link came back",
      noticedSec, gapSec, resumedSec);

  const QList<Closed> files = sink.with([&] { return sink.files; });
  QCOMPARE(files.size(), 2);  // the one the loss ended, the one after it
  const ReadFile before = readTs(files[0].path), after = readTs(files[1].path);
  QCOMPARE(files[0].measure.originWallUs + files[0].measure.endUs, lost[0].sinceWallUs);
  QCOMPARE(files[1].measure.originWallUs + files[1].measure.firstUs, restored[0].wallUs);
  QVERIFY(files[0].measure.gapsUs.empty() && files[1].measure.gapsUs.empty());
  const ReadFile original = readTs(sent);
  for (const auto& [kind, pid] :
       {std::pair{QStringLiteral("video"), 0x100}, std::pair{QStringLiteral("audio"), 0x101}}) {
    const QVector<ReadPacket> all = original.of(kind, pid);
    const int a = runIn(all, before.of(kind, pid));
    const int b = runIn(all, after.of(kind, pid));
    QVERIFY2(a >= 0 && b >= 0, qPrintable(QString::number(pid, 16)));
    QVERIFY(b > a + before.of(kind, pid).size());
  }
  // Pictures left out: those of the 10 s (25 a second), give or take the cut's edges.
  const int missing = runIn(original.of("video", 0x100), after.of("video", 0x100)) -
                      before.of("video", 0x100).size() -
                      runIn(original.of("video", 0x100), before.of("video", 0x100));
  QVERIFY2(missing >= 245 && missing <= 260, qPrintable(QString::number(missing)));
}

// Nothing arrives: a plain message, the recording a loss ("dispositivo ausente") that lasts,
// no file and no end.
void TstMediaNetworkSources::deadSourceIsALossNotAnEnd() {
  QTemporaryDir dir;
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(freeUdpPort());
  QString error;
  QVERIFY(source.start(config, &error));
  QVERIFY(source.startRecording(testPolicy(dir.path(), 60), &error));
  QVERIFY(sink.waitFor([&] { return !sink.lost.isEmpty(); }, 6000));
  QTest::qWait(3000);
  source.stop();
  const QStringList errors = sink.with([&] { return sink.errors; });
  QCOMPARE(errors.size(), 1);  // said once while it stays the same
  QCOMPARE(errors[0],
           QStringLiteral("Fonte de rede %1: nenhum dado recebido em 1.5 s.").arg(config.address));
  QCOMPARE(sink.with([&] { return sink.lost.size(); }), 1);
  QCOMPARE(sink.with([&] { return sink.lost[0].cause; }), QStringLiteral("dispositivo ausente"));
  QVERIFY(sink.with([&] { return sink.files.isEmpty() && sink.restored.isEmpty(); }));
  QVERIFY(source.signalLost());
}

QTEST_GUILESS_MAIN(TstMediaNetworkSources)
#include "tst_sources.moc"
