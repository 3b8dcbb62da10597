/*
 * Exercises the catalog's datasets, the two clip views and the agenda held by a TDM data module,
 * against a fresh store from TestStore for every test. init clears the SQLite file and its
 * companions, moves into the temporary directory and builds the module on that store; cleanup
 * destroys the module and restores the working directory. Rows reach the tables two ways: addClip
 * goes through Append, SetField and Post like the program, while insertRows writes straight SQL on
 * the module's connection, which no open view sees until it is reopened. The tests check opening,
 * schema errors, cursor movement, deletes, filters, kept counts, stations and the grid model.
 */
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>
#include <memory>

#include "../pgserver/teststore.h"
#include "core/datasetmodel.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/formats.h"
#include "core/retention.h"
#include "core/tdm.h"

using namespace quorvi;

namespace {

// Builds a 2017-03-<day> date-time from "HH:mm:ss" text, e.g. at(9, "14:30:00") is 9 Mar 2017
// 14:30:00 with no milliseconds.
QDateTime at(int day, const char* time) {
  return QDateTime(QDate(2017, 3, day), QTime::fromString(time, "HH:mm:ss"));
}

// Fields are set between Append and Post, so the row is written by the dataset itself, with
// whatever the data module does after a post.
void addClip(Dataset* ds, const QDate& day, const QDateTime& start, const QDateTime& end,
             const QString& file) {
  ds->Append();
  ds->SetField("data", day);
  ds->SetField("inicio", start);
  ds->SetField("fim", end);
  ds->SetField("arquivo", file);
  ds->Post();
}

// A one-minute clip from 10:00 to 10:01 on the given March day, its date column at midnight of
// that day.
void addClip(Dataset* ds, const QString& file, int day = 9) {
  addClip(ds, QDate(2017, 3, day), at(day, "10:00:00"), at(day, "10:01:00"), file);
}

// The files of the visible rows, walked the way the program walks them.
QStringList walk(Dataset* ds) {
  QStringList files;
  // Leaves the cursor at Eof, so a caller that reads the current row afterwards must move it
  // first.
  for (ds->First(); !ds->Eof(); ds->Next()) files << ds->AsString("arquivo");
  return files;
}

}  // namespace

class Catalog : public QObject {
  Q_OBJECT
 private slots:
  // The server starts once per run; each test then takes a fresh store in init.
  void initTestCase() { testStore_.startServer(); }
  void init();
  void cleanup();

  void firstOpenCreatesFileAndTables();
  void tableWithoutColumnRaisesStoreError_data();
  void tableWithoutColumnRaisesStoreError();
  void unreadableFileRaisesAndOpensLater();
  void emptyTable();

  void appendShowsInOwnViewAndAfterReopen();
  void deleteMovesToNextRow_data();
  void deleteMovesToNextRow();
  void changesElsewhereWaitForReopen();
  void rowCountKeptForEveryWriter();
  void stationsShareOneCatalog();
  void countBeforeCutoffKeptForEveryWriter();
  void deleteFilteredRowsOneByOne();

  void filterRows_data();
  void filterRows();
  void filterFlagAndText();
  void invalidFilterLeavesDatasetAsItWas();
  void manyRowsWalkInOrder_data();
  void manyRowsWalkInOrder();

  void gridShowsAndWrites();

 private:
  TDM* reopenModule();
  void insertRows(int count);

  // One directory for the whole run; init empties it of the catalog file before each test.
  QTemporaryDir dir_;
  // Restored in cleanup, since init changes into dir_ so that the relative "data.db" resolves
  // there.
  QString oldCwd_;
  std::unique_ptr<TDM> dm_;
  TestStore testStore_;
  // Carries the server flag and the station that insertRows and stationsShareOneCatalog read.
  CatalogStore store_;
  // A connection of the test's own to the catalog under test.
  QSqlDatabase connection(const QString& name) { return addCatalogConnection(store_, name, 5000); }
};

void Catalog::init() {
  QVERIFY(dir_.isValid());
  // The -wal and -shm files go with the database, so no rows from the previous test reach the next
  // one.
  QFile::remove(dir_.filePath("data.db"));
  QFile::remove(dir_.filePath("data.db-wal"));
  QFile::remove(dir_.filePath("data.db-shm"));
  oldCwd_ = QDir::currentPath();
  // Done before the module is built; the file is looked for at first open, in whatever directory
  // is current then.
  QDir::setCurrent(dir_.path());
  // The store must be fresh before the TDM that takes it is constructed.
  store_ = testStore_.fresh();
  dm_ = std::make_unique<TDM>(store_);
}

void Catalog::cleanup() {
  dm_.reset();
  QDir::setCurrent(oldCwd_);
}

// The new module is built before the old one is destroyed, so for a moment two exist; every
// Dataset pointer taken from the old one is dangling afterwards.
TDM* Catalog::reopenModule() {
  dm_ = std::make_unique<TDM>(store_);
  return dm_.get();
}

