#include "core/catalogschema.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>
#include <span>

#include "core/catalogstore.h"
#include "core/error.h"
#include "core/errortext.h"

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

// Transport-stream health of a network source: packets read and the errors of each first-priority
// check over [inicio, fim); a stretch with errors is one second long, an error-free one up to a
// minute.
const char* const kCreateTsHealth[] = {
    "CREATE TABLE IF NOT EXISTS saude_ts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "canal VARCHAR(16), descritor VARCHAR(255), inicio DATETIME, fim DATETIME, pacotes INTEGER, "
    "perda_sincronismo INTEGER, byte_sincronismo INTEGER, pat INTEGER, continuidade INTEGER, "
    "pmt INTEGER, pid INTEGER)",
    "CREATE INDEX IF NOT EXISTS saude_ts_inicio ON saude_ts (inicio)"};

// Legal hold: a row keeps one clip (id_clip) or every clip of a day (data) from any deletion.
const char* const kCreateHolds[] = {
    "CREATE TABLE IF NOT EXISTS retencoes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_clip INTEGER, data DATETIME, desde DATETIME)"};

// The archive in a browser: its accounts, each account's role per station ('*': every station),
// open sessions (the cookie's SHA-256, never the cookie) and the exports made from it.
const char* const kCreateWebUsers[] = {
    "CREATE TABLE IF NOT EXISTS web_usuarios (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "nome VARCHAR(64) UNIQUE, senha VARCHAR(255), criado DATETIME, alterado DATETIME)"};
const char* const kCreateWebRoles[] = {
    "CREATE TABLE IF NOT EXISTS web_papeis (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_usuario INTEGER, estacao VARCHAR(64), papel VARCHAR(16))",
    "CREATE INDEX IF NOT EXISTS web_papeis_usuario ON web_papeis (id_usuario)"};
const char* const kCreateWebSessions[] = {
    "CREATE TABLE IF NOT EXISTS web_sessoes (chave VARCHAR(64) PRIMARY KEY, id_usuario INTEGER, "
    "csrf VARCHAR(64), criada DATETIME, usada DATETIME, expira DATETIME, endereco VARCHAR(64))"};
const char* const kCreateWebExports[] = {
    "CREATE TABLE IF NOT EXISTS web_exportacoes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_usuario INTEGER, usuario VARCHAR(64), estacao VARCHAR(64), inicio DATETIME, "
    "fim DATETIME, arquivo VARCHAR(255), estado VARCHAR(16), mensagem VARCHAR(255), "
    "criada DATETIME, sha256 VARCHAR(64))"};

// Registered pieces (advertisements and the like) with their sound's fingerprint, and every
// airing of one found in what a station recorded.
const char* const kCreatePieces[] = {
    "CREATE TABLE IF NOT EXISTS pecas (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "anunciante VARCHAR(255), campanha VARCHAR(255), peca VARCHAR(255), arquivo VARCHAR(255), "
    "duracao REAL, impressao BLOB, incluida DATETIME)",
    "CREATE INDEX IF NOT EXISTS pecas_campanha ON pecas (anunciante, campanha, peca)"};
const char* const kCreateAirings[] = {
    "CREATE TABLE IF NOT EXISTS veiculacoes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_peca INTEGER, canal VARCHAR(16), inicio DATETIME, fim DATETIME, veiculado REAL, "
    "pontuacao REAL, evidencia VARCHAR(255))",
    "CREATE INDEX IF NOT EXISTS veiculacoes_inicio ON veiculacoes (inicio)",
    "CREATE INDEX IF NOT EXISTS veiculacoes_peca ON veiculacoes (id_peca, inicio)"};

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

