// Transport-stream health on the bytes as they arrive: a million packets spoilt on purpose are
// counted exactly, a real multiplexer's stream is clean, and sync is found in any byte stream.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "media/network/TsAnalyzer.h"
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

// The faults of one 4-s stretch: a starvation in the first two seconds, a burst of counted
// faults in the next two.
std::vector<TsFault> plan(int64_t seconds, const TsGenerator::Options& g) {
  using K = TsFault::Kind;
  std::vector<TsFault> out;
  const K counted[] = {K::Drop, K::Repeat2, K::Repeat3, K::Swap, K::BadSync1, K::BadSync2};
  int n = 0;
  for (int64_t s = 1; s + 4 <= seconds; s += 4) {
    const int64_t at = s * 1000000;
    switch ((s / 4) % 3) {
      case 0:  // 1.2 s without a PAT: two intervals missed
        out.push_back({K::StarvePid, 0, at, 1200000});
        break;
      case 1:
        out.push_back({K::StarvePid, g.pmtPid, at, 1200000});
        break;
      default:  // 1.5 s without sound: one time-out of 1 s
        out.push_back({K::StarvePid, g.audioPid, at, 1500000});
        break;
    }
    for (int64_t t = at + 2000000; t < at + 4000000; t += 50000, ++n) {
      const K kind = counted[n % 6];
      const int pid = (n / 6) % 2 ? g.videoPid : g.audioPid;
      out.push_back({kind, pid, t, 0});
    }
  }
  return out;
}

}  // namespace

class TstMediaNetworkHealth : public QObject {
  Q_OBJECT
 private slots:
  void countsEqualInjectedFaults_data();
  void countsEqualInjectedFaults();
  void realMultiplexIsClean();
  void syncFoundInAnyStream();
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
  TsInjector injector(plan(seconds, g), g.pmtPid, timing);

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

QTEST_GUILESS_MAIN(TstMediaNetworkHealth)
#include "tst_health.moc"
