/*
 * Keeps one named Qt SQL connection per thread for one catalog store, opened on first use and
 * reused after that. run, begin, commit and rollback all go through connection(), so a transaction
 * begun on a thread stays on that thread's connection. A failed query marks the thread's
 * connection suspect, and the next connection() call on that thread checks it is alive and reopens
 * it if not. A mutex guards the name and suspect maps that all threads share.
 */
#include "web/catalog.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <atomic>

#include "core/catalogschema.h"
#include "core/error.h"

namespace quorvi::web {

namespace {

// Numbers each Catalog object, so two catalogs in one process never share connection names.
std::atomic<int> nextId{0};

uint64_t thisThread() {
  static std::atomic<uint64_t> threads{0};
  thread_local const uint64_t mine = ++threads;
  return mine;
}

}  // namespace

Catalog::Catalog(CatalogStore store) : store_(std::move(store)), id_(++nextId) {}

Catalog::~Catalog() {
  for (const auto& entry : names_) QSqlDatabase::removeDatabase(entry.second);
}

void Catalog::prepare() {
  QSqlDatabase db = QSqlDatabase::database(connection(), false);
  prepareCatalog(db);
}

QString Catalog::connection() {
  const uint64_t me = thisThread();
  QString name;
  bool check = false;
  {
    const std::lock_guard lock(m_);
    auto it = names_.find(me);
    if (it == names_.end()) {
      // The name is built from the catalog id and the map size before the insert, so the second
      // thread of catalog 1 gets "quorvi-web-1-1".
      name = QStringLiteral("quorvi-web-%1-%2").arg(id_).arg(names_.size());
      names_.emplace(me, name);
      addCatalogConnection(store_, name, 5000);
    } else {
      name = it->second;
    }
    // exchange reads the flag and clears it, so a suspect connection is checked only once.
    check = std::exchange(suspect_[me], false);
  }
  QSqlDatabase db = QSqlDatabase::database(name, false);
  if (db.isOpen() && check && !catalogConnectionAlive(db)) db.close();
  if (!db.isOpen() && !db.open())
    throw Error(QStringLiteral("Catálogo indisponível: %1").arg(storeErrorText(db.lastError())));
  return name;
}

QSqlQuery Catalog::run(const QString& sql, const QVariantList& values) {
  QSqlQuery query(QSqlDatabase::database(connection(), false));
  query.setForwardOnly(true);
  auto failed = [&] {
    {
      const std::lock_guard lock(m_);
      suspect_[thisThread()] = true;
    }
    throw Error(storeErrorText(query.lastError()));
  };
  if (!query.prepare(sql)) failed();
  for (const QVariant& v : values) query.addBindValue(v);
  if (!query.exec()) failed();
  return query;
}

void Catalog::begin() {
  QSqlDatabase db = QSqlDatabase::database(connection(), false);
  if (!db.transaction()) throw Error(storeErrorText(db.lastError()));
}

void Catalog::commit() {
  QSqlDatabase db = QSqlDatabase::database(connection(), false);
  if (!db.commit()) {
    const QString text = storeErrorText(db.lastError());
    // Rolling back leaves the connection out of the failed transaction before the error is raised.
    db.rollback();
    throw Error(text);
  }
}

void Catalog::rollback() { QSqlDatabase::database(connection(), false).rollback(); }

}  // namespace quorvi::web
