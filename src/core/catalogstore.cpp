#include "core/catalogstore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSqlQuery>
#include <QSysInfo>
#include <QThread>

#include "core/error.h"
#include "core/filemodes.h"
#include "core/inifile.h"

namespace quorvi {

namespace {
const QString kCatalogo = QStringLiteral("CATALOGO");

// Servers that made a caller wait and fail, by "host:port/database".
struct Outage {
  QString text;
  QDeadlineTimer retry;
};
QMutex outagesMutex;
QHash<QString, Outage> outages;
QString lastOutage;  // what the main thread's last skipped open stood for

QString serverKey(const QSqlDatabase& db) {
  return QStringLiteral("%1:%2/%3").arg(db.hostName()).arg(db.port()).arg(db.databaseName());
}

bool onMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}
}  // namespace

CatalogStore CatalogStore::sqlite(const QString& file, const QString& station) {
  CatalogStore store;
  store.file = file;
  store.station = station;
  return store;
}

CatalogStore CatalogStore::fromIni(const IniFile& ini, const QString& file,
                                   const QString& defaultStation) {
  CatalogStore store = sqlite(file, defaultStation);
  const QString station = ini.ReadString(kCatalogo, QStringLiteral("estacao"), {}).trimmed();
  if (!station.isEmpty()) store.station = station;
  const QString driver =
      ini.ReadString(kCatalogo, QStringLiteral("driver"), {}).trimmed().toLower();
  if (driver.isEmpty() || driver == QLatin1String("sqlite")) return store;
  // The server keeps a station's name in 64 characters: a longer one would be cut, and two
  // names alike in their first 64 would become one station, each deleting the other's files.
  if (store.station.size() > kStationNameMax)
    throw Error(
        station.isEmpty()
            ? QStringLiteral("[CATALOGO] estacao: o nome padrão desta estação, \"%1\", tem %2 "
                             "caracteres e o catálogo do servidor guarda até %3; defina "
                             "[CATALOGO] estacao com um nome de até %3 caracteres.")
                  .arg(store.station)
                  .arg(store.station.size())
                  .arg(kStationNameMax)
            : QStringLiteral("[CATALOGO] estacao: \"%1\" tem %2 caracteres; o catálogo do "
                             "servidor guarda até %3 (um nome cortado poderia ser o de outra "
                             "estação).")
                  .arg(store.station)
                  .arg(store.station.size())
                  .arg(kStationNameMax));
  if (driver != QLatin1String("postgresql") && driver != QLatin1String("postgres"))
    throw Error(QStringLiteral("[CATALOGO] driver: \"%1\" não é conhecido; use sqlite ou "
                               "postgresql.")
                    .arg(driver));
  store.server = true;
  store.host =
      ini.ReadString(kCatalogo, QStringLiteral("servidor"), QStringLiteral("localhost")).trimmed();
  const QString port = ini.ReadString(kCatalogo, QStringLiteral("porta"), QStringLiteral("5432"));
  bool ok = false;
  store.port = port.trimmed().toInt(&ok);
  if (!ok || store.port < 1 || store.port > 65535)
    throw Error(QStringLiteral("[CATALOGO] porta: \"%1\" não é uma porta (1 a 65535).").arg(port));
  store.database =
      ini.ReadString(kCatalogo, QStringLiteral("banco"), QStringLiteral("quorvi")).trimmed();
  store.user =
      ini.ReadString(kCatalogo, QStringLiteral("usuario"), QStringLiteral("quorvi")).trimmed();
  store.password = ini.ReadString(kCatalogo, QStringLiteral("senha"), {});
  if (store.host.isEmpty() || store.database.isEmpty() || store.user.isEmpty())
    throw Error(QStringLiteral("[CATALOGO]: servidor, banco e usuario não podem ficar vazios."));
  return store;
}

QString CatalogStore::describe() const {
  if (!server) return QDir::toNativeSeparators(file);
  return QStringLiteral("%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
}

QString defaultStationName(const QString& ownFolder) {
  QString name = QSysInfo::machineHostName();
  if (name.isEmpty()) name = QStringLiteral("quorvi");
  if (!ownFolder.isEmpty()) name += u'/' + QDir(ownFolder).dirName();
  return name;  // whole: a server catalog refuses one that does not fit, never cuts it
}

QSqlDatabase addCatalogConnection(const CatalogStore& store, const QString& name, int busyMs) {
  if (!store.server) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    // A relative name is resolved by the store when the connection opens.
    db.setDatabaseName(store.file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs));
    return db;
  }
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
  db.setHostName(store.host);
  db.setPort(store.port);
  db.setDatabaseName(store.database);
  db.setUserName(store.user);
  db.setPassword(store.password);
  // A server that went away shows within seconds, not at the system's TCP timeout; one that
  // holds a statement (a locked table) is cut by the server itself, and the caller retries.
  db.setConnectOptions(
      QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=10;keepalives_interval=5;"
                     "keepalives_count=3;application_name=quorvi;options='-c "
                     "client_min_messages=warning -c statement_timeout=%2'")
          .arg(kConnectTimeoutS)
          .arg(kStatementTimeoutMs));
  return db;
}

bool isServerCatalog(const QSqlDatabase& db) { return db.driverName() == QLatin1String("QPSQL"); }

bool openCatalogConnection(QSqlDatabase& db) {
  // SQLite would make a missing file 0644 (its journal files then take the file's mode): it is
  // made first, the owner's and the group's. An existing file is never opened here: closing
  // that descriptor would drop the locks the process's other connections hold on it.
  const QString file = db.databaseName();
  if (!isServerCatalog(db) && !file.isEmpty() && file != QLatin1String(":memory:") &&
      !file.startsWith(QLatin1String("file:")))
    createFileIfMissing(file);
  if (!isServerCatalog(db)) return db.open();
  if (onMainThread()) {
    if (const QString known = catalogOutage(db); !known.isEmpty()) {
      const QMutexLocker lock(&outagesMutex);
      lastOutage = known;
      return false;
    }
  }
  QElapsedTimer took;
  took.start();
  if (db.open()) return true;
  // Refused at once (server stopped) costs nothing to try again; a wait is not repeated.
  if (took.elapsed() >= 1000)
    rememberCatalogOutage(db, QStringLiteral("o servidor do catálogo não respondeu a tempo "
                                             "(nova tentativa em segundo plano)"));
  return false;
}

void rememberCatalogOutage(const QSqlDatabase& db, const QString& text) {
  const QMutexLocker lock(&outagesMutex);
  outages.insert(serverKey(db), {text, QDeadlineTimer(kOutageRetryMs)});
}

void forgetCatalogOutage(const QSqlDatabase& db) {
  const QMutexLocker lock(&outagesMutex);
  if (outages.remove(serverKey(db)) > 0) lastOutage.clear();
}

QString catalogOutage(const QSqlDatabase& db) {
  const QMutexLocker lock(&outagesMutex);
  const auto it = outages.constFind(serverKey(db));
  if (it == outages.constEnd() || it->retry.hasExpired()) return {};
  return it->text;
}

QString lastCatalogOutage() {
  const QMutexLocker lock(&outagesMutex);
  return lastOutage;
}

bool catalogConnectionAlive(const QSqlDatabase& db) {
  if (!db.isOpen()) return false;
  if (!isServerCatalog(db)) return true;
  QSqlQuery probe(db);
  return probe.exec(QStringLiteral("SELECT 1"));
}

}  // namespace quorvi
