/*
 * Deletes clip recordings and their catalog rows, and plans clean-ups that restore free space. Two
 * deletion paths follow the same rule: the file goes first, and the row goes only after it.
 * deleteVisibleClips walks the rows of a Dataset, while deleteCatalogClips deletes by id the rows
 * that readCatalogClips returned. Both ask an optional chooser about each clip, batch their
 * commits through DeletionBatch and log each outcome when a log is given. parseFreeSpaceFloor
 * turns the setting text into a FreeSpaceFloor. bytesOn gives the target that planFreeSpace then
 * meets by picking the oldest eligible clips.
 */
#include "core/retention.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <cmath>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/opslog.h"

namespace quorvi {

namespace {

// Row deletions are committed in batches: one synced commit per row makes a large clean-up take
// minutes. The files go first, so a crash mid-batch only leaves rows whose files are gone, which
// the next run removes.
class DeletionBatch {
 public:
  // The named connection is fetched without being opened; when it is closed, begin() opens no
  // transaction and the batch does nothing.
  explicit DeletionBatch(const QString& connection)
      : db_(QSqlDatabase::database(connection, false)) {
    begin();
  }
  // Commits the last partial batch when a run ends, including during stack unwinding when a store
  // error is thrown mid-run.
  ~DeletionBatch() { commit(); }
  void rowDeleted() {
    // Rows 1 to 499 share one transaction; the 500th commits them all, and row 501 starts the next
    // transaction.
    if (++rows_ % 500 == 0) {
      commit();
      begin();
    }
  }

