// The catalog writer on a real SQLite file: rows journalled before the store is tried, written
// in order once the store takes them, never twice, and failures reported once.
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "core/catalogwriter.h"
#include "core/ledger.h"
#include "core/tdm.h"

using namespace quorvi;

namespace {

// A second connection to the catalog, as another process would hold it.
class Other {
 public:
  explicit Other(const QString& path) {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "other");
    db.setDatabaseName(path);
    QVERIFY(db.open());
  }
  ~Other() {
    QSqlDatabase::database("other", false).close();
    QSqlDatabase::removeDatabase("other");
  }
  void exec(const QString& sql) {
    QSqlQuery q(QSqlDatabase::database("other", false));
    QVERIFY2(q.exec(sql), qPrintable(sql + ": " + q.lastError().text()));
  }
  QStringList files() {
    QSqlQuery q(QSqlDatabase::database("other", false));
    q.exec("select arquivo from sql_clips order by id");
    QStringList out;
    while (q.next()) out << q.value(0).toString();
    return out;
  }
  QStringList starts() {
    QSqlQuery q(QSqlDatabase::database("other", false));
    q.exec("select inicio from sql_clips order by id");
    QStringList out;
    while (q.next()) out << q.value(0).toString();
    return out;
  }
};

// A catalog with its tables, made the way the program makes it.
void makeCatalog(const QString& path) {
  TDM dm(path);
  dm.sql_clips->Open();
}

CatalogRow clip(const QString& file, const QDateTime& at) {
  return CatalogRow::clip(QDateTime(at.date(), QTime(0, 0)), at, at.addSecs(3), file);
}

}  // namespace

class TstCatalogWriter : public QObject {
  Q_OBJECT
 private slots:
  void rowsWaitForALockedCatalog();
  void unusableCatalogKeepsRowsForTheNextStart_data();
  void unusableCatalogKeepsRowsForTheNextStart();
  void rowAlreadyWrittenIsNotWrittenAgain();
  void tornJournalLineIsSkipped();
  void alarmIsOneRowFromBeginToEnd();
  void hourOfSegmentsIsCovered_data();
  void hourOfSegmentsIsCovered();
};

void TstCatalogWriter::rowsWaitForALockedCatalog() {
  QTemporaryDir dir;
  const QString path = dir.filePath("data.db");
  makeCatalog(path);
  Other other(path);
  CatalogWriter writer(path);
  writer.setRetryInterval(100);
  QSignalSpy states(&writer, &CatalogWriter::stateChanged);
  QSignalSpy written(&writer, &CatalogWriter::written);
  writer.start();

  other.exec("BEGIN EXCLUSIVE");
  const QDateTime t0(QDate(2026, 12, 13), QTime(10, 0, 0, 125));
  for (int i = 0; i < 3; ++i) writer.write(clip(QString("/g/qrv%1.asf").arg(i), t0.addSecs(3 * i)));
  QTRY_VERIFY(!states.isEmpty());
  // Said in Portuguese: the store's own English stays in the log.
  QVERIFY2(states.first().at(0).toString().contains(QStringLiteral("bloqueado")),
           qPrintable(states.first().at(0).toString()));
  // The rows are on disk before the catalog takes them.
  QVERIFY(QFile::exists(writer.journalPath()));
  QTest::qWait(500);  // several retries, each refused
  QVERIFY(written.isEmpty());
  const int reports = states.size();
  QVERIFY2(reports <= 3, "one report per change of state or pending count, not per retry");

  other.exec("COMMIT");
  QTRY_COMPARE(written.size(), 3);
  QCOMPARE(other.files(), (QStringList{"/g/qrv0.asf", "/g/qrv1.asf", "/g/qrv2.asf"}));
  // Each row keeps the time it was reported with, not the time it finally went in.
  QCOMPARE(other.starts(), (QStringList{"2026-12-13 10:00:00.125", "2026-12-13 10:00:03.125",
                                        "2026-12-13 10:00:06.125"}));
  QTRY_VERIFY(states.last().at(0).toString().isEmpty());  // recovered, said once
  QVERIFY(!QFile::exists(writer.journalPath()));
}

void TstCatalogWriter::unusableCatalogKeepsRowsForTheNextStart_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("storeText");
  QTest::newRow("missing column") << "missing column"
                                  << "arquivo";
  QTest::newRow("not a database") << "not a database"
                                  << "not a database";
  QTest::newRow("read-only file") << "read-only file"
                                  << "readonly";
}

