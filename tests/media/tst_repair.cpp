// Segments the real engine left open when it was killed are repaired in place; complete files and
// files with nothing to save are left exactly as they are.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "core/tdm.h"
#include "killed.h"
#include "media/FfmpegPtr.h"
#include "media/Grabber.h"
#include "media/recovery/SegmentRepair.h"
#include "media/recovery/StartupRecovery.h"
#include "probe.h"

using namespace quorvi::media;

namespace {

QByteArray hashOf(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result();
}

QString copyInto(const QString& from, const QString& folder, qint64 keepBytes = -1) {
  const QString to = QDir(folder).filePath(QFileInfo(from).fileName());
  QFile::copy(from, to);
  if (keepBytes >= 0) QFile::resize(to, keepBytes);
  return to;
}

// Where the first packet starts: what lies before is the header alone.
qint64 firstPacketOffset(const QString& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return -1;
  InputFormatPtr in(raw);
  PacketPtr pkt = makePacket();
  return av_read_frame(in.get(), pkt.get()) >= 0 ? pkt->pos : -1;
}

// What a player meets decoding every frame; empty when it meets nothing wrong.
QString decodeErrors(const QString& path) {
  QProcess ff;
  ff.start(QStringLiteral("ffmpeg"), {"-v", "error", "-nostdin", "-i", path, "-f", "null", "-"});
  if (!ff.waitForFinished(60000)) return QStringLiteral("ffmpeg did not finish");
  return ff.exitCode() == 0 ? QString::fromLocal8Bit(ff.readAllStandardError())
                            : QStringLiteral("ffmpeg exit %1").arg(ff.exitCode());
}

int filesIn(const QString& folder) {
  return int(QDir(folder).entryList(QDir::Files | QDir::Hidden).size());
}

// What every repaired file must show: the frames and sound that were readable before, from 0 in
// order, a header that tells its length, and a player that decodes it without a complaint.
void verifyRepaired(const QString& path, const FileProbe& before, const SegmentRepair& r,
                    int maxLost, bool avi) {
  QVERIFY2(r.repaired(), qPrintable(r.why));
  QVERIFY(!segmentNeedsRepair(path));
  const FileProbe after = probeFile(path);
  QVERIFY(after.opened);
  QVERIFY2(
      after.video.packets >= before.video.packets - maxLost,
      qPrintable(QStringLiteral("%1 of %2").arg(after.video.packets).arg(before.video.packets)));
  for (int k = 0; k < after.video.frameIndex.size(); ++k) QCOMPARE(after.video.frameIndex[k], k);
  QVERIFY(after.video.firstIsKey);
  QCOMPARE(after.audio.codec, before.audio.codec);
  QVERIFY(after.audio.samples >= before.audio.samples - (avi ? 1600 : 2048) * maxLost);
  QCOMPARE(after.audio.primers, before.audio.primers);
  // The length counts from the sound primer that may sit before 0, as in every file the
  // recorder closes itself.
  const double frames = after.video.packets / 30.0;
  const double lead = -r.firstPacket_us / 1e6;
  QVERIFY(lead >= 0 && lead < 0.05);
  QVERIFY2(
      qAbs(after.durationSec - lead - frames) <= 1 / 30.0,
      qPrintable(QStringLiteral("%1 s for %2 s of frames").arg(after.durationSec).arg(frames)));
  QCOMPARE(r.videoFrames, after.video.packets);
  QCOMPARE(r.audioSamples, after.audio.samples);
  QVERIFY(qAbs(r.duration_us / 1e6 - after.durationSec) < 1e-3);
  QVERIFY(qAbs(r.lastPacket_us / 1e6 - frames) <= 2 / 30.0);
  const QString errors = decodeErrors(path);
  QVERIFY2(errors.isEmpty(), qPrintable(errors));
  qInfo("%s: %lld frames, %lld samples, %.3f s; %s", QTest::currentDataTag(), qint64(r.videoFrames),
        qint64(r.audioSamples), r.duration_us / 1e6, qPrintable(r.why));
}

}  // namespace

class TstMediaRepair : public QObject {
  Q_OBJECT
  QTemporaryDir recordings_;
  QStringList asf_, avi_;  // one closed segment, then the open one

 private slots:
  void initTestCase();
  void brokenSegmentIsRepaired_data();
  void brokenSegmentIsRepaired();
  void fullDisk_data();
  void fullDisk();
  void completeSegmentIsLeftAlone_data();
  void completeSegmentIsLeftAlone();
  void nothingToSaveIsLeftAlone_data();
  void nothingToSaveIsLeftAlone();
  void startupFindsWhatTheCatalogLacks();
};

