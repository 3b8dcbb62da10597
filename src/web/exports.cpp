/*
 * Keeps a queue of exports requested from the browser, backed by rows of web_exportacoes, and one
 * worker thread that encodes them one at a time. submit checks the range, inserts a row in state
 * 'na fila', names the file after the row's id and pushes a Request onto queue_. run pops each
 * request and calls work. work re-reads the timeline, calls the Reencoder, writes the manifest
 * when asked, and leaves the row 'pronta' or 'falhou'. find and list merge the stored rows with
 * the in-memory progress_. m_ guards queue_, progress_, running_ and stop_; cancel_ is read by the
 * encoder outside the lock.
 */
#include "web/exports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/manifest.h"
#include "core/opslog.h"
#include "core/timeline.h"
#include "media/export/Reencoder.h"
#include "web/accounts.h"
#include "web/catalog.h"

namespace quorvi::web {

namespace {

// 24 × 3600 × 1000 = 86,400,000 ms; submit rejects any longer range.
constexpr qint64 kMaxExportMs = 24LL * 3600 * 1000;
// The order of these columns is the order fromRow reads by index (0 to 10); changing one means
// changing the other.
const QString kColumns = QStringLiteral(
    "id, id_usuario, usuario, estacao, inicio, fim, arquivo, estado, mensagem, criada, sha256");

QString stamp(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz")); }

// A station's name as part of a file name: nothing but letters, digits, '-' and '_'.
QString safeName(const QString& station) {
  // A run of other characters becomes a single '-': "Estação 1" gives "Esta-o-1". The result is
  // cut to 40 characters.
  static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_-]+"));
  QString s = station;
  s.replace(other, QStringLiteral("-"));
  return s.left(40);
}

// Keeps only the pieces whose file still exists as a regular file. submit and work both call it,
// so work judges the disk as it is when the export runs.
QList<TimelinePiece> recordedPieces(const Timeline& tl, const QDateTime& from,
                                    const QDateTime& to) {
  QList<TimelinePiece> out;
  for (TimelinePiece& p : tl.piecesFor(from, to))
    if (QFileInfo(p.path).isFile()) out.append(std::move(p));
  return out;
}

}  // namespace

Exports::Exports(Catalog& catalog, QString folder, OperationsLog& log)
    : catalog_(catalog), folder_(std::move(folder)), log_(log) {}

// stop_ is set under m_ so the worker's wait predicate sees it. cancel_ asks a running encode to
// stop. worker_ is joinable only after start.
Exports::~Exports() {
  {
    const std::lock_guard lock(m_);
    stop_ = true;
  }
  cancel_ = true;
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Exports::start() {
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder_))
    throw Error(QStringLiteral("Não foi possível criar a pasta de exportações %1.").arg(folder_));
  // The queue lives only in memory, so rows still queued or running from an earlier process could
  // never finish; they are marked failed before the worker starts.
  catalog_.run(QStringLiteral("UPDATE web_exportacoes SET estado = 'falhou', mensagem = ? WHERE "
                              "estado IN ('na fila', 'exportando')"),
               {QStringLiteral("Interrompida: o serviço foi encerrado antes do fim.")});
  worker_ = std::thread([this] { run(); });
}

// Indexes follow kColumns. progress and manifest are left at their defaults.
ExportJob Exports::fromRow(const QSqlQuery& q) {
  ExportJob j;
  j.id = q.value(0).toLongLong();
  j.userId = q.value(1).toLongLong();
  j.user = q.value(2).toString();
  j.station = q.value(3).toString();
  j.from = fromStoredDateTime(q.value(4));
  j.to = fromStoredDateTime(q.value(5));
  j.file = q.value(6).toString();
  j.state = q.value(7).toString();
  j.message = q.value(8).toString();
  j.created = fromStoredDateTime(q.value(9));
  j.sha256 = q.value(10).toString();
  return j;
}

