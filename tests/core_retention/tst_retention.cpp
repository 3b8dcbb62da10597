/*
 * Tests the free-space retention code: parsing the minimum-free-space setting into a
 * FreeSpaceFloor, planFreeSpace's choice of clips to delete, holds that protect clips in a real
 * catalog, and the disk queries reclaimableBytes and statDiskShare. The plan cases give
 * planFreeSpace in-memory RetentionClip lists. heldClipsSurviveDeletion builds a TDM database in a
 * temporary folder and writes one file per row, so it can check rows and files together after
 * deleteVisibleClips. Holds are stored through the catalog's connection name, so setClipHold,
 * setDayHold, readHolds and isHeld all read and write the same place.
 */
#include <unistd.h>

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include "core/diskspace.h"
#include "core/error.h"
#include "core/holds.h"
#include "core/retention.h"
#include "core/tdm.h"

using namespace quorvi;

// Registering the list type lets QTest use QList<RetentionClip> as a data column in plan_data.
Q_DECLARE_METATYPE(QList<RetentionClip>)

class RetentionTest : public QObject {
  Q_OBJECT

 private slots:
  void floorSetting_data();
  void floorSetting();
  void plan_data();
  void plan();
  void heldClipsSurviveDeletion();
  void reclaimableOnlyOnTheVolume();
};

