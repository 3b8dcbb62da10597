// Several recorders on one machine, each in its own folder (--pasta) and its own X server,
// recording the test device in 10-s segments into one PostgreSQL catalog the benchmark starts;
// then one recorder alone for the same time. Every file on disk must be its station's row once,
// with a ledger row whose measured length is the segment's; CPU is read from /proc/<pid>/stat.
//
//   bench_stations [seconds=600] [instances=4]
#include <unistd.h>

#include <QCoreApplication>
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

#include "bench_common.h"
#include "core/filter.h"
#include "formgeometry.h"
#include "pgserver.h"
#include "xsession.h"

namespace {

struct Result {
  std::vector<double> cpuPerSecond;  // one per instance
  int files = 0, rows = 0, missing = 0, doubled = 0, ledgerRows = 0, offLength = 0;
};

QSqlDatabase connect(const PgServer& server, const QString& name, const QString& database) {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
  db.setHostName(QStringLiteral("127.0.0.1"));
  db.setPort(server.port());
  db.setUserName(PgServer::user());
  db.setDatabaseName(database);
  db.open();
  return db;
}

bool run(const PgServer& server, const QString& database, int instances, int seconds, Result& r) {
  server.createDatabase(database);
  QTemporaryDir dir;
  std::vector<std::unique_ptr<XSession>> sessions;
  QStringList windows, folders;
  for (int i = 0; i < instances; ++i) {
    folders << dir.filePath(QStringLiteral("est%1").arg(i + 1));
    QDir().mkpath(folders[i]);
    QFile ini(folders[i] + QStringLiteral("/system.ini"));
    if (!ini.open(QIODevice::WriteOnly)) return false;
    ini.write(QStringLiteral("[CANAL1]\nduracao=10\n[CATALOGO]\ndriver=postgresql\n"
                             "servidor=127.0.0.1\nporta=%1\nbanco=%2\nestacao=est%3\n")
                  .arg(server.port())
                  .arg(database)
                  .arg(i + 1)
                  .toUtf8());
    ini.close();
    sessions.push_back(std::make_unique<XSession>());
    sessions[i]->setArguments({QStringLiteral("--pasta"), folders[i]});
    if (!sessions[i]->startServer() ||
        !sessions[i]->startInstalled(QStringLiteral(QUORVI_BINARY), dir.path()))
      return false;
  }
  for (int i = 0; i < instances; ++i) {
    windows << sessions[i]->waitForWindow(QStringLiteral("Quorvi-2017"));
    if (windows[i].isEmpty()) return false;
  }
  wait(1500);
  const QPoint rec = formControl(QStringLiteral("capture/rec_tab.ui"), "rec");
  const QPoint stop = formControl(QStringLiteral("capture/rec_tab.ui"), "stop");
  for (int i = 0; i < instances; ++i) sessions[i]->click(windows[i], rec.x(), rec.y());
  wait(3000);
  std::vector<double> before;
  for (auto& s : sessions) before.push_back(processCpuSeconds(s->programPid()));
  QElapsedTimer t;
  t.start();
  wait(seconds * 1000);
  const double elapsed = double(t.elapsed()) / 1000;
  for (int i = 0; i < instances; ++i)
    r.cpuPerSecond.push_back((processCpuSeconds(sessions[i]->programPid()) - before[i]) / elapsed);
  for (int i = 0; i < instances; ++i) sessions[i]->click(windows[i], stop.x(), stop.y());
  wait(3000);
  for (auto& s : sessions) s->terminateProgram();

  QSqlDatabase db = connect(server, QStringLiteral("check"), database);
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
  for (int i = 0; i < instances; ++i) {
    const QDir recordings(folders[i] + QStringLiteral("/gravacoes/") + day);
    QStringList files;
    for (const QString& f :
         recordings.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name))
      files << recordings.filePath(f);
    r.files += files.size();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT arquivo FROM sql_clips WHERE estacao = ?"));
    q.addBindValue(QStringLiteral("est%1").arg(i + 1));
    q.exec();
    QStringList rows;
    while (q.next()) rows << QDir::cleanPath(q.value(0).toString());
    r.rows += rows.size();
    for (const QString& f : files) {
      const int n = rows.count(f);
      r.missing += n == 0;
      r.doubled += n > 1;
    }
    // The measured length of every file but the last (cut by "Stop").
    q.prepare(
        QStringLiteral("SELECT inicio, fim FROM segmentos WHERE estacao = ? ORDER BY inicio"));
    q.addBindValue(QStringLiteral("est%1").arg(i + 1));
    q.exec();
    std::vector<qint64> lengths;
    while (q.next())
      lengths.push_back(
          quorvi::fromStoredDateTime(q.value(0)).msecsTo(quorvi::fromStoredDateTime(q.value(1))));
    r.ledgerRows += int(lengths.size());
    for (size_t k = 0; k + 1 < lengths.size(); ++k)
      r.offLength += std::abs(lengths[k] - 10000) > 34;
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("check"));
  return true;
}

void print(const char* what, const Result& r) {
  double sum = 0;
  for (double c : r.cpuPerSecond) sum += c;
  std::printf("%s: CPU s/s per instance", what);
  for (double c : r.cpuPerSecond) std::printf(" %.4f", c);
  std::printf(" (mean %.4f)\n", sum / double(r.cpuPerSecond.size()));
  std::printf("  files %d, clip rows %d, files without a row %d, files with two rows %d\n", r.files,
              r.rows, r.missing, r.doubled);
  std::printf("  ledger rows %d, segments off 10 s by more than a frame %d\n", r.ledgerRows,
              r.offLength);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 600;
  const int instances = argc > 2 ? std::max(2, std::atoi(argv[2])) : 4;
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
  std::printf("%d recorders, test device 320x240, 10-s segments, %d s, one PostgreSQL catalog\n",
              instances, seconds);
  Result together, alone;
  if (!run(server, QStringLiteral("juntos"), instances, seconds, together) ||
      !run(server, QStringLiteral("sozinho"), 1, seconds, alone)) {
    std::printf("a recorder did not start\n");
    return 1;
  }
  print("together", together);
  print("alone", alone);
  double sum = 0;
  for (double c : together.cpuPerSecond) sum += c;
  std::printf("ratio, mean CPU per instance together / alone: %.2f\n",
              sum / double(together.cpuPerSecond.size()) / alone.cpuPerSecond[0]);
  return 0;
}
