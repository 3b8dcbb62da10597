/*
 * Finds airings of library pieces in the recorded sound and writes each one as a catalog row. The
 * piece library is read from the catalog on a one-thread pool, and loaded() feeds it to a
 * LiveMatcher tapped into the recorder's sound. The matcher's finds are kept only when they start
 * inside a span that recorded_ shows as recording. searchBack runs the same pieces over archived
 * segments of a time range, importPieces fingerprints and adds new pieces, and exportEvidence
 * re-encodes the recordings around one airing. Every worker job opens its own catalog connection
 * and hands its result back through a queued call on this object's thread; finish() unhooks the
 * matcher once the recorder has stopped.
 */
#include "station/airings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <algorithm>
#include <cmath>

#include "core/alarmnotifier.h"
#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/catalogwriter.h"
#include "core/errortext.h"
#include "core/filter.h"
#include "core/inifile.h"
#include "core/manifest.h"
#include "core/timeline.h"
#include "media/Grabber.h"
#include "media/export/Reencoder.h"
#include "station/alarmdesk.h"
#include "station/channel.h"
#include "station/station.h"

namespace quorvi {

using airing::PieceIndex;
using airing::PieceRecord;
using airing::WallAiring;

namespace {

// Microseconds are rounded to the nearest millisecond: 1500 µs becomes 2 ms and 1499 µs becomes 1
// ms.
QDateTime wallTime(int64_t us) { return QDateTime::fromMSecsSinceEpoch((us + 500) / 1000); }

QString timeText(const QDateTime& t) {
  // Cut to tenths with toTenth, then written with a comma as the decimal point.
  return airing::toTenth(t).toString(QStringLiteral("HH:mm:ss.z")).replace(u'.', u',');
}

// Turns a share from 0 to 1 into a whole, rounded percent: 0.874 gives "87".
QString percent(double share) { return QString::number(std::lround(share * 100)); }

// A connection of the worker's own, removed when it goes.
class WorkerConnection {
 public:
  WorkerConnection(const CatalogStore& store, const QString& name) : name_(name) {
    db_ = addCatalogConnection(store, name, 5000);
  }
  // The handle is closed and released before removeDatabase, which needs no QSqlDatabase still
  // using the name. Queries made on the connection must be gone by then too, so they are declared
  // after the connection or in an inner scope.
  ~WorkerConnection() {
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
  }
  QSqlDatabase& db() { return db_; }
  const QString& name() const { return name_; }
  // On failure the store's error text goes to *error and false is returned. The connection is
  // still removed by the destructor either way.
  bool open(QString* error) {
    if (openCatalogConnection(db_)) return true;
    *error = storeErrorText(db_.lastError());
    return false;
  }