// Rows straight into the table, one transaction: files "r1".."rN", days counted from 1 Jan.
void Catalog::insertRows(int count) {
  // The module's own connection, so the rows are in the store but absent from views opened before,
  // until they are closed and opened.
  QSqlDatabase db = QSqlDatabase::database(dm_->connectionName());
  QVERIFY(db.transaction());
  QSqlQuery q(db);
  // A shared catalog's rows carry the station; only this station's are seen.
  QVERIFY(q.prepare(store_.server ? "INSERT INTO sql_clips (data, inicio, fim, arquivo, estacao) "
                                    "VALUES (?, ?, ?, ?, ?)"
                                  : "INSERT INTO sql_clips (data, inicio, fim, arquivo) "
                                    "VALUES (?, ?, ?, ?)"));
  for (int i = 1; i <= count; ++i) {
    // i / 100 days after 1 Jan: r1..r99 fall on 1 Jan, r100..r199 on 2 Jan, and r1000 alone on 11
    // Jan.
    const QDate day = QDate(2017, 1, 1).addDays(i / 100);
    q.addBindValue(toStoredDateTime(QDateTime(day, QTime(0, 0))));
    q.addBindValue(toStoredDateTime(QDateTime(day, QTime(10, 0))));
    q.addBindValue(toStoredDateTime(QDateTime(day, QTime(10, 1))));
    q.addBindValue(QString("r%1").arg(i));
    // The station is bound last, matching the fifth placeholder of the server statement.
    if (store_.server) q.addBindValue(store_.station);
    QVERIFY(q.exec());
  }
  // All rows become visible together at commit.
  QVERIFY(db.commit());
}

void Catalog::firstOpenCreatesFileAndTables() {
  SKIP_ON_SERVER();
  // The file is looked for in the working directory of the first open, not of construction.
  QTemporaryDir later;
  // The module was built while dir_ was current; this open creates the file in later instead, as
  // the next two checks show.
  QDir::setCurrent(later.path());
  QVERIFY(!QFile::exists("data.db"));
  dm_->sql_agenda->Open();
  QVERIFY(QFile::exists(later.filePath("data.db")));
  QVERIFY(!QFile::exists(dir_.filePath("data.db")));
  dm_->sql_clips->Open();
  // The columns in the order the module creates them.
  QCOMPARE(dm_->sql_clips->fieldNames(), QStringList({"id", "data", "inicio", "fim", "arquivo"}));
  QCOMPARE(dm_->sql_agenda->fieldNames(), QStringList({"id", "inicio", "fim", "canal"}));

  addClip(dm_->sql_clips, "kept.asf");
  dm_->sql_agenda->Append();
  dm_->sql_agenda->SetField("inicio", at(9, "08:00:00"));
  dm_->sql_agenda->SetField("fim", at(9, "09:00:00"));
  dm_->sql_agenda->SetField("canal", "2");
  dm_->sql_agenda->Post();
  // Reopening over the same file must keep the posted clip and agenda row.
  TDM* again = reopenModule();  // a second start on the same file creates nothing new
  again->sql_clips->Open();
  again->sql_agenda->Open();
  QCOMPARE(walk(again->sql_clips), QStringList{"kept.asf"});
  QCOMPARE(again->sql_agenda->AsString("canal"), QString("2"));
  QCOMPARE(again->sql_agenda->AsDateTime("fim"), at(9, "09:00:00"));
  // The module is dropped while later still exists, since QTemporaryDir removes its directory when
  // it goes out of scope.
  QDir::setCurrent(dir_.path());
  dm_.reset();
}

void Catalog::tableWithoutColumnRaisesStoreError_data() {
  QTest::addColumn<QString>("schema");
  QTest::addColumn<QString>("table");
  QTest::addColumn<QString>("missing");
  QTest::newRow("clips without fim")
      << "CREATE TABLE sql_clips (id INTEGER PRIMARY KEY, data DATETIME, inicio DATETIME, "
         "arquivo VARCHAR(255))"
      << "sql_clips"
      << "fim";
  QTest::newRow("agenda without canal")
      << "CREATE TABLE sql_agenda (id INTEGER PRIMARY KEY, inicio DATETIME, fim DATETIME)"
      << "sql_agenda"
      << "canal";
}