void TstCatalogWriter::unusableCatalogKeepsRowsForTheNextStart() {
  QFETCH(QString, fault);
  QFETCH(QString, storeText);
  if (fault == "read-only file" && ::geteuid() == 0) QSKIP("root writes read-only files");
  QTemporaryDir dir;
  const QString path = dir.filePath("data.db");
  if (fault == "missing column") {
    Other other(path);
    other.exec(
        "create table sql_clips (id integer primary key autoincrement, data datetime, "
        "inicio datetime, fim datetime)");
  } else if (fault == "not a database") {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, 'x'));
  } else {
    makeCatalog(path);
    QFile::setPermissions(path, QFile::ReadOwner);
  }
  const QDateTime t0(QDate(2026, 12, 13), QTime(10, 0));
  {
    CatalogWriter writer(path);
    QSignalSpy states(&writer, &CatalogWriter::stateChanged);
    writer.start();
    // Reported at start, before any row needs the catalog.
    QTRY_VERIFY(!states.isEmpty());
    QVERIFY2(states.first().at(0).toString().contains(storeText),
             qPrintable(states.first().at(0).toString()));
    for (int i = 0; i < 3; ++i) writer.write(clip(QString("/g/%1.asf").arg(i), t0.addSecs(i)));
    QTRY_COMPARE(states.last().at(1).toInt(), 3);
  }  // the program ends with the rows refused

  // Mended between runs: the next start writes them, once.
  QFile::remove(path);
  QFile::remove(path + "-wal");
  QFile::remove(path + "-shm");
  makeCatalog(path);
  for (int run = 0; run < 2; ++run) {
    CatalogWriter writer(path);
    QSignalSpy written(&writer, &CatalogWriter::written);
    writer.start();
    if (run == 0) QTRY_COMPARE(written.size(), 3);
    QTest::qWait(200);
    QCOMPARE(written.size(), run == 0 ? 3 : 0);
  }
  Other other(path);
  QCOMPARE(other.files(), (QStringList{"/g/0.asf", "/g/1.asf", "/g/2.asf"}));
}

// A crash after the row went in but before the journal marked it: the key stops a second row.
void TstCatalogWriter::rowAlreadyWrittenIsNotWrittenAgain() {
  QTemporaryDir dir;
  const QString path = dir.filePath("data.db");
  makeCatalog(path);
  const CatalogRow row = clip("/g/once.asf", QDateTime(QDate(2026, 12, 13), QTime(9, 0)));
  {
    CatalogWriter writer(path);
    QSignalSpy written(&writer, &CatalogWriter::written);
    writer.write(row);
    QTRY_COMPARE(written.size(), 1);
  }
  RowJournal journal(CatalogWriter::defaultJournalPath(path));
  QVERIFY(journal.append({row}, nullptr));  // as if the mark had never reached the disk
  CatalogWriter writer(path);
  QSignalSpy written(&writer, &CatalogWriter::written);
  writer.start();
  QTRY_COMPARE(written.size(), 1);
  Other other(path);
  QCOMPARE(other.files(), QStringList{"/g/once.asf"});
}

void TstCatalogWriter::tornJournalLineIsSkipped() {
  QTemporaryDir dir;
  RowJournal journal(dir.filePath("j"));
  const CatalogRow a = clip("/g/a.asf", QDateTime(QDate(2026, 12, 13), QTime(9, 0)));
  const CatalogRow b = clip("/g/b.asf", QDateTime(QDate(2026, 12, 13), QTime(9, 1)));
  QVERIFY(journal.append({a, b}, nullptr));
  QVERIFY(journal.markDone(a.chave, nullptr));
  QFile f(journal.path());
  QVERIFY(f.open(QIODevice::Append));
  f.write("{\"chave\":\"cut-by-a-power-lo");
  f.close();
  const QList<CatalogRow> left = journal.pending();
  QCOMPARE(left.size(), 1);
  QCOMPARE(left.first().chave, b.chave);
  auto asMap = [](const CatalogRow& r) {
    QVariantMap m;
    for (const auto& [column, value] : r.campos) m.insert(column, value);
    return m;
  };
  QCOMPARE(asMap(left.first()), asMap(b));
}

void TstCatalogWriter::hourOfSegmentsIsCovered_data() {
  QTest::addColumn<int>("missingSegment");  // -1: none
  QTest::addColumn<int>("gapMs");           // a stretch not captured inside segment 100
  QTest::addColumn<qint64>("coveredMs");
  QTest::addColumn<int>("gaps");
  QTest::newRow("whole hour") << -1 << 0 << qint64(3600000) << 0;
  QTest::newRow("pictures missing for 40 ms") << -1 << 40 << qint64(3599960) << 1;
  QTest::newRow("a segment never cataloged") << 7 << 0 << qint64(3590000) << 0;
}

