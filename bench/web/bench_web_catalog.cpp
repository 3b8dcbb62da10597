// The web service's lists on a big shared catalog: a year of a station's days and one day's
// segments, through the HTTP API, with millions of clip rows (and as many ledger rows) of several
// stations on a PostgreSQL server the benchmark starts itself. Beside each, the reference: the
// store answering the plain question on its own (the distinct days of the station's clip rows;
// the day's ledger rows read into memory).
//
//   bench_web_catalog [rows=10000000] [stations=4] [kept folder]
//
// With a kept folder the server's data stays there and a later run with the same rows and
// stations reads it again instead of writing the rows anew (minutes on a small machine).
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "core/catalogschema.h"
#include "pgserver.h"
#include "webbench.h"

using namespace quorvi;

namespace {

constexpr int kSegmentSec = 10;

void exec(QSqlQuery& q, const QString& sql) {
  if (!q.exec(sql)) std::printf("  failed: %s\n", qPrintable(q.lastError().text()));
}

// Each station's rows: 10-s files up to now, its clip row and its ledger row.
void fill(const CatalogStore& store, qint64 rows, int stations) {
  QSqlDatabase db = addCatalogConnection(store, QStringLiteral("fill"), 0);
  db.open();
  prepareCatalog(db);
  QSqlQuery q(db);
  // Millions of rows in one statement outlast the limit meant for a recorder's reads and rows.
  exec(q, QStringLiteral("SET statement_timeout = 0"));
  exec(q, QStringLiteral("ALTER TABLE sql_clips DISABLE TRIGGER sql_clips_contagem"));
  const qint64 each = rows / stations;
  const QDateTime end(QDate::currentDate().addDays(1), QTime(0, 0));
  const QString first =
      end.addSecs(-each * kSegmentSec).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  for (int s = 0; s < stations; ++s) {
    const QString station = QStringLiteral("estacao%1").arg(s + 1);
    exec(q,
         QStringLiteral(
             "INSERT INTO sql_clips (data, inicio, fim, arquivo, estacao) "
             "SELECT to_char(t, 'YYYY-MM-DD') || ' 00:00:00', to_char(t + interval '10 seconds', "
             "'YYYY-MM-DD HH24:MI:SS'), to_char(t + interval '20 seconds', 'YYYY-MM-DD "
             "HH24:MI:SS'), "
             "'/srv/%1/' || to_char(t, 'YYYY/MM/DD') || '/qrv' || i || '.asf', '%1' "
             "FROM (SELECT i, timestamp '%2' + i * interval '10 seconds' AS t "
             "FROM generate_series(0, %3) i) m")
             .arg(station, first)
             .arg(each - 1));
    exec(q, QStringLiteral(
                "INSERT INTO segmentos (id_clip, arquivo, canal, descritor, inicio, fim, quadros, "
                "amostras, estado, sha256, loudness, pico, estacao) "
                "SELECT c.id, c.arquivo, 'CANAL1', '%1', to_char(t, 'YYYY-MM-DD HH24:MI:SS.MS'), "
                "to_char(t + interval '10 seconds', 'YYYY-MM-DD HH24:MI:SS.MS'), 300, 480000, "
                "'completo', md5(c.arquivo) || md5(c.arquivo), -23 + (c.id % 7), -3, '%1' "
                "FROM sql_clips c, LATERAL (SELECT to_timestamp(c.inicio, 'YYYY-MM-DD HH24:MI:SS') "
                "- interval '10 seconds' AS t) m WHERE c.estacao = '%1'")
                .arg(station));
    std::printf("  %s: %lld clip and ledger rows\n", qPrintable(station), each);
    std::fflush(stdout);
  }
  exec(q, QStringLiteral("ALTER TABLE sql_clips ENABLE TRIGGER sql_clips_contagem"));
  // The kept counts made afresh, as the first open of a catalog without them does.
  exec(q, QStringLiteral("DROP TABLE contagens"));
  exec(q, QStringLiteral("VACUUM ANALYZE"));
  prepareCatalog(db);
  q.finish();
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}

void dropFileCache(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct Figures {
  std::vector<double> api, store;
};

void report(const char* what, const Figures& f, double target) {
  const double api = median(f.api), ref = median(f.store);
  std::printf("%-34s API %8.1f ms (max %7.1f)  store alone %8.1f ms  ratio %5.2f%s\n", what, api,
              *std::max_element(f.api.begin(), f.api.end()), ref, ref > 0 ? api / ref : 0,
              api < target ? "" : "  ** over the 100 ms target **");
}

// A figure of an answer that is not the list would mean nothing.
int answerFailed(const char* path, int status, const std::string& body) {
  std::printf("bench_web_catalog: %s answered %d: %s\n", path, status, body.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const qint64 rows = args.size() > 1 ? args[1].toLongLong() : 10'000'000;
  const int stations = args.size() > 2 ? args[2].toInt() : 4;

  const QString kept = args.size() > 3 ? args[3] : QString();
  PgServer server;
  QString error;
  if (!(kept.isEmpty() ? server.start(&error) : server.startKept(kept, &error))) {
    std::printf("bench_web_catalog: no PostgreSQL server: %s\n", qPrintable(error));
    return 1;
  }
  const QString filled = QStringLiteral("%1/cheio-%2-%3").arg(kept).arg(rows).arg(stations);
  const bool reuse = server.reused() && QFile::exists(filled);
  if (!reuse) server.createDatabase(QStringLiteral("quorvi"));
  QTemporaryDir dir;
  CatalogStore store =
      CatalogStore::sqlite(dir.filePath(QStringLiteral("data.db")), QStringLiteral("estacao1"));
  store.server = true;
  store.host = QStringLiteral("127.0.0.1");
  store.port = server.port();
  store.database = QStringLiteral("quorvi");
  store.user = PgServer::user();

  QElapsedTimer t;
  t.start();
  std::printf("bench_web_catalog: %lld clip rows of %d stations (10-s files)\n", rows, stations);
  if (reuse) {
    // What a newer program adds to a catalog (an index) is made before anything is measured.
    {
      QSqlDatabase db = addCatalogConnection(store, QStringLiteral("fill"), 0);
      if (db.open()) prepareCatalog(db);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    std::printf("  read again from %s (set up in %.0f s)\n\n", qPrintable(kept),
                double(t.elapsed()) / 1000);
  } else {
    fill(store, rows, stations);
    std::printf("  written in %.0f s\n\n", double(t.elapsed()) / 1000);
    if (!kept.isEmpty()) QFile(filled).open(QIODevice::WriteOnly);
  }

  QSqlDatabase ref = addCatalogConnection(store, QStringLiteral("ref"), 0);
  const QDate today = QDate::currentDate();
  const QString yearAgo = today.addDays(-365).toString(Qt::ISODate);
  // A whole day in the middle of the first station's rows.
  const QDate day =
      today.addDays(-std::min<qint64>(100, rows / stations * kSegmentSec / 86400 / 2));
  auto storeDays = [&] {
    QElapsedTimer s;
    s.start();
    QSqlQuery q(ref);
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT data, COUNT(*) FROM sql_clips WHERE estacao = ? AND data >= ? "
                       "GROUP BY data ORDER BY data"));
    q.addBindValue(QStringLiteral("estacao1"));
    q.addBindValue(yearAgo + QStringLiteral(" 00:00:00"));
    q.exec();
    int n = 0;
    while (q.next()) ++n;
    return double(s.nsecsElapsed()) / 1e6;
  };
  auto storeDay = [&] {
    QElapsedTimer s;
    s.start();
    QSqlQuery q(ref);
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT * FROM segmentos WHERE estacao = ? AND inicio >= ? AND "
                       "inicio < ? ORDER BY inicio"));
    q.addBindValue(QStringLiteral("estacao1"));
    q.addBindValue(day.toString(Qt::ISODate) + QStringLiteral(" 00:00:00"));
    q.addBindValue(day.addDays(1).toString(Qt::ISODate) + QStringLiteral(" 00:00:00"));
    q.exec();
    QList<QVariantList> rowsRead;
    while (q.next()) {
      QVariantList r;
      for (int i = 0; i < 14; ++i) r << q.value(i);
      rowsRead << r;
    }
    return double(s.nsecsElapsed()) / 1e6;
  };

