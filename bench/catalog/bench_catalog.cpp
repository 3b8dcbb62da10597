// Catalog operations on a clip table of a million rows (two years of one-minute segments), in
// the SQLite file or, with --postgresql, on a PostgreSQL server the benchmark starts itself.
// Usage: bench_catalog [rows] [--postgresql]
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "../../tests/pgserver/pgserver.h"
#include "core/catalogwriter.h"
#include "core/datasetmodel.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/tdm.h"

using namespace quorvi;

namespace {

// The second field of /proc/self/statm is resident pages. Times the page size, it gives MiB. It is
// 0 if the file can't be read or parsed.
double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Elapsed time in milliseconds with a fractional part, from the nanosecond count.
double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// A value equal to the target is already flagged as over.
void report(const char* what, double value, const char* unit, double target) {
  std::printf("%-52s %9.2f %-3s (target < %g %s)%s\n", what, value, unit, target, unit,
              value < target ? "" : "  ** over target **");
}

// One recursive query makes rows 0..rows-1, each one minute after 2023-01-01 00:00. `data` is that
// day at midnight, `fim` is 60 s later, and the path follows the date. For example, i = 1500 gives
// 2023-01-02 01:00:00 and /srv/gravacoes/2023/01/02/clip1500.asf. The bound value is rows - 1
// because n starts at 0.
void fill(const QString& path, int rows) {
  // A connection of its own, named "fill". The query is finished and the handle emptied before
  // removeDatabase, since Qt wants no live handle to a connection it removes.
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
  db.setDatabaseName(path);
  db.open();
  QSqlQuery q(db);
  db.transaction();
  q.prepare(QStringLiteral(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?), "
      "m(i, t) AS (SELECT i, datetime('2023-01-01 00:00:00', '+' || i || ' minutes') FROM n) "
      "INSERT INTO sql_clips (data, inicio, fim, arquivo) "
      "SELECT date(t) || ' 00:00:00', t, datetime(t, '+60 seconds'), "
      "'/srv/gravacoes/' || replace(date(t), '-', '/') || '/clip' || i || '.asf' FROM m"));
  q.addBindValue(rows - 1);
  if (!q.exec()) std::printf("fill failed: %s\n", qPrintable(q.lastError().text()));
  db.commit();
  // Moves any write-ahead log into the main file and empties it, so the database file alone holds
  // the rows when its cache is dropped later.
  q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
  q.finish();
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}

// The same rows on the server, as one station's; the kept counts set once at the end.
void fillServer(const CatalogStore& store, int rows) {
  // The count trigger is off during the bulk insert, so it does not run once per row.
  // generate_series runs 0..rows-1, with every row given the store's station. VACUUM ANALYZE
  // leaves the planner statistics matching the million rows.
  QSqlDatabase db = addCatalogConnection(store, QStringLiteral("fill"), 0);
  db.open();
  QSqlQuery q(db);
  auto exec = [&](const QString& sql) {
    if (!q.exec(sql)) std::printf("fill failed: %s\n", qPrintable(q.lastError().text()));
  };
  exec(QStringLiteral("ALTER TABLE sql_clips DISABLE TRIGGER sql_clips_contagem"));
  exec(QStringLiteral(
           "INSERT INTO sql_clips (data, inicio, fim, arquivo, estacao) "
           "SELECT to_char(t, 'YYYY-MM-DD') || ' 00:00:00', to_char(t, 'YYYY-MM-DD HH24:MI:SS'), "
           "to_char(t + interval '60 seconds', 'YYYY-MM-DD HH24:MI:SS'), "
           "'/srv/gravacoes/' || to_char(t, 'YYYY/MM/DD') || '/clip' || i || '.asf', '%1' "
           "FROM (SELECT i, timestamp '2023-01-01' + i * interval '1 minute' AS t "
           "FROM generate_series(0, %2) i) m")
           .arg(store.station)
           .arg(rows - 1));
  exec(QStringLiteral("ALTER TABLE sql_clips ENABLE TRIGGER sql_clips_contagem"));
  // Counted afresh by the next open, as a catalog from before the kept counts would be.
  exec(QStringLiteral("DROP TABLE contagens"));
  exec(QStringLiteral("VACUUM ANALYZE sql_clips"));
  q.finish();
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}

