/*
 * Carries the recorder's rows from any thread into the catalog through a durable journal and one
 * worker thread. The CatalogRow factories build rows with a ledger key (chave); write() queues
 * them in inbox_ under m_ and wakes run(), which appends them to the RowJournal file, syncs it,
 * then inserts each row in order through a private Connection, one transaction per row, with its
 * key recorded in linhas_gravadas in that transaction. A row that is written gets a done marker in
 * the journal, and the file is removed once nothing is left; a failure keeps the row at the front
 * and retries it after retryMs_. stateChanged reports the failure text and pending count only when
 * they change, and the destructor's stop_ ends the loop after at most one more attempt.
 */
#include "core/catalogwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <chrono>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/filemodes.h"
#include "core/filter.h"
#include "core/manifest.h"
#include "core/uniquefd.h"

namespace quorvi {

namespace {

// Column and table names go into SQL text: only plain names of the tables the recorder writes.
const QSet<QString> kWritableTables{QStringLiteral("sql_clips"),   QStringLiteral("segmentos"),
                                    QStringLiteral("veiculacoes"), QStringLiteral("lacunas"),
                                    QStringLiteral("eventos"),     QStringLiteral("saude_ts")};

// Optional members are written only when set, and children nest recursively under "filhos", so one
// journal line carries a whole row tree.
QJsonObject toJson(const CatalogRow& row) {
  QJsonObject campos;
  for (const auto& [column, value] : row.campos)
    campos.insert(column, QJsonValue::fromVariant(value));
  QJsonObject o{{QStringLiteral("chave"), row.chave},
                {QStringLiteral("tabela"), row.tabela},
                {QStringLiteral("campos"), campos}};
  if (!row.hashFile.isEmpty()) o.insert(QStringLiteral("arquivo_hash"), row.hashFile);
  if (!row.parentColumn.isEmpty()) o.insert(QStringLiteral("coluna_pai"), row.parentColumn);
  if (!row.matchColumn.isEmpty()) o.insert(QStringLiteral("coluna_chave"), row.matchColumn);
  if (!row.children.isEmpty()) {
    QJsonArray children;
    for (const CatalogRow& child : row.children) children.append(toJson(child));
    o.insert(QStringLiteral("filhos"), children);
  }
  return o;
}

// Inverse of toJson. QJsonObject keeps its keys sorted, so campos may come back in a different
// column order; insertTree builds columns and values in one loop, so they still pair up.
CatalogRow fromJson(const QJsonObject& o) {
  CatalogRow row;
  row.chave = o.value(QStringLiteral("chave")).toString();
  row.tabela = o.value(QStringLiteral("tabela")).toString();
  const QJsonObject campos = o.value(QStringLiteral("campos")).toObject();
  for (auto it = campos.begin(); it != campos.end(); ++it)
    row.campos.append({it.key(), it.value().toVariant()});
  row.hashFile = o.value(QStringLiteral("arquivo_hash")).toString();
  row.parentColumn = o.value(QStringLiteral("coluna_pai")).toString();
  row.matchColumn = o.value(QStringLiteral("coluna_chave")).toString();
  for (const QJsonValue& child : o.value(QStringLiteral("filhos")).toArray())
    row.children.append(fromJson(child.toObject()));
  return row;
}

// Compact JSON contains no raw newline, so each row is exactly one line and pending() can split
// the file with readLine.
QByteArray toLine(const CatalogRow& row) {
  return QJsonDocument(toJson(row)).toJson(QJsonDocument::Compact) + '\n';
}

// Hashes are taken before the row's transaction, so the catalog's lock is never held for them.
void hashFiles(CatalogRow& row) {
  // hashFile is cleared once hashed: a row that fails stays at the front of the queue and comes
  // back here, and without the clear it would gain a second sha256 column. The journal keeps the
  // unhashed form, so after a restart the hash is taken again.
  if (!row.hashFile.isEmpty()) {
    // Regular files only: a recording replaced by a device or a FIFO gets no hash, and never
    // holds the writer up.
    const QString sha = fileSha256(row.hashFile);
    // An empty result (no regular file) goes in as SQL NULL, not as empty text.
    row.campos.append({QStringLiteral("sha256"), sha.isEmpty() ? QVariant() : QVariant(sha)});
    row.hashFile.clear();
  }
  for (CatalogRow& child : row.children) hashFiles(child);
}

}  // namespace

// An invalid date-time, such as an event's fim while the alarm lasts, becomes NULL.
QVariant CatalogRow::stored(const QDateTime& value) {
  return value.isValid() ? QVariant(toStoredDateTime(value)) : QVariant();
}

CatalogRow CatalogRow::gap(const QString& canal, const QString& descritor, const QDateTime& inicio,
                           const QDateTime& fim, const QString& causa) {
  CatalogRow row;
  // A fresh UUID makes every gap row its own ledger entry, so two gaps with the same fields are
  // both kept.
  row.chave = QUuid::createUuid().toString(QUuid::WithoutBraces);
  row.tabela = QStringLiteral("lacunas");
  row.campos = {{QStringLiteral("canal"), canal},
                {QStringLiteral("descritor"), descritor},
                {QStringLiteral("inicio"), stored(inicio)},
                {QStringLiteral("fim"), stored(fim)},
                {QStringLiteral("causa"), causa}};
  return row;
}

CatalogRow CatalogRow::event(const QString& evento, const QString& tipo, const QString& canal,
                             const QString& descritor, const QDateTime& inicio,
                             const QDateTime& fim, const QVariant& valor) {
  CatalogRow row;
  // The opening and closing rows need different ledger keys but share the match value: evento "e1"
  // gives "e1-inicio" and later "e1-fim", and insertTree finds the first row by evento and updates
  // it.
  row.chave = evento + (fim.isValid() ? QStringLiteral("-fim") : QStringLiteral("-inicio"));
  row.tabela = QStringLiteral("eventos");
  row.matchColumn = QStringLiteral("evento");
  row.campos = {{QStringLiteral("evento"), evento},
                {QStringLiteral("tipo"), tipo},
                {QStringLiteral("canal"), canal},
                {QStringLiteral("descritor"), descritor},
                {QStringLiteral("inicio"), stored(inicio)},
                {QStringLiteral("fim"), stored(fim)},
                {QStringLiteral("valor"), valor}};
  return row;
}

CatalogRow CatalogRow::clip(const QDateTime& data, const QDateTime& inicio, const QDateTime& fim,
                            const QString& arquivo) {
  CatalogRow row;
  // A random key: handing the same clip over twice through write() gives two rows; only a replay
  // from the journal reuses a key.
  row.chave = QUuid::createUuid().toString(QUuid::WithoutBraces);
  row.tabela = QStringLiteral("sql_clips");
  row.campos = {{QStringLiteral("data"), toStoredDateTime(data)},
                {QStringLiteral("inicio"), toStoredDateTime(inicio)},
                {QStringLiteral("fim"), toStoredDateTime(fim)},
                {QStringLiteral("arquivo"), arquivo}};
  return row;
}

// --- journal -----------------------------------------------------------------------------------

RowJournal::RowJournal(QString path) : path_(std::move(path)) {}

// Done markers can follow their row anywhere in the file, so rows are collected first and filtered
// only after the whole file is read. Lines that do not parse to an object, and rows without a key,
// are dropped.
QList<CatalogRow> RowJournal::pending() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QList<CatalogRow> rows;
  QSet<QString> done;
  while (!file.atEnd()) {
    const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
    if (o.isEmpty()) continue;  // a line cut by a power loss
    if (o.contains(QStringLiteral("feito"))) {
      done.insert(o.value(QStringLiteral("feito")).toString());
      continue;
    }
    const CatalogRow row = fromJson(o);
    if (!row.chave.isEmpty()) rows.append(row);
  }
  rows.removeIf([&](const CatalogRow& r) { return done.contains(r.chave); });
  return rows;
}

