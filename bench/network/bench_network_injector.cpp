// The fault injector between ffmpeg and a network source over loopback UDP, for a million
// packets (at 40 Mbit/s): the source's counts must equal the faults made.
//   bench_network_injector [packets, 1000000]
#include <QCoreApplication>

#include "netbench.h"
#include "tsfiles.h"

using namespace quorvi;
using namespace quorvi::media;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int64_t packets = argc > 1 ? std::atoll(argv[1]) : 1000000;
  constexpr int kMuxrate = 40000000;
  // The send time plus 4 s. For the default: 1,000,000 × 188 × 8 = 1,504,000,000 bits, /
  // 40,000,000 = 37 whole seconds, + 4 = 41. `packets` is 64-bit, so the product does not
  // overflow.
  const int seconds = int(packets * 188 * 8 / kMuxrate) + 4;
  tstest::TsInjector::Timing timing;
  timing.pidTimeoutUs = 1000000;
  timing.marginUs = 50000;
  // The second argument is seconds − 2 in microseconds, 39,000,000 for the default.
  tstest::TsInjector injector(
      tstest::faultPlan(3000000, (seconds - 2) * 1000000LL, 0x1000, 0x100, 0x101, 1500000), 0x1000,
      timing);
  // ffmpeg sends to the relay's port; the relay passes each packet through the injector and on to
  // the port the source listens on.
  const int relayPort = tstest::freeUdpPort(), port = tstest::freeUdpPort();
  tstest::UdpRelay relay(relayPort, port, &injector);
  QString error;
  if (!relay.start(&error)) qFatal("%s", qPrintable(error));
  tstest::EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  // One second, the same as the injector's pidTimeoutUs, so the faults it makes and the source's
  // counting use one limit.
  config.health.pidSeconds = 1;
  config.alarms.enabled = false;
  if (!source.start(config, &error)) qFatal("%s", qPrintable(error));
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(QStringLiteral("ffmpeg"),
               tstest::senderArgs(
                   seconds, 25, {QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(relayPort)},
                   7, QStringLiteral("Canal Teste"), QStringLiteral("muxrate=%1").arg(kMuxrate)));
  sender.waitForFinished(-1);
  // Half a second for the last relayed datagrams to reach the source before it stops.
  wait(500);
  source.stop();
  const NetworkStats s = source.stats();
  const auto expected = injector.expected();
  // Counts can only equal when every planned fault was applied and none fell ambiguously on the
  // edge of a limit.
  bool same = injector.applied() == injector.planned() && injector.ambiguous() == 0;
  std::printf(
      "%lld packets relayed, %d faults applied of %d (%d starvations on the edge of a "
      "limit)\n",
      qlonglong(relay.packetsOut()), injector.applied(), injector.planned(), injector.ambiguous());
  // Every check is compared; any difference makes the exit code 1.
  for (TsCheck c : kTsChecks) {
    std::printf("  %-18s made %6lld  counted %6lld\n", qPrintable(tsCheckColumn(c)),
                qlonglong(expected[size_t(c)]), qlonglong(s.health.errors[size_t(c)]));
    same = same && expected[size_t(c)] == s.health.errors[size_t(c)];
  }
  std::printf("%s\n", same ? "counts equal the faults made" : "COUNTS DIFFER");
  return same ? 0 : 1;
}
