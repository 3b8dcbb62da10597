#include "core/tdm.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/holds.h"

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

}  // namespace

TDM::TDM(QString databasePath, QObject* parent) : TDM(CatalogStore::sqlite(databasePath), parent) {}

TDM::TDM(const CatalogStore& store, QObject* parent)
    : QObject(parent), databasePath_(store.file), store_(store) {
  static QAtomicInt serial;
  connectionName_ = QStringLiteral("quorvi-catalog-%1").arg(serial.fetchAndAddRelaxed(1) + 1);
  // A relative file name is resolved by the store when the connection opens, so the working
  // directory of that moment counts.
  addCatalogConnection(store_, connectionName_, 5000);

  sql_clips = new Dataset(connectionName_, QStringLiteral("sql_clips"), this);
  sql_clips2 = new Dataset(connectionName_, QStringLiteral("sql_clips"), this);
  sql_agenda = new Dataset(connectionName_, QStringLiteral("sql_agenda"), this);
  for (Dataset* clips : {sql_clips, sql_clips2}) {
    clips->setRequiredFields(kClipFields);
    clips->setDateTimeFields(kClipDates);
  }
  // Several stations share a server catalog: each sees, keeps and deletes its own clips.
  if (store_.server)
    for (Dataset* clips : {sql_clips, sql_clips2})
      clips->setScope(QStringLiteral("estacao"), store_.station);
  sql_agenda->setRequiredFields(kAgendaFields);
  sql_agenda->setDateTimeFields(kAgendaDates);
  for (Dataset* dataset : {sql_clips, sql_clips2, sql_agenda})
    dataset->BeforeOpen = [this] { openConnection(); };
  sql_clips->AfterPost = [this] { sql_clipsAfterPost(); };
  sql_clips->AfterDelete = [this] { sql_clipsAfterDelete(); };
  // Whatever deletes a row (a grid, the navigator, a rule), a clip on hold stays.
  for (Dataset* clips : {sql_clips, sql_clips2}) {
    clips->BeforeDelete = [this, clips] {
      if (store_.server) {
        const QString station = clips->AsString(QStringLiteral("estacao"));
        if (station != store_.station)
          throw Error(QStringLiteral("Este clipe é da estação \"%1\" e só ela pode excluí-lo.")
                          .arg(station));
      }
      if (isHeld(clips->connectionName(), clips->FieldByName(QStringLiteral("id")).toLongLong(),
                 clips->AsDateTime(QStringLiteral("data")).date()))
        throw Error(QStringLiteral(
            "Este clipe está em retenção legal e não pode ser excluído. Libere a retenção "
            "antes de excluí-lo."));
    };
  }
}

TDM::~TDM() {
  // The datasets hold statements on the connection; they go first.
  delete sql_clips;
  delete sql_clips2;
  delete sql_agenda;
  QSqlDatabase::database(connectionName_, false).close();
  QSqlDatabase::removeDatabase(connectionName_);
}

QStringList TDM::stations() {
  QStringList names{store_.station};
  if (!store_.server) return names;
  openConnection();
  QSqlQuery q(QSqlDatabase::database(connectionName_, false));
  q.setForwardOnly(true);
  // Station keys, not their days' ("sql_clips:<station>@yyyy-MM-dd"): a name in a key has its
  // '@' escaped, so only a day's key holds one.
  if (!q.exec(QStringLiteral("SELECT substr(tabela, 11) FROM contagens WHERE tabela LIKE "
                             "'sql\\_clips:%' AND tabela NOT LIKE '%@%' AND linhas > 0 "
                             "ORDER BY 1")))
    throw Error(storeErrorText(q.lastError()));
  while (q.next())
    if (const QString name = stationFromCountKey(q.value(0).toString()); !names.contains(name))
      names << name;
  return names;
}

void TDM::showStation(const QString& station) {
  for (Dataset* clips : {sql_clips, sql_clips2}) {
    clips->setScope(station.isEmpty() ? QString() : QStringLiteral("estacao"), station);
    if (clips->Active()) {
      clips->Close();
      clips->Open();
    }
  }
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
  if (catalogConnectionAlive(db)) return;
  db.close();  // a server that went away: connect again
  if (!openCatalogConnection(db)) throw Error(storeErrorText(db.lastError()));
  try {
    prepareCatalog(db);
  } catch (...) {
    db.close();  // the next Open tries again from scratch
    throw;
  }
}

}  // namespace quorvi