ExportJob Exports::submit(const Account& account, const QString& station, const QDateTime& from,
                          const QDateTime& to, bool burnIn, bool manifest, const QString& address) {
  // An empty range (to equal to from) is rejected along with a reversed one.
  if (!from.isValid() || !to.isValid() || to <= from)
    throw Error(QStringLiteral("O fim do trecho precisa vir depois do início."));
  if (from.msecsTo(to) > kMaxExportMs)
    throw Error(QStringLiteral("Um trecho exportado tem no máximo 24 horas."));
  const Timeline tl =
      Timeline::load(catalog_.connection(), from, to, catalog_.stationFilter(station));
  if (recordedPieces(tl, from, to).isEmpty())
    throw Error(QStringLiteral("Nada gravado entre %1 e %2.").arg(stamp(from), stamp(to)));

  // The connection's handle, passed to returningId so that the insert returns the new row's id for
  // insertedId.
  QSqlDatabase db = QSqlDatabase::database(catalog_.connection(), false);
  const QDateTime now = QDateTime::currentDateTime();
  QSqlQuery q = catalog_.run(
      QStringLiteral("INSERT INTO web_exportacoes (id_usuario, usuario, estacao, inicio, fim, "
                     "estado, mensagem, criada) VALUES (?, ?, ?, ?, ?, 'na fila', '', ?)") +
          returningId(db),
      {account.id, account.name, station, toStoredDateTime(from), toStoredDateTime(to),
       toStoredDateTime(now)});
  const qint64 id = insertedId(q);
  // Releases the insert before the next statement runs on the same thread's connection.
  q.finish();
  // The name is built from safeName, digits, '-' and the id, so it always matches the pattern
  // pathOf accepts. The id keeps two exports of the same range from sharing a file.
  const QString file = QStringLiteral("%1_%2_%3_%4.wmv")
                           .arg(safeName(station), from.toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                to.toString(QStringLiteral("yyyyMMdd-HHmmss")))
                           .arg(id);
  // The file name needs the id, which exists only after the insert.
  catalog_.run(QStringLiteral("UPDATE web_exportacoes SET arquivo = ? WHERE id = ?"), {file, id});
  log_.appendAs(account.name, QStringLiteral("Web: exportação"),
                QStringLiteral("%1 de %2 a %3 para %4%5%6 (de %7)")
                    .arg(station, stamp(from), stamp(to), file,
                         burnIn ? QStringLiteral(", hora na imagem") : QString(),
                         manifest ? QStringLiteral(", com manifesto") : QString(), address));
  {
    const std::lock_guard lock(m_);
    // Queued only once the row and its file name are stored, so the worker's find sees them.
    queue_.push_back({id, station, from, to, burnIn, manifest, account.name, address});
  }
  cv_.notify_one();
  return *find(id);
}

// progress is the worker's live value while an export runs. Otherwise it falls back to 100 for
// 'pronta' and 0 for anything else, which includes queued exports.
std::optional<ExportJob> Exports::find(qint64 id) {
  QSqlQuery q = catalog_.run(
      QStringLiteral("SELECT %1 FROM web_exportacoes WHERE id = ?").arg(kColumns), {id});
  if (!q.next()) return std::nullopt;
  ExportJob j = fromRow(q);
  // Taken only after the database read, so a slow query never holds the worker's lock.
  const std::lock_guard lock(m_);
  j.progress = progress_.value(id, j.state == QLatin1String("pronta") ? 100 : 0);
  return j;
}

QList<ExportJob> Exports::list() {
  QList<ExportJob> out;
  QSqlQuery q =
      catalog_.run(QStringLiteral("SELECT %1 FROM web_exportacoes ORDER BY id DESC").arg(kColumns));
  while (q.next()) out.append(fromRow(q));
  const std::lock_guard lock(m_);
  for (ExportJob& j : out)
    j.progress = progress_.value(j.id, j.state == QLatin1String("pronta") ? 100 : 0);
  return out;
}

// The running check and the removal from the queue happen under one lock, so the worker cannot
// start this export between them. Both the video and its ".sha256" file are removed when pathOf
// finds them.
void Exports::remove(qint64 id) {
  const auto job = find(id);
  if (!job) throw Error(QStringLiteral("Exportação %1 não encontrada.").arg(id));
  {
    const std::lock_guard lock(m_);
    if (running_ == id)
      throw Error(QStringLiteral("A exportação %1 está em andamento; espere o fim.").arg(id));
    std::erase_if(queue_, [id](const Request& r) { return r.id == id; });
  }
  for (bool manifest : {false, true})
    if (const QString path = pathOf(*job, manifest); !path.isEmpty()) QFile::remove(path);
  catalog_.run(QStringLiteral("DELETE FROM web_exportacoes WHERE id = ?"), {id});
}

