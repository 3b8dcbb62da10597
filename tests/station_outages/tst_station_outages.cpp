// A station without a window (quorvi --servico) through outages: killed again and again, its
// catalog server gone while the disk fills, a full disk.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/filter.h"
#include "core/holds.h"
#include "pgserver.h"
#include "stationprocess.h"

using namespace quorvi;

class TstStationOutages : public QObject {
  Q_OBJECT
 private slots:
  void everyOutageIsItsOwnGap();
  void keepsFreeSpaceWithTheCatalogAway();
  void resumesAfterAFullDisk();
};

namespace {

void writeSettings(const QString& folder, const QString& text) {
  QVERIFY(writeStationSettings(folder, text));
}

QFileInfoList recordings(const QString& root) {
  QFileInfoList files;
  QDirIterator it(root, {QStringLiteral("qrv*.asf")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QFileInfo(it.next());
  return files;
}

QStringList paths(const QFileInfoList& files) {
  QStringList out;
  for (const QFileInfo& f : files) out << f.filePath();
  return out;
}

// Waits until a recording that is none of `before` holds something: the run records.
bool waitForNewRecording(const QString& root, const QStringList& before, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeoutMs) {
    for (const QFileInfo& f : recordings(root))
      if (!before.contains(f.filePath()) && f.size() > 0) return true;
    QTest::qWait(50);
  }
  return false;
}

// A small tmpfs mounted over a folder (root only), filled with a file up to what a test wants
// left free; unmounted when it goes.
class SmallVolume {
 public:
  SmallVolume(const QString& folder, int megabytes) : folder_(folder) {
    QDir().mkpath(folder);
    if (::geteuid() != 0) {
      skipped_ = QStringLiteral("mounting a small tmpfs needs root");
      return;
    }
    const QByteArray size = "size=" + QByteArray::number(megabytes) + 'm';
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, size.constData()) !=
        0) {
      skipped_ = QStringLiteral("cannot mount a tmpfs here (no CAP_SYS_ADMIN?)");
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  const QString& skipped() const { return skipped_; }
  qint64 freeBytes() const {
    struct statvfs s {};
    if (::statvfs(QFile::encodeName(folder_).constData(), &s) != 0) return -1;
    return qint64(s.f_bavail) * qint64(s.f_frsize);
  }
  // The filler grows until about `bytes` are left.
  void leaveFree(qint64 bytes) {
    QFile f(filler());
    if (f.open(QIODevice::Append))
      f.write(QByteArray(std::max<qint64>(0, freeBytes() - bytes), 'x'));
  }
  QString filler() const { return folder_ + QStringLiteral("/filler"); }

 private:
  QString folder_, skipped_;
  bool mounted_ = false;
};

void makeFile(const QString& path, qint64 bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(bytes, 'v'));
}

}  // namespace

