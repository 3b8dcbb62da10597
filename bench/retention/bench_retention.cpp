// Automatic retention on a catalog of 10,000 old clips, each with its file, the way the window
// runs it: filter the main clip view to the days before the cut-off, delete what it shows, take
// the filter off. Where the time goes is measured too, and two variants show what the data
// module's reopen after every delete and the commit of every delete cost.
// Usage: bench_retention [old clips] [kept clips]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include "core/filter.h"
#include "core/retention.h"
#include "core/tdm.h"

using namespace quorvi;

namespace {

constexpr int kKeepDays = 30;
constexpr double kTargetMs = 5000;
const QByteArray kClipBytes(4096, 'q');

double ms(qint64 ns) { return double(ns) / 1e6; }

void report(const char* what, double value, const char* note = "") {
  std::printf("  %-58s %9.1f ms%s\n", what, value, note);
}

QSqlDatabase connectionOf(const TDM& dm) {
  return QSqlDatabase::database(dm.connectionName(), false);
}

void exec(QSqlQuery& q) {
  if (!q.exec()) {
    std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
    std::exit(2);
  }
}

// A catalog in its own folder: data.db and the day folders of the clips.
struct Catalog {
  QTemporaryDir dir;
  TDM dm{dir.filePath(QStringLiteral("data.db"))};
  QStringList oldFiles;
  QStringList keptFiles;

  QString root() const { return dir.filePath(QStringLiteral("gravacoes")); }
};

QString writeClip(const QString& root, const QDateTime& start) {
  const QString folder = root + start.toString(QStringLiteral("/yyyy/MM/dd"));
  QDir().mkpath(folder);
  const QString path = folder + start.toString(QStringLiteral("/HHmmss")) + QStringLiteral(".asf");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(kClipBytes) != kClipBytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(2);
  }
  return path;
}

// `old` eight-second clips of one day 60 days ago, and `kept` clips split between the first day
// that stays (today - 30) and yesterday; rows as the recorder appends them, files on disk.
void fill(Catalog& c, const QDate& today, int old, int kept) {
  c.dm.sql_clips->Open();  // opens the connection and creates the tables
  QSqlDatabase db = connectionOf(c.dm);
  db.transaction();
  QSqlQuery q(db);
  q.prepare(
      QStringLiteral("INSERT INTO sql_clips (data, inicio, fim, arquivo) VALUES (?, ?, ?, ?)"));
  auto add = [&](const QDate& day, int n, QStringList& files) {
    for (int i = 0; i < n; ++i) {
      const QDateTime start(day, QTime(0, 0).addSecs(i * 8));
      files << writeClip(c.root(), start);
      q.addBindValue(toStoredDateTime(start.date().startOfDay()));
      q.addBindValue(toStoredDateTime(start));
      q.addBindValue(toStoredDateTime(start.addSecs(8)));
      q.addBindValue(files.last());
      exec(q);
    }
  };
  add(today.addDays(-60), old, c.oldFiles);
  add(retentionCutoff(today, kKeepDays), kept / 2, c.keptFiles);
  add(today.addDays(-1), kept - kept / 2, c.keptFiles);
  db.commit();
  q.finish();
  // The window's views as they are at start-up.
  c.dm.sql_clips->Close();
  c.dm.sql_clips->Open();
  c.dm.sql_clips2->Open();
}

struct Run {
  qint64 totalNs = 0;
  qint64 afterDeleteNs = 0;
  int afterDeleteCalls = 0;
  qint64 walBytes = 0;  // the journal a reader kept from being checkpointed
  ClipDeletion result;
};

enum class Variant { AsTheWindow, ReopenOnce, ReopenOnceOneCommit };

Run deleteOld(Catalog& c, const QDate& today, Variant variant) {
  Run run;
  Dataset& clips = *c.dm.sql_clips;
  const std::function<void()> afterDelete = clips.AfterDelete;
  clips.AfterDelete = [&] {
    ++run.afterDeleteCalls;
    if (variant != Variant::AsTheWindow) return;
    QElapsedTimer t;
    t.start();
    afterDelete();
    run.afterDeleteNs += t.nsecsElapsed();
  };
  QSqlDatabase db = connectionOf(c.dm);

  QElapsedTimer total;
  total.start();
  if (variant == Variant::ReopenOnceOneCommit) db.transaction();
  clips.SetFilter(filterDateBefore(retentionCutoff(today, kKeepDays)));
  clips.SetFiltered(true);
  run.result = deleteVisibleClips(clips);
  clips.SetFiltered(false);
  if (variant == Variant::ReopenOnceOneCommit) db.commit();
  if (variant != Variant::AsTheWindow) afterDelete();
  run.totalNs = total.nsecsElapsed();
  run.walBytes = QFileInfo(c.dir.filePath(QStringLiteral("data.db-wal"))).size();

  clips.AfterDelete = afterDelete;
  return run;
}

