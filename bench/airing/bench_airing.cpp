// Proof of airing on the generated corpus: recall, precision and start-time error per
// processing condition, batch speed against real time, how soon live matching tells an
// airing, CPU per station with a large library, and what a 30-day backward search of one
// station would take.
//
//   bench_airing [hours] [--pecas N] [--condicoes a,b,...] [--pasta DIR] [--so-ao-vivo]
//                [--semente N]
//
// Another seed gives another programme and other pieces (the fillers stay), so runs with
// different seeds add up to more hours of evidence.
#include <time.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "airing/decode.h"
#include "airing/livematcher.h"
#include "airing/matcher.h"
#include "airing/piecelibrary.h"
#include "airingcorpus.h"
#include "bench_common.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

using namespace quorvi::airing;
namespace ac = airingcorpus;

namespace {

// Reads CPU time spent by the calling thread only, in seconds. The live-load figures below use it
// so that work on other threads of the process is not counted. The process-wide cpuSeconds is used
// where a call may spread over several threads.
double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// Converts a mono float sound at ac::kRate through MonoResampler into the matcher's rate. drain()
// appends whatever the resampler still holds, so the tail of the sound is not dropped.
std::vector<float> to8k(const ac::Sound& s16k) {
  MonoResampler r;
  std::vector<float> out;
  // convert takes a pointer to a byte plane, libav style. The float samples go in as raw bytes,
  // with their count, AV_SAMPLE_FMT_FLT and one channel.
  const auto* data = reinterpret_cast<const uint8_t*>(s16k.data());
  r.convert(&data, int(s16k.size()), AV_SAMPLE_FMT_FLT, ac::kRate, 1, out);
  r.drain(out);
  return out;
}

// Turns each Airing's piece index into a name for ac::score. QStringList::value gives an empty
// string for an index out of range. So `names` must list the pieces in the same order they were
// added to the index that produced the airings.
std::vector<ac::Found> named(const std::vector<Airing>& airings, const QStringList& names) {
  std::vector<ac::Found> f;
  for (const Airing& a : airings)
    f.push_back({names.value(a.piece), a.start, a.end, a.aired, a.score});
  return f;
}

// Live, in 20-ms blocks as a station feeds it, noting how long after its end each airing
// is told.
struct LiveFeed {
  // The matcher shares the index, so one built index can feed several LiveFeeds.
  explicit LiveFeed(std::shared_ptr<const PieceIndex> index) : matcher(std::move(index)) {}
  // Feeds the matcher in blocks of kSampleRate / 50 samples (20 ms; 160 samples at 8000 Hz). The
  // last block takes whatever is left. After each block, every new airing gets a delay of `now`
  // minus its end. `now` is the stream position at the end of that block, so delays come in 20-ms
  // steps. Airings that only finish() reports are never seen here and get no delay.
  void push(const float* s, size_t n) {
    constexpr size_t kBlock = kSampleRate / 50;
    for (size_t k = 0; k < n; k += kBlock) {
      const size_t m = std::min(kBlock, n - k), before = airings.size();
      matcher.push(s + k, int(m), airings);
      now += double(m) / kSampleRate;
      for (size_t i = before; i < airings.size(); ++i) delays.push_back(now - airings[i].end);
    }
  }
  Matcher matcher;
  std::vector<Airing> airings;
  std::vector<double> delays;
  double now = 0;
};

// Nearest-rank percentile: the element at floor(p / 100 * n), capped at n - 1. For example, with n
// = 20, p 50 picks index 10, p 95 picks index 19, and p 100 picks index 20, which is capped to 19,
// the maximum. The copy is sorted, so the caller's order is kept. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p / 100 * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  double hours = 1;
  int libraryPieces = 5000;
  QStringList conditions = ac::conditionNames();
  QString folder;
  bool liveOnly = false;  // no backward search figures
  uint32_t seed = 2026;
  const QStringList args = app.arguments().mid(1);
  // Each option takes the argument after it. Any other argument is read as the hours of programme,
  // and the last one given wins.
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--pecas") && i + 1 < args.size())
      libraryPieces = args[++i].toInt();
    else if (args[i] == QLatin1String("--condicoes") && i + 1 < args.size())
      conditions = args[++i].split(u',');
    else if (args[i] == QLatin1String("--pasta") && i + 1 < args.size())
      folder = args[++i];
    else if (args[i] == QLatin1String("--so-ao-vivo"))
      liveOnly = true;
    else if (args[i] == QLatin1String("--semente") && i + 1 < args.size())
      seed = args[++i].toUInt();
    else
      hours = args[i].toDouble();
  }
  // Stops before any corpus is made if a tool the corpus needs is absent.
  if (const QString missing = ac::missingTool(); !missing.isEmpty()) {
    std::fprintf(stderr, "bench_airing: %s is needed (scripts/install-deps.sh)\n",
                 qPrintable(missing));
    return 1;
  }
  // The temporary folder is removed when main returns. With --pasta, the corpus and the condition
  // files stay in that folder instead.
  QTemporaryDir tmp;
  const QString dir = folder.isEmpty() ? tmp.path() : folder;
  // The seed picks the programme and pieces: 24 registered, 8 unregistered, and a break every 100
  // s of programme.
  ac::CorpusPlan plan;
  plan.seed = seed;
  plan.registered = 24;
  plan.distractors = 8;
  plan.programmeSeconds = hours * 3600;
  plan.breakEverySeconds = 100;
  plan.dir = dir;
  ac::Corpus corpus;
  QString error;
  QElapsedTimer clock;
  clock.start();
  if (!ac::makeCorpus(plan, &corpus, &error)) {
    std::fprintf(stderr, "bench_airing: %s\n", qPrintable(error));
    return 1;
  }
  std::printf(
      "corpus (seed %u): %.1f h of programme, %d pieces registered (cut-downs and shared jingles "
      "among them), %d unregistered, %zu insertions; made in %.0f s\n",
      seed, corpus.seconds / 3600, plan.registered, plan.distractors, corpus.insertions.size(),
      clock.elapsed() / 1000.0);

  // The library: the registered pieces, fingerprinted from their files as an import does.
  auto small = std::make_shared<PieceIndex>();
  // names and registeredPeaks are filled in the order of small->add. Index i in an airing from
  // `small` is therefore names[i], and the large and one-piece indexes below reuse the same order.
  QStringList names;
  std::vector<std::vector<Peak>> registeredPeaks;
  for (const ac::Piece& p : corpus.pieces) {
    if (!p.registered) continue;
    PieceFingerprint fp;
    if (!fingerprintFile(p.file, &fp, &error)) {
      std::fprintf(stderr, "bench_airing: %s: %s\n", qPrintable(p.file), qPrintable(error));
      return 1;
    }
    PieceInfo info;
    info.name = p.name;
    // The piece's length in matcher frames, from the fingerprint's duration.
    info.frames = int(secondsToFrames(fp.seconds));
    small->add(info, fp.peaks);
    registeredPeaks.push_back(fp.peaks);
    names << p.name;
  }
  // Every index here is built once, after all its pieces are added and before any matching.
  small->build();

  std::printf("\n%-14s %5s %5s %8s %6s %6s %9s %8s %8s %9s %8s %6s %18s\n", "condition", "aired",
              "found", "recall", "false", "prec", "start p50", "p95", "max", "cut flag", "x real",
              "lowest", "live: told p95/max");
  // Totals over all conditions for the "all" row. lowestScore and the live columns are not
  // combined, so that row leaves them out.
  ac::Score all;
  double audioHours = 0, batchAudio = 0, batchWall = 0;
  std::vector<double> allErrors, allDelays;
  int liveMissed = 0, liveFalse = 0;
  // Each condition writes its own processed file. applyCondition also returns a speed, which goes
  // to score with that condition's airings.
  for (const QString& condition : conditions) {
    const QString file = ac::conditionFile(dir, condition);
    double speed = 1;
    if (!ac::applyCondition(corpus, condition, file, &speed, &error)) {
      std::fprintf(stderr, "bench_airing: %s\n", qPrintable(error));
      return 1;
    }
    std::vector<Airing> airings;
    double seconds = 0;
    QElapsedTimer t;
    t.start();
    // Batch matching of the whole file. `seconds` is its sound length, and seconds / wall gives
    // the "x real" column.
    if (!matchFile(file, small, &airings, &error, &seconds)) {
      std::fprintf(stderr, "bench_airing: %s\n", qPrintable(error));
      return 1;
    }
    const double wall = t.elapsed() / 1000.0;
    batchAudio += seconds;
    batchWall += wall;
    const ac::Score s = ac::score(corpus, named(airings, names), speed);
    audioHours += seconds / 3600;
    all.expected += s.expected;
    all.found += s.found;
    all.reports += s.reports;
    all.falseReports += s.falseReports;
    all.cutShort += s.cutShort;
    all.cutShortFlagged += s.cutShortFlagged;
    all.startErrors.insert(all.startErrors.end(), s.startErrors.begin(), s.startErrors.end());
    // The same file is then decoded again and pushed to a LiveFeed as it decodes, so the live
    // figures come from the same sound as the batch ones.
    LiveFeed live(small);
    if (!decodeSound(
            file, [&](const float* d, int n) { live.push(d, size_t(n)); }, &error)) {
      std::fprintf(stderr, "bench_airing: %s\n", qPrintable(error));
      return 1;
    }
    // Flushes airings still pending at the end of the stream. These get no entry in `delays`.
    live.matcher.finish(live.airings);
    const std::vector<double>& delays = live.delays;
    const ac::Score ls = ac::score(corpus, named(live.airings, names), speed);
    liveMissed += ls.expected - ls.found;
    liveFalse += ls.falseReports;
    allDelays.insert(allDelays.end(), delays.begin(), delays.end());
    std::printf(
        "%-14s %5d %5d %7.1f%% %6d %5.1f%% %8.3fs %7.3fs %7.3fs %5d/%-3d %8.0f %5.1f%% "
        "%8.1fs/%5.1fs\n",
        qPrintable(condition), s.expected, s.found, 100 * s.recall(), s.falseReports,
        100 * s.precision(), s.startErrorPercentile(50), s.startErrorPercentile(95),
        s.startErrorPercentile(100), s.cutShortFlagged, s.cutShort, seconds / wall, s.lowestScore,
        percentile(delays, 95), percentile(delays, 100));
    for (const QString& m : s.misses) std::printf("    missed %s\n", qPrintable(m));
    for (const QString& f : s.falses) std::printf("    false  %s\n", qPrintable(f));
    for (const QString& m : ls.misses) std::printf("    missed live %s\n", qPrintable(m));
    for (const QString& f : ls.falses) std::printf("    false live %s\n", qPrintable(f));
    // In a temporary folder each condition file is removed once scored, so at most one is on disk
    // at a time.
    if (folder.isEmpty()) QFile::remove(file);
  }
  // The 1e-9 floor keeps the ratio finite when no condition ran.
  std::printf("%-14s %5d %5d %7.1f%% %6d %5.1f%% %8.3fs %7.3fs %7.3fs %5d/%-3d %8.0f\n", "all",
              all.expected, all.found, 100 * all.recall(), all.falseReports, 100 * all.precision(),
              all.startErrorPercentile(50), all.startErrorPercentile(95),
              all.startErrorPercentile(100), all.cutShortFlagged, all.cutShort,
              batchAudio / std::max(1e-9, batchWall));
  // False airings scaled to a week of 168 hours. For example, 2 false airings in 24 h of audio
  // gives 2 / 24 * 168 = 14 per station-week.
  std::printf(
      "false airings: %d in %.1f h of audio = %.2f per station-week (goal <= 1); "
      "recall goal >= 99 %%, start p95 goal <= 0.25 s\n",
      all.falseReports, audioHours, all.falseReports / std::max(1e-9, audioHours) * 168);
  std::printf(
      "live: %d missed, %d false; told after the airing's end p50 %.1f s, p95 %.1f s, max %.1f s "
      "(goal <= 10 s)\n",
      liveMissed, liveFalse, percentile(allDelays, 50), percentile(allDelays, 95),
      percentile(allDelays, 100));

  // A library size of zero or less stops after the per-condition table.
  if (libraryPieces <= 0) return 0;
  // A library of thousands: the registered pieces among generated fillers.
  clock.restart();
  // The registered pieces go first, at the same indices as in `small`, so names[i] still names
  // them. Generated fillers follow, named F0, F1 and so on.
  auto large = std::make_shared<PieceIndex>();
  for (size_t i = 0; i < registeredPeaks.size(); ++i) {
    PieceInfo info;
    info.name = names[int(i)];
    large->add(info, registeredPeaks[i]);
  }
  // Fillers make up the rest of the library: 5000 - 24 = 4976 with the defaults. Never fewer than
  // zero.
  const int filler = std::max(0, libraryPieces - int(registeredPeaks.size()));
  // Fingerprinting thousands of fillers takes minutes; a kept folder keeps them for the next run.
  QFile cache(QDir(dir).filePath(QStringLiteral("fillers-%1.peaks").arg(filler)));
  QList<QByteArray> fillers;
  // The cache is read only when a folder is kept.
  if (!folder.isEmpty() && cache.open(QIODevice::ReadOnly)) {
    QDataStream in(&cache);
    in >> fillers;
    cache.close();
  }
  // A missing, unreadable or wrong-sized cache leaves a count that differs, and all fillers are
  // made afresh. The fixed seed 77, unlike the corpus seed, keeps the fillers the same from run to
  // run.
  if (int(fillers.size()) != filler) {
    fillers.clear();
    if (!ac::makeFillerPieces(
            filler, 77, dir,
            [&](int, const ac::Sound& s) { fillers.append(packPeaks(extractPeaks(to8k(s)))); },
            &error)) {
      std::fprintf(stderr, "bench_airing: %s\n", qPrintable(error));
      return 1;
    }
    // Writes the cache only when a folder is kept.
    if (!folder.isEmpty() && cache.open(QIODevice::WriteOnly)) {
      QDataStream out(&cache);
      out << fillers;
      cache.close();
    }
  }
  // Fillers are added after the registered pieces, in cache order, so their names follow their
  // positions.
  for (qsizetype i = 0; i < fillers.size(); ++i) {
    std::vector<Peak> peaks;
    unpackPeaks(fillers[i], &peaks);
    PieceInfo info;
    info.name = QStringLiteral("F%1").arg(i);
    large->add(info, peaks);
  }
  // Drops the packed copies before build, since their peaks are now in the index.
  fillers.clear();
  large->build();
  // The size figure counts 4 bytes per landmark and per peak, plus a fixed 8.4 MB.
  std::printf("\nlibrary of %d pieces: %zu landmarks and %zu peaks (%.0f MB), made in %.0f s\n",
              large->size(), large->landmarkCount(), large->peakCount(),
              (large->landmarkCount() + large->peakCount()) * 4.0 / 1e6 + 8.4,
              clock.elapsed() / 1000.0);

  // Live load: 20 ms blocks as the capture delivers them, the capture's 48 kHz stereo brought
  // to 8 kHz mono first, on one thread's clock.
  {
    // The clean programme at the matcher's rate is what the matcher gets. The resampling below is
    // timed separately on a stand-alone block.
    std::vector<float> clean;
    if (!decodeSound(corpus.programme, &clean, &error)) return 1;
    const double seconds = double(clean.size()) / kSampleRate;
    // One 20-ms block at 48 kHz: 960 frames of two int16 channels, filled with a repeating pattern
    // in -1000..999.
    std::vector<int16_t> stereo48(size_t(48000 / 50) * 2, 0);
    for (size_t i = 0; i < stereo48.size(); ++i) stereo48[i] = int16_t((i * 7919) % 2000 - 1000);
    MonoResampler resampler;
    std::vector<float> sink;
    const double r0 = threadCpu();
    // Resamples as many 20-ms blocks as the programme holds: seconds * 50. sink is cleared each
    // time, so only CPU is measured and its output is discarded.
    for (int k = 0; k < int(seconds * 50); ++k) {
      sink.clear();
      const auto* d = reinterpret_cast<const uint8_t*>(stereo48.data());
      resampler.convert(&d, 960, AV_SAMPLE_FMT_S16, 48000, 2, sink);
    }
    const double resampleCpu = threadCpu() - r0;
    // The large library, fed on this thread's clock, gives the matching share of the per-station
    // CPU.
    LiveFeed live(large);
    const double c0 = threadCpu();
    live.push(clean.data(), clean.size());
    live.matcher.finish(live.airings);
    const double matchCpu = threadCpu() - c0;
    QStringList largeNames;
    // Names are taken from the large index itself, in index order, for scoring its airings.
    for (int i = 0; i < large->size(); ++i) largeNames << large->piece(i).name;
    // Speed 1.0, since the clean programme is unprocessed.
    const ac::Score s = ac::score(corpus, named(live.airings, largeNames), 1.0);
    // CPU seconds per second of sound, as a percentage of one core.
    std::printf(
        "live, %d pieces: %.2f %% of one core per station (matching %.2f %%, 48 kHz "
        "stereo to 8 kHz %.2f %%; goal <= 5 %%); clean: recall %.1f %%, %d false\n",
        large->size(), 100 * (matchCpu + resampleCpu) / seconds, 100 * matchCpu / seconds,
        100 * resampleCpu / seconds, 100 * s.recall(), s.falseReports);
    std::printf("  told after the airing's end (false ones too): p95 %.1f s, max %.1f s\n",
                percentile(live.delays, 95), percentile(live.delays, 100));
    for (const QString& m : s.misses) std::printf("    missed %s\n", qPrintable(m));
    for (const QString& f : s.falses) std::printf("    false  %s\n", qPrintable(f));
    // Matcher counters over the whole live run, divided by the sound's seconds.
    const Matcher::Stats& st = live.matcher.stats();
    std::printf(
        "  per second of sound: %.0f lookups, %.0f votes, %.2f candidates, %.2f "
        "evaluations\n",
        st.lookups / seconds, st.votes / seconds, st.candidates / seconds,
        st.evaluations / seconds);
  }

  // --so-ao-vivo ends the run before both backward-search figures.
  if (liveOnly) return 0;
  // Backward search over 30 days of one station: (a) from the recordings (decoding the WMA
  // files), (b) from peaks kept beside the recordings, for one new piece.
  {
    // The WMA condition file is matched against the large library. cpuSeconds covers the whole
    // process, so CPU on any threads matchFile uses is counted.
    const QString wma = ac::conditionFile(dir, QStringLiteral("wma"));
    double speed = 1;
    if (!ac::applyCondition(corpus, QStringLiteral("wma"), wma, &speed, &error)) return 1;
    std::vector<Airing> airings;
    double seconds = 0;
    const double c0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    if (!matchFile(wma, large, &airings, &error, &seconds)) return 1;
    const double wall = t.elapsed() / 1000.0, cpu = cpuSeconds() - c0;
    // The month figure is 30 days divided by the real-time factor per core (seconds / cpu). For
    // example, 3600 s of sound in 36 s of CPU is 100x, which gives 2592000 / 100 / 60 = 432 min.
    // The two-core figure halves that.
    const double month = 30 * 86400.0;
    std::printf(
        "\nbatch from WMA files, %d pieces: %.0fx real time on one core (%.0f s CPU "
        "for %.0f s)\n  30 days of one station: %.0f min on one core, %.0f min on 2 "
        "(goal < 10 min)\n",
        large->size(), seconds / wall, cpu, seconds, month / (seconds / cpu) / 60,
        month / (seconds / cpu) / 60 / 2);
    std::vector<float> clean;
    // Decodes the programme again for the peak-keeping pass; its result is not checked.
    decodeSound(corpus.programme, &clean, &error);
    // A matcher with keepPeaks on runs over the programme only to collect its peaks. Its airings
    // are discarded.
    Matcher keep(small);
    keep.keepPeaks(true);
    std::vector<Airing> ignored;
    keep.push(clean.data(), int(clean.size()), ignored);
    keep.finish(ignored);
    std::vector<Peak> kept;
    keep.takeNewPeaks(&kept);
    // An index of only the first registered piece stands for the one new piece the backward search
    // looks for.
    auto one = std::make_shared<PieceIndex>();
    PieceInfo info;
    info.name = names[0];
    one->add(info, registeredPeaks[0]);
    one->build();
    // An hour of the programme's peaks written to the peak store as the live matcher writes
    // them, then read back and searched for the new piece as a backward search does.
    QTemporaryDir store;
    const QString canal = QStringLiteral("CANAL1");
    // The programme is repeated in whole tiles until at least an hour is stored. For example, a
    // 1500-s programme gives ceil(3600 / 1500) = 3 tiles, or 4500 s of peaks.
    const int64_t programmeFrames = int64_t(secondsToFrames(double(clean.size()) / kSampleRate));
    const int64_t tiles = int64_t(std::ceil(3600.0 / framesToSeconds(double(programmeFrames))));
    const int64_t base = 1'773'136'800'000'000;  // 10:00 UTC: the hour stays in one day
    // Maps a frame count to wall time in microseconds from `base`, at PeakRecord::kFrameUs per
    // frame.
    const auto wallOf = [base](int64_t f) { return base + f * PeakRecord::kFrameUs; };
    {
      // The inner scope ends the writer's lifetime before the store's file is measured and
      // searched.
      PeakWriter writer;
      writer.setTarget(store.path(), canal, 0, wallOf);
      std::vector<Peak> part;
      for (int64_t t = 0; t < tiles; ++t)
        for (size_t at = 0; at < kept.size(); at += 50) {  // a block's worth, about 2 s
          part.clear();
          for (size_t i = at; i < std::min(kept.size(), at + 50); ++i)
            part.push_back({kept[i].frame + int32_t(t * programmeFrames), kept[i].bin});
          // Each call passes the frame just after its last peak as the position reached.
          writer.add(part, part.back().frame + 1, wallOf);
        }
      // The stream ends at the total stored length, tiles * programmeFrames.
      writer.endStream(tiles * programmeFrames, wallOf);
    }
    const int64_t storedUs = tiles * programmeFrames * PeakRecord::kFrameUs;
    const QString day = peakDayFolder(store.path(), base);
    // Bytes per second of sound: the peak file's size over the stored seconds.
    const double bytesPerSecond =
        double(QFileInfo(day + u'/' + peakFileName(canal)).size()) / (double(storedUs) / 1e6);
    // 15-min recordings over the hour; none on disk, so any not covered would fail to decode.
    std::vector<ArchiveFile> files;
    // One 15-min entry (900 000 000 µs) per quarter hour. The last entry's end is capped at the
    // stored length: 4500 s gives 5 entries, the fifth ending at 4500 s. Files are named qrv1.asf,
    // qrv2.asf and so on in the day folder.
    for (int64_t at = 0; at < storedUs; at += 900'000'000)
      files.push_back({day + QStringLiteral("/qrv%1.asf").arg(files.size() + 1), base + at, canal,
                       base + std::min(storedUs, at + 900'000'000)});
    std::vector<WallAiring> found;
    ArchiveSearchStats stats;
    const double b0 = threadCpu();
    QElapsedTimer bt;
    bt.start();
    // stats.fromPeaks counts the entries that were served from the peak store.
    const bool searched = searchArchive(files, one, &found, &error, nullptr, &stats);
    // The CPU floor of 1e-6 s keeps `rate` finite.
    const double backCpu = std::max(1e-6, threadCpu() - b0), backWall = bt.elapsed() / 1000.0;
    const double rate = double(storedUs) / 1e6 / backCpu;
    // Counts insertions of piece 0, or of pieces whose fullVersion is 0. The total is multiplied
    // by `tiles` in the report, since each tile repeats the programme.
    const auto aired = std::count_if(
        corpus.insertions.begin(), corpus.insertions.end(), [&](const ac::Insertion& in) {
          return in.piece == 0 || corpus.pieces[size_t(in.piece)].fullVersion == 0;
        });
    // The search's error is shown in brackets only when searchArchive returned false.
    std::printf(
        "from the peak store (%.0f bytes a second of sound, %.1f MB a day), one new piece: "
        "%.0f s of sound read and searched in %.2f s CPU (%.2f s wall), %.0fx real time\n"
        "  30 days of one station: %.1f min on one core, %.1f min on 2 (goal < 10 min); "
        "%d of %zu files from peaks%s; found %zu airing(s) of %s (%lld aired, its cut-downs too)\n",
        bytesPerSecond, bytesPerSecond * 86400 / 1e6, double(storedUs) / 1e6, backCpu, backWall,
        rate, month / rate / 60, month / rate / 60 / 2, stats.fromPeaks, files.size(),
        searched ? "" : qPrintable(QStringLiteral(" (") + error + u')'), found.size(),
        qPrintable(names[0]), static_cast<long long>(aired * tiles));
  }
  return 0;
}
