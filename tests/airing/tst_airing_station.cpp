// Proof of airing in a station with no window: pieces imported from the command line, the test
// device playing one of them, the airing in the catalog, the operations log and the notice.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include "airing/peakstore.h"
#include "airing/report.h"
#include "airingcorpus.h"
#include "core/catalogstore.h"
#include "core/catalogwriter.h"
#include "core/filter.h"
#include "core/formats.h"
#include "station/airings.h"
#include "station/channel.h"
#include "station/recording.h"
#include "station/station.h"
#include "stationprocess.h"

namespace ac = airingcorpus;

class TestAiringStation : public QObject {
  Q_OBJECT
 private slots:
  void stationFindsWhatAired();
  void peakProblemOnlyWhileRecording();
};

namespace {

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// Two pieces registered, one played by the device 4 s after the start: one airing row, of that
// piece, whole, inside what was recorded; said in the log and to the alarms' command.
void TestAiringStation::stationFindsWhatAired() {
  if (const QString missing = ac::missingTool(); !missing.isEmpty())
    QFAIL(qPrintable(missing + QStringLiteral(" missing (scripts/install-deps.sh)")));
  QTemporaryDir dir;
  ac::CorpusPlan plan;
  plan.registered = 4;  // the fourth is a 10-s piece
  plan.distractors = 0;
  plan.programmeSeconds = 5;
  plan.dir = dir.filePath(QStringLiteral("corpus"));
  QVERIFY(QDir().mkpath(plan.dir));
  ac::Corpus corpus;
  QString error;
  QVERIFY2(ac::makeCorpus(plan, &corpus, &error), qPrintable(error));
  const ac::Piece& played = corpus.pieces[3];
  const ac::Piece& other = corpus.pieces[0];

  const QString station = dir.filePath(QStringLiteral("estacao"));
  QVERIFY(QDir().mkpath(station));
  const QString notices = dir.filePath(QStringLiteral("avisos.json"));
  QVERIFY(writeStationSettings(station,
                               QStringLiteral("[CANAL1]\nduracao=6\n[ALARMES]\n"
                                              "notificar_comando=sh -c \"cat >> %1; echo >> %1\"\n")
                                   .arg(notices)));
  const QString list = dir.filePath(QStringLiteral("pecas.csv"));
  {
    QFile f(list);
    QVERIFY(f.open(QIODevice::WriteOnly));
    for (const ac::Piece* p : {&played, &other})
      f.write(QStringLiteral("%1;%2;%3;%4\n")
                  .arg(p->file, p->advertiser, p->campaign, p->name)
                  .toUtf8());
  }
  QProcess import;
  import.start(QStringLiteral(QUORVI_BINARY),
               {QStringLiteral("--pasta"), station, QStringLiteral("--importar-pecas"), list});
  QVERIFY(import.waitForFinished(60000));
  QCOMPARE(import.exitCode(), 0);

  StationProcess recorder;
  QVERIFY(recorder.start(
      QStringLiteral(QUORVI_BINARY), station,
      {{QStringLiteral("QUORVI_TESTE_FALHAS"), QStringLiteral("peca:4:%1").arg(played.file)}}));
  // Told within seconds of the piece's end (at about 14 s).
  QTRY_VERIFY_WITH_TIMEOUT(
      !catalogRows(station, QStringLiteral("SELECT id FROM veiculacoes")).isEmpty(), 30000);
  QTest::qWait(3000);  // nothing more comes
  QCOMPARE(recorder.terminate(), 0);

  const QStringList airings = catalogRows(
      station, QStringLiteral("SELECT p.peca, v.canal, v.inicio, v.fim, v.veiculado FROM "
                              "veiculacoes v JOIN pecas p ON p.id = v.id_peca"));
  QCOMPARE(airings.size(), 1);
  const QStringList a = airings[0].split(u'|');
  QCOMPARE(a[0], played.name);
  QCOMPARE(a[1], QStringLiteral("CANAL1"));  // as the ledger names it
  const QDateTime inicio = quorvi::fromStoredDateTime(a[2]);
  const QDateTime fim = quorvi::fromStoredDateTime(a[3]);
  QVERIFY2(std::abs(inicio.msecsTo(fim) - 10000) <= 300, qPrintable(airings[0]));
  QVERIFY2(a[4].toDouble() >= 0.97, qPrintable(airings[0]));
  // Inside the recorded files, about 4 s after the first began.
  const QStringList first =
      catalogRows(station, QStringLiteral("SELECT MIN(inicio) FROM segmentos"));
  const qint64 after = quorvi::fromStoredDateTime(first.value(0)).msecsTo(inicio);
  QVERIFY2(after > 1000 && after < 5000, qPrintable(QString::number(after)));

  // The report of the day lists exactly that airing.
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rel"));
    db.setDatabaseName(station + QStringLiteral("/data.db"));
    QVERIFY(db.open());
    quorvi::airing::ReportQuery q;
    q.from = q.to = inicio.date();
    std::vector<quorvi::airing::ReportLine> lines;
    QVERIFY2(quorvi::airing::readAirings(db, q, &lines, &error), qPrintable(error));
    const QString csv = dir.filePath(QStringLiteral("relatorio.csv"));
    QVERIFY2(quorvi::airing::writeReportCsv(csv, {q, QStringLiteral("teste")}, lines, {}, &error),
             qPrintable(error));
    const QStringList report = readAll(csv).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(report.size(), 4);  // title, heading, the airing, who made it
    QVERIFY2(report[2].contains(QStringLiteral(";%1;").arg(played.name)), qPrintable(report[2]));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("rel"));