// The pattern admits no '/', so a stored name cannot point outside the folder. folder_ is joined
// directly to the name and must end with a separator.
QString Exports::pathOf(const ExportJob& job, bool manifest) const {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+\\.wmv$"));
  if (!plain.match(job.file).hasMatch()) return {};
  const QString path = folder_ + job.file + (manifest ? QStringLiteral(".sha256") : QString());
  const QFileInfo info(path);
  // Only a regular file in the folder itself: no link may lead out of it.
  if (!info.isFile() || info.isSymLink()) return {};
  // Compares the real parent folder with the real exports folder, so a folder_ reached through a
  // link still matches.
  if (QFileInfo(info.absolutePath()).canonicalFilePath() != QFileInfo(folder_).canonicalFilePath())
    return {};
  return info.absoluteFilePath();
}

void Exports::setState(qint64 id, const QString& state, const QString& message,
                       const QString& sha256) {
  // The message is cut to 255 characters.
  catalog_.run(QStringLiteral("UPDATE web_exportacoes SET estado = ?, mensagem = ?, sha256 = ? "
                              "WHERE id = ?"),
               {state, message.left(255), sha256, id});
}

// The lock is held while waiting and for the bookkeeping, and released during work, so submit,
// find, list and remove are not blocked by an encode.
void Exports::run() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Requests still in the queue are abandoned here; their rows stay 'na fila' until the next
    // start marks them failed.
    if (stop_) return;
    const Request r = queue_.front();
    queue_.pop_front();
    running_ = r.id;
    progress_[r.id] = 0;
    lock.unlock();
    try {
      work(r);
    } catch (const Error& e) {
      // Recording the failure can itself fail (for example, the catalog is gone). That error is
      // dropped so the worker keeps serving the queue.
      try {
        setState(r.id, QStringLiteral("falhou"), e.message(), {});
      } catch (const Error&) {
      }
    }
    lock.lock();
    running_ = 0;
    // Removing the live value makes find and list fall back to the stored state.
    progress_.remove(r.id);
  }
}

void Exports::work(const Request& r) {
  // A row deleted in the meantime makes find return nothing, and the export is dropped.
  setState(r.id, QStringLiteral("exportando"), {}, {});
  const auto job = find(r.id);
  if (!job) return;
  // The timeline is loaded again on the worker's own connection, since recordings may have changed
  // since submit.
  const Timeline tl =
      Timeline::load(catalog_.connection(), r.from, r.to, catalog_.stationFilter(r.station));
  const QList<TimelinePiece> pieces = recordedPieces(tl, r.from, r.to);
  auto failed = [&](const QString& why) {
    setState(r.id, QStringLiteral("falhou"), why, {});
    log_.appendAs(r.user, QStringLiteral("Web: exportação falhou"),
                  QStringLiteral("%1: %2").arg(job->file, why));
  };
  if (pieces.isEmpty()) return failed(QStringLiteral("Nada gravado neste trecho."));

  QString channel = r.station;
  // A negative segment index keeps the station's name. Otherwise the trimmed descriptor is used,
  // then the channel, then the station.
  if (const int i = tl.segmentOf(pieces.first().path); i >= 0) {
    const TimelineSegment& s = tl.segments()[i];
    channel = !s.descritor.trimmed().isEmpty() ? s.descritor.trimmed()
              : !s.canal.isEmpty()             ? s.canal
                                               : r.station;
  }
  media::ExportRequest req;
  req.output = folder_ + job->file;
  QList<ManifestSource> sources;
  for (const TimelinePiece& p : pieces) {
    req.pieces.append({p.path, p.startFrame, p.stopFrame, p.firstPicture});
    sources.append({p.path, p.sha256});
  }
  if (r.burnIn) req.burnInText = channel;
  QString message;
  // The callback runs during the encode and stores the percentage under m_ for find and list.
  // cancel_ lets the destructor end the encode.
  const bool ok = media::Reencoder::exportClip(
      req, cancel_,
      [&](int percent) {
        const std::lock_guard lock(m_);
        progress_[r.id] = percent;
      },
      &message);
  if (!ok) return failed(message);
  if (r.manifest) {
    if (const QString error = writeManifest(req.output, {channel, r.from, r.to}, sources);
        !error.isEmpty())
      return failed(error);
  }
  // The hash is of the finished video and is taken after the manifest step.
  const QString hash = fileSha256(req.output);
  setState(r.id, QStringLiteral("pronta"), {}, hash);
  log_.appendAs(r.user, QStringLiteral("Web: exportação concluída"),
                QStringLiteral("%1 (SHA-256 %2)").arg(job->file, hash));
}

}  // namespace quorvi::web