// An hour in 10-s segments, as the window hands them over: clip row, ledger row and the
// stretches not captured, in one transaction each.
void TstCatalogWriter::hourOfSegmentsIsCovered() {
  QFETCH(int, missingSegment);
  QFETCH(int, gapMs);
  QFETCH(qint64, coveredMs);
  QFETCH(int, gaps);
  QTemporaryDir dir;
  const QString path = dir.filePath("data.db");
  makeCatalog(path);
  // Boundaries off the second, as measured captures are.
  const QDateTime t0(QDate(2026, 12, 13), QTime(14, 0, 0, 137));
  {
    CatalogWriter writer(path);
    QSignalSpy written(&writer, &CatalogWriter::written);
    for (int i = 0; i < 360; ++i) {
      if (i == missingSegment) continue;
      const QString file = dir.filePath(QString("qrv%1.asf").arg(i, 6, 10, QChar('0')));
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray::number(i));
      f.close();
      const QDateTime a = t0.addMSecs(10000LL * i), b = a.addMSecs(10000);
      CatalogRow row = clip(file, b);
      CatalogRow segment;
      segment.tabela = "segmentos";
      segment.parentColumn = "id_clip";
      segment.hashFile = file;
      segment.campos = {{"arquivo", file},
                        {"inicio", CatalogRow::stored(a)},
                        {"fim", CatalogRow::stored(b)},
                        {"quadros", 300},
                        {"estado", "completo"}};
      if (i == 100 && gapMs > 0) {
        CatalogRow gap;
        gap.tabela = "lacunas";
        gap.parentColumn = "id_segmento";
        gap.campos = {{"inicio", CatalogRow::stored(a.addMSecs(5000))},
                      {"fim", CatalogRow::stored(a.addMSecs(5000 + gapMs))},
                      {"causa", "sem sinal"}};
        segment.children.append(gap);
      }
      row.children.append(segment);
      writer.write(row);
    }
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), missingSegment < 0 ? 360 : 359, 20000);
  }
  Other other(path);
  const LedgerCoverage c = ledgerCoverage("other", t0, t0.addSecs(3600));
  QCOMPARE(c.coveredMs, coveredMs);
  QCOMPARE(c.gaps.size(), gaps);
  QCOMPARE(c.segments, missingSegment < 0 ? 360 : 359);
  // Each ledger row points at its clip and carries the file's hash.
  QSqlQuery q(QSqlDatabase::database("other", false));
  QVERIFY(
      q.exec("select s.arquivo, c.arquivo, s.sha256 from segmentos s join sql_clips c "
             "on c.id = s.id_clip where s.arquivo like '%qrv000003.asf'"));
  QVERIFY(q.next());
  QCOMPARE(q.value(0).toString(), q.value(1).toString());
  QCOMPARE(q.value(2).toString(),
           QString(QCryptographicHash::hash("3", QCryptographicHash::Sha256).toHex()));
}

// An alarm's opening and closing rows make one row of eventos, also when the closing one is
// handed over again after a restart or arrives alone; an older catalog gains the new columns.
void TstCatalogWriter::alarmIsOneRowFromBeginToEnd() {
  QTemporaryDir dir;
  const QString path = dir.filePath("data.db");
  {
    Other old(path);
    old.exec(
        "create table segmentos (id integer primary key autoincrement, id_clip integer, "
        "arquivo varchar(255), canal varchar(16), descritor varchar(255), inicio datetime, "
        "fim datetime, quadros integer, amostras integer, estado varchar(16), "
        "sha256 varchar(64))");
  }
  makeCatalog(path);
  const QDateTime from(QDate(2026, 12, 13), QTime(14, 2, 10, 250)), to = from.addSecs(7);
  const CatalogRow begins =
      CatalogRow::event("e1", "preto", "1", "Canal 1", from, QDateTime(), QVariant());
  const CatalogRow ends = CatalogRow::event("e1", "preto", "1", "Canal 1", from, to, QVariant());
  const CatalogRow alone =
      CatalogRow::event("e2", "loudness", "1", "Canal 1", from, to, QVariant(-14.5));
  {
    CatalogWriter writer(path);
    QSignalSpy written(&writer, &CatalogWriter::written);
    writer.write(begins);
    QTRY_COMPARE(written.size(), 1);
    Other other(path);
    QSqlQuery q(QSqlDatabase::database("other", false));
    QVERIFY(q.exec("select count(*), max(fim is null) from eventos"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QCOMPARE(q.value(1).toInt(), 1);  // open while it lasts
    writer.write(ends);
    writer.write(alone);
    QTRY_COMPARE(written.size(), 3);
  }
  RowJournal journal(CatalogWriter::defaultJournalPath(path));
  QVERIFY(journal.append({ends}, nullptr));  // offered again after a crash
  CatalogWriter writer(path);
  QSignalSpy written(&writer, &CatalogWriter::written);
  writer.start();
  QTRY_COMPARE(written.size(), 1);
  Other other(path);
  QSqlQuery q(QSqlDatabase::database("other", false));
  QVERIFY(q.exec("select evento, tipo, inicio, fim, valor from eventos order by id"));
  QStringList rows;
  while (q.next())
    rows << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                        q.value(3).toString(), q.value(4).toString()}
                .join('|');
  QCOMPARE(rows,
           (QStringList{"e1|preto|2026-12-13 14:02:10.250|2026-12-13 14:02:17.250|",
                        "e2|loudness|2026-12-13 14:02:10.250|2026-12-13 14:02:17.250|-14.5"}));
  QVERIFY(q.exec("select loudness, pico from segmentos"));
}

QTEST_GUILESS_MAIN(TstCatalogWriter)
#include "tst_catalogwriter.moc"
