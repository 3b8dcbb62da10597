#include "station/leftopen.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "core/catalogschema.h"
#include "core/filter.h"
#include "media/recovery/SegmentLock.h"

namespace quorvi {

namespace {

const QStringList kSegmentNames{QStringLiteral("qrv*.asf"), QStringLiteral("qrv*.avi")};

// Sub-folders named by `digits` digits, highest first.
QStringList numbered(const QDir& dir, int digits) {
  QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
  names.removeIf([digits](const QString& n) {
    bool ok = false;
    n.toInt(&ok);
    return !ok || n.size() != digits;
  });
  return names;
}

// The day a folder root/yyyy/mm/dd stands for (invalid when its names are no date).
QDate folderDay(const QString& dayFolder) {
  const QDir day(dayFolder);
  QDir month = day, year = day;
  month.cdUp();
  year.cdUp();
  year.cdUp();
  return QDate(year.dirName().toInt(), month.dirName().toInt(), day.dirName().toInt());
}

}  // namespace

QStringList leftOpenDays(const QString& root, const QDate& from) {
  QStringList days;
  const QDate oldest = from.isValid() ? from.addDays(-1) : QDate();
  const QDir top(root);
  for (const QString& y : numbered(top, 4)) {
    const QDir year(top.filePath(y));
    for (const QString& m : numbered(year, 2)) {
      const QDir month(year.filePath(m));
      for (const QString& d : numbered(month, 2)) {
        const QString folder = month.filePath(d);
        const QDate day(y.toInt(), m.toInt(), d.toInt());
        if (!day.isValid()) continue;
        if (oldest.isValid()) {
          if (day < oldest) return days;  // names sort as dates: the rest are older
          days.append(folder);
        } else if (!QDir(folder).entryList(kSegmentNames, QDir::Files).isEmpty()) {
          days.append(folder);
          if (days.size() == 2) return days;
        }
      }
    }
  }
  return days;
}

QList<LeftOpenFile> recoverLeftOpen(const QStringList& roots, const CatalogStore& store,
                                    const QSet<QString>& waiting, const QDate& today,
                                    QString* error) {
  const QString name = QStringLiteral("quorvi-left-open");
  QSet<QString> known;
  QSet<QString> failedBefore;  // clean paths
  QStringList candidates;
  const auto fail = [&](const QString& text) {
    if (error && error->isEmpty()) *error = text;
    return false;
  };
  bool ok = true;
  {
    QSqlDatabase db = addCatalogConnection(store, name, 5000);
    // A server known to be out is not waited on: the resume after a crash comes first, and
    // the files are looked at again at the next start.
    const QString out = catalogOutage(db);
    ok = out.isEmpty() ? openCatalogConnection(db) || fail(storeErrorText(db.lastError()))
                       : fail(out);
    // On a shared catalog another station may name a file of the same path on its machine.
    const QString mine = store.server ? QStringLiteral(" AND estacao = ?") : QString();
    const auto run = [&](QSqlQuery& q, const QString& sql, const QVariantList& values) {
      q.setForwardOnly(true);
      if (!q.prepare(sql)) return fail(storeErrorText(q.lastError()));
      for (const QVariant& v : values) q.addBindValue(v);
      if (store.server) q.addBindValue(store.station);
      return q.exec() || fail(storeErrorText(q.lastError()));
    };
    // Files newer than the last cataloged one: its day and after.
    QDate lastDay;
    if (ok) {
      QSqlQuery q(db);
      ok = run(q,
               QStringLiteral("SELECT data FROM sql_clips WHERE id = (SELECT MAX(id) FROM "
                              "sql_clips WHERE 1 = 1") +
                   mine + u')',
               {});
      if (ok && q.next()) lastDay = fromStoredDateTime(q.value(0)).date();
    }
    if (lastDay.isValid() && today.isValid()) lastDay = std::min(lastDay, today);
    QSet<QString> cleanWaiting, seenDays;
    for (const QString& path : waiting) cleanWaiting.insert(QDir::cleanPath(path));
    QDate first, last;
    for (const QString& root : roots) {
      if (!ok || root.isEmpty()) continue;
      for (const QString& day : leftOpenDays(root, lastDay)) {
        const QString canonical = QFileInfo(day).canonicalFilePath();
        if (seenDays.contains(canonical)) continue;  // two channels may share a root
        seenDays.insert(canonical);
        const QDir dir(day);
        for (const QString& file : dir.entryList(kSegmentNames, QDir::Files, QDir::Name)) {
          const QString path = dir.filePath(file);
          if (cleanWaiting.contains(QDir::cleanPath(path))) continue;
          if (media::SegmentLock::heldElsewhere(path)) continue;
          candidates.append(path);
          const QDate d = folderDay(day);
          if (!first.isValid() || d < first) first = d;
          if (!last.isValid() || d > last) last = d;
        }
      }
    }
    if (ok && !candidates.isEmpty()) {
      // The days those files can be cataloged under: their folder's day and the next (a file
      // closed after midnight).
      const QString from = toStoredDateTime(QDateTime(first, QTime(0, 0)));
      const QString to = toStoredDateTime(QDateTime(last.addDays(2), QTime(0, 0)));
      const QString ledgerFrom = toStoredDateTime(QDateTime(first.addDays(-1), QTime(0, 0)));
      QSqlQuery q(db);
      ok = run(q,
               QStringLiteral("SELECT arquivo FROM sql_clips WHERE data >= ? AND data < ?") + mine,
               {from, to});
      while (ok && q.next()) known.insert(QDir::cleanPath(q.value(0).toString()));
      if (ok && db.tables().contains(QStringLiteral("segmentos"))) {
        // The ledger knows the files it vouches for; one whose repair failed (a "parcial" row
        // no clip row names) is tried again.
        QSqlQuery s(db);
        ok = run(s,
                 // A "parcial" row is dated when its repair failed, not by its folder: any date.
                 QStringLiteral("SELECT arquivo, estado, id_clip FROM segmentos WHERE ((inicio "
                                ">= ? AND inicio < ?) OR inicio IS NULL OR (estado = 'parcial' "
                                "AND id_clip IS NULL))") +
                     mine,
                 {ledgerFrom, to});
        while (ok && s.next()) {
          const QString clean = QDir::cleanPath(s.value(0).toString());
          if (s.value(1).toString() == QLatin1String("parcial") && s.value(2).isNull())
            failedBefore.insert(clean);
          else
            known.insert(clean);
        }
      }
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  if (!ok) return {};
  QList<LeftOpenFile> found;
  for (const QString& path : candidates) {
    const QString clean = QDir::cleanPath(path);
    // A cataloged file is never rewritten, even one reported unfinished: the integrity check
    // reports what differs and the bytes stay as they were.
    if (!known.contains(clean))
      found.append({media::recoverSegment(path), failedBefore.contains(clean)});
  }
  return found;
}

}  // namespace quorvi
