// Export of a marked stretch: the file is read back with libavformat and its pictures decoded.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "clipkit.h"
#include "media/export/Reencoder.h"
#include "media/player/ClipReader.h"

using quorvi::media::ExportRequest;
using quorvi::media::Reencoder;

// Each slot exports from shared clips that initTestCase makes once in dir_. run drives one
// Reencoder to its finished signal.
class TestExport : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void stretch_data();
  void stretch();
  void cancelKeepsEarlierFile();
  void refused_data();
  void refused();
  void acrossFiles();

 private:
  // Runs one export to its end; returns finished()'s arguments.
  static std::pair<bool, QString> run(const ExportRequest& req);
  QTemporaryDir dir_;
  // Paths of the 20 s clips; every row in stretch_data is counted against their 600 frames,
  // numbered 0 to 599.
  QString asf_, avi_;
};

void TestExport::initTestCase() {
  QVERIFY(dir_.isValid());
  QString error;
  QVERIFY2(clipkit::makeClipPair(dir_.path(), 20, &asf_, &avi_, &error), qPrintable(error));
}

std::pair<bool, QString> TestExport::run(const ExportRequest& req) {
  Reencoder enc;
  QSignalSpy done(&enc, &Reencoder::finished);
  QSignalSpy progress(&enc, &Reencoder::progress);
  // A refused start reports "not started". Otherwise the call waits up to 60 s for finished.
  if (!enc.start(req)) return {false, "not started"};
  if (!done.wait(60'000)) return {false, "timed out"};
  if (done.first().at(0).toBool()) {
    // Progress rises to 100 and ends there.
    int last = -1;
    for (const auto& p : progress) {
      if (p.at(0).toInt() < last) return {false, "progress went back"};
      last = p.at(0).toInt();
    }
    // Also fails when no progress was emitted, since last is then still -1.
    if (last != 100) return {false, "progress did not reach 100"};
  }
  // finished carries success and a message. The message is returned for failures as well, so
  // refused can inspect it.
  return {done.first().at(0).toBool(), done.first().at(1).toString()};
}

void TestExport::stretch_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<qint64>("in");
  QTest::addColumn<qint64>("out");
  QTest::addColumn<QSize>("size");
  QTest::addColumn<bool>("targetExists");
  QTest::addColumn<int>("firstFrame");
  QTest::addColumn<int>("frames");
  // Marks off the keyframes (every 60 frames), so the start must be decoded up to.
  QTest::newRow("asf 10 s") << "asf" << 61LL << 361LL << QSize() << false << 61 << 300;
  // The in frame is included and the out frame is not: frames 75 to 404 make 330. A value of -1
  // means the clip's start or end, and an empty size keeps 320x240.
  QTest::newRow("avi source") << "avi" << 75LL << 405LL << QSize() << false << 75 << 330;
  QTest::newRow("whole clip") << "asf" << -1LL << -1LL << QSize() << false << 0 << 600;
  QTest::newRow("from start") << "avi" << -1LL << 90LL << QSize() << false << 0 << 90;
  // With -1 as out, the export runs to the end: frames 543 to 599, which is 57.
  QTest::newRow("to the end") << "asf" << 543LL << -1LL << QSize() << false << 543 << 57;
  // An out past the 600th frame is clamped, leaving frames 580 to 599.
  QTest::newRow("out past the end") << "asf" << 580LL << 900LL << QSize() << false << 580 << 20;
  QTest::newRow("given size, replaces a file")
      << "avi" << 1LL << 31LL << QSize(160, 120) << true << 1 << 30;
}

void TestExport::stretch() {
  QFETCH(QString, kind);
  QFETCH(qint64, in);
  QFETCH(qint64, out);
  QFETCH(QSize, size);
  QFETCH(bool, targetExists);
  QFETCH(int, firstFrame);
  QFETCH(int, frames);

  // The data tag gives each row its own output file. The name ends in .wmv, but readBack must find
  // the asf container.
  const QString target = dir_.filePath(QStringLiteral("out_%1.wmv").arg(QTest::currentDataTag()));
  if (targetExists) {
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Pre-existing content that a successful export has to replace.
    f.write("earlier");
  }
  ExportRequest req;
  req.source = kind == "asf" ? asf_ : avi_;
  req.output = target;
  req.startFrame = in;
  req.stopFrame = out;
  req.size = size;
  const auto [ok, message] = run(req);
  QVERIFY2(ok, qPrintable(message));
  QVERIFY(message.contains(target));
  // Not left private to its owner, not open to others: the group reads it.
  QCOMPARE(QFileInfo(target).permissions() &
               (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
           QFile::ReadGroup);

  const clipkit::Readback rb = clipkit::readBack(target);
  QVERIFY(rb.opened);
  QCOMPARE(rb.container, QStringLiteral("asf"));
  QCOMPARE(rb.videoCodec, QStringLiteral("wmv2"));
  QCOMPARE(rb.audioCodec, QStringLiteral("wmav2"));
  QCOMPARE(QSize(rb.width, rb.height), size.isEmpty() ? QSize(320, 240) : size);
  QCOMPARE(rb.videoFrames, frames);
  QCOMPARE(rb.firstNumber, firstFrame);
  // Together with the frame count, this pins both ends of the range to the expected numbers.
  QCOMPARE(rb.lastNumber, firstFrame + frames - 1);
  // The output's time starts at 0 whatever the in frame was.
  QVERIFY2(std::abs(rb.firstVideoSec) < 0.001, qPrintable(QString::number(rb.firstVideoSec)));
  // For example, 300 frames at 30 fps give 10 s; the tolerance is one frame.
  const double length = frames / 30.0;
  QVERIFY2(std::abs(rb.lastVideoEndSec - length) <= 1.0 / 30,
           qPrintable(QString::number(rb.lastVideoEndSec)));
  // The header agrees (the sound's priming may start it just before 0).
  QVERIFY2(std::abs(rb.videoDurationSec - length) <= 1.0 / 30,
           qPrintable(QString::number(rb.videoDurationSec)));
  QVERIFY2(std::abs(rb.endSec - length) <= 1.0 / 30, qPrintable(QString::number(rb.endSec)));
  // Sound for the same stretch; the codec adds at most one block of its own at each end.
  const double soundSec = double(rb.audioSamples) / rb.sampleRate;
  // At 44100 Hz, two blocks of 2048 samples allow about 0.093 s.
  QVERIFY2(std::abs(soundSec - length) <= 2 * 2048.0 / rb.sampleRate,
           qPrintable(QString::number(soundSec)));
  // No temporary .part file may remain, hidden ones included.
  QCOMPARE(QDir(dir_.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden), QStringList());
}

void TestExport::cancelKeepsEarlierFile() {
  const QString target = dir_.filePath("cancelled.wmv");
  {
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("earlier");
  }
  Reencoder enc;
  QSignalSpy done(&enc, &Reencoder::finished);
  QSignalSpy progress(&enc, &Reencoder::progress);
  ExportRequest req{asf_, target};
  QVERIFY(enc.start(req));
  QVERIFY(enc.isRunning());
  QVERIFY(!enc.start(req));  // one at a time
  // Waiting for the first progress makes the cancel land while the export is under way, not before
  // it starts.
  QVERIFY(progress.wait(30'000));
  enc.cancel();
  QVERIFY(done.wait(30'000));
  // A cancelled export ends with finished(false).
  QCOMPARE(done.first().at(0).toBool(), false);
  QVERIFY(!enc.isRunning());
  QFile f(target);
  QVERIFY(f.open(QIODevice::ReadOnly));
  // Cancelling leaves the earlier target byte for byte as it was.
  QCOMPARE(f.readAll(), QByteArray("earlier"));
  QCOMPARE(QDir(dir_.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden), QStringList());

  // Destroying a running exporter ends it the same way.
  const QString other = dir_.filePath("abandoned.wmv");
  {
    // Scoped so the destructor runs while the export is still running; afterwards neither the
    // output nor a .part file may exist.
    Reencoder gone;
    QVERIFY(gone.start({asf_, other}));
  }
  QVERIFY(!QFile::exists(other));
  QCOMPARE(QDir(dir_.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden), QStringList());
}

void TestExport::refused_data() {
  QTest::addColumn<QString>("source");
  QTest::addColumn<qint64>("in");
  QTest::addColumn<qint64>("out");
  QTest::addColumn<QString>("mentions");
  // The source "asf" stands for the 20 s clip. The other rows give a path that does not exist, no
  // path, an out before the in, and an in past frame 599.
  QTest::newRow("missing source") << "/nonexistent/clip.asf" << -1LL << -1LL
                                  << "/nonexistent/clip.asf";
  QTest::newRow("no source") << "" << -1LL << -1LL << "nenhum clipe";
  QTest::newRow("out before in") << "asf" << 300LL << 200LL << "fim do trecho";
  QTest::newRow("in past the end") << "asf" << 900LL << -1LL << "fora do clipe";
}

void TestExport::refused() {
  QFETCH(QString, source);
  QFETCH(qint64, in);
  QFETCH(qint64, out);
  QFETCH(QString, mentions);
  const QString target = dir_.filePath("refused.wmv");
  ExportRequest req{source == "asf" ? asf_ : source, target, in, out};
  const auto [ok, message] = run(req);
  QVERIFY(!ok);
  QVERIFY2(message.contains(mentions), qPrintable(message));
  // A refused export never creates the target.
  QVERIFY(!QFile::exists(target));
}

// Three files cut from one numbered clip at its keyframes (4 s each), as a recording's segments.
static QStringList splitIntoSegments(const QString& clip, const QString& dir) {
  QString error;
  const QString pattern = dir + QStringLiteral("/seg%d.asf");
  // Copies the streams without re-encoding. The segment muxer cuts at keyframes, which come every
  // 60 frames (2 s), so 4 s pieces of a 12 s clip give three files. Resetting timestamps starts
  // each file at 0, like a recording's segments.
  if (!clipkit::runFfmpeg({"-i", clip, "-c", "copy", "-f", "segment", "-segment_time", "4",
                           "-reset_timestamps", "1", pattern},
                          &error))
    return {};
  // The names are returned without checking that the files exist; the caller checks them.
  return {dir + "/seg0.asf", dir + "/seg1.asf", dir + "/seg2.asf"};
}

// The top band where the channel and time are burned in: its luma, picture by picture.
static QList<QByteArray> topBands(const QString& path, int frames) {
  quorvi::media::ClipReader reader;
  QList<QByteArray> bands;
  // If the file cannot be opened, the list is empty.
  if (!reader.open(path, false, nullptr)) return bands;
  quorvi::media::FramePtr frame = quorvi::media::makeFrame();
  double at = 0;
  // Reading stops at the first item that is not a video frame, or after the requested number of
  // pictures.
  while (bands.size() < frames && reader.next(frame.get(), &at) == decltype(reader)::Item::Video) {
    QByteArray band;
    // Copies width bytes from each of the top tenth of the luma plane's rows.
    for (int y = 0; y < frame->height / 10; ++y)
      band.append(reinterpret_cast<const char*>(frame->data[0] + y * frame->linesize[0]),
                  frame->width);
    bands.append(band);
  }
  return bands;
}

// Where a burned-in picture differs clearly from the same picture without it: the text.
static QByteArray textMask(const QByteArray& burned, const QByteArray& plain) {
  QByteArray mask(burned.size(), 0);
  for (qsizetype i = 0; i < burned.size() && i < plain.size(); ++i)
    mask[i] = std::abs(int(uchar(burned[i])) - int(uchar(plain[i]))) > 40 ? 1 : 0;
  return mask;
}

// A range over three files is one file with exactly the range's pictures, in order, gapless,
// and the sound of the same length.
void TestExport::acrossFiles() {
  // A 12 s clip: 360 frames, numbered 0 to 359, with keyframes every 60.
  const QString numbered = QDir(dir_.path()).filePath("numbered12.asf");
  QString error;
  if (!QFile::exists(numbered)) {
    const QString made = clipkit::makeNumberedClip(dir_.path(), "asf", 12, &error);
    QVERIFY2(!made.isEmpty(), qPrintable(error));
    // Kept under a name of its own, so a later run finds it here and does not make it again.
    QVERIFY(QFile::rename(made, numbered));
  }
  QTemporaryDir segments;
  const QStringList files = splitIntoSegments(numbered, segments.path());
  QCOMPARE(files.size(), 3);
  for (const QString& f : files) QVERIFY2(QFile::exists(f), qPrintable(f));

  const QDateTime start(QDate(2026, 12, 9), QTime(14, 2, 10));
  QList<QByteArray> plainBands;
  // The plain export runs first; its bands are the reference that the stamped run is compared
  // against.
  for (const QString& burnIn : {QString(), QStringLiteral("CANAL 1")}) {
    ExportRequest req;
    req.output = dir_.filePath(burnIn.isEmpty() ? "range.wmv" : "range_stamped.wmv");
    // Takes frame 61 to the end of the first file, all of the second, and frames 0 to 44 of the
    // third. Each piece's wall time is 4 s after the previous one, matching the segment length.
    req.pieces = {{files[0], 61, -1, start},
                  {files[1], -1, -1, start.addSecs(4)},
                  {files[2], 0, 45, start.addSecs(8)}};
    req.burnInText = burnIn;
    const auto [ok, message] = run(req);
    QVERIFY2(ok, qPrintable(message));

    const clipkit::Readback rb = clipkit::readBack(req.output);
    QVERIFY(rb.opened);
    // Each picture of the range once, in order: the numbers run on without a hole.
    const clipkit::Readback seg0 = clipkit::readBack(files[0]), seg1 = clipkit::readBack(files[1]),
                            seg2 = clipkit::readBack(files[2]);
    // Counted from the segments as read back. With 120 frames each, this is 59 + 120 + 45 = 224.
    const int frames = (seg0.videoFrames - 61) + seg1.videoFrames + 45;
    QCOMPARE(rb.videoFrames, frames);
    QCOMPARE(rb.firstNumber, seg0.firstNumber + 61);
    // Frame 45 is excluded, so the last number shown is that of the third file's frame 44.
    QCOMPARE(rb.lastNumber, seg2.firstNumber + 44);
    QCOMPARE(rb.lastNumber - rb.firstNumber + 1, frames);
    const double length = frames / 30.0;
    QVERIFY2(std::abs(rb.lastVideoEndSec - length) <= 1.0 / 30,
             qPrintable(QString::number(rb.lastVideoEndSec)));
    const double soundSec = double(rb.audioSamples) / rb.sampleRate;
    QVERIFY2(std::abs(soundSec - length) <= 2 * 2048.0 / rb.sampleRate,
             qPrintable(QString::number(soundSec)));

    const QList<QByteArray> bands = topBands(req.output, 4);
    QCOMPARE(bands.size(), 4);
    if (burnIn.isEmpty()) {
      plainBands = bands;
      continue;
    }
    // Text on every picture, and a different text on each (the time has milliseconds).
    QList<QByteArray> masks;
    for (int i = 0; i < 4; ++i) {
      masks.append(textMask(bands[i], plainBands[i]));
      // More than 50 changed samples in the band means the text is actually drawn on that picture.
      QVERIFY(masks[i].count(char(1)) > 50);
    }
    for (int i = 1; i < 4; ++i) QVERIFY(masks[i] != masks[i - 1]);
  }
}

QTEST_MAIN(TestExport)
#include "tst_export.moc"
