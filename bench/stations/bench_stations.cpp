// Several stations on one machine with no window and no X server (quorvi --servico), each in its
// own folder, recording the test device in 10-s segments into one PostgreSQL catalog the
// benchmark starts; then one desktop program recording the same source, its preview hidden
// behind another tab, as the reference, and once more with its preview shown. Every file on disk
// must be its station's row once, with a ledger row whose measured length is the segment's. CPU is
// read from /proc/<pid>/stat, the memory from /proc/<pid>/status (VmRSS at the end, VmHWM the
// peak).
//
//   bench_stations [seconds=600] [stations=4] [rounds=1]
#include <unistd.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/style.h"
#include "bench_common.h"
#include "core/filter.h"
#include "formgeometry.h"
#include "pgserver.h"
#include "stationprocess.h"
#include "xsession.h"

namespace {

// CPU seconds one recorder used per wall-clock second, and its resident memory at the end of the
// measurement and its peak, both in MiB.
struct Usage {
  double cpuPerSecond = 0;
  double rssMiB = 0, peakMiB = 0;
};

struct Result {
  // Counts summed by check over every folder it is given. missing counts files with no row and
  // doubled counts files with more than one row; offLength counts ledger segments, except each
  // station's last, more than 34 ms away from 10 s.
  std::vector<Usage> usage;  // one per recorder
  int files = 0, rows = 0, missing = 0, doubled = 0, ledgerRows = 0, offLength = 0;
};

// Returns the first number after the field name, in kB, divided by 1024. For example "VmRSS:
// 51200 kB" gives 50 MiB. A process that is gone or a field that is absent gives 0.
double statusMiB(qint64 pid, const char* field) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(int(qstrlen(field))).trimmed().split(' ')[0].toDouble() / 1024;
  return 0;
}

QString settings(const PgServer& server, const QString& database, const QString& station) {
  // port fills %1, and the two-argument arg then fills %2 and %3 at once with the database and
  // station names.
  return QStringLiteral(
             "[CANAL1]\nduracao=10\n[CATALOGO]\ndriver=postgresql\n"
             "servidor=127.0.0.1\nporta=%1\nbanco=%2\nestacao=%3\n")
      .arg(server.port())
      .arg(database, station);
}

// Every file on disk is one row of its station, and the ledger measured each full segment.
void check(const PgServer& server, const QString& database, const QStringList& folders, Result& r) {
  // The connection is named "check" so it leaves the default one alone. db is emptied before
  // removeDatabase so no handle still refers to it when it is removed.
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("check"));
  db.setHostName(QStringLiteral("127.0.0.1"));
  db.setPort(server.port());
  db.setUserName(PgServer::user());
  db.setDatabaseName(database);
  db.open();
  // Only today's day folder is scanned, so files filed under another date are not counted.
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
  for (int i = 0; i < folders.size(); ++i) {
    // The station name is the folder's last component, such as est2, which is the estacao that
    // settings wrote for it.
    const QString station = QFileInfo(folders[i]).fileName();
    const QDir recordings(folders[i] + QStringLiteral("/gravacoes/") + day);
    QStringList files;
    for (const QString& f :
         recordings.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name))
      files << recordings.filePath(f);
    r.files += files.size();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT arquivo FROM sql_clips WHERE estacao = ?"));
    q.addBindValue(station);
    q.exec();
    QStringList rows;
    while (q.next()) rows << QDir::cleanPath(q.value(0).toString());
    r.rows += rows.size();
    // Rows with no file on disk show only as rows exceeding files in the totals.
    for (const QString& f : files) {
      const int n = rows.count(f);
      r.missing += n == 0;
      r.doubled += n > 1;
    }
    // The measured length of every file but the last (cut by the end).
    q.prepare(
        QStringLiteral("SELECT inicio, fim FROM segmentos WHERE estacao = ? ORDER BY inicio"));
    q.addBindValue(station);
    q.exec();
    std::vector<qint64> lengths;
    while (q.next())
      lengths.push_back(
          quorvi::fromStoredDateTime(q.value(0)).msecsTo(quorvi::fromStoredDateTime(q.value(1))));
    r.ledgerRows += int(lengths.size());
    // The k + 1 bound skips the last segment and runs no iteration on an empty ledger. A segment
    // of 10040 ms counts as off; one of 10030 ms does not.
    for (size_t k = 0; k + 1 < lengths.size(); ++k)
      r.offLength += std::abs(lengths[k] - 10000) > 34;
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

