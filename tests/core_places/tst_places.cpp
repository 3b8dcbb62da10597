// Where settings, catalog and recordings go, run from a build folder or installed.
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include "core/instancelock.h"
#include "core/places.h"

using quorvi::Places;
using quorvi::resolvePlaces;

class TstPlaces : public QObject {
  Q_OBJECT
 private slots:
  // QtTest runs this data slot first, then calls placesFollowTheExecutablesFolder once for each
  // row it adds.
  void placesFollowTheExecutablesFolder_data();
  void placesFollowTheExecutablesFolder();
  void preparedFoldersAreTheUsers();
  void instanceFolderHoldsEverything();
  void oneProgramPerFolder();
};

void TstPlaces::placesFollowTheExecutablesFolder_data() {
  QTest::addColumn<QString>("exe");  // "tmp": a writable folder of the test's own
  QTest::addColumn<QString>("configHome");
  QTest::addColumn<bool>("installed");
  QTest::addColumn<QString>("settings");  // "~": HOME
  QTest::addColumn<QString>("database");
  QTest::addColumn<QString>("recordings");
  // The temporary folder is writable, so the places are expected to stay beside the executable.
  // The bare "data.db" is expected as is: expand leaves it unchanged because it starts with
  // neither "tmp" nor "~".
  QTest::newRow("build folder") << "tmp"
                                << "" << false << "tmp/"
                                << "data.db"
                                << "tmp/";
  // An installed run puts settings under HOME's .config and the catalog and recordings under
  // HOME's .local/share.
  QTest::newRow("installed") << "/usr/bin"
                             << "" << true << "~/.config/quorvi/"
                             << "~/.local/share/quorvi/data.db"
                             << "~/.local/share/quorvi/gravacoes/";
  // An absolute XDG_CONFIG_HOME moves only the settings. The data paths stay under ~/.local/share
  // because the test clears XDG_DATA_HOME.
  QTest::newRow("XDG_CONFIG_HOME set") << "/usr/local/bin"
                                       << "/etc/xdg-test" << true << "/etc/xdg-test/quorvi/"
                                       << "~/.local/share/quorvi/data.db"
                                       << "~/.local/share/quorvi/gravacoes/";
  // A relative value is ignored, and settings fall back to ~/.config.
  QTest::newRow("relative XDG_CONFIG_HOME is ignored") << "/usr/bin"
                                                       << "conf" << true << "~/.config/quorvi/"
                                                       << "~/.local/share/quorvi/data.db"
                                                       << "~/.local/share/quorvi/gravacoes/";
}

void TstPlaces::placesFollowTheExecutablesFolder() {
  QFETCH(QString, exe);
  QFETCH(QString, configHome);
  QFETCH(bool, installed);
  QFETCH(QString, settings);
  QFETCH(QString, database);
  QFETCH(QString, recordings);
  // tmp stands in for a writable executable folder and home becomes HOME, so no real user folder
  // is read or written. Both are removed when they go out of scope.
  QTemporaryDir tmp, home;
  qputenv("HOME", home.path().toUtf8());
  // Clearing these variables keeps the expected paths independent of the environment the test runs
  // in.
  qunsetenv("XDG_DATA_HOME");
  if (configHome.isEmpty())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
  // Only a leading "tmp" or "~" is replaced. With home at "/tmp/h", "~/.config/quorvi/" becomes
  // "/tmp/h/.config/quorvi/".
  auto expand = [&](QString s) {
    if (s.startsWith("tmp")) s.replace(0, 3, tmp.path());
    if (s.startsWith('~')) s.replace(0, 1, home.path());
    return s;
  };
  // The executable path is expanded as well, so the "tmp" row passes the real temporary folder.
  const Places p = resolvePlaces(expand(exe));
  QCOMPARE(p.installed, installed);
  QCOMPARE(p.settingsDir, expand(settings));
  QCOMPARE(p.databasePath, expand(database));
  QCOMPARE(p.recordingsDir, expand(recordings));
}

// An unwritable executable's folder counts as installed; the folders it then needs are made,
// the settings' one for the user alone.
void TstPlaces::preparedFoldersAreTheUsers() {
  if (::geteuid() == 0) QSKIP("root writes into any folder");
  QTemporaryDir exe, home;
  // With the owner limited to read and execute, the folder cannot be written, which is what should
  // make it count as installed.
  QVERIFY(QFile::setPermissions(exe.path(), QFile::ReadOwner | QFile::ExeOwner));
  qputenv("HOME", home.path().toUtf8());
  qunsetenv("XDG_CONFIG_HOME");
  qunsetenv("XDG_DATA_HOME");
  const Places p = resolvePlaces(exe.path());
  QVERIFY(p.installed);
  // An empty string means preparePlaces reported no error.
  QCOMPARE(quorvi::preparePlaces(p), QString());
  QVERIFY(QFileInfo(p.recordingsDir).isDir());
  QCOMPARE(QFile::permissions(p.settingsDir) & 0x0077, QFile::Permissions());  // group, others
  // Write access is restored so QTemporaryDir can remove the folder.
  QFile::setPermissions(exe.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// --pasta: settings, catalog and recordings in the one folder, made on first start.
void TstPlaces::instanceFolderHoldsEverything() {
  QTemporaryDir work;
  // The relative path given below is resolved against the working folder.
  QVERIFY(QDir::setCurrent(work.path()));
  // The ".." cancels "canais", so the path resolves to work/canal1/ with a trailing slash, even
  // though canais was never created.
  const Places p = quorvi::instancePlaces(QStringLiteral("canais/../canal1"));
  QVERIFY(p.ownFolder);
  const QString folder = work.path() + QStringLiteral("/canal1/");
  QCOMPARE(p.settingsDir, folder);
  QCOMPARE(p.databasePath, folder + QStringLiteral("data.db"));
  QCOMPARE(p.recordingsDir, folder + QStringLiteral("gravacoes/"));
  // Nothing exists under work yet, so preparePlaces must create both the folder and the recordings
  // folder inside it.
  QCOMPARE(quorvi::preparePlaces(p), QString());
  QVERIFY(QFileInfo(p.recordingsDir).isDir());
  QCOMPARE(QFile::permissions(p.settingsDir) & 0x0077, QFile::Permissions());
}

// A second program on the same folder is refused with the holder named; another folder is free,
// and the folder is free again once the holder goes.
void TstPlaces::oneProgramPerFolder() {
  QTemporaryDir a, b;
  QString error;
  // Holding the first lock in a unique_ptr lets reset() destroy it partway through while second
  // stays alive.
  auto first = std::make_unique<quorvi::InstanceLock>();
  QVERIFY2(first->acquire(a.path(), &error), qPrintable(error));
  quorvi::InstanceLock second;
  // The holder is this same process, so the message must name this process's pid.
  QVERIFY(!second.acquire(a.path(), &error));
  QVERIFY2(error.startsWith(QStringLiteral("Outra instância do Quorvi (processo %1) já usa a pasta")
                                .arg(QCoreApplication::applicationPid())),
           qPrintable(error));
  quorvi::InstanceLock other;
  // Locks are per folder, so a different folder can be locked at once.
  QVERIFY2(other.acquire(b.path(), &error), qPrintable(error));
  // Destroying the first lock frees the folder, and second can then take it.
  first.reset();
  QVERIFY2(second.acquire(a.path(), &error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TstPlaces)
#include "tst_places.moc"
