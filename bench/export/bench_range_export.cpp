// Export of a range across segments against real time and against the ffmpeg command line doing
// the same concat + trim + re-encode (the concat demuxer with in and out points).
//
//   bench_range_export [minutes=30] [work folder=/tmp/quorvi_bench_range]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "media/export/Reencoder.h"

using namespace quorvi::media;

namespace {}  // namespace

int main(int argc, char** argv) {
  // Only set when unset, so the bench runs without a display unless the caller chooses a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);  // the burned-in text needs fonts
  // Non-numeric input gives 0 from atoi and is raised to 1.
  const int minutes = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  const QString work =
      argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/quorvi_bench_range");
  // The folder is keyed by minutes and reused across runs. The "done" marker is written only after
  // both ffmpeg steps succeed, so an interrupted build is made again.
  const QString segments = QDir(work).filePath(QStringLiteral("seg_%1min").arg(minutes));
  // A recording-like day: 10-s WMV2 + WMA2 segments, keyframe every 2 s, one more minute than
  // the range so it starts and ends inside a segment.
  if (!QFile::exists(segments + "/done")) {
    QDir().mkpath(segments);
    const QString clip = QDir(work).filePath("source.asf");
    std::printf("making %d min of 10-s segments ...\n", minutes + 1);
    // First a single source one minute longer than the range is made. It is then stream-copied
    // into 10-s files, each restarting its timestamps at 0, and the source is removed.
    if (!ffmpeg({"-f",   "lavfi",
                 "-i",   "testsrc2=size=320x240:rate=30",
                 "-f",   "lavfi",
                 "-i",   "sine=frequency=1000:sample_rate=44100",
                 "-t",   QString::number((minutes + 1) * 60),
                 "-c:v", "wmv2",
                 "-b:v", "800k",
                 "-g",   "60",
                 "-c:a", "wmav2",
                 "-b:a", "128k",
                 clip}) ||
        !ffmpeg({"-i", clip, "-c", "copy", "-f", "segment", "-segment_time", "10",
                 "-reset_timestamps", "1", segments + "/qrv%06d.asf"})) {
      std::fprintf(stderr, "could not make the segments\n");
      return 1;
    }
    QFile::remove(clip);
    QFile done(segments + "/done");
    done.open(QIODevice::WriteOnly);
  }
  // Name order equals time order because of the zero-padded %06d counter.
  const QStringList files = QDir(segments).entryList({"qrv*.asf"}, QDir::Files, QDir::Name);
  // From frame 151 of the first file (5 s in, off a keyframe) for `minutes` minutes.
  const qint64 startFrame = 151;
  // Frames at 30 fps; 30 minutes gives 54000.
  const qint64 total = qint64(minutes) * 60 * 30;
  QList<ExportPiece> pieces;
  qint64 left = total;
  // A 10-s segment holds 300 frames. The first piece takes frames 151–300 (149 frames), and later
  // pieces take 300 until less is left. For 30 minutes that is 149 + 179 × 300 + 151, so 181
  // pieces, the last stopping at frame 151.
  for (int i = 0; left > 0 && i < files.size(); ++i) {
    const qint64 from = i == 0 ? startFrame : 0;
    const qint64 n = std::min<qint64>(300 - from, left);
    pieces.append({QDir(segments).filePath(files[i]), from, from + n, {}});
    left -= n;
  }
  // Fewer segment files than the range needs leaves frames unassigned.
  if (left > 0) {
    std::fprintf(stderr, "not enough segments\n");
    return 1;
  }
  // The same stretches for the concat demuxer.
  const QString list = QDir(work).filePath("list.txt");
  {
    QFile f(list);
    f.open(QIODevice::WriteOnly);
    // inpoint and outpoint are written in seconds, only for pieces that don't span a whole
    // segment; frame 151 becomes about 5.033 s.
    for (const ExportPiece& p : pieces) {
      f.write(QStringLiteral("file '%1'\n").arg(p.path).toUtf8());
      if (p.startFrame > 0)
        f.write(QStringLiteral("inpoint %1\n").arg(p.startFrame / 30.0).toUtf8());
      if (p.stopFrame < 300)
        f.write(QStringLiteral("outpoint %1\n").arg(p.stopFrame / 30.0).toUtf8());
    }
  }
  const double rangeSec = total / 30.0;
  const QString ours = QDir(work).filePath("ours.wmv"), theirs = QDir(work).filePath("ffmpeg.wmv");
  constexpr int kRuns = 3;
  std::vector<double> oursSec, stampedSec, theirsSec;
  for (int i = 0; i < kRuns; ++i) {
    // Each run exports plain and then burned-in to the same output file, overwriting it, and only
    // then runs ffmpeg.
    for (bool stamped : {false, true}) {
      QElapsedTimer t;
      t.start();
      std::atomic<bool> cancel{false};
      QString message;
      ExportRequest req;
      req.output = ours;
      req.pieces = pieces;
      if (stamped) req.burnInText = QStringLiteral("CANAL 1");
      if (!Reencoder::exportClip(req, cancel, {}, &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
      }
      (stamped ? stampedSec : oursSec).push_back(t.nsecsElapsed() / 1e9);
    }
    QElapsedTimer t;
    t.start();
    if (!ffmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c:v", "wmv2", "-b:v", "1000k", "-g",
                 "60", "-c:a", "wmav2", "-b:a", "128k", "-f", "asf", theirs})) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    theirsSec.push_back(t.nsecsElapsed() / 1e9);
  }
  // Each side is the median of kRuns samples.
  const double o = median(oursSec), s = median(stampedSec), f = median(theirsSec);
  std::printf("export of %.0f s over %lld segments of 10 s (320x240, WMV2+WMA2), median of %d:\n",
              rangeSec, qint64(pieces.size()), kRuns);
  std::printf("  ours            %7.2f s = %6.1f x real time\n", o, rangeSec / o);
  std::printf("  ours, burned in %7.2f s = %6.1f x real time\n", s, rangeSec / s);
  std::printf("  ffmpeg concat   %7.2f s = %6.1f x real time\n", f, rangeSec / f);
  std::printf("  ours / ffmpeg = %.2f, burned in / ffmpeg = %.2f  (target <= 1.20; >= 20x)\n",
              o / f, s / f);
  return 0;
}
