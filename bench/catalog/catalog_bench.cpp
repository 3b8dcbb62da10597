// Catalog operations on a clip table of a million rows (two years of one-minute segments).
// Usage: catalog_bench [rows]
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/datasetmodel.h"
#include "core/filter.h"
#include "core/tdm.h"

using namespace quorvi;

namespace {

// Reads the second field of /proc/self/statm (resident pages) and multiplies by the page size to
// get MiB. If the file can't be opened or parsed, resident stays 0 and the result is 0.
double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Uses nanosecond resolution so that sub-millisecond steps still show as fractions.
double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// The flag is appended whenever value is not strictly below target, so a value equal to the target
// counts as over.
void report(const char* what, double value, const char* unit, double target) {
  std::printf("%-52s %9.2f %-3s (target < %g %s)%s\n", what, value, unit, target, unit,
              value < target ? "" : "  ** over target **");
}

// Writes through its own named connection, which is removed at the end. The recursive CTE yields i
// = 0 up to the bound. Each i is one minute after 2023-01-01 00:00, and fim is 60 s later. For
// example, i = 1500 gives inicio 2023-01-02 01:00:00, data 2023-01-02 00:00:00 and file
// /srv/gravacoes/2023/01/02/clip1500.asf.
void fill(const QString& path, int rows) {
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
  // Passing rows - 1 makes the last i equal rows - 1, so exactly rows rows are written; a rows
  // value of 0 or less still yields the single row i = 0.
  q.addBindValue(rows - 1);
  if (!q.exec()) std::printf("fill failed: %s\n", qPrintable(q.lastError().text()));
  db.commit();
  // In WAL mode this moves the log into data.db and empties it, so the cold pass's cache drop on
  // data.db covers the rows.
  q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
  q.finish();
  db.close();
  // The last handle must be released before removeDatabase, or Qt treats the connection as still
  // in use.
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}

// fdatasync first, because POSIX_FADV_DONTNEED only evicts clean pages. A length of 0 covers the
// whole file, so the next read comes from disk. If the open fails, the cache is left as it was.
void dropFileCache(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Last() moves the cursor to the final record; the timing label in main notes that this reads
// every id.
QDate lastDay(Dataset* clips) {
  clips->Last();
  return clips->AsDateTime(QStringLiteral("data")).date();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // toInt gives 0 for non-numeric input.
  const int rows = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000000;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("data.db"));

  QElapsedTimer t;
  t.start();
  {
    TDM setup(path);
    setup.sql_clips->Open();
  }
  fill(path, rows);
  std::printf("catalog_bench: %d clip rows written in %.1f s (%s)\n\n", rows, ms(t) / 1000,
              qPrintable(path));

  // There is a warm pass, then a cold pass after the cache drop. The cold pass measures only the
  // first screen and breaks at the end of that report.
  for (const bool cold : {false, true}) {
    if (cold) dropFileCache(path);
    // The baseline is taken before the TDM is built, so its memory counts toward the growth.
    const double before = residentMiB();
    TDM dm(path);
    const QList<DatasetModel::Column> columns{{QStringLiteral("data"), {}},
                                              {QStringLiteral("inicio"), {}},
                                              {QStringLiteral("fim"), {}},
                                              {QStringLiteral("arquivo"), {}}};
    t.restart();
    dm.sql_clips->Open();
    const double openOnlyMs = ms(t);
    DatasetModel grid(dm.sql_clips, columns, false);
    const int count = grid.rowCount();
    // t was not restarted, so this covers building the model plus rowCount.
    const double countMs = ms(t) - openOnlyMs;
    int shown = 0;
    // Reads at most 40 rows × the column count (160 cells with these four columns) and counts the
    // non-empty display strings.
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
    // The midpoint day between 2023-01-01 and newest is found from halved Julian days. For
    // example, newest 730 days after the start lands about 365 days in, ±1 from integer division.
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
    // Filters run on sql_clips2, so sql_clips keeps the position lastDay left it at.
    Dataset* clips2 = dm.sql_clips2;
    clips2->Open();
    for (const Case& c : cases) {
      t.restart();
      clips2->SetFilter(c.filter);
      clips2->SetFiltered(true);
      const int matched = clips2->RecordCount();
      const double filterMs = ms(t);
      report(c.what, filterMs, "ms", 50);
      std::printf("  %-50s %9d rows\n", "", matched);
      // Unfiltering after each case makes the next case start from the full table.
      clips2->SetFiltered(false);
    }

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
    // After sorting nine samples, index 4 is the median.
    report("  append one row (median of 9, durable)", appends[4], "ms", 5);

    std::vector<double> deletes;
    // Only rows older than the retention cutoff are deleted, taken from the first match onward, up
    // to nine or until Eof.
    dm.sql_clips->SetFilter(filterDateBefore(newest.addDays(-30)));
    dm.sql_clips->SetFiltered(true);
    dm.sql_clips->First();
    for (int i = 0; i < 9 && !dm.sql_clips->Eof(); ++i) {
      t.restart();
      dm.sql_clips->Delete();  // the retention step, sql_clips2 re-read after each
      deletes.push_back(ms(t));
    }
    std::sort(deletes.begin(), deletes.end());
    // If no row is older than the cutoff, for example with few rows, nothing is printed. With an
    // even count, size/2 picks the upper middle.
    if (!deletes.empty())
      std::printf("  %-50s %9.2f ms\n", "delete one old row (median of 9, durable)",
                  deletes[deletes.size() / 2]);
    std::printf("\n");
  }
  return 0;
}