  const QString log = operationsLog(station);
  QVERIFY2(log.contains(QStringLiteral("\tVeiculação\t%1 (").arg(played.name)), qPrintable(log));
  const QString sent = readAll(notices);
  QVERIFY2(sent.contains(QStringLiteral("\"evento\":\"veiculacao\"")) &&
               sent.contains(QStringLiteral("\"peca\":\"%1\"").arg(played.name)),
           qPrintable(sent));

  // The sound's peaks kept beside the recordings, over the whole airing.
  const QStringList files = catalogRows(
      station, QStringLiteral("SELECT arquivo, inicio, fim FROM segmentos ORDER BY inicio"));
  QVERIFY(!files.isEmpty());
  std::vector<quorvi::airing::PeakRecord> kept;
  QVERIFY2(
      quorvi::airing::readPeakFile(QFileInfo(files[0].section(u'|', 0, 0)).absolutePath() + u'/' +
                                       quorvi::airing::peakFileName(QStringLiteral("CANAL1")),
                                   &kept, &error),
      qPrintable(error));
  QVERIFY(!kept.empty());
  QVERIFY2(kept.front().wallUs <= inicio.toMSecsSinceEpoch() * 1000 &&
               kept.back().endWallUs() >= fim.toMSecsSinceEpoch() * 1000,
           qPrintable(files.join(u' ')));