 private:
  QString name_;
  QSqlDatabase db_;
};

// Connection names must be unique. Each name joins the job kind, the owner's address in hex and a
// counter shared by all threads, which fetchAndAddRelaxed bumps atomically, so two jobs for the
// same owner still differ.
QString workerName(const void* owner, const char* what) {
  static QAtomicInt serial;
  return QStringLiteral("quorvi-%1-%2-%3")
      .arg(QLatin1String(what))
      .arg(quintptr(owner), 0, 16)
      .arg(serial.fetchAndAddRelaxed(1));
}

}  // namespace

Airings::Airings(Station& station) : station_(station) {
  // With one thread, loads, searches, imports and exports run one at a time in the order started,
  // so a search waits behind a load queued before it.
  pool_.setMaxThreadCount(1);
  connect(&station_, &Station::published, this, [this](const StationEvent& event) {
    if (const auto* r = std::get_if<RecordingChanged>(&event)) recordingChanged(r->recording);
    // A written row means the catalog answers again, so a library load that reload() put off is
    // retried then.
    if (std::holds_alternative<RowWritten>(event) && loadPending_) reload();
  });
}

Airings::~Airings() {
  // The flags let a running search or export stop early before the destructor waits for the pool.
  // Results still queued to this object are not delivered once it is destroyed.
  cancelSearch_ = true;
  stopping_ = true;
  pool_.waitForDone();
  // The recorder is gone by now; what the matcher still decides is dropped with this object.
  live_.reset();
}

void Airings::readSettings() {
  const QString ativo = station_.settings().ReadString(
      QStringLiteral("VEICULACAO"), QStringLiteral("ativo"), QStringLiteral("1"));
  // Anything but "0" after trimming turns matching on, including a missing key, since the key
  // defaults to "1".
  enabled_ = ativo.trimmed() != QLatin1String("0");
}

void Airings::start() {
  readSettings();
  reload();
}

void Airings::reload() {
  if (!enabled_) return;
  // A catalog known to be away is not waited on again from here: the library is read once it
  // answers (its writer gets a row through).
  try {
    // The catalog connection is asked for only to learn whether the catalog is there.
    // CatalogUnavailable sets loadPending_, and the RowWritten handler retries the load later.
    station_.catalogConnection();
  } catch (const CatalogUnavailable&) {
    loadPending_ = true;
    return;
  }
  loadPending_ = false;
  // Each load gets a serial, and its result is applied only while it is still the latest. If loads
  // 3 and 4 are started, load 3's result arrives with loads_ at 4 and is dropped.
  const int serial = ++loads_;
  pool_.start([this, serial, store = station_.store()] {
    std::vector<PieceRecord> pieces;
    std::shared_ptr<PieceIndex> index;
    QString error;
    {
      // The connection lives only in this block, so it is removed before the result is posted.
      WorkerConnection c(store, workerName(this, "pecas"));
      if (c.open(&error)) index = airing::loadLibrary(c.db(), &pieces, &error);
    }
    QMetaObject::invokeMethod(
        this,
        [this, serial, index, pieces = std::move(pieces), error]() mutable {
          if (serial == loads_) loaded(index, std::move(pieces), error);
        },
        Qt::QueuedConnection);
  });
}

void Airings::loaded(std::shared_ptr<const PieceIndex> index, std::vector<PieceRecord> pieces,
                     const QString& error) {
  // On failure the index and pieces already in use stay, and the error shows under the veiculacao
  // status.
  if (!index) {
    station_.status(QStringLiteral("veiculacao"),
                    QStringLiteral("Biblioteca de peças não lida: %1").arg(error));
    return;
  }
  station_.status(QStringLiteral("veiculacao"), {});
  index_ = std::move(index);
  pieces_.clear();
  // Pieces are keyed by id, so a repeated id keeps the last record.
  for (PieceRecord& p : pieces) pieces_.insert(p.id, std::move(p));
  if (live_) {
    live_->setIndex(index_);
  } else {
    // Runs with an empty library too: the peaks it keeps let a piece added later be searched
    // for without decoding the recordings. Kept until the recorder is gone: the capture may
    // offer it a block at any moment.
    airing::LiveMatcher::Settings settings;
    // The matcher's callbacks may run off this object's thread. Each is posted as a queued call,
    // so peakProblem and found run on this object's thread.
    settings.onPeakProblem = [this](const QString& problem) {
      QMetaObject::invokeMethod(
          this, [this, problem] { peakProblem(problem); }, Qt::QueuedConnection);
    };
    live_ = std::make_unique<airing::LiveMatcher>(
        index_,
        [this](const WallAiring& a) {
          // canal_ is read when the queued call runs, not when the sound was heard.
          QMetaObject::invokeMethod(
              this, [this, a] { found(a, canal_); }, Qt::QueuedConnection);
        },
        settings);
    keepPeaks();
    // The tap is set once, after keepPeaks, and is taken off only in finish().
    station_.recorder().setSoundTap(&live_->tap());
  }
  emit libraryLoaded(int(pieces_.size()));
}

void Airings::recordingChanged(bool recording) {
  // recorded_ holds spans as start and end in milliseconds since the epoch, and an open span ends
  // with kOpen. A start while a span is open adds nothing.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (recording) {
    canal_ = station_.channel().canal_atual();
    if (!recordingNow()) recorded_.append({now, kOpen});
  } else if (recordingNow()) {
    recorded_.last().second = now;
  }
  keepPeaks();
  // What no airing can still start in.
  const qint64 keep = now - 3'600'000;
  while (recorded_.size() > 1 && recorded_.first().second < keep) recorded_.removeFirst();
}

