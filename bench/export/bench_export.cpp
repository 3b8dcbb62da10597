// Export speed against real time and against the ffmpeg command line doing the same trim and
// re-encode, and the time the player takes to show a marked frame.
//
//   bench_export [minutes=10] [work folder=/tmp/quorvi_bench_export]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "media/export/Reencoder.h"
#include "media/player/ClipPlayer.h"

using namespace quorvi::media;

namespace {}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int minutes = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const QString work =
      argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/quorvi_bench_export");
  QDir().mkpath(work);
  // A recording-like source: WMV2 + WMA2, keyframe every 2 s, made once.
  const QString clip = QDir(work).filePath(QStringLiteral("clip_%1min.asf").arg(minutes));
  if (!QFile::exists(clip)) {
    std::printf("making %s ...\n", qPrintable(clip));
    if (!ffmpeg({"-f",   "lavfi",
                 "-i",   "testsrc2=size=320x240:rate=30",
                 "-f",   "lavfi",
                 "-i",   "sine=frequency=1000:sample_rate=44100",
                 "-t",   QString::number(minutes * 60),
                 "-c:v", "wmv2",
                 "-b:v", "800k",
                 "-g",   "60",
                 "-c:a", "wmav2",
                 "-b:a", "128k",
                 clip})) {
      std::fprintf(stderr, "could not make the clip\n");
      return 1;
    }
  }

  // The marked stretch: all but the first and last 10 s, marks off the keyframes.
  const qint64 in = 301, out = qint64(minutes) * 1800 - 299;
  const double stretchSec = double(out - in) / 30.0;
  const QString ours = QDir(work).filePath("ours.wmv"), theirs = QDir(work).filePath("ffmpeg.wmv");
  constexpr int kRuns = 3;
  std::vector<double> oursSec, theirsSec;
  for (int i = 0; i < kRuns; ++i) {
    QElapsedTimer t;
    t.start();
    std::atomic<bool> cancel{false};
    QString message;
    ExportRequest req{clip, ours, in, out};
    if (!Reencoder::exportClip(req, cancel, {}, &message)) {
      std::fprintf(stderr, "%s\n", qPrintable(message));
      return 1;
    }
    oursSec.push_back(t.nsecsElapsed() / 1e9);

    t.start();
    if (!ffmpeg({"-ss", QString::number(in / 30.0, 'f', 6), "-i", clip, "-t",
                 QString::number(stretchSec, 'f', 6), "-c:v", "wmv2", "-b:v", "1000k", "-g", "60",
                 "-c:a", "wmav2", "-b:a", "128k", "-f", "asf", theirs})) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    theirsSec.push_back(t.nsecsElapsed() / 1e9);
  }
  const double o = median(oursSec), f = median(theirsSec);
  std::printf("export of %.0f s (%d min clip, 320x240, WMV2+WMA2), median of %d runs:\n",
              stretchSec, minutes, kRuns);
  std::printf("  ours    %7.2f s  = %6.1f x real time\n", o, stretchSec / o);
  std::printf("  ffmpeg  %7.2f s  = %6.1f x real time\n", f, stretchSec / f);
  std::printf("  ours / ffmpeg = %.2f  (target <= 1.20; >= 20x real time)\n", o / f);

  // Seek to a mark: from the call until the player reports that frame shown.
  ClipPlayer player;
  QString error;
  if (!player.open(clip, &error)) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }
  QSignalSpy shown(&player, &ClipPlayer::frameProgress);
  shown.wait(5000);
  std::vector<double> seekMs;
  const qint64 count = player.frameCount();
  for (int i = 0; i < 20; ++i) {
    // Spread over the clip, never on a keyframe: the worst case decodes most of a GOP.
    const qint64 mark = (count * (2 * i + 1)) / 41 / 60 * 60 + 59;
    shown.clear();
    QElapsedTimer t;
    t.start();
    player.seekToFrame(mark);
    bool got = false;
    while (!got && t.elapsed() < 5000) {
      if (shown.isEmpty()) shown.wait(1);
      for (const auto& a : shown) got = got || a.at(0).toLongLong() == mark;
      shown.clear();
    }
    seekMs.push_back(got ? t.nsecsElapsed() / 1e6 : 5000);
  }
  std::printf(
      "seek to a mark (frame 59 of a 60-frame GOP), 20 marks: median %.1f ms, max %.1f ms"
      "  (target < 100 ms)\n",
      median(seekMs), *std::max_element(seekMs.begin(), seekMs.end()));
  return 0;
}
