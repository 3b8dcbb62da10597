// Records the test device with the real engine in a child process, kills it with SIGKILL once the
// open segment holds the given size, copies that broken file N times and repairs every copy: with
// repairSegment, and with `ffmpeg -i broken -c copy fixed` on the same files. Prints wall and CPU
// time of both and their ratio, for ASF and AVI; then how long the check that tells a complete
// file from a broken one takes on the repaired files.
//
//   bench_repair [files=100] [kilobytes=1024]
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_common.h"
#include "killed.h"
#include "media/recovery/SegmentRepair.h"
#include "probe.h"

using namespace quorvi::media;

namespace {

struct Timing {
  double wall = 0, cpu = 0;
  int ok = 0;
};

QStringList copies(const QString& broken, const QString& folder, int n) {
  QDir().mkpath(folder);
  QStringList out;
  for (int i = 0; i < n; ++i) {
    const QString to = QDir(folder).filePath(
        QStringLiteral("qrv%1.%2").arg(i, 6, 10, QLatin1Char('0')).arg(QFileInfo(broken).suffix()));
    QFile::copy(broken, to);
    out << to;
  }
  return out;
}

Timing runOurs(const QStringList& files) {
  Timing t;
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  QElapsedTimer wall;
  wall.start();
  for (const QString& f : files) t.ok += repairSegment(f).repaired();
  t.wall = wall.elapsed() / 1000.0;
  t.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  return t;
}

Timing runFfmpeg(const QStringList& files) {
  Timing t;
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  QElapsedTimer wall;
  wall.start();
  for (const QString& f : files) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString fixed = f + QStringLiteral(".fixed.") + QFileInfo(f).suffix();
    p.start(QStringLiteral("ffmpeg"),
            {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", f, "-c", "copy", fixed});
    p.waitForFinished(-1);
    t.ok += p.exitCode() == 0;
  }
  t.wall = wall.elapsed() / 1000.0;
  t.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;  // counted once each child is reaped
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int child = runKilledRecordingChild(argc, argv);
  if (child >= 0) return child;
  QCoreApplication app(argc, argv);
  const int files = argc > 1 ? atoi(argv[1]) : 100;
  const qint64 kilobytes = argc > 2 ? atoll(argv[2]) : 1024;
  QTemporaryDir dir;
  double checkMs[2] = {};
  int checkOk[2] = {};

  std::printf(
      "%d broken files per format, each the open segment of a recording killed at %lld KB\n", files,
      kilobytes);
  std::printf("%-5s %8s %10s | %9s %8s | %9s %8s | %10s %9s\n", "", "frames", "duration", "ours s",
              "cpu s", "ffmpeg s", "cpu s", "wall ratio", "cpu ratio");
  for (bool avi : {false, true}) {
    const char* name = avi ? "avi" : "asf";
    const QString rec = dir.filePath(QStringLiteral("rec-") + name);
    QDir().mkpath(rec);
    // One long segment, killed once it holds the size asked for.
    const QStringList killed = recordAndKill(rec, avi, 3600, 0, kilobytes * 1024, 3600 * 1000);
    if (killed.size() != 1) {
      std::printf("%s: the recording did not reach %lld KB\n", name, kilobytes);
      return 1;
    }
    const QStringList ours = copies(killed[0], dir.filePath(QStringLiteral("ours-") + name), files);
    const QStringList theirs =
        copies(killed[0], dir.filePath(QStringLiteral("ffmpeg-") + name), files);
    const Timing a = runOurs(ours);
    const Timing b = runFfmpeg(theirs);
    QElapsedTimer check;
    check.start();
    int complete = 0;
    for (const QString& f : ours) complete += !segmentNeedsRepair(f);
    checkMs[avi] = check.nsecsElapsed() / 1e6 / files;
    checkOk[avi] = complete;
    const FileProbe repaired = probeFile(ours[0]);
    std::printf("%-5s %8lld %9.2fs | %9.2f %8.2f | %9.2f %8.2f | %10.2f %9.2f\n", name,
                qint64(repaired.video.packets), repaired.durationSec, a.wall, a.cpu, b.wall, b.cpu,
                a.wall / b.wall, a.cpu / b.cpu);
    if (a.ok != files || b.ok != files)
      std::printf("%s: repaired %d, ffmpeg succeeded %d of %d\n", name, a.ok, b.ok, files);
  }
  std::printf("ratio below 1: ours is faster\n");
  std::printf("check of a repaired file: asf %.3f ms, avi %.3f ms (%d and %d of %d complete)\n",
              checkMs[0], checkMs[1], checkOk[0], checkOk[1], files);
  return 0;
}
