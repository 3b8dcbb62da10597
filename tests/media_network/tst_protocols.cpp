// Every kind of network source with a real sender on loopback (FFmpeg, srt-live-transmit in both
// directions, GStreamer's RTSP server, a plain HTTP server for HLS): the programme is recorded as
// it was sent, whatever carried it; sources out of reach say why.
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "eventsink.h"
#include "media/network/NetworkSource.h"
#include "tsfiles.h"
#include "tsinjector.h"

using namespace quorvi;
using namespace quorvi::media;
using namespace tstest;

namespace {

const char* const kRtspServer = R"(import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch('( udpsrc address=127.0.0.1 port=%s caps="video/mpegts,systemstream=(boolean)true,'
                   'packetsize=(int)188" ! rtpmp2tpay name=pay0 pt=33 )' % sys.argv[2])
factory.set_shared(True)
server.get_mount_points().add_factory('/canal', factory)
server.attach(None)
print('pronto', flush=True)
GLib.MainLoop().run()
)";

// Binds an ephemeral loopback port and returns it; the port is released when probe goes out of
// scope. serverPort gives 0 if listen failed.
int freeTcpPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

// Returns the index in sent where got appears as a contiguous run with equal pts and digest, or
// -1. Only the first index matching got[0] is tried. For example, sent pts 0..9 and got 3..5 give
// 3, while got 8..10 gives -1 because it runs past the end.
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

// Processes started for one case, ended with it.
class Processes {
 public:
  // Kills every process still running, in start order, waiting up to 5 s for each.
  ~Processes() {
    for (auto& p : list_) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(5000);
    }
  }
  // The process is owned by list_, and the returned pointer stays valid until this object is
  // destroyed. readOutput keeps stdout readable, as the RTSP server's ready line needs.
  QProcess* start(const QString& program, const QStringList& args, bool readOutput = false) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(readOutput ? QProcess::SeparateChannels
                                        : QProcess::ForwardedErrorChannel);
    if (program.endsWith(QLatin1String("python3")) && args.contains(QStringLiteral("http.server")))
      p->setStandardErrorFile(QProcess::nullDevice());  // a line per request
    p->start(program, args);
    p->waitForStarted();
    list_.push_back(std::move(p));
    return list_.back().get();
  }

 private:
  std::vector<std::unique_ptr<QProcess>> list_;
};

}  // namespace

class TstMediaNetworkProtocols : public QObject {
  Q_OBJECT
 private slots:
  void recordedAsSent_data();
  void recordedAsSent();
  void outOfReachSaysWhy_data();
  void outOfReachSaysWhy();
};

void TstMediaNetworkProtocols::recordedAsSent_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("rtp") << "rtp";
  QTest::newRow("srt, calling") << "srt-caller";
  QTest::newRow("srt, listening") << "srt-listener";
  QTest::newRow("rtsp over tcp") << "rtsp";
  QTest::newRow("http mpeg-ts") << "http";
  QTest::newRow("hls") << "hls";
}

