#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

class QSqlQuery;

namespace quorvi {
class OperationsLog;
}

namespace quorvi::web {

class Catalog;
struct Account;

// An export made from the browser: a stretch of one station, re-encoded to WMV across its
// files (with the channel and each picture's time burned in when asked) and its SHA-256
// manifest, kept in the exports folder until deleted. Rows of table web_exportacoes.
struct ExportJob {
  qint64 id = 0;
  qint64 userId = 0;
  QString user, station;
  QDateTime from, to;
  QString file;   // name in the exports folder
  QString state;  // "na fila", "exportando", "pronta", "falhou"
  QString message;
  QString sha256;  // of the file, once ready
  QDateTime created;
  int progress = 0;  // 0..100 while running
  bool manifest = false;
};

// Runs the exports one at a time on a thread of its own, so a long export never holds up a
// request, and two never compete for the machine.
class Exports {
 public:
  Exports(Catalog& catalog, QString folder, OperationsLog& log);
  ~Exports();  // cancels a running export (its file is never left half written)
  Exports(const Exports&) = delete;
  Exports& operator=(const Exports&) = delete;

  // Marks exports a previous run left unfinished, starts the worker. Raises Error.
  void start();

  // Queues an export of [from, to) of the station; raises Error (Portuguese) when the range is
  // not a range or holds no recording. channel: the name burned into the picture.
  ExportJob submit(const Account& account, const QString& station, const QDateTime& from,
                   const QDateTime& to, bool burnIn, bool manifest, const QString& address);
  std::optional<ExportJob> find(qint64 id);
  // Newest first.
  QList<ExportJob> list();
  // Deletes the files and the row; raises Error while it runs.
  void remove(qint64 id);
  // The file's (or its manifest's) absolute path inside the exports folder; empty when it is
  // not there.
  QString pathOf(const ExportJob& job, bool manifest) const;
  const QString& folder() const { return folder_; }

 private:
  struct Request {
    qint64 id;
    QString station;
    QDateTime from, to;
    bool burnIn, manifest;
    QString user, address;
  };
  void run();
  void work(const Request& r);
  void setState(qint64 id, const QString& state, const QString& message, const QString& sha256);
  static ExportJob fromRow(const QSqlQuery& q);

  Catalog& catalog_;
  QString folder_;
  OperationsLog& log_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  QMap<qint64, int> progress_;
  qint64 running_ = 0;
  bool stop_ = false;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace quorvi::web