 private:
  // When transaction() fails, open_ stays false, so the following deletes run outside any batch
  // and commit() skips.
  void begin() { open_ = db_.isOpen() && db_.transaction(); }
  void commit() {
    // Clearing open_ keeps the destructor from committing a transaction that was already
    // committed.
    if (open_) db_.commit();
    open_ = false;
  }
  QSqlDatabase db_;
  bool open_ = false;
  int rows_ = 0;
};

void logDeleted(OperationsLog* log, const QString& deletedBy, const QString& path, bool present) {
  if (log)
    log->append(QStringLiteral("Clipe excluído"),
                QStringLiteral("%1: %2%3")
                    .arg(deletedBy, path,
                         present ? QString() : QStringLiteral(" (o arquivo já não existia)")));
}

void notDeleted(ClipDeletion& result, OperationsLog* log, const QString& deletedBy,
                const QString& path, const QString& failure) {
  result.failures.append(path + QStringLiteral(": ") + failure);
  if (log)
    log->append(QStringLiteral("Clipe não excluído"),
                QStringLiteral("%1: %2: %3").arg(deletedBy, path, failure));
}

}  // namespace

bool removeLonePeakFiles(const QString& folder) {
  const QDir dir(folder);
  // A missing folder counts as nothing removed, so the caller does not go on to the next day's
  // folder.
  if (!dir.exists()) return false;
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  // Any subfolder, or any other file, stops the function before anything is removed; an empty
  // folder passes both loops and returns true.
  for (const QFileInfo& e : entries)
    if (!e.isFile() || !e.fileName().endsWith(QLatin1String(kPeakFileSuffix))) return false;
  // Failures to remove are not reported; true only means the folder held nothing but peak files.
  for (const QFileInfo& e : entries) QFile::remove(e.filePath());
  return true;
}

namespace {
// The yyyy/MM/dd folder after a day folder; "" for any other folder.
QString nextDayFolder(const QString& folder) {
  // The last three parts must look like a year of four characters, then a month, then a day; a
  // shorter path gives "".
  const QStringList parts = QDir::cleanPath(folder).split(u'/');
  if (parts.size() < 4 || parts[parts.size() - 3].size() != 4) return {};
  // toInt gives 0 for a part that is not a number, which makes the date invalid.
  const QDate day(parts[parts.size() - 3].toInt(), parts[parts.size() - 2].toInt(),
                  parts.back().toInt());
  if (!day.isValid()) return {};
  // addDays(1) carries the last day of a month into the next month's folder. For an absolute path
  // the first split part is empty, so joining puts the leading '/' back.
  return parts.mid(0, parts.size() - 3).join(u'/') + u'/' +
         day.addDays(1).toString(QStringLiteral("yyyy/MM/dd"));
}
}  // namespace

QString removeClipFile(const QString& path) {
  // No file recorded: nothing to remove, so the clip counts as gone.
  if (path.isEmpty()) return {};
  const QFileInfo info(path);
  // isSymLink is checked as well, so a dangling link, for which exists() is false, is still
  // removed; the link goes, not its target.
  if (info.exists() || info.isSymLink()) {
    // A folder or device at the path is refused, and its row stays.
    if (!info.isFile() && !info.isSymLink()) return QStringLiteral("não é um arquivo comum");
    QFile file(path);
    if (!file.remove()) return file.errorString();
  }
  // A recording begun before midnight keeps its peaks past it in the next day's folder, which
  // may hold nothing else.
  if (removeLonePeakFiles(info.absolutePath()))
    if (const QString next = nextDayFolder(info.absolutePath()); !next.isEmpty())
      removeLonePeakFiles(next);
  return {};
}

ClipDeletion deleteVisibleClips(Dataset& clips, const ClipChooser& choose, OperationsLog* log,
                                const QString& deletedBy) {
  ClipDeletion result;
  // The batch spans the whole walk; its destructor commits the tail when the function returns.
  DeletionBatch batch(clips.connectionName());
  clips.First();
  while (!clips.Eof()) {
    // With no chooser, every visible row is deleted.
    const ClipChoice choice = choose ? choose(clips) : ClipChoice::Delete;
    if (choice == ClipChoice::Stop) break;
    // Skip and Hold both leave the row and move on; only Hold is counted.
    if (choice != ClipChoice::Delete) {
      if (choice == ClipChoice::Hold) ++result.held;
      clips.Next();
      continue;
    }
    const QString path = clips.AsString(QStringLiteral("arquivo"));
    const QFileInfo info(path);
    QString failure;
    // A row that may not go (a hold, another station's clip) keeps its file too.
    try {
      // BeforeDelete may veto the row by throwing Error; its message becomes the failure, and the
      // file is left alone.
      if (clips.BeforeDelete) clips.BeforeDelete();
    } catch (const Error& e) {
      failure = e.message();
    }
    // Checked before the removal, so the log can tell a file deleted now from one that was already
    // missing.
    const bool present = info.exists() || info.isSymLink();
    if (failure.isEmpty()) failure = removeClipFile(path);
    if (failure.isEmpty()) {
      // Deleting the last row makes the one before current: a row passed over earlier, not
      // one still to see.
      const bool last = clips.RecNo() == clips.RecordCount() - 1;
      // Delete leaves the following row current, which is why this branch does not call Next().
      clips.Delete();
      ++result.deleted;
      logDeleted(log, deletedBy, path, present);
      batch.rowDeleted();
      if (last) break;
    } else {
      notDeleted(result, log, deletedBy, path, failure);
      // A failed clip keeps its row, so the cursor must be advanced by hand.
      clips.Next();
    }
  }
  return result;
}

QList<CatalogClip> readCatalogClips(const QString& connection, const QString& station,
                                    const QDate& before, int limit) {
  QStringList where;
  QVariantList values;
  // An empty station reads the rows of every station.
  if (!station.isEmpty()) {
    where << QStringLiteral("estacao = ?");
    values << station;
  }
  if (before.isValid()) {
    where << QStringLiteral("data < ?");
    // The bound is midnight at the start of `before`, so that whole day is left out.
    values << toStoredDateTime(QDateTime(before, QTime(0, 0)));
  }
  QSqlQuery q(QSqlDatabase::database(connection, false));
  // Forward-only: the rows are read once, in order, without being buffered for scrolling back.
  q.setForwardOnly(true);
  // Stored date-times sort as text; the index on data serves the order and the bound.
  const QString sql =
      QStringLiteral("SELECT id, data, arquivo FROM sql_clips") +
      (where.isEmpty() ? QString()
                       : QStringLiteral(" WHERE ") + where.join(QLatin1String(" AND "))) +
      QStringLiteral(" ORDER BY data, id") +
      (limit >= 0 ? QStringLiteral(" LIMIT %1").arg(limit) : QString());
  if (!q.prepare(sql)) throw Error(storeErrorText(q.lastError()));
  for (const QVariant& v : values) q.addBindValue(v);
  if (!q.exec()) throw Error(storeErrorText(q.lastError()));
  QList<CatalogClip> clips;
  while (q.next())
    clips.append(
        {q.value(0).toLongLong(), fromStoredDateTime(q.value(1)).date(), q.value(2).toString()});
  return clips;
}

ClipDeletion deleteCatalogClips(const QString& connection, const QString& station,
                                const QList<CatalogClip>& clips, const CatalogClipChooser& choose,
                                OperationsLog* log, const QString& deletedBy, QList<qint64>* gone) {
  ClipDeletion result;
  DeletionBatch batch(connection);
  // One prepared statement serves every clip; its values are bound again on each pass of the loop.
  QSqlQuery remove(QSqlDatabase::database(connection, false));
  // Never another station's row, whatever asked for it.
  if (!remove.prepare(QStringLiteral("DELETE FROM sql_clips WHERE id = ?") +
                      (station.isEmpty() ? QString() : QStringLiteral(" AND estacao = ?"))))
    throw Error(storeErrorText(remove.lastError()));
  for (const CatalogClip& clip : clips) {
    const ClipChoice choice = choose ? choose(clip) : ClipChoice::Delete;
    if (choice == ClipChoice::Stop) break;
    if (choice == ClipChoice::Hold) ++result.held;
    // Skip and Hold leave the clip's file and row untouched.
    if (choice != ClipChoice::Delete) continue;
    const QFileInfo info(clip.arquivo);
    const bool present = info.exists() || info.isSymLink();
    // A file that stays keeps its row; the run goes on with the next clip.
    if (const QString failure = removeClipFile(clip.arquivo); !failure.isEmpty()) {
      notDeleted(result, log, deletedBy, clip.arquivo, failure);
      continue;
    }
    remove.addBindValue(clip.id);
    if (!station.isEmpty()) remove.addBindValue(station);
    // A failed delete aborts the whole run; the rows already deleted are committed as the batch
    // unwinds.
    if (!remove.exec()) throw Error(storeErrorText(remove.lastError()));
    ++result.deleted;
    if (gone) gone->append(clip.id);
    logDeleted(log, deletedBy, clip.arquivo, present);
    batch.rowDeleted();
  }
  return result;
}

QString deletionFailureMessage(const ClipDeletion& result) {
  if (result.failures.isEmpty()) return {};
  const int n = result.failures.size();
  QString text = n == 1 ? QStringLiteral("1 arquivo não pôde ser excluído e continua no catálogo:")
                        : QStringLiteral(
                              "%1 arquivos não puderam ser excluídos e continuam no "
                              "catálogo:")
                              .arg(n);
  // At most ten reasons are listed; with 13 failures, ten lines follow and then "(e mais 3)".
  const int shown = qMin(n, 10);
  for (int i = 0; i < shown; ++i) text += u'\n' + result.failures[i];
  if (n > shown) text += QStringLiteral("\n(e mais %1)").arg(n - shown);
  return text;
}

qint64 FreeSpaceFloor::bytesOn(qint64 volumeBytes) const {
  switch (unit) {
    case Unit::Off:
      break;
    case Unit::Bytes:
      return bytes;
    case Unit::Percent:
      // Rounds up: 10% of 1 000 000 001 bytes is 100 000 000.1, which gives 100 000 001.
      if (volumeBytes > 0) return qint64(std::ceil(double(volumeBytes) * percent / 100.0));
      break;
  }
  // Off, or a percentage on a volume whose size is 0 or unknown, yields 0.
  return 0;
}

QString FreeSpaceFloor::text() const {
  switch (unit) {
    case Unit::Off:
      break;
    case Unit::Bytes:
      // The largest whole unit is used: 20 000 000 000 gives "20GB" and 1 500 000 000 gives
      // "1500MB"; 2TB prints as "2000GB".
      if (bytes % 1'000'000'000 == 0) return QStringLiteral("%1GB").arg(bytes / 1'000'000'000);
      if (bytes % 1'000'000 == 0) return QStringLiteral("%1MB").arg(bytes / 1'000'000);
      return QString::number(bytes);
    case Unit::Percent:
      return QString::number(percent) + u'%';
  }
  return {};
}

FreeSpaceFloor parseFreeSpaceFloor(const QString& text) {
  const QString t = text.trimmed();
  FreeSpaceFloor floor;
  if (t.isEmpty()) return floor;
  // A number (decimal point or comma) and a unit; a bare 0 is "off" too.
  static const QRegularExpression form(QStringLiteral("^([0-9]+(?:[.,][0-9]+)?)\\s*(TB|GB|MB|%)?$"),
                                       QRegularExpression::CaseInsensitiveOption);
  const auto m = form.match(t);
  bool ok = m.hasMatch();
  // A decimal comma is accepted: "1,5GB" reads as 1.5.
  const double value = ok ? m.captured(1).replace(u',', u'.').toDouble(&ok) : 0;
  const QString unit = m.captured(2).toUpper();
  // Any zero, with or without a unit ("0", "0GB", "0%"), is off; this is checked before a missing
  // unit is refused.
  if (ok && value == 0) return floor;
  // A nonzero bare number, an unreadable text, or a percentage of 100 or more is rejected.
  if (!ok || unit.isEmpty() || (unit == QLatin1String("%") && value >= 100))
    throw Error(QStringLiteral("Espaço livre mínimo inválido: \"%1\". Use um tamanho em GB (ex.: "
                               "20GB), MB (ex.: 500MB) ou uma porcentagem do disco abaixo de 100 "
                               "(ex.: 10%); 0 desliga.")
                    .arg(t));
  if (unit == QLatin1String("%")) {
    floor.unit = FreeSpaceFloor::Unit::Percent;
    floor.percent = value;
    return floor;
  }
  // Decimal units: 1.5GB gives 1 500 000 000 bytes.
  const double scale = unit == QLatin1String("TB") ? 1e12 : unit == QLatin1String("GB") ? 1e9 : 1e6;
  // Keeps the rounded value within qint64, whose maximum is about 9.22e18.
  if (value * scale > 9e18)
    throw Error(QStringLiteral("Espaço livre mínimo grande demais: \"%1\".").arg(t));
  floor.unit = FreeSpaceFloor::Unit::Bytes;
  floor.bytes = qint64(std::llround(value * scale));
  return floor;
}

FreeSpacePlan planFreeSpace(qint64 freeBytes, qint64 floorBytes,
                            const QList<RetentionClip>& oldestFirst) {
  FreeSpacePlan plan;
  // With a floor of 20e9 and 18e9 free, 2e9 bytes are missing; clips of 1.5e9 and 0.8e9 bytes
  // bring this to -0.3e9, and both are picked.
  qint64 missing = floorBytes - freeBytes;
  if (missing <= 0) return plan;
  for (const RetentionClip& clip : oldestFirst) {
    // These clips free nothing that can be counted, so they are never picked.
    if (clip.held || clip.inUse || clip.bytes <= 0) continue;
    plan.ids.append(clip.id);
    missing -= clip.bytes;
    if (missing <= 0) return plan;
  }
  // All clips are used up: ids holds every eligible one, and the caller learns that even this is
  // not enough.
  plan.unreachable = true;
  return plan;
}

}  // namespace quorvi
