// Transport-stream health in the catalog and the alarms: the [SAUDE_TS] settings, the rows of
// table saude_ts (written through the catalog writer into either store) and when a check's
// alarm begins and ends.
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "../pgserver/teststore.h"
#include "core/catalogwriter.h"
#include "core/error.h"
#include "core/inifile.h"
#include "core/tshealth.h"

using namespace quorvi;

namespace {

constexpr int64_t kT0 = 1765000000000;  // a whole second, ms

TsHealthBin bin(int second, int continuity = 0, int pat = 0) {
  TsHealthBin b;
  b.startMs = kT0 + second * 1000;
  b.packets = 5000;
  b.errors[size_t(TsCheck::Continuity)] = continuity;
  b.errors[size_t(TsCheck::Pat)] = pat;
  return b;
}

QString fieldsOf(const CatalogRow& row) {
  QStringList out;
  for (const auto& [column, value] : row.campos) out << column + u'=' + value.toString();
  return out.join(u' ');
}

}  // namespace

class TstMediaNetworkLedger : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void settingsRead_data();
  void settingsRead();
  void rowsKeepEveryErroneousSecond();
  void alarmsFollowTheWindow();
  void rowsLandInTheCatalog();

 private:
  TestStore store_;
  QTemporaryDir dir_;
};

void TstMediaNetworkLedger::initTestCase() {
  store_.startServer();
  QDir::setCurrent(dir_.path());
}

void TstMediaNetworkLedger::settingsRead_data() {
  QTest::addColumn<QString>("section");
  QTest::addColumn<QString>("read");  // "janela pid thresholds ativo", or the key refused
  QTest::newRow("absent") << ""
                          << "10 5 1,1,1,10,1,1 1";
  QTest::newRow("all set") << "ativo=0\njanela_segundos=30\nperda_sincronismo=2\n"
                              "byte_sincronismo=3\npat=4\ncontinuidade=0\npmt=5\npid=6\n"
                              "pid_segundos=2\n"
                           << "30 2 2,3,4,0,5,6 0";
  QTest::newRow("blank values keep defaults") << "continuidade=\npid_segundos= \n"
                                              << "10 5 1,1,1,10,1,1 1";
  QTest::newRow("no number") << "continuidade=muitos\n"
                             << "continuidade";
  QTest::newRow("negative") << "pat=-1\n"
                            << "pat";
  QTest::newRow("window of 0 s") << "janela_segundos=0\n"
                                 << "janela_segundos";
  QTest::newRow("fraction") << "pid_segundos=1.5\n"
                            << "pid_segundos";
  QTest::newRow("on/off not 0 or 1") << "ativo=sim\n"
                                     << "ativo";
}

void TstMediaNetworkLedger::settingsRead() {
  QFETCH(QString, section);
  QFETCH(QString, read);
  const QString path = dir_.filePath(QStringLiteral("system.ini"));
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(("[SAUDE_TS]\n" + section).toUtf8());
  f.close();
  try {
    const TsHealthSettings s = readTsHealthSettings(IniFile(path));
    QStringList t;
    for (int v : s.thresholds) t << QString::number(v);
    QCOMPARE(QStringLiteral("%1 %2 %3 %4")
                 .arg(s.windowSeconds)
                 .arg(s.pidSeconds)
                 .arg(t.join(u','))
                 .arg(s.enabled ? 1 : 0),
             read);
    // Written back, every key is there and reads the same.
    IniFile out(dir_.filePath(QStringLiteral("out.ini")));
    writeTsHealthSettings(out, s);
    QCOMPARE(readTsHealthSettings(out), s);
  } catch (const Error& e) {
    QVERIFY2(e.message().startsWith(QStringLiteral("[SAUDE_TS] ") + read + u':'),
             qPrintable(e.message()));
    QVERIFY(e.message().contains(QStringLiteral("não é um número inteiro")));
  }
}

void TstMediaNetworkLedger::rowsKeepEveryErroneousSecond() {
  TsHealthLedger ledger(QStringLiteral("1"), QStringLiteral("CANAL1"));
  QList<CatalogRow> rows;
  for (int s = 0; s < 130; ++s) rows += ledger.add(bin(s, s == 70 ? 3 : 0));
  rows += ledger.add(bin(140));  // after a gap: a new stretch
  rows += ledger.flush();
  QStringList got;
  for (const CatalogRow& r : rows) {
    QCOMPARE(r.tabela, QStringLiteral("saude_ts"));
    // canal and descritor first, then the stretch: from inicio on (date-times hold a space).
    got << fieldsOf(r).section(QStringLiteral(" inicio="), 1).prepend(QStringLiteral("inicio="));
  }
  auto t = [](int s) {
    return QDateTime::fromMSecsSinceEpoch(kT0 + s * 1000).toString("yyyy-MM-dd HH:mm:ss");
  };
  auto row = [&](int from, int to, int packets, int cc) {
    return QStringLiteral(
               "inicio=%1 fim=%2 pacotes=%3 perda_sincronismo=0 byte_sincronismo=0 "
               "pat=0 continuidade=%4 pmt=0 pid=0")
        .arg(t(from), t(to))
        .arg(packets)
        .arg(cc);
  };
  // Error-free seconds merged up to a minute; the erroneous one alone; a gap starts anew.
  QCOMPARE(got, QStringList({row(0, 60, 300000, 0), row(60, 70, 50000, 0), row(70, 71, 5000, 3),
                             row(71, 130, 295000, 0), row(140, 141, 5000, 0)}));
}

