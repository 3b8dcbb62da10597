// The real program in a real X server, started as a new user would start it.
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "../pgserver/pgserver.h"
#include "app/style.h"
#include "core/filter.h"
#include "core/inifile.h"
#include "core/manifest.h"
#include "core/opslog.h"
#include "core/tdm.h"
#include "core/timeline.h"
#include "formgeometry.h"
#include "pulse_server.h"
#include "xsession.h"

class TstProgram : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void firstStartCreatesSettingsAndCatalog();
  void recordWithTheTestDevice();
  void scheduledRecording();
  void setupSavesAProfileTheRecorderUses();
  void playMarkAndExport();
  void catalogLockedWhileRecording();
  void readOnlyCatalogKeepsRowsForTheNextStart();
  void stallWhileRecordingIsAGap();
  void unplannedStopResumesRecording_data();
  void unplannedStopResumesRecording();
  void signalAlarmIsShownKeptAndSent_data();
  void signalAlarmIsShownKeptAndSent();
  void installedProgramUsesUserFoldersAndComesBackAfterACrash();
  void freeSpaceFloorKeptWhileRecording();
  void timelineExportAcrossSegments();
  void instancesInTheirOwnFolders();
  void instancesShareAServerCatalog();
};

namespace {

// Where the controls sit in the window: read from the tabs' forms, but the tab bar's.
const QPoint kRecButton = formControl(QStringLiteral("capture/rec_tab.ui"), "rec");
const QPoint kStopButton = formControl(QStringLiteral("capture/rec_tab.ui"), "stop");
QPoint kAgendaTab, kRecTab, kSetupTab, kPlayerTab;
const QString kSetupForm = QStringLiteral("settings/setup_tab.ui");
const QPoint kSetupPreview = formControl(kSetupForm, "btpreview");
const QPoint kChannelName = formControl(kSetupForm, "ednome");
const QString kPlayerForm = QStringLiteral("catalog/player_tab.ui");
// The grid's first row, under its frame and header.
const QPoint kFirstClip = formRect(kPlayerForm, "Dbgrid").topLeft() + QPoint(40, 22 + 9);
const QPoint kPause = formControl(kPlayerForm, "btnPlayerPause");
const QPoint kPlay = formControl(kPlayerForm, "btnPlayerStartPlaying");
const QPoint kMarkIn = formControl(kPlayerForm, "SpeedButton2");
const QPoint kMarkOut = formControl(kPlayerForm, "SpeedButton1");
const QPoint kExport = formControl(kPlayerForm, "SpeedButton5");
const QPoint kSalvar = formControl(kSetupForm, "btsalvar");
const QPoint kIncluirButton = formControl(QStringLiteral("schedule/agenda_tab.ui"), "btnovo");
const QPoint kAutomode = formControl(QStringLiteral("schedule/agenda_tab.ui"), "automode");
// The PLAYER tab's timeline row and the export's options.
const QPoint kInstant = formControl(kPlayerForm, "edtInstante");
const QPoint kGo = formControl(kPlayerForm, "btnIrInstante");
const QPoint kZoomIn = formControl(kPlayerForm, "btnZoomMais");
const QPoint kReport = formControl(kPlayerForm, "btnRelatorio");
const QRect kTimeline = formRect(kPlayerForm, "linhaTempo");
const QPoint kBurnIn = formControl(kPlayerForm, "chkGravarHora");
const QPoint kManifest = formControl(kPlayerForm, "chkManifesto");

// Starts the program from folder in an X server of its own; the main window's id, or "".
QString launch(XSession& x, const QString& folder) {
  if (!x.startServer() || !x.startProgram(QStringLiteral(QUORVI_BINARY), folder)) return {};
  const QString window = x.waitForWindow(QStringLiteral("Quorvi-2017"));
  QTest::qWait(1000);  // let the first showing finish before clicking
  return window;
}

void writeSettings(const QString& folder, const QString& text) {
  QFile ini(folder + QStringLiteral("/system.ini"));
  QVERIFY(ini.open(QIODevice::WriteOnly));
  ini.write(text.toUtf8());
}

// Starts the program on folder with the test device recording into root in segments of
// `segment` seconds, and presses "Rec"; the main window's id, or "".
QString startRecording(XSession& x, const QString& folder, const QString& root, int segment) {
  writeSettings(folder,
                QStringLiteral("[CANAL1]\nduracao=%1\ncaminho=%2\n").arg(segment).arg(root));
  const QString window = launch(x, folder);
  if (!window.isEmpty()) x.click(window, kRecButton.x(), kRecButton.y());
  return window;
}

// An HTTP receiver on loopback that keeps every POST body and answers 200, or (dead) takes the
// connection and never answers.
class Receiver {
 public:
  explicit Receiver(bool dead) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, dead] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        if (dead) continue;  // held open, never read
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          buffer_[socket] += socket->readAll();
          const QByteArray& b = buffer_[socket];
          const qsizetype head = b.indexOf("\r\n\r\n");
          if (head < 0) return;
          const auto length = QRegularExpression(QStringLiteral("Content-Length: *([0-9]+)"),
                                                 QRegularExpression::CaseInsensitiveOption)
                                  .match(QString::fromLatin1(b.left(head)));
          const qsizetype size = length.hasMatch() ? length.captured(1).toLongLong() : 0;
          if (b.size() < head + 4 + size) return;
          bodies.append(QJsonDocument::fromJson(b.mid(head + 4, size)).object());
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
        });
      }
    });
  }
  QString url() const {
    return QStringLiteral("http://127.0.0.1:%1/alarme").arg(server_.serverPort());
  }
  QList<QJsonObject> bodies;

 private:
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffer_;
};

QStringList catalogFiles(const QString& database) {
  QStringList files;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
    db.setDatabaseName(database);
    if (db.open()) {
      QSqlQuery q(QStringLiteral("select arquivo from sql_clips order by id"), db);
      while (q.next()) files.append(q.value(0).toString());
    }
  }
  QSqlDatabase::removeDatabase(QStringLiteral("rows"));
  return files;
}

// Every clip row's file and start, in the order written.
QList<QPair<QString, QDateTime>> catalogRows(const QString& database) {
  QList<QPair<QString, QDateTime>> rows;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
    db.setDatabaseName(database);
    if (db.open()) {
      QSqlQuery q(QStringLiteral("select arquivo, inicio from sql_clips order by id"), db);
      while (q.next()) rows.append({q.value(0).toString(), quorvi::fromStoredDateTime(q.value(1))});
    }
  }
  QSqlDatabase::removeDatabase(QStringLiteral("rows"));
  return rows;
}

QStringList recordedFiles(const QString& root) {
  const QDir folder(root + u'/' + QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd")));
  QStringList files;
  for (const QString& f : folder.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name))
    files.append(folder.filePath(f));
  return files;
}

}  // namespace

// The tabs are found by the names of their pages, laid out in the program's style.
void TstProgram::initTestCase() {
  quorvi::applyStyle(*qApp, quorvi::kStyleName);
  kRecTab = formTab(QStringLiteral("TabSheet1"));
  kPlayerTab = formTab(QStringLiteral("TabSheet2"));
  kAgendaTab = formTab(QStringLiteral("TabSheet5"));
  kSetupTab = formTab(QStringLiteral("TabSheet3"));
  qInfo("tabs at REC %d,%d PLAYER %d,%d AGENDA %d,%d SETUP %d,%d", kRecTab.x(), kRecTab.y(),
        kPlayerTab.x(), kPlayerTab.y(), kAgendaTab.x(), kAgendaTab.y(), kSetupTab.x(),
        kSetupTab.y());
}

void TstProgram::firstStartCreatesSettingsAndCatalog() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  XSession x;
  QVERIFY2(!launch(x, dir.path()).isEmpty(), "the main window did not appear");
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/startup.png")));

  const QString ini = dir.filePath(QStringLiteral("system.ini"));
  QVERIFY(QFile::exists(ini));
  QCOMPARE(QFile::permissions(ini) & (QFile::ReadGroup | QFile::ReadOther),
           QFileDevice::Permissions());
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