void Airings::keepPeaks() {
  if (!live_) return;
  // Only what is recorded: a search goes over the recordings.
  live_->keepPeaks(recordingNow() ? station_.channel().caminho_gravacao() : QString(), canal_);
  // The status line is refreshed because whether anything is recording may have changed.
  showPeakProblem();
}

void Airings::peakProblem(const QString& problem) {
  // Said once when it starts and once when it ends, not for every record refused.
  peakProblem_ = problem;
  showPeakProblem();
  station_.log(QStringLiteral("Picos de som"),
               problem.isEmpty()
                   ? QStringLiteral("gravados de novo")
                   : QStringLiteral("não gravados (%1); a busca no arquivo decodificará as "
                                    "gravações desse trecho")
                         .arg(operatorErrorText(problem)));
}

void Airings::showPeakProblem() {
  // Nothing is kept while nothing records, so nothing is failing then; the matcher tells again
  // whether the next recording's peaks are kept.
  station_.status(QStringLiteral("picos"),
                  recordingNow() && !peakProblem_.isEmpty()
                      ? QStringLiteral("Picos de som não gravados: %1").arg(peakProblem_)
                      : QString());
}

bool Airings::wasRecorded(qint64 ms) const {
  // The sound reaches the matcher a little before the first file opens.
  constexpr qint64 kMarginMs = 2000;
  // A span counts from two seconds before its start. With a span starting at 10:00:00.000, an
  // airing at 09:59:58.500 is kept and one at 09:59:57.900 is not.
  for (const auto& [from, to] : recorded_)
    if (ms >= from - kMarginMs && ms <= to) return true;
  return false;
}

void Airings::found(const WallAiring& a, const QString& canal) {
  if (!enabled_) return;                           // turned off since the matcher started
  if (!wasRecorded(a.startWallUs / 1000)) return;  // heard in a preview only: no evidence
  // The write of this one airing runs through the station's guarded call.
  station_.guarded([&] { write(a, canal, true); });
}

