// The recorder as a service: no window and no display, started and ended as systemd would.
#include <QDirIterator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "core/filter.h"
#include "stationprocess.h"

class TstService : public QObject {
  Q_OBJECT
 private slots:
  void recordsAroundTheClock();
  void followsTheScheduleOnly();
  void resumesAfterAKill();
  void raisesAnAlarm();
};

namespace {

void writeSettings(const QString& folder, const QString& text) {
  QVERIFY(writeStationSettings(folder, text));
}

QStringList recordings(const QString& folder) {
  QStringList files;
  QDirIterator it(folder + QStringLiteral("/gravacoes"), {QStringLiteral("qrv*.asf")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir::cleanPath(it.next());
  files.sort();
  return files;
}

}  // namespace

// Records from its start in 3-s files; SIGTERM finalises the last one. Every file is one clip row
// with its ledger row, and nothing needed a display.
void TstService::recordsAroundTheClock() {
  QTemporaryDir dir;
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\n"));
  StationProcess station;
  QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  QTest::qWait(8000);
  QVERIFY2(station.running(), qPrintable(station.output()));
  QCOMPARE(station.terminate(), 0);
  const QStringList files = recordings(dir.path());
  QVERIFY2(files.size() >= 2, qPrintable(station.output()));
  QStringList cataloged;
  for (const QString& row :
       catalogRows(dir.path(), QStringLiteral("SELECT c.arquivo FROM sql_clips c "
                                              "JOIN segmentos s ON s.id_clip = c.id "
                                              "WHERE s.estado = 'completo'")))
    cataloged << QDir::cleanPath(row);
  cataloged.sort();
  QCOMPARE(cataloged, files);
  const QString log = operationsLog(dir.path());
  QVERIFY2(log.contains(QStringLiteral("\tRec\tpelo serviço (gravação contínua)")),
           qPrintable(log));
  QVERIFY(log.contains(QStringLiteral("\tFim do programa\tencerrado por sinal (desligamento)")));
}

// [SERVICO] modo=agenda: nothing is recorded outside the slot; the slot's files are cataloged.
void TstService::followsTheScheduleOnly() {
  QTemporaryDir dir;
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\n[SERVICO]\nmodo=agenda\n"));
  // The slot, in the schedule table the station reads at start.
  const QDateTime start = QDateTime::currentDateTime().addSecs(6);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
    db.setDatabaseName(dir.filePath(QStringLiteral("data.db")));
    QVERIFY(db.open());
    QSqlQuery q(db);
    QVERIFY(
        q.exec(QStringLiteral("CREATE TABLE sql_agenda (id INTEGER PRIMARY KEY "
                              "AUTOINCREMENT, inicio DATETIME, fim DATETIME, canal "
                              "VARCHAR(255))")));
    QVERIFY(
        q.prepare(QStringLiteral("INSERT INTO sql_agenda (inicio, fim, canal) VALUES (?, ?, ?)")));
    q.addBindValue(quorvi::toStoredDateTime(start));
    q.addBindValue(quorvi::toStoredDateTime(start.addSecs(7)));
    q.addBindValue(QStringLiteral("1"));
    QVERIFY(q.exec());
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("seed"));
  StationProcess station;
  QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  QTest::qWait(4000);
  QVERIFY(recordings(dir.path()).isEmpty());  // waiting for the slot
  QTest::qWait(12000);
  QCOMPARE(station.terminate(), 0);
  const QStringList files = recordings(dir.path());
  QVERIFY2(!files.isEmpty(), qPrintable(station.output()));
  QCOMPARE(catalogRows(dir.path(), QStringLiteral("SELECT COUNT(*) FROM sql_clips")).value(0),
           QString::number(files.size()));
  const QString log = operationsLog(dir.path());
  QVERIFY2(log.contains(QStringLiteral("\tRec\tpela agenda")), qPrintable(log));
  QVERIFY(log.contains(QStringLiteral("\tStop\tpela agenda")));
  // The slot's stretch only: its first picture at the slot's start, within a tick.
  const QStringList first = catalogRows(
      dir.path(), QStringLiteral("SELECT inicio FROM segmentos ORDER BY inicio LIMIT 1"));
  const QDateTime firstPicture = quorvi::fromStoredDateTime(first.value(0));
  QVERIFY2(std::abs(start.msecsTo(firstPicture)) < 2500, qPrintable(first.value(0)));
}

// Killed while recording, started again: the file it left open is made whole and cataloged,
// the time it was away is one gap ("falha do programa"), and it records again by itself.
void TstService::resumesAfterAKill() {
  QTemporaryDir dir;
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=60\n"));
  {
    StationProcess station;
    QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path()));
    QTest::qWait(6000);
    station.kill();
  }
  QCOMPARE(recordings(dir.path()).size(), 1);
  QVERIFY(catalogRows(dir.path(), QStringLiteral("SELECT id FROM sql_clips")).isEmpty());
  QTest::qWait(2000);
  StationProcess again;
  QVERIFY(again.start(QStringLiteral(QUORVI_BINARY), dir.path()));
  QTest::qWait(6000);
  QCOMPARE(again.terminate(), 0);
  QCOMPARE(recordings(dir.path()).size(), 2);
  QCOMPARE(catalogRows(dir.path(), QStringLiteral("SELECT estado FROM segmentos ORDER BY inicio")),
           QStringList({"recuperado", "completo"}));
  const QStringList gaps = catalogRows(
      dir.path(), QStringLiteral("SELECT causa, (julianday(fim) - julianday(inicio)) * 86400 "
                                 "FROM lacunas"));
  QCOMPARE(gaps.size(), 1);
  QCOMPARE(gaps[0].section(u'|', 0, 0), QStringLiteral("falha do programa"));
  QVERIFY2(gaps[0].section(u'|', 1, 1).toDouble() > 1.5, qPrintable(gaps[0]));
  QVERIFY(operationsLog(dir.path()).contains(QStringLiteral("Fim não registrado (queda)")));
}

