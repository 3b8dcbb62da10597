// CPU of recording the test device while five viewers read the direct stream, against recording
// alone for the same time (alone, streaming, alone again; the ratio is against the mean of the
// two runs alone). The viewers are child processes that read and discard, so this process's CPU
// is the recorder's own.
//
//   bench_streaming [seconds=30]
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "live_client.h"
#include "media_widgets/TVideoGrabber.h"

namespace {

// Unlike a sleep, this keeps the thread's event loop running for the given milliseconds, so timers
// and queued events are still served while a run waits.
void runEvents(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// cpu is this process's CPU seconds over one run, viewerCpu that of the waited-for viewer
// children, viewersSeen the highest viewer count seen at the 200-ms polls, and bytesPerViewer the
// mean of the counts the children print.
struct Run {
  double cpu = 0, viewerCpu = 0;
  qint64 frames = 0, dropped = 0;
  int viewersSeen = 0;
  qint64 bytesPerViewer = 0;
};

Run record(int seconds, int viewers) {
  Run out;
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
  g.setStoragePath(dir.path() + QLatin1Char('/'));
  g.setRecordingMethod(rm_ASF);
  g.setCaptureFileExt(QStringLiteral("asf"));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(10);
  g.setDiskReserveBytes(0);
  g.setASFVideoBitRate(128000);  // the settings file's default
  const int port = freeTcpPort();
  // Only runs with viewers turn on the direct stream, so the runs alone record without any network
  // streaming.
  if (viewers > 0) {
    g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
    g.setASFNetworkPort(port);
  }
  // RUSAGE_CHILDREN only counts children that have ended and been waited for, so it is read again
  // only after the waits below.
  const double cpu0 = cpuSeconds(RUSAGE_SELF), child0 = cpuSeconds(RUSAGE_CHILDREN);
  g.StartRecording();
  std::vector<std::unique_ptr<QProcess>> procs;
  for (int i = 0; i < viewers; ++i) {
    auto p = std::make_unique<QProcess>();
    // Each viewer is this same program started again with --viewer, port and seconds, which main
    // handles before any Qt setup.
    p->start(QCoreApplication::applicationFilePath(),
             {QStringLiteral("--viewer"), QString::number(port), QString::number(seconds)});
    procs.push_back(std::move(p));
  }
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < seconds * 1000) {
    runEvents(200);
    out.viewersSeen = std::max(out.viewersSeen, g.StreamingViewers());
  }
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  for (auto& p : procs) {
    p->waitForFinished(10000);
    // A viewer that could not connect prints nothing, and toLongLong of an empty line gives 0, so
    // it adds nothing to the total.
    out.bytesPerViewer += p->readAllStandardOutput().trimmed().toLongLong();
  }
  // The total becomes a mean. For example, 5 viewers that read 2,500,000 bytes in all give 500,000
  // each.
  if (viewers > 0) out.bytesPerViewer /= viewers;
  out.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  out.viewerCpu = cpuSeconds(RUSAGE_CHILDREN) - child0;
  const TRecordingStatistics s = g.RecordingStatistics();
  out.frames = s.framesEncoded;
  out.dropped = s.framesDropped;
  return out;
}

// Reads and discards for the given seconds, then prints the byte count as its only line of output,
// which the parent parses.
int viewer(int port, int seconds) {
  const int fd = connectLoopback(port);
  if (fd < 0 || !sendGet(fd)) return 1;
  std::printf("%lld\n", static_cast<long long>(drain(fd, seconds * 1000)));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && QByteArray(argv[1]) == "--viewer")
    return viewer(std::atoi(argv[2]), std::atoi(argv[3]));
  // Offscreen lets the TVideoGrabber widget be created without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;

  std::printf("recording the test device, 320x240 WMV2 128 kbit/s + WMA2, %d s per run\n", seconds);
  // Running alone, then streaming, then alone again puts the streaming run between two baselines,
  // and their mean smooths out drift over time.
  const Run a1 = record(seconds, 0);
  const Run s = record(seconds, 5);
  const Run a2 = record(seconds, 0);
  const double alone = (a1.cpu + a2.cpu) / 2;
  std::printf("%-28s %8s %8s %8s\n", "run", "cpu s", "frames", "dropped");
  std::printf("%-28s %8.2f %8lld %8lld\n", "alone", a1.cpu, a1.frames, a1.dropped);
  std::printf("%-28s %8.2f %8lld %8lld\n", "direct stream, 5 viewers", s.cpu, s.frames, s.dropped);
  std::printf("%-28s %8.2f %8lld %8lld\n", "alone again", a2.cpu, a2.frames, a2.dropped);
  // kbit/s is bytes × 8 / 1000 / seconds. For example, 480,000 bytes over 30 s gives 128.
  std::printf("viewers at once: %d, each received %.1f KiB (%.1f kbit/s); their own CPU: %.2f s\n",
              s.viewersSeen, s.bytesPerViewer / 1024.0, s.bytesPerViewer * 8.0 / 1000 / seconds,
              s.viewerCpu);
  std::printf("cpu ratio streaming/alone: %.3f (target <= 1.3)\n", alone > 0 ? s.cpu / alone : 0.0);
  return 0;
}
