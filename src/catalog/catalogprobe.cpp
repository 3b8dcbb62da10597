#include "catalog/catalogprobe.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvi {

struct CatalogProbe::State {
  CatalogStore store;
  std::mutex m;
  std::condition_variable cv;
  quint64 asked = 0, done = 0;
  bool stop = false;
  bool busy = false;
  QObject* context = nullptr;  // cleared when the owner goes
  std::function<void()> late;
  std::thread thread;
};

namespace {

// The tables the tab reads when shown or when its list changes. A statement that names a
// table waits for that table's lock, so each is named; a missing one is an answer as well.
const char* const kTables[] = {"sql_clips", "contagens", "segmentos", "lacunas", "eventos"};

// A statement the server gave up waiting for (its statement or lock timeout) is no answer: the
// table is still held, and the reads would wait as well.
bool gaveUp(const QSqlQuery& query) {
  const QString code = query.lastError().nativeErrorCode();
  return code == QLatin1String("57014") || code == QLatin1String("55P03");
}

void probe(QSqlDatabase& db, const std::function<bool()>& stopping) {
  if (!catalogConnectionAlive(db)) {
    db.close();
    if (!openCatalogConnection(db)) return;  // refused: an answer the reads will tell
  }
  for (const char* table : kTables) {
    const QString sql = QStringLiteral("SELECT 1 FROM %1 WHERE 1 = 0").arg(QLatin1String(table));
    for (QSqlQuery query(db); !query.exec(sql) && gaveUp(query);)
      if (stopping()) return;
  }
}

void run(const std::shared_ptr<CatalogProbe::State>& s) {
  static QAtomicInt serial;
  const QString name = QStringLiteral("quorvi-probe-%1").arg(serial.fetchAndAddRelaxed(1) + 1);
  {
    QSqlDatabase db = addCatalogConnection(s->store, name, 1000);
    std::unique_lock lk(s->m);
    for (;;) {
      s->cv.wait(lk, [&] { return s->stop || s->asked > s->done; });
      if (s->stop) break;
      const quint64 ticket = s->asked;
      s->busy = true;
      lk.unlock();
      probe(db, [&s] {
        std::lock_guard stop(s->m);
        return s->stop;
      });
      lk.lock();
      s->busy = false;
      s->done = ticket;
      s->cv.notify_all();
      if (s->late && s->context)
        QMetaObject::invokeMethod(s->context, std::exchange(s->late, {}), Qt::QueuedConnection);
    }
    lk.unlock();
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

}  // namespace

CatalogProbe::CatalogProbe(const CatalogStore& store, QObject* context)
    : s_(std::make_shared<State>()) {
  s_->store = store;
  s_->context = context;
  s_->thread = std::thread([s = s_] { run(s); });
}

CatalogProbe::~CatalogProbe() {
  std::unique_lock lk(s_->m);
  s_->stop = true;
  s_->context = nullptr;
  s_->late = {};
  s_->cv.notify_all();
  const bool stuck = s_->busy;
  lk.unlock();
  // A probe still waiting on a hung server ends on its own, whenever that answers.
  if (stuck)
    s_->thread.detach();
  else
    s_->thread.join();
}

bool CatalogProbe::answers(int limitMs, std::function<void()> late) {
  std::unique_lock lk(s_->m);
  if (s_->done < s_->asked) {
    s_->late = std::move(late);
    return false;
  }
  const quint64 ticket = ++s_->asked;
  s_->cv.notify_all();
  if (s_->cv.wait_for(lk, std::chrono::milliseconds(limitMs), [&] { return s_->done >= ticket; }))
    return true;
  s_->late = std::move(late);
  return false;
}

}  // namespace quorvi
