// Live matching on the real test device: the fault switch's "peca:S:ARQUIVO" plays a registered
// piece in place of the tone, the sound goes through the tap's bounded ring to the live
// matcher's worker, and the airing comes back on the wall clock.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <mutex>

#include "airing/livematcher.h"
#include "airing/piecelibrary.h"
#include "airingcorpus.h"
#include "media/CaptureSource.h"
#include "media/SoundTap.h"
#include "media/TestDeviceFaults.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

using namespace quorvi::airing;
using quorvi::media::TestDeviceFaults;
namespace ac = airingcorpus;

namespace {

// Hands the device's sound to the live matcher, as the engine's tap does, until `until_us`.
class ToMatcher final : public quorvi::media::CaptureSink {
 public:
  // The base is the wall-clock time of the capture's time 0, and the until value is the capture
  // time at which feeding stops.
  ToMatcher(LiveMatcher* live, int64_t baseWallUs, int64_t untilUs)
      : live_(live), base_(baseWallUs), until_(untilUs) {}
  void onVideo(const AVFrame*, int64_t) override {}
  // Each block's capture time is shifted by the base to get wall time. The first block at or past
  // the until value only sets done, so the matcher sees exactly the first until microseconds of
  // sound. Passing extended_data hands every channel plane over.
  void onAudio(const AVFrame* f, int64_t t_us) override {
    if (t_us >= until_) {
      done_ = true;
      return;
    }
    live_->push(f->extended_data, f->nb_samples, f->format, f->sample_rate,
                f->ch_layout.nb_channels, base_ + t_us);
  }
  // A failed source also sets done, so the test's wait ends at once instead of running to its
  // timeout.
  void onSourceFailed(const QString&) override { done_ = true; }
  bool done() const { return done_; }

 private:
  LiveMatcher* live_;
  int64_t base_, until_;
  // This is atomic because the source's callbacks set it while the test thread polls done().
  std::atomic<bool> done_{false};
};

}  // namespace

class TestAiringLive : public QObject {
  Q_OBJECT

 private slots:
  void faultItem_data();
  void faultItem();
  void tapDropsWhenFull();
  void piecePicture();
  void deviceToAiring();
};

// In "colon in path", items are separated by commas, and everything after the second colon of a
// piece item is the file, so the colon in "/srv/x:y.mp4" stays part of it. Both an empty file and
// a negative time make parse fail.
void TestAiringLive::faultItem_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<QString>("file");
  QTest::newRow("piece") << "peca:2.5:/tmp/a.wav" << true << "/tmp/a.wav";
  QTest::newRow("colon in path") << "travar:1:2,peca:0:/srv/x:y.mp4" << true << "/srv/x:y.mp4";
  QTest::newRow("no file") << "peca:3:" << false << "";
  QTest::newRow("negative") << "peca:-1:/a.wav" << false << "";
}

void TestAiringLive::faultItem() {
  QFETCH(QString, text);
  QFETCH(bool, valid);
  QFETCH(QString, file);
  TestDeviceFaults faults;
  const auto origin = TestDeviceFaults::Clock::now();
  QCOMPARE(faults.parse(text, origin), valid);
  TestDeviceFaults::Piece piece;
  // Ten seconds after the origin, a piece starting at 0 s or 2.5 s is already on, so pieceAt
  // agrees with parse. One second before the origin, no piece is on yet.
  QCOMPARE(faults.pieceAt(origin + std::chrono::seconds(10), &piece), valid);
  if (!valid) return;
  QCOMPARE(piece.file, file);
  QVERIFY(!faults.pieceAt(origin - std::chrono::seconds(1), &piece));
}

// Ten 960-frame blocks are offered to a tap that holds four. The first four are kept and the other
// six are only counted as dropped; nothing already queued is pushed out, so the front still has
// wallUs 0.
void TestAiringLive::tapDropsWhenFull() {
  quorvi::media::SoundTap tap(4, 4096);
  std::vector<int16_t> pcm(960 * 2, 1000);
  const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(pcm.data())};
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += tap.offer(planes, 960, AV_SAMPLE_FMT_S16, 48000, 2, i);
  QCOMPARE(taken, 4);
  QCOMPARE(tap.dropped(), uint64_t(6));
  QCOMPARE(tap.offer(planes, 4096, AV_SAMPLE_FMT_S16, 48000, 2, 0), false);  // too big a block
  quorvi::media::SoundTap::Block b;
  QVERIFY(tap.front(&b));
  QCOMPARE(b.wallUs, int64_t(0));
  // The block holds the samples as offered, so sample 5 is still 1000.
  QCOMPARE(reinterpret_cast<const int16_t*>(b.planes[0])[5], int16_t(1000));
  tap.pop();
  QVERIFY(tap.front(&b));
  QCOMPARE(b.wallUs, int64_t(1));
  // Popping one block frees exactly one slot, so the offer that was refused earlier for lack of
  // room is now taken.
  QVERIFY(tap.offer(planes, 960, AV_SAMPLE_FMT_S16, 48000, 2, 4));  // room again
}

