// Recording a network source as received against `ffmpeg -c copy -f segment` of the same 8 Mbit/s
// stream, CPU per second of stream, median of alternating rounds; then the cost of one channel
// with everything on (health, decoding for loudness and the picture alarms, file loudness).
//   bench_network_copy [seconds per run, 30] [rounds, 3]
#include <QCoreApplication>

#include "netbench.h"

using namespace quorvi::media;

namespace {

// Used both to make the cached stream and to pace the sender.
constexpr int kMuxrate = 8000000;

// Returns CPU per second of stream. With everything false, the run records with only health checks
// on.
double ours(const QString& stream, int seconds, bool everything) {
  QTemporaryDir dir;
  const int port = tstest::freeUdpPort();
  tstest::EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  config.alarms.enabled = everything;
  config.decode = everything;  // the copy alone: no picture, meters or alarms
  config.health.enabled = true;
  QString error;
  if (!source.start(config, &error)) qFatal("%s", qPrintable(error));
  source.startRecording(benchPolicy(dir.path(), 10), &error);
  // The sender is a separate ffmpeg process, looping the cached stream to this port.
  QProcess sender;
  sender.start(QStringLiteral("ffmpeg"), loopSenderArgs(stream, 1, kMuxrate, {port}));
  // The first 3 s are left out of the measured window.
  wait(3000);  // reached, first file open
  const double before = cpuSeconds();
  wait(seconds * 1000);
  const double used = cpuSeconds() - before;
  sender.kill();
  sender.waitForFinished();
  // Stats are read after stop, so the packet and error counts are final.
  source.stop();
  const NetworkStats s = source.stats();
  std::printf("  Quorvi%s: %.2f%% of a core, %lld files, %lld TS packets, continuity errors %lld\n",
              everything ? " (all on)" : "", 100 * used / seconds,
              qlonglong(sink.with([&] { return sink.files.size(); })), qlonglong(s.health.packets),
              qlonglong(s.health.errors[size_t(quorvi::TsCheck::Continuity)]));
  return used / seconds;
}

// ffmpeg records as a child process, and its CPU is read by pid, so the sender's work is not
// counted.
double reference(const QString& stream, int seconds) {
  QTemporaryDir dir;
  const int port = tstest::freeUdpPort();
  QProcess recorder;
  recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The fifo size and overrun_nonfatal keep ffmpeg reading through buffer overruns instead of
  // exiting.
  recorder.start(
      QStringLiteral("ffmpeg"),
      {"-hide_banner", "-nostdin", "-v", "error", "-i",
       QStringLiteral("udp://127.0.0.1:%1?fifo_size=1000000&overrun_nonfatal=1").arg(port), "-map",
       "0", "-c", "copy", "-f", "segment", "-segment_time", "10", "-segment_format", "mpegts",
       QDir(dir.path()).filePath("ff%03d.ts")});
  // Waiting for the start ensures processId() is valid before the first CPU sample.
  recorder.waitForStarted();
  QProcess sender;
  sender.start(QStringLiteral("ffmpeg"), loopSenderArgs(stream, 1, kMuxrate, {port}));
  wait(3000);
  const double before = processCpuSeconds(recorder.processId());
  wait(seconds * 1000);
  const double used = processCpuSeconds(recorder.processId()) - before;
  sender.kill();
  sender.waitForFinished();
  recorder.kill();
  recorder.waitForFinished();
  std::printf("  ffmpeg -c copy -f segment: %.2f%% of a core, %d files\n", 100 * used / seconds,
              int(QDir(dir.path()).entryList(QDir::Files).size()));
  return used / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const QString stream = streamCache(QStringLiteral("canal-8mbps.ts"));
  if (!makeStream(stream, 1, kMuxrate, 20)) qFatal("ffmpeg could not make the stream");
  std::vector<double> a, b, all;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    // The order alternates each round so machine drift falls on both sides; the all-on run follows
    // both.
    if (r % 2 == 0) {
      a.push_back(ours(stream, seconds, false));
      b.push_back(reference(stream, seconds));
    } else {
      b.push_back(reference(stream, seconds));
      a.push_back(ours(stream, seconds, false));
    }
    all.push_back(ours(stream, seconds, true));
  }
  // The ratio is of the two medians, not a median of per-round ratios.
  std::printf(
      "recording as received, 8 Mbit/s: Quorvi %.2f%%, ffmpeg %.2f%% of a core: ratio %.2f\n",
      100 * median(a), 100 * median(b), median(a) / median(b));
  std::printf("one 8 Mbit/s channel with health, loudness and alarms: %.2f%% of a core\n",
              100 * median(all));
  return 0;
}
