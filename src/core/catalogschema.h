#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

namespace quorvi {

// Sets up an open catalog connection: WAL with full sync (a posted row is on disk when the
// write returns, a crash never tears the file, readers never wait for a writer) and the tables
// created when missing. Existing tables are never altered. Raises Error with the store's text.
void prepareCatalog(QSqlDatabase& db);

// The store's own text of an error.
QString storeErrorText(const QSqlError& error);

}  // namespace quorvi