// Kept per day too ("sql_clips@yyyy-MM-dd"): a retention cutoff counts the rows before it by
// adding up days. The marker row says the day counts are kept; they are made, with their first
// figures, in one transaction the first time a catalog without them is opened.
const char* const kCreateDayCounts[] = {
    "INSERT OR REPLACE INTO contagens (tabela, linhas) SELECT 'sql_clips@' || substr(data, 1, "
    "10), COUNT(*) FROM sql_clips WHERE data IS NOT NULL GROUP BY 1",
    "CREATE TRIGGER IF NOT EXISTS sql_clips_contagem_dia_inclui AFTER INSERT ON sql_clips "
    "WHEN NEW.data IS NOT NULL BEGIN "
    "INSERT OR IGNORE INTO contagens (tabela, linhas) VALUES ('sql_clips@' || substr(NEW.data, "
    "1, 10), 0); "
    "UPDATE contagens SET linhas = linhas + 1 WHERE tabela = 'sql_clips@' || substr(NEW.data, 1, "
    "10); END",
    "CREATE TRIGGER IF NOT EXISTS sql_clips_contagem_dia_exclui AFTER DELETE ON sql_clips "
    "WHEN OLD.data IS NOT NULL BEGIN "
    "UPDATE contagens SET linhas = linhas - 1 WHERE tabela = 'sql_clips@' || substr(OLD.data, 1, "
    "10); END",
    "CREATE TRIGGER IF NOT EXISTS sql_clips_contagem_dia_altera AFTER UPDATE OF data ON sql_clips "
    "BEGIN "
    "UPDATE contagens SET linhas = linhas - 1 WHERE OLD.data IS NOT NULL AND tabela = "
    "'sql_clips@' || substr(OLD.data, 1, 10); "
    "INSERT OR IGNORE INTO contagens (tabela, linhas) SELECT 'sql_clips@' || substr(NEW.data, 1, "
    "10), 0 WHERE NEW.data IS NOT NULL; "
    "UPDATE contagens SET linhas = linhas + 1 WHERE NEW.data IS NOT NULL AND tabela = "
    "'sql_clips@' || substr(NEW.data, 1, 10); END",
    "INSERT OR REPLACE INTO contagens (tabela, linhas) VALUES ('dias:sql_clips', 1)"};

// On a server the counts are also kept per station ("sql_clips:<station>" and
// "sql_clips:<station>@yyyy-MM-dd"), which is what a window shows by default. Keys compare
// byte by byte, as in SQLite, whatever the server's language. The station's name goes in with
// '%' and '@' escaped (countKeyStation), so "rede@2026-12-13" is never station rede's day.
#define QUORVI_KEY_STATION(e) "replace(replace(" e ", '%', '%25'), '@', '%40')"
const char* const kCreateCountsServer[] = {
    "CREATE TABLE IF NOT EXISTS contagens (tabela VARCHAR(160) COLLATE \"C\" PRIMARY KEY, "
    "linhas BIGINT)",
    "INSERT INTO contagens (tabela, linhas) SELECT 'sql_clips', COUNT(*) FROM sql_clips "
    "ON CONFLICT (tabela) DO UPDATE SET linhas = EXCLUDED.linhas"};

// The station's counts, made again from the rows; a catalog whose station keys were written
// unescaped by an older program gets them anew once (marker "dias:nomes:sql_clips").
const char* const kStationCountsServer[] = {
    "DELETE FROM contagens WHERE tabela LIKE 'sql\\_clips:%'",
    "INSERT INTO contagens (tabela, linhas) SELECT 'sql_clips:' || " QUORVI_KEY_STATION(
        "estacao") ", COUNT(*) FROM sql_clips WHERE estacao IS NOT NULL GROUP BY 1 "
                   "ON CONFLICT (tabela) DO UPDATE SET linhas = EXCLUDED.linhas",
    "INSERT INTO contagens (tabela, linhas) SELECT 'sql_clips:' || " QUORVI_KEY_STATION(
        "estacao") " || '@' || substr(data, 1, 10), COUNT(*) FROM sql_clips WHERE data IS NOT "
                   "NULL AND estacao IS NOT NULL GROUP BY 1 "
                   "ON CONFLICT (tabela) DO UPDATE SET linhas = EXCLUDED.linhas",
    // One row's share of every count it is in: the whole table's, its station's, its day's
    // and its station's day.
    "CREATE OR REPLACE FUNCTION sql_clips_conta(e VARCHAR, dia VARCHAR, d INTEGER) RETURNS void "
    "LANGUAGE plpgsql AS $$ "
    "DECLARE k VARCHAR; n VARCHAR := " QUORVI_KEY_STATION("e") "; "
    "BEGIN "
    "UPDATE contagens SET linhas = linhas + d WHERE tabela = 'sql_clips'; "
    "FOREACH k IN ARRAY ARRAY['sql_clips:' || n, 'sql_clips@' || substr(dia, 1, 10), "
    "'sql_clips:' || n || '@' || substr(dia, 1, 10)] LOOP "
    "IF k IS NOT NULL THEN "
    "INSERT INTO contagens (tabela, linhas) VALUES (k, d) "
    "ON CONFLICT (tabela) DO UPDATE SET linhas = contagens.linhas + d; "
    "END IF; "
    "END LOOP; "
    "END $$",
    "INSERT INTO contagens (tabela, linhas) VALUES ('dias:nomes:sql_clips', 1) "
    "ON CONFLICT (tabela) DO UPDATE SET linhas = 1"};