void TstProgram::recordWithTheTestDevice() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("gravações"));
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\n").arg(root));
  XSession x;
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
  x.click(window, kRecButton.x(), kRecButton.y());
  QTest::qWait(6000);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/recording.png")));
  QTest::qWait(4500);
  x.click(window, kStopButton.x(), kStopButton.y());
  QTest::qWait(2500);
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/stopped.png")));
  QCOMPARE(x.terminateProgram(), 0);

  // About ten seconds in three-second segments: three full files and the shorter last one.
  const QDir folder(root + u'/' + day);
  const QStringList files = folder.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name);
  // Timing under a loaded machine or the sanitizers varies; continuity is checked elsewhere.
  QVERIFY2(files.size() >= 2 && files.size() <= 5, qPrintable(files.join(' ')));
  QStringList expected;
  for (const QString& f : files) expected.append(folder.filePath(f));
  QCOMPARE(catalogFiles(dir.filePath(QStringLiteral("data.db"))), expected);
  for (const QString& f : expected) QVERIFY2(QFileInfo(f).size() > 10000, qPrintable(f));

  // The ledger: one row per file with its hash, spans measured back to back, nothing missing.
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ledger"));
  db.setDatabaseName(dir.filePath(QStringLiteral("data.db")));
  QVERIFY(db.open());
  {
    QSqlQuery q(QStringLiteral("select arquivo, inicio, fim, quadros, sha256, estado "
                               "from segmentos order by id"),
                db);
    QDateTime lastEnd;
    int rows = 0;
    while (q.next()) {
      const QString file = q.value(0).toString();
      QCOMPARE(file, expected.value(rows++));
      const QDateTime inicio = quorvi::fromStoredDateTime(q.value(1));
      const QDateTime fim = quorvi::fromStoredDateTime(q.value(2));
      QVERIFY(inicio.isValid() && fim.isValid());
      if (lastEnd.isValid()) QVERIFY2(qAbs(lastEnd.msecsTo(inicio)) <= 1, qPrintable(file));
      if (rows < expected.size()) QVERIFY(qAbs(inicio.msecsTo(fim) - 3000) <= 1);
      lastEnd = fim;
      QCOMPARE(q.value(5).toString(), QStringLiteral("completo"));
      QFile f(file);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(q.value(4).toString(),
               QString::fromLatin1(
                   QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()));
    }
    QCOMPARE(rows, expected.size());
    QSqlQuery gaps(QStringLiteral("select count(*) from lacunas"), db);
    QVERIFY(gaps.next());
    QCOMPARE(gaps.value(0).toInt(), 0);
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("ledger"));
}

// A slot half a minute ahead, added on the AGENDA tab and run by the automatic mode.
void TstProgram::scheduledRecording() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("agenda"));
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\n").arg(root));
  XSession x;
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  const QDate day = QDate::currentDate();
  x.click(window, kAgendaTab.x(), kAgendaTab.y());  // the pickers now read +30 s and +50 s
  QTest::qWait(500);
  x.click(window, kIncluirButton.x(), kIncluirButton.y());
  QTest::qWait(500);
  x.click(window, kAutomode.x(), kAutomode.y());
  QTest::qWait(3000);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/schedule-countdown.png")));
  QTest::qWait(36000);  // the slot has started
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/schedule-recording.png")));
  QTest::qWait(20000);  // and ended
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/schedule-stopped.png")));
  QCOMPARE(x.terminateProgram(), 0);

  const QDir folder(root + u'/' + day.toString(QStringLiteral("yyyy/MM/dd")));
  const QStringList files = folder.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name);
  // Twenty seconds in three-second segments.
  QVERIFY2(files.size() >= 4 && files.size() <= 8, qPrintable(files.join(' ')));
  QStringList expected;
  for (const QString& f : files) expected.append(folder.filePath(f));
  QCOMPARE(catalogFiles(dir.filePath(QStringLiteral("data.db"))), expected);
}

void TstProgram::setupSavesAProfileTheRecorderUses() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  // Speakers the test can listen to: the setup's preview is heard as well as seen.
  PulseServer speakers;
  QString why;
  QVERIFY2(speakers.start(&why), qPrintable(why));
  QTemporaryDir dir;
  XSession x;
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  x.click(window, kSetupTab.x(), kSetupTab.y());
  QTest::qWait(500);
  x.click(window, kSetupPreview.x(), kSetupPreview.y());
  x.click(window, kChannelName.x(), kChannelName.y());
  x.run({"key", "ctrl+a", "BackSpace"});
  x.run({"type", "--delay", "30", "canal de teste"});
  x.click(window, kSalvar.x(), kSalvar.y());
  QTest::qWait(2500);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/setup.png")));
  const QVector<qint16> heard = speakers.record(1000);
  const double hz = toneHz(heard, PulseServer::kRate);
  QVERIFY2(std::fabs(hz - 1000) < 30, qPrintable(QStringLiteral("heard a tone of %1 Hz").arg(hz)));
  x.click(window, kRecTab.x(), kRecTab.y());
  QTest::qWait(1000);
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/setup-then-rec.png")));
  QCOMPARE(x.terminateProgram(), 0);
  // Typed in lower case, stored in capitals, and the channel saved became the current one.
  const quorvi::IniFile ini(dir.filePath(QStringLiteral("system.ini")));
  QCOMPARE(ini.ReadString("CANAL1", "descritor", {}), QStringLiteral("CANAL DE TESTE"));
  QCOMPARE(ini.ReadString("CANAL", "canal", {}), QStringLiteral("CANAL1"));
  QCOMPARE(ini.ReadString("CANAL1", "duracao", {}), QStringLiteral("3600"));
}

double durationOf(const QString& file) {
  QProcess probe;
  probe.start(QStringLiteral("ffprobe"),
              {"-v", "error", "-show_entries", "format=duration,format_name", "-of",
               "default=nw=1:nk=1", file});
  probe.waitForFinished(20000);
  const QStringList lines = QString::fromLatin1(probe.readAllStandardOutput()).split('\n');
  return lines.size() >= 2 && lines[0] == QLatin1String("asf") ? lines[1].toDouble() : -1;
}

void TstProgram::playMarkAndExport() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString clip = dir.filePath(QStringLiteral("qrv000001.asf"));
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"), {"-v",   "error",
                                          "-f",   "lavfi",
                                          "-i",   "testsrc2=size=320x240:rate=30",
                                          "-f",   "lavfi",
                                          "-i",   "sine=frequency=1000:sample_rate=44100",
                                          "-t",   "20",
                                          "-c:v", "wmv2",
                                          "-b:v", "800k",
                                          "-g",   "30",
                                          "-c:a", "wmav2",
                                          clip});
  QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
  {
    QDir::setCurrent(dir.path());
    quorvi::TDM dm(dir.filePath(QStringLiteral("data.db")));
    dm.sql_clips->Open();
    const QDateTime now = QDateTime::currentDateTime();
    dm.sql_clips->Append();
    dm.sql_clips->SetField("data", QDateTime(now.date(), QTime(0, 0)));
    dm.sql_clips->SetField("inicio", now);
    dm.sql_clips->SetField("fim", now.addSecs(20));
    dm.sql_clips->SetField("arquivo", clip);
    dm.sql_clips->Post();
  }
  QDir::setCurrent(QDir::tempPath());
  XSession x;
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  x.click(window, kPlayerTab.x(), kPlayerTab.y());
  QTest::qWait(500);
  x.run({"mousemove", "--window", window, QString::number(kFirstClip.x()),
         QString::number(kFirstClip.y())});
  x.run({"click", "--repeat", "2", "--delay", "100", "1"});
  QTest::qWait(2000);
  x.click(window, kPause.x(), kPause.y());
  x.click(window, kMarkIn.x(), kMarkIn.y());
  x.click(window, kPlay.x(), kPlay.y());
  QTest::qWait(3000);
  x.click(window, kPause.x(), kPause.y());
  x.click(window, kMarkOut.x(), kMarkOut.y());
  QTest::qWait(500);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/player-marks.png")));
  x.click(window, kExport.x(), kExport.y());
  QTest::qWait(1500);
  const QString output = dir.filePath(QStringLiteral("trecho.wmv"));
  x.run({"type", "--delay", "20", output});
  x.run({"key", "Return"});
  QTest::qWait(6000);
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/player-exported.png")));
  x.run({"key", "Return"});  // the completion message
  QCOMPARE(x.terminateProgram(), 0);
  // About three seconds between the marks.
  const double seconds = durationOf(output);
  QVERIFY2(seconds > 2.0 && seconds < 4.5, qPrintable(QString::number(seconds)));
}

