#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

namespace quorvi {

// Sets up an open catalog connection: for SQLite WAL with full sync (a posted row is on disk
// when the write returns, a crash never tears the file, readers never wait for a writer); the
// tables created when missing, in SQLite's or PostgreSQL's words. Existing tables only gain
// columns. Raises Error with the store's text.
void prepareCatalog(QSqlDatabase& db);

// An insert's new id: " RETURNING id" goes after the statement on a server (the driver knows
// no last id there), and insertedId reads it from either store.
QString returningId(const QSqlDatabase& db);
qint64 insertedId(QSqlQuery& query);

// A column or table name that may go into SQL text: lower case, digits and '_'.
bool plainSqlName(const QString& name);

// A station's name as it goes into the kept counts' keys ("sql_clips:<name>" and
// "sql_clips:<name>@yyyy-MM-dd"): '%' and '@' written %25 and %40, so that no name reads as
// another station's day. Names without them are unchanged. stationFromCountKey undoes it.
QString countKeyStation(const QString& station);
QString stationFromCountKey(const QString& escaped);

// The store's own text of an error.
QString storeErrorText(const QSqlError& error);

}  // namespace quorvi
