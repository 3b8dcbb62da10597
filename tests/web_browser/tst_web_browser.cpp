// The archive in a real browser: headless Chromium, driven by Selenium, reaches the real
// quorvi-web program through nginx with TLS (a certificate the test makes), logs in, opens a
// day, clicks a moment, watches it play over a gap, exports a stretch and downloads it with its
// manifest, which sha256sum checks.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "core/inifile.h"
#include "webkit.h"

using namespace quorvi;

namespace {

// Station name written to system.ini under CATALOGO and also given to the SQLite catalog store, so
// the archive and the web program name the same station.
const QString kStation = QStringLiteral("estacao-navegador");
// Administrator password, fed on stdin when the account is created and sent in the browser job, so
// the login in the browser uses the same text.
const QString kPassword = QStringLiteral("senha do navegador 1");

// Asks the OS for a free loopback port through a throwaway listener; the listener closes when
// probe leaves scope, so the program started next can bind that port.
int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

// Up to 200 tries of a 100 ms connect plus a 50 ms pause, so it gives up after roughly 30 s; true
// as soon as one connection succeeds.
bool listening(int port) {
  for (int i = 0; i < 200; ++i) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (s.waitForConnected(100)) return true;
    QTest::qWait(50);
  }
  return false;
}

// Runs a program to completion with stdout and stderr merged, writes input to its stdin and then
// closes stdin so it sees end of input, and returns everything it printed; code gets the exit
// code, or -1 when the process did not exit normally.
QString run(const QString& program, const QStringList& args, const QByteArray& input = {},
            int* code = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(60000);
  if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAll());
}

}  // namespace

class TstWebBrowser : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void watchesAndExportsThroughTls();

 private:
  // Holds the station folder, the TLS files, the nginx config, temp files and logs, the browser
  // profile and the downloads.
  QTemporaryDir dir_;
  std::unique_ptr<webkit::Recorder> recorder_;
  // Files of the first and the second recording; their inicio and fim times place the gap, the
  // click and the export marks.
  QList<webkit::RecordedFile> runA_, runB_;
  QProcess web_, nginx_;
  int tlsPort_ = 0;
  // Base64 of the SHA-256 of the certificate's DER public key, made in initTestCase and passed to
  // the browser job as its spki field.
  QString spki_;
};