bool Airings::write(const WallAiring& a, const QString& canal, bool live) {
  // Returns false when the piece is not in the loaded library; nothing is written or logged then.
  const auto piece = pieces_.constFind(a.pieceId);
  if (piece == pieces_.constEnd()) return false;
  // Both ends are cut to tenths before they reach the key, the row and the log.
  const QDateTime inicio = airing::toTenth(wallTime(a.startWallUs));
  const QDateTime fim = airing::toTenth(wallTime(a.endWallUs));
  CatalogRow row;
  // The same airing found again (a search over what live matching saw) keeps one row.
  row.chave = QStringLiteral("veiculacao:%1:%2:%3")
                  .arg(canal)
                  .arg(a.pieceId)
                  .arg(inicio.toMSecsSinceEpoch() / 1000);
  row.tabela = QStringLiteral("veiculacoes");
  // veiculado is rounded to three decimals and pontuacao to one, the same way in the row and in
  // the alarm.
  row.campos = {{QStringLiteral("id_peca"), a.pieceId},
                {QStringLiteral("canal"), canal},
                {QStringLiteral("inicio"), CatalogRow::stored(inicio)},
                {QStringLiteral("fim"), CatalogRow::stored(fim)},
                {QStringLiteral("veiculado"), std::round(a.airing.aired * 1000) / 1000},
                {QStringLiteral("pontuacao"), std::round(a.airing.score * 10) / 10}};
  station_.catalogWriter().write(row);

  const bool whole = a.airing.complete();
  // The log line shows the piece, advertiser, campaign, channel, times and length, with commas for
  // decimals. A partial airing adds its percentage, and one found by a search says so.
  station_.log(
      QStringLiteral("Veiculação"),
      QStringLiteral("%1 (%2 / %3), canal %4, %5 a %6, %7 s%8%9")
          .arg(piece->peca, piece->anunciante, piece->campanha, canal, timeText(inicio),
               timeText(fim))
          .arg(QString::number(inicio.msecsTo(fim) / 1000.0, 'f', 1).replace(u'.', u','))
          .arg(whole ? QString()
                     : QStringLiteral(", incompleta (%1 % da peça)").arg(percent(a.airing.aired)))
          .arg(live ? QString() : QStringLiteral(", busca no arquivo")));
  // Airings found by a search are written and logged only; the alarm notification is sent for live
  // finds alone.
  if (!live) return true;

  // Local time in ISO form with milliseconds, used for the JSON and for the named alarm values
  // alike.
  const auto iso = [](const QDateTime& t) { return t.toLocalTime().toString(Qt::ISODateWithMs); };
  QJsonObject json{{QStringLiteral("programa"), QStringLiteral("quorvi")},
                   {QStringLiteral("evento"), QStringLiteral("veiculacao")},
                   {QStringLiteral("peca"), piece->peca},
                   {QStringLiteral("anunciante"), piece->anunciante},
                   {QStringLiteral("campanha"), piece->campanha},
                   {QStringLiteral("canal"), canal},
                   {QStringLiteral("inicio"), iso(inicio)},
                   {QStringLiteral("fim"), iso(fim)},
                   {QStringLiteral("veiculado"), std::round(a.airing.aired * 1000) / 1000},
                   {QStringLiteral("completa"), whole},
                   {QStringLiteral("pontuacao"), std::round(a.airing.score * 10) / 10}};
  station_.alarms().notifier().notify(
      QJsonDocument(json).toJson(QJsonDocument::Compact),
      {{QStringLiteral("QUORVI_ALARME_TIPO"), QStringLiteral("veiculacao")},
       {QStringLiteral("QUORVI_ALARME_EVENTO"), QStringLiteral("veiculacao")},
       {QStringLiteral("QUORVI_ALARME_CANAL"), canal},
       {QStringLiteral("QUORVI_ALARME_INICIO"), iso(inicio)},
       {QStringLiteral("QUORVI_ALARME_FIM"), iso(fim)},
       {QStringLiteral("QUORVI_VEICULACAO_PECA"), piece->peca}},
      QStringLiteral("veiculação de %1").arg(piece->peca));
  return true;
}