// fdatasync first, because dirty pages are not evicted. POSIX_FADV_DONTNEED then drops the file's
// pages, so the next read comes from disk. A file that won't open is skipped.
void dropFileCache(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Moves to the last row and returns its day. In main it is timed as the cost of reading every id.
QDate lastDay(Dataset* clips) {
  clips->Last();
  return clips->AsDateTime(QStringLiteral("data")).date();
}

// Holds the catalog's write lock from another connection, as another process would.
class LockHolder {
 public:
  // The constructor returns at once. The thread opens its own SQLite connection, takes the
  // exclusive lock, sleeps hold_ms, then commits. The fixed connection name allows one holder at a
  // time. The connection is removed only after its handle's scope has ended.
  LockHolder(const QString& path, int hold_ms)
      : thread_([path, hold_ms] {
          const QString name = QStringLiteral("holder");
          {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            db.open();
            QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE"));
            QThread::msleep(unsigned(hold_ms));
            QSqlQuery(db).exec(QStringLiteral("COMMIT"));
            db.close();
          }
          QSqlDatabase::removeDatabase(name);
        }) {}
  // Joining makes the holder's scope last until the lock is released and its connection removed.
  ~LockHolder() { thread_.join(); }

 private:
  std::thread thread_;
};

// The longest the event loop went without running a 5-ms timer, while `work` runs for
// `run_ms` with rows handed over every `every_ms`.
template <typename Hand>
double longestStallMs(int run_ms, int every_ms, Hand&& hand) {
  // A 5-ms timer measures how much each gap between ticks exceeds 5 ms. For example, ticks at 0, 5
  // and 62 ms give a stall of 52 ms. `hand` runs on a second timer every every_ms, and a single
  // shot quits the loop after run_ms.
  QElapsedTimer clock;
  clock.start();
  double last = 0, longest = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const double now = ms(clock);
    longest = std::max(longest, now - last - 5);
    last = now;
  });
  tick.start(5);
  QTimer rows;
  QObject::connect(&rows, &QTimer::timeout, hand);
  rows.start(every_ms);
  QEventLoop loop;
  QTimer::singleShot(run_ms, &loop, &QEventLoop::quit);
  loop.exec();
  return longest;
}

