/*
 * Reads and changes the hold rows of table retencoes over a named Qt SQL connection. Each
 * statement goes through run, which prepares it, binds the values in order and throws Error with
 * the store's text on failure. A day is stored as its midnight text from toStoredDateTime, so
 * lookups and deletes match it by equal text.
 */
#include "core/holds.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariantList>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/filter.h"

namespace quorvi {

namespace {

QSqlQuery run(const QString& connection, const QString& sql, const QVariantList& values = {}) {
  // false: the connection is not opened here and must already be open.
  QSqlQuery query(QSqlDatabase::database(connection, false));
  if (!query.prepare(sql)) throw Error(storeErrorText(query.lastError()));
  for (const QVariant& v : values) query.addBindValue(v);
  if (!query.exec()) throw Error(storeErrorText(query.lastError()));
  return query;
}

QString storedDay(const QDate& day) { return toStoredDateTime(QDateTime(day, QTime(0, 0))); }

}  // namespace

Holds readHolds(const QString& connection) {
  Holds holds;
  QSqlQuery q = run(connection, QStringLiteral("SELECT id_clip, data FROM retencoes"));
  while (q.next()) {
    // A row with a null id_clip holds a day, not a clip.
    if (!q.value(0).isNull()) holds.clips.insert(q.value(0).toLongLong());
    if (const QDateTime day = fromStoredDateTime(q.value(1)); day.isValid())
      holds.days.insert(day.date());
  }
  return holds;
}

bool isHeld(const QString& connection, qint64 clipId, const QDate& day) {
  return run(connection,
             QStringLiteral("SELECT 1 FROM retencoes WHERE id_clip = ? OR data = ? LIMIT 1"),
             {clipId, storedDay(day)})
      .next();
}

void setClipHold(const QString& connection, qint64 clipId, bool held, const QDateTime& at) {
  // Deleting first makes holding twice leave one row; releasing is the delete alone.
  run(connection, QStringLiteral("DELETE FROM retencoes WHERE id_clip = ?"), {clipId});
  if (held)
    run(connection, QStringLiteral("INSERT INTO retencoes (id_clip, desde) VALUES (?, ?)"),
        {clipId, toStoredDateTime(at)});
}

void setDayHold(const QString& connection, const QDate& day, bool held, const QDateTime& at) {
  run(connection, QStringLiteral("DELETE FROM retencoes WHERE data = ?"), {storedDay(day)});
  if (held)
    run(connection, QStringLiteral("INSERT INTO retencoes (data, desde) VALUES (?, ?)"),
        {storedDay(day), toStoredDateTime(at)});
}

}  // namespace quorvi