// CPU used during the wait divided by the wall seconds that really passed. For example, 6 s of CPU
// over 600 s gives 0.01 s/s. Memory is read once the wait is over.
Usage measure(qint64 pid, int seconds) {
  const double before = processCpuSeconds(pid);
  QElapsedTimer t;
  t.start();
  wait(seconds * 1000);
  Usage u;
  u.cpuPerSecond = (processCpuSeconds(pid) - before) / (double(t.elapsed()) / 1000);
  u.rssMiB = statusMiB(pid, "VmRSS:");
  u.peakMiB = statusMiB(pid, "VmHWM:");
  return u;
}

// Starts count station processes, each with its own folder and settings, all writing into one
// database. Returns false if a settings file cannot be written, a process fails to start, or one
// ends with a non-zero code.
bool stations(const PgServer& server, const QString& database, int count, int seconds, Result& r) {
  server.createDatabase(database);
  QTemporaryDir dir;
  std::vector<std::unique_ptr<StationProcess>> running;
  QStringList folders;
  for (int i = 0; i < count; ++i) {
    folders << dir.filePath(QStringLiteral("est%1").arg(i + 1));
    QDir().mkpath(folders[i]);
    QFile ini(folders[i] + QStringLiteral("/system.ini"));
    if (!ini.open(QIODevice::WriteOnly)) return false;
    ini.write(settings(server, database, QStringLiteral("est%1").arg(i + 1)).toUtf8());
    ini.close();
    running.push_back(std::make_unique<StationProcess>());
    if (!running[i]->start(QStringLiteral(QUORVI_BINARY), folders[i])) return false;
  }
  // The wait before the CPU baseline keeps start-up out of the figures.
  wait(4000);
  // Measured side by side, over the same seconds.
  std::vector<double> before;
  for (auto& s : running) before.push_back(processCpuSeconds(s->pid()));
  QElapsedTimer t;
  t.start();
  wait(seconds * 1000);
  // One elapsed time serves every station, since all were measured over the same interval.
  const double elapsed = double(t.elapsed()) / 1000;
  for (int i = 0; i < count; ++i) {
    const qint64 pid = running[i]->pid();
    r.usage.push_back({(processCpuSeconds(pid) - before[i]) / elapsed, statusMiB(pid, "VmRSS:"),
                       statusMiB(pid, "VmHWM:")});
  }
  for (auto& s : running)
    if (s->terminate() != 0) return false;
  // The catalog is checked only after every process has ended.
  check(server, database, folders, r);
  return true;
}

// Runs one desktop program in an X session with the folder "janela". hidden clicks the tab named
// TabSheet5 after starting the recording, so the preview is not visible while the program is
// measured.
bool desktop(const PgServer& server, const QString& database, int seconds, bool hidden, Result& r) {
  server.createDatabase(database);
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("janela"));
  QDir().mkpath(folder);
  QFile ini(folder + QStringLiteral("/system.ini"));
  if (!ini.open(QIODevice::WriteOnly)) return false;
  ini.write(settings(server, database, QStringLiteral("janela")).toUtf8());
  ini.close();
  XSession x;
  x.setArguments({QStringLiteral("--pasta"), folder});
  if (!x.startServer() || !x.startInstalled(QStringLiteral(QUORVI_BINARY), dir.path()))
    return false;
  const QString window = x.waitForWindow(QStringLiteral("Quorvi-2017"));
  // An empty window id means the window titled Quorvi-2017 was not found.
  if (window.isEmpty()) return false;
  wait(1500);
  // Click positions are taken from the form file and the tab names, laid out with the style main
  // applied.
  const QPoint rec = formControl(QStringLiteral("capture/rec_tab.ui"), "rec");
  const QPoint stop = formControl(QStringLiteral("capture/rec_tab.ui"), "stop");
  const QPoint agenda = formTab(QStringLiteral("TabSheet5"));
  const QPoint recTab = formTab(QStringLiteral("TabSheet1"));
  x.click(window, rec.x(), rec.y());
  if (hidden) x.click(window, agenda.x(), agenda.y());  // the preview behind another tab
  wait(4000);
  r.usage.push_back(measure(x.programPid(), seconds));
  // The stop button belongs to the rec tab form, so that tab is brought back before stop is
  // clicked.
  if (hidden) x.click(window, recTab.x(), recTab.y());
  x.click(window, stop.x(), stop.y());
  wait(3000);
  // A non-zero exit counts as a failed run, and then check is skipped.
  if (x.terminateProgram() != 0) return false;
  check(server, database, {folder}, r);
  return true;
}