// A black picture for longer than the alarm's time: an eventos row opened and closed, a line of
// the operations log, and the notice on the operator's command. The address that takes the
// connection and never answers still holds its notices at the end: the log says so.
void TstService::raisesAnAlarm() {
  QTemporaryDir dir;
  const QString notices = dir.filePath(QStringLiteral("avisos.json"));
  QTcpServer silent;
  QVERIFY(silent.listen(QHostAddress::LocalHost));
  const QString url = QStringLiteral("http://127.0.0.1:%1/avisos").arg(silent.serverPort());
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=60\n[ALARMES]\npreto_segundos=2\n"
                                           "notificar_comando=sh -c \"cat >> %1; echo >> %1\"\n"
                                           "notificar_url=%2\n")
                                .arg(notices, url));
  StationProcess station;
  QVERIFY(station.start(QStringLiteral(QUORVI_BINARY), dir.path(),
                        {{QStringLiteral("QUORVI_TESTE_FALHAS"), QStringLiteral("preto:2:5")}}));
  QTest::qWait(11000);
  QCOMPARE(station.terminate(), 0);
  const QStringList events =
      catalogRows(dir.path(), QStringLiteral("SELECT tipo, fim IS NOT NULL FROM eventos"));
  QVERIFY2(events.contains(QStringLiteral("preto|1")), qPrintable(events.join(' ')));
  QVERIFY(operationsLog(dir.path()).contains(QStringLiteral("\tAlarme\tPreto")));
  QVERIFY2(operationsLog(dir.path())
               .contains(QStringLiteral("\tAvisos de alarme não entregues\tdescartados ao "
                                        "encerrar: 2 para %1")
                             .arg(url)),
           qPrintable(operationsLog(dir.path())));
  QFile sent(notices);
  QVERIFY(sent.open(QIODevice::ReadOnly));
  const QByteArray json = sent.readAll();
  QVERIFY2(json.contains("\"tipo\":\"preto\"") && json.contains("\"evento\":\"fim\""),
           json.constData());
}

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"
