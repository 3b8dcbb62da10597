// The real program in a real X server, started as a new user would start it.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "core/inifile.h"
#include "xsession.h"

class TstProgram : public QObject {
  Q_OBJECT
 private slots:
  void firstStartCreatesSettingsAndCatalog();
};

void TstProgram::firstStartCreatesSettingsAndCatalog() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  XSession x;
  QVERIFY(x.startServer());
  QVERIFY(x.startProgram(QStringLiteral(QUORVI_BINARY), dir.path()));
  const QString window = x.waitForWindow(QStringLiteral("Quorvi-2017"));
  QVERIFY2(!window.isEmpty(), "the main window did not appear");
  QTest::qWait(1500);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/startup.png")));

  const QString ini = dir.filePath(QStringLiteral("system.ini"));
  QVERIFY(QFile::exists(ini));
  QCOMPARE(QFile::permissions(ini) & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
  QCOMPARE(quorvi::IniFile(ini).ReadString("DELETAR", "dias", "?"), QStringLiteral("0"));

  QCOMPARE(x.terminateProgram(), 0);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(dir.filePath(QStringLiteral("data.db")));
    QVERIFY(db.open());
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("select count(*) from sql_clips")));
    QVERIFY(q.exec(QStringLiteral("select count(*) from sql_agenda")));
  }
  QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

QTEST_GUILESS_MAIN(TstProgram)
#include "tst_program.moc"
