#pragma once

#include <QSqlDatabase>
#include <QString>

namespace quorvi {

class IniFile;

// Where the catalog lives: the SQLite file data.db (the default, nothing to set) or a PostgreSQL
// server that several recorders share, named in [CATALOGO] of system.ini:
//   driver   sqlite (default) or postgresql
//   servidor host name or address (default localhost)
//   porta    default 5432
//   banco    database name (default quorvi)
//   usuario  login (default quorvi)
//   senha    password; the settings file is kept owner-only and the operations log masks it
//   estacao  this recorder's name on every row it writes (default: the machine's name, and the
//            instance folder's name after it with --pasta)
// The longest station name a server catalog keeps (its estacao columns).
constexpr int kStationNameMax = 64;

struct CatalogStore {
  QString file;  // data.db: the catalog itself, or the place the local files beside it go
  bool server = false;
  QString host;
  int port = 5432;
  QString database;
  QString user;
  QString password;
  QString station;

  static CatalogStore sqlite(const QString& file, const QString& station = {});
  // Raises Error in Portuguese for a value that makes no sense, and for a server catalog whose
  // station name (given, or the default) is longer than kStationNameMax: names are never cut.
  static CatalogStore fromIni(const IniFile& ini, const QString& file,
                              const QString& defaultStation);
  // "servidor:porta/banco" or the file; never the password.
  QString describe() const;
};

// The machine's name, and the instance folder's after a slash when it has its own.
QString defaultStationName(const QString& ownFolder);

// Adds a connection to the store under name. busyMs: how long a locked SQLite file is waited
// for; a server connection gives up connecting after a few seconds and notices a dead peer.
QSqlDatabase addCatalogConnection(const CatalogStore& store, const QString& name, int busyMs);

bool isServerCatalog(const QSqlDatabase& db);
// Opens a connection made by addCatalogConnection; a catalog file it makes is the owner's and
// the group's (see filemodes.h), whatever the umask.
bool openCatalogConnection(QSqlDatabase& db);

// An open server connection that lost its server still says it is open: ask it.
bool catalogConnectionAlive(const QSqlDatabase& db);

}  // namespace quorvi
