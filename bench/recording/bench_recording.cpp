// Records the test device in segments with our engine and with the ffmpeg command line (same
// lavfi source, same codecs, same segment length, real-time pacing) and compares CPU seconds per
// recorded second, frames lost or repeated at boundaries, and memory growth.
//
//   bench_recording [seconds=60] [segment_seconds=10] [busy]
//   busy: two processes spin on the CPU while the engine records (stalls on a loaded machine).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bench_common.h"
#include "ffmpeg_reference.h"
#include "media_widgets/TVideoGrabber.h"
#include "probe.h"

using namespace quorvi::media;

namespace {

struct Case {
  const char* name;
  int sizeIndex;  // in the test device's size list
  QSize size;
  int bitRate;
};

long rssKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

struct Segments {
  int files = 0;
  int64_t frames = 0;
  int64_t gaps = 0;     // frames missing inside or between files
  int64_t repeats = 0;  // frames present twice
  int64_t samples = 0;
  bool keyStarts = true;
};

// Each file should start at 0 and advance one frame per packet.
Segments inspect(const QString& folder) {
  Segments s;
  for (const QString& n : QDir(folder).entryList(QDir::Files, QDir::Name)) {
    const FileProbe p = probeFile(QDir(folder).filePath(n));
    if (!p.opened) continue;
    ++s.files;
    s.frames += p.video.packets;
    s.samples += p.audio.samples;
    s.keyStarts = s.keyStarts && p.video.firstIsKey;
    int64_t expect = 0;
    for (int64_t idx : p.video.frameIndex) {
      if (idx > expect) s.gaps += idx - expect;
      if (idx < expect) s.repeats += expect - idx;
      expect = idx + 1;
    }
  }
  return s;
}

struct Result {
  double cpu = 0, wall = 0;
  Segments seg;
  long rssGrowthKb = 0;
  int64_t captured = 0;
  // Longest wait of the GUI thread's event loop, segment switches included, and the longest
  // the GUI thread itself was busy between two turns of it: the stall the program causes, apart
  // from the time the machine gave the thread to others.
  qint64 maxGuiStallMs = 0;
  double maxGuiBusyMs = 0;
};

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Processes that keep every core busy while they live, so stalls are measured on a loaded
// machine. Children: their CPU is not the engine's, and they are reaped after ffmpeg's run.
class Burners {
 public:
  explicit Burners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Burners() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

Result runEngine(const Case& c, int seconds, int segment, const QString& folder) {
  Result r;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  const QStringList devices = g.VideoDevices().split(QLatin1Char('\n'));
  g.setVideoDevice(int(devices.indexOf(QStringLiteral("Gerador de teste"))));
  const QStringList audio = g.AudioDevices().split(QLatin1Char('\n'));
  g.setAudioDevice(int(audio.indexOf(QStringLiteral("Gerador de teste"))));
  g.setVideoSize(c.sizeIndex);
  g.setASFVideoWidth(c.size.width());
  g.setASFVideoHeight(c.size.height());
  g.setASFVideoBitRate(c.bitRate);
  g.setRecordingMethod(rm_ASF);
  g.setCaptureFileExt(QStringLiteral("asf"));
  g.setAutoFileName(fn_Counter);
  g.setStoragePath(folder);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(segment);
  g.setDiskReserveBytes(0);

  long rssAfterFirst = 0;
  QObject::connect(&g, &quorvi::media::Grabber::OnRecordingCompleted, [&] {
    if (!rssAfterFirst) rssAfterFirst = rssKb();
  });
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  QElapsedTimer wall;
  wall.start();
  g.StartPreview();
  g.StartRecording();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  QElapsedTimer guiClock;
  guiClock.start();
  qint64 lastTick = 0;
  double lastCpu = threadCpuMs();
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 t = guiClock.elapsed();
    const double cpu = threadCpuMs();
    r.maxGuiStallMs = std::max(r.maxGuiStallMs, t - lastTick - 5);
    r.maxGuiBusyMs = std::max(r.maxGuiBusyMs, cpu - lastCpu);
    lastTick = t;
    lastCpu = cpu;
  });
  probe.start();
  loop.exec();
  probe.stop();
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  r.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  r.wall = wall.elapsed() / 1000.0;
  QCoreApplication::processEvents();
  r.rssGrowthKb = rssAfterFirst ? rssKb() - rssAfterFirst : 0;
  r.captured = g.RecordingStatistics().framesIn;
  r.seg = inspect(folder);
  return r;
}

Result runFfmpeg(const Case& c, int seconds, int segment, const QString& folder) {
  Result r;
  const QStringList args = ffmpegRecordingArgs(c.size, c.bitRate, seconds, segment, folder);
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  QElapsedTimer wall;
  wall.start();
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(QStringLiteral("ffmpeg"), args);
  if (!p.waitForFinished(seconds * 1000 + 60000)) {
    p.kill();
    p.waitForFinished();
  }
  r.wall = wall.elapsed() / 1000.0;
  r.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;  // counted once the child is reaped
  r.captured = int64_t(seconds) * 30;
  r.seg = inspect(folder);
  return r;
}

void report(const char* who, const Result& r, double recorded) {
  std::printf(
      "  %-7s cpu %6.2f s  %.4f cpu-s/rec-s  files %d  frames %lld (captured %lld)  "
      "gaps %lld  repeats %lld  audio %.3f s  key starts %s",
      who, r.cpu, r.cpu / recorded, r.seg.files, (long long)r.seg.frames, (long long)r.captured,
      (long long)r.seg.gaps, (long long)r.seg.repeats, r.seg.samples / 48000.0,
      r.seg.keyStarts ? "yes" : "NO");
  if (r.rssGrowthKb || std::strcmp(who, "engine") == 0)
    std::printf("  rss growth %ld kB", r.rssGrowthKb);
  if (std::strcmp(who, "engine") == 0)
    std::printf("  longest GUI-thread stall %lld ms, of it the program's %.1f ms (target < 20)",
                (long long)r.maxGuiStallMs, r.maxGuiBusyMs);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
  const int segment = argc > 2 ? std::max(3, std::atoi(argv[2])) : 10;
  const Case cases[] = {{"320x240 128 kbit/s", 0, {320, 240}, 128000},
                        {"720x480 2 Mbit/s", 2, {720, 480}, 2000000}};
  std::printf("recording %d s in %d s segments, ASF (wmv2 + wmav2), test device\n", seconds,
              segment);
  const bool busy = argc > 3 && std::strcmp(argv[3], "busy") == 0;
  if (busy) std::printf("machine kept busy by two spinning processes while the engine records\n");
  bool ok = true;
  for (const Case& c : cases) {
    QTemporaryDir ours, theirs;
    Result e;
    {
      std::optional<Burners> burners;
      if (busy) burners.emplace(2);
      e = runEngine(c, seconds, segment, ours.path());
    }
    const Result f = runFfmpeg(c, seconds, segment, theirs.path());
    const double recE = e.seg.frames / 30.0, recF = std::max(1.0, f.seg.frames / 30.0);
    std::printf("%s\n", c.name);
    report("engine", e, recE);
    report("ffmpeg", f, recF);
    const double ratio = (e.cpu / recE) / (f.cpu / recF);
    std::printf(
        "  ratio engine/ffmpeg %.3f (target <= 1.10)  lost at boundaries %lld  repeated %lld\n",
        ratio, (long long)(e.captured - e.seg.frames + e.seg.gaps), (long long)e.seg.repeats);
    ok = ok && e.seg.gaps == 0 && e.seg.repeats == 0 && e.seg.frames == e.captured;
  }
  return ok ? 0 : 1;
}
