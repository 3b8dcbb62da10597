// The recorder's CPU with and without the continuity ledger: each closed file's clip row, its
// ledger row and its SHA-256 written by the catalog writer, as the window does. Rounds
// alternate so drift of a shared machine falls on both sides.
//
//   bench_ledger [seconds=30] [segment_seconds=3] [rounds=2]
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "bench_common.h"
#include "core/catalogwriter.h"
#include "core/tdm.h"
#include "media/Grabber.h"

using namespace quorvi;

namespace {

// CPU seconds per recorded second.
double record(int seconds, int segment, bool ledger, int* files, qint64* hashedBytes) {
  // Each call gets a fresh temporary database and recording folder, so rounds don't inherit files
  // or rows. The data module and the catalog writer open the same file.
  QTemporaryDir dir;
  TDM dm(dir.filePath(QStringLiteral("data.db")));
  CatalogWriter writer(dir.filePath(QStringLiteral("data.db")));
  dm.sql_clips->Open();
  media::Grabber g;
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
  g.setStoragePath(dir.filePath(QStringLiteral("rec/")));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(segment);
  int written = 0;
  // The wait loop below compares this count against the number of closed files.
  QObject::connect(&writer, &CatalogWriter::written, &g, [&] { ++written; });
  // Files and bytes are counted with the ledger off too, but bytes are printed only when it is on.
  QObject::connect(&g, &media::Grabber::OnRecordingCompleted, &g, [&](const QString& file, bool) {
    ++*files;
    *hashedBytes += QFileInfo(file).size();
    if (!ledger) return;
    const TSegmentInfo& m = g.Last_Recording_Segment();
    const QDateTime now = QDateTime::currentDateTime();
    // The clip row is dated at today's midnight, with start and end both now; the segment row is
    // its child, keyed by id_clip.
    CatalogRow clip = CatalogRow::clip(QDateTime(now.date(), QTime(0, 0)), now, now, file);
    CatalogRow segmentRow;
    segmentRow.tabela = QStringLiteral("segmentos");
    segmentRow.parentColumn = QStringLiteral("id_clip");
    segmentRow.hashFile = file;
    segmentRow.campos = {{QStringLiteral("arquivo"), file},
                         {QStringLiteral("inicio"), CatalogRow::stored(m.inicio)},
                         {QStringLiteral("fim"), CatalogRow::stored(m.fim)},
                         {QStringLiteral("quadros"), m.frames},
                         {QStringLiteral("amostras"), m.samples},
                         {QStringLiteral("estado"), QStringLiteral("completo")}};
    clip.children.append(segmentRow);
    writer.write(std::move(clip));
  });
  // CPU is sampled from before recording starts until the catalog writes have drained, then
  // divided by the requested wall seconds.
  const double before = cpuSeconds();
  g.StartRecording();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QCoreApplication::processEvents();
  QElapsedTimer wait;
  wait.start();
  // Waits up to 10 s, in 20-ms event slices, for the writer to report every file; without the
  // ledger there is nothing to wait for.
  while (ledger && written < *files && wait.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return (cpuSeconds() - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? atoi(argv[1]) : 30;
  const int segment = argc > 2 ? atoi(argv[2]) : 3;
  const int rounds = argc > 3 ? atoi(argv[3]) : 2;
  std::printf("bench_ledger: %d s recordings of the test device in %d-s segments, %d rounds\n",
              seconds, segment, rounds);
  double off = 0, on = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const int k : {0, 1}) {
      // Round 1 runs off then on, round 2 on then off, and so on alternately.
      const bool ledger = (k == 1) != (r % 2 == 1);
      int files = 0;
      qint64 bytes = 0;
      const double cpu = record(seconds, segment, ledger, &files, &bytes);
      std::printf("  round %d, ledger %-3s  %.4f CPU-s per s  (%d files, %.1f MB hashed)\n", r + 1,
                  ledger ? "on" : "off", cpu, files, ledger ? bytes / 1e6 : 0.0);
      (ledger ? on : off) += cpu;
    }
  }
  // Both sides have the same number of runs, so the ratio of sums equals the ratio of means.
  std::printf("  ledger on / off: %.3f (target <= 1.05)\n", on / off);
  return 0;
}