void TstWebBrowser::initTestCase() {
  webkit::waitOutMidnight();
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/sbin/nginx"})
    QVERIFY2(QFile::exists(QLatin1String(tool)), tool);
  QVERIFY(dir_.isValid());
  // QUORVI_TEST_KEEP=1 leaves the archive and the downloads behind, to look at.
  dir_.setAutoRemove(qEnvironmentVariableIsEmpty("QUORVI_TEST_KEEP"));
  const QString folder = dir_.filePath(QStringLiteral("estacao"));
  QVERIFY(QDir().mkpath(folder));
  // Chosen before system.ini is written, because the web program reads its port from the WEB
  // section.
  const int webPort = freePort();
  {
    // The block ends the IniFile's lifetime before the recorder or the web program use the folder.
    IniFile ini(folder + QStringLiteral("/system.ini"));
    ini.WriteString(QStringLiteral("CATALOGO"), QStringLiteral("estacao"), kStation);
    ini.WriteString(QStringLiteral("WEB"), QStringLiteral("porta"), QString::number(webPort));
  }

  // The archive: two recordings of the test device with a pause between them.
  recorder_ = std::make_unique<webkit::Recorder>(
      folder, CatalogStore::sqlite(folder + QStringLiteral("/data.db"), kStation),
      QStringLiteral("CANAL NAVEGADOR"));
  QString error;
  QVERIFY2(recorder_->record(6500, 0, {}, &error), qPrintable(error));
  // files holds every file recorded so far, so runA_ copies the first run, and mid(runA_.size())
  // keeps only what the second call added.
  runA_ = recorder_->files;
  // The pause leaves a real hole between the two runs, which the next lines mark as a gap labelled
  // "sem sinal", the text the playback notice is later checked for.
  QTest::qWait(2000);
  QVERIFY2(recorder_->record(6500, 0, {}, &error), qPrintable(error));
  runB_ = recorder_->files.mid(runA_.size());
  recorder_->gap(runA_.last().fim, runB_.first().inicio, QStringLiteral("sem sinal"));
  QVERIFY2(recorder_->finish(&error), qPrintable(error));

  // The first administrator, from the command line; then the service.
  int code = 0;
  // --criar-admin makes the admin account, with the password and a newline on stdin; a nonzero
  // exit fails with the program's own output.
  const QString made = run(
      QStringLiteral(QUORVI_WEB_BINARY),
      {QStringLiteral("--pasta"), folder, QStringLiteral("--criar-admin"), QStringLiteral("admin")},
      kPassword.toUtf8() + '\n', &code);
  QVERIFY2(code == 0, qPrintable(made));
  // Forwarded channels put the service's output in the test log; listening then waits for the port
  // written to system.ini.
  web_.setProcessChannelMode(QProcess::ForwardedChannels);
  web_.start(QStringLiteral(QUORVI_WEB_BINARY), {QStringLiteral("--pasta"), folder});
  QVERIFY(listening(webPort));

  // nginx in front of it with TLS, as the README sets it up.
  const QString tls = dir_.filePath(QStringLiteral("tls"));
  QDir().mkpath(tls);
  const QString made2 =
      run(QStringLiteral("openssl"),
          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
           QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
           QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
           QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
           QStringLiteral("-keyout"), tls + QStringLiteral("/chave.pem"), QStringLiteral("-out"),
           tls + QStringLiteral("/certificado.pem")},
          {}, &code);
  QVERIFY2(code == 0, qPrintable(made2));
  // Public key, to DER, to a binary SHA-256, to base64: the one-line pin checked non-empty below.
  QProcess spki;
  spki.start(
      QStringLiteral("sh"),
      {QStringLiteral("-c"),
       QStringLiteral("openssl x509 -in '%1' -pubkey -noout | openssl pkey -pubin -outform der "
                      "| openssl dgst -sha256 -binary | base64")
           .arg(tls + QStringLiteral("/certificado.pem"))});
  spki.waitForFinished(30000);
  spki_ = QString::fromLatin1(spki.readAllStandardOutput()).trimmed();
  QVERIFY(!spki_.isEmpty());
  tlsPort_ = freePort();
  // daemon off and master_process off keep nginx in the one process this QProcess starts and
  // stops; pid, logs and every temp path go under %1, the temp dir. %2 is the TLS port, %3 the
  // certificate folder, %4 the web port. Buffering off and a one-hour read timeout pass long
  // responses through as they arrive.
  const QString conf =
      QStringLiteral(
          "daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log;\n"
          "events { worker_connections 256; }\n"
          "http {\n"
          "  access_log %1/access.log;\n"
          "  client_body_temp_path %1/corpo; proxy_temp_path %1/proxy; fastcgi_temp_path %1/fcgi;\n"
          "  uwsgi_temp_path %1/uwsgi; scgi_temp_path %1/scgi;\n"
          "  server {\n"
          "    listen 127.0.0.1:%2 ssl;\n"
          "    ssl_certificate %3/certificado.pem;\n"
          "    ssl_certificate_key %3/chave.pem;\n"
          "    location / {\n"
          "      proxy_pass http://127.0.0.1:%4;\n"
          "      proxy_http_version 1.1;\n"
          "      proxy_set_header Host $host;\n"
          "      proxy_set_header X-Real-IP $remote_addr;\n"
          "      proxy_set_header X-Forwarded-Proto $scheme;\n"
          "      proxy_buffering off;\n"
          "      proxy_read_timeout 1h;\n"
          "    }\n"
          "  }\n"
          "}\n")
          .arg(dir_.path())
          .arg(tlsPort_)
          .arg(tls)
          .arg(webPort);
  QFile f(dir_.filePath(QStringLiteral("nginx.conf")));
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(conf.toUtf8());
  f.close();
  nginx_.setProcessChannelMode(QProcess::ForwardedChannels);
  // -p makes the temp dir nginx's prefix, so relative paths resolve there too.
  nginx_.start(QStringLiteral("/usr/sbin/nginx"),
               {QStringLiteral("-p"), dir_.path(), QStringLiteral("-c"),
                dir_.filePath(QStringLiteral("nginx.conf"))});
  QVERIFY(listening(tlsPort_));
}

// Stops nginx before the web service: terminate first, kill after 10 s without exit. A process not
// running, or never started, is skipped.
void TstWebBrowser::cleanupTestCase() {
  for (QProcess* p : {&nginx_, &web_}) {
    if (p->state() == QProcess::NotRunning) continue;
    p->terminate();
    if (!p->waitForFinished(10000)) p->kill();
    p->waitForFinished(5000);
  }
}