// Shared by append and markDone: the bytes are appended with O_APPEND and synced with fdatasync
// before true is returned.
bool RowJournal::appendLines(const QByteArray& lines, QString* error) {
  const QByteArray name = QFile::encodeName(path_);
  // Checked before the open that may create the file, so only a call that created it syncs the
  // folder.
  const bool existed = QFileInfo::exists(path_);
  const UniqueFd fd(openFile(path_, O_WRONLY | O_APPEND | O_CREAT));
  if (!fd.valid()) {
    if (error) *error = QStringLiteral("Unable to write to %1").arg(path_);
    return false;
  }
  qsizetype done = 0;
  while (done < lines.size()) {
    // Loops over short writes; EINTR is retried.
    const ssize_t n = ::write(fd.get(), lines.constData() + done, size_t(lines.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // Any other error or a zero-byte write ends the loop, and the size check below then fails.
    if (n <= 0) break;
    done += n;
  }
  const bool ok = done == lines.size() && ::fdatasync(fd.get()) == 0;
  if (ok && !existed) {
    // The new name must survive a power loss too.
    const UniqueFd dir(::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  if (!ok && error) *error = QStringLiteral("Unable to write to %1").arg(path_);
  return ok;
}

bool RowJournal::append(const QList<CatalogRow>& rows, QString* error) {
  QByteArray lines;
  for (const CatalogRow& row : rows) lines += toLine(row);
  return appendLines(lines, error);
}

// A marker line is appended instead of rewriting the row's line, so marking costs one small synced
// write.
bool RowJournal::markDone(const QString& chave, QString* error) {
  const QJsonObject o{{QStringLiteral("feito"), chave}};
  return appendLines(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n', error);
}

// A missing file counts as already cleared.
bool RowJournal::clear(QString* error) {
  if (!QFileInfo::exists(path_) || QFile::remove(path_)) return true;
  if (error) *error = QStringLiteral("Unable to write to %1").arg(path_);
  return false;
}

// --- writer ------------------------------------------------------------------------------------

CatalogWriter::CatalogWriter(QString databasePath, QString journalPath, QObject* parent)
    : CatalogWriter(CatalogStore::sqlite(databasePath), std::move(journalPath), parent) {}

// The path is made absolute once, and store_.file is replaced with it, so the connection and the
// default journal name both keep referring to the same file even if the working folder changes
// later.
CatalogWriter::CatalogWriter(const CatalogStore& store, QString journalPath, QObject* parent)
    : QObject(parent),
      databasePath_(QFileInfo(store.file).absoluteFilePath()),
      store_(store),
      journalPath_(journalPath.isEmpty() ? defaultJournalPath(databasePath_)
                                         : std::move(journalPath)) {
  store_.file = databasePath_;
}

// stop_ is set under m_ so run() cannot miss it between its predicate check and its wait; join
// waits for the final attempt.
CatalogWriter::~CatalogWriter() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// In a writable folder, /srv/x/data.db gives /srv/x/data.db.pendentes; otherwise the journal is
// named by the first 16 hex digits of the SHA-1 of the absolute path.
QString CatalogWriter::defaultJournalPath(const QString& databasePath) {
  const QFileInfo db(databasePath);
  const QFileInfo folder(db.absolutePath());
  if (folder.isWritable()) return db.absoluteFilePath() + QStringLiteral(".pendentes");
  // A catalog in a folder we cannot write to: the rows wait in the user's data folder, under a
  // name derived from the catalog's path so two catalogs never share a journal.
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                       QStringLiteral("/quorvi");
  makeFolders(data);
  const QByteArray hash =
      QCryptographicHash::hash(db.absoluteFilePath().toUtf8(), QCryptographicHash::Sha1).toHex();
  return data + QStringLiteral("/pendentes-") + QString::fromLatin1(hash.left(16));
}

// run() reads this under the same mutex after each failure, so a new value applies from the next
// failure on.
void CatalogWriter::setRetryInterval(int ms) {
  std::lock_guard lk(m_);
  retryMs_ = ms;
}

// Called again by every write(); a running thread is left as it is.
void CatalogWriter::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

// The thread is started lazily, so a writer nobody starts still runs once a row arrives.
void CatalogWriter::write(CatalogRow row) {
  start();
  {
    std::lock_guard lk(m_);
    inbox_.push_back(std::move(row));
  }
  cv_.notify_all();
}

// Runs on the writer's thread only. A success is reported once after a failure, and a failure is
// reported again when its text or pending count changes: "locked" with 3 rows then "locked" with 4
// rows emits twice. reportedPending_ starts at -1, so the first failure always emits, while a
// first success after construction emits nothing.
void CatalogWriter::report(const QString& failure, int pending) {
  if (failure == reportedFailure_ && (failure.isEmpty() || pending == reportedPending_)) return;
  reportedFailure_ = failure;
  reportedPending_ = pending;
  emit stateChanged(failure, pending);
}

namespace {

// The writer's own connection, used on its thread only.
class Connection {
 public:
  // The station is kept only for a server catalog, so SQLite rows get neither estacao nor a
  // station prefix on their keys. The UUID keeps each writer's connection name distinct in Qt's
  // connection registry.
  explicit Connection(const CatalogStore& store)
      : station_(store.server ? store.station : QString()) {
    name_ = QStringLiteral("quorvi-writer-") + QUuid::createUuid().toString(QUuid::Id128);
    // Short: a locked catalog is retried by the writer's own loop, which also watches for stop.
    addCatalogConnection(store, name_, 250);
  }

  // After a failure a server connection may be dead while it still says it is open.
  void dropIfServer() {
    // An SQLite connection is kept; a server one is closed so open() reconnects at the next try.
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    if (isServerCatalog(db)) db.close();
  }
  ~Connection() {
    QSqlDatabase::database(name_, false).close();
    QSqlDatabase::removeDatabase(name_);
  }

  // prepareCatalog runs after every fresh open; closing on its failure makes the next open()
  // repeat it instead of seeing isOpen and skipping it.
  void open() {
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    if (db.isOpen()) return;
    if (!openCatalogConnection(db)) throw Error(storeErrorText(db.lastError()));
    try {
      prepareCatalog(db);
    } catch (...) {
      db.close();
      throw;
    }
  }

  // Taken for writing from the start on SQLite; a server's rows lock as they are written.
  void begin() {
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so a locked file fails here (after the
    // 250 ms busy wait) rather than partway through a row.
    control(isServerCatalog(QSqlDatabase::database(name_, false))
                ? QStringLiteral("BEGIN")
                : QStringLiteral("BEGIN IMMEDIATE"));
  }

  // Transaction statements go unprepared: a server takes no prepared BEGIN.
  void control(const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(name_, false));
    if (!query.exec(sql)) throw Error(storeErrorText(query.lastError()));
  }

  // Its own result is ignored: it runs only on error paths, which rethrow the error that caused
  // them.
  void rollback() {
    QSqlQuery(QSqlDatabase::database(name_, false)).exec(QStringLiteral("ROLLBACK"));
  }

  // Values bind by position, in the order of the ? marks in sql.
  QSqlQuery run(const QString& sql, const QVariantList& values = {}) {
    QSqlQuery query(QSqlDatabase::database(name_, false));
    if (!query.prepare(sql)) throw Error(storeErrorText(query.lastError()));
    for (const QVariant& v : values) query.addBindValue(v);
    if (!query.exec()) throw Error(storeErrorText(query.lastError()));
    return query;
  }

  // Every change in one transaction taken for writing from the start.
  template <typename Fn>
  auto transaction(Fn&& fn) {
    begin();
    try {
      auto result = fn();
      control(QStringLiteral("COMMIT"));
      return result;
    } catch (...) {
      rollback();
      throw;
    }
  }

  // A read-only, locked or broken catalog shows here, before any row needs it.
  void probe() {
    // The empty SELECT checks the clip columns exist; the ledger INSERT proves a write is
    // possible, and it is always rolled back.
    open();
    run(QStringLiteral("SELECT data, inicio, fim, arquivo FROM sql_clips WHERE 1 = 0"));
    begin();
    try {
      run(QStringLiteral("INSERT INTO linhas_gravadas (chave) VALUES (?)"),
          {QStringLiteral("teste")});
    } catch (...) {
      rollback();
      throw;
    }
    rollback();  // nothing is kept
  }

  // If the key is already in the ledger, its stored id is returned and nothing is written: this
  // covers a crash between COMMIT and markDone. With station "est1", chave "abc" becomes
  // "est1:abc".
  qint64 insert(const CatalogRow& row) {
    open();
    return transaction([&] {
      // On a shared catalog a key is the station's: two machines may recover the same path.
      const QString key = station_.isEmpty() ? row.chave : station_ + u':' + row.chave;
      QSqlQuery seen =
          run(QStringLiteral("SELECT id_linha FROM linhas_gravadas WHERE chave = ?"), {key});
      if (seen.next()) return seen.value(0).toLongLong();
      const qint64 id = insertTree(row, {});
      run(QStringLiteral(
              "INSERT INTO linhas_gravadas (chave, tabela, id_linha, gravada) VALUES (?, ?, ?, ?)"),
          {key, row.tabela, id, toStoredDateTime(QDateTime::currentDateTime())});
      return id;
    });
  }

 private:
  // Returns the row's id; children get it in their parentColumn through parentId. Table and column
  // names go into SQL text, so the table must be in kWritableTables and every column must pass
  // plainSqlName.
  qint64 insertTree(const CatalogRow& row, const QVariant& parentId) {
    if (!kWritableTables.contains(row.tabela))
      throw Error(QStringLiteral("Tabela desconhecida: %1").arg(row.tabela));
    auto campos = row.campos;
    if (!row.parentColumn.isEmpty()) campos.append({row.parentColumn, parentId});
    if (!station_.isEmpty()) campos.append({QStringLiteral("estacao"), station_});
    QStringList columns, marks, sets;
    QVariantList values;
    QVariant matchValue;
    for (const auto& [column, value] : campos) {
      if (!plainSqlName(column)) throw Error(QStringLiteral("Coluna inválida: %1").arg(column));
      columns << column;
      marks << QStringLiteral("?");
      sets << column + QStringLiteral(" = ?");
      values << value;
      if (column == row.matchColumn) matchValue = value;
    }
    // The match column must be among campos with a non-null value. When a row holds that value,
    // every column, the match column included, is overwritten and that row's id is returned.
    if (!row.matchColumn.isEmpty()) {
      if (!plainSqlName(row.matchColumn) || matchValue.isNull())
        throw Error(QStringLiteral("Coluna inválida: %1").arg(row.matchColumn));
      QSqlQuery existing =
          run(QStringLiteral("SELECT id FROM %1 WHERE %2 = ?").arg(row.tabela, row.matchColumn),
              {matchValue});
      if (existing.next()) {
        const qint64 id = existing.value(0).toLongLong();
        run(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(row.tabela, sets.join(u',')),
            values + QVariantList{id});
        return id;
      }
    }
    QSqlQuery inserted = run(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                     .arg(row.tabela, columns.join(u','), marks.join(u',')) +
                                 returningId(QSqlDatabase::database(name_, false)),
                             values);
    // insertedId reads the new id from the statement that returningId completed for this
    // connection's driver.
    const qint64 id = insertedId(inserted);
    for (const CatalogRow& child : row.children) insertTree(child, id);
    return id;
  }

  QString name_;
  QString station_;
};

}  // namespace

// Runs only on the writer's thread and owns the journal, the pending queue and the connection;
// only inbox_, stop_ and retryMs_ are shared, under m_.
void CatalogWriter::run() {
  using Clock = std::chrono::steady_clock;
  RowJournal journal(journalPath_);
  std::deque<CatalogRow> pending;
  // Rows left by an earlier run go first, so they keep their place ahead of new ones.
  for (CatalogRow& row : journal.pending()) pending.push_back(std::move(row));
  Connection catalog(store_);
  QString failure;
  // Starting unhealthy with retryAt now makes the first wait return at once, so the catalog is
  // probed as soon as the thread starts.
  bool healthy = false;  // the catalog took a write since the last failure
  Clock::time_point retryAt = Clock::now();

  for (;;) {
    std::deque<CatalogRow> incoming;
    bool stopping;
    {
      std::unique_lock lk(m_);
      auto ready = [&] { return stop_ || !inbox_.empty(); };
      // Sleeps without a deadline only when nothing waits and the last attempt succeeded;
      // otherwise it wakes at retryAt.
      if (healthy && pending.empty())
        cv_.wait(lk, ready);
      else
        cv_.wait_until(lk, retryAt, ready);
      incoming.swap(inbox_);
      stopping = stop_;
    }
    if (!incoming.empty()) {
      QString error;
      // Durable before anything else: a row the catalog refuses still exists after a crash.
      if (!journal.append(QList<CatalogRow>(incoming.begin(), incoming.end()), &error))
        qWarning("%s", qPrintable(error));
      for (CatalogRow& row : incoming) pending.push_back(std::move(row));
    }
    // Stopping with a catalog that refused a moment ago: the rows wait in the journal.
    if (stopping && !failure.isEmpty() && Clock::now() < retryAt) break;
    if (!incoming.empty() || Clock::now() >= retryAt || stopping) {
      try {
        // With nothing to write, the probe still checks the catalog, so a catalog that becomes
        // read-only or locked shows in stateChanged.
        if (pending.empty()) catalog.probe();
        while (!pending.empty()) {
          CatalogRow& row = pending.front();
          // A row is popped only after its commit and marker, so after a failure the same row is
          // retried first and the order is kept. A failed markDone is ignored: the ledger stops
          // the replay.
          hashFiles(row);
          const qint64 id = catalog.insert(row);
          journal.markDone(row.chave, nullptr);
          emit written(row.tabela, id, row.chave);
          pending.pop_front();
        }
        // Every row is in, so markers and rows go together.
        journal.clear(nullptr);
        failure.clear();
        healthy = true;
      } catch (const Error& e) {
        failure = e.message();
        healthy = false;
        // The failing row stays at the front; retryMs_ decides when it is tried again.
        catalog.dropIfServer();  // reconnects at the next try
        int ms;
        {
          std::lock_guard lk(m_);
          ms = retryMs_;
        }
        retryAt = Clock::now() + std::chrono::milliseconds(ms);
      }
      report(failure, int(pending.size()));
    }
    // Stopping allows one attempt and then ends, even if rows remain; they are kept in the
    // journal.
    if (stopping) break;
  }
}

}  // namespace quorvi