#undef QUORVI_KEY_STATION

const char* const kCreateDayCountsServer[] = {
    "INSERT INTO contagens (tabela, linhas) SELECT 'sql_clips@' || substr(data, 1, 10), "
    "COUNT(*) FROM sql_clips WHERE data IS NOT NULL GROUP BY 1 "
    "ON CONFLICT (tabela) DO UPDATE SET linhas = EXCLUDED.linhas",
    "CREATE OR REPLACE FUNCTION sql_clips_contagem() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "IF TG_OP <> 'INSERT' THEN PERFORM sql_clips_conta(OLD.estacao, OLD.data, -1); END IF; "
    "IF TG_OP <> 'DELETE' THEN PERFORM sql_clips_conta(NEW.estacao, NEW.data, 1); END IF; "
    "RETURN NULL; "
    "END $$",
    "DROP TRIGGER IF EXISTS sql_clips_contagem ON sql_clips",
    "CREATE TRIGGER sql_clips_contagem AFTER INSERT OR DELETE OR UPDATE OF data, estacao ON "
    "sql_clips FOR EACH ROW EXECUTE FUNCTION sql_clips_contagem()",
    "INSERT INTO contagens (tabela, linhas) VALUES ('dias:sql_clips', 1) "
    "ON CONFLICT (tabela) DO UPDATE SET linhas = 1"};

// Columns added to tables that older catalogs already have.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
  bool serverOnly = false;
};
const AddedColumn kAddedColumns[] = {
    {"segmentos", "loudness", "REAL"},  // integrated loudness of the file, LUFS
    {"segmentos", "pico", "REAL"},      // its highest true peak, dBTP
    // The recorder that wrote the row, on a catalog several recorders share; a file catalog
    // has one recorder and keeps its tables as they were.
    {"sql_clips", "estacao", "VARCHAR(64)", true},
    {"segmentos", "estacao", "VARCHAR(64)", true},
    {"lacunas", "estacao", "VARCHAR(64)", true},
    {"eventos", "estacao", "VARCHAR(64)", true},
    {"saude_ts", "estacao", "VARCHAR(64)", true},
    {"veiculacoes", "estacao", "VARCHAR(64)", true},
    {"pecas", "estacao", "VARCHAR(64)", true},  // who registered it; every station matches it
};

// A station's rows, read in id and date order, without walking the others'.
const char* const kServerIndexes[] = {
    "CREATE INDEX IF NOT EXISTS sql_clips_estacao ON sql_clips (estacao, id)",
    "CREATE INDEX IF NOT EXISTS sql_clips_estacao_data ON sql_clips (estacao, data)",
    "CREATE INDEX IF NOT EXISTS segmentos_estacao_inicio ON segmentos (estacao, inicio)",
    // A day of a station's files in the order the timeline reads them (by time, then by row),
    // without sorting them on every read. A file catalog's time index already ends with the row.
    "CREATE INDEX IF NOT EXISTS segmentos_estacao_inicio_id ON segmentos (estacao, inicio, id)",
    "CREATE INDEX IF NOT EXISTS lacunas_estacao_inicio ON lacunas (estacao, inicio)",
    "CREATE INDEX IF NOT EXISTS eventos_estacao_inicio ON eventos (estacao, inicio)",
    "CREATE INDEX IF NOT EXISTS saude_ts_estacao_inicio ON saude_ts (estacao, inicio)",
    "CREATE INDEX IF NOT EXISTS veiculacoes_estacao_inicio ON veiculacoes (estacao, inicio)"};

// The same tables in PostgreSQL's words. Date-times stay text in the same sortable form, so
// filters and comparisons mean the same on both stores.
QString forServer(const QString& sql) {
  QString s = sql;
  s.replace(QLatin1String("INTEGER PRIMARY KEY AUTOINCREMENT"),
            QLatin1String("BIGSERIAL PRIMARY KEY"));
  s.replace(QLatin1String(" DATETIME"), QLatin1String(" TEXT COLLATE \"C\""));
  // SQLite never enforced the lengths, so a long path or key must not be refused here either.
  static const QRegularExpression lengths(QStringLiteral("VARCHAR\\(\\d+\\)"));
  s.replace(lengths, QStringLiteral("TEXT"));
  s.replace(QLatin1String(" REAL"), QLatin1String(" DOUBLE PRECISION"));
  s.replace(QLatin1String(" BLOB"), QLatin1String(" BYTEA"));
  s.replace(QLatin1String(" INTEGER"), QLatin1String(" BIGINT"));
  return s;
}

}  // namespace