// Killed again and again, each run before its first file closed: some after a while, some at
// once (their file holds no picture yet), one before it recorded at all. Every stretch away is in
// a gap row, none of zero length, none overlapping, none reaching back before the run that was
// killed began; a run that recorded for a while ends in a row of its own.
void TstStationOutages::everyOutageIsItsOwnGap() {
  QTemporaryDir dir;
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=60\n"));
  const QString root = dir.filePath(QStringLiteral("gravacoes"));
  // How long each run records before its kill; -1: killed before its first picture.
  const QList<int> plan{2000, 300, 2000, -1, 300, 2000};
  QList<QDateTime> starts, kills;
  QList<bool> recorded;
  for (const int ms : plan) {
    StationProcess station;
    const QStringList before = paths(recordings(root));
    starts << QDateTime::currentDateTime();
    QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path()));
    if (ms >= 0) {
      QVERIFY2(waitForNewRecording(root, before, 15000), qPrintable(station.output()));
      QTest::qWait(ms);
    } else {
      QTest::qWait(100);  // still starting
    }
    station.kill();
    kills << QDateTime::currentDateTime();  // it is gone by now
    recorded << (ms >= 0);
  }
  StationProcess last;
  const QStringList before = paths(recordings(root));
  QVERIFY(last.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  QVERIFY(waitForNewRecording(root, before, 15000));
  QTest::qWait(1500);
  QCOMPARE(last.terminate(), 0);

  struct Gap {
    QDateTime from, to;
  };
  QList<Gap> gaps;
  const QStringList found = catalogRows(
      dir.path(), QStringLiteral("SELECT inicio, fim, causa FROM lacunas ORDER BY inicio"));
  for (const QString& row : found) {
    QCOMPARE(row.section(u'|', 2), QStringLiteral("falha do programa"));
    gaps.append(
        {fromStoredDateTime(row.section(u'|', 0, 0)), fromStoredDateTime(row.section(u'|', 1, 1))});
  }
  QString all = found.join(u'\n') + QStringLiteral("\nkills:");
  for (int k = 0; k < kills.size(); ++k)
    all += QStringLiteral(" %1-%2").arg(starts[k].toString(QStringLiteral("HH:mm:ss.zzz")),
                                        kills[k].toString(QStringLiteral("HH:mm:ss.zzz")));
  for (int i = 0; i < gaps.size(); ++i) {
    QVERIFY2(gaps[i].to > gaps[i].from, qPrintable(all));                  // no gap of zero length
    if (i > 0) QVERIFY2(gaps[i].from >= gaps[i - 1].to, qPrintable(all));  // none overlap
  }
  // Each kill lies in a gap, which begins no earlier than the first run it covers; the stretch
  // after a run that recorded nothing goes on in the same row, any other is a row of its own.
  QList<int> runsIn(gaps.size(), 0), recordedIn(gaps.size(), 0);
  QList<int> in(kills.size(), -1);
  for (int k = 0; k < kills.size(); ++k) {
    for (int i = 0; i < gaps.size(); ++i)
      if (gaps[i].from <= kills[k] && kills[k] <= gaps[i].to) in[k] = i;
    const QString where = kills[k].toString(Qt::ISODateWithMs) + u'\n' + all;
    QVERIFY2(in[k] >= 0, qPrintable(where));
    if (runsIn[in[k]]++ == 0) QVERIFY2(gaps[in[k]].from >= starts[k], qPrintable(where));
    if (recorded[k]) QVERIFY2(recordedIn[in[k]]++ == 0, qPrintable(where));
  }
  QCOMPARE(gaps.size(), int(std::count(recorded.begin(), recorded.end(), true)));
}