void RetentionTest::floorSetting_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<qint64>("bytesOn1TB");  // -1: the text is refused
  QTest::addColumn<QString>("stored");
  // Units are decimal, so tb is 10^12 bytes. bytesOn1TB is the floor computed for a 1 TB volume,
  // so a percent row becomes a fraction of tb: 12.5% gives tb / 8 = 125,000,000,000.
  const qint64 tb = 1'000'000'000'000;
  // An absent value, zero, and a blank-padded "0GB" all mean the floor is off, and each is stored
  // as empty text.
  QTest::newRow("absent") << "" << qint64(0) << "";
  QTest::newRow("zero") << "0" << qint64(0) << "";
  QTest::newRow("zero GB") << " 0GB " << qint64(0) << "";
  QTest::newRow("20GB") << "20GB" << qint64(20'000'000'000) << "20GB";
  QTest::newRow("lower case, blank") << "20 gb" << qint64(20'000'000'000) << "20GB";
  // The comma is read as a decimal point, so 1.5 GB is 1,500,000,000 bytes. The row expects that
  // stored back as whole megabytes, and "2TB" is expected stored as "2000GB".
  QTest::newRow("decimal comma") << "1,5GB" << qint64(1'500'000'000) << "1500MB";
  QTest::newRow("MB") << "500MB" << qint64(500'000'000) << "500MB";
  QTest::newRow("TB") << "2TB" << 2 * tb << "2000GB";
  QTest::newRow("10%") << "10%" << tb / 10 << "10%";
  QTest::newRow("12.5%") << "12.5%" << tb / 8 << "12.5%";
  // These rows must be refused: no unit, the whole disk (100%), a negative size, words, an unknown
  // unit, and a size too large to hold.
  QTest::newRow("no unit") << "20" << qint64(-1) << "";
  QTest::newRow("100%") << "100%" << qint64(-1) << "";
  QTest::newRow("negative") << "-5GB" << qint64(-1) << "";
  QTest::newRow("words") << "vinte GB" << qint64(-1) << "";
  QTest::newRow("unknown unit") << "20KB" << qint64(-1) << "";
  QTest::newRow("too large") << "99999999TB" << qint64(-1) << "";
}

void RetentionTest::floorSetting() {
  QFETCH(QString, text);
  QFETCH(qint64, bytesOn1TB);
  QFETCH(QString, stored);
  // On a refused row the parse must throw Error. QFAIL is only reached if the call returns.
  if (bytesOn1TB < 0) {
    try {
      parseFreeSpaceFloor(text);
      QFAIL("accepted");
    } catch (const Error& e) {
      QVERIFY2(e.message().contains(QStringLiteral("Espaço livre mínimo")),
               qPrintable(e.message()));
      // The message must quote the text without its surrounding blanks.
      QVERIFY2(e.message().contains(text.trimmed()), qPrintable(e.message()));
    }
    return;
  }
  const FreeSpaceFloor floor = parseFreeSpaceFloor(text);
  QCOMPARE(floor.isOff(), bytesOn1TB == 0);
  // bytesOn takes the volume size. A fixed size comes back unchanged, and a percentage is scaled
  // by it.
  QCOMPARE(floor.bytesOn(1'000'000'000'000), bytesOn1TB);
  QCOMPARE(floor.text(), stored);
  // What is stored reads back as the same floor.
  QCOMPARE(parseFreeSpaceFloor(floor.text()).bytesOn(1'000'000'000'000), bytesOn1TB);
  // A negative volume size, as statDiskShare reports for a path it cannot query, gives a percent
  // floor of zero bytes.
  if (floor.unit == FreeSpaceFloor::Unit::Percent) QCOMPARE(floor.bytesOn(-1), qint64(0));
}

void RetentionTest::plan_data() {
  QTest::addColumn<qint64>("free");
  QTest::addColumn<qint64>("floor");
  QTest::addColumn<QList<RetentionClip>>("clips");
  QTest::addColumn<QList<qint64>>("deleted");
  QTest::addColumn<bool>("unreachable");
  // Clips are not held and not in use unless the row says so.
  auto clip = [](qint64 id, qint64 bytes, bool held = false, bool inUse = false) {
    return RetentionClip{id, bytes, held, inUse};
  };
  // List order is age order, oldest first, which is why id 1 is the one deleted first.
  const QList<RetentionClip> three{clip(1, 10), clip(2, 10), clip(3, 10)};
  QTest::newRow("above the floor") << qint64(50) << qint64(40) << three << QList<qint64>{} << false;
  QTest::newRow("exactly the floor")
      << qint64(40) << qint64(40) << three << QList<qint64>{} << false;
  // With 39 free and a floor of 40, one byte is missing. Deleting clip 1 (10 bytes) raises free
  // space to 49, so one deletion is enough.
  QTest::newRow("one short: the oldest")
      << qint64(39) << qint64(40) << three << QList<qint64>{1} << false;
  // With 25 free, 15 bytes are missing. Clip 1 brings free space only to 35, and clip 2 then
  // brings it to 45.
  QTest::newRow("needs two") << qint64(25) << qint64(40) << three << QList<qint64>{1, 2} << false;
  // Held clips 1 and 3 are skipped. The next free clips, 2 and 4, raise free space from 25 to 45.
  QTest::newRow("held are passed over")
      << qint64(25) << qint64(40)
      << QList<RetentionClip>{clip(1, 10, true), clip(2, 10), clip(3, 10, true), clip(4, 10)}
      << QList<qint64>{2, 4} << false;
  // Clip 1 is in use, so clip 2 is taken instead, giving 45.
  QTest::newRow("the file being written stays")
      << qint64(35) << qint64(40) << QList<RetentionClip>{clip(1, 10, false, true), clip(2, 10)}
      << QList<qint64>{2} << false;
  // A zero-byte clip is skipped, since deleting it would not move free space toward the floor.
  QTest::newRow("files that free nothing stay")
      << qint64(35) << qint64(40) << QList<RetentionClip>{clip(1, 0), clip(2, 10)}
      << QList<qint64>{2} << false;
  QTest::newRow("only held left") << qint64(5) << qint64(40)
                                  << QList<RetentionClip>{clip(1, 10, true), clip(2, 10, true)}
                                  << QList<qint64>{} << true;
  // The plan still lists every clip it may delete. Free space reaches only 5 + 10 = 15, so it is
  // also marked unreachable.
  QTest::newRow("not enough: all that may go, and said")
      << qint64(5) << qint64(40) << QList<RetentionClip>{clip(1, 10, true), clip(2, 10)}
      << QList<qint64>{2} << true;
  QTest::newRow("empty catalog") << qint64(5) << qint64(40) << QList<RetentionClip>{}
                                 << QList<qint64>{} << true;
}

void RetentionTest::plan() {
  QFETCH(qint64, free);
  QFETCH(qint64, floor);
  QFETCH(QList<RetentionClip>, clips);
  QFETCH(QList<qint64>, deleted);
  QFETCH(bool, unreachable);
  const FreeSpacePlan plan = planFreeSpace(free, floor, clips);
  QCOMPARE(plan.ids, deleted);
  QCOMPARE(plan.unreachable, unreachable);
}

// A real catalog and real files: held clips (by id and by day) keep file and row through the
// deletion every rule uses, and a row on hold cannot be deleted through a dataset at all.
void RetentionTest::heldClipsSurviveDeletion() {
  QTemporaryDir dir;
  // The catalog file lives in the temporary folder, so the test never touches a user's data.
  TDM dm(dir.filePath("data.db"));
  Dataset* clips = dm.sql_clips;
  clips->Open();
  QStringList files;
  const QDate day1(2026, 3, 1), day2(2026, 3, 2);
  for (int i = 0; i < 5; ++i) {
    const QDate day = i == 3 ? day2 : day1;  // the last row may go
    files << dir.filePath(QStringLiteral("clip%1.asf").arg(i));
    QFile f(files.last());
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Each file gets some content, and its name is stored in the row's arquivo field.
    f.write("clip");
    clips->Append();
    clips->SetField("data", QDateTime(day, QTime(0, 0)));
    clips->SetField("inicio", QDateTime(day, QTime(10, i)));
    clips->SetField("fim", QDateTime(day, QTime(10, i + 1)));
    clips->SetField("arquivo", files.last());
    clips->Post();
  }
  clips->First();
  // The comma operator moves to the second row first and then reads its id, so second names the
  // row that owns files[1].
  const qint64 second = (clips->Next(), clips->FieldByName("id").toLongLong());
  const QDateTime at(QDate(2026, 3, 3), QTime(9, 0));
  setClipHold(dm.connectionName(), second, true, at);
  setClipHold(dm.connectionName(), second, true, at);  // twice: still one hold
  setDayHold(dm.connectionName(), day2, true, at);
  Holds holds = readHolds(dm.connectionName());
  QCOMPARE(holds.clips, QSet<qint64>{second});
  QCOMPARE(holds.days, QSet<QDate>{day2});
  // isHeld holds by id or by day. Row second is covered by its own hold even though day1 has no
  // hold, and an unknown id 999 is covered through day2.
  QVERIFY(isHeld(dm.connectionName(), second, day1));
  QVERIFY(isHeld(dm.connectionName(), 999, day2));
  QVERIFY(!isHeld(dm.connectionName(), 999, day1));

  // Through a grid or the navigator: refused with a message, nothing changes.
  clips->First();
  // Row second is made current so that Delete is tried on a held row.
  clips->Next();
  try {
    clips->Delete();
    QFAIL("a held row was deleted");
  } catch (const Error& e) {
    QVERIFY(e.message().contains(QStringLiteral("retenção legal")));
  }
  QCOMPARE(clips->RecordCount(), 5);

  // The chooser uses the holds read earlier. Rows 1 (by id) and 3 (by day2) are kept, and rows 0,
  // 2 and 4 are deleted.
  const ClipDeletion result = deleteVisibleClips(*clips, [&holds](const Dataset& row) {
    return holds.covers(row.FieldByName("id").toLongLong(), row.AsDateTime("data").date())
               ? ClipChoice::Hold
               : ClipChoice::Delete;
  });
  QCOMPARE(result.deleted, 3);
  QCOMPARE(result.held, 2);  // each once, though the last row's deletion moves back onto one
  QVERIFY(result.failures.isEmpty());
  QStringList left;
  for (clips->First(); !clips->Eof(); clips->Next()) left << clips->AsString("arquivo");
  QCOMPARE(left, (QStringList{files[1], files[3]}));
  // Every deleted row also loses its file, and every kept row keeps its file.
  for (int i = 0; i < 5; ++i) QCOMPARE(QFile::exists(files[i]), left.contains(files[i]));

  // Released, they go like any other clip.
  setClipHold(dm.connectionName(), second, false, at);
  // Both holds are released the same way they were set, using the flag set to false.
  setDayHold(dm.connectionName(), day2, false, at);
  QVERIFY(readHolds(dm.connectionName()).isEmpty());
  // Called without a chooser once no holds are left, it deletes the two remaining rows.
  QCOMPARE(deleteVisibleClips(*clips).deleted, 2);
  QVERIFY(!QFile::exists(files[1]));
}

void RetentionTest::reclaimableOnlyOnTheVolume() {
  QTemporaryDir dir;
  const QString file = dir.filePath("clip.asf");
  {
    // The inner block closes the file before it is measured.
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(100'000, 'x'));
  }
  // The count may be larger than the 100,000 bytes written. A missing path or a folder gives 0.
  QVERIFY(reclaimableBytes(file, dir.path()) >= 100'000);
  QCOMPARE(reclaimableBytes(dir.filePath("gone.asf"), dir.path()), qint64(0));
  QCOMPARE(reclaimableBytes(dir.path(), dir.path()), qint64(0));  // a folder is no clip
  // A second name keeps the blocks: deleting one frees nothing.
  QVERIFY(QFile::link(file, dir.filePath("link.asf")));
  // A hard link adds a second directory entry for the same data, so deleting the first name would
  // free nothing.
  QVERIFY(::link(QFile::encodeName(file).constData(),
                 QFile::encodeName(dir.filePath("hard.asf")).constData()) == 0);
  QCOMPARE(reclaimableBytes(file, dir.path()), qint64(0));
  // /proc is another volume.
  QCOMPARE(reclaimableBytes(file, QStringLiteral("/proc")), qint64(0));
  const DiskShare share = statDiskShare(dir.path());
  // Checks the basic bounds of a readable volume's totals. A path that does not exist gives -1 for
  // the total.
  QVERIFY(share.totalBytes > 0 && share.freeBytes >= 0 && share.freeBytes <= share.totalBytes);
  QCOMPARE(statDiskShare(dir.filePath("missing/")).totalBytes, qint64(-1));
}

QTEST_MAIN(RetentionTest)
#include "tst_retention.moc"
