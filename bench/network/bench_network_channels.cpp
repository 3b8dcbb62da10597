// Several 8 Mbit/s channels recorded at once by network sources in one process (as headless
// stations would), with health, loudness and alarms on: no packet may be lost (no continuity
// error, no loss, the same count on every channel), and the CPU they take.
//   bench_network_channels [seconds, 600] [channels, 8]
#include <QCoreApplication>
#include <memory>

#include "netbench.h"

using namespace quorvi::media;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int channels = argc > 2 ? std::atoi(argv[2]) : 8;
  constexpr int kMuxrate = 8000000;
  const QString stream = streamCache(QStringLiteral("canal-8mbps.ts"));
  if (!makeStream(stream, 1, kMuxrate, 20)) qFatal("ffmpeg could not make the stream");
  QTemporaryDir dir;
  std::vector<std::unique_ptr<tstest::EventSink>> sinks;
  std::vector<std::unique_ptr<NetworkSource>> sources;
  QList<int> ports;
  for (int c = 0; c < channels; ++c) {
    ports << tstest::freeUdpPort();
    sinks.push_back(std::make_unique<tstest::EventSink>());
    sources.push_back(std::make_unique<NetworkSource>(sinks.back().get()));
    NetworkSourceConfig config;
    config.address = QStringLiteral("udp://127.0.0.1:%1").arg(ports.back());
    QString error;
    if (!sources.back()->start(config, &error)) qFatal("%s", qPrintable(error));
    sources.back()->startRecording(benchPolicy(QDir(dir.path()).filePath(QString::number(c)), 60),
                                   &error);
  }
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(QStringLiteral("ffmpeg"), loopSenderArgs(stream, 1, kMuxrate, ports));
  wait(3000);
  const double before = cpuSeconds();
  QElapsedTimer t;
  t.start();
  std::vector<int> removed(size_t(channels), 0);
  while (t.elapsed() < seconds * 1000LL) {
    wait(5000);
    // Closed files go at once: the disk need not hold ten minutes of eight channels.
    for (int c = 0; c < channels; ++c) {
      const QList<tstest::Closed> files =
          sinks[size_t(c)]->with([&] { return sinks[size_t(c)]->files; });
      for (; removed[size_t(c)] < files.size(); ++removed[size_t(c)])
        QFile::remove(files[removed[size_t(c)]].path);
    }
  }
  const double used = cpuSeconds() - before;
  sender.kill();
  sender.waitForFinished();
  bool clean = true;
  int64_t first = -1;
  for (int c = 0; c < channels; ++c) {
    sources[size_t(c)]->stopRecording();
    sources[size_t(c)]->stop();
    const NetworkStats s = sources[size_t(c)]->stats();
    const int lost = sinks[size_t(c)]->with([&] { return int(sinks[size_t(c)]->lost.size()); });
    QStringList errors;
    for (quorvi::TsCheck k : quorvi::kTsChecks)
      errors
          << QStringLiteral("%1 %2").arg(quorvi::tsCheckColumn(k)).arg(s.health.errors[size_t(k)]);
    const int64_t continuity = s.health.errors[size_t(quorvi::TsCheck::Continuity)];
    std::printf(
        "channel %d: %lld TS packets (%s), %d losses, %lld connections, %lld files, "
        "decoder dropped %lld\n",
        c + 1, qlonglong(s.health.packets), qPrintable(errors.join(", ")), lost,
        qlonglong(s.connections), qlonglong(s.recorder.filesOpened), qlonglong(s.decoderDropped));
    if (first < 0) first = s.health.packets;
    // Every channel gets the same datagrams (they may stop a few apart at the end): a lost one
    // is a continuity error and a count apart. Table and PID time-outs are judged on arrival
    // times, so a sender stalled by a busy machine shows there on every channel alike.
    clean = clean && continuity == 0 && lost == 0 && s.connections == 1 &&
            std::llabs(s.health.packets - first) <= 7 * 50;
  }
  const double expected = double(kMuxrate) / 8 / 188 * seconds;
  std::printf(
      "%d channels of 8 Mbit/s for %d s (about %.0f packets each): %s; CPU %.1f%% of a "
      "core, %.2f%% per channel\n",
      channels, seconds, expected, clean ? "no packet lost" : "PACKETS LOST", 100 * used / seconds,
      100 * used / seconds / channels);
  return clean ? 0 : 1;
}
