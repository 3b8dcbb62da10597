// The catalog on a PostgreSQL server of the test's own: what only a server does.
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include "../pgserver/teststore.h"
#include "core/catalogschema.h"
#include "core/catalogwriter.h"
#include "core/error.h"
#include "core/inifile.h"
#include "core/tdm.h"

using namespace quorvi;

class TstCatalogPg : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void settingsNameTheServer_data();
  void settingsNameTheServer();
  void rowsWaitWhileTheServerIsDown();
  void stationsRecoverTheSamePath();
  void setUpLockHeldByAnotherStation_data();
  void setUpLockHeldByAnotherStation();
  void olderCatalogGetsTheDayIndex();

 private:
  TestStore store_;
  QTemporaryDir dir_;
};

void TstCatalogPg::initTestCase() {
  qputenv("QUORVI_TEST_CATALOG", "postgresql");
  store_.startServer();
  QDir::setCurrent(dir_.path());
}

void TstCatalogPg::settingsNameTheServer_data() {
  QTest::addColumn<QString>("section");
  QTest::addColumn<QString>("described");  // empty: refused
  QTest::newRow("nothing set") << ""
                               << "data.db";
  QTest::newRow("sqlite by name") << "driver=sqlite\n"
                                  << "data.db";
  QTest::newRow("server, defaults") << "driver=postgresql\n"
                                    << "quorvi@localhost:5432/quorvi";
  QTest::newRow("server, all set")
      << "driver=PostgreSQL\nservidor=db.local\nporta=6543\nbanco=cat\nusuario=rec\nsenha=s3\n"
      << "rec@db.local:6543/cat";
  QTest::newRow("unknown driver") << "driver=oracle\n"
                                  << "";
  QTest::newRow("port no number") << "driver=postgresql\nporta=abc\n"
                                  << "";
  QTest::newRow("port out of range") << "driver=postgresql\nporta=70000\n"
                                     << "";
}

void TstCatalogPg::settingsNameTheServer() {
  QFETCH(QString, section);
  QFETCH(QString, described);
  QFile f(dir_.filePath("system.ini"));
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(("[CATALOGO]\n" + section).toUtf8());
  f.close();
  try {
    const CatalogStore store =
        CatalogStore::fromIni(IniFile(dir_.filePath("system.ini")), "data.db", "maquina");
    QCOMPARE(store.describe(), described);
    QCOMPARE(store.station, QStringLiteral("maquina"));
    QVERIFY(!store.describe().contains("s3"));  // never the password
  } catch (const Error& e) {
    QVERIFY2(described.isEmpty(), qPrintable(e.message()));
    QVERIFY(e.message().startsWith("[CATALOGO]"));
  }
}