void Catalog::tableWithoutColumnRaisesStoreError() {
  SKIP_ON_SERVER();
  QFETCH(QString, schema);
  QFETCH(QString, table);
  QFETCH(QString, missing);
  {
    // A separate connection writes the incomplete table into the current directory's file before
    // the module first opens it.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "setup");
    db.setDatabaseName("data.db");
    QVERIFY(db.open());
    QVERIFY(QSqlQuery(db).exec(schema));
    db.close();
  }
  // Removed outside the block, once the last QSqlDatabase handle to "setup" is gone.
  QSqlDatabase::removeDatabase("setup");
  Dataset* broken = table == "sql_clips" ? dm_->sql_clips : dm_->sql_agenda;
  Dataset* other = table == "sql_clips" ? dm_->sql_agenda : dm_->sql_clips;
  try {
    broken->Open();
    QFAIL("opened");
  } catch (const Error& e) {
    // The error names the missing column.
    QCOMPARE(e.message(), "no such column: " + missing);
  }
  // A failed open leaves the dataset inactive and empty.
  QVERIFY(!broken->Active());
  QCOMPARE(broken->RecordCount(), 0);
  other->Open();  // the missing table was still created
  QVERIFY(other->Active());
  // The incomplete table was not altered to gain the column.
  QVERIFY(!QSqlDatabase::database(dm_->connectionName()).record(table).contains(missing));
}

void Catalog::unreadableFileRaisesAndOpensLater() {
  SKIP_ON_SERVER();
  {
    QFile f("data.db");
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 4096 bytes that are not an SQLite file make the first open throw.
    f.write(QByteArray(4096, 'x'));
  }
  QVERIFY_THROWS_EXCEPTION(Error, dm_->sql_clips->Open());
  QVERIFY(!dm_->sql_clips->Active());
  QVERIFY(QFile::remove("data.db"));
  // Once the bad file is gone the same dataset opens, creating a new file, with nothing kept from
  // the failed attempt.
  dm_->sql_clips->Open();
  addClip(dm_->sql_clips, "after.asf");
  QCOMPARE(dm_->sql_clips->RecordCount(), 1);
}

void Catalog::emptyTable() {
  Dataset* clips = dm_->sql_clips;
  clips->Open();
  // On an empty table Eof and Bof are both true and RecNo is -1.
  QVERIFY(clips->Eof());
  QVERIFY(clips->Bof());
  QCOMPARE(clips->RecordCount(), 0);
  QCOMPARE(clips->RecNo(), -1);
  clips->First();
  QVERIFY(clips->Eof());
  QVERIFY(clips->FieldByName("arquivo").isNull());
  // Delete with no current row throws.
  QVERIFY_THROWS_EXCEPTION(Error, clips->Delete());
  clips->SetFilter(filterDateEquals(QDate(2017, 3, 9)));
  clips->SetFiltered(true);
  QVERIFY(clips->Eof());
  QCOMPARE(clips->RecordCount(), 0);
}

void Catalog::appendShowsInOwnViewAndAfterReopen() {
  Dataset* clips = dm_->sql_clips;
  Dataset* clips2 = dm_->sql_clips2;
  clips->Open();
  clips2->Open();
  addClip(clips, "a.asf");
  addClip(clips, "b.asf");
  QCOMPARE(clips->RecordCount(), 2);
  // The cursor stays on the row just posted: the second, at position 1.
  QCOMPARE(clips->RecNo(), 1);
  QCOMPARE(clips->AsString("arquivo"), QString("b.asf"));
  QCOMPARE(clips->AsDateTime("inicio"), at(9, "10:00:00"));
  // The date column reads back as midnight of its day.
  QCOMPARE(clips->AsDateTime("data"), at(9, "00:00:00"));
  QVERIFY(clips->FieldByName("id").toInt() > 0);
  // The data module re-reads the second view after each post through the first.
  QCOMPARE(walk(clips2), QStringList({"a.asf", "b.asf"}));

  // A post through the second view reaches the first only when it is opened again.
  addClip(clips2, "c.asf");
  QCOMPARE(walk(clips2), QStringList({"a.asf", "b.asf", "c.asf"}));
  QCOMPARE(walk(clips), QStringList({"a.asf", "b.asf"}));
  // Nor does a row added by another program.
  TDM other(store_);
  other.sql_clips->Open();
  addClip(other.sql_clips, "d.asf");
  // The count stays at 2 until this view is reopened.
  QCOMPARE(clips->RecordCount(), 2);
  clips->Close();
  clips->Open();
  QCOMPARE(walk(clips), QStringList({"a.asf", "b.asf", "c.asf", "d.asf"}));

  clips->Append();
  clips->SetField("arquivo", "dropped.asf");
  // Cancel drops the unposted append; the fresh module below shows no dropped.asf.
  clips->Cancel();
  // clips and clips2 belonged to the replaced module and are not touched again.
  Dataset* fresh = reopenModule()->sql_clips2;
  fresh->Open();
  QCOMPARE(walk(fresh), QStringList({"a.asf", "b.asf", "c.asf", "d.asf"}));
}

