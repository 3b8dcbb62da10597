#include "core/catalogschema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include "core/error.h"

namespace quorvi {

namespace {

// SQLite dialect; a server catalog will bring its own.
const char* const kCreateClips[] = {
    "CREATE TABLE IF NOT EXISTS sql_clips (id INTEGER PRIMARY KEY AUTOINCREMENT, data DATETIME, "
    "inicio DATETIME, fim DATETIME, arquivo VARCHAR(255))",
    "CREATE INDEX IF NOT EXISTS sql_clips_data ON sql_clips (data)"};
const char* const kCreateAgenda[] = {
    "CREATE TABLE IF NOT EXISTS sql_agenda (id INTEGER PRIMARY KEY AUTOINCREMENT, inicio DATETIME, "
    "fim DATETIME, canal VARCHAR(255))"};
// The key of every row the recorder handed over, written with the row: a row offered again
// (after a crash between the write and its journal mark) is recognised, never duplicated.
const char* const kCreateWritten[] = {
    "CREATE TABLE IF NOT EXISTS linhas_gravadas (chave VARCHAR(64) PRIMARY KEY, tabela "
    "VARCHAR(64), "
    "id_linha INTEGER, gravada DATETIME)"};

// The ledger: what each segment file really holds, measured from the capture, and every
// stretch that was wanted but not captured.
const char* const kCreateSegments[] = {
    "CREATE TABLE IF NOT EXISTS segmentos (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_clip INTEGER, arquivo VARCHAR(255), canal VARCHAR(16), descritor VARCHAR(255), "
    "inicio DATETIME, fim DATETIME, quadros INTEGER, amostras INTEGER, estado VARCHAR(16), "
    "sha256 VARCHAR(64))",
    "CREATE INDEX IF NOT EXISTS segmentos_inicio ON segmentos (inicio)"};
const char* const kCreateGaps[] = {
    "CREATE TABLE IF NOT EXISTS lacunas (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_segmento INTEGER, canal VARCHAR(16), descritor VARCHAR(255), inicio DATETIME, "
    "fim DATETIME, causa VARCHAR(32))",
    "CREATE INDEX IF NOT EXISTS lacunas_inicio ON lacunas (inicio)"};

// Signal alarms (black, frozen, silence, no signal, loudness, true peak): a row when one begins,
// completed when it ends; `evento` names it across both.
const char* const kCreateEvents[] = {
    "CREATE TABLE IF NOT EXISTS eventos (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "evento VARCHAR(64) UNIQUE, tipo VARCHAR(16), canal VARCHAR(16), descritor VARCHAR(255), "
    "inicio DATETIME, fim DATETIME, valor REAL)",
    "CREATE INDEX IF NOT EXISTS eventos_inicio ON eventos (inicio)"};

// Legal hold: a row keeps one clip (id_clip) or every clip of a day (data) from any deletion.
const char* const kCreateHolds[] = {
    "CREATE TABLE IF NOT EXISTS retencoes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_clip INTEGER, data DATETIME, desde DATETIME)"};

// The clip table's rows, kept counted by triggers whoever writes: the grid's scroll bar needs the
// count, and counting a million rows reads a whole index, slow when the file is not cached.
// Made in one transaction with the first count, so it starts right on an existing catalog.
const char* const kCreateCounts[] = {
    "CREATE TABLE IF NOT EXISTS contagens (tabela VARCHAR(64) PRIMARY KEY, linhas INTEGER)",
    "INSERT OR REPLACE INTO contagens (tabela, linhas) SELECT 'sql_clips', COUNT(*) FROM sql_clips",
    "CREATE TRIGGER IF NOT EXISTS sql_clips_contagem_inclui AFTER INSERT ON sql_clips BEGIN "
    "UPDATE contagens SET linhas = linhas + 1 WHERE tabela = 'sql_clips'; END",
    "CREATE TRIGGER IF NOT EXISTS sql_clips_contagem_exclui AFTER DELETE ON sql_clips BEGIN "
    "UPDATE contagens SET linhas = linhas - 1 WHERE tabela = 'sql_clips'; END"};

// Columns added to tables that older catalogs already have.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};
const AddedColumn kAddedColumns[] = {
    {"segmentos", "loudness", "REAL"},  // integrated loudness of the file, LUFS
    {"segmentos", "pico", "REAL"},      // its highest true peak, dBTP
};

}  // namespace

QString storeErrorText(const QSqlError& error) {
  return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}

void prepareCatalog(QSqlDatabase& db) {
  QSqlQuery query(db);
  auto exec = [&](const QString& sql) {
    if (!query.exec(sql)) throw Error(storeErrorText(query.lastError()));
  };
  exec(QStringLiteral("PRAGMA journal_mode=WAL"));
  exec(QStringLiteral("PRAGMA synchronous=FULL"));
  const QStringList tables = db.tables();
  auto create = [&](const QString& table, auto&& statements) {
    if (tables.contains(table, Qt::CaseInsensitive)) return;
    if (!db.transaction()) throw Error(storeErrorText(db.lastError()));
    try {
      for (const char* sql : statements) exec(QString::fromLatin1(sql));
    } catch (...) {
      db.rollback();
      throw;
    }
    if (!db.commit()) throw Error(storeErrorText(db.lastError()));
  };
  create(QStringLiteral("sql_clips"), kCreateClips);
  create(QStringLiteral("sql_agenda"), kCreateAgenda);
  create(QStringLiteral("linhas_gravadas"), kCreateWritten);
  create(QStringLiteral("segmentos"), kCreateSegments);
  create(QStringLiteral("lacunas"), kCreateGaps);
  create(QStringLiteral("eventos"), kCreateEvents);
  create(QStringLiteral("retencoes"), kCreateHolds);
  create(QStringLiteral("contagens"), kCreateCounts);
  for (const AddedColumn& added : kAddedColumns) {
    const QString table = QString::fromLatin1(added.table);
    if (db.record(table).contains(QString::fromLatin1(added.column))) continue;
    exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
             .arg(table, QString::fromLatin1(added.column), QString::fromLatin1(added.type)));
  }
}

}  // namespace quorvi