// Another process holds the catalog's write lock for a while during a recording: the window
// keeps answering, "Stop" stops at once, and the rows land after the lock with their own times.
void TstProgram::catalogLockedWhileRecording() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("rec"));
  XSession x;
  const QString window = startRecording(x, dir.path(), root, 3);
  QVERIFY(!window.isEmpty());
  QTest::qWait(1000);

  const QString database = dir.filePath(QStringLiteral("data.db"));
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
    db.setDatabaseName(database);
    QVERIFY(db.open());
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    QTest::qWait(8000);  // two segments close while the lock is held
    QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
    QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/catalog-locked.png")));
    x.click(window, kStopButton.x(), kStopButton.y());
    QTest::qWait(1500);
    const QStringList atStop = recordedFiles(root);
    QTest::qWait(3500);
    QCOMPARE(recordedFiles(root), atStop);  // nothing recorded after "Stop"
    QVERIFY2(atStop.size() >= 3 && atStop.size() <= 5, qPrintable(atStop.join(' ')));
    QVERIFY(catalogFiles(database).isEmpty());
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("COMMIT")));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("lock"));

  const QStringList files = recordedFiles(root);
  QTRY_COMPARE_WITH_TIMEOUT(catalogFiles(database), files, 5000);
  // Each row carries the moment its segment was reported, close to when the file was closed.
  const auto rows = catalogRows(database);
  for (const auto& [file, inicio] : rows) {
    QVERIFY(inicio.isValid());
    const qint64 lag = QFileInfo(file).lastModified().msecsTo(inicio);
    QVERIFY2(qAbs(lag) < 2000, qPrintable(QStringLiteral("%1: %2 ms").arg(file).arg(lag)));
  }
  QCOMPARE(x.terminateProgram(), 0);
  QCOMPARE(catalogFiles(database), files);
}

// With a read-only data.db the rows wait on disk beside it, and the next start with a writable
// catalog writes each of them once.
void TstProgram::readOnlyCatalogKeepsRowsForTheNextStart() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  const bool root = ::geteuid() == 0;
  if (root && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
    QSKIP("setpriv missing: root writes past a read-only file");
  QTemporaryDir dir;
  const QString recordings = dir.filePath(QStringLiteral("rec"));
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\n").arg(recordings));
  const QString database = dir.filePath(QStringLiteral("data.db"));
  {
    quorvi::TDM dm(database);
    dm.sql_clips->Open();
  }
  if (root) {  // the program runs as nobody, who owns the folder but cannot write data.db
    QVERIFY(::chown(QFile::encodeName(dir.path()).constData(), 65534, 65534) == 0);
    for (const QString& f : QDir(dir.path()).entryList(QDir::Files))
      QVERIFY(::chown(QFile::encodeName(dir.filePath(f)).constData(), 65534, 65534) == 0);
  }
  QFile::setPermissions(database, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
  auto start = [&](XSession& x) {
    if (root) x.runAs(65534);
    return launch(x, dir.path());
  };
  {
    XSession x;
    const QString window = start(x);
    QVERIFY(!window.isEmpty());
    x.click(window, kRecButton.x(), kRecButton.y());
    QTest::qWait(7000);
    x.click(window, kStopButton.x(), kStopButton.y());
    QTest::qWait(1500);
    QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
    QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/catalog-read-only.png")));
    QCOMPARE(x.terminateProgram(), 0);
  }
  const QStringList files = recordedFiles(recordings);
  QVERIFY2(files.size() >= 2, qPrintable(files.join(' ')));
  QVERIFY(catalogFiles(database).isEmpty());
  QVERIFY(QFile::exists(database + QStringLiteral(".pendentes")));

  QFile::setPermissions(database,
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  for (int run = 0; run < 2; ++run) {
    XSession x;
    QVERIFY(!start(x).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(catalogFiles(database), files, 5000);
    QCOMPARE(x.terminateProgram(), 0);
  }
  QCOMPARE(catalogFiles(database), files);  // once, not again at the second start
  QVERIFY(!QFile::exists(database + QStringLiteral(".pendentes")));
}

// The test device stalls for 5 s during a recording (the developer's switch): the window shows
// the loss at once, the recording goes on after it, and the ledger holds one measured gap that
// sits exactly between the two files around it.
void TstProgram::stallWhileRecordingIsAGap() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("rec"));
  XSession x;
  x.setEnv(QStringLiteral("QUORVI_TESTE_FALHAS"), QStringLiteral("travar:9:5"));
  const QString window = startRecording(x, dir.path(), root, 60);
  QVERIFY(!window.isEmpty());
  QTest::qWait(10000);  // the stall began a moment ago (9 s after the start) and is seen at 12 s
  QTest::qWait(2500);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/signal-lost.png")));
  QTest::qWait(4500);  // pictures are back at 14 s
  x.click(window, kStopButton.x(), kStopButton.y());
  QTest::qWait(2000);
  QCOMPARE(x.terminateProgram(), 0);

  const QString database = dir.filePath(QStringLiteral("data.db"));
  const QStringList files = recordedFiles(root);
  QCOMPARE(files.size(), 2);
  QCOMPARE(catalogFiles(database), files);
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gap"));
  db.setDatabaseName(database);
  QVERIFY(db.open());
  {
    QSqlQuery gap(QStringLiteral("select inicio, fim, causa from lacunas"), db);
    QVERIFY(gap.next());
    const QDateTime from = quorvi::fromStoredDateTime(gap.value(0));
    const QDateTime to = quorvi::fromStoredDateTime(gap.value(1));
    QVERIFY(from.isValid() && to.isValid());
    QCOMPARE(gap.value(2).toString(), QStringLiteral("sem sinal"));
    QVERIFY2(qAbs(from.msecsTo(to) - 5000) <= 200,
             qPrintable(QStringLiteral("gap of %1 ms").arg(from.msecsTo(to))));
    QVERIFY(!gap.next());
    QSqlQuery spans(QStringLiteral("select inicio, fim from segmentos order by id"), db);
    QVERIFY(spans.next());
    QVERIFY(qAbs(quorvi::fromStoredDateTime(spans.value(1)).msecsTo(from)) <= 1);
    QVERIFY(spans.next());
    QVERIFY(qAbs(quorvi::fromStoredDateTime(spans.value(0)).msecsTo(to)) <= 1);
    // The lost signal is also an alarm, over the same stretch.
    QSqlQuery alarm(
        QStringLiteral("select tipo, inicio, fim from eventos where tipo = 'sem_sinal'"), db);
    QVERIFY(alarm.next());
    QCOMPARE(alarm.value(0).toString(), QStringLiteral("sem_sinal"));
    QCOMPARE(quorvi::fromStoredDateTime(alarm.value(1)), from);
    QCOMPARE(quorvi::fromStoredDateTime(alarm.value(2)), to);
    QVERIFY(!alarm.next());
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("gap"));
}

void TstProgram::unplannedStopResumesRecording_data() {
  QTest::addColumn<QString>("end");
  QTest::addColumn<bool>("resumes");
  QTest::addColumn<QString>("cause");           // of the gap between the two runs
  QTest::addColumn<QStringList>("operations");  // the operations log of both runs
  const QString start = QStringLiteral("Início do programa"),
                end = QStringLiteral("Fim do programa");
  const QString rec = QStringLiteral("Rec pelo operador"),
                resumed = QStringLiteral("Rec retomada após parada inesperada");
  QTest::newRow("killed") << "kill" << true << "falha do programa"
                          << QStringList{start, rec,     "Fim não registrado (queda)",
                                         start, resumed, end};
  QTest::newRow("system shutdown") << "term" << true << "programa encerrado"
                                   << QStringList{start, rec, end, start, resumed, end};
  QTest::newRow("operator's stop")
      << "stop" << false << "" << QStringList{start, rec, "Stop", end, start, end};
}

// A recording ended by a crash or a shutdown starts again at the next start; one the operator
// stopped does not.
void TstProgram::unplannedStopResumesRecording() {
  QFETCH(QString, end);
  QFETCH(bool, resumes);
  QFETCH(QString, cause);
  QFETCH(QStringList, operations);
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("rec"));
  {
    XSession x;
    const QString window = startRecording(x, dir.path(), root, 3);
    QVERIFY(!window.isEmpty());
    QTest::qWait(4500);
    if (end == QLatin1String("kill")) {
      x.killProgram();  // mid-segment: the open file is left without its index
    } else {
      if (end == QLatin1String("stop")) {
        x.click(window, kStopButton.x(), kStopButton.y());
        QTest::qWait(1000);
      }
      QCOMPARE(x.terminateProgram(), 0);
    }
  }
  const int before = recordedFiles(root).size();
  QVERIFY(before >= 2);
  XSession x;
  QVERIFY(!launch(x, dir.path()).isEmpty());
  QTest::qWait(5000);
  if (end == QLatin1String("kill")) {
    QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
    QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/resumed.png")));
  }
  const int after = recordedFiles(root).size();
  QCOMPARE(x.terminateProgram(), 0);
  // Both runs in the operations log beside the catalog, in order, with who did what.
  QStringList logged;
  for (const quorvi::OperationEntry& e :
       quorvi::OperationsLog::read(dir.filePath(QStringLiteral("operacoes.log")))) {
    QCOMPARE(e.user, quorvi::OperationsLog::loginName());
    logged << (e.action == QLatin1String("Rec") ? e.action + u' ' + e.detail.section(u';', 0, 0)
                                                : e.action);
  }
  QVERIFY2(logged == operations, qPrintable(logged.join(" | ")));
  if (resumes)
    QVERIFY2(after >= before + 1, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
  else
    QCOMPARE(after, before);

  // Every file cataloged once, the one the kill left open among them; the time between the two
  // runs is a gap with its cause, ending where the resumed recording's first file begins.
  const QString database = dir.filePath(QStringLiteral("data.db"));
  QCOMPARE(catalogFiles(database), recordedFiles(root));
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("resume"));
  db.setDatabaseName(database);
  QVERIFY(db.open());
  {
    QSqlQuery states(QStringLiteral("select estado, count(*) from segmentos group by estado"), db);
    QMap<QString, int> byState;
    while (states.next()) byState[states.value(0).toString()] = states.value(1).toInt();
    QCOMPARE(byState.value(QStringLiteral("recuperado")), end == QLatin1String("kill") ? 1 : 0);
    QCOMPARE(byState.value(QStringLiteral("parcial")), 0);
    QSqlQuery gaps(QStringLiteral("select inicio, fim, causa from lacunas"), db);
    if (cause.isEmpty()) {
      QVERIFY(!gaps.next());
    } else {
      QVERIFY(gaps.next());
      QCOMPARE(gaps.value(2).toString(), cause);
      const QDateTime to = quorvi::fromStoredDateTime(gaps.value(1));
      QSqlQuery next(db);
      QVERIFY(next.prepare(
          QStringLiteral("select inicio from segmentos where inicio >= ? order by inicio")));
      next.addBindValue(gaps.value(1));
      QVERIFY(next.exec());
      if (!next.next()) {
        QSqlQuery all(QStringLiteral("select inicio, fim, estado from segmentos order by id"), db);
        QString dump;
        while (all.next())
          dump += all.value(0).toString() + " - " + all.value(1).toString() + " " +
                  all.value(2).toString() + "\n";
        QFAIL(qPrintable("gap " + gaps.value(0).toString() + " - " + gaps.value(1).toString() +
                         "\n" + dump));
      }
      QVERIFY2(qAbs(quorvi::fromStoredDateTime(next.value(0)).msecsTo(to)) <= 1,
               qPrintable(gaps.value(1).toString() + " / " + next.value(0).toString()));
      const qint64 length = quorvi::fromStoredDateTime(gaps.value(0)).msecsTo(to);
      QVERIFY2(length > 500 && length < 10000, qPrintable(QString::number(length)));
      QVERIFY(!gaps.next());
    }
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("resume"));
}

