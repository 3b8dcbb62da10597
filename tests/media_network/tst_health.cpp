// Transport-stream health on the bytes as they arrive: a million packets spoilt on purpose are
// counted exactly, a real multiplexer's stream is clean, and sync is found in any byte stream.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "eventsink.h"
#include "media/network/NetworkSource.h"
#include "media/network/TsAnalyzer.h"
#include "tsfiles.h"
#include "tsinjector.h"

using namespace quorvi;
using namespace quorvi::media;
using namespace tstest;

namespace {

QString describe(const std::array<int64_t, kTsCheckCount>& e) {
  QStringList parts;
  for (TsCheck c : kTsChecks)
    parts << QStringLiteral("%1=%2").arg(tsCheckColumn(c)).arg(e[size_t(c)]);
  return parts.join(u' ');
}

}  // namespace

class TstMediaNetworkHealth : public QObject {
  Q_OBJECT
 private slots:
  void countsEqualInjectedFaults_data();
  void countsEqualInjectedFaults();
  void realMultiplexIsClean();
  void syncFoundInAnyStream();
  void relayedFaultsCountedBySource();
};

void TstMediaNetworkHealth::countsEqualInjectedFaults_data() {
  QTest::addColumn<int>("packets");
  QTest::addColumn<int>("chunk");  // packets handed over at once, with one arrival time
  QTest::newRow("10^6 packets, as datagrams") << 1000000 << 7;
  QTest::newRow("200000 packets, in odd pieces") << 200000 << 0;
}

void TstMediaNetworkHealth::countsEqualInjectedFaults() {
  QFETCH(int, packets);
  QFETCH(int, chunk);
  TsGenerator::Options g;
  TsGenerator gen(g);
  const int64_t seconds = int64_t(packets) / g.packetsPerSecond;
  TsInjector::Timing timing;
  timing.pidTimeoutUs = 1000000;
  TsInjector injector(
      faultPlan(1000000, seconds * 1000000, g.pmtPid, g.videoPid, g.audioPid, 1500000), g.pmtPid,
      timing);

  TsAnalyzer::Options o;
  o.originWallUs = 1765000000500000;  // bins fall on the wall clock's seconds, not the stream's
  o.pidTimeoutUs = timing.pidTimeoutUs;
  std::vector<TsHealthBin> bins;
  TsAnalyzer analyzer(o, [&](const TsHealthBin& b) { bins.push_back(b); });

  QByteArray pending;
  int64_t pendingT = 0;
  int64_t sent = 0;
  int piece = 0;
  auto hand = [&](bool all) {
    // Odd pieces cut packets anywhere, as a byte stream would.
    const qsizetype size = chunk > 0 ? chunk * kPacket : 97 + (piece++ * 389) % 2000;
    while (pending.size() >= size || (all && !pending.isEmpty())) {
      const qsizetype n = std::min(size, pending.size());
      analyzer.feed(reinterpret_cast<const uint8_t*>(pending.constData()), size_t(n), pendingT);
      pending.remove(0, n);
    }
  };
  uint8_t p[kPacket];
  for (int i = 0; i < packets; ++i) {
    int64_t t = 0;
    gen.next(p, &t);
    const qsizetype before = pending.size();
    injector.push(p, t, pending);
    sent += (pending.size() - before) / kPacket;
    pendingT = t;
    hand(false);
  }
  injector.finish(pending);
  hand(true);
  analyzer.flush();

  QCOMPARE(injector.applied(), injector.planned());
  QCOMPARE(injector.ambiguous(), 0);
  const auto expected = injector.expected();
  const TsAnalyzer::Totals totals = analyzer.totals();
  QVERIFY(expected[size_t(TsCheck::Continuity)] > packets / 2000);
  QVERIFY(expected[size_t(TsCheck::SyncLoss)] > packets / 5000);
  QVERIFY(expected[size_t(TsCheck::Pid)] > packets / 100000);
  QCOMPARE(describe(totals.errors), describe(expected));

  // The bins add up to the same, one after another on the wall clock's seconds.
  std::array<int64_t, kTsCheckCount> binned{};
  int64_t binnedPackets = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    QCOMPARE(bins[i].startMs % 1000, 0);
    if (i > 0) QCOMPARE(bins[i].startMs, bins[i - 1].startMs + 1000);
    for (TsCheck c : kTsChecks) binned[size_t(c)] += bins[i].count(c);
    binnedPackets += bins[i].packets;
  }
  QCOMPARE(describe(binned), describe(expected));
  // Two null packets without their sync byte per lost sync, not counted as packets.
  QCOMPARE(binnedPackets, totals.packets);
  QCOMPARE(totals.packets, sent - expected[size_t(TsCheck::SyncByte)]);
  QCOMPARE(int64_t(bins.size()), seconds + 1);  // the stream starts half way into a second
}