void Airings::finish() {
  // Any search or export is asked to stop, and the pool is waited on before the matcher is
  // touched.
  cancelSearch_ = true;
  stopping_ = true;
  pool_.waitForDone();
  if (!live_) return;
  // Only once no capture can offer it a block: the recorder is stopped.
  station_.recorder().setSoundTap(nullptr);
  live_.reset();  // decides what was open; its airings are queued to this object
  // Delivers now the airings that resetting the matcher queued, so they are written before
  // finish() returns rather than afterwards.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

// Zero while no matcher exists, as before the first library load or after finish().
uint64_t Airings::taken() const { return live_ ? live_->taken() : 0; }
uint64_t Airings::dropped() const { return live_ ? live_->dropped() : 0; }

bool Airings::searchBack(const QDateTime& from, const QDateTime& to,
                         std::function<void(int, const QString&)> done) {
  // Returns false, with done never called, while a search is running. An empty or unloaded library
  // calls done at once with 0 and still returns true.
  if (searching_) return false;
  if (!index_ || index_->size() == 0) {
    done(0, QStringLiteral("A biblioteca de peças está vazia."));
    return true;
  }
  searching_ = true;
  // The flag is cleared for this search; finish() or the destructor raises it to stop the archive
  // pass.
  cancelSearch_ = false;
  station_.log(QStringLiteral("Busca de veiculações"),
               QStringLiteral("de %1 a %2")
                   .arg(from.toString(QStringLiteral("dd/MM/yyyy HH:mm")),
                        to.toString(QStringLiteral("dd/MM/yyyy HH:mm"))));
  pool_.start([this, from, to, done, store = station_.store(), index = index_] {
    std::vector<airing::ArchiveFile> files;
    std::vector<QString> channels;
    std::vector<WallAiring> airings;
    QString error;
    {
      WorkerConnection c(store, workerName(this, "busca"));
      if (c.open(&error)) {
        QSqlQuery q(c.db());
        q.setForwardOnly(true);
        // Segments are read in start order, which the channel lookup below relies on. On a server
        // store only this station's rows are asked for.
        q.prepare(QStringLiteral("SELECT arquivo, inicio, canal, fim FROM segmentos WHERE "
                                 "inicio >= ? "
                                 "AND inicio < ?%1 ORDER BY inicio")
                      .arg(store.server ? QStringLiteral(" AND estacao = ?") : QString()));
        q.addBindValue(toStoredDateTime(from));
        q.addBindValue(toStoredDateTime(to));
        if (store.server) q.addBindValue(store.station);
        if (q.exec()) {
          while (q.next()) {
            const QDateTime first = fromStoredDateTime(q.value(1));
            // A segment with no readable start is skipped; one with no readable end is passed with
            // an end of 0.
            if (!first.isValid()) continue;
            const QDateTime last = fromStoredDateTime(q.value(3));
            files.push_back({q.value(0).toString(), first.toMSecsSinceEpoch() * 1000,
                             q.value(2).toString(),
                             last.isValid() ? last.toMSecsSinceEpoch() * 1000 : 0});
            // channels matches files entry for entry.
            channels.push_back(q.value(2).toString());
          }
        } else {
          error = storeErrorText(q.lastError());
        }
      }
      // Runs only when the segment query worked, and it may stop early once cancelSearch_ is
      // raised.
      if (error.isEmpty()) airing::searchArchive(files, index, &airings, &error, &cancelSearch_);
      // What is cataloged already (found live, or by an earlier search) is left out.
      QSqlQuery known(c.db());
      known.setForwardOnly(true);
      known.prepare(QStringLiteral("SELECT id_peca, inicio FROM veiculacoes WHERE inicio >= ? AND "
                                   "inicio < ?%1")
                        .arg(store.server ? QStringLiteral(" AND estacao = ?") : QString()));
      // The window for known rows is wider than the search range: from one minute before the start
      // to one hour after the end.
      known.addBindValue(toStoredDateTime(from.addSecs(-60)));
      known.addBindValue(toStoredDateTime(to.addSecs(3600)));
      if (store.server) known.addBindValue(store.station);
      // The query runs only when there are airings to filter; if it fails, no airing is dropped.
      if (!airings.empty() && known.exec()) {
        std::vector<std::pair<qint64, qint64>> rows;  // piece, start µs
        while (known.next())
          rows.emplace_back(known.value(0).toLongLong(),
                            fromStoredDateTime(known.value(1)).toMSecsSinceEpoch() * 1000);
        // A found airing is dropped when the same piece is already cataloged within 2 s of its
        // start. A row at 10:00:01.5 hides a find at 10:00:00.0 but not one at 09:59:59.4.
        std::erase_if(airings, [&](const WallAiring& a) {
          return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
            return r.first == a.pieceId && std::llabs(r.second - a.startWallUs) < 2'000'000;
          });
        });
      }
    }
    // Each airing on the channel of the file it starts in.
    std::vector<QString> canal;
    for (const WallAiring& a : airings) {
      // The airing takes the channel of the last segment starting at or before it. With segments
      // from 10:00, 10:30 and 11:00, an airing at 10:45 gets the 10:30 segment's channel, and one
      // before 10:00 gets the first segment's.
      size_t i = 0;
      while (i + 1 < files.size() && files[i + 1].firstWallUs <= a.startWallUs) ++i;
      canal.push_back(channels.empty() ? QString() : channels[i]);
    }
    // Read once the search is over, so a cancel made during the pass is reported.
    const bool cancelled = cancelSearch_;
    QMetaObject::invokeMethod(
        this,
        [this, airings, canal, error, cancelled, done] {
          // Cleared on this object's thread, so a new search can start only once these results are
          // handled.
          searching_ = false;
          int written = 0;
          // Each write is guarded on its own, so one failure does not stop the rest. Only airings
          // whose piece is still loaded are counted.
          for (size_t i = 0; i < airings.size(); ++i)
            station_.guarded([&] { written += write(airings[i], canal[i], false) ? 1 : 0; });
          QString why = error;
          // A cancel replaces any error, both in the log message and in done.
          if (cancelled) why = QStringLiteral("Busca cancelada.");
          station_.log(QStringLiteral("Busca de veiculações"),
                       QStringLiteral("%1 encontrada(s)%2")
                           .arg(written)
                           .arg(why.isEmpty() ? QString() : QStringLiteral("; ") + why));
          done(written, why);
        },
        Qt::QueuedConnection);
  });
  return true;
}

