#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/catalogstore.h"

namespace quorvi {

// One row the recorder produced, on its way to the catalog. `chave` is unique per row: the
// catalog remembers it (table linhas_gravadas) in the same transaction as the row, so a row
// handed over again after a crash is never written twice.
struct CatalogRow {
  QString chave;
  QString tabela;
  QList<QPair<QString, QVariant>> campos;  // column, value as stored (date-times as text)
  // The SHA-256 of this file goes into column sha256, computed on the writer's thread.
  QString hashFile;
  // Rows that go in with this one, in the same transaction; each gets this row's id in its
  // parentColumn.
  QList<CatalogRow> children;
  QString parentColumn;
  // When set, the row replaces the one with the same value in this column (or goes in when
  // there is none): an alarm's row, written when it begins and again when it ends.
  QString matchColumn;

  static CatalogRow clip(const QDateTime& data, const QDateTime& inicio, const QDateTime& fim,
                         const QString& arquivo);
  // A stretch that was wanted but not captured (table lacunas).
  static CatalogRow gap(const QString& canal, const QString& descritor, const QDateTime& inicio,
                        const QDateTime& fim, const QString& causa);
  // A signal alarm (table eventos); `evento` names it across its opening and closing rows, and
  // fim is null while it lasts.
  static CatalogRow event(const QString& evento, const QString& tipo, const QString& canal,
                          const QString& descritor, const QDateTime& inicio, const QDateTime& fim,
                          const QVariant& valor);
  // A date-time as the catalog stores it (null when invalid).
  static QVariant stored(const QDateTime& value);
};

// The durable list of rows not yet in the catalog: one JSON object a line, appended and synced
// before the catalog is tried; a row written is marked done, and the file is emptied when
// nothing is left. A line cut by a power loss is skipped.
class RowJournal {
 public:
  explicit RowJournal(QString path);
  const QString& path() const { return path_; }
  QList<CatalogRow> pending() const;  // in the order they were appended
  bool append(const QList<CatalogRow>& rows, QString* error);
  bool markDone(const QString& chave, QString* error);
  bool clear(QString* error);  // nothing pending any more

 private:
  bool appendLines(const QByteArray& lines, QString* error);
  QString path_;
};

// Writes rows into the catalog on a thread of its own, so the GUI thread never waits for the
// store (a lock held by another process, a slow disk). Rows are journalled before they are
// tried, written in the order handed over, and retried until the catalog takes them; rows left
// at exit are written at the next start. Its signals reach the receiver's thread queued.
class CatalogWriter : public QObject {
  Q_OBJECT
 public:
  // databasePath: the SQLite file (relative names resolve against the working folder of now).
  // journalPath: empty for the default beside the catalog, or in the user's data folder when
  // that folder is not writable.
  explicit CatalogWriter(QString databasePath, QString journalPath = {}, QObject* parent = nullptr);
  // store: the file or the server; its station goes on every clip, ledger, gap and event row.
  CatalogWriter(const CatalogStore& store, QString journalPath, QObject* parent = nullptr);
  ~CatalogWriter() override;  // journals what was handed over, tries the catalog once, stops

  static QString defaultJournalPath(const QString& databasePath);
  QString journalPath() const { return journalPath_; }

  void start();                // loads rows left over, checks the catalog can be written
  void write(CatalogRow row);  // never blocks on the store
  void setRetryInterval(int ms);

 signals:
  void written(const QString& tabela, qint64 id, const QString& chave);
  // failure: the store's own text, empty when writes succeed again; pending: rows waiting.
  void stateChanged(const QString& failure, int pending);

 private:
  void run();
  void report(const QString& failure, int pending);

  QString databasePath_;
  CatalogStore store_;
  QString journalPath_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<CatalogRow> inbox_;
  bool stop_ = false;
  int retryMs_ = 1000;
  QString reportedFailure_;  // thread side
  int reportedPending_ = -1;
};

}  // namespace quorvi
