// A 5-programme 40 Mbit/s stream checked for health: the checks alone on the datagrams as they
// arrive, then a network source reading one programme with the checks (not recording), and
// recording it; CPU as a share of one core.
//   bench_network_health [seconds, 20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "media/network/TsAnalyzer.h"
#include "netbench.h"

using namespace quorvi::media;

namespace {

// Bits per second, used both to make the stream and to pace every sender, so the three runs see
// the same load.
constexpr int kMuxrate = 40000000;

// The checks with no source around them: a reader thread takes each datagram off a loopback socket
// and feeds it to the analyzer with a steady-clock time. Returns CPU seconds per wall second, e.g.
// 0.8 s used over 20 s gives 0.04, printed as 4.00%.
double analyzerAlone(const QString& stream, int seconds) {
  const int port = tstest::freeUdpPort();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // An 8 MiB receive buffer (8 << 20), so datagrams arriving while the reader is busy wait in the
  // kernel instead of being dropped.
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  TsAnalyzer analyzer({}, {});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms timeout lets the loop see `stop` even when no datagram comes; a plain blocking
      // recv would keep join() waiting once the sender is gone.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) analyzer.feed(buf.data(), size_t(n), tstest::steadyNowUs());
    }
  });
  QProcess sender;
  sender.start(QStringLiteral("ffmpeg"), loopSenderArgs(stream, 5, kMuxrate, {port}));
  // Three seconds for ffmpeg to start and the stream to settle, so start-up is left out of the
  // measured window.
  wait(3000);
  const double before = cpuSeconds();
  wait(seconds * 1000);
  const double used = cpuSeconds() - before;
  sender.kill();
  sender.waitForFinished();
  // The reader is stopped and joined before the socket is closed and the totals are read, so no
  // feed() runs during either.
  stop = true;
  reader.join();
  ::close(fd);
  const TsAnalyzer::Totals t = analyzer.totals();
  std::printf("  checks alone: %.2f%% of a core, %lld packets, continuity errors %lld\n",
              100 * used / seconds, qlonglong(t.packets),
              qlonglong(t.errors[size_t(quorvi::TsCheck::Continuity)]));
  return used / seconds;
}

// The same load through a network source reading programme 3; with `record` it also records, in
// 10-second segments into a temporary folder.
double source(const QString& stream, int seconds, bool record) {
  QTemporaryDir dir;
  const int port = tstest::freeUdpPort();
  tstest::EventSink sink;
  NetworkSource src(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  config.programme = QStringLiteral("3");
  config.alarms.enabled = false;
  QString error;
  // Without a running source nothing would be measured, so the benchmark aborts.
  if (!src.start(config, &error)) qFatal("%s", qPrintable(error));
  if (record) src.startRecording(benchPolicy(dir.path(), 10), &error);
  QProcess sender;
  sender.start(QStringLiteral("ffmpeg"), loopSenderArgs(stream, 5, kMuxrate, {port}));
  wait(3000);
  const double before = cpuSeconds();
  wait(seconds * 1000);
  const double used = cpuSeconds() - before;
  sender.kill();
  sender.waitForFinished();
  // Stopped before stats() so the counts printed are final.
  src.stop();
  const NetworkStats s = src.stats();
  std::printf(
      "  network source, programme 3%s: %.2f%% of a core, %lld packets, %d programmes, "
      "continuity errors %lld\n",
      record ? ", recorded" : "", 100 * used / seconds, qlonglong(s.health.packets),
      int(src.programmes().size()),
      qlonglong(s.health.errors[size_t(quorvi::TsCheck::Continuity)]));
  return used / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const QString stream = streamCache(QStringLiteral("cinco-40mbps.ts"));
  // Made once (a cached file is reused) and 20 s long; the senders loop it for as long as each run
  // lasts.
  if (!makeStream(stream, 5, kMuxrate, 20)) qFatal("ffmpeg could not make the stream");
  const double alone = analyzerAlone(stream, seconds);
  const double reading = source(stream, seconds, false);
  const double recording = source(stream, seconds, true);
  std::printf(
      "5 programmes at 40 Mbit/s: health checks %.2f%%, source with checks %.2f%%, and "
      "recording one programme %.2f%% of a core\n",
      100 * alone, 100 * reading, 100 * recording);
  return 0;
}
