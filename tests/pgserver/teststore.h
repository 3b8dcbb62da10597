#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include <memory>

#include "core/catalogstore.h"
#include "pgserver.h"

// The catalog a test runs against: the SQLite file data.db in the working folder, or, with
// QUORVI_TEST_CATALOG=postgresql, a fresh database on a PostgreSQL server of the test's own.
class TestStore {
 public:
  static bool onServer() { return qgetenv("QUORVI_TEST_CATALOG") == "postgresql"; }

  // In initTestCase.
  void startServer() {
    if (!onServer()) return;
    QVERIFY2(PgServer::present(), "PostgreSQL server programs missing");
    QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")), "Qt's QPSQL driver missing");
    server_ = std::make_unique<PgServer>();
    QString error;
    QVERIFY2(server_->start(&error), qPrintable(error));
  }

  // In init: a new empty catalog.
  quorvi::CatalogStore fresh(const QString& station = QStringLiteral("estacao-teste")) {
    if (!server_) return quorvi::CatalogStore::sqlite(QStringLiteral("data.db"), station);
    const QString name = QStringLiteral("teste%1").arg(++databases_);
    QTest::qVerify(server_->createDatabase(name), "createDatabase(name)", "", __FILE__, __LINE__);
    quorvi::CatalogStore store = quorvi::CatalogStore::sqlite(QStringLiteral("data.db"), station);
    store.server = true;
    store.host = QStringLiteral("127.0.0.1");
    store.port = server_->port();
    store.database = name;
    store.user = PgServer::user();
    return store;
  }

  PgServer* server() const { return server_.get(); }

 private:
  std::unique_ptr<PgServer> server_;
  int databases_ = 0;
};

// Tests that look at the SQLite file itself.
#define SKIP_ON_SERVER()                                              \
  do {                                                                \
    if (TestStore::onServer()) QSKIP("about the SQLite file itself"); \
  } while (0)
