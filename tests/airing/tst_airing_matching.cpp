// Recognising registered pieces in generated programme sound: through broadcast-like
// processing, as a stream fed block by block, and through the program's command line.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <random>

#include "airing/decode.h"
#include "airing/matcher.h"
#include "airing/piecelibrary.h"
#include "airingcorpus.h"

using namespace quorvi::airing;
namespace ac = airingcorpus;

namespace {

// Peaks made up at the seam, for a piece and a stream whose every peak is known: about 31 a
// second, every other one below 375 Hz (bass), the others above it.
struct MadeUpSound {
  static constexpr float kBassTop = 24;
  explicit MadeUpSound(uint32_t seed) : rng(seed) {}
  void sound(int from, int to, std::vector<Peak>& out) {
    for (int f = from; f < to; ++f) out.push_back({f, f % 2 ? upper(rng) : bass(rng)});
  }
  std::mt19937 rng;
  std::uniform_real_distribution<float> bass{6, kBassTop - 1}, upper{30, 220};
  std::uniform_real_distribution<double> unit{0, 1};
};

// A stretch of a piece in a made-up stream, `late` frames after where it falls.
struct Stretch {
  double from = 0, to = 0;
  int late = 0;
};

bool addPiece(PieceIndex& index, const QString& name, int frames, const std::vector<Peak>& peaks) {
  PieceInfo info;
  info.name = name;
  info.frames = frames;
  return index.add(info, peaks);
}

// A live matcher fed a made-up stream half a second at a time, up to frame `end`; when each
// airing was told (seconds into the stream; those told only at the end have none).
void matchLive(std::shared_ptr<const PieceIndex> index, const std::vector<Peak>& stream, int end,
               std::vector<Airing>* airings, std::vector<double>* toldAt) {
  Matcher matcher(std::move(index));
  auto next = stream.begin();
  for (int frame = 16; frame <= end; frame += 16) {
    const auto upTo = std::lower_bound(next, stream.end(), frame,
                                       [](const Peak& p, int f) { return p.frame < f; });
    matcher.pushPeaks(std::vector<Peak>(next, upTo), frame, *airings);
    next = upTo;
    toldAt->resize(airings->size(), framesToSeconds(frame));
  }
  matcher.finish(*airings);
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Stretch>)

class TestAiringMatching : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void conditions_data();
  void conditions();
  void liveStream();
  void lookAlikeMusic_data();
  void lookAlikeMusic();
  void joinedLate_data();
  void joinedLate();
  void toldWhileALookAlikeGoesOn();
  void toldWhileItsMusicComesBack_data();
  void toldWhileItsMusicComesBack();
  void commandLine();

 private:
  std::vector<ac::Found> named(const std::vector<Airing>& airings) const {
    std::vector<ac::Found> f;
    for (const Airing& a : airings)
      f.push_back({names_.value(a.piece), a.start, a.end, a.aired, a.score});
    return f;
  }

  QTemporaryDir dir_;
  ac::Corpus corpus_;
  std::shared_ptr<PieceIndex> index_;
  QStringList names_;
};

void TestAiringMatching::initTestCase() {
  if (const QString missing = ac::missingTool(); !missing.isEmpty())
    QFAIL(qPrintable(missing + QStringLiteral(" missing (scripts/install-deps.sh)")));
  ac::CorpusPlan plan;
  plan.seed = 7;
  plan.registered = 8;  // two of them 15-s cut-downs, pieces of one advertiser share a jingle
  plan.distractors = 3;
  plan.programmeSeconds = 240;
  plan.breakEverySeconds = 30;
  plan.cutShortShare = 0.25;
  plan.dir = dir_.path();
  // To look at the corpus after a failure.
  if (qEnvironmentVariableIsSet("QUORVI_TEST_KEEP")) {
    dir_.setAutoRemove(false);
    qInfo("corpus in %s", qPrintable(dir_.path()));
  }
  QString error;
  QVERIFY2(ac::makeCorpus(plan, &corpus_, &error), qPrintable(error));
  index_ = std::make_shared<PieceIndex>();
  for (const ac::Piece& p : corpus_.pieces) {
    if (!p.registered) continue;
    PieceFingerprint fp;
    QVERIFY2(fingerprintFile(p.file, &fp, &error), qPrintable(error));
    PieceInfo info;
    info.name = p.name;
    info.frames = int(secondsToFrames(fp.seconds));
    QVERIFY(index_->add(info, fp.peaks));
    names_ << p.name;
  }
  index_->build();
  // The corpus has what the tests are about.
  int cut = 0, cutDownsAired = 0, distractorsAired = 0;
  for (const ac::Insertion& in : corpus_.insertions) {
    const ac::Piece& p = corpus_.pieces[size_t(in.piece)];
    cut += in.aired < p.seconds - 0.05;
    cutDownsAired += p.fullVersion >= 0;
    distractorsAired += !p.registered;
  }
  QVERIFY(cut > 0);
  QVERIFY(cutDownsAired > 0);
  QVERIFY(distractorsAired > 0);
}

