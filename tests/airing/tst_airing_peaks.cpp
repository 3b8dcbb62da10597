// Peaks kept beside the recordings: the file format (a torn record from a crash), the live
// matcher keeping them with an empty library, a backward search from them finding what decoding
// finds, decoding only where none were kept, and retention taking them with a day's last clip.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <mutex>
#include <thread>

#include "airing/decode.h"
#include "airing/livematcher.h"
#include "airing/peakstore.h"
#include "airing/piecelibrary.h"
#include "airingcorpus.h"
#include "core/retention.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

using namespace quorvi::airing;
namespace ac = airingcorpus;

namespace {

// 10:00 local time on a fixed day: the day folder is known.
int64_t localWallUs(int hour, int minute = 0) {
  return QDateTime(QDate(2026, 3, 10), QTime(hour, minute)).toMSecsSinceEpoch() * 1000;
}

// Sound from `from` to `to` (samples) into a live matcher in 20-ms blocks, as a capture gives
// it; the sound's first sample is at wallUs.
void feedSound(LiveMatcher& live, const std::vector<float>& sound, size_t from, size_t to,
               int64_t wallUs) {
  constexpr int kBlock = kSampleRate / 50;
  for (size_t at = from; at < to; at += kBlock) {
    const int n = int(std::min<size_t>(kBlock, to - at));
    const uint8_t* planes[] = {reinterpret_cast<const uint8_t*>(sound.data() + at)};
    const int64_t t = wallUs + int64_t(at) * 1'000'000 / kSampleRate;
    while (!live.push(planes, n, AV_SAMPLE_FMT_FLT, kSampleRate, 1, t))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The sound of a file through a live matcher with an empty library, as the capture hands it
// over (20-ms blocks on the wall clock from wallUs), keeping its peaks under root.
void keepPeaksOf(const std::vector<float>& sound, int64_t wallUs, const QString& root,
                 const QString& canal) {
  LiveMatcher::Settings settings;
  settings.queueBlocks = 4096;
  LiveMatcher live(
      std::make_shared<PieceIndex>(), [](const WallAiring&) {}, settings);
  live.keepPeaks(root, canal);
  feedSound(live, sound, 0, sound.size(), wallUs);
}

}  // namespace

class TestAiringPeaks : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void storeRoundTrip();
  void keptFromWhenTold();
  void searchFromKeptPeaks();
  void retentionTakesLonePeaks();
  void peakProblemTold();

 private:
  QTemporaryDir dir_;
  ac::Corpus corpus_;
  std::shared_ptr<PieceIndex> index_;
};

void TestAiringPeaks::initTestCase() {
  if (const QString missing = ac::missingTool(); !missing.isEmpty())
    QFAIL(qPrintable(missing + QStringLiteral(" missing (scripts/install-deps.sh)")));
  ac::CorpusPlan plan;
  plan.registered = 3;
  plan.distractors = 0;
  plan.programmeSeconds = 150;
  plan.breakEverySeconds = 50;
  plan.cutShortShare = 0;
  plan.dir = dir_.path();
  QString error;
  QVERIFY2(ac::makeCorpus(plan, &corpus_, &error), qPrintable(error));
  QVERIFY(!corpus_.insertions.empty());
  index_ = std::make_shared<PieceIndex>();
  for (size_t i = 0; i < corpus_.pieces.size(); ++i) {
    PieceFingerprint fp;
    QVERIFY2(fingerprintFile(corpus_.pieces[i].file, &fp, &error), qPrintable(error));
    PieceInfo info;
    info.id = qint64(i) + 1;
    info.name = corpus_.pieces[i].name;
    QVERIFY(index_->add(info, fp.peaks));
  }
  index_->build();
}

void TestAiringPeaks::storeRoundTrip() {
  QTemporaryDir root;
  const int64_t base = localWallUs(23, 59);  // the stream runs past midnight
  std::vector<Peak> peaks;
  for (int f = 0; f < 3000; f += 3) peaks.push_back({f, float(f % 200) + 0.25f});
  {
    PeakWriter writer(100);
    const auto wallOf = [base](int64_t f) { return base + f * PeakRecord::kFrameUs; };
    writer.setTarget(root.path(), QStringLiteral("TV Um/2"), 0, wallOf);
    for (size_t at = 0; at < peaks.size(); at += 7) {
      std::vector<Peak> part(peaks.begin() + long(at),
                             peaks.begin() + long(std::min(peaks.size(), at + 7)));
      writer.add(part, part.back().frame + 1, wallOf);
    }
    writer.endStream(3000, wallOf);
    QCOMPARE(writer.failures(), uint64_t(0));
  }
  const QString day = peakDayFolder(root.path(), base);
  QCOMPARE(day, root.path() + QStringLiteral("/2026/03/10"));
  QCOMPARE(nextDayFolder(day), root.path() + QStringLiteral("/2026/03/11"));
  QCOMPARE(nextDayFolder(root.path() + QStringLiteral("/2026/02/28")),
           root.path() + QStringLiteral("/2026/03/01"));
  QVERIFY(nextDayFolder(root.path()).isEmpty());
  const QString first = day + u'/' + peakFileName(QStringLiteral("TV Um/2"));
  const QString second = nextDayFolder(day) + u'/' + peakFileName(QStringLiteral("TV Um/2"));
  QVERIFY(first.endsWith(QStringLiteral("/TV_Um_2.picos")));
  // The recorder's modes: its owner's and group's alone.
  QCOMPARE(QFile::permissions(first) & (QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
           QFileDevice::Permissions{});

  const auto readAll = [&](std::vector<PeakRecord>* records) {
    QString error;
    QVERIFY2(readPeakFile(first, records, &error), qPrintable(error));
    QVERIFY2(readPeakFile(second, records, &error), qPrintable(error));
  };
  std::vector<PeakRecord> records;
  readAll(&records);
  const size_t count = records.size();
  QVERIFY(count > 25);
  std::vector<Peak> back;
  int64_t frames = 0;
  for (const PeakRecord& r : records) {
    QCOMPARE(r.wallUs, base + frames * PeakRecord::kFrameUs);  // no drift, no hole
    for (const Peak& p : r.peaks) back.push_back({int32_t(frames + p.frame), p.bin});
    frames += r.frames;
  }
  QCOMPARE(frames, int64_t(3000));
  QCOMPARE(back.size(), peaks.size());
  for (size_t i = 0; i < peaks.size(); ++i) {
    QCOMPARE(back[i].frame, peaks[i].frame);
    QVERIFY(std::abs(back[i].bin - peaks[i].bin) <= 1 / 64.f);
  }

  // A crash tears the last record; the station appends after it when it runs again.
  const PeakRecord last = records.back();
  QFile file(second);
  QVERIFY(file.open(QIODevice::ReadWrite));
  const qint64 whole = file.size();
  const QByteArray extra = encodePeakRecord(last);
  QVERIFY(file.resize(whole - 5));
  records.clear();
  readAll(&records);
  QCOMPARE(records.size(), count - 1);
  QVERIFY(file.seek(file.size()));
  QCOMPARE(file.write(extra), extra.size());
  file.close();
  records.clear();
  readAll(&records);
  QCOMPARE(records.size(), count);
  QCOMPARE(records.back().wallUs, last.wallUs);
  QCOMPARE(records.back().peaks.size(), last.peaks.size());
}

// A station records after a while of preview: peaks are kept from then on, on its wall clock.
void TestAiringPeaks::keptFromWhenTold() {
  QTemporaryDir root;
  std::vector<float> sound;
  QString error;
  QVERIFY2(decodeSound(corpus_.programme, &sound, &error), qPrintable(error));
  sound.resize(90 * kSampleRate);
  const int64_t base = localWallUs(10);
  WallTimeline timeline(std::make_shared<PieceIndex>(), {}, [](const WallAiring&) {});
  constexpr int kBlock = kSampleRate / 50;
  for (int at = 0; at + kBlock <= int(sound.size()); at += kBlock) {
    if (at == 60 * kSampleRate) timeline.keepPeaks(root.path(), QStringLiteral("5"));
    timeline.push(sound.data() + at, kBlock, base + int64_t(at) * 1'000'000 / kSampleRate);
  }
  timeline.finish();
  std::vector<PeakRecord> records;
  QVERIFY(
      readPeakFile(peakDayFolder(root.path(), base) + u'/' + peakFileName("5"), &records, &error));
  QVERIFY(records.size() >= 5);
  QVERIFY2(std::llabs(records.front().wallUs - (base + 60'000'000)) < 100'000,
           qPrintable(QString::number(records.front().wallUs - base)));
  int64_t frames = 0;
  size_t peaks = 0;
  for (const PeakRecord& r : records) {
    QCOMPARE(r.wallUs, records.front().wallUs + frames * PeakRecord::kFrameUs);
    frames += r.frames;
    peaks += r.peaks.size();
  }
  QVERIFY2(std::llabs(frames * PeakRecord::kFrameUs - 30'000'000) < 200'000,
           qPrintable(QString::number(frames)));
  QVERIFY(peaks > 30 * 10);
}

void TestAiringPeaks::searchFromKeptPeaks() {
  QTemporaryDir root;
  std::vector<float> sound;
  QString error;
  QVERIFY2(decodeSound(corpus_.programme, &sound, &error), qPrintable(error));
  const QString canal = QStringLiteral("Canal 5");
  const int64_t first = localWallUs(10);
  const int64_t length = int64_t(sound.size()) * 1'000'000 / kSampleRate;
  const QString day = peakDayFolder(root.path(), first);
  QVERIFY(QDir().mkpath(day));
  // Two recordings of the same programme, one after the other; peaks kept for the first only.
  const QString a = day + QStringLiteral("/a.wav"), b = day + QStringLiteral("/b.wav");
  QVERIFY(QFile::copy(corpus_.programme, a));
  QVERIFY(QFile::copy(corpus_.programme, b));
  QElapsedTimer t;
  t.start();
  keepPeaksOf(sound, first, root.path(), canal);
  qInfo("peaks of %.0f s kept in %lld ms", double(length) / 1e6, t.elapsed());
  const QString store = day + u'/' + peakFileName(canal);
  QVERIFY(QFileInfo(store).size() > 0);
  qInfo("%.0f bytes a second of sound", double(QFileInfo(store).size()) / (double(length) / 1e6));

  const auto search = [&](const std::vector<ArchiveFile>& files, ArchiveSearchStats* stats) {
    std::vector<WallAiring> found;
    QString why;
    [&] {
      QVERIFY2(searchArchive(files, index_, &found, &why, nullptr, stats), qPrintable(why));
    }();
    std::sort(found.begin(), found.end(), [](const WallAiring& x, const WallAiring& y) {
      return x.startWallUs < y.startWallUs;
    });
    return found;
  };
  const ArchiveFile fileA{a, first, canal, first + length};
  const ArchiveFile fileB{b, first + length, canal, first + 2 * length};

  ArchiveSearchStats kept;
  const std::vector<WallAiring> fromPeaks = search({fileA}, &kept);
  QCOMPARE(kept.fromPeaks, 1);
  QCOMPARE(kept.decoded, 0);
  ArchiveSearchStats mixed;
  const std::vector<WallAiring> both = search({fileA, fileB}, &mixed);
  QCOMPARE(mixed.fromPeaks, 1);
  QCOMPARE(mixed.decoded, 1);
  QVERIFY(QFile::remove(store));
  ArchiveSearchStats decoding;
  const std::vector<WallAiring> decoded = search({fileA}, &decoding);
  QCOMPARE(decoding.decoded, 1);

  const auto has = [](const std::vector<WallAiring>& list, qint64 id, int64_t at, int64_t within) {
    return std::any_of(list.begin(), list.end(), [&](const WallAiring& x) {
      return x.pieceId == id && std::llabs(x.startWallUs - at) <= within;
    });
  };
  // Every insertion found at its time; the same airings from peaks as from decoding (a cut-down
  // is found inside its full version either way).
  for (const ac::Insertion& truth : corpus_.insertions)
    QVERIFY(has(fromPeaks, truth.piece + 1, first + int64_t(truth.start * 1e6), 1'000'000));
  QCOMPARE(decoded.size(), fromPeaks.size());
  QCOMPARE(both.size(), 2 * fromPeaks.size());
  for (const WallAiring& x : fromPeaks) {
    QVERIFY2(
        has(decoded, x.pieceId, x.startWallUs, 250'000),
        qPrintable(QStringLiteral("%1 at %2 s").arg(x.pieceId).arg((x.startWallUs - first) / 1e6)));
    QVERIFY(has(both, x.pieceId, x.startWallUs, 250'000));
    QVERIFY(has(both, x.pieceId, x.startWallUs + length, 250'000));  // the decoded second file
  }
}

void TestAiringPeaks::retentionTakesLonePeaks() {
  QTemporaryDir root;
  const QString day = root.path() + QStringLiteral("/2026/03/10");
  QVERIFY(QDir().mkpath(day));
  const auto touch = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
  };
  const QString next = nextDayFolder(day), after = nextDayFolder(next);
  QVERIFY(QDir().mkpath(next));
  QVERIFY(QDir().mkpath(after));
  const QString peaks = day + u'/' + peakFileName(QStringLiteral("5"));
  const QString pastMidnight = next + u'/' + peakFileName(QStringLiteral("5"));
  const QString recorded = after + u'/' + peakFileName(QStringLiteral("5"));
  QVERIFY(touch(day + QStringLiteral("/a.wmv")));
  QVERIFY(touch(day + QStringLiteral("/b.wmv")));
  QVERIFY(touch(peaks));
  QVERIFY(touch(pastMidnight));  // the next day recorded nothing of its own
  QVERIFY(touch(recorded));
  QVERIFY(touch(after + QStringLiteral("/c.wmv")));
  QVERIFY(quorvi::removeClipFile(day + QStringLiteral("/a.wmv")).isEmpty());
  QVERIFY(QFileInfo::exists(peaks));  // a recording of the day is left
  QVERIFY(QFileInfo::exists(pastMidnight));
  QVERIFY(quorvi::removeClipFile(day + QStringLiteral("/b.wmv")).isEmpty());
  QVERIFY(!QFileInfo::exists(peaks));
  QVERIFY(!QFileInfo::exists(pastMidnight));
  QVERIFY(QFileInfo::exists(recorded));  // its recording is still there
  QVERIFY(QFileInfo(day).isDir());       // folders stay
  QVERIFY(QFileInfo(next).isDir());
}

// Peaks that cannot be kept (the recordings' folder is not a folder) are said once, with the
// path and the reason, and said again to be kept once they are.
void TestAiringPeaks::peakProblemTold() {
  QTemporaryDir tmp;
  const QString notAFolder = tmp.filePath(QStringLiteral("gravacoes"));
  {
    QFile f(notAFolder);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  std::mutex m;
  QStringList told;
  LiveMatcher::Settings settings;
  settings.queueBlocks = 4096;
  settings.onPeakProblem = [&](const QString& problem) {
    std::lock_guard lk(m);
    told << problem;
  };
  const auto toldSoFar = [&] {
    std::lock_guard lk(m);
    return told;
  };
  std::vector<float> tone(size_t(kSampleRate) * 20);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] =
        0.3f * float(std::sin(2 * M_PI * (300 + 200 * (i / 4000 % 3)) * double(i) / kSampleRate));
  const int64_t base = localWallUs(10);
  {
    LiveMatcher live(
        std::make_shared<PieceIndex>(), [](const WallAiring&) {}, settings);
    live.keepPeaks(notAFolder, QStringLiteral("TV1"));
    feedSound(live, tone, 0, tone.size() / 2, base);
    QTRY_COMPARE_WITH_TIMEOUT(toldSoFar().size(), 1, 20000);
    QVERIFY2(toldSoFar()[0].contains(notAFolder), qPrintable(toldSoFar()[0]));
    live.keepPeaks(tmp.filePath(QStringLiteral("certo")), QStringLiteral("TV1"));
    feedSound(live, tone, tone.size() / 2, tone.size(), base);
    QTRY_COMPARE_WITH_TIMEOUT(toldSoFar().size(), 2, 20000);
  }
  QVERIFY(toldSoFar()[1].isEmpty());
  QCOMPARE(toldSoFar().size(), 2);  // once each way, not once a record
  std::vector<PeakRecord> records;
  QString error;
  QVERIFY2(readPeakFile(peakDayFolder(tmp.filePath(QStringLiteral("certo")), base) + u'/' +
                            peakFileName(QStringLiteral("TV1")),
                        &records, &error),
           qPrintable(error));
  QVERIFY(!records.empty());
}

QTEST_GUILESS_MAIN(TestAiringPeaks)
#include "tst_airing_peaks.moc"
