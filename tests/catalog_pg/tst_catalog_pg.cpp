// The catalog on a PostgreSQL server of the test's own.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include "../pgserver/pgserver.h"

class TstCatalogPg : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void serverTakesConnections();

 private:
  PgServer server_;
};

void TstCatalogPg::initTestCase() {
  if (!PgServer::present()) QSKIP("PostgreSQL server programs missing");
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) QSKIP("Qt's QPSQL driver missing");
  QString error;
  QVERIFY2(server_.start(&error), qPrintable(error));
}

void TstCatalogPg::serverTakesConnections() {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("pg"));
  db.setHostName(QStringLiteral("127.0.0.1"));
  db.setPort(server_.port());
  db.setUserName(PgServer::user());
  db.setDatabaseName(QStringLiteral("postgres"));
  QVERIFY2(db.open(), qPrintable(db.lastError().text()));
  QSqlQuery q(db);
  QVERIFY(q.exec(QStringLiteral("SELECT 1 + 1")));
  QVERIFY(q.next());
  QCOMPARE(q.value(0).toInt(), 2);
  db.close();
}

QTEST_GUILESS_MAIN(TstCatalogPg)
#include "tst_catalog_pg.moc"