// a and b are UDP ports and h is a TCP port. sent is the first target and is read back at the end
// as the reference the recording is compared against.
void TstMediaNetworkProtocols::recordedAsSent() {
  QFETCH(QString, kind);
  QTemporaryDir dir;
  Processes processes;
  const QString sent = dir.filePath(QStringLiteral("enviado.ts"));
  const QString passphrase = QStringLiteral("senha-secreta-1");
  const int a = freeUdpPort(), b = freeUdpPort(), h = freeTcpPort();
  int seconds = 7;
  QString address;
  QStringList targets{sent};
  QStringList relay;  // srt-live-transmit's arguments
  if (kind == "rtp") {
    address = QStringLiteral("rtp://127.0.0.1:%1").arg(a);
    targets << QStringLiteral("[f=rtp_mpegts]rtp://127.0.0.1:%1").arg(a);
  } else if (kind == "srt-caller") {
    // FFmpeg -> UDP -> srt-live-transmit listening -> the source calling it.
    relay = {QStringLiteral("udp://127.0.0.1:%1").arg(a),
             QStringLiteral("srt://:%1?mode=listener&passphrase=%2").arg(b).arg(passphrase)};
    // Caller case: FFmpeg sends UDP to a, srt-live-transmit listens on b, and the source calls b
    // with the same passphrase.
    address = QStringLiteral("srt://127.0.0.1:%1?passphrase=%2&latency=120").arg(b).arg(passphrase);
    targets << QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(a);
  } else if (kind == "srt-listener") {
    // Listener case: the roles swap, with srt-live-transmit calling b where the source listens.
    relay = {QStringLiteral("udp://127.0.0.1:%1").arg(a),
             QStringLiteral("srt://127.0.0.1:%1?mode=caller&passphrase=%2").arg(b).arg(passphrase)};
    address = QStringLiteral("srt://:%1?mode=listener&passphrase=%2").arg(b).arg(passphrase);
    targets << QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(a);
  } else if (kind == "rtsp") {
    QFile script(dir.filePath(QStringLiteral("rtsp.py")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(kRtspServer);
    script.close();
    QProcess* server =
        processes.start(QStringLiteral("/usr/bin/python3"),
                        {script.fileName(), QString::number(h), QString::number(a)}, true);
    QVERIFY2(server->waitForReadyRead(15000), "the RTSP server did not start");
    address = QStringLiteral("rtsp://127.0.0.1:%1/canal").arg(h);
    targets << QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(a);
  } else if (kind == "http") {
    address = QStringLiteral("http://127.0.0.1:%1/canal.ts").arg(h);
    // FFmpeg itself serves canal.ts over HTTP on port h, with service id 7.
    targets << QStringLiteral("[f=mpegts:mpegts_service_id=7:listen=1]http://127.0.0.1:%1/canal.ts")
                   .arg(h);
  } else if (kind == "hls") {
    // HLS needs longer: 1-s segments are written under hls/ and served by a plain HTTP server on
    // h.
    seconds = 12;
    QDir(dir.path()).mkpath(QStringLiteral("hls"));
    processes.start(QStringLiteral("/usr/bin/python3"),
                    {"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                     dir.filePath(QStringLiteral("hls")), QString::number(h)});
    address = QStringLiteral("http://127.0.0.1:%1/canal.m3u8").arg(h);
    targets << QStringLiteral("[f=hls:hls_time=1:hls_list_size=10]%1")
                   .arg(dir.filePath(QStringLiteral("hls/canal.m3u8")));
  }

  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = address;
  config.alarms.enabled = false;
  QString error;
  QVERIFY2(source.start(config, &error), qPrintable(error));
  QVERIFY(source.startRecording(testPolicy(dir.filePath(QStringLiteral("gravacoes")), 2), &error));
  // The relay starts only after the source is up.
  if (!relay.isEmpty())
    processes.start(QStringLiteral("srt-live-transmit"), QStringList{"-q"} + relay);
  QProcess* sender = processes.start(QStringLiteral("ffmpeg"), senderArgs(seconds, 10, targets));
  if (kind == "hls") {
    // The playlist exists once the first segment is written; until then the source retries.
    QVERIFY2(sink.waitFor([&] { return !sink.first.isEmpty(); }, 15000),
             qPrintable(sink.with([&] { return sink.errors.join("; "); })));
  }
  // Seconds of paced sending plus 20 s of slack.
  QVERIFY(sender->waitForFinished((seconds + 20) * 1000));
  if (kind == "hls") QTest::qWait(3000);  // the last segments are fetched after the sender ends
  source.stopRecording();
  source.waitFinalised();
  source.stop();

  const QList<Closed> files = sink.with([&] { return sink.files; });
  QVERIFY2(sink.with([&] { return sink.failures.isEmpty(); }),
           qPrintable(sink.with([&] { return sink.failures.join("; "); })));
  QVERIFY2(files.size() >= 2,
           qPrintable(QStringLiteral("%1 arquivos; %2").arg(files.size()).arg(sink.with([&] {
             return sink.errors.join("; ");
           }))));
  QVector<ReadPacket> video;
  for (const Closed& f : files) {
    const ReadFile r = readTs(f.path);
    QVERIFY(r.opened);
    // Each file's video packet count must equal the frame count the sink was told.
    QCOMPARE(r.of("video").size(), int(f.measure.frames));
    QCOMPARE(r.streams.filter("video h264").size(), 1);
    QCOMPARE(r.streams.filter("audio aac").size(), 2);  // both sound tracks
    QVERIFY(r.of("video").first().key);
    video += r.of("video");
  }
  const ReadFile original = readTs(sent);
  // All recorded pictures, joined, must be one unbroken run of those sent.
  QVERIFY2(runIn(original.of("video"), video) >= 0, "the pictures differ from those sent");
  QVERIFY(video.size() >= 75);
  // The transport stream's health is judged where the bytes are a transport stream.
  const NetworkStats stats = source.stats();
  if (kind == "rtsp") {
    // RTSP arrives as RTP, so no transport packets are counted.
    QCOMPARE(stats.health.packets, 0);
  } else {
    QVERIFY(stats.health.packets > 500);
    QCOMPARE(stats.health.errors[size_t(TsCheck::Continuity)], 0);
    QCOMPARE(stats.health.errors[size_t(TsCheck::SyncLoss)], 0);
  }
}

// closed was only probed and then released, so nothing listens there and connecting is refused.
void TstMediaNetworkProtocols::outOfReachSaysWhy_data() {
  QTest::addColumn<QString>("address");
  QTest::addColumn<QString>("reason");
  const int closed = freeTcpPort();
  QTest::newRow("rtsp, nobody there")
      << QStringLiteral("rtsp://127.0.0.1:%1/canal").arg(closed) << "conexão recusada";
  QTest::newRow("http, nobody there")
      << QStringLiteral("http://127.0.0.1:%1/canal.ts").arg(closed) << "conexão recusada";
  // %1 is filled in the test with a live server over an empty directory, which answers 404.
  QTest::newRow("http, no such stream") << QStringLiteral("http://127.0.0.1:%1/nada.ts")
                                        << "endereço não encontrado no servidor (HTTP 404)";
  // An empty reason checks only the message prefix.
  QTest::newRow("srt, nobody answers")
      << QStringLiteral("srt://127.0.0.1:%1").arg(freeUdpPort()) << "";
}

void TstMediaNetworkProtocols::outOfReachSaysWhy() {
  QFETCH(QString, address);
  QFETCH(QString, reason);
  Processes processes;
  QTemporaryDir dir;
  // Only the 404 case needs a server; it gets 1.5 s to start listening.
  if (address.contains("%1")) {
    const int port = freeTcpPort();
    processes.start(QStringLiteral("/usr/bin/python3"),
                    {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
                     QString::number(port)});
    address = address.arg(port);
    QTest::qWait(1500);  // the server's start
  }
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = address;
  QString error;
  QVERIFY(source.start(config, &error));
  QElapsedTimer t;
  t.start();
  // The wait allows 12 s so that a slow first error fails on the 8 s check below rather than
  // timing out here.
  QVERIFY(sink.waitFor([&] { return !sink.errors.isEmpty(); }, 12000));
  QVERIFY(t.elapsed() < 8000);  // a connect timeout at most, never a hang
  source.stop();                // and it stops at once, whatever it was waiting for
  const QString why = sink.with([&] { return sink.errors.first(); });
  QVERIFY2(why.startsWith(QStringLiteral("Fonte de rede %1: ").arg(address)), qPrintable(why));
  // The full message is the address, the reason and a closing period.
  if (!reason.isEmpty())
    QCOMPARE(why, QStringLiteral("Fonte de rede %1: %2.").arg(address, reason));
}

QTEST_GUILESS_MAIN(TstMediaNetworkProtocols)
#include "tst_protocols.moc"