QString storeErrorText(const QSqlError& error) {
  const QString raw = !error.databaseText().isEmpty() ? error.databaseText() : error.text();
  if (!raw.trimmed().isEmpty()) {
    // The operator reads Portuguese; the server's own words go to the log, once while they
    // stay the same.
    const QString text = catalogErrorText(raw);
    static QMutex mutex;
    static QString lastLogged;
    const QMutexLocker lock(&mutex);
    if (text != raw && raw != std::exchange(lastLogged, raw))
      qWarning("Catálogo: %s", qPrintable(raw.trimmed()));
    return text;
  }
  // Qt says nothing when the connection was never opened (or not tried, the server being known
  // to be out); the operator still reads why.
  if (const QString out = lastCatalogOutage(); !out.isEmpty()) return out;
  return QStringLiteral("o catálogo não está aberto");
}

namespace {

constexpr qint64 kSetUpLock = 74260501;
// How long a station waits for another one that is making the tables.
constexpr int kSetUpLockWaitMs = 3000;

// Every table prepareCatalog makes when missing (the kept counts aside), in that order.
struct TableSetUp {
  const char* name;
  std::span<const char* const> statements;
};
const TableSetUp kTables[] = {{"sql_clips", kCreateClips},
                              {"sql_agenda", kCreateAgenda},
                              {"linhas_gravadas", kCreateWritten},
                              {"segmentos", kCreateSegments},
                              {"lacunas", kCreateGaps},
                              {"eventos", kCreateEvents},
                              {"retencoes", kCreateHolds},
                              {"saude_ts", kCreateTsHealth},
                              {"web_usuarios", kCreateWebUsers},
                              {"web_papeis", kCreateWebRoles},
                              {"web_sessoes", kCreateWebSessions},
                              {"web_exportacoes", kCreateWebExports},
                              {"pecas", kCreatePieces},
                              {"veiculacoes", kCreateAirings}};

// A server catalog whose tables, columns, indexes and kept counts all exist needs nothing made,
// and so no set-up lock: a station holding it (or stuck while holding it) stops nobody.
bool serverCatalogComplete(QSqlDatabase& db) {
  const QStringList tables = db.tables();
  for (const TableSetUp& table : kTables)
    if (!tables.contains(QString::fromLatin1(table.name), Qt::CaseInsensitive)) return false;
  if (!tables.contains(QStringLiteral("contagens"), Qt::CaseInsensitive)) return false;
  for (const AddedColumn& added : kAddedColumns)
    if (!db.record(QString::fromLatin1(added.table)).contains(QString::fromLatin1(added.column)))
      return false;
  QStringList indexes;
  static const QRegularExpression indexName(QStringLiteral("EXISTS (\\w+) ON"));
  for (const char* sql : kServerIndexes)
    indexes << QStringLiteral("'%1'").arg(indexName.match(QString::fromLatin1(sql)).captured(1));
  QSqlQuery q(db);
  if (!q.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM pg_indexes WHERE schemaname = "
                             "current_schema() AND indexname IN (%1)), (SELECT COUNT(*) FROM "
                             "contagens WHERE tabela IN ('dias:sql_clips', "
                             "'dias:nomes:sql_clips'))")
                  .arg(indexes.join(u','))) ||
      !q.next())
    return false;
  return q.value(0).toInt() == int(std::size(kServerIndexes)) && q.value(1).toInt() == 2;
}

// Waits for the set-up lock a short while only; the caller tries again later.
void takeSetUpLock(QSqlDatabase& db) {
  QSqlQuery q(db);
  QDeadlineTimer deadline(kSetUpLockWaitMs);
  for (;;) {
    if (!q.exec(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(kSetUpLock)))
      throw Error(storeErrorText(q.lastError()));
    if (q.next() && q.value(0).toBool()) return;
    q.finish();
    if (deadline.hasExpired()) {
      const QString text = QStringLiteral(
          "outra estação está preparando o catálogo no servidor e não terminou; nova tentativa "
          "em instantes");
      rememberCatalogOutage(db, text);
      throw CatalogUnavailable(text);
    }
    QThread::msleep(100);
  }
}

}  // namespace