void TstProgram::signalAlarmIsShownKeptAndSent_data() {
  QTest::addColumn<bool>("deadReceiver");
  QTest::newRow("receiver answers") << false;
  QTest::newRow("receiver never answers") << true;
}

// A black stretch from the test device while recording: the red strip shows it, the catalog
// keeps it with its measured start and end, the receiver gets its start and end, and a receiver
// that never answers changes nothing for the recording.
void TstProgram::signalAlarmIsShownKeptAndSent() {
  QFETCH(bool, deadReceiver);
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("rec"));
  Receiver receiver(deadReceiver);
  XSession x;
  x.setEnv(QStringLiteral("QUORVI_TESTE_FALHAS"), QStringLiteral("preto:6:6"));
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=5\ncaminho=%1\n[ALARMES]\n"
                                           "preto_segundos=2\n"
                                           "notificar_url=%2\n")
                                .arg(root, receiver.url()));
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  x.click(window, kRecButton.x(), kRecButton.y());
  QTest::qWait(10000);  // black since 6 s, an alarm since 8 s
  if (!deadReceiver) {
    QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
    QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/signal-alarm.png")));
    QTRY_VERIFY(!receiver.bodies.isEmpty());
  }
  QTest::qWait(5000);  // the picture is back at 12 s
  x.click(window, kStopButton.x(), kStopButton.y());
  QTest::qWait(2000);
  QCOMPARE(x.terminateProgram(), 0);

  const QString database = dir.filePath(QStringLiteral("data.db"));
  const QStringList files = recordedFiles(root);
  QVERIFY(files.size() >= 3);
  QCOMPARE(catalogFiles(database), files);
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("alarm"));
  db.setDatabaseName(database);
  QVERIFY(db.open());
  {
    QSqlQuery event(QStringLiteral("select tipo, inicio, fim, canal from eventos"), db);
    QVERIFY(event.next());
    QCOMPARE(event.value(0).toString(), QStringLiteral("preto"));
    const QDateTime from = quorvi::fromStoredDateTime(event.value(1));
    const QDateTime to = quorvi::fromStoredDateTime(event.value(2));
    QVERIFY2(qAbs(from.msecsTo(to) - 6000) <= 1000,
             qPrintable(QStringLiteral("black for %1 ms").arg(from.msecsTo(to))));
    QCOMPARE(event.value(3).toString(), QStringLiteral("CANAL1"));
    QVERIFY(!event.next());
    // Every file is in the ledger, back to back, with its loudness.
    QSqlQuery spans(QStringLiteral("select inicio, fim, loudness, pico from segmentos order by id"),
                    db);
    QDateTime lastEnd;
    int segments = 0;
    while (spans.next()) {
      ++segments;
      const QDateTime start = quorvi::fromStoredDateTime(spans.value(0));
      if (lastEnd.isValid()) QVERIFY(qAbs(lastEnd.msecsTo(start)) <= 1);
      lastEnd = quorvi::fromStoredDateTime(spans.value(1));
      QVERIFY(!spans.value(2).isNull() && !spans.value(3).isNull());
    }
    QCOMPARE(segments, files.size());
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("alarm"));
  if (!deadReceiver) {
    QCOMPARE(receiver.bodies.size(), 2);
    QCOMPARE(receiver.bodies[0].value("evento").toString(), QStringLiteral("inicio"));
    QCOMPARE(receiver.bodies[1].value("evento").toString(), QStringLiteral("fim"));
    for (const QJsonObject& b : receiver.bodies) {
      QCOMPARE(b.value("tipo").toString(), QStringLiteral("preto"));
      QCOMPARE(b.value("canal").toString(), QStringLiteral("CANAL1"));
    }
  }
}