void TstMediaRepair::initTestCase() {
  QVERIFY(recordings_.isValid());
  for (bool avi : {false, true}) {
    const QString folder = recordings_.filePath(avi ? "avi" : "asf");
    QVERIFY(QDir().mkpath(folder));
    QStringList& files = avi ? avi_ : asf_;
    // Killed a few tenths of a second into the second segment (the sound makes the AVI bigger).
    files = recordAndKill(folder, avi, 3, 1, (avi ? 160 : 24) * 1024);
    QCOMPARE(files.size(), 2);
  }
}

void TstMediaRepair::brokenSegmentIsRepaired_data() {
  QTest::addColumn<bool>("avi");
  QTest::addColumn<double>("cutAt");  // of the closed segment's length; 0: the killed open file
  QTest::addColumn<int>("maxLost");   // frames the cut may go through
  QTest::newRow("asf killed") << false << 0.0 << 0;
  QTest::newRow("avi killed") << true << 0.0 << 0;
  QTest::newRow("asf cut mid-file") << false << 0.61 << 1;
  QTest::newRow("avi cut mid-file") << true << 0.61 << 1;
}

void TstMediaRepair::brokenSegmentIsRepaired() {
  QFETCH(bool, avi);
  QFETCH(double, cutAt);
  QFETCH(int, maxLost);
  const QStringList& files = avi ? avi_ : asf_;
  QTemporaryDir dir;
  const QString path =
      cutAt > 0 ? copyInto(files[0], dir.path(), qint64(QFileInfo(files[0]).size() * cutAt))
                : copyInto(files[1], dir.path());
  const FileProbe before = probeFile(path);
  QVERIFY(before.opened && before.video.packets > 10);
  QString why;
  QVERIFY(segmentNeedsRepair(path, &why));
  QVERIFY(!why.isEmpty());

  const SegmentRepair r = repairSegment(path);
  verifyRepaired(path, before, r, maxLost, avi);
  if (QTest::currentTestFailed()) return;
  QCOMPARE(filesIn(dir.path()), 1);  // no copy left beside it

  // Once repaired, a second pass has nothing to do.
  const QByteArray repaired = hashOf(path);
  QCOMPARE(repairSegment(path).outcome, RepairOutcome::Complete);
  QCOMPARE(hashOf(path), repaired);
}

void TstMediaRepair::fullDisk_data() {
  QTest::addColumn<bool>("avi");
  QTest::newRow("asf") << false;
  QTest::newRow("avi") << true;
}

// The recorder fills a small volume to the last byte: repairing fails, touching nothing, until
// room is made; then it succeeds.
void TstMediaRepair::fullDisk() {
  QFETCH(bool, avi);
  QTemporaryDir dir;
  SmallVolume volume(dir.path());
  if (!volume.skipped().isEmpty()) QSKIP(qPrintable(volume.skipped()));
  const QString filler = volume.filler();
  const QString rec = dir.filePath("rec");
  {
    Grabber g;
    QSignalSpy full(&g, &Grabber::OnDiskFull);
    setUpFillingRecording(g, rec, avi);
    QVERIFY(g.StartRecording());
    QVERIFY(full.wait(30000));
    g.StopRecording();
    g.StopPreview();
    g.WaitForFinalisedFiles();
  }
  const QStringList files = QDir(rec).entryList(QDir::Files, QDir::Name);
  QVERIFY(!files.isEmpty());
  const QString path = QDir(rec).filePath(files.last());
  QVERIFY(segmentNeedsRepair(path));
  const FileProbe before = probeFile(path);
  QVERIFY(before.opened && before.video.packets > 0);

  // No room for the repaired copy: the original stays exactly as it is.
  const QByteArray original = hashOf(path);
  const SegmentRepair noRoom = repairSegment(path);
  QCOMPARE(noRoom.outcome, RepairOutcome::WriteFailed);
  qInfo("%s, disk full: %s", QTest::currentDataTag(), qPrintable(noRoom.why));
  QCOMPARE(hashOf(path), original);
  QCOMPARE(filesIn(rec), files.size());

  QVERIFY(QFile::remove(filler));
  verifyRepaired(path, before, repairSegment(path), 1, avi);
  QCOMPARE(filesIn(rec), files.size());
}

void TstMediaRepair::completeSegmentIsLeftAlone_data() {
  QTest::addColumn<bool>("avi");
  QTest::newRow("asf") << false;
  QTest::newRow("avi") << true;
}

void TstMediaRepair::completeSegmentIsLeftAlone() {
  QFETCH(bool, avi);
  QTemporaryDir dir;
  const QString path = copyInto((avi ? avi_ : asf_)[0], dir.path());
  const QByteArray original = hashOf(path);
  QVERIFY(!segmentNeedsRepair(path));
  const SegmentRepair r = repairSegment(path);
  QCOMPARE(r.outcome, RepairOutcome::Complete);
  QCOMPARE(r.videoFrames, 90);
  QCOMPARE(r.audioSamples, probeFile(path).audio.samples);
  QCOMPARE(hashOf(path), original);
  QCOMPARE(filesIn(dir.path()), 1);
}

