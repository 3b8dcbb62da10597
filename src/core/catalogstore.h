#pragma once

#include <QSqlDatabase>
#include <QString>

#include "core/error.h"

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

// The catalog could not be reached or set up: an outage the station says on its status line and
// works through (rows wait in the journal), never a box for the operator to press.
class CatalogUnavailable : public Error {
 public:
  using Error::Error;
};

// Adds a connection to the store under name. busyMs: how long a locked SQLite file is waited
// for; a server connection gives up connecting after a few seconds, notices a dead peer, and
// has the server cut any statement that runs longer than kStatementTimeoutMs.
constexpr int kConnectTimeoutS = 3;
constexpr int kStatementTimeoutMs = 10000;
QSqlDatabase addCatalogConnection(const CatalogStore& store, const QString& name, int busyMs);

bool isServerCatalog(const QSqlDatabase& db);
// Opens a connection made by addCatalogConnection; a catalog file it makes is the owner's and
// the group's (see filemodes.h), whatever the umask. On the main thread a server known to be out
// (see catalogOutage) is not tried: it fails at once, and storeErrorText then says why.
bool openCatalogConnection(QSqlDatabase& db);

// A server catalog that made its caller wait and fail (no answer within the connect timeout, the
// set-up lock held by another station) is remembered, so that the main thread (the window, the
// service's loop) does not wait on it at every touch: it fails at once until a connection from
// any thread (the writer retries every second on its own) is set up again, or until
// kOutageRetryMs passed, when the main thread tries once more.
constexpr int kOutageRetryMs = 30000;
void rememberCatalogOutage(const QSqlDatabase& db, const QString& text);
void forgetCatalogOutage(const QSqlDatabase& db);
// The remembered text for db's server, empty when none (or when the main thread may try again).
QString catalogOutage(const QSqlDatabase& db);
// The text of the outage that failed the main thread's last open at once, empty when none.
QString lastCatalogOutage();

// An open server connection that lost its server still says it is open: ask it.
bool catalogConnectionAlive(const QSqlDatabase& db);

}  // namespace quorvi