void Airings::importPieces(const std::vector<PieceRecord>& pieces,
                           std::function<void(const ImportResult&)> done) {
  // One connection serves the whole batch. If it does not open, every piece is refused with that
  // same error.
  pool_.start([this, pieces, done, store = station_.store()] {
    ImportResult result;
    QString error;
    WorkerConnection c(store, workerName(this, "importar"));
    const bool open = c.open(&error);
    // Taken by value, so setting duracao from the fingerprint changes only this copy.
    for (PieceRecord piece : pieces) {
      auto refuse = [&](const QString& why) {
        ++result.refused;
        result.lines << QStringLiteral("Recusada: %1 — %2").arg(piece.peca, why);
      };
      if (!open) {
        refuse(error);
        continue;
      }
      airing::PieceFingerprint fp;
      if (!airing::fingerprintFile(piece.arquivo, &fp, &error)) {
        refuse(error);
        continue;
      }
      piece.duracao = fp.seconds;
      // On a server store the piece is added for this station; otherwise the station is left
      // empty.
      if (!airing::addPiece(c.db(), piece, fp, store.server ? store.station : QString(), &error)) {
        refuse(error);
        continue;
      }
      ++result.imported;
      result.lines << QStringLiteral("Importada: %1 (%2 / %3), %4 s")
                          .arg(piece.peca, piece.anunciante, piece.campanha)
                          .arg(QString::number(fp.seconds, 'f', 1).replace(u'.', u','));
    }
    QMetaObject::invokeMethod(
        this,
        [this, result, done] {
          station_.log(QStringLiteral("Peças importadas"),
                       QStringLiteral("%1 importada(s), %2 recusada(s)")
                           .arg(result.imported)
                           .arg(result.refused));
          // The library is read again only when at least one piece went in, so the matcher then
          // sees the new pieces.
          if (result.imported) reload();
          done(result);
        },
        Qt::QueuedConnection);
  });
}