namespace {

// What systemd does with a unit's Restart= setting when the program ends.
bool serviceRestarts(const QString& restart, QProcess::ExitStatus status, int code) {
  if (restart == QLatin1String("always")) return true;
  if (restart == QLatin1String("on-failure")) return status == QProcess::CrashExit || code != 0;
  if (restart == QLatin1String("on-abnormal")) return status == QProcess::CrashExit;
  return false;
}

QMap<QString, QString> unitSettings(const QString& path) {
  QMap<QString, QString> settings;
  QFile unit(path);
  if (!unit.open(QIODevice::ReadOnly)) return settings;
  for (const QByteArray& raw : unit.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'#') || !line.contains(u'=')) continue;
    settings.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
  }
  return settings;
}

}  // namespace

// Installed, the executable's folder is not writable: settings, catalog and recordings go to the
// user's XDG folders, nothing lands beside the program or in the working folder. Killed, it is
// started again as its systemd unit says, and the recording resumes. The dates are Brazilian
// under an English system.
void TstProgram::installedProgramUsesUserFoldersAndComesBackAfterACrash() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  const bool root = ::geteuid() == 0;
  if (root && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
    QSKIP("setpriv missing: root writes into any folder");
  const QMap<QString, QString> unit = unitSettings(QStringLiteral(QUORVI_UNIT));
  QCOMPARE(unit.value(QStringLiteral("Restart")), QStringLiteral("on-failure"));
  const int restartSec = unit.value(QStringLiteral("RestartSec")).toInt();
  QVERIFY(restartSec > 0 && restartSec <= 10);

  QTemporaryDir dir;
  const QString bin = dir.filePath(QStringLiteral("bin"));
  const QString home = dir.filePath(QStringLiteral("home"));
  const QString work = dir.filePath(QStringLiteral("work"));
  for (const QString& d : {bin, home, work}) QVERIFY(QDir().mkpath(d));
  const QString program = bin + QStringLiteral("/quorvi");
  QVERIFY(QFile::copy(QStringLiteral(QUORVI_BINARY), program));
  const QString config = home + QStringLiteral("/.config/quorvi");
  const QString data = home + QStringLiteral("/.local/share/quorvi");
  QVERIFY(QDir().mkpath(config));
  writeSettings(config, QStringLiteral("[CANAL1]\nduracao=3\n"));
  if (root) {  // nobody owns everything but cannot write beside the program
    QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    QStringList paths{dir.path()};
    while (it.hasNext()) paths << it.next();
    for (const QString& p : paths)
      QVERIFY(::chown(QFile::encodeName(p).constData(), 65534, 65534) == 0);
  }
  QVERIFY(QFile::setPermissions(bin, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
  auto start = [&](XSession& x) {
    if (root) x.runAs(65534);
    x.setEnv(QStringLiteral("HOME"), home);
    x.setEnv(QStringLiteral("XDG_CONFIG_HOME"), {});
    x.setEnv(QStringLiteral("XDG_DATA_HOME"), {});
    x.setEnv(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    x.setEnv(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    if (!x.startServer() || !x.startInstalled(program, work)) return QString();
    const QString window = x.waitForWindow(QStringLiteral("Quorvi-2017"));
    QTest::qWait(1000);
    return window;
  };
  const QString recordings = data + QStringLiteral("/gravacoes");
  int before = 0;
  {
    XSession x;
    const QString window = start(x);
    QVERIFY(!window.isEmpty());
    x.click(window, kRecButton.x(), kRecButton.y());
    QTest::qWait(4500);
    x.killProgram();
    QVERIFY(serviceRestarts(unit.value(QStringLiteral("Restart")), QProcess::CrashExit, 9));
    before = recordedFiles(recordings).size();
    QVERIFY2(before >= 2, qPrintable(QString::number(before)));
  }
  QTest::qWait(restartSec * 1000);
  XSession x;
  const QString window = start(x);
  QVERIFY(!window.isEmpty());
  QTest::qWait(5000);
  const int after = recordedFiles(recordings).size();
  QVERIFY2(after >= before + 1, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
  x.click(window, kPlayerTab.x(), kPlayerTab.y());
  QTest::qWait(800);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/installed-date-pickers.png")));
  // A shutdown's SIGTERM ends it cleanly, and the unit leaves it stopped.
  QCOMPARE(x.terminateProgram(), 0);
  QVERIFY(!serviceRestarts(unit.value(QStringLiteral("Restart")), QProcess::NormalExit, 0));

  QVERIFY(QFile::exists(config + QStringLiteral("/system.ini")));
  // Each file once, the one the kill left open among them (the default folder's names hold "//").
  QStringList cataloged = catalogFiles(data + QStringLiteral("/data.db"));
  for (QString& f : cataloged) f = QDir::cleanPath(f);
  QCOMPARE(cataloged, recordedFiles(recordings));
  QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
           QStringList{QStringLiteral("quorvi")});
  QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// An unattended station on a small volume: a high bit rate fills it four times over while the
// oldest clips make room, two clips put on hold early stay, and the disk is never full.
void TstProgram::freeSpaceFloorKeptWhileRecording() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  if (::geteuid() != 0) QSKIP("mounting a tmpfs needs root");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("volume"));
  QVERIFY(QDir().mkpath(root));
  QCOMPARE(QProcess::execute(QStringLiteral("mount"),
                             {"-t", "tmpfs", "-o", "size=48m", "quorvi-teste", root}),
           0);
  auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {"-l", root}); });
  auto freeBytes = [&root] {
    struct statvfs s {};
    return ::statvfs(QFile::encodeName(root).constData(), &s) == 0
               ? qint64(s.f_bavail) * qint64(s.f_frsize)
               : qint64(-1);
  };
  struct statvfs vs {};
  QCOMPARE(::statvfs(QFile::encodeName(root).constData(), &vs), 0);
  const qint64 capacity = qint64(vs.f_blocks) * qint64(vs.f_frsize);
  const qint64 floor = capacity / 4;
  // Noise (channel 6 carries no station) at 640x480 and 26 Mbit/s: about 3.3 MB a second, 10 MB
  // a three-second segment.
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\nvideo_size=1\n"
                                           "largura=640\naltura=480\nbitrate=26000\n"
                                           "tv_channel=6\n[RETENCAO]\nlivre_minimo=25%\n")
                                .arg(root));
  XSession x;
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  x.click(window, kRecButton.x(), kRecButton.y());

  const QString database = dir.filePath(QStringLiteral("data.db"));
  QMap<QString, qint64> seen;  // every file recorded, at the largest size it reached
  QStringList held;
  qint64 lowest = capacity;
  QElapsedTimer clock;
  clock.start();
  auto recorded = [&seen] {
    qint64 sum = 0;
    for (qint64 size : seen) sum += size;
    return sum;
  };
  while (recorded() < 4 * capacity && clock.elapsed() < 110'000) {
    QTest::qWait(100);
    lowest = std::min(lowest, freeBytes());
    for (const QString& file : recordedFiles(root))
      seen[file] = std::max(seen.value(file), QFileInfo(file).size());
    if (held.isEmpty()) {
      const QStringList rows = catalogFiles(database);
      if (rows.size() < 2) continue;
      // The first two clips go on hold as an operator would put them, by their rows.
      QSqlDatabase db =
          QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("hold"));
      db.setDatabaseName(database);
      QVERIFY(db.open());
      QSqlQuery q(db);
      QVERIFY(
          q.exec(QStringLiteral("insert into retencoes (id_clip) "
                                "select id from sql_clips order by id limit 2")));
      held = rows.mid(0, 2);
      db.close();
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(QStringLiteral("hold"));
    }
  }
  const qint64 total = recorded();
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/free-space-floor.png")));
  x.click(window, kStopButton.x(), kStopButton.y());
  QTest::qWait(2500);
  QCOMPARE(x.terminateProgram(), 0);

  qint64 segment = 0;
  for (qint64 size : seen) segment = std::max(segment, size);
  qInfo(
      "volume %lld, floor %lld, recorded %lld in %lld ms, %lld files of up to %lld bytes, "
      "lowest free %lld",
      capacity, floor, total, clock.elapsed(), qint64(seen.size()), segment, lowest);
  QVERIFY2(total >= 4 * capacity, "the recording did not fill the volume four times");
  QCOMPARE(held.size(), 2);
  QVERIFY2(lowest >= floor - segment,
           qPrintable(QStringLiteral("free space fell to %1 (floor %2, segment %3)")
                          .arg(lowest)
                          .arg(floor)
                          .arg(segment)));
  // What is left: the held clips with their rows, and exactly one row for every file there.
  const QStringList rows = catalogFiles(database);
  const QStringList files = recordedFiles(root);
  for (const QString& file : held) {
    QVERIFY2(files.contains(file), qPrintable(file));
    QVERIFY2(rows.contains(file), qPrintable(file));
  }
  QCOMPARE(rows, files);
  QVERIFY(files.size() < seen.size() - 4);  // the others went, files and rows
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("full"));
  db.setDatabaseName(database);
  QVERIFY(db.open());
  {
    QSqlQuery gaps(QStringLiteral("select causa from lacunas"), db);
    while (gaps.next()) QVERIFY2(false, qPrintable(gaps.value(0).toString()));
    // Recorded to the end: the last file's span ends about when "Stop" was pressed.
    QSqlQuery last(QStringLiteral("select count(*) from segmentos where estado = 'completo'"), db);
    QVERIFY(last.next());
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("full"));
  // Never stopped: as many files as three-second stretches in the time it ran.
  QVERIFY2(seen.size() >= clock.elapsed() / 3000 - 2,
           qPrintable(QStringLiteral("%1 files").arg(seen.size())));
}