void TstMediaNetworkHealth::realMultiplexIsClean() {
  // FFmpeg's multiplexer, two programmes at a constant rate: no error of any kind, so tables,
  // their checksums and the counters of every kind of packet are read right.
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("mux.ts"));
  QProcess ff;
  ff.start(QStringLiteral("ffmpeg"), {"-hide_banner",
                                      "-v",
                                      "error",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc=size=320x240:rate=25",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=1000:sample_rate=48000",
                                      "-t",
                                      "6",
                                      "-map",
                                      "0:v",
                                      "-map",
                                      "1:a",
                                      "-map",
                                      "0:v",
                                      "-map",
                                      "1:a",
                                      "-c:v",
                                      "mpeg2video",
                                      "-c:a",
                                      "mp2",
                                      "-program",
                                      "program_num=1:title=Um:st=0:st=1",
                                      "-program",
                                      "program_num=2:title=Dois:st=2:st=3",
                                      "-muxrate",
                                      "3000000",
                                      "-f",
                                      "mpegts",
                                      file});
  QVERIFY(ff.waitForFinished(60000));
  QCOMPARE(ff.exitCode(), 0);
  QFile f(file);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QByteArray all = f.readAll();
  QVERIFY(all.size() > 100 * kPacket);

  TsAnalyzer::Options o;
  int64_t binPackets = 0;
  TsAnalyzer analyzer(o, [&](const TsHealthBin& b) {
    QVERIFY2(b.clean(), qPrintable(QStringLiteral("erros no segundo %1").arg(b.startMs)));
    binPackets += b.packets;
  });
  // Paced at its muxing rate, a datagram at a time.
  const int64_t packetUs = int64_t(kPacket) * 8 * 1000000 / 3000000;
  for (qsizetype off = 0; off < all.size(); off += 7 * kPacket) {
    const qsizetype n = std::min<qsizetype>(7 * kPacket, all.size() - off);
    analyzer.feed(reinterpret_cast<const uint8_t*>(all.constData() + off), size_t(n),
                  off / kPacket * packetUs);
  }
  analyzer.flush();
  const TsAnalyzer::Totals t = analyzer.totals();
  QCOMPARE(describe(t.errors), describe({}));
  QCOMPARE(t.packets, all.size() / kPacket);
  QCOMPARE(binPackets, t.packets);
  QVERIFY(t.inSync);
}