  for (const bool cold : {true, false}) {
    if (cold) {
      // The server's cache goes with a restart, the system's with the files' pages.
      server.stop(false);
      for (QDirIterator it(server.dataDir(), QDir::Files, QDirIterator::Subdirectories);
           it.hasNext();)
        dropFileCache(it.next());
      if (!server.resume(&error)) std::printf("restart failed: %s\n", qPrintable(error));
    }
    ref.open();
    webbench::Service service(dir.path(), store);
    webbench::Client client(service.port());
    if (!client.ok()) {
      std::printf("bench_web_catalog: no login\n");
      return 1;
    }
    Figures days, segments;
    std::string body;
    const int runs = cold ? 1 : 20;
    for (int i = 0; i < runs; ++i) {
      double ms = 0;
      int status =
          client.get(webbench::query(QStringLiteral("/api/dias"),
                                     {{QStringLiteral("estacao"), QStringLiteral("estacao1")},
                                      {QStringLiteral("de"), yearAgo}}),
                     &body, &ms);
      if (status != 200) return answerFailed("/api/dias", status, body);
      days.api.push_back(ms);
      if (i == 0 && cold) std::printf("(a year of days: %d bytes of JSON)\n", int(body.size()));
      days.store.push_back(storeDays());
      status = client.get(webbench::query(QStringLiteral("/api/linha-do-tempo"),
                                          {{QStringLiteral("estacao"), QStringLiteral("estacao1")},
                                           {QStringLiteral("dia"), day.toString(Qt::ISODate)}}),
                          &body, &ms);
      if (status != 200) return answerFailed("/api/linha-do-tempo", status, body);
      segments.api.push_back(ms);
      if (i == 0 && cold) std::printf("(a day's ledger: %d bytes of JSON)\n\n", int(body.size()));
      segments.store.push_back(storeDay());
    }
    std::printf("%s\n", cold ? "first request after a server restart with the file cache dropped:"
                             : "warm, median of 20:");
    report("  a year of days", days, 100);
    report("  a day's segments, gaps and alarms", segments, 100);
    std::printf("\n");
    ref.close();
  }
  ref = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("ref"));
  return 0;
}