// Killed for a while: rows wait in the journal, in order, and land once, with the station.
void TstCatalogPg::rowsWaitWhileTheServerIsDown() {
  const CatalogStore store = store_.fresh(QStringLiteral("norte"));
  {
    TDM dm(store);
    CatalogWriter writer(store, {});
    writer.setRetryInterval(200);
    QSignalSpy written(&writer, &CatalogWriter::written);
    QSignalSpy state(&writer, &CatalogWriter::stateChanged);
    const QDateTime t(QDate(2026, 12, 14), QTime(10, 0));
    writer.write(CatalogRow::clip(QDateTime(t.date(), QTime(0, 0)), t, t.addSecs(10), "/g/1.asf"));
    QTRY_VERIFY2(written.count() == 1,
                 qPrintable(state.isEmpty() ? QString() : state.last().at(0).toString()));
    dm.sql_clips->Open();
    QCOMPARE(dm.sql_clips->RecordCount(), 1);
    store_.server()->kill();
    for (int i = 2; i <= 4; ++i)
      writer.write(CatalogRow::clip(QDateTime(t.date(), QTime(0, 0)), t.addSecs(10 * i),
                                    t.addSecs(10 * i + 10), QString("/g/%1.asf").arg(i)));
    QTRY_VERIFY(!state.isEmpty() && !state.last().at(0).toString().isEmpty());
    QCOMPARE(written.count(), 1);
    QString error;
    QVERIFY2(store_.server()->resume(&error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(written.count(), 4, 20000);
    QTRY_VERIFY(state.last().at(0).toString().isEmpty());
    // The window's open list takes the rows as the window hands them over, on a connection
    // that lost its server meanwhile.
    for (int i = 1; i < 4; ++i) dm.sql_clips->AppendWritten(written.at(i).at(1).toLongLong());
    QStringList files;
    for (dm.sql_clips->First(); !dm.sql_clips->Eof(); dm.sql_clips->Next())
      files << dm.sql_clips->AsString("arquivo");
    QCOMPARE(files, QStringList({"/g/1.asf", "/g/2.asf", "/g/3.asf", "/g/4.asf"}));
  }
  QSqlDatabase db = addCatalogConnection(store, "check", 1000);
  QVERIFY2(db.open(), qPrintable(db.lastError().text()));
  {
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT arquivo, estacao FROM sql_clips ORDER BY id"));
    QStringList rows;
    while (q.next()) rows << q.value(0).toString() + ' ' + q.value(1).toString();
    QCOMPARE(rows,
             QStringList({"/g/1.asf norte", "/g/2.asf norte", "/g/3.asf norte", "/g/4.asf norte"}));
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("check");
}

// Two machines laid out alike recover a file of the same long path: each station's row lands,
// neither taken for the other's.
void TstCatalogPg::stationsRecoverTheSamePath() {
  const CatalogStore north = store_.fresh(QStringLiteral("norte"));
  CatalogStore south = north;
  south.station = QStringLiteral("sul");
  const QString path = "/srv/gravacoes/" + QString(300, u'x') + "/2026/12/14/qrv000001.asf";
  const QDateTime t(QDate(2026, 12, 14), QTime(10, 0));
  for (const CatalogStore& store : {north, south}) {
    CatalogWriter writer(store, {});
    QSignalSpy written(&writer, &CatalogWriter::written);
    CatalogRow row = CatalogRow::clip(QDateTime(t.date(), QTime(0, 0)), t, t.addSecs(10), path);
    row.chave = "recuperado:" + path;
    writer.write(row);
    QTRY_COMPARE(written.count(), 1);
  }
  QSqlDatabase db = addCatalogConnection(north, "check", 1000);
  QVERIFY(db.open());
  {
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT estacao FROM sql_clips ORDER BY id"));
    QStringList stations;
    while (q.next()) stations << q.value(0).toString();
    QCOMPARE(stations, QStringList({"norte", "sul"}));
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("check");
}

void TstCatalogPg::setUpLockHeldByAnotherStation_data() {
  QTest::addColumn<bool>("made");  // the catalog's tables exist already
  QTest::newRow("catalog made") << true;
  QTest::newRow("new catalog") << false;
}

// Another station holds the set-up lock (stuck while making the tables, say): a catalog whose
// tables exist opens without it, and a new one is given up after a short wait, said in
// Portuguese, and made at the next try once the lock is free.
void TstCatalogPg::setUpLockHeldByAnotherStation() {
  QFETCH(bool, made);
  const CatalogStore store = store_.fresh(QStringLiteral("norte"));
  if (made) {
    TDM dm(store);
    dm.sql_clips->Open();
  }
  QSqlDatabase peer = addCatalogConnection(store, "peer", 1000);
  QVERIFY(peer.open());
  QVERIFY(QSqlQuery(peer).exec("SELECT pg_advisory_lock(74260501)"));
  {
    QSqlDatabase db = addCatalogConnection(store, "station", 1000);
    QVERIFY(db.open());
    // Waiting for good would end here instead.
    QVERIFY(QSqlQuery(db).exec("SET statement_timeout = '8s'"));
    QString error;
    try {
      prepareCatalog(db);
    } catch (const Error& e) {
      error = e.message();
    }
    if (made) {
      QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
      QVERIFY2(error.startsWith("outra estação está preparando o catálogo"), qPrintable(error));
      QVERIFY(!db.tables().contains("sql_clips"));
      QVERIFY(QSqlQuery(peer).exec("SELECT pg_advisory_unlock(74260501)"));
      prepareCatalog(db);
      QVERIFY(db.tables().contains("sql_clips"));
      // Made without the statement limit (counts of a large catalog outlast it), then back
      // under the limit every server connection has.
      QSqlQuery limit(db);
      QVERIFY(limit.exec("SHOW statement_timeout") && limit.next());
      QCOMPARE(limit.value(0).toString(), QString("%1s").arg(kStatementTimeoutMs / 1000));
    }
    db.close();
  }
  QSqlDatabase::removeDatabase("station");
  peer.close();
  peer = QSqlDatabase();
  QSqlDatabase::removeDatabase("peer");
}

// A catalog an older program made lacks the index a day's files are read by: the next open makes
// it, and the day's files come in their order (time, then row) without a sort.
void TstCatalogPg::olderCatalogGetsTheDayIndex() {
  const CatalogStore store = store_.fresh(QStringLiteral("norte"));
  {
    QSqlDatabase db = addCatalogConnection(store, "older", 1000);
    QVERIFY(db.open());
    prepareCatalog(db);
    QSqlQuery q(db);
    QVERIFY(q.exec("DROP INDEX segmentos_estacao_inicio_id"));
    prepareCatalog(db);
    QVERIFY(q.exec("SELECT indexdef FROM pg_indexes WHERE indexname = "
                   "'segmentos_estacao_inicio_id'") &&
            q.next());
    QVERIFY2(q.value(0).toString().endsWith("(estacao, inicio, id)"),
             qPrintable(q.value(0).toString()));
    q.finish();
    QVERIFY(q.exec("SET enable_seqscan = off"));
    QVERIFY(
        q.exec("EXPLAIN SELECT arquivo, inicio, fim FROM segmentos WHERE inicio >= "
               "'2026-12-13 00:00:00' AND inicio < '2026-12-14 00:00:00' AND estacao = "
               "'norte' ORDER BY inicio, id"));
    QString plan;
    while (q.next()) plan += q.value(0).toString() + u'\n';
    QVERIFY2(plan.contains("segmentos_estacao_inicio_id") && !plan.contains("Sort"),
             qPrintable(plan));
    db.close();
  }
  QSqlDatabase::removeDatabase("older");
}

QTEST_GUILESS_MAIN(TstCatalogPg)
#include "tst_catalog_pg.moc"