void prepareCatalog(QSqlDatabase& db) {
  QSqlQuery query(db);
  const bool server = isServerCatalog(db);
  auto exec = [&](const QString& sql) {
    if (!query.exec(server ? forServer(sql) : sql)) throw Error(storeErrorText(query.lastError()));
  };
  if (server) {
    if (serverCatalogComplete(db)) {
      forgetCatalogOutage(db);
      return;
    }
    // Recorders starting together on a new catalog: one makes the tables, the others wait.
    takeSetUpLock(db);
    // Making an index or the counts of a large catalog outlasts the statement limit meant for
    // reads and rows: the set-up runs without it, once.
    if (!query.exec(QStringLiteral("SET statement_timeout = 0"))) {
      query.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSetUpLock));
      throw Error(storeErrorText(query.lastError()));
    }
  } else {
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(QStringLiteral("PRAGMA synchronous=FULL"));
  }
  struct Unlock {
    QSqlQuery& query;
    bool server;
    ~Unlock() {
      if (!server) return;
      query.exec(QStringLiteral("SET statement_timeout = %1").arg(kStatementTimeoutMs));
      query.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSetUpLock));
    }
  } unlock{query, server};
  const QStringList tables = db.tables();
  auto inTransaction = [&](auto&& statements) {
    if (!db.transaction()) throw Error(storeErrorText(db.lastError()));
    try {
      for (const char* sql : statements) exec(QString::fromLatin1(sql));
    } catch (...) {
      db.rollback();
      throw;
    }
    if (!db.commit()) throw Error(storeErrorText(db.lastError()));
  };
  auto create = [&](const QString& table, auto&& statements) {
    if (!tables.contains(table, Qt::CaseInsensitive)) inTransaction(statements);
  };
  for (const TableSetUp& table : kTables) create(QString::fromLatin1(table.name), table.statements);
  for (const AddedColumn& added : kAddedColumns) {
    if (added.serverOnly && !server) continue;
    const QString table = QString::fromLatin1(added.table);
    if (db.record(table).contains(QString::fromLatin1(added.column))) continue;
    exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
             .arg(table, QString::fromLatin1(added.column), QString::fromLatin1(added.type)));
  }
  if (server)
    for (const char* sql : kServerIndexes) exec(QString::fromLatin1(sql));
  // The kept counts only make reading faster: a catalog that cannot take them (read-only,
  // locked) still opens, and is counted the slow way.
  try {
    if (server)
      create(QStringLiteral("contagens"), kCreateCountsServer);
    else
      create(QStringLiteral("contagens"), kCreateCounts);
    QSqlQuery marker(db);
    if (!marker.exec(
            QStringLiteral("SELECT linhas FROM contagens WHERE tabela = 'dias:sql_clips'")))
      throw Error(storeErrorText(marker.lastError()));
    if (!marker.next()) {
      marker.finish();
      if (server)
        inTransaction(kCreateDayCountsServer);
      else
        inTransaction(kCreateDayCounts);
    }
    marker.finish();
    if (server) {
      if (!marker.exec(
              QStringLiteral("SELECT linhas FROM contagens WHERE tabela = 'dias:nomes:sql_clips'")))
        throw Error(storeErrorText(marker.lastError()));
      if (!marker.next()) {
        marker.finish();
        inTransaction(kStationCountsServer);
      }
    }
  } catch (const Error& e) {
    qWarning("Contagens do catálogo não criadas: %s", qPrintable(e.message()));
  }
  if (server) forgetCatalogOutage(db);
}

QString countKeyStation(const QString& station) {
  QString key = station;
  key.replace(u'%', QLatin1String("%25"));
  key.replace(u'@', QLatin1String("%40"));
  return key;
}

QString stationFromCountKey(const QString& escaped) {
  QString name = escaped;
  name.replace(QLatin1String("%40"), QLatin1String("@"));
  name.replace(QLatin1String("%25"), QLatin1String("%"));
  return name;
}

bool plainSqlName(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^[a-z_][a-z0-9_]{0,63}$"));
  return re.match(name).hasMatch();
}

QString returningId(const QSqlDatabase& db) {
  return isServerCatalog(db) ? QStringLiteral(" RETURNING id") : QString();
}

qint64 insertedId(QSqlQuery& query) {
  if (query.isSelect())  // RETURNING id
    return query.next() ? query.value(0).toLongLong() : 0;
  return query.lastInsertId().toLongLong();
}

}  // namespace quorvi