// Rows reported while another process holds the write lock for 10 s: the window must go on
// (the writer thread waits, not the GUI thread) and every row must land once the lock goes.
void lockedCatalog(const QString& path) {
  std::printf("rows reported while another connection holds the write lock for 10 s\n");
  const QDateTime t0 = QDateTime::currentDateTime();
  int handed = 0, written = 0;
  double stall = 0, landed_ms = 0;
  QElapsedTimer since;
  {
    TDM dm(path);
    CatalogWriter writer(path);
    dm.sql_clips->Open();
    dm.sql_clips2->Open();
    QObject gui;  // the writer's signals are queued to this thread, as to the window
    // Counts each row the writer reports as written and adds it to the shown dataset by id.
    QObject::connect(&writer, &CatalogWriter::written, &gui, [&](const QString&, qint64 id) {
      dm.sql_clips->AppendWritten(id);  // as the window shows it
      ++written;
    });
    writer.start();
    {
      // The 50-ms sleep lets the holder take the lock before rows start. Over 9900 ms at one row
      // per 500 ms, about 19 rows are handed over, each dated one second after the last.
      LockHolder lock(path, 10000);
      QThread::msleep(50);
      since.start();
      stall = longestStallMs(9900, 500, [&] {
        const QDateTime at = t0.addSecs(handed++);
        writer.write(CatalogRow::clip(at, at, at.addSecs(3), QStringLiteral("/b.asf")));
      });
    }
    // After the lock goes, waits up to 10 s more for the queued written signals. Rows still
    // unreported then count as lost.
    QElapsedTimer wait;
    wait.start();
    while (written < handed && wait.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  report("  catalog writer: longest GUI-thread stall", stall, "ms", 50);
  report("  catalog writer: rows lost", double(handed - written), "", 1);
  std::printf("  %-50s %9.0f ms after the lock went (%d rows)\n", "  last row landed", landed_ms,
              handed);

  // The same rows posted on the GUI thread, as the window did before the writer.
  double postStall = 0;
  // The reference case posts straight into the dataset under the same lock. A post that throws is
  // cancelled, so the pending append is dropped, and it is counted as refused. One post every 3000
  // ms gives about 3 in 10 s.
  int refused = 0;
  {
    TDM dm(path);
    dm.sql_clips->Open();
    LockHolder lock(path, 10000);
    QThread::msleep(50);
    postStall = longestStallMs(10000, 3000, [&] {
      try {
        Dataset* clips = dm.sql_clips;
        clips->Append();
        clips->SetField(QStringLiteral("data"), t0.date());
        clips->SetField(QStringLiteral("inicio"), t0);
        clips->SetField(QStringLiteral("fim"), t0);
        clips->SetField(QStringLiteral("arquivo"), QStringLiteral("/b.asf"));
        clips->Post();
      } catch (const Error&) {
        dm.sql_clips->Cancel();
        ++refused;
      }
    });
  }
  std::printf("  %-50s %9.0f ms, %d of its rows refused\n",
              "  reference: posted on the GUI thread, longest stall", postStall, refused);
  std::printf("\n");
}

}  // namespace

// Any positive integer argument sets the row count, and the last one wins.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  const bool onServer = args.contains(QStringLiteral("--postgresql"));
  int rows = 1000000;
  for (const QString& a : args)
    if (a.toInt() > 0) rows = a.toInt();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("data.db"));
  // SQLite at data.db by default. --postgresql fills in the server fields on the same store.
  CatalogStore store = CatalogStore::sqlite(path, QStringLiteral("bench"));
  PgServer server;
  if (onServer) {
    QString error;
    if (!server.start(&error)) {
      std::printf("bench_catalog: no PostgreSQL server: %s\n", qPrintable(error));
      return 1;
    }
    server.createDatabase(QStringLiteral("quorvi"));
    store.server = true;
    store.host = QStringLiteral("127.0.0.1");
    store.port = server.port();
    store.database = QStringLiteral("quorvi");
    store.user = PgServer::user();
  }

  QElapsedTimer t;
  t.start();
  {
    // Opened once before the fill, since the fill inserts into sql_clips and creates no table.
    TDM setup(store);
    setup.sql_clips->Open();
  }
  if (onServer)
    fillServer(store, rows);
  else
    fill(path, rows);
  std::printf("bench_catalog: %d clip rows written in %.1f s (%s)\n", rows, ms(t) / 1000,
              qPrintable(store.describe()));
  // contagens was dropped by fillServer, so this first open is timed as the count rebuild.
  if (onServer) {
    t.restart();
    TDM counting(store);
    counting.sql_clips->Open();
    std::printf("  counts kept per day made on first open in %.1f s\n", ms(t) / 1000);
  }
  std::printf("\n");
  if (!onServer) {
    lockedCatalog(path);
    // Its rows are dated today, far after the filled ones: they would skew the cases below.
    QSqlDatabase db = addCatalogConnection(store, QStringLiteral("tidy"), 5000);
    db.open();
    QSqlQuery(db).exec(QStringLiteral("DELETE FROM sql_clips WHERE arquivo = '/b.asf'"));
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("tidy"));
  }

  // The warm pass comes first. The cold pass drops the SQLite file's cache, or stops the server,
  // drops each data file's cache and resumes it. The cold pass measures only open and the first
  // screen, then breaks.
  for (const bool cold : {false, true}) {
    if (cold && !onServer) dropFileCache(path);
    if (cold && onServer) {
      // The server's own cache goes with a restart, the system's with the files' pages.
      server.stop(false);
      for (QDirIterator it(server.dataDir(), QDir::Files, QDirIterator::Subdirectories);
           it.hasNext();)
        dropFileCache(it.next());
      QString error;
      if (!server.resume(&error)) std::printf("restart failed: %s\n", qPrintable(error));
    }
    const double before = residentMiB();
    TDM dm(store);
    const QList<DatasetModel::Column> columns{{QStringLiteral("data"), {}},
                                              {QStringLiteral("inicio"), {}},
                                              {QStringLiteral("fim"), {}},
                                              {QStringLiteral("arquivo"), {}}};
    // Open, row count, and the first 40 rows' cells are timed apart. `shown` counts the non-empty
    // cells read.
    t.restart();
    dm.sql_clips->Open();
    const double openOnlyMs = ms(t);
    DatasetModel grid(dm.sql_clips, columns, false);
    const int count = grid.rowCount();
    const double countMs = ms(t) - openOnlyMs;
    int shown = 0;
    for (int r = 0; r < std::min(count, 40); ++r)
      for (int c = 0; c < grid.columnCount(); ++c)
        shown += grid.data(grid.index(r, c), Qt::DisplayRole).toString().isEmpty() ? 0 : 1;
    const double openMs = ms(t);
    const double openMiB = residentMiB() - before;
    std::printf("%s file cache, %d rows, %d cells shown\n", cold ? "cold" : "warm", count, shown);
    report("  open + first screen (40 rows)", openMs, "ms", 300);
    std::printf("  %-50s %9.2f ms open, %.2f ms row count, %.2f ms rows\n", "  of which",
                openOnlyMs, countMs, openMs - openOnlyMs - countMs);
    report("  memory growth after first screen", openMiB, "MiB", 100);
    if (cold) break;

    t.restart();
    const QDate newest = lastDay(dm.sql_clips);
    std::printf("  %-50s %9.2f ms (every id read)\n", "go to the last row", ms(t));
    report("  memory growth with every id read", residentMiB() - before, "MiB", 100);

    struct Case {
      const char* what;
      QString filter;
    };
    // Halfway between 2023-01-01 and the newest day, from halved Julian day numbers. If newest is
    // 700 days after the start, middle is 350 days after; halving each number separately can move
    // it by a day.
    const QDate middle =
        QDate(2023, 1, 1).addDays(newest.toJulianDay() / 2 - QDate(2023, 1, 1).toJulianDay() / 2);
    const Case cases[] = {
        {"  date filter, retention cutoff (newest - 30 days)",
         filterDateBefore(newest.addDays(-30))},
        {"  date filter, cutoff in the middle", filterDateBefore(middle)},
        {"  date filter, before the first day (no rows)", filterDateBefore(QDate(2023, 1, 1))},
        {"  day and hour filter (search)",
         filterDateAndStartAfter(middle, QStringLiteral("12:00:00"))},
    };
    Dataset* clips2 = dm.sql_clips2;
    clips2->Open();
    // Each filter is applied and its row count timed, then switched off so the next case starts
    // unfiltered.
    for (const Case& c : cases) {
      t.restart();
      clips2->SetFilter(c.filter);
      clips2->SetFiltered(true);
      const int matched = clips2->RecordCount();
      const double filterMs = ms(t);
      report(c.what, filterMs, "ms", 50);
      std::printf("  %-50s %9d rows\n", "", matched);
      clips2->SetFiltered(false);
    }

    // Nine durable appends, dated now, each timed with its Post. After sorting, index 4 is the
    // median.
    std::vector<double> appends;
    for (int i = 0; i < 9; ++i) {
      t.restart();
      Dataset* clips = dm.sql_clips;
      const QDateTime now = QDateTime::currentDateTime();
      clips->Append();
      clips->SetField(QStringLiteral("data"), now.date());
      clips->SetField(QStringLiteral("inicio"), now);
      clips->SetField(QStringLiteral("fim"), now.addSecs(60));
      clips->SetField(QStringLiteral("arquivo"), QStringLiteral("/srv/gravacoes/bench.asf"));
      clips->Post();  // and the data module re-reads sql_clips2
      appends.push_back(ms(t));
    }
    std::sort(appends.begin(), appends.end());
    report("  append one row (median of 9, durable)", appends[4], "ms", 5);

    std::vector<double> deletes;
    // Only rows more than 30 days older than the newest day are deleted. The loop takes up to
    // nine, and fewer if the filter runs out, with the median taken over however many ran.
    dm.sql_clips->SetFilter(filterDateBefore(newest.addDays(-30)));
    dm.sql_clips->SetFiltered(true);
    dm.sql_clips->First();
    for (int i = 0; i < 9 && !dm.sql_clips->Eof(); ++i) {
      t.restart();
      dm.sql_clips->Delete();  // the retention step, sql_clips2 re-read after each
      deletes.push_back(ms(t));
    }
    std::sort(deletes.begin(), deletes.end());
    if (!deletes.empty())
      std::printf("  %-50s %9.2f ms\n", "delete one old row (median of 9, durable)",
                  deletes[deletes.size() / 2]);
    std::printf("\n");
  }
  return 0;
}