// Prints one line per recorder, then the means. The means divide by the number of recorders.
void print(const char* what, const Result& r) {
  double cpu = 0, rss = 0;
  std::printf("%s:\n", what);
  for (size_t i = 0; i < r.usage.size(); ++i) {
    const Usage& u = r.usage[i];
    std::printf("  recorder %zu: CPU %.4f s/s, memory %.1f MiB (peak %.1f MiB)\n", i + 1,
                u.cpuPerSecond, u.rssMiB, u.peakMiB);
    cpu += u.cpuPerSecond;
    rss += u.rssMiB;
  }
  std::printf("  mean CPU %.4f s/s, mean memory %.1f MiB\n", cpu / double(r.usage.size()),
              rss / double(r.usage.size()));
  std::printf("  files %d, clip rows %d, files without a row %d, files with two rows %d\n", r.files,
              r.rows, r.missing, r.doubled);
  std::printf("  ledger rows %d, segments off 10 s by more than a frame %d\n", r.ledgerRows,
              r.offLength);
}

// Mean CPU per second across recorders, used as numerator or denominator of the round's ratios.
double meanCpu(const Result& r) {
  double sum = 0;
  for (const Usage& u : r.usage) sum += u.cpuPerSecond;
  return sum / double(r.usage.size());
}

double meanRss(const Result& r) {
  double sum = 0;
  for (const Usage& u : r.usage) sum += u.rssMiB;
  return sum / double(r.usage.size());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // lays the tab bar out to find the tabs by name
  quorvi::applyStyle(app, quorvi::kStyleName);
  // atoi gives 0 for a non-number, so each value is raised to its minimum: 20 seconds, 1 station,
  // 1 round.
  const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 600;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  // Every tool must be present before any server or process starts.
  if (!XSession::toolsPresent() || !PgServer::present()) {
    std::printf("bench_stations: Xvfb, xdotool, ImageMagick or PostgreSQL missing\n");
    return 1;
  }
  PgServer server;
  QString error;
  if (!server.start(&error)) {
    std::printf("bench_stations: %s\n", qPrintable(error));
    return 1;
  }
  std::printf(
      "%d stations without a window, then one desktop program (preview hidden); test device "
      "320x240, 10-s segments, %d s each, one PostgreSQL catalog, %d round(s)\n",
      count, seconds, rounds);
  std::vector<double> cpuRatios, rssRatios, shownRatios;
  // Each round creates databases whose names carry the round number, so rows from one round never
  // reach another's check.
  for (int round = 1; round <= rounds; ++round) {
    Result headless, window, shown;
    if (!stations(server, QStringLiteral("estacoes%1").arg(round), count, seconds, headless) ||
        !desktop(server, QStringLiteral("janela%1").arg(round), seconds, true, window) ||
        !desktop(server, QStringLiteral("vista%1").arg(round), seconds, false, shown)) {
      std::printf("a recorder did not start or did not end cleanly\n");
      return 1;
    }
    std::printf("round %d\n", round);
    print("stations without a window", headless);
    print("desktop program, preview hidden", window);
    print("desktop program, preview shown", shown);
    // A ratio below 1 means the stations used less than the desktop program. For example, 0.02 /
    // 0.03 gives 0.67, under the 0.8 goal.
    cpuRatios.push_back(meanCpu(headless) / meanCpu(window));
    rssRatios.push_back(meanRss(headless) / meanRss(window));
    shownRatios.push_back(meanCpu(headless) / meanCpu(shown));
    std::printf(
        "  ratio station / desktop: CPU %.2f (goal <= 0.8), memory %.2f; CPU against "
        "the preview shown %.2f\n",
        cpuRatios.back(), rssRatios.back(), shownRatios.back());
  }
  // The medians are taken across rounds, one ratio per round.
  std::printf(
      "median ratio station / desktop: CPU %.2f (goal <= 0.8), memory %.2f; CPU against the "
      "preview shown %.2f\n",
      median(cpuRatios), median(rssRatios), median(shownRatios));
  // Only a failed start or end returns 1; the ratios never change the exit code.
  return 0;
}
