#include "core/tdm.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "core/error.h"

namespace quorvi {

namespace {

const QStringList kClipFields{QStringLiteral("id"), QStringLiteral("data"),
                              QStringLiteral("inicio"), QStringLiteral("fim"),
                              QStringLiteral("arquivo")};
const QStringList kClipDates{QStringLiteral("data"), QStringLiteral("inicio"),
                             QStringLiteral("fim")};
const QStringList kAgendaFields{QStringLiteral("id"), QStringLiteral("inicio"),
                                QStringLiteral("fim"), QStringLiteral("canal")};
const QStringList kAgendaDates{QStringLiteral("inicio"), QStringLiteral("fim")};

// SQLite dialect; a server catalog will bring its own.
const char* const kCreateClips[] = {
    "CREATE TABLE sql_clips (id INTEGER PRIMARY KEY AUTOINCREMENT, data DATETIME, "
    "inicio DATETIME, fim DATETIME, arquivo VARCHAR(255))",
    "CREATE INDEX sql_clips_data ON sql_clips (data)"};
const char* const kCreateAgenda[] = {
    "CREATE TABLE sql_agenda (id INTEGER PRIMARY KEY AUTOINCREMENT, inicio DATETIME, "
    "fim DATETIME, canal VARCHAR(255))"};

QString errorText(const QSqlError& error) {
  return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}

}  // namespace

TDM::TDM(QString databasePath, QObject* parent)
    : QObject(parent), databasePath_(std::move(databasePath)) {
  static QAtomicInt serial;
  connectionName_ = QStringLiteral("quorvi-catalog-%1").arg(serial.fetchAndAddRelaxed(1) + 1);
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
  // A relative name is resolved by the store when the connection opens, so the working
  // directory of that moment counts.
  db.setDatabaseName(databasePath_);
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));

  sql_clips = new Dataset(connectionName_, QStringLiteral("sql_clips"), this);
  sql_clips2 = new Dataset(connectionName_, QStringLiteral("sql_clips"), this);
  sql_agenda = new Dataset(connectionName_, QStringLiteral("sql_agenda"), this);
  for (Dataset* clips : {sql_clips, sql_clips2}) {
    clips->setRequiredFields(kClipFields);
    clips->setDateTimeFields(kClipDates);
  }
  sql_agenda->setRequiredFields(kAgendaFields);
  sql_agenda->setDateTimeFields(kAgendaDates);
  for (Dataset* dataset : {sql_clips, sql_clips2, sql_agenda})
    dataset->BeforeOpen = [this] { openConnection(); };
  sql_clips->AfterPost = [this] { sql_clipsAfterPost(); };
  sql_clips->AfterDelete = [this] { sql_clipsAfterDelete(); };
}

TDM::~TDM() {
  // The datasets hold statements on the connection; they go first.
  delete sql_clips;
  delete sql_clips2;
  delete sql_agenda;
  QSqlDatabase::database(connectionName_, false).close();
  QSqlDatabase::removeDatabase(connectionName_);
}

void TDM::sql_clipsAfterPost() {
  sql_clips2->Close();
  sql_clips2->Open();
}

void TDM::sql_clipsAfterDelete() {
  sql_clips2->Close();
  sql_clips2->Open();
}

void TDM::openConnection() {
  QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
  if (db.isOpen()) return;
  if (!db.open()) throw Error(errorText(db.lastError()));
  try {
    QSqlQuery query(db);
    auto exec = [&](const QString& sql) {
      if (!query.exec(sql)) throw Error(errorText(query.lastError()));
    };
    // WAL with full sync: each posted row is on disk when Post returns, a crash or power cut
    // never leaves a torn file, and other processes can read while we write.
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(QStringLiteral("PRAGMA synchronous=FULL"));
    const QStringList tables = db.tables();
    auto create = [&](const QString& table, auto&& statements) {
      if (tables.contains(table, Qt::CaseInsensitive)) return;
      if (!db.transaction()) throw Error(errorText(db.lastError()));
      try {
        for (const char* sql : statements) exec(QString::fromLatin1(sql));
      } catch (...) {
        db.rollback();
        throw;
      }
      if (!db.commit()) throw Error(errorText(db.lastError()));
    };
    create(QStringLiteral("sql_clips"), kCreateClips);
    create(QStringLiteral("sql_agenda"), kCreateAgenda);
  } catch (...) {
    db.close();  // the next Open tries again from scratch
    throw;
  }
}

}  // namespace quorvi