// The whole table's count comes from the catalog's kept count: started right on a catalog made
// before it existed, and kept by rows added and deleted by any connection.
void Catalog::rowCountKeptForEveryWriter() {
  SKIP_ON_SERVER();
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
    db.setDatabaseName("older.db");
    QVERIFY(db.open());
    QSqlQuery q(db);
    QVERIFY(
        q.exec("CREATE TABLE sql_clips (id INTEGER PRIMARY KEY AUTOINCREMENT, data DATETIME, "
               "inicio DATETIME, fim DATETIME, arquivo VARCHAR(255))"));
    // 250 rows written straight in, r1..r250, with ids 1..250 and no kept count yet.
    QVERIFY(
        q.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
               "INSERT INTO sql_clips (arquivo) SELECT 'r' || i FROM n"));
  }
  QSqlDatabase::removeDatabase("older");
  // The relative name resolves in dir_, the current directory.
  TDM dm("older.db");
  Dataset* clips = dm.sql_clips;
  clips->Open();
  QCOMPARE(clips->RecordCount(), 250);

  QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "elsewhere");
  db.setDatabaseName("older.db");
  QVERIFY(db.open());
  {
    QSqlQuery q(db);
    // 250 + 3 - 10 deletes of ids 1..10 = 243, the count expected after reopening.
    QVERIFY(q.exec("INSERT INTO sql_clips (arquivo) VALUES ('x1'), ('x2'), ('x3')"));
    QVERIFY(q.exec("DELETE FROM sql_clips WHERE id <= 10"));
  }
  clips->Close();
  clips->Open();
  QCOMPARE(clips->RecordCount(), 243);
  // One delete through the dataset: 243 - 1 = 242.
  clips->Delete();
  clips->Close();
  clips->Open();
  QCOMPARE(clips->RecordCount(), 242);
  {
    // The kept count and a real count must agree after writes from both connections.
    QSqlQuery q(
        "SELECT (SELECT linhas FROM contagens WHERE tabela = 'sql_clips'), "
        "(SELECT COUNT(*) FROM sql_clips)",
        db);
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 242);
    QCOMPARE(q.value(1).toInt(), 242);
  }
  db.close();
  // The handle is cleared before removeDatabase so no copy of the connection is still alive.
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("elsewhere");
}

// Two recorders on one server catalog: each sees, counts and deletes its own clips only, and a
// row appended is its own station's.
void Catalog::stationsShareOneCatalog() {
  if (!store_.server) QSKIP("a file catalog has one station");
  // Same store, another station name, for the second recorder.
  CatalogStore otherStore = store_;
  otherStore.station = QStringLiteral("outra");
  TDM other(otherStore);
  Dataset* mine = dm_->sql_clips;
  Dataset* theirs = other.sql_clips;
  mine->Open();
  theirs->Open();
  addClip(mine, "m1.asf");
  addClip(mine, "m2.asf");
  addClip(theirs, "o1.asf");
  // Bound with this station, so r1..r3 are this station's clips.
  insertRows(3);
  mine->Close();
  mine->Open();
  theirs->Close();
  theirs->Open();
  QCOMPARE(walk(mine), QStringList({"m1.asf", "m2.asf", "r1", "r2", "r3"}));
  QCOMPARE(walk(theirs), QStringList{"o1.asf"});
  QCOMPARE(mine->RecordCount(), 5);
  QCOMPARE(theirs->RecordCount(), 1);
  mine->SetFilter(filterDateEquals(QDate(2017, 3, 9)));
  mine->SetFiltered(true);
  // Only the 9 Mar clips pass; r1..r3 are dated January.
  QCOMPARE(walk(mine), QStringList({"m1.asf", "m2.asf"}));
  mine->SetFiltered(false);
  // Deleting every row this station sees leaves the other's.
  for (mine->First(); !mine->Eof();) mine->Delete();
  theirs->Close();
  theirs->Open();
  QCOMPARE(walk(theirs), QStringList{"o1.asf"});
  QSqlQuery q(QSqlDatabase::database(dm_->connectionName()));
  // Counts are read straight from the table, keeping only the whole-table key and the per-station
  // keys.
  QVERIFY(
      q.exec("SELECT tabela, linhas FROM contagens WHERE tabela NOT LIKE '%@%' AND "
             "tabela NOT LIKE 'dias:%' ORDER BY tabela"));
  QStringList counts;
  while (q.next()) counts << q.value(0).toString() + '=' + q.value(1).toString();
  // After the deletes this station holds 0, the other 1, and the table 1 in all.
  QCOMPARE(counts, QStringList({"sql_clips=1", "sql_clips:estacao-teste=0", "sql_clips:outra=1"}));

  // Every station's clips shown: the other's can be seen, not deleted, nor its file.
  QVERIFY(QFile("o1.asf").open(QIODevice::WriteOnly));
  // An empty station list shows every station's clips.
  dm_->showStation({});
  QCOMPARE(walk(mine), QStringList{"o1.asf"});
  QCOMPARE(dm_->stations(), QStringList({"estacao-teste", "outra"}));
  mine->First();
  try {
    mine->Delete();
    QFAIL("deleted");
  } catch (const Error& e) {
    QCOMPARE(e.message(), QString("Este clipe é da estação \"outra\" e só ela pode excluí-lo."));
  }
  // The bulk delete reports the refused clip as a failure rather than throwing, and the row stays.
  const ClipDeletion result = deleteVisibleClips(*mine);
  QCOMPARE(result.deleted, 0);
  QCOMPARE(result.failures.size(), 1);
  QVERIFY(QFile::exists("o1.asf"));
  QCOMPARE(walk(mine), QStringList{"o1.asf"});
}