void TestAiringMatching::conditions_data() {
  QTest::addColumn<QString>("condition");
  // The rest of the conditions (louder, quieter, -23 LUFS, less noise) are bench_airing's.
  for (const char* c : {"limpo", "ruido5", "velocidade-2", "wma", "mp2-aac"})
    QTest::newRow(c) << QString::fromLatin1(c);
}

// Every registered airing found under its own name (a cut-down is not its full version),
// nothing else reported, starts within a quarter second, pieces cut short said to be.
void TestAiringMatching::conditions() {
  QFETCH(QString, condition);
  const QString file = ac::conditionFile(dir_.path(), condition);
  double speed = 1;
  QString error;
  QVERIFY2(ac::applyCondition(corpus_, condition, file, &speed, &error), qPrintable(error));
  std::vector<Airing> airings;
  QVERIFY2(matchFile(file, index_, &airings, &error), qPrintable(error));
  QFile::remove(file);
  const ac::Score s = ac::score(corpus_, named(airings), speed);
  QVERIFY2(s.misses.isEmpty(), qPrintable(QStringLiteral("missed: ") + s.misses.join(u',')));
  QVERIFY2(s.falses.isEmpty(), qPrintable(QStringLiteral("false: ") + s.falses.join(u',')));
  QVERIFY2(s.startErrorPercentile(100) <= 0.25,
           qPrintable(QString::number(s.startErrorPercentile(100))));
  QCOMPARE(s.cutShortFlagged, s.cutShort);
  for (const Airing& a : airings) {
    QVERIFY(a.score > 0 && a.score <= 100);
    QVERIFY(a.end > a.start);
    QCOMPARE(a.speed, speed);
  }
}

// Fed in 20-ms blocks as a capture delivers them, the stream gives the same airings as the
// file, each out within 10 s of its end, a piece cut short over a bed that loops on into the
// next piece (which opens with the same jingle) included.
void TestAiringMatching::liveStream() {
  std::vector<float> sound;
  QString error;
  QVERIFY2(decodeSound(corpus_.programme, &sound, &error), qPrintable(error));
  std::vector<Airing> batch;
  QVERIFY(matchFile(corpus_.programme, index_, &batch, &error));
  Matcher live(index_);
  std::vector<Airing> airings;
  const int block = kSampleRate / 50;
  for (size_t at = 0; at < sound.size(); at += size_t(block)) {
    const size_t before = airings.size();
    live.push(sound.data() + at, int(std::min(sound.size() - at, size_t(block))), airings);
    const double now = double(at + size_t(block)) / kSampleRate;
    for (size_t k = before; k < airings.size(); ++k)
      QVERIFY2(now - airings[k].end <= 10.0,
               qPrintable(QStringLiteral("%1 ended at %2 s, out at %3 s")
                              .arg(names_[airings[k].piece])
                              .arg(airings[k].end)
                              .arg(now)));
  }
  live.finish(airings);
  QCOMPARE(airings.size(), batch.size());
  std::sort(airings.begin(), airings.end(),
            [](const Airing& a, const Airing& b) { return a.start < b.start; });
  for (size_t k = 0; k < airings.size(); ++k) {
    QCOMPARE(airings[k].piece, batch[k].piece);
    QVERIFY(std::fabs(airings[k].start - batch[k].start) < 0.05);
  }
}

// Other speech over music with the piece's beat, key and bass line is not the piece; the piece
// itself, right after it, is. Two versions of a spot over the very same bed, both registered,
// are each found as itself.
void TestAiringMatching::lookAlikeMusic_data() {
  QTest::addColumn<bool>("sameBed");              // or only the same beat, key and chords
  QTest::addColumn<bool>("lookAlikeRegistered");  // a version of its own in the library
  QTest::newRow("same chords, piece alone") << false << false;
  QTest::newRow("same bed, both versions") << true << true;
}