void TstWebBrowser::watchesAndExportsThroughTls() {
  const QString downloads = dir_.filePath(QStringLiteral("baixados"));
  QDir().mkpath(downloads);
  // Midnight of the first recording's date, sent both as an ISO date and as dd/MM/yyyy text.
  const QDateTime day(runA_.first().inicio.date(), QTime(0, 0));
  // Click 2.5 s before the first recording ends: the gap comes within the first seconds.
  const QDateTime click = runA_.last().fim.addMSecs(-2500);
  // Mark a stretch across the first recording's first file boundary.
  const QDateTime exportFrom = runA_[0].fim.addMSecs(-1500), exportTo = runA_[0].fim.addMSecs(1500);
  // The job file is the script's only input; every moment goes as milliseconds since the epoch.
  const QJsonObject job{
      {QStringLiteral("chromium"), QStringLiteral("/usr/bin/chromium")},
      {QStringLiteral("chromedriver"), QStringLiteral("/usr/bin/chromedriver")},
      {QStringLiteral("profile"), dir_.filePath(QStringLiteral("perfil"))},
      {QStringLiteral("downloads"), downloads},
      {QStringLiteral("spki"), spki_},
      {QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1/").arg(tlsPort_)},
      {QStringLiteral("user"), QStringLiteral("admin")},
      {QStringLiteral("password"), kPassword},
      {QStringLiteral("day"), day.date().toString(Qt::ISODate)},
      {QStringLiteral("day_text"), day.date().toString(QStringLiteral("dd/MM/yyyy"))},
      {QStringLiteral("zoom_to_ms"), 60000},
      {QStringLiteral("center_ms"), runA_.last().fim.toMSecsSinceEpoch()},
      {QStringLiteral("click_ms"), click.toMSecsSinceEpoch()},
      {QStringLiteral("export_from_ms"), exportFrom.toMSecsSinceEpoch()},
      {QStringLiteral("export_to_ms"), exportTo.toMSecsSinceEpoch()}};
  QFile jobFile(dir_.filePath(QStringLiteral("job.json")));
  QVERIFY(jobFile.open(QIODevice::WriteOnly));
  jobFile.write(QJsonDocument(job).toJson());
  jobFile.close();

  QProcess browser;
  browser.setProcessChannelMode(QProcess::SeparateChannels);
  browser.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(QUORVI_BROWSER_SCRIPT), jobFile.fileName()});
  // 240 s for the whole browser session.
  QVERIFY(browser.waitForFinished(240000));
  const QByteArray out = browser.readAllStandardOutput();
  // The script answers with one JSON object on stdout; if that does not parse into a non-empty
  // object, the failure shows stdout and stderr.
  const QJsonObject r = QJsonDocument::fromJson(out).object();
  QVERIFY2(!r.isEmpty(), (out + browser.readAllStandardError()).constData());
  // On error, logs the steps reached, the page, and the other fields without the bulky page and
  // picture, then fails with the script's error.
  if (r.contains(QStringLiteral("error"))) {
    QStringList steps;
    for (const QJsonValue& v : r.value(QStringLiteral("steps")).toArray()) steps << v.toString();
    qWarning("browser reached: %s", qPrintable(steps.join(QStringLiteral(", "))));
    qWarning("page: %s", qPrintable(r.value(QStringLiteral("page")).toString()));
    QJsonObject figures = r;
    figures.remove(QStringLiteral("page"));
    figures.remove(QStringLiteral("picture"));
    qWarning("figures: %s", QJsonDocument(figures).toJson(QJsonDocument::Compact).constData());
    QFAIL(qPrintable(r.value(QStringLiteral("error")).toString()));
  }

  // The session cookie as it must be behind TLS.
  bool cookie = false;
  // Only cookies named quorvi_sessao count, and one must have Secure, HttpOnly and SameSite=Strict
  // all set; with several of that name, the last one decides.
  for (const QJsonValue& c : r.value(QStringLiteral("cookies")).toArray()) {
    const QJsonObject o = c.toObject();
    if (o.value(QStringLiteral("name")).toString() != QLatin1String("quorvi_sessao")) continue;
    cookie = o.value(QStringLiteral("secure")).toBool() &&
             o.value(QStringLiteral("httpOnly")).toBool() &&
             o.value(QStringLiteral("sameSite")).toString() == QLatin1String("Strict");
  }
  QVERIFY2(cookie, qPrintable(QString::fromUtf8(
                       QJsonDocument(r.value(QStringLiteral("cookies")).toArray()).toJson())));

  // It played: time advanced, the gap was said and skipped.
  const QJsonArray times = r.value(QStringLiteral("current_times")).toArray();
  // The current times sampled during playback must span more than one second.
  QVERIFY(times.last().toDouble() - times.first().toDouble() > 1.0);
  qInfo("first picture %d ms after the click", r.value(QStringLiteral("first_picture_ms")).toInt());
  const QString notice = r.value(QStringLiteral("notice")).toString();
  QVERIFY2(notice.startsWith(QStringLiteral("Lacuna de")) &&
               notice.contains(QStringLiteral("(sem sinal) pulada")),
           qPrintable(notice));

  // The picture shown is the one recorded at the time the page shows.
  const QString clock = r.value(QStringLiteral("clock")).toString();
  // The page clock is a time of day with milliseconds; day_start_ms added to it gives the absolute
  // moment shown.
  const QTime shownAt = QTime::fromString(clock, QStringLiteral("HH:mm:ss.zzz"));
  QVERIFY2(shownAt.isValid(), qPrintable(clock));
  const QDateTime wall = QDateTime::fromMSecsSinceEpoch(
      qint64(r.value(QStringLiteral("day_start_ms")).toDouble()) + shownAt.msecsSinceStartOfDay());
  QVERIFY2(wall >= runB_.first().inicio, "the picture shown is after the gap");
  const webkit::RecordedFile* file = nullptr;
  // Finds the second-run file whose half-open [inicio, fim) holds that moment.
  for (const webkit::RecordedFile& f : runB_)
    if (wall >= f.inicio && wall < f.fim) file = &f;
  QVERIFY(file);
  const QList<webkit::Picture> source = webkit::pictures(file->path);
  // Seconds into that file, e.g. 2.4 for a moment 2400 ms after its inicio.
  const double sec = double(file->inicio.msecsTo(wall)) / 1000.0;
  webkit::Grid shown;
  for (const QJsonValue& v :
       r.value(QStringLiteral("picture")).toObject().value(QStringLiteral("grid")).toArray())
    shown << v.toDouble();
  // atTime is the smallest distance among source pictures within 50 ms of sec; best and bestSec
  // are the closest picture anywhere. The shown picture must match at its own time (under 8) and
  // the best match must lie within 0.3 s.
  double atTime = 255, best = 255, bestSec = -1;
  for (const webkit::Picture& p : source) {
    const double d = webkit::distance(p.grid, shown);
    if (std::abs(p.sec - sec) < 0.05) atTime = std::min(atTime, d);
    if (d < best) {
      best = d;
      bestSec = p.sec;
    }
  }
  QVERIFY2(atTime < 8, qPrintable(QStringLiteral("distance %1 at %2 s").arg(atTime).arg(sec)));
  QVERIFY2(std::abs(bestSec - sec) < 0.3,
           qPrintable(QStringLiteral("best match at %1 s, clock says %2 s").arg(bestSec).arg(sec)));

  // The export and its manifest, checked as a recipient would.
  QStringList names;
  for (const QJsonValue& v : r.value(QStringLiteral("downloads")).toArray()) names << v.toString();
  QCOMPARE(names.size(), 2);
  // The manifest is the export's name plus .sha256, and comes second.
  QVERIFY(names[1] == names[0] + QStringLiteral(".sha256"));
  int code = 0;
  QProcess check;
  // Run in the downloads folder so the name inside the manifest resolves; success means exit 0 and
  // the single line "name: OK".
  check.setWorkingDirectory(downloads);
  check.start(QStringLiteral("sha256sum"), {QStringLiteral("-c"), names[1]});
  QVERIFY(check.waitForFinished(30000));
  code = check.exitCode();
  QCOMPARE(code, 0);
  QCOMPARE(QString::fromUtf8(check.readAllStandardOutput()).trimmed(),
           names[0] + QStringLiteral(": OK"));
  const QJsonArray marks = r.value(QStringLiteral("marks")).toArray();
  // Milliseconds between the two marks, e.g. 10:00:00.500 to 10:00:03.500 gives 3000.
  const int markedMs =
      QTime::fromString(marks[0].toString(), QStringLiteral("HH:mm:ss.zzz"))
          .msecsTo(QTime::fromString(marks[1].toString(), QStringLiteral("HH:mm:ss.zzz")));
  const QList<webkit::Picture> exported = webkit::pictures(QDir(downloads).filePath(names[0]));
  QVERIFY(!exported.isEmpty());
  // Last picture's time plus one frame of 1/30 s gives the exported length: for 3000 ms marked, a
  // last picture at 2.967 s gives 3.000 s, within the 0.2 s allowed.
  QVERIFY2(
      std::abs(exported.last().sec + 1.0 / 30 - markedMs / 1000.0) < 0.2,
      qPrintable(
          QStringLiteral("%1 s exported for %2 ms marked").arg(exported.last().sec).arg(markedMs)));

  // The browser's visit is in the operations log, from the address nginx saw.
  QFile log(dir_.filePath(QStringLiteral("estacao/operacoes.log")));
  QVERIFY(log.open(QIODevice::ReadOnly));
  const QString lines = QString::fromUtf8(log.readAll());
  // Each action must appear as its own tab-delimited field right after the admin user field.
  for (const char* action : {"Web: entrada", "Web: linha do tempo", "Web: reprodução",
                             "Web: exportação", "Web: download"})
    QVERIFY2(lines.contains(QStringLiteral("\tadmin\t") + QString::fromUtf8(action) + u'\t'),
             action);
  QVERIFY(lines.contains(QStringLiteral("(de 127.0.0.1)")));
}

// QTEST_MAIN runs initTestCase, then the test, then cleanupTestCase.
QTEST_MAIN(TstWebBrowser)
#include "tst_web_browser.moc"