// A retention cutoff's count comes from the counts kept per day, whoever added, moved or
// deleted the rows.
void Catalog::countBeforeCutoffKeptForEveryWriter() {
  dm_->sql_clips->Open();
  // 99 rows on 1 Jan, 100 on each day from 2 Jan to 10 Jan, and r1000 on 11 Jan.
  insertRows(1000);  // 100 a day from 1 Jan 2017
  QSqlDatabase db = connection("elsewhere");
  QVERIFY(db.open());
  {
    QSqlQuery q(db);
    // r5 and r20 leave 1 Jan for good or for 9 Jan, r30 gets no date, and 2 Jan loses r150 and
    // r151.
    QVERIFY(q.exec("DELETE FROM sql_clips WHERE arquivo IN ('r5', 'r150', 'r151')"));
    QVERIFY(q.exec("UPDATE sql_clips SET data = '2017-01-09 00:00:00' WHERE arquivo = 'r20'"));
    QVERIFY(q.exec("UPDATE sql_clips SET data = NULL WHERE arquivo = 'r30'"));
  }
  Dataset* clips = dm_->sql_clips2;
  for (int day : {0, 1, 2, 5, 9, 12}) {
    const QDate cutoff = QDate(2017, 1, 1).addDays(day);
    // The filter is set while closed and applied by Open.
    clips->Close();
    clips->SetFilter(filterDateBefore(cutoff));
    clips->SetFiltered(true);
    clips->Open();
    QSqlQuery q(db);
    // The expected count comes from a real query; a null date never passes data < cutoff. For the
    // 2 Jan cutoff: 99 - 3 = 96.
    QVERIFY(q.prepare("SELECT COUNT(*) FROM sql_clips WHERE data < ?"));
    q.addBindValue(toStoredDateTime(QDateTime(cutoff, QTime(0, 0))));
    QVERIFY(q.exec() && q.next());
    QCOMPARE(clips->RecordCount(), q.value(0).toInt());
    QCOMPARE(walk(clips).size(), q.value(0).toInt());
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("elsewhere");
}

void Catalog::deleteMovesToNextRow_data() {
  QTest::addColumn<int>("rows");
  QTest::addColumn<int>("deleted");
  QTest::addColumn<QString>("current");
  QTest::addColumn<QStringList>("left");
  // Deleting the last row moves to the new last one; deleting the only row leaves Eof and an empty
  // file name.
  QTest::newRow("first") << 3 << 0 << "b" << QStringList{"b", "c"};
  QTest::newRow("middle") << 3 << 1 << "c" << QStringList{"a", "c"};
  QTest::newRow("last") << 3 << 2 << "b" << QStringList{"a", "b"};
  QTest::newRow("only") << 1 << 0 << "" << QStringList{};
}

void Catalog::deleteMovesToNextRow() {
  QFETCH(int, rows);
  QFETCH(int, deleted);
  QFETCH(QString, current);
  QFETCH(QStringList, left);
  Dataset* clips = dm_->sql_clips;
  clips->Open();
  for (int i = 0; i < rows; ++i) addClip(clips, QString(QChar('a' + i)));
  int afterDelete = 0;
  // The hook is replaced to count calls while still forwarding to the data module's handler, which
  // must run exactly once.
  clips->AfterDelete = [&] {
    ++afterDelete;
    dm_->sql_clipsAfterDelete();
  };
  clips->MoveTo(deleted);
  clips->Delete();
  QCOMPARE(afterDelete, 1);
  QCOMPARE(clips->AsString("arquivo"), current);
  QCOMPARE(clips->Eof(), left.isEmpty());
  QCOMPARE(clips->RecordCount(), left.size());
  QCOMPARE(walk(clips), left);
  QCOMPARE(walk(dm_->sql_clips2), left);
}

void Catalog::changesElsewhereWaitForReopen() {
  Dataset* clips = dm_->sql_clips;
  Dataset* clips2 = dm_->sql_clips2;
  clips->Open();
  for (const char* f : {"a", "b", "c", "d"}) addClip(clips, f);
  QCOMPARE(clips->RecordCount(), 4);
  // Through the second view, which refreshes nothing: the first keeps showing the rows as
  // they were, contents included.
  clips2->MoveTo(1);
  clips2->Delete();
  clips2->Edit();
  clips2->SetField("arquivo", "C");
  clips2->Post();
  QCOMPARE(walk(clips2), QStringList({"a", "C", "d"}));
  QCOMPARE(walk(clips), QStringList({"a", "b", "c", "d"}));
  // value(row, column) reads what this view kept: row 1 is still b, dates included.
  QCOMPARE(clips->value(1, clips->fieldIndex("arquivo")).toString(), QString("b"));
  QCOMPARE(clips->value(1, clips->fieldIndex("fim")).toDateTime(), at(9, "10:01:00"));
  // Deleting there the row already gone here drops it here and leaves the rest.
  clips->MoveTo(1);
  clips->Delete();
  QCOMPARE(clips->AsString("arquivo"), QString("c"));
  clips->Close();
  clips->Open();
  QCOMPARE(walk(clips), QStringList({"a", "C", "d"}));
}

// The retention loop: filter by date, delete the first row until none is left.
void Catalog::deleteFilteredRowsOneByOne() {
  Dataset* clips = dm_->sql_clips;
  clips->Open();
  for (int day : {7, 9, 7, 8, 9, 7})
    addClip(clips, QString("%1-%2").arg(day).arg(clips->RecordCount()), day);
  // Opened so the deletes through clips are checked against it at the end.
  dm_->sql_clips2->Open();
  clips->SetFilter(filterDateBefore(QDate(2017, 3, 9)));
  clips->SetFiltered(true);
  // The four rows dated 7 and 8 Mar pass the filter.
  QCOMPARE(clips->RecordCount(), 4);
  QStringList removed;
  // Delete moves to the next row, so the loop needs no Next.
  for (clips->First(); !clips->Eof();) {
    removed << clips->AsString("arquivo");
    clips->Delete();
  }
  QCOMPARE(removed, QStringList({"7-0", "7-2", "8-3", "7-5"}));
  clips->SetFiltered(false);
  QCOMPARE(walk(clips), QStringList({"9-1", "9-4"}));
  QCOMPARE(walk(dm_->sql_clips2), QStringList({"9-1", "9-4"}));
}

void Catalog::filterRows_data() {
  QTest::addColumn<QString>("elsewhere");
  QTest::addColumn<QString>("filter");
  QTest::addColumn<QStringList>("expected");
  const QDate day(2017, 3, 9);
  // Each case runs three times, once per kind of change made through the second view.
  const QList<std::pair<QString, QStringList>> cases{
      {"", {"a", "b", "c", "d", "e", "f", "g"}},
      {filterDateEquals(day), {"b", "c", "d", "e"}},
      {filterDateAndStartAfter(day, "14:30:00"), {"d", "e"}},
      // The hour clauses compare times of day: e ends at 00:00:30 (next day), before 14:30.
      {filterDateAndEndBefore(day, "14:30:00"), {"b", "e"}},
      {filterDateAndEndBefore(day, "14:31:00"), {"b", "e"}},  // c ends at 14:31:00 exactly
      {filterDateAndEndBefore(day, "00:01:00"), {"e"}},
      {filterDateBefore(day), {"a"}},
      {filterDateBefore(QDate(2017, 3, 10)), {"a", "b", "c", "d", "e"}},
      {filterDateBefore(QDate(2017, 3, 1)), {}},
  };
  // The same answers whether the rows are read from the store or, having been deleted or
  // changed through the other view since open, from what this view kept of them.
  for (const char* elsewhere : {"none", "deleted", "changed"}) {
    for (const auto& [filter, expected] : cases) {
      QTest::addRow("%s: %s", elsewhere, qPrintable(filter)) << elsewhere << filter << expected;
    }
  }
}

void Catalog::filterRows() {
  QFETCH(QString, elsewhere);
  QFETCH(QString, filter);
  QFETCH(QStringList, expected);
  Dataset* clips = dm_->sql_clips;
  clips->Open();
  // a is dated 8 Mar though it ends on 9 Mar, so it passes only the "before 9 Mar" filters.
  addClip(clips, QDate(2017, 3, 8), at(8, "23:59:30"), at(9, "00:00:30"), "a");
  addClip(clips, QDate(2017, 3, 9), at(9, "14:29:00"), at(9, "14:29:59"), "b");
  addClip(clips, QDate(2017, 3, 9), at(9, "14:30:00"), at(9, "14:31:00"), "c");
  addClip(clips, QDate(2017, 3, 9), at(9, "14:30:01"), at(9, "14:31:01"), "d");
  addClip(clips, QDate(2017, 3, 9), at(9, "23:59:30"), at(10, "00:00:30"), "e");
  addClip(clips, QDate(2017, 3, 10), at(10, "00:00:30"), at(10, "00:01:30"), "f");
  clips->Append();  // no dates at all
  clips->SetField("arquivo", "g");
  clips->Post();
  // Reopened so clips reads every row, g included, from the store before clips2 changes them.
  clips->Close();
  clips->Open();
  Dataset* clips2 = dm_->sql_clips2;
  clips2->Open();
  if (elsewhere == "deleted") {
    while (!clips2->Eof()) clips2->Delete();
  } else if (elsewhere == "changed") {
    for (clips2->First(); !clips2->Eof(); clips2->Next()) {
      clips2->Edit();
      // Every row moved to 9 Mar 12:00 in the store; clips must still filter on the values it
      // kept.
      clips2->SetField("data", QDate(2017, 3, 9));
      clips2->SetField("inicio", at(9, "12:00:00"));
      clips2->SetField("fim", at(9, "12:00:00"));
      clips2->Post();
    }
  }
  clips->SetFilter(filter);
  clips->SetFiltered(true);
  QCOMPARE(walk(clips), expected);
  QCOMPARE(clips->RecordCount(), expected.size());
}

void Catalog::filterFlagAndText() {
  Dataset* clips = dm_->sql_clips2;
  clips->Open();
  for (int day : {8, 9, 10}) addClip(clips, QString::number(day), day);
  const QString day9 = filterDateEquals(QDate(2017, 3, 9));
  // With the flag off the text is only stored.
  clips->SetFilter(day9);  // off: only kept
  QCOMPARE(clips->RecordCount(), 3);
  clips->SetFiltered(true);
  QCOMPARE(walk(clips), QStringList{"9"});
  clips->Close();
  clips->Open();
  // Close and Open keep both the flag and the text.
  QVERIFY(clips->Filtered());
  QCOMPARE(walk(clips), QStringList{"9"});
  clips->SetFilter(filterDateBefore(QDate(2017, 3, 10)));  // on: applied at once
  QCOMPARE(walk(clips), QStringList({"8", "9"}));
  clips->SetFiltered(false);
  // Turning the flag off keeps the text.
  QCOMPARE(clips->Filter(), filterDateBefore(QDate(2017, 3, 10)));
  QCOMPARE(walk(clips), QStringList({"8", "9", "10"}));
  // An empty filter with the flag on passes every row.
  clips->SetFilter("");
  clips->SetFiltered(true);  // the empty text keeps every row
  QCOMPARE(clips->RecordCount(), 3);
  // A row posted under a filter it does not pass stays in view until the filter is applied again.
  clips->SetFilter(day9);
  addClip(clips, "10b", 10);
  QCOMPARE(walk(clips), QStringList({"9", "10b"}));
  clips->SetFilter(day9);
  QCOMPARE(walk(clips), QStringList{"9"});
}

void Catalog::invalidFilterLeavesDatasetAsItWas() {
  // A start time containing quotes makes filter text that the dataset refuses with Error.
  const QString bad = filterDateAndStartAfter(QDate(2017, 3, 9), "00:00:00') or ('1'='1");
  Dataset* clips = dm_->sql_clips2;
  clips->Open();
  for (int day : {8, 9}) addClip(clips, QString::number(day), day);
  const QString day9 = filterDateEquals(QDate(2017, 3, 9));
  clips->SetFilter(day9);
  clips->SetFiltered(true);
  QVERIFY_THROWS_EXCEPTION(Error, clips->SetFilter(bad));
  // A refused filter leaves the previous text and rows in place.
  QCOMPARE(clips->Filter(), day9);
  QCOMPARE(walk(clips), QStringList{"9"});

  clips->SetFiltered(false);
  clips->SetFilter(bad);  // not applied while off
  // Text stored while off is checked only when turned on; the flag then stays off.
  QVERIFY_THROWS_EXCEPTION(Error, clips->SetFiltered(true));
  QVERIFY(!clips->Filtered());
  QCOMPARE(walk(clips), QStringList({"8", "9"}));

  clips->Close();
  // Closed with the flag on and the bad text, Open throws and the dataset stays inactive until the
  // text is replaced.
  clips->SetFiltered(true);
  QVERIFY_THROWS_EXCEPTION(Error, clips->Open());
  QVERIFY(!clips->Active());
  clips->SetFilter(day9);
  clips->Open();
  QCOMPARE(walk(clips), QStringList{"9"});
}

void Catalog::manyRowsWalkInOrder_data() {
  QTest::addColumn<int>("rows");
  QTest::addColumn<int>("deleteEvery");  // through the other view, after this one opened
  for (int rows : {256, 257, 1000}) {
    QTest::addRow("%d rows", rows) << rows << 0;
    QTest::addRow("%d rows, every 3rd deleted elsewhere", rows) << rows << 3;
  }
}

void Catalog::manyRowsWalkInOrder() {
  QFETCH(int, rows);
  QFETCH(int, deleteEvery);
  Dataset* clips = dm_->sql_clips;
  clips->Open();
  insertRows(rows);
  clips->Close();
  clips->Open();
  if (deleteEvery > 0) {
    Dataset* other = dm_->sql_clips2;  // its deletes reopen nothing
    other->Open();
    // Step 2, since each delete shifts later rows back one: with r1..r7 this deletes r1, then r4,
    // then r7, every third. RecordCount is read again each pass as it shrinks.
    for (int pos = 0; pos < other->RecordCount(); pos += deleteEvery - 1) {
      other->MoveTo(pos);
      other->Delete();
    }
  }
  QStringList expected;
  for (int i = 1; i <= rows; ++i) expected << QString("r%1").arg(i);
  // clips opened before those deletes, so it still reports and walks every row from what it kept.
  QCOMPARE(clips->RecordCount(), rows);
  QCOMPARE(walk(clips), expected);
  const int file = clips->fieldIndex("arquivo");
  // Random reads at both ends, the middle and positions 255 and 256; positions past the end are
  // skipped.
  for (int row : {rows - 1, 0, rows / 2, 255, 256})
    if (row < rows) QCOMPARE(clips->value(row, file).toString(), expected[row]);
  QStringList backwards;
  // Walks backwards from Last to Bof, prepending, so the result matches the forward order.
  for (clips->Last(); !clips->Bof(); clips->Prior()) backwards.prepend(clips->AsString("arquivo"));
  QCOMPARE(backwards, expected);

  // Days before the cutoff: the first rows, counted and walked.
  const QDate cutoff(2017, 1, 1 + rows / 200);
  clips->SetFilter(filterDateBefore(cutoff));
  clips->SetFiltered(true);
  QStringList before;
  // The same day rule as insertRows.
  for (int i = 1; i <= rows; ++i)
    if (QDate(2017, 1, 1).addDays(i / 100) < cutoff) before << QString("r%1").arg(i);
  QCOMPARE(clips->RecordCount(), before.size());
  QCOMPARE(walk(clips), before);
}

void Catalog::gridShowsAndWrites() {
  Dataset* clips = dm_->sql_clips;
  clips->Open();
  addClip(clips, QDate(2017, 3, 9), at(9, "14:30:00"), at(9, "14:31:00"), "a.asf");
  // Each column pairs a field with a header; an empty header shows the field name, and the last
  // argument makes this grid editable.
  DatasetModel grid(clips, {{"data", ""}, {"inicio", "Início"}, {"arquivo", ""}}, true);
  DatasetModel readOnly(clips, {{"arquivo", ""}}, false);
  QCOMPARE(grid.rowCount(), 1);
  const QLocale locale = quorvi::displayLocale();
  QCOMPARE(grid.data(grid.index(0, 0), Qt::DisplayRole).toString(),
           locale.toString(QDate(2017, 3, 9), QLocale::ShortFormat));
  QCOMPARE(grid.data(grid.index(0, 1), Qt::DisplayRole).toString(),
           locale.toString(at(9, "14:30:00"), QLocale::ShortFormat));
  // Whatever the system's language, the grid shows Brazilian dates.
  QVERIFY(grid.data(grid.index(0, 1), Qt::DisplayRole).toString().startsWith("09/03/2017 14:30"));
  // The edit role gives the stored date-time rather than the formatted text.
  QCOMPARE(grid.data(grid.index(0, 1), Qt::EditRole).toDateTime(), at(9, "14:30:00"));
  QCOMPARE(grid.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("data"));
  QCOMPARE(grid.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Início"));

  QSignalSpy resets(&grid, &QAbstractItemModel::modelReset);
  // A post through the dataset resets the model once.
  addClip(clips, "b.asf");
  QCOMPARE(resets.count(), 1);
  QCOMPARE(grid.rowCount(), 2);

  QVERIFY(!(readOnly.flags(readOnly.index(0, 0)) & Qt::ItemIsEditable));
  // The read-only grid refuses edits.
  QVERIFY(!readOnly.setData(readOnly.index(0, 0), "x.asf", Qt::EditRole));
  QSignalSpy changed(&grid, &QAbstractItemModel::dataChanged);
  QVERIFY(grid.setData(grid.index(0, 2), "renamed.asf", Qt::EditRole));
  QCOMPARE(changed.count(), 1);
  QVERIFY(grid.setData(grid.index(0, 1), at(9, "15:00:00"), Qt::EditRole));
  QSignalSpy errors(&grid, &DatasetModel::errorRaised);
  // Text that is no date fails, raises one error, and the dataset is left in Browse rather than
  // mid-edit.
  QVERIFY(!grid.setData(grid.index(0, 1), "not a date", Qt::EditRole));
  QCOMPARE(errors.count(), 1);
  QCOMPARE(clips->state(), Dataset::State::Browse);

  // A new module reads both edits back, so the grid's changes were posted to the store.
  Dataset* fresh = reopenModule()->sql_clips;
  fresh->Open();
  QCOMPARE(fresh->AsString("arquivo"), QString("renamed.asf"));
  QCOMPARE(fresh->AsDateTime("inicio"), at(9, "15:00:00"));
}

QTEST_GUILESS_MAIN(Catalog)
#include "tst_dataset.moc"