void TestAiringMatching::lookAlikeMusic() {
  QFETCH(bool, sameBed);
  QFETCH(bool, lookAlikeRegistered);
  const QString dir = dir_.filePath(QStringLiteral("gemeas%1").arg(sameBed));
  QString pieceFile, twinFile, error;
  QVERIFY2(ac::makeRhythmTwins(dir, sameBed, &pieceFile, &twinFile, &error), qPrintable(error));
  auto index = std::make_shared<PieceIndex>();
  for (const QString& file : {pieceFile, twinFile}) {
    if (file == twinFile && !lookAlikeRegistered) continue;
    PieceFingerprint fp;
    QVERIFY2(fingerprintFile(file, &fp, &error), qPrintable(error));
    PieceInfo info;
    info.name = QFileInfo(file).baseName();
    info.frames = int(secondsToFrames(fp.seconds));
    QVERIFY(index->add(info, fp.peaks));
  }
  index->build();
  // The look-alike, a pause, the piece, a pause.
  std::vector<float> stream;
  for (const QString& file : {twinFile, pieceFile}) {
    std::vector<float> sound;
    QVERIFY2(decodeSound(file, &sound, &error), qPrintable(error));
    stream.insert(stream.end(), sound.begin(), sound.end());
    stream.resize(stream.size() + 2 * kSampleRate, 0.f);
  }
  const QString streamFile = QDir(dir).filePath(QStringLiteral("programa.wav"));
  QVERIFY(ac::writeWav(streamFile, stream, kSampleRate));
  std::vector<Airing> airings;
  QVERIFY2(matchFile(streamFile, index, &airings, &error), qPrintable(error));
  // Each airing as itself, whole, where it started.
  std::vector<std::pair<int, double>> expected{{0, 32.0}};
  if (lookAlikeRegistered) expected.insert(expected.begin(), {1, 0.0});
  QCOMPARE(airings.size(), expected.size());
  for (size_t i = 0; i < airings.size(); ++i) {
    QCOMPARE(airings[i].piece, expected[i].first);
    QVERIFY2(std::fabs(airings[i].start - expected[i].second) < 0.25,
             qPrintable(QString::number(airings[i].start)));
    QVERIFY(airings[i].complete());
  }
}

// Part of a piece after other sound, its beginning not there, is what a bed sharing the
// piece's chords gives: it stands only with most of the piece's peaks above the bass found.
void TestAiringMatching::joinedLate_data() {
  QTest::addColumn<bool>("soundBefore");  // other sound where the piece's beginning would be
  QTest::addColumn<int>("fromSecond");    // where in the piece the stream takes it up
  QTest::addColumn<double>("upperKept");  // share of the piece's peaks above the bass in it
  QTest::addColumn<bool>("reported");
  QTest::newRow("tail after sound, its chords only") << true << 12 << 0.3 << false;
  QTest::newRow("tail after sound, all of it") << true << 12 << 1.0 << true;
  QTest::newRow("tail after silence, its chords only") << false << 12 << 0.3 << true;
  QTest::newRow("whole piece after sound, its chords only") << true << 0 << 0.3 << true;
}

void TestAiringMatching::joinedLate() {
  QFETCH(bool, soundBefore);
  QFETCH(int, fromSecond);
  QFETCH(double, upperKept);
  QFETCH(bool, reported);
  MadeUpSound made(11);
  const int pieceFrames = int(secondsToFrames(30));
  std::vector<Peak> piece;
  made.sound(0, pieceFrames, piece);
  auto index = std::make_shared<PieceIndex>();
  QVERIFY(addPiece(*index, QStringLiteral("peca"), pieceFrames, piece));
  index->build();

  // The piece's frame 0 at stream frame 0; what comes before `fromSecond` is other sound or
  // nothing, and the piece's peaks above the bass not kept are other sound's.
  const int from = int(secondsToFrames(fromSecond));
  std::vector<Peak> stream;
  if (soundBefore) made.sound(0, from, stream);
  for (const Peak& p : piece) {
    if (p.frame < from) continue;
    stream.push_back(p.bin < MadeUpSound::kBassTop || made.unit(made.rng) < upperKept
                         ? p
                         : Peak{p.frame, made.upper(made.rng)});
  }
  made.sound(pieceFrames, pieceFrames + int(secondsToFrames(5)), stream);
  Matcher matcher(index);
  std::vector<Airing> airings;
  matcher.pushPeaks(stream, pieceFrames + int(secondsToFrames(5)), airings);
  matcher.finish(airings);
  QCOMPARE(airings.size(), size_t(reported));
  if (reported) {
    QVERIFY2(std::fabs(airings[0].start - fromSecond) < 1.6,
             qPrintable(QString::number(airings[0].start)));
    QVERIFY(std::fabs(airings[0].end - 30) < 0.5);
  }
}

