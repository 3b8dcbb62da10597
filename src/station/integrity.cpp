/*
 * Compares the day's cataloged files with the hashes in their ledger rows and raises an integrity
 * alarm for each new mismatch. checkNow() reads the rows on the station's thread, then gives a
 * pool thread a copy of the list and of what is known. There, examine() stamps each file and
 * hashes it only when needed. A queued call brings the results back to roundDone(), which hands
 * each one to take(). take() updates known_ so that unchanged files are not hashed again, and
 * updates reported_ so a mismatch is alarmed once per stamp. verify() follows the same path for
 * one clip but always hashes.
 */
#include "station/integrity.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>

#include "core/alarms.h"
#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/manifest.h"
#include "station/alarmdesk.h"
#include "station/station.h"

namespace quorvi {

namespace {

// Settings section and key for the period, and the status-line slot its error is shown under.
const QString kSection = QStringLiteral("INTEGRIDADE");
const QString kIntervalo = QStringLiteral("intervalo_minutos");
const QString kStatusConfig = QStringLiteral("integridade_config");
constexpr int kDefaultMinutes = 60;
// Upper bound of one week, in minutes (10080).
constexpr int kMostMinutes = 7 * 24 * 60;

FileStamp stampOf(const QString& path) {
  const QFileInfo info(path);
  // The size of -1 in an empty stamp is what examine() reads as a missing file.
  if (!info.exists()) return {};
  return {info.size(), info.lastModified().toMSecsSinceEpoch(),
          info.metadataChangeTime().toMSecsSinceEpoch()};
}

// Blocks (it may hash): off the station's thread. seen: the stamp the file had when last looked
// at and what it was then; force: hash whatever the stamp says.
void examine(FileCheck& c, const FileStamp* seen, FileCheck::State seenState, bool force) {
  using State = FileCheck::State;
  c.stamp = stampOf(c.arquivo);
  // A missing file is never hashed.
  if (c.stamp.size < 0) {
    c.state = State::Missing;
    return;
  }
  // Same size and both times as at the last look: the earlier verdict stands and nothing is read.
  if (!force && seen && *seen == c.stamp) {
    c.state = seenState;
    return;
  }
  // Only a size that was once seen intact counts. With intactSize still -1, a new size always goes
  // on to the hash.
  const bool resized = c.intactSize >= 0 && c.stamp.size != c.intactSize;
  if (resized && !force) {
    c.state = State::SizeChanged;
    return;
  }
  // An empty hash means the file could not be read.
  c.sha = fileSha256(c.arquivo);
  if (c.sha.isEmpty()) {
    c.state = State::Unreadable;
  } else if (c.sha.compare(c.ledgerSha, Qt::CaseInsensitive) == 0) {
    c.state = State::Intact;
    // The size seen now becomes the size to hold later stamps against.
    c.intactSize = c.stamp.size;
  } else {
    // Forced past a size change, the file keeps SizeChanged even when its bytes also differ.
    c.state = resized ? State::SizeChanged : State::HashChanged;
  }
}

}  // namespace

// take() depends on this layout: a headline, then the file line, then the details from the third
// line on.
QString FileCheck::text() const {
  const QString file = QStringLiteral("Arquivo: %1").arg(arquivo);
  switch (state) {
    case State::Intact:
      return QStringLiteral("Arquivo íntegro.\n%1\nSHA-256 %2, o mesmo do catálogo.")
          .arg(file, sha);
    case State::NotHashed:
      return QStringLiteral(
                 "Arquivo não verificado.\n%1\nO catálogo não guarda o hash deste arquivo.")
          .arg(file);
    case State::Missing:
      return QStringLiteral("Arquivo ausente.\n%1\nO arquivo catalogado não existe mais.")
          .arg(file);
    case State::SizeChanged:
      return QStringLiteral(
                 "O arquivo difere do catálogo.\n%1\nTamanho alterado: %2 bytes agora, %3 "
                 "bytes quando conferido íntegro.")
          .arg(file)
          .arg(stamp.size)
          .arg(intactSize);
    case State::HashChanged:
      return QStringLiteral(
                 "O arquivo difere do catálogo.\n%1\nConteúdo alterado: SHA-256 %2 agora, %3 no "
                 "catálogo (tamanho %4 bytes).")
          .arg(file, sha, ledgerSha)
          .arg(stamp.size);
    case State::Unreadable:
      return QStringLiteral(
                 "O arquivo difere do catálogo.\n%1\nNão pôde ser lido, ou não é mais um "
                 "arquivo comum.")
          .arg(file);
  }
  // Reached only for a value outside the enum.
  return {};
}

Integrity::Integrity(Station& station) : station_(station) {
  // A round and an operator's check may run side by side.
  pool_.setMaxThreadCount(2);
  timer_.setSingleShot(true);
  // The timer is single-shot, so the next period counts from each firing. It is restarted even
  // when checkNow() refused because a round was still running.
  connect(&timer_, &QTimer::timeout, this, [this] {
    station_.guarded([this] { checkNow(); });
    if (periodMinutes_ > 0) timer_.start(periodMinutes_ * 60000);
  });
}

Integrity::~Integrity() {
  timer_.stop();
  stopping_ = true;     // a round ends after the file it is hashing, so the program ends soon
  pool_.waitForDone();  // what they queued back is dropped with this object
}

void Integrity::readSettings() {
  const int before = periodMinutes_;
  const QString text = station_.settings().ReadString(kSection, kIntervalo, {}).trimmed();
  bool ok = true;
  const int minutes = text.isEmpty() ? kDefaultMinutes : text.toInt(&ok);
  // Examples: "90" gives 90; "abc" or "-5" gives 60 with a message. An empty value gives 60 and
  // clears the message.
  if (!ok || minutes < 0 || minutes > kMostMinutes) {
    periodMinutes_ = kDefaultMinutes;
    station_.status(kStatusConfig,
                    QStringLiteral("[INTEGRIDADE] intervalo_minutos: valor inválido “%1” (use "
                                   "minutos inteiros de 0 a %2; 0 desliga); verificando a cada "
                                   "%3 minutos")
                        .arg(text)
                        .arg(kMostMinutes)
                        .arg(kDefaultMinutes));
  } else {
    periodMinutes_ = minutes;
    station_.status(kStatusConfig, {});
  }
  // Read again whenever the REC tab shows: only a new period restarts the count.
  if (started_ && periodMinutes_ != before) {
    timer_.stop();
    if (periodMinutes_ > 0) timer_.start(periodMinutes_ * 60000);
  }
}

void Integrity::start() {
  started_ = true;
  // For any period above 0 this is one minute, so the first round comes soon after start and later
  // ones every period.
  if (periodMinutes_ > 0) timer_.start(std::min(periodMinutes_, 1) * 60000);
}

bool Integrity::checkNow() {
  if (running_) return false;
  // The day's files that still have their clip row (one the rules deleted is gone on purpose),
  // each with its latest hashed ledger row.
  const QDateTime midnight(station_.now().date(), QTime(0, 0));
  // A server store holds several stations' rows, so only this station's are asked for.
  const bool shared = station_.store().server;
  QSqlQuery q(QSqlDatabase::database(station_.catalogConnection(), false));
  q.setForwardOnly(true);
  if (!q.prepare(QStringLiteral("SELECT s.id_clip, s.arquivo, s.sha256 FROM segmentos s JOIN "
                                "sql_clips c ON c.id = s.id_clip WHERE s.sha256 IS NOT NULL AND "
                                "(s.inicio >= ? OR s.fim >= ?)%1 ORDER BY s.id")
                     .arg(shared ? QStringLiteral(" AND s.estacao = ?") : QString())))
    throw Error(storeErrorText(q.lastError()));
  q.addBindValue(toStoredDateTime(midnight));
  q.addBindValue(toStoredDateTime(midnight));
  if (shared) q.addBindValue(station_.store().station);
  if (!q.exec()) throw Error(storeErrorText(q.lastError()));
  QHash<QString, qsizetype> at;
  QList<FileCheck> checks;
  while (q.next()) {
    FileCheck c;
    c.clipId = q.value(0).toLongLong();
    c.arquivo = q.value(1).toString();
    c.ledgerSha = q.value(2).toString();
    // Only the intact size is carried into the check here; the stamp and state go to the worker
    // through seen.
    const auto it = known_.constFind(c.arquivo);
    if (it != known_.constEnd()) c.intactSize = it->intactSize;
    // Rows come ordered by id, so the latest hashed row of a file replaces earlier ones in the
    // same slot.
    if (const auto i = at.constFind(c.arquivo); i != at.constEnd()) {
      checks[*i] = c;  // a later row of the same file
    } else {
      at.insert(c.arquivo, checks.size());
      checks.append(c);
    }
  }
  // Set only once the query has succeeded, so a thrown store error leaves later rounds free to
  // run.
  running_ = true;
  // The worker gets copies, so take() may change known_ on this thread while it hashes.
  QHash<QString, Known> seen;
  for (const FileCheck& c : checks)
    if (const auto it = known_.constFind(c.arquivo); it != known_.constEnd())
      seen.insert(c.arquivo, *it);
  pool_.start([this, checks, seen]() mutable {
    for (FileCheck& c : checks) {
      // Stopping drops the round: no results are queued back.
      if (stopping_) return;
      const auto it = seen.constFind(c.arquivo);
      const bool have = it != seen.constEnd();
      examine(c, have ? &it->stamp : nullptr, have ? it->state : FileCheck::State::Intact, false);
    }
    // The results go back to the object's own thread, where take() and the alarms run.
    QMetaObject::invokeMethod(
        this, [this, checks] { station_.guarded([&] { roundDone(checks); }); },
        Qt::QueuedConnection);
  });
  return true;
}

void Integrity::roundDone(const QList<FileCheck>& checks) {
  running_ = false;
  int mismatches = 0;
  for (const FileCheck& c : checks) {
    if (c.mismatch()) ++mismatches;
    // Every result is kept, but only mismatches not already raised for the same stamp become
    // alarms.
    take(c);
  }
  emit roundFinished(int(checks.size()), mismatches);
}

bool Integrity::clipExists(qint64 clipId) {
  QSqlQuery q(QSqlDatabase::database(station_.catalogConnection(), false));
  q.prepare(QStringLiteral("SELECT 1 FROM sql_clips WHERE id = ?"));
  q.addBindValue(clipId);
  // A failed query counts as the clip still existing, so a missing file is then alarmed rather
  // than silently forgotten.
  return !q.exec() || q.next();  // when unsure, it still exists
}

void Integrity::take(const FileCheck& c) {
  // A file with no ledger hash leaves no trace in known_ or reported_.
  if (c.state == FileCheck::State::NotHashed) return;
  known_[c.arquivo] = {c.stamp, c.state, c.intactSize};
  if (!c.mismatch()) {
    // Once the file is intact again, a later change is raised anew.
    reported_.remove(c.arquivo);
    return;
  }
  // A mismatch already raised with this exact stamp is not raised again; any further change of
  // stamp is.
  if (const auto it = reported_.constFind(c.arquivo); it != reported_.constEnd() && *it == c.stamp)
    return;
  // Deleted by a rule or by hand since the round read the catalog: gone on purpose.
  if (c.state == FileCheck::State::Missing && !clipExists(c.clipId)) {
    known_.remove(c.arquivo);
    return;
  }
  reported_.insert(c.arquivo, c.stamp);
  // Only the detail lines follow the file name in the alarm.
  QString what = c.text().section(QLatin1Char('\n'), 2);
  station_.alarms().instant(AlarmKind::Integrity, station_.now(),
                            QStringLiteral("%1; %2").arg(c.arquivo, what));
}

void Integrity::verify(qint64 clipId, const std::function<void(const FileCheck&)>& done) {
  FileCheck c;
  c.clipId = clipId;
  const bool shared = station_.store().server;
  QSqlQuery q(QSqlDatabase::database(station_.catalogConnection(), false));
  q.setForwardOnly(true);
  // The left join still returns the clip when none of its segments is hashed; the hash column is
  // then null and the state becomes NotHashed.
  q.prepare(
      QStringLiteral("SELECT c.arquivo, s.sha256, %2 FROM sql_clips c LEFT JOIN segmentos s ON "
                     "s.id_clip = c.id AND s.sha256 IS NOT NULL%1 WHERE c.id = ? ORDER BY "
                     "s.id")
          .arg(shared ? QStringLiteral(" AND s.estacao = c.estacao") : QString(),
               shared ? QStringLiteral("c.estacao") : QStringLiteral("NULL")));
  q.addBindValue(clipId);
  if (!q.exec()) throw Error(storeErrorText(q.lastError()));
  bool found = false;
  // In a server store, a clip of another station is examined and shown but never kept or alarmed
  // here.
  bool mine = true;  // another station's file is shown, never raised here
  while (q.next()) {
    found = true;
    mine = !shared || q.value(2).toString() == station_.store().station;
    c.arquivo = q.value(0).toString();
    if (!q.value(1).isNull()) c.ledgerSha = q.value(1).toString();  // the latest row counts
  }
  // No row at all: the clip itself is gone.
  if (!found) throw Error(QStringLiteral("O clipe não está mais no catálogo."));
  if (c.ledgerSha.isEmpty()) {
    c.state = FileCheck::State::NotHashed;
    c.stamp = stampOf(c.arquivo);
    done(c);
    return;
  }
  // With a known intact size, a forced hash of a resized file reports SizeChanged.
  if (const auto it = known_.constFind(c.arquivo); it != known_.constEnd())
    c.intactSize = it->intactSize;
  pool_.start([this, c, done, mine]() mutable {
    // force: hashed whatever the stamp, unlike a round.
    examine(c, nullptr, FileCheck::State::Intact, true);
    QMetaObject::invokeMethod(
        this,
        [this, c, done, mine] {
          if (mine) station_.guarded([&] { take(c); });
          done(c);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace quorvi
