#include "media/recovery/StartupRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>

#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/filter.h"

namespace quorvi::media {

namespace {

// The day folders root/yyyy/mm/dd, newest first (their names sort as dates).
QStringList newestDays(const QString& root, int count) {
  QStringList days;
  auto sortedDesc = [](const QDir& dir, int digits) {
    QStringList names =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    names.removeIf([digits](const QString& n) {
      bool ok = false;
      n.toInt(&ok);
      return !ok || n.size() != digits;
    });
    return names;
  };
  const QDir top(root);
  for (const QString& y : sortedDesc(top, 4)) {
    const QDir year(top.filePath(y));
    for (const QString& m : sortedDesc(year, 2)) {
      const QDir month(year.filePath(m));
      for (const QString& d : sortedDesc(month, 2)) {
        days.append(month.filePath(d));
        if (days.size() == count) return days;
      }
    }
  }
  return days;
}

}  // namespace

QStringList unknownSegments(const QStringList& roots, const QSet<QString>& knownPaths) {
  // A folder setting ending in '/' gives stored names with "//": compare clean paths.
  QSet<QString> known;
  for (const QString& path : knownPaths) known.insert(QDir::cleanPath(path));
  QStringList found;
  QSet<QString> seenDays;
  for (const QString& root : roots) {
    if (root.isEmpty()) continue;
    for (const QString& day : newestDays(root, 2)) {
      const QString canonical = QFileInfo(day).canonicalFilePath();
      if (seenDays.contains(canonical)) continue;  // two channels may share a root
      seenDays.insert(canonical);
      const QDir dir(day);
      for (const QString& name : dir.entryList(
               {QStringLiteral("qrv*.asf"), QStringLiteral("qrv*.avi")}, QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        if (known.contains(QDir::cleanPath(path))) continue;
        if (SegmentLock::heldElsewhere(path)) continue;
        found.append(path);
      }
    }
  }
  return found;
}

RecoveredSegment recoverSegment(const QString& path) {
  RecoveredSegment r;
  r.path = path;
  const QFileInfo before(path);
  const QDateTime born = before.birthTime();
  const QDateTime lastWrite = before.lastModified();
  r.repair = repairSegment(path);
  const qint64 ms = r.repair.duration_us / 1000;
  // Creation marks the first picture to within the time a file takes to open; without it, the
  // last write (flushed once a second while recording) marks the end.
  if (born.isValid()) {
    r.inicio = born;
    r.fim = born.addMSecs(ms);
  } else {
    r.fim = lastWrite;
    r.inicio = lastWrite.addMSecs(-ms);
  }
  return r;
}

QList<RecoveredSegment> recoverUnknownSegments(const QStringList& roots,
                                               const QString& databasePath,
                                               const QSet<QString>& waiting, QString* error) {
  return recoverUnknownSegments(roots, CatalogStore::sqlite(databasePath), waiting, error);
}

QList<RecoveredSegment> recoverUnknownSegments(const QStringList& roots, const CatalogStore& store,
                                               const QSet<QString>& waiting, QString* error) {
  const QStringList candidates = unknownSegments(roots, waiting);
  if (candidates.isEmpty()) return {};
  // The days those files can be cataloged under: their folder's day and the next (a file
  // closed after midnight), read through the date indexes.
  QDate first, last;
  for (const QString& path : candidates) {
    const QDir day = QFileInfo(path).dir();
    QDir month = day, year = day;
    month.cdUp();
    year.cdUp();
    year.cdUp();
    const QDate d(year.dirName().toInt(), month.dirName().toInt(), day.dirName().toInt());
    if (!d.isValid()) continue;
    if (!first.isValid() || d < first) first = d;
    if (!last.isValid() || d > last) last = d;
  }
  QSet<QString> known;
  const QString name = QStringLiteral("quorvi-recovery");
  {
    QSqlDatabase db = addCatalogConnection(store, name, 5000);
    bool ok = openCatalogConnection(db);
    // On a shared catalog another station may name a file of the same path on its machine.
    const QString mine = store.server ? QStringLiteral(" AND estacao = ?") : QString();
    if (ok) {
      const QString from =
          toStoredDateTime(QDateTime(first.isValid() ? first : QDate(1900, 1, 1), QTime(0, 0)));
      const QString to = toStoredDateTime(
          QDateTime((last.isValid() ? last : QDate(9999, 1, 1)).addDays(2), QTime(0, 0)));
      QSqlQuery q(db);
      q.setForwardOnly(true);
      ok = q.prepare(QStringLiteral("SELECT arquivo FROM sql_clips WHERE data >= ? AND data < ?") +
                     mine);
      q.addBindValue(from);
      q.addBindValue(to);
      if (store.server) q.addBindValue(store.station);
      ok = ok && q.exec();
      while (ok && q.next()) known.insert(QDir::cleanPath(q.value(0).toString()));
      // The ledger may know a file no clip row names (one that could not be repaired).
      if (ok && db.tables().contains(QStringLiteral("segmentos"))) {
        QSqlQuery s(db);
        s.setForwardOnly(true);
        ok = s.prepare(QStringLiteral("SELECT arquivo FROM segmentos WHERE ((inicio >= ? AND "
                                      "inicio < ?) OR inicio IS NULL)") +
                       mine);
        s.addBindValue(toStoredDateTime(
            QDateTime(first.isValid() ? first : QDate(1900, 1, 1), QTime(0, 0)).addDays(-1)));
        s.addBindValue(to);
        if (store.server) s.addBindValue(store.station);
        ok = ok && s.exec();
        while (ok && s.next()) known.insert(QDir::cleanPath(s.value(0).toString()));
        if (!ok && error) *error = storeErrorText(s.lastError());
      } else if (!ok && error) {
        *error = storeErrorText(q.lastError());
      }
    } else if (error) {
      *error = storeErrorText(db.lastError());
    }
    db.close();
    if (!ok) {
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(name);
      return {};
    }
  }
  QSqlDatabase::removeDatabase(name);
  QList<RecoveredSegment> recovered;
  // A cataloged file is never rewritten, even one reported unfinished: its ledger hash is what
  // it is checked against, and a repair would drop bytes without keeping the original.
  for (const QString& path : candidates)
    if (!known.contains(QDir::cleanPath(path))) recovered.append(recoverSegment(path));
  return recovered;
}

}  // namespace quorvi::media