void TstMediaNetworkLedger::alarmsFollowTheWindow() {
  TsHealthSettings s;
  s.windowSeconds = 10;
  s.thresholds[size_t(TsCheck::Continuity)] = 5;  // 5 errors within 10 s
  TsHealthAlarms alarms(s);
  QList<TsHealthAlarm> got;
  // Seconds 0..39: 2 errors at 3 and 2 at 11 (never 5 within 10 s), then 1 a second at 20..24
  // (5 within 10 s: raised at 24, from 20), one more at 30; then nothing. Also a PAT error at 35.
  for (int sec = 0; sec < 60; ++sec) {
    int cc = 0;
    if (sec == 3 || sec == 11) cc = 2;
    if (sec >= 20 && sec <= 24) cc = 1;
    if (sec == 30) cc = 1;
    got += alarms.add(bin(sec, cc, sec == 35 ? 1 : 0));
  }
  got += alarms.finish();
  QStringList text;
  for (const TsHealthAlarm& a : got)
    text << QStringLiteral("%1 %2 %3..%4 %5")
                .arg(tsCheckColumn(a.check))
                .arg(a.started ? "inicio" : "fim")
                .arg((a.startMs - kT0) / 1000)
                .arg(a.endMs < 0 ? -1 : (a.endMs - kT0) / 1000)
                .arg(a.count);
  // Continuity: begins at 20 (5 errors), ends 10 s after its last error at 30, with 6 errors;
  // PAT: its default threshold is one error; still open at the end, ended by finish().
  QCOMPARE(text, QStringList({"continuidade inicio 20..-1 5", "pat inicio 35..-1 1",
                              "continuidade fim 20..31 6", "pat fim 35..36 1"}));
  QCOMPARE(tsCheckAlarm(TsCheck::Continuity), AlarmKind::TsContinuity);
  QCOMPARE(alarmCode(AlarmKind::TsContinuity), QStringLiteral("ts_continuidade"));
  QCOMPARE(alarmKindFromCode(QStringLiteral("ts_pid")), std::optional(AlarmKind::TsPid));
  QCOMPARE(alarmTitle(AlarmKind::Black), QStringLiteral("Preto"));  // the old ones stay
}

void TstMediaNetworkLedger::rowsLandInTheCatalog() {
  const CatalogStore store = store_.fresh(QStringLiteral("norte"));
  {
    CatalogWriter writer(store, {});
    QSignalSpy written(&writer, &CatalogWriter::written);
    QSignalSpy state(&writer, &CatalogWriter::stateChanged);
    writer.start();
    TsHealthLedger ledger(QStringLiteral("2"), QStringLiteral("CANAL2"));
    for (int s = 0; s < 3; ++s)
      for (const CatalogRow& r : ledger.add(bin(s, 0, s == 1 ? 2 : 0))) writer.write(r);
    for (const CatalogRow& r : ledger.flush()) writer.write(r);
    QTRY_VERIFY2(written.count() == 3,
                 qPrintable(state.isEmpty() ? QString() : state.last().at(0).toString()));
  }
  QSqlDatabase db = addCatalogConnection(store, QStringLiteral("check"), 1000);
  QVERIFY(db.open());
  {
    QSqlQuery q(db);
    QVERIFY(
        q.exec(QStringLiteral("SELECT canal, descritor, pacotes, pat, continuidade FROM "
                              "saude_ts ORDER BY inicio")));
    QStringList rows;
    while (q.next())
      rows << QStringLiteral("%1 %2 %3 %4 %5")
                  .arg(q.value(0).toString(), q.value(1).toString())
                  .arg(q.value(2).toLongLong())
                  .arg(q.value(3).toLongLong())
                  .arg(q.value(4).toLongLong());
    QCOMPARE(rows, QStringList({"2 CANAL2 5000 0 0", "2 CANAL2 5000 2 0", "2 CANAL2 5000 0 0"}));
    // A server's rows carry the station, as on the other ledger tables.
    if (TestStore::onServer()) {
      QVERIFY(q.exec(QStringLiteral("SELECT DISTINCT estacao FROM saude_ts")));
      QVERIFY(q.next());
      QCOMPARE(q.value(0).toString(), QStringLiteral("norte"));
    }
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

QTEST_GUILESS_MAIN(TstMediaNetworkLedger)
#include "tst_ledger.moc"
