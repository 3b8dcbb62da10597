// Records the test device in segments with our engine and with the ffmpeg command line (same
// lavfi source, same codecs, same segment length, real-time pacing) and compares CPU seconds per
// recorded second, frames lost or repeated at boundaries, and memory growth.
//
//   bench_recording [seconds=60] [segment_seconds=10]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "media/CaptureSource.h"
#include "media/TVideoGrabber.h"
#include "probe.h"

using namespace quorvi::media;

namespace {

struct Case {
  const char* name;
  int sizeIndex;  // in the test device's size list
  QSize size;
  int bitRate;
};

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
  qint64 maxGuiStallMs =
      0;  // longest wait of the GUI thread's event loop, segment switches included
};

Result runEngine(const Case& c, int seconds, int segment, const QString& folder) {
  Result r;
  TVideoGrabber g;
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
  QObject::connect(&g, &TVideoGrabber::OnRecordingCompleted, [&] {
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
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 t = guiClock.elapsed();
    r.maxGuiStallMs = std::max(r.maxGuiStallMs, t - lastTick - 5);
    lastTick = t;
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
  TestSourceConfig t;
  t.size = c.size;
  const QStringList args = {"-hide_banner",
                            "-loglevel",
                            "error",
                            "-nostdin",
                            "-re",
                            "-f",
                            "lavfi",
                            "-i",
                            testVideoGraph(t),
                            "-re",
                            "-f",
                            "lavfi",
                            "-i",
                            testAudioGraph(t),
                            "-t",
                            QString::number(seconds),
                            "-c:v",
                            "wmv2",
                            "-b:v",
                            QString::number(c.bitRate),
                            "-g",
                            "60",
                            "-bf",
                            "0",
                            "-force_key_frames",
                            QStringLiteral("expr:gte(t,n_forced*%1)").arg(segment),
                            "-c:a",
                            "wmav2",
                            "-b:a",
                            "128k",
                            "-ar",
                            "48000",
                            "-ac",
                            "2",
                            "-f",
                            "segment",
                            "-segment_time",
                            QString::number(segment),
                            "-reset_timestamps",
                            "1",
                            "-segment_format",
                            "asf",
                            QDir(folder).filePath("ff%06d.asf")};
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
    std::printf("  longest GUI-thread stall %lld ms", (long long)r.maxGuiStallMs);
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
  bool ok = true;
  for (const Case& c : cases) {
    QTemporaryDir ours, theirs;
    const Result e = runEngine(c, seconds, segment, ours.path());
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