// Live, a piece cut short is told within 10 s of where it stopped, even when music close to it
// airs soon after (a closing jingle it shares with other pieces, on cue or a beat off).
void TestAiringMatching::toldWhileItsMusicComesBack_data() {
  QTest::addColumn<std::vector<Stretch>>("after");  // of the piece, after the cut at 20 s
  QTest::newRow("a beat off, 3 s after the cut") << std::vector<Stretch>{{23, 30, 6}};
  QTest::newRow("a moment on cue, then a beat off")
      << std::vector<Stretch>{{21.5, 21.8, 0}, {23, 30, 7}};
  QTest::newRow("on cue, after a pause") << std::vector<Stretch>{{24.5, 30, 0}};
}

void TestAiringMatching::toldWhileItsMusicComesBack() {
  QFETCH(std::vector<Stretch>, after);
  MadeUpSound made(17);
  const int pieceFrames = int(secondsToFrames(45));
  std::vector<Peak> piece;
  made.sound(0, pieceFrames, piece);
  auto index = std::make_shared<PieceIndex>();
  QVERIFY(addPiece(*index, QStringLiteral("peca"), pieceFrames, piece));
  index->build();

  // Other sound; the piece from 5 s, its first 20 s; then, where the rest of it would be, other
  // sound but for the stretches of it in `after` (frames later than they fall in the piece).
  std::vector<Stretch> aired{{0, 20, 0}};
  aired.insert(aired.end(), after.begin(), after.end());
  const int at = int(secondsToFrames(5)), end = at + pieceFrames + int(secondsToFrames(15));
  std::vector<Peak> stream;
  made.sound(0, at, stream);
  for (const Peak& p : piece) {  // one a frame
    const double s = framesToSeconds(p.frame);
    const auto on = std::find_if(aired.begin(), aired.end(),
                                 [s](const Stretch& r) { return s >= r.from && s < r.to; });
    stream.push_back({at + p.frame, on == aired.end() ? made.upper(made.rng)
                                                      : piece[size_t(p.frame - on->late)].bin});
  }
  made.sound(at + pieceFrames, end, stream);

  std::vector<Airing> airings;
  std::vector<double> toldAt;
  matchLive(index, stream, end, &airings, &toldAt);
  QCOMPARE(airings.size(), size_t(1));
  QCOMPARE(airings[0].pieceFrom, 0.0);
  QVERIFY2(std::fabs(airings[0].pieceTo - 20) < 0.6,
           qPrintable(QString::number(airings[0].pieceTo)));
  QCOMPARE(toldAt.size(), size_t(1));
  QVERIFY2(toldAt[0] - airings[0].end <= 10,
           qPrintable(QString::number(toldAt[0] - airings[0].end)));
}

// Live, an airing is told within 10 s of its end, even while a longer piece sharing its
// bass line goes on agreeing with what follows it (and is in the end no airing).
void TestAiringMatching::toldWhileALookAlikeGoesOn() {
  MadeUpSound made(5);
  const int shortFrames = int(secondsToFrames(30)), longFrames = int(secondsToFrames(60));
  std::vector<Peak> shortPiece, longPiece;
  made.sound(0, shortFrames, shortPiece);
  made.sound(0, longFrames, longPiece);
  for (size_t i = 0; i < shortPiece.size(); ++i)
    if (shortPiece[i].bin < MadeUpSound::kBassTop) longPiece[i] = shortPiece[i];
  auto index = std::make_shared<PieceIndex>();
  QVERIFY(addPiece(*index, QStringLiteral("curta"), shortFrames, shortPiece));
  QVERIFY(addPiece(*index, QStringLiteral("longa"), longFrames, longPiece));
  index->build();

  // Other sound, the short piece, then the long one's bass line under other sound.
  const int at = int(secondsToFrames(5)), end = at + longFrames + int(secondsToFrames(5));
  std::vector<Peak> stream;
  made.sound(0, at, stream);
  for (const Peak& p : shortPiece) stream.push_back({at + p.frame, p.bin});
  for (const Peak& p : longPiece) {
    if (p.frame < shortFrames) continue;
    stream.push_back({at + p.frame, p.bin < MadeUpSound::kBassTop ? p.bin : made.upper(made.rng)});
  }
  made.sound(at + longFrames, end, stream);

  std::vector<Airing> airings;
  std::vector<double> toldAt;
  matchLive(index, stream, end, &airings, &toldAt);
  QCOMPARE(airings.size(), size_t(1));
  QCOMPARE(airings[0].piece, 0);
  QVERIFY(airings[0].complete());
  QCOMPARE(toldAt.size(), size_t(1));
  QVERIFY2(toldAt[0] - airings[0].end <= 10,
           qPrintable(QString::number(toldAt[0] - airings[0].end)));
}