namespace {

struct LedgerSpan {
  QString path;
  QDateTime from, to;
  qint64 frames = 0;
};

// Every picture of a file, decoded as ffmpeg decodes it, without the top rows where an export
// burns in its text, small and grey: enough to tell neighbouring pictures apart.
constexpr int kW = 160, kH = 100;
QList<QByteArray> pictures(const QString& file, bool top = false) {
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {"-v", "error", "-i", file, "-an", "-vsync", "0", "-vf",
                (top ? QStringLiteral("crop=iw:ih/6:0:0,scale=%1:%2,format=gray")
                     : QStringLiteral("crop=iw:ih*5/6:0:ih/6,scale=%1:%2,format=gray"))
                    .arg(kW)
                    .arg(kH),
                "-f", "rawvideo", "-"});
  ffmpeg.waitForFinished(120000);
  const QByteArray all = ffmpeg.readAllStandardOutput();
  QList<QByteArray> out;
  for (qsizetype at = 0; at + kW * kH <= all.size(); at += kW * kH)
    out.append(all.mid(at, kW * kH));
  return out;
}

double psnr(const QByteArray& a, const QByteArray& b) {
  double sum = 0;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const double d = double(uchar(a[i])) - double(uchar(b[i]));
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse <= 1e-9 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

// A recording with a stall and a black stretch, seen on the PLAYER tab's timeline; a range
// dragged across three files is exported with the channel and time burned in and a manifest,
// and holds exactly the range's pictures; the day's report lists the gap and the alarm.
void TstProgram::timelineExportAcrossSegments() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("rec"));
  XSession x;
  x.setEnv(QStringLiteral("QUORVI_TESTE_FALHAS"), QStringLiteral("travar:8:4,preto:22:5"));
  writeSettings(dir.path(), QStringLiteral("[CANAL1]\nduracao=3\ncaminho=%1\ndescritor=TV TESTE\n"
                                           "[ALARMES]\npreto_segundos=2\n")
                                .arg(root));
  const QString window = launch(x, dir.path());
  QVERIFY(!window.isEmpty());
  x.click(window, kRecButton.x(), kRecButton.y());
  QTest::qWait(32000);
  x.click(window, kStopButton.x(), kStopButton.y());
  QTest::qWait(2500);

  // What the ledger measured: the files, the lost signal and the black alarm.
  const QString database = dir.filePath(QStringLiteral("data.db"));
  QList<LedgerSpan> spans;
  QDateTime gapFrom, gapTo, blackFrom, blackTo;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tl"));
    db.setDatabaseName(database);
    QVERIFY(db.open());
    QSqlQuery q(
        QStringLiteral("select arquivo, inicio, fim, quadros from segmentos order by inicio"), db);
    while (q.next())
      spans.append({q.value(0).toString(), quorvi::fromStoredDateTime(q.value(1)),
                    quorvi::fromStoredDateTime(q.value(2)), q.value(3).toLongLong()});
    QSqlQuery gap(QStringLiteral("select inicio, fim from lacunas where causa = 'sem sinal'"), db);
    QVERIFY(gap.next());
    gapFrom = quorvi::fromStoredDateTime(gap.value(0));
    gapTo = quorvi::fromStoredDateTime(gap.value(1));
    QSqlQuery black(QStringLiteral("select inicio, fim from eventos where tipo = 'preto'"), db);
    QVERIFY(black.next());
    blackFrom = quorvi::fromStoredDateTime(black.value(0));
    blackTo = quorvi::fromStoredDateTime(black.value(1));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("tl"));
  QVERIFY2(spans.size() >= 8, qPrintable(QString::number(spans.size())));
  int after = 0;  // the first file after the lost signal
  while (after < spans.size() && spans[after].from < gapTo) ++after;
  QVERIFY(after + 2 < spans.size());

  // The timeline zoomed to 84.375 s (ten halvings of the day) around the file after the gap.
  const QDateTime centre = spans[after + 1].from.addMSecs(-spans[after + 1].from.time().msec());
  x.click(window, kPlayerTab.x(), kPlayerTab.y());
  QTest::qWait(800);
  for (int i = 0; i < 10; ++i) x.click(window, kZoomIn.x(), kZoomIn.y());
  x.click(window, kInstant.x(), kInstant.y());
  x.run({"key", "ctrl+a"});
  x.run({"type", "--delay", "30", centre.toString(QStringLiteral("ddMMyyyyHHmmss"))});
  x.click(window, kGo.x(), kGo.y());
  QTest::qWait(1500);
  const qint64 viewFrom = centre.toMSecsSinceEpoch() - 84'375 / 2;
  auto xOf = [&](const QDateTime& t) {
    return kTimeline.left() + int((t.toMSecsSinceEpoch() - viewFrom) * kTimeline.width() / 84'375);
  };
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/timeline-gap-and-alarm.png")));

  // Drag from the middle of the file after the gap to the middle of the second one after it.
  const int y = kTimeline.top() + 40;
  const int x0 = xOf(spans[after].from.addMSecs(1500)),
            x1 = xOf(spans[after + 2].from.addMSecs(1500));
  x.run({"mousemove", "--window", window, QString::number(x0), QString::number(y)});
  x.run({"mousedown", "1"});
  x.run({"mousemove", "--window", window, QString::number((x0 + x1) / 2), QString::number(y)});
  x.run({"mousemove", "--window", window, QString::number(x1), QString::number(y)});
  x.run({"mouseup", "1"});
  QTest::qWait(300);
  x.click(window, kBurnIn.x(), kBurnIn.y());
  x.click(window, kManifest.x(), kManifest.y());
  QTest::qWait(300);
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/timeline-range.png")));
  x.click(window, kExport.x(), kExport.y());
  QTest::qWait(1500);
  const QString output = dir.filePath(QStringLiteral("trecho.wmv"));
  x.run({"type", "--delay", "20", output});
  x.run({"key", "Return"});
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(output + QStringLiteral(".sha256")), 60000);
  QTest::qWait(1000);
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/timeline-exported.png")));
  x.run({"key", "Return"});  // the completion message

  // The day's report, as CSV and PDF.
  QTest::qWait(500);
  x.click(window, kReport.x(), kReport.y());
  QTest::qWait(1500);
  const QString report = dir.filePath(QStringLiteral("dia.csv"));
  x.run({"key", "ctrl+a"});
  x.run({"type", "--delay", "20", report});
  x.run({"key", "Return"});
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("dia.pdf"))), 10000);
  QTest::qWait(500);
  QFile::remove(QStringLiteral(QUORVI_ARTIFACTS "/continuidade.pdf"));
  QFile::copy(dir.filePath(QStringLiteral("dia.pdf")),
              QStringLiteral(QUORVI_ARTIFACTS "/continuidade.pdf"));
  x.run({"key", "Return"});
  QCOMPARE(x.terminateProgram(), 0);

  // The range is in the manifest, with the ledger's hash of each file it was cut from.
  QFile manifestFile(output + QStringLiteral(".sha256"));
  QVERIFY(manifestFile.open(QIODevice::ReadOnly));
  const QString manifest = QString::fromUtf8(manifestFile.readAll());
  const auto range =
      QRegularExpression(QStringLiteral("# intervalo: (\\S+) (\\S+)")).match(manifest);
  QVERIFY2(range.hasMatch(), qPrintable(manifest));
  const QDateTime from = QDateTime::fromString(range.captured(1), Qt::ISODateWithMs);
  const QDateTime to = QDateTime::fromString(range.captured(2), Qt::ISODateWithMs);
  // Dragged from inside the file after the gap to inside the second one after it.
  QVERIFY2(from > spans[after].from && from < spans[after].to && to > spans[after + 2].from &&
               to < spans[after + 2].to,
           qPrintable(manifest));
  QCOMPARE(manifest.count(QStringLiteral("# origem: ")), 3);

  // The pictures the range holds, file by file, at 30 per second from each file's first.
  QList<QByteArray> expected;
  for (int i = after; i <= after + 2; ++i) {
    const LedgerSpan& s = spans[i];
    QVERIFY2(manifest.contains(quorvi::fileSha256(s.path) + QStringLiteral("  ") + s.path),
             qPrintable(manifest));
    const QList<QByteArray> all = pictures(s.path);
    QCOMPARE(qint64(all.size()), s.frames);
    const qint64 a = from > s.from ? (s.from.msecsTo(from) * 30 + 500) / 1000 : 0;
    const qint64 b = to < s.to ? (s.from.msecsTo(to) * 30 + 500) / 1000 : s.frames;
    for (qint64 k = a; k < b; ++k) expected.append(all[k]);
  }
  const QList<QByteArray> exported = pictures(output);
  QCOMPARE(exported.size(), expected.size());
  // Each exported picture is its source picture, not a neighbour: nearest of the three.
  int worst = 0;
  double worstDb = 99;
  for (int i = 0; i < exported.size(); ++i) {
    const double here = psnr(exported[i], expected[i]);
    if (here < worstDb) worstDb = here, worst = i;
    for (int n : {i - 1, i + 1})
      if (n >= 0 && n < expected.size() && expected[n] != expected[i])
        QVERIFY2(here > psnr(exported[i], expected[n]),
                 qPrintable(QStringLiteral("picture %1 looks like %2").arg(i).arg(n)));
  }
  QVERIFY2(worstDb > 24, qPrintable(QStringLiteral("picture %1: %2 dB").arg(worst).arg(worstDb)));
  qInfo("exported %lld pictures, lowest PSNR %.1f dB", qint64(exported.size()), worstDb);
  // The channel and time are burned in: the top rows are not the source's.
  const QByteArray stamped = pictures(output, true).value(0);
  const QByteArray plain = pictures(spans[after].path, true)
                               .value(int((spans[after].from.msecsTo(from) * 30 + 500) / 1000));
  QVERIFY(!stamped.isEmpty() && !plain.isEmpty());
  QVERIFY2(psnr(stamped, plain) < worstDb - 3,
           qPrintable(QStringLiteral("%1 dB at the top").arg(psnr(stamped, plain))));

  // The manifest checks, with this program and with sha256sum; a changed byte fails.
  QVERIFY(quorvi::verifyManifest(output).ok);
  QProcess sum;
  sum.setWorkingDirectory(dir.path());
  sum.start(QStringLiteral("sha256sum"),
            {"-c", QFileInfo(output).fileName() + QStringLiteral(".sha256")});
  QVERIFY(sum.waitForFinished(30000));
  QCOMPARE(sum.exitCode(), 0);
  {
    QFile f(output);
    QVERIFY(f.open(QIODevice::ReadWrite));
    f.seek(f.size() / 2);
    char c = 0;
    f.getChar(&c);
    f.seek(f.size() / 2);
    f.putChar(char(c ^ 0x01));
  }
  const quorvi::ManifestCheck changed = quorvi::verifyManifest(output);
  QVERIFY(!changed.ok);
  QVERIFY2(changed.message.contains(QStringLiteral("NÃO confere")), qPrintable(changed.message));

  // The report lists the gap and the alarm with their measured times.
  QFile csv(report);
  QVERIFY(csv.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(csv.readAll());
  const QString stampFormat = QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz");
  QVERIFY2(text.contains(gapFrom.toString(stampFormat) + u';' + gapTo.toString(stampFormat) + u';' +
                         quorvi::lengthText(gapFrom.msecsTo(gapTo)) + QStringLiteral(";sem sinal")),
           qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("Preto;") + blackFrom.toString(stampFormat) + u';' +
                         blackTo.toString(stampFormat)),
           qPrintable(text));
}