  // The same airing found again by searching what was recorded, once its row is gone (a piece
  // registered after it aired); a second search writes nothing twice.
  {
    quorvi::Station recorder({station + u'/',
                              station + u'/',
                              quorvi::CatalogStore::sqlite(station + "/data.db"),
                              {},
                              {},
                              {}});
    recorder.catalogWriter().start();
    // Rows the service left journalled are written first, or they would come back after the
    // deletes below.
    const quorvi::RowJournal journal(recorder.catalogWriter().journalPath());
    QTRY_VERIFY_WITH_TIMEOUT(journal.pending().isEmpty(), 20000);
    QVERIFY(catalogRows(station, QStringLiteral("DELETE FROM veiculacoes")).isEmpty());
    QVERIFY(catalogRows(station, QStringLiteral("DELETE FROM linhas_gravadas WHERE tabela = "
                                                "'veiculacoes'"))
                .isEmpty());
    quorvi::Airings& airings = recorder.airings();
    QSignalSpy loaded(&airings, &quorvi::Airings::libraryLoaded);
    airings.start();
    QTRY_COMPARE(loaded.count(), 1);
    QCOMPARE(loaded.first().at(0).toInt(), 2);
    int found = -1;
    QString why;
    const auto search = [&] {
      found = -1;
      return airings.searchBack(inicio.addSecs(-3600), inicio.addSecs(3600),
                                [&](int n, const QString& error) {
                                  found = n;
                                  why = error;
                                });
    };
    for (int round = 0; round < 2; ++round) {
      QVERIFY(search());
      QTRY_VERIFY_WITH_TIMEOUT(found >= 0, 60000);
      QVERIFY2(why.isEmpty(), qPrintable(why));
      QCOMPARE(found, round == 0 ? 1 : 0);
      QTRY_COMPARE(catalogRows(station, QStringLiteral("SELECT id FROM veiculacoes")).size(), 1);
    }
    // Once more with the recordings after the first one gone: their kept peaks are searched.
    for (int i = 1; i < files.size(); ++i) QVERIFY(QFile::remove(files[i].section(u'|', 0, 0)));
    QVERIFY(catalogRows(station, QStringLiteral("DELETE FROM veiculacoes")).isEmpty());
    QVERIFY(catalogRows(station, QStringLiteral("DELETE FROM linhas_gravadas WHERE tabela = "
                                                "'veiculacoes'"))
                .isEmpty());
    QVERIFY(search());
    QTRY_VERIFY_WITH_TIMEOUT(found >= 0, 60000);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(found, 1);
  }
  const QStringList again = catalogRows(
      station, QStringLiteral("SELECT p.peca, v.canal, v.inicio FROM veiculacoes v JOIN pecas p "
                              "ON p.id = v.id_peca"));
  QCOMPARE(again.size(), 1);
  QCOMPARE(again[0].section(u'|', 0, 1), played.name + QStringLiteral("|CANAL1"));
  const qint64 apart = inicio.msecsTo(quorvi::fromStoredDateTime(again[0].section(u'|', 2)));
  QVERIFY2(std::abs(apart) <= 200, qPrintable(QString::number(apart)));
}

// Peaks that cannot be kept are on the status line while the station records, and gone from it
// once it stops, without the log saying they are kept again (nothing is).
void TestAiringStation::peakProblemOnlyWhileRecording() {
  QTemporaryDir dir;
  const QString recordings = dir.filePath(QStringLiteral("rec"));
  // The day's peak file cannot be made: a folder holds its name.
  const QString blocked = recordings +
                          QDate::currentDate().toString(QStringLiteral("/yyyy/MM/dd/")) +
                          quorvi::airing::peakFileName(QStringLiteral("CANAL1"));
  QVERIFY(QDir().mkpath(blocked));
  QVERIFY(writeStationSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=60\n")));
  quorvi::Station station({dir.path() + u'/',
                           recordings,
                           quorvi::CatalogStore::sqlite(dir.filePath(QStringLiteral("data.db"))),
                           {},
                           {},
                           {}});
  QStringList shown;  // the "picos" status line, as it changed
  connect(&station, &quorvi::Station::published, [&](const quorvi::StationEvent& e) {
    if (const auto* s = std::get_if<quorvi::StatusChanged>(&e); s && s->source == "picos")
      shown << s->text;
  });
  station.channel().apply();
  station.readSettings();
  station.recording().setDataHoje(quorvi::shortDate(QDate::currentDate()));
  QSignalSpy loaded(&station.airings(), &quorvi::Airings::libraryLoaded);
  station.airings().start();
  QTRY_COMPARE(loaded.count(), 1);
  QVERIFY(station.recording().start());
  QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && !shown.last().isEmpty(), 20000);
  QVERIFY2(shown.last().startsWith(QStringLiteral("Picos de som não gravados: ") + blocked),
           qPrintable(shown.last()));
  station.recording().stop();
  QCOMPARE(shown.last(), QString());
  QTest::qWait(1000);
  QCOMPARE(shown.last(), QString());
  const QString log = operationsLog(dir.path());
  QVERIFY2(log.contains(QStringLiteral("não gravados")), qPrintable(log));
  QVERIFY2(!log.contains(QStringLiteral("gravados de novo")), qPrintable(log));
  station.recording().finish(false);
}

QTEST_GUILESS_MAIN(TestAiringStation)
#include "tst_airing_station.moc"
