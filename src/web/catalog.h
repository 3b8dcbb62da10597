#pragma once

#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/catalogstore.h"

namespace quorvi::web {

// The catalog as the web service reads it: one connection per thread that asks (a connection
// belongs to the thread that opened it), opened on first use and checked again after an error,
// so a server catalog that went away is reached again by the next request.
class Catalog {
 public:
  explicit Catalog(CatalogStore store);
  ~Catalog();  // closes every connection; the threads that used them must have ended
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Creates the tables that are missing (on the calling thread); raises Error.
  void prepare();

  // This thread's open connection; raises Error with the store's text.
  QString connection();
  // A statement on this thread's connection with its values bound, executed; raises Error.
  QSqlQuery run(const QString& sql, const QVariantList& values = {});
  // Runs fn in a transaction on this thread's connection.
  template <typename Fn>
  void transaction(Fn&& fn);

  bool server() const { return store_.server; }
  const CatalogStore& store() const { return store_; }
  // The station condition's value for the ledger readers: the station on a server, nothing
  // in a file (which has one recorder and no station column).
  QString stationFilter(const QString& station) const { return server() ? station : QString(); }

 private:
  void begin();
  void commit();
  void rollback();

  CatalogStore store_;
  const int id_;
  std::mutex m_;
  // By a number each thread draws once: a thread's id may come back on a new thread, and a
  // connection serves only the thread that opened it.
  std::map<uint64_t, QString> names_;
  std::map<uint64_t, bool> suspect_;
};

template <typename Fn>
void Catalog::transaction(Fn&& fn) {
  begin();
  try {
    fn();
  } catch (...) {
    rollback();
    throw;
  }
  commit();
}

}  // namespace quorvi::web