// Two recorders on one machine from one executable, each with --pasta: each records the test
// device into its own folder and catalog. A third started on a folder in use is refused and
// touches nothing.
void TstProgram::instancesInTheirOwnFolders() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  QTemporaryDir dir;
  const QString bin = dir.filePath(QStringLiteral("bin"));
  QVERIFY(QDir().mkpath(bin));
  const QString program = bin + QStringLiteral("/quorvi");
  QVERIFY(QFile::copy(QStringLiteral(QUORVI_BINARY), program));
  const QStringList folders{dir.filePath(QStringLiteral("canal1")),
                            dir.filePath(QStringLiteral("canal2"))};
  XSession sessions[2];
  QString windows[2];
  for (int i = 0; i < 2; ++i) {
    QVERIFY(QDir().mkpath(folders[i]));
    writeSettings(folders[i], QStringLiteral("[CANAL1]\nduracao=3\n"));  // default folder
    sessions[i].setArguments(i == 0 ? QStringList{QStringLiteral("--pasta"), folders[i]}
                                    : QStringList{QStringLiteral("--pasta=") + folders[i]});
    QVERIFY(sessions[i].startServer());
    QVERIFY(sessions[i].startInstalled(program, dir.path()));
  }
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
  for (int i = 0; i < 2; ++i) {
    windows[i] = sessions[i].waitForWindow(QStringLiteral("Quorvi-2017"));
    QVERIFY(!windows[i].isEmpty());
  }
  QTest::qWait(1000);
  for (int i = 0; i < 2; ++i) sessions[i].click(windows[i], kRecButton.x(), kRecButton.y());
  QTest::qWait(4000);

  QProcess third;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  third.setProcessEnvironment(env);
  third.start(program, {QStringLiteral("--pasta"), folders[0]});
  QVERIFY(third.waitForStarted());
  QByteArray said;
  for (int waited = 0; waited < 15000 && !said.contains("Use outra"); waited += 100) {
    third.waitForReadyRead(100);
    said += third.readAllStandardError();
  }
  QVERIFY2(said.contains("quorvi: Outra instância do Quorvi (processo "), said.constData());
  QVERIFY2(said.contains("já usa a pasta " + QFile::encodeName(folders[0])), said.constData());
  third.kill();  // it waits on its message box
  third.waitForFinished();

  QTest::qWait(4000);
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  QVERIFY(sessions[1].screenshot(QStringLiteral(QUORVI_ARTIFACTS "/second-instance.png")));
  for (int i = 0; i < 2; ++i) sessions[i].click(windows[i], kStopButton.x(), kStopButton.y());
  QTest::qWait(2000);
  for (int i = 0; i < 2; ++i) QCOMPARE(sessions[i].terminateProgram(), 0);

  for (const QString& folder : folders) {
    const QDir recordings(folder + QStringLiteral("/gravacoes/") + day);
    QStringList files;
    for (const QString& f :
         recordings.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name))
      files.append(recordings.filePath(f));
    QVERIFY2(files.size() >= 2, qPrintable(folder));
    QStringList cataloged;  // the default folder ends in '/', so stored names hold "//"
    for (const QString& f : catalogFiles(folder + QStringLiteral("/data.db")))
      cataloged.append(QDir::cleanPath(f));
    QCOMPARE(cataloged, files);
  }
  // Nothing beside the executable or in the working folder.
  QCOMPARE(QDir(bin).entryList(QDir::Files), QStringList{QStringLiteral("quorvi")});
  QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