// A piece with a picture shows it in place of the test picture, then the test picture again.
void TestAiringLive::piecePicture() {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("vermelho.mp4"));
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("color=c=red:s=160x120:r=30:d=2"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=frequency=600:duration=2"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), file});
  QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
  // This sink records the mean of V (data[2]) per frame. For 4:2:0 frames, the half-width,
  // half-height loop covers the whole V plane. It stops at the first frame past 3 s of capture
  // time.
  struct Pictures final : quorvi::media::CaptureSink {
    std::vector<int> v;  // mean V (red shows high) per frame
    std::atomic<bool> done{false};
    void onVideo(const AVFrame* f, int64_t t_us) override {
      if (t_us > 3'000'000) {
        done = true;
        return;
      }
      long sum = 0;
      for (int y = 0; y < f->height / 2; ++y)
        for (int x = 0; x < f->width / 2; ++x) sum += f->data[2][y * f->linesize[2] + x];
      v.push_back(int(sum / (f->height / 2 * (f->width / 2))));
    }
    void onAudio(const AVFrame*, int64_t) override {}
    void onSourceFailed(const QString&) override { done = true; }
  } sink;
  // The fault switch is a shared instance, so it is cleared before and after the test to keep its
  // piece out of other tests. The piece is added at now, so it plays from the start.
  TestDeviceFaults& faults = TestDeviceFaults::instance();
  faults.clear();
  faults.addPiece(file, TestDeviceFaults::Clock::now());
  quorvi::media::TestSourceConfig config;
  // Unpaced, the 3 s of capture run as fast as frames can be made.
  config.paced = false;
  config.input = 1;  // a test picture with little red
  auto source = quorvi::media::makeTestSource(config);
  QString error;
  QVERIFY(source->start(&sink, &error));
  QTRY_VERIFY_WITH_TIMEOUT(sink.done.load(), 30000);
  source->stop();
  faults.clear();
  QVERIFY(sink.v.size() > 80);
  // Frame 10 falls within the 2-s red clip. The last frame, past 3 s, is the test picture again.
  QVERIFY2(sink.v[10] > 200, qPrintable(QString::number(sink.v[10])));  // red: V about 240
  QVERIFY2(sink.v.back() < 200, qPrintable(QString::number(sink.v.back())));
}

void TestAiringLive::deviceToAiring() {
  if (const QString missing = ac::missingTool(); !missing.isEmpty())
    QFAIL(qPrintable(missing + QStringLiteral(" missing (scripts/install-deps.sh)")));
  QTemporaryDir dir;
  ac::CorpusPlan plan;
  plan.registered = 4;  // the fourth is a 10-s piece
  plan.distractors = 0;
  plan.programmeSeconds = 5;
  plan.dir = dir.path();
  ac::Corpus corpus;
  QString error;
  QVERIFY2(ac::makeCorpus(plan, &corpus, &error), qPrintable(error));
  const ac::Piece& piece = corpus.pieces[3];
  QCOMPARE(piece.seconds, 10.0);
  // Only the fourth corpus piece goes into the index, so it is piece 0 there, as the check below
  // expects.
  auto index = std::make_shared<PieceIndex>();
  PieceFingerprint fp;
  QVERIFY2(fingerprintFile(piece.file, &fp, &error), qPrintable(error));
  PieceInfo info;
  info.name = piece.name;
  QVERIFY(index->add(info, fp.peaks));
  index->build();

  std::mutex m;
  std::vector<WallAiring> airings;
  LiveMatcher::Settings settings;
  settings.queueBlocks = 2048;                 // the device runs unpaced, faster than the worker
  const int64_t base = 1'800'000'000'000'000;  // the wall clock of the capture's time 0
  {
    LiveMatcher live(
        index,
        [&](const WallAiring& a) {
          std::lock_guard lk(m);
          airings.push_back(a);
        },
        settings);
    TestDeviceFaults& faults = TestDeviceFaults::instance();
    faults.clear();
    faults.addPiece(piece.file, TestDeviceFaults::Clock::now());
    quorvi::media::TestSourceConfig config;
    config.video = false;
    config.paced = false;
    auto source = quorvi::media::makeTestSource(config);
    // Feeding stops at 25 s of capture time, well after the 10-s piece ends.
    ToMatcher sink(&live, base, 25'000'000);
    QVERIFY(source->start(&sink, &error));
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 30000);
    source->stop();
    faults.clear();
    // No drops is expected only because queueBlocks was raised to 2048 above.
    QCOMPARE(live.dropped(), uint64_t(0));
  }  // the worker matches what is queued, then ends
  // The matcher is destroyed when the block closes, so its worker has finished and airings is read
  // here without the lock.
  QCOMPARE(airings.size(), size_t(1));
  const WallAiring& a = airings.front();
  QCOMPARE(a.airing.piece, 0);
  // The piece starts at capture time 0, so its airing should start within 100 ms of the base. Its
  // end should fall within 300 ms of base plus 10 s.
  QVERIFY2(std::llabs(a.startWallUs - base) <= 100'000,
           qPrintable(QString::number(a.startWallUs - base)));
  QVERIFY2(std::llabs(a.endWallUs - (base + 10'000'000)) <= 300'000,
           qPrintable(QString::number(a.endWallUs - base)));
  QVERIFY(a.airing.complete());
}

QTEST_GUILESS_MAIN(TestAiringLive)
#include "tst_airing_live.moc"