void Airings::exportEvidence(qint64 airingId, const QString& folder,
                             std::function<void(bool, const QString&)> done) {
  pool_.start([this, airingId, folder, done, store = station_.store()] {
    QString error, output;
    {
      WorkerConnection c(store, workerName(this, "evidencia"));
      try {
        if (!c.open(&error)) throw Error(error);
        QSqlQuery q(c.db());
        q.prepare(
            QStringLiteral("SELECT v.inicio, v.fim, v.canal, p.peca FROM veiculacoes v "
                           "LEFT JOIN pecas p ON p.id = v.id_peca WHERE v.id = ?"));
        q.addBindValue(airingId);
        if (!q.exec()) throw Error(storeErrorText(q.lastError()));
        if (!q.next()) throw Error(QStringLiteral("Veiculação não encontrada."));
        // The stored start and end are widened by kEvidenceMarginS on each side.
        const QDateTime from = fromStoredDateTime(q.value(0)).addSecs(-kEvidenceMarginS);
        const QDateTime to = fromStoredDateTime(q.value(1)).addSecs(kEvidenceMarginS);
        const QString canal = q.value(2).toString();
        // Only plain characters of the piece's name reach the file name.
        QString name = q.value(3).toString();
        // Every character other than a letter, digit, '-' or '_' becomes '_', so "Spot #1" becomes
        // "Spot__1".
        for (QChar& ch : name)
          if (!ch.isLetterOrNumber() && ch != u'-' && ch != u'_') ch = u'_';
        // The query is finished before Timeline::load opens the catalog by this connection's name.
        q.finish();
        const Timeline tl =
            Timeline::load(c.name(), from, to, store.server ? store.station : QString());
        QList<TimelinePiece> parts;
        // Parts whose files no longer exist are left out; with none left, nothing is exported.
        for (TimelinePiece& p : tl.piecesFor(from, to))
          if (QFileInfo(p.path).isFile()) parts.append(std::move(p));
        if (parts.isEmpty()) throw Error(QStringLiteral("Nada gravado neste trecho."));
        if (!QDir().mkpath(folder))
          throw Error(QStringLiteral("Não foi possível criar a pasta %1.").arg(folder));
        media::ExportRequest req;
        // The file name holds the airing id, at most 60 characters of the piece name and the
        // widened start time.
        req.output = QDir(folder).filePath(
            QStringLiteral("veiculacao-%1-%2-%3.wmv")
                .arg(airingId)
                .arg(name.left(60), from.toString(QStringLiteral("yyyyMMdd-HHmmss"))));
        QList<ManifestSource> sources;
        for (const TimelinePiece& p : parts) {
          req.pieces.append({p.path, p.startFrame, p.stopFrame, p.firstPicture});
          // Each source goes to the manifest with its sha256 as the timeline holds it.
          sources.append({p.path, p.sha256});
        }
        req.burnInText = canal;
        QString message;
        // The export is handed stopping_, which finish() and the destructor raise before waiting
        // on the pool.
        if (!media::Reencoder::exportClip(req, stopping_, {}, &message)) throw Error(message);
        if (const QString why = writeManifest(req.output, {canal, from, to}, sources);
            !why.isEmpty())
          throw Error(why);
        // The airing's row records the output path only after both the clip and its manifest were
        // written.
        QSqlQuery u(c.db());
        u.prepare(QStringLiteral("UPDATE veiculacoes SET evidencia = ? WHERE id = ?"));
        u.addBindValue(req.output);
        u.addBindValue(airingId);
        if (!u.exec()) throw Error(storeErrorText(u.lastError()));
        output = req.output;
      } catch (const Error& e) {
        // An Error from any step ends the job with its message and no output path.
        error = e.message();
      }
    }
    QMetaObject::invokeMethod(
        this,
        [this, airingId, output, error, done] {
          station_.log(QStringLiteral("Evidência de veiculação"),
                       error.isEmpty()
                           ? QStringLiteral("veiculação %1: %2").arg(airingId).arg(output)
                           : QStringLiteral("veiculação %1 falhou: %2").arg(airingId).arg(error));
          // done gets true and the output path, or false and the error text.
          done(error.isEmpty(), error.isEmpty() ? output : error);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace quorvi