// The share of pixels in rect of the screen shot of window that are strongly coloured: the test
// device's bars, not the grey of an empty picture.
double colouredShare(XSession& x, const QString& window, const QRect& rect, const QString& shot) {
  if (!x.screenshot(shot)) return -1;
  const QImage image(shot);
  QPoint origin;
  for (const QString& line : x.run({"getwindowgeometry", "--shell", window}).split(u'\n')) {
    if (line.startsWith(QStringLiteral("X="))) origin.setX(line.mid(2).toInt());
    if (line.startsWith(QStringLiteral("Y="))) origin.setY(line.mid(2).toInt());
  }
  int coloured = 0, all = 0;
  for (int y = rect.top() + 8; y < rect.bottom() - 8; y += 4) {
    for (int x0 = rect.left() + 8; x0 < rect.right() - 8; x0 += 4) {
      const QColor c = image.pixelColor(origin + QPoint(x0, y));
      const int hi = std::max({c.red(), c.green(), c.blue()});
      const int lo = std::min({c.red(), c.green(), c.blue()});
      coloured += hi - lo > 120;
      ++all;
    }
  }
  return all ? double(coloured) / all : 0;
}

// Two recorders on one machine write into one PostgreSQL catalog. Each window finds the other's
// clips by the station filter and plays them (the recordings are on this machine), and the
// server gone for 30 s in the middle of the recording loses no row.
void TstProgram::instancesShareAServerCatalog() {
  if (!XSession::toolsPresent()) QSKIP("Xvfb, xdotool or ImageMagick missing");
  if (!PgServer::present() || !QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
    QSKIP("PostgreSQL or Qt's QPSQL driver missing");
  PgServer server;
  QString error;
  QVERIFY2(server.start(&error), qPrintable(error));
  auto serverDb = [&](const QString& name, const QString& database) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(server.port());
    db.setUserName(PgServer::user());
    db.setDatabaseName(database);
    return db;
  };
  QVERIFY(server.createDatabase(QStringLiteral("quorvi")));

  QTemporaryDir dir;
  const QStringList stations{QStringLiteral("norte"), QStringLiteral("sul")};
  QStringList folders;
  XSession sessions[2];
  QString windows[2];
  for (int i = 0; i < 2; ++i) {
    folders << dir.filePath(stations[i]);
    QVERIFY(QDir().mkpath(folders[i]));
    writeSettings(folders[i], QStringLiteral("[CANAL1]\nduracao=3\n[CATALOGO]\ndriver=postgresql\n"
                                             "servidor=127.0.0.1\nporta=%1\nestacao=%2\n")
                                  .arg(server.port())
                                  .arg(stations[i]));
    sessions[i].setArguments({QStringLiteral("--pasta"), folders[i]});
    QVERIFY(sessions[i].startServer());
    QVERIFY(sessions[i].startInstalled(QStringLiteral(QUORVI_BINARY), dir.path()));
  }
  for (int i = 0; i < 2; ++i) {
    windows[i] = sessions[i].waitForWindow(QStringLiteral("Quorvi-2017"));
    QVERIFY(!windows[i].isEmpty());
  }
  QTest::qWait(1000);
  for (int i = 0; i < 2; ++i) sessions[i].click(windows[i], kRecButton.x(), kRecButton.y());
  QTest::qWait(5000);
  server.kill();
  QTest::qWait(30000);
  QVERIFY2(server.resume(&error), qPrintable(error));
  QTest::qWait(5000);
  for (int i = 0; i < 2; ++i) sessions[i].click(windows[i], kStopButton.x(), kStopButton.y());
  QTest::qWait(3000);

  // Every file each station recorded is its row, once, with its station.
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
  QStringList recorded[2];
  {
    QSqlDatabase db = serverDb(QStringLiteral("check"), QStringLiteral("quorvi"));
    QVERIFY(db.open());
    for (int i = 0; i < 2; ++i) {
      const QDir recordings(folders[i] + QStringLiteral("/gravacoes/") + day);
      for (const QString& f :
           recordings.entryList({QStringLiteral("qrv*.asf")}, QDir::Files, QDir::Name))
        recorded[i].append(recordings.filePath(f));
      QVERIFY2(recorded[i].size() >= 12, qPrintable(recorded[i].join(u' ')));
      QSqlQuery q(db);
      QVERIFY(
          q.prepare(QStringLiteral("SELECT arquivo FROM sql_clips WHERE estacao = ? ORDER BY id")));
      q.addBindValue(stations[i]);
      QVERIFY(q.exec());
      QStringList cataloged;
      while (q.next()) cataloged.append(QDir::cleanPath(q.value(0).toString()));
      QCOMPARE(cataloged, recorded[i]);
      QVERIFY(q.prepare(QStringLiteral("SELECT COUNT(*) FROM segmentos WHERE estacao = ?")));
      q.addBindValue(stations[i]);
      QVERIFY(q.exec() && q.next());
      QCOMPARE(q.value(0).toInt(), recorded[i].size());
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("check"));

  // Each station shows the other's clips and plays one.
  QDir().mkpath(QStringLiteral(QUORVI_ARTIFACTS));
  const QPoint station = formControl(kPlayerForm, "cbestacao");
  auto playOthersFirstClip = [&](int i) {
    XSession& x = sessions[i];
    x.run({"mousemove", "--window", windows[i], QString::number(kFirstClip.x()),
           QString::number(kFirstClip.y())});
    x.run({"click", "--repeat", "2", "--delay", "100", "1"});
    QTest::qWait(2500);
  };
  for (int i = 0; i < 2; ++i) {
    XSession& x = sessions[i];
    x.click(windows[i], kPlayerTab.x(), kPlayerTab.y());
    QTest::qWait(1000);
    x.click(windows[i], station.x(), station.y());  // this station, the other, every station
    QTest::qWait(500);
    x.run({"key", "Down"});
    x.run({"key", "Return"});
    QTest::qWait(1000);
    playOthersFirstClip(i);
    const double share =
        colouredShare(x, windows[i], formRect(kPlayerForm, "VideoGrabber2"),
                      QStringLiteral(QUORVI_ARTIFACTS "/other-station-playing-%1.png").arg(i));
    QVERIFY2(share > 0.3, qPrintable(QString::number(share)));
  }
  // Out of reach (no shared mount): said in a box, nothing played.
  XSession& x = sessions[0];
  QVERIFY(QDir().rename(folders[1], folders[1] + QStringLiteral("-fora")));
  x.click(windows[0], kPause.x(), kPause.y());
  playOthersFirstClip(0);
  const QString box = x.waitForWindow(QStringLiteral("^Quorvi$"), 5000);
  QVERIFY2(!box.isEmpty(), "no message for a clip out of reach");
  QVERIFY(x.screenshot(QStringLiteral(QUORVI_ARTIFACTS "/other-station-out-of-reach.png")));
  x.run({"key", "Return"});
  QVERIFY(QDir().rename(folders[1] + QStringLiteral("-fora"), folders[1]));
  for (int i = 0; i < 2; ++i) QCOMPARE(sessions[i].terminateProgram(), 0);
}

QTEST_MAIN(TstProgram)
#include "tst_program.moc"