// A PostgreSQL catalog gone for a while, the disk filling under the free-space floor: the rule
// goes on with the clips the station knows are its own (never another station's, never a held
// one), the recorder never stops, and once the server is back the rows of the files deleted
// meanwhile leave the catalog.
void TstStationOutages::keepsFreeSpaceWithTheCatalogAway() {
  if (!PgServer::present() || !QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
    QSKIP("PostgreSQL or Qt's QPSQL driver missing");
  QTemporaryDir dir;
  SmallVolume volume(dir.filePath(QStringLiteral("disco")), 48);
  if (!volume.skipped().isEmpty()) QSKIP(qPrintable(volume.skipped()));
  PgServer server;
  QString error;
  QVERIFY2(server.start(&error), qPrintable(error));
  QVERIFY(server.createDatabase(QStringLiteral("quorvi")));
  CatalogStore store = CatalogStore::sqlite(dir.filePath(QStringLiteral("data.db")), "norte");
  store.server = true;
  store.host = QStringLiteral("127.0.0.1");
  store.port = server.port();
  store.database = QStringLiteral("quorvi");
  store.user = PgServer::user();

  // Older than anything recorded: another station's clip on the same volume, and one of this
  // station's on a held day.
  const QString root = dir.filePath(QStringLiteral("disco/gravacoes"));
  const QString foreign = root + QStringLiteral("/antigo/qrv_sul.asf");
  const QString held = root + QStringLiteral("/antigo/qrv_retido.asf");
  makeFile(foreign, 1000000);
  makeFile(held, 1000000);
  const QDate old = QDate::currentDate().addDays(-3);
  {
    QSqlDatabase db = addCatalogConnection(store, QStringLiteral("seed"), 5000);
    QVERIFY(openCatalogConnection(db));
    prepareCatalog(db);
    {
      QSqlQuery q(db);
      QVERIFY(q.prepare(QStringLiteral(
          "INSERT INTO sql_clips (data, inicio, fim, arquivo, estacao) VALUES (?, ?, ?, ?, ?)")));
      for (const auto& [file, station] : {std::pair{foreign, "sul"}, std::pair{held, "norte"}}) {
        q.addBindValue(toStoredDateTime(old.startOfDay()));
        q.addBindValue(toStoredDateTime(old.startOfDay().addSecs(3600)));
        q.addBindValue(toStoredDateTime(old.startOfDay().addSecs(3603)));
        q.addBindValue(file);
        q.addBindValue(QString::fromLatin1(station));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
      }
    }
    setDayHold(QStringLiteral("seed"), old, true, QDateTime::currentDateTime());
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("seed"));

  writeSettings(dir.path(),
                QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\nbitrate=4000\nvideo_size=1\n"
                               "largura=640\naltura=480\n[RETENCAO]\nlivre_minimo=6MB\n"
                               "[CATALOGO]\ndriver=postgresql\nservidor=127.0.0.1\nporta=%2\n"
                               "estacao=norte\n")
                    .arg(root)
                    .arg(server.port()));
  volume.leaveFree(9000000);
  StationProcess station;
  QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  // Under the floor, clips go through the catalog; then the server goes away for a while.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 30000 &&
         !operationsLog(dir.path()).contains(QStringLiteral("Clipe excluído")))
    QTest::qWait(200);
  QVERIFY2(operationsLog(dir.path()).contains(QStringLiteral("Clipe excluído")),
           qPrintable(station.output()));
  const qint64 before = volume.freeBytes();
  server.kill();
  QTest::qWait(10000);
  // Killed and started again while the server is still away: the stretch between is a gap from
  // the last write into its file, and what it deleted is settled by the next run.
  station.kill();
  const QDateTime killed = QDateTime::currentDateTime();
  StationProcess again;
  QVERIFY(again.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  QTest::qWait(3000);
  QVERIFY2(server.resume(&error), qPrintable(error));
  QTest::qWait(6000);
  QCOMPARE(again.terminate(), 0);
  const QString log = operationsLog(dir.path());
  qInfo("free when the server went: %lld bytes", before);

  QVERIFY2(!log.contains(QStringLiteral("\tStop\t")),
           qPrintable(log + station.output() + again.output()));  // never stopped
  QVERIFY2(log.contains(QStringLiteral("com o catálogo fora do ar")), qPrintable(log));
  QVERIFY(QFile::exists(foreign));
  QVERIFY(QFile::exists(held));
  QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("data.db.excluidos"))));
  // Every row of this station names a file that is there: those deleted meanwhile went too.
  {
    QSqlDatabase db = addCatalogConnection(store, QStringLiteral("check"), 5000);
    QVERIFY(openCatalogConnection(db));
    const QStringList files =
        queryRows(db, QStringLiteral("SELECT arquivo FROM sql_clips WHERE estacao = 'norte'"));
    QVERIFY(files.size() >= 2);
    for (const QString& f : files) QVERIFY2(QFile::exists(f), qPrintable(f));
    const QStringList gaps =
        queryRows(db, QStringLiteral("SELECT inicio, fim, causa FROM lacunas"));
    QCOMPARE(gaps.size(), 1);
    QCOMPARE(gaps[0].section(u'|', 2), QStringLiteral("falha do programa"));
    const QDateTime from = fromStoredDateTime(gaps[0].section(u'|', 0, 0));
    QVERIFY2(from <= killed && from >= killed.addMSecs(-1500), qPrintable(gaps[0]));
    QVERIFY2(fromStoredDateTime(gaps[0].section(u'|', 1, 1)) > killed, qPrintable(gaps[0]));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

// Stopped by a full disk (only held clips left to delete) while the schedule wants it: once
// there is room again it records again by itself, says so in the operations log, and the
// stretch in between is a "disco cheio" gap.
void TstStationOutages::resumesAfterAFullDisk() {
  QTemporaryDir dir;
  SmallVolume volume(dir.filePath(QStringLiteral("disco")), 40);
  if (!volume.skipped().isEmpty()) QSKIP(qPrintable(volume.skipped()));
  const QString root = dir.filePath(QStringLiteral("disco/gravacoes"));
  {
    CatalogStore store = CatalogStore::sqlite(dir.filePath(QStringLiteral("data.db")));
    QSqlDatabase db = addCatalogConnection(store, QStringLiteral("seed"), 5000);
    QVERIFY(openCatalogConnection(db));
    prepareCatalog(db);
    {
      QSqlQuery q(db);
      QVERIFY(q.prepare(
          QStringLiteral("INSERT INTO sql_agenda (inicio, fim, canal) VALUES (?, ?, ?)")));
      q.addBindValue(toStoredDateTime(QDateTime::currentDateTime().addSecs(3)));
      q.addBindValue(toStoredDateTime(QDateTime::currentDateTime().addSecs(120)));
      q.addBindValue(QStringLiteral("1"));
      QVERIFY(q.exec());
    }
    setDayHold(QStringLiteral("seed"), QDate::currentDate(), true, QDateTime::currentDateTime());
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("seed"));
  writeSettings(dir.path(),
                QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\nbitrate=4000\nvideo_size=1\n"
                               "largura=640\naltura=480\n[RETENCAO]\nlivre_minimo=4MB\n"
                               "[SERVICO]\nmodo=agenda\n")
                    .arg(root));
  volume.leaveFree(5000000);
  StationProcess station;
  QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 30000 &&
         !operationsLog(dir.path()).contains(QStringLiteral("disco cheio")))
    QTest::qWait(200);
  QVERIFY2(operationsLog(dir.path()).contains(QStringLiteral("\tStop\tdisco cheio")),
           qPrintable(operationsLog(dir.path()) + station.output()));
  QTest::qWait(2000);
  const int before = recordings(root).size();
  QFile::remove(volume.filler());  // room again
  clock.restart();
  while (clock.elapsed() < 10000 &&
         !operationsLog(dir.path()).contains(QStringLiteral("retomada após disco cheio")))
    QTest::qWait(200);
  QTest::qWait(3000);
  QCOMPARE(station.terminate(), 0);
  const QString log = operationsLog(dir.path());
  QVERIFY2(log.contains(QStringLiteral("\tRec\tretomada após disco cheio")), qPrintable(log));
  QVERIFY2(station.output().contains(QStringLiteral("Gravação retomada após disco cheio")),
           qPrintable(station.output()));
  QVERIFY(recordings(root).size() > before);
  const QStringList gaps = catalogRows(
      dir.path(), QStringLiteral("SELECT causa, (julianday(fim) - julianday(inicio)) * 86400 "
                                 "FROM lacunas"));
  QCOMPARE(gaps.size(), 1);
  QCOMPARE(gaps[0].section(u'|', 0, 0), QStringLiteral("disco cheio"));
  QVERIFY2(gaps[0].section(u'|', 1, 1).toDouble() > 1.5, qPrintable(gaps[0]));
}

QTEST_GUILESS_MAIN(TstStationOutages)
#include "tst_station_outages.moc"