// quorvi --importar-pecas says what it imported and refused; quorvi --verificar prints
// peca;inicio;fim;pontuacao per airing, read from the catalog the import filled.
void TestAiringMatching::commandLine() {
  QTemporaryDir instance;
  QFile list(instance.filePath(QStringLiteral("lista.csv")));
  QVERIFY(list.open(QIODevice::WriteOnly));
  list.write("arquivo;anunciante;campanha;peca\n");
  int registered = 0;
  for (const ac::Piece& p : corpus_.pieces) {
    if (!p.registered) continue;
    list.write(
        QStringLiteral("%1;%2;%3;%4\n").arg(p.file, p.advertiser, p.campaign, p.name).toUtf8());
    ++registered;
  }
  const ac::Piece& first = corpus_.pieces.front();
  list.write(QStringLiteral("%1;%2;%3;%4\n")
                 .arg(first.file, first.advertiser, first.campaign, first.name)
                 .toUtf8());             // already there
  list.write("nao-existe.wav;X;Y;Z\n");  // no such file
  list.write("so-dois;campos\n");        // a bad line
  list.close();
  QProcess import;
  import.start(QStringLiteral(QUORVI_BINARY),
               {QStringLiteral("--pasta"), instance.path(), QStringLiteral("--importar-pecas"),
                list.fileName()});
  QVERIFY(import.waitForFinished(120000));
  const QString said = QString::fromUtf8(import.readAllStandardOutput());
  QCOMPARE(import.exitCode(), 1);  // something was refused
  QCOMPARE(said.count(QStringLiteral("Importada: ")), registered);
  QCOMPARE(said.count(QStringLiteral("Recusada (linha ")), 3);
  QVERIFY2(said.contains(QStringLiteral("já está na biblioteca")), qPrintable(said));
  QVERIFY2(said.contains(QStringLiteral("arquivo não encontrado")), qPrintable(said));
  QVERIFY2(said.contains(QStringLiteral("%1 importada(s), 3 recusada(s).").arg(registered)),
           qPrintable(said));

  const QString file = ac::conditionFile(dir_.path(), QStringLiteral("wma"));
  double speed = 1;
  QString error;
  QVERIFY2(ac::applyCondition(corpus_, QStringLiteral("wma"), file, &speed, &error),
           qPrintable(error));
  QProcess verify;
  verify.start(QStringLiteral(QUORVI_BINARY),
               {QStringLiteral("--pasta"), instance.path(), QStringLiteral("--verificar"), file});
  QVERIFY(verify.waitForFinished(120000));
  QCOMPARE(verify.exitCode(), 0);
  std::vector<ac::Found> found;
  for (const QString& line :
       QString::fromUtf8(verify.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
    const QStringList f = line.split(u';');
    QCOMPARE(f.size(), 4);
    for (int k = 1; k < 4; ++k)
      QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d$")).match(f[k]).hasMatch(),
               qPrintable(line));  // seconds and score to a tenth
    found.push_back({f[0], f[1].toDouble(), f[2].toDouble(), 1, f[3].toDouble()});
  }
  const ac::Score s = ac::score(corpus_, found, speed);
  QVERIFY2(s.misses.isEmpty() && s.falses.isEmpty(),
           qPrintable(s.misses.join(u',') + u'|' + s.falses.join(u',')));
}

QTEST_GUILESS_MAIN(TestAiringMatching)
#include "tst_airing_matching.moc"