void TstMediaRepair::nothingToSaveIsLeftAlone_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("empty") << "empty";
  QTest::newRow("garbage") << "garbage";
  QTest::newRow("asf header only") << "asf";
  QTest::newRow("avi header only") << "avi";
}

void TstMediaRepair::nothingToSaveIsLeftAlone() {
  QFETCH(QString, kind);
  QTemporaryDir dir;
  QString path;
  if (kind == "asf" || kind == "avi") {
    const QString from = (kind == "avi" ? avi_ : asf_)[1];
    const qint64 header = firstPacketOffset(from);
    QVERIFY(header > 0);
    path = copyInto(from, dir.path(), header);
  } else {
    path = dir.filePath("qrv000001.asf");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QByteArray bytes(kind == "garbage" ? 256 * 1024 : 0, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919 + (i >> 5)) & 0xff);
    f.write(bytes);
  }
  const QByteArray original = hashOf(path);
  QVERIFY(segmentNeedsRepair(path));
  const SegmentRepair r = repairSegment(path);
  QCOMPARE(r.outcome, RepairOutcome::Unrepairable);
  QVERIFY(!r.why.isEmpty());
  QCOMPARE(hashOf(path), original);
  QCOMPARE(filesIn(dir.path()), 1);
  qInfo("%s: %s", QTest::currentDataTag(), qPrintable(r.why));
}

// At start, in the newest day folder: a file no row names (left open by a kill) is made whole. A
// cataloged file is left byte for byte as it is, whether complete, reported unfinished (a full
// disk refused its index) or truncated in place after it was cataloged; a file already
// recovered is not found again.
void TstMediaRepair::startupFindsWhatTheCatalogLacks() {
  QTemporaryDir dir;
  const QString root = dir.filePath("rec");
  const QString day = root + "/2026/12/13";
  QVERIFY(QDir().mkpath(day));
  const QString complete = copyInto(asf_[0], day);
  const QString unfinished = QDir(day).filePath("qrv000002.asf");
  QVERIFY(QFile::copy(asf_[1], unfinished));
  const QString uncataloged = QDir(day).filePath("qrv000003.asf");
  QVERIFY(QFile::copy(asf_[1], uncataloged));
  // Cataloged whole, then cut in the middle of a packet: a repair would drop its torn end.
  const QString truncated = QDir(day).filePath("qrv000004.asf");
  QVERIFY(QFile::copy(asf_[0], truncated));
  {
    QFile f(truncated);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.resize(f.size() / 2 + 7));
  }
  QVERIFY(segmentNeedsRepair(truncated));
  const QString database = dir.filePath("data.db");
  {
    quorvi::TDM dm(database);
    dm.sql_clips->Open();
  }
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "catalog");
    db.setDatabaseName(database);
    QVERIFY(db.open());
    QSqlQuery q(db);
    for (const QString& file : {complete, unfinished, truncated}) {
      q.prepare(
          "insert into sql_clips (data, inicio, fim, arquivo) values "
          "('2026-12-13 00:00:00', '2026-12-13 10:00:03', '2026-12-13 10:00:06', ?)");
      q.addBindValue(file);
      QVERIFY(q.exec());
      const qint64 clip = q.lastInsertId().toLongLong();
      q.prepare(
          "insert into segmentos (id_clip, arquivo, inicio, estado) values "
          "(?, ?, '2026-12-13 10:00:00', ?)");
      q.addBindValue(clip);
      q.addBindValue(file);
      q.addBindValue(file == unfinished ? "parcial" : "completo");
      QVERIFY(q.exec());
    }
  }
  QSqlDatabase::removeDatabase("catalog");
  QHash<QString, QByteArray> before;
  for (const QString& file : {complete, unfinished, truncated}) before[file] = hashOf(file);

  QString error;
  const QList<RecoveredSegment> found = recoverUnknownSegments({root}, database, {}, &error);
  QVERIFY2(error.isEmpty(), qPrintable(error));
  QCOMPARE(found.size(), 1);
  QCOMPARE(found[0].path, uncataloged);
  QVERIFY2(found[0].repair.repaired(), qPrintable(found[0].repair.why));
  QVERIFY(found[0].inicio.isValid() && found[0].fim > found[0].inicio);
  QCOMPARE(found[0].inicio.msecsTo(found[0].fim), found[0].repair.duration_us / 1000);
  for (const QString& file : {complete, unfinished, truncated})
    QCOMPARE(hashOf(file), before[file]);
  QCOMPARE(filesIn(day), 4);  // no repaired copy beside them either
  // Rows waiting in the journal count as known too.
  QVERIFY(recoverUnknownSegments({root}, database, {uncataloged}, &error).isEmpty());
}

int main(int argc, char** argv) {
  const int child = runKilledRecordingChild(argc, argv);
  if (child >= 0) return child;
  QGuiApplication app(argc, argv);
  TstMediaRepair test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_repair.moc"