// Every old clip gone with its file; every kept clip and file still there, in both views.
bool verify(Catalog& c, const Run& run, const QDate& today) {
  bool ok = true;
  auto fail = [&](const QString& why) {
    std::printf("  FAILED: %s\n", qPrintable(why));
    ok = false;
  };
  if (run.result.deleted != c.oldFiles.size())
    fail(QStringLiteral("%1 rows deleted, %2 expected")
             .arg(run.result.deleted)
             .arg(c.oldFiles.size()));
  if (!run.result.failures.isEmpty()) fail(deletionFailureMessage(run.result));
  int leftOver = 0, lost = 0;
  for (const QString& f : c.oldFiles) leftOver += QFileInfo::exists(f);
  for (const QString& f : c.keptFiles) lost += !QFileInfo::exists(f);
  if (leftOver) fail(QStringLiteral("%1 old files still on disk").arg(leftOver));
  if (lost) fail(QStringLiteral("%1 kept files deleted").arg(lost));

  QSqlQuery q(connectionOf(c.dm));
  q.prepare(QStringLiteral("SELECT COUNT(*), SUM(data < ?) FROM sql_clips"));
  q.addBindValue(toStoredDateTime(retentionCutoff(today, kKeepDays).startOfDay()));
  exec(q);
  q.next();
  if (q.value(0).toInt() != c.keptFiles.size())
    fail(QStringLiteral("%1 rows left, %2 expected")
             .arg(q.value(0).toInt())
             .arg(c.keptFiles.size()));
  if (q.value(1).toInt() != 0) fail(QStringLiteral("%1 old rows left").arg(q.value(1).toInt()));
  if (c.dm.sql_clips->RecordCount() != c.keptFiles.size())
    fail(QStringLiteral("sql_clips shows %1 rows").arg(c.dm.sql_clips->RecordCount()));
  if (c.dm.sql_clips2->RecordCount() != c.keptFiles.size())
    fail(QStringLiteral("sql_clips2 shows %1 rows").arg(c.dm.sql_clips2->RecordCount()));
  return ok;
}

// The two costs that do not depend on the data module: removing the files alone, and one
// committed DELETE per row on a catalog with the same journal settings.
qint64 removeFilesNs(const QDate& today, int n) {
  QTemporaryDir dir;
  QStringList files;
  for (int i = 0; i < n; ++i)
    files << writeClip(dir.path(), QDateTime(today.addDays(-60), QTime(0, 0).addSecs(i * 8)));
  QElapsedTimer t;
  t.start();
  for (const QString& f : files) QFile::remove(f);
  return t.nsecsElapsed();
}

qint64 committedDeletesNs(int n) {
  Catalog c;
  c.dm.sql_clips->Open();
  QSqlDatabase db = connectionOf(c.dm);
  QSqlQuery q(db);
  db.transaction();
  q.prepare(
      QStringLiteral("INSERT INTO sql_clips (data, arquivo) VALUES ('2017-01-01 00:00:00', ?)"));
  for (int i = 0; i < n; ++i) {
    q.addBindValue(QString::number(i));
    exec(q);
  }
  db.commit();
  q.prepare(QStringLiteral("DELETE FROM sql_clips WHERE id = ?"));
  QElapsedTimer t;
  t.start();
  for (int id = 1; id <= n; ++id) {
    q.addBindValue(id);
    exec(q);
  }
  return t.nsecsElapsed();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int old = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
  const int kept = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 200;
  const QDate today = QDate::currentDate();
  std::printf("Retention of %d days on %s: %d clips of %s to delete, %d to keep, %lld-byte files\n",
              kKeepDays, qPrintable(today.toString(Qt::ISODate)), old,
              qPrintable(today.addDays(-60).toString(Qt::ISODate)), kept,
              qint64(kClipBytes.size()));

  bool ok = true;
  double windowMs = 0;
  const struct {
    Variant variant;
    const char* title;
  } variants[] = {
      {Variant::AsTheWindow, "as the window runs it (sql_clips2 reopened after each delete)"},
      {Variant::ReopenOnce, "same, sql_clips2 reopened once at the end"},
      {Variant::ReopenOnceOneCommit, "same, and all deletes in one transaction"},
  };
  for (const auto& v : variants) {
    Catalog c;
    fill(c, today, old, kept);
    const Run run = deleteOld(c, today, v.variant);
    std::printf("\n%s\n", v.title);
    const double total = ms(run.totalNs);
    report("total", total,
           v.variant == Variant::AsTheWindow
               ? (total < kTargetMs ? "  (target < 5000 ms)" : "  ** over the 5000 ms target **")
               : "");
    if (v.variant == Variant::AsTheWindow) {
      windowMs = total;
      std::printf("  %-58s %9d\n", "reopens of sql_clips2", run.afterDeleteCalls);
      report("  spent reopening sql_clips2", ms(run.afterDeleteNs));
      report("  everything else (files, rows, filter, the view)", total - ms(run.afterDeleteNs));
    }
    std::printf("  %-58s %9.1f MiB\n", "journal (data.db-wal) after the run",
                double(run.walBytes) / (1024.0 * 1024.0));
    const bool checked = verify(c, run, today);
    std::printf("  %s\n",
                checked ? "checked: old clips and files gone, kept ones intact" : "CHECK FAILED");
    ok = ok && checked;
  }

  std::printf("\nreference costs for %d clips\n", old);
  report("removing the files alone", ms(removeFilesNs(today, old)));
  report("one committed DELETE per row (WAL, synchronous=FULL)", ms(committedDeletesNs(old)));

  std::printf("\n%s\n", !ok                    ? "RESULT: wrong result"
                        : windowMs < kTargetMs ? "RESULT: ok"
                                               : "RESULT: correct but over the time target");
  return !ok ? 1 : windowMs < kTargetMs ? 0 : 3;
}