void TstMediaNetworkHealth::syncFoundInAnyStream() {
  // Joined half way into a packet, with garbage before: sync is found without an error; then
  // the stream is lost and comes back elsewhere in its counters, which a reset forgives.
  TsGenerator gen({});
  QByteArray stream("\x47garbage\x47\x47", 10);
  uint8_t p[kPacket];
  int64_t t = 0;
  for (int i = 0; i < 2000; ++i) {
    gen.next(p, &t);
    stream.append(reinterpret_cast<const char*>(p), kPacket);
  }
  TsAnalyzer analyzer({}, {});
  analyzer.feed(reinterpret_cast<const uint8_t*>(stream.constData()) + 150, 1000, 0);
  analyzer.feed(reinterpret_cast<const uint8_t*>(stream.constData()) + 1150,
                size_t(stream.size() - 1150), 100000);
  QCOMPARE(describe(analyzer.totals().errors), describe({}));
  QVERIFY(analyzer.totals().inSync);

  for (int i = 0; i < 3000; ++i) gen.next(p, &t);  // lost for a while
  analyzer.reset();
  QVERIFY(!analyzer.totals().inSync);
  QByteArray back;
  for (int i = 0; i < 2000; ++i) {
    gen.next(p, &t);
    back.append(reinterpret_cast<const char*>(p), kPacket);
  }
  analyzer.feed(reinterpret_cast<const uint8_t*>(back.constData()), size_t(back.size()), 900000);
  QCOMPARE(describe(analyzer.totals().errors), describe({}));
}

// The injector between FFmpeg sending over UDP and a network source: the source's counts equal
// the faults made, on a real multiplex, real sockets and real time.
void TstMediaNetworkHealth::relayedFaultsCountedBySource() {
  const int seconds = qEnvironmentVariableIntValue("QUORVI_INJECTOR_SECONDS") > 0
                          ? qEnvironmentVariableIntValue("QUORVI_INJECTOR_SECONDS")
                          : 26;
  const int muxrate = qEnvironmentVariableIntValue("QUORVI_INJECTOR_MUXRATE") > 0
                          ? qEnvironmentVariableIntValue("QUORVI_INJECTOR_MUXRATE")
                          : 4000000;
  TsInjector::Timing timing;
  timing.pidTimeoutUs = 1000000;
  // Arrival times are the receiver's, a few ms off the relay's; a starvation whose length falls
  // this close to a multiple of its limit may be judged either way.
  timing.marginUs = 50000;
  TsInjector injector(faultPlan(3000000, (seconds - 2) * 1000000LL, 0x1000, 0x100, 0x101, 1500000),
                      0x1000, timing);
  const int relayPort = freeUdpPort(), port = freeUdpPort();
  UdpRelay relay(relayPort, port, &injector);
  QString error;
  QVERIFY2(relay.start(&error), qPrintable(error));
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  config.health.pidSeconds = 1;
  config.alarms.enabled = false;
  QVERIFY2(source.start(config, &error), qPrintable(error));
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(
      QStringLiteral("ffmpeg"),
      senderArgs(seconds, 25, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(relayPort)},
                 7, QStringLiteral("Canal Teste"), QStringLiteral("muxrate=%1").arg(muxrate)));
  QVERIFY(sender.waitForFinished((seconds + 30) * 1000));
  QTest::qWait(500);
  source.stop();

  QCOMPARE(injector.applied(), injector.planned());
  const NetworkStats stats = source.stats();
  QCOMPARE(stats.connections, 1);  // never lost meanwhile
  // Counted faults exactly; a starvation that real-time sending left on the edge of a limit
  // (rare: it takes a sender stalled some 50 ms) may be one off.
  auto expected = injector.expected();
  for (TsCheck c : {TsCheck::Pat, TsCheck::Pmt, TsCheck::Pid}) {
    const int64_t off = stats.health.errors[size_t(c)] - expected[size_t(c)];
    QVERIFY(std::abs(off) <= injector.ambiguous());
    expected[size_t(c)] += off;
  }
  QCOMPARE(describe(stats.health.errors), describe(expected));
  std::array<int64_t, kTsCheckCount> binned{};
  for (const TsHealthBin& b : sink.with([&] { return sink.bins; }))
    for (TsCheck c : kTsChecks) binned[size_t(c)] += b.count(c);
  QCOMPARE(describe(binned), describe(expected));
  QVERIFY2(stats.health.packets >= relay.packetsOut() - 10000,
           qPrintable(QString::number(relay.packetsOut())));
  qInfo("%lld packets relayed, %d faults", qlonglong(relay.packetsOut()), injector.planned());
}

QTEST_GUILESS_MAIN(TstMediaNetworkHealth)
#include "tst_health.moc"
