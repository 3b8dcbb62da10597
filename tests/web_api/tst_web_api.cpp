// The web service over HTTP on loopback, on real recordings of the test device cataloged as a
// recorder catalogs them: accounts and sessions, the archive's lists, pictures across files and
// gaps, the live view, exports with their manifest, holds, reports and the audit; and everything
// a hostile client might send, refused with a clear answer and nothing changed.
#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QtTest>
#include <thread>
#include <vector>

#include "core/inifile.h"
#include "core/opslog.h"
#include "core/places.h"
#include "media/FfmpegPtr.h"
#include "station/report.h"
#include "teststore.h"
#include "web/accounts.h"
#include "web/reports.h"
#include "web/settings.h"
#include "web/webservice.h"
#include "webkit.h"

using namespace quorvi;
using namespace quorvi::web;

namespace {

// Station name written into system.ini's CATALOGO section and used to create the fresh store.
// Every station-scoped request passes it, so a viewer holding a role only here sees exactly this
// one station.
const QString kStation = QStringLiteral("estacao-teste");
// Password shared by every account the tests make. It is long enough to pass the 10-character rule
// that administersAccounts shows refusing "curta".
const QString kPassword = QStringLiteral("uma senha longa 1");

// One HTTP reply copied out of httplib. status stays 0 when no response came back at all, so any
// QCOMPARE on status reports a failed connection as a mismatch.
struct Answer {
  int status = 0;
  QByteArray body;
  httplib::Headers headers;
  QJsonDocument json() const { return QJsonDocument::fromJson(body); }
  // The service puts its refusal text under "erro". A body that is not a JSON object gives an
  // empty string, which is why the refusal tests assert that it is not empty.
  QString error() const { return json().object().value(QStringLiteral("erro")).toString(); }
  QString header(const char* name) const {
    // httplib::Headers is a multimap, so when a header repeats, the first entry found is the one
    // returned.
    const auto it = headers.find(name);
    return it == headers.end() ? QString() : QString::fromStdString(it->second);
  }
};

// The service takes moments in two forms: epoch milliseconds (/api/video, /api/trecho) and local
// ISO text with milliseconds and no zone (exports, holds, ranges). Example: 10:00:01.5 local time
// becomes "…T10:00:01.500".
QString ms(const QDateTime& t) { return QString::number(t.toMSecsSinceEpoch()); }
QString iso(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// One browser: its session cookie and its CSRF code.
struct Agent {
  int port = 0;
  QString cookie, csrf;
  httplib::Headers extra;

  // Starts from extra, which holds the proxy headers in loginSetsASafeCookie. It then adds the
  // session cookie under quorvi_sessao, and the CSRF code only when asked. get() never asks, so
  // reads go out without the token.
  httplib::Headers headers(bool withCsrf) const {
    httplib::Headers h = extra;
    if (!cookie.isEmpty()) h.emplace("Cookie", "quorvi_sessao=" + cookie.toStdString());
    if (withCsrf && !csrf.isEmpty()) h.emplace("X-CSRF-Token", csrf.toStdString());
    return h;
  }
  // A failed transport (no response) leaves a default Answer with status 0 and an empty body.
  Answer done(const httplib::Result& r) const {
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = QByteArray::fromStdString(r->body);
    a.headers = r->headers;
    return a;
  }
  // Each call opens its own client and connection, so one Agent can be copied and used from many
  // threads at once, as answersManyAtOnce does. The 60 s read timeout covers slow video answers.
  Answer get(const QString& path) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return done(c.Get(path.toStdString(), headers(false)));
  }
  // The body is always sent as compact JSON, even an empty {} on DELETE. Any method other than
  // POST or PUT falls through to DELETE. withCsrf=false is used for login, which has no token yet.
  Answer send(const char* method, const QString& path, const QJsonObject& body = {},
              bool withCsrf = true) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    const std::string b = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    const std::string m(method), p = path.toStdString();
    const httplib::Headers h = headers(withCsrf);
    if (m == "POST") return done(c.Post(p, h, b, "application/json"));
    if (m == "PUT") return done(c.Put(p, h, b, "application/json"));
    return done(c.Delete(p, h, b, "application/json"));
  }
  // Reads a stream for at most ms (or to its end).
  QByteArray stream(const QString& path, int msLimit, int* status) const {
    // The 30 s read timeout only bounds a stalled connection; the msLimit check in the receiver is
    // what normally ends the read.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    QByteArray bytes;
    QElapsedTimer t;
    t.start();
    // The receiver appends each chunk and returns false once msLimit ms have passed, which makes
    // httplib stop reading, so an endless live stream is cut there. A read stopped this way leaves
    // r without a response, so bytes already received count as status 200 and nothing received
    // counts as 0.
    const auto r = c.Get(path.toStdString(), headers(false), [&](const char* d, size_t n) {
      bytes.append(d, qsizetype(n));
      return t.elapsed() < msLimit;
    });
    *status = r ? r->status : (bytes.isEmpty() ? 0 : 200);
    return bytes;
  }
};

// Takes the session value out of Set-Cookie and drops the attributes: "quorvi_sessao=abc;
// HttpOnly; SameSite=Strict" gives "abc". A cookie of another name, or none at all, gives an empty
// string, and so an Agent with no session.
QString cookieOf(const Answer& a) {
  const QString set = a.header("Set-Cookie");
  const QString prefix = QStringLiteral("quorvi_sessao=");
  if (!set.startsWith(prefix)) return {};
  return set.mid(prefix.size()).section(u';', 0, 0);
}

// Listening on LocalHost without a port lets the system choose one. The probe socket closes when
// it goes out of scope, which leaves the number free for the recorder's live stream to bind.
int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

// What the tests check of a produced file: codec names come from ffprobe, and picture count and
// length come from webkit::pictures.
struct Probe {
  QString video, audio;
  int pictures = 0;
  double seconds = 0;
};

// Both sources are read from the same path. The file must already be fully written and closed, as
// the callers do before probing.
Probe probe(const QString& path) {
  Probe p;
  const QList<webkit::Picture> pics = webkit::pictures(path);
  p.pictures = int(pics.size());
  // seconds is the timestamp of the last decoded picture, not the container's duration, so callers
  // compare it with a 0.2 s tolerance.
  if (!pics.isEmpty()) p.seconds = pics.last().sec;
  QProcess ff;
  // With csv=p=0, ffprobe prints one "codec,type" line per stream, e.g. "h264,video" sets video to
  // "h264". With several streams of one type the last one wins. If ffprobe cannot run, both names
  // stay empty and the codec comparisons fail.
  ff.start(QStringLiteral("ffprobe"),
           {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_name,codec_type"), QStringLiteral("-of"),
            QStringLiteral("csv=p=0"), path});
  ff.waitForFinished(30000);
  for (const QString& line : QString::fromUtf8(ff.readAllStandardOutput()).split(u'\n')) {
    if (line.endsWith(QLatin1String(",video"))) p.video = line.section(u',', 0, 0);
    if (line.endsWith(QLatin1String(",audio"))) p.audio = line.section(u',', 0, 0);
  }
  return p;
}

// The picture of the recording closest to a moment: the file holding it, and its picture.
const webkit::Picture* sourcePicture(const QList<webkit::RecordedFile>& files,
                                     QHash<QString, QList<webkit::Picture>>& cache,
                                     const QDateTime& at) {
  // Looks for the file whose half-open span [inicio, fim) holds the moment, so a moment exactly at
  // a file's end belongs to the next file. A moment inside a gap matches no file and gets nullptr.
  for (const webkit::RecordedFile& f : files) {
    if (at < f.inicio || at >= f.fim) continue;
    // Each file's pictures are decoded once per cache. The returned pointer points into the
    // cache's list, so the caller must keep the cache alive while using it.
    if (!cache.contains(f.path)) cache.insert(f.path, webkit::pictures(f.path));
    // Offset into the file in seconds. A file starting at 10:00:00.000 with at = 10:00:01.250
    // gives 1.25, and the picture whose sec is nearest 1.25 wins; on a tie the earlier picture
    // stays.
    const double sec = double(f.inicio.msecsTo(at)) / 1000.0;
    const webkit::Picture* best = nullptr;
    for (const webkit::Picture& p : cache[f.path])
      if (!best || std::abs(p.sec - sec) < std::abs(best->sec - sec)) best = &p;
    return best;
  }
  return nullptr;
}

}  // namespace

// QtTest runs the private slots in declaration order, and they share state. initTestCase records
// runA_ and runB_ and captures the live fields. exportsARangeWithItsManifest sets adminExport_,
// which the refusal tests need. reportsAndTheOperationsLog looks for log lines that earlier tests
// left behind.
class TstWebApi : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void loginSetsASafeCookie();
  void listsTheArchive();
  void answersManyAtOnce();
  void playsAnyMomentAcrossFilesAndGaps();
  void liveViewOfTheRecordingStation();
  void exportsARangeWithItsManifest();
  void holdsAndReleases();
  void reportsAndTheOperationsLog();
  void administersAccounts();
  void viewerIsRefusedEveryChange_data();
  void viewerIsRefusedEveryChange();
  void badInputIsRefused_data();
  void badInputIsRefused();
  void sessionsAndCsrfAreChecked_data();
  void sessionsAndCsrfAreChecked();
  void wrongPasswordsAreSlowedDown();

 private:
  // Logs in without a CSRF code. On failure it only warns and returns an Agent with an empty
  // cookie and empty csrf, so the calling test fails at its next check.
  Agent login(const QString& name, const QString& password = kPassword);
  // A logged-in agent kept across rows (a login costs a password hash): logged in again only
  // when its session has gone.
  Agent agent(const QString& name);
  QString q(const QString& path, const QList<QPair<QString, QString>>& params) const;
  // Everything a refused request must leave as it was: every table's rows and the exports.
  QStringList snapshot();
  // One named connection to the catalog, opened on first use and reused by name afterwards, until
  // cleanupTestCase removes it.
  QSqlDatabase db();
  void waitForExport(const Agent& a, qint64 id, QJsonObject* job);

  // stores_ starts the catalog backend and hands out fresh stores. store_ is the single catalog
  // shared by the service, the recorder and db().
  TestStore stores_;
  QTemporaryDir dir_;
  CatalogStore store_;
  WebSettings settings_;
  // Writes the recordings into dir_ and catalogs them into store_. runA_ and runB_ keep its file
  // lists from the first and the second recording.
  std::unique_ptr<webkit::Recorder> recorder_;
  std::unique_ptr<WebService> service_;
  std::thread serving_;
  int port_ = 0;
  QList<webkit::RecordedFile> runA_, runB_;
  // Captured in initTestCase while the second recording is streaming, because
  // liveViewOfTheRecordingStation runs later, after streaming has stopped.
  QJsonObject liveState_;
  QByteArray liveBytes_;
  int liveStatus_ = 0;
  // Stays 0 until exportsARangeWithItsManifest creates the administrator's export.
  // viewerIsRefusedEveryChange verifies that it is set before using it.
  qint64 adminExport_ = 0;
  // Logged-in agents keyed by account name; agent() fills and renews this cache.
  QHash<QString, Agent> agents_;
};

// A cached agent is reused only while /api/sessao still answers 200. After its session ends
// (expired in sessionsAndCsrfAreChecked, or ended by a password change), a fresh login replaces
// the entry.
Agent TstWebApi::agent(const QString& name) {
  auto it = agents_.find(name);
  if (it == agents_.end() || it->get(QStringLiteral("/api/sessao")).status != 200)
    it = agents_.insert(name, login(name));
  return *it;
}

QSqlDatabase TstWebApi::db() {
  const QString name = QStringLiteral("tst-web-api");
  if (QSqlDatabase::contains(name)) return QSqlDatabase::database(name);
  QSqlDatabase d = addCatalogConnection(store_, name, 5000);
  d.open();
  return d;
}

// Each value is percent-encoded before it joins the query, so '@', '%', '&' or '=' inside a value
// stay data. For example, the station "rede@sul%1" goes out escaped instead of breaking the query
// apart.
QString TstWebApi::q(const QString& path, const QList<QPair<QString, QString>>& params) const {
  QUrlQuery query;
  for (const auto& [k, v] : params)
    query.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v)));
  return path + u'?' + query.toString(QUrl::FullyEncoded);
}

// The agent is bound to port_, so this only works after initTestCase has bound the service.
Agent TstWebApi::login(const QString& name, const QString& password) {
  Agent a;
  a.port = port_;
  const Answer r =
      a.send("POST", QStringLiteral("/api/entrar"),
             {{QStringLiteral("nome"), name}, {QStringLiteral("senha"), password}}, false);
  if (r.status != 200) qWarning("login %s: %d %s", qPrintable(name), r.status, r.body.constData());
  a.cookie = cookieOf(r);
  a.csrf = r.json().object().value(QStringLiteral("csrf")).toString();
  return a;
}

// Runs before anything is recorded. Later tests treat every file as one day: the timeline for
// runA_'s first date must list all of runA_ and runB_, and the last listed day must equal today.
void TstWebApi::initTestCase() {
  webkit::waitOutMidnight();
  // Keeps FFmpeg's own log output to errors during recording and decoding.
  av_log_set_level(AV_LOG_ERROR);
  stores_.startServer();
  QVERIFY(dir_.isValid());
  // Chosen before system.ini is written, because readWebSettings reads the station's streaming
  // port from that file, and the recorder streams on the same port during the second recording.
  const int livePort = freePort();
  {
    // The IniFile lives in its own block, so it is gone before readWebSettings reads the same
    // file.
    IniFile ini(dir_.filePath(QStringLiteral("system.ini")));
    ini.WriteString(QStringLiteral("CANAL"), QStringLiteral("canal"), QStringLiteral("CANAL1"));
    ini.WriteString(QStringLiteral("CANAL1"), QStringLiteral("streaming"), QStringLiteral("1"));
    ini.WriteString(QStringLiteral("CANAL1"), QStringLiteral("streaming_porta"),
                    QString::number(livePort));
    ini.WriteString(QStringLiteral("CATALOGO"), QStringLiteral("estacao"), kStation);
  }
  settings_ = readWebSettings(instancePlaces(dir_.path()));
  // store_ gets its file moved into dir_ before settings_.store is set. That way the service, the
  // recorder and db() all open the same catalog.
  store_ = stores_.fresh(kStation);
  store_.file = dir_.filePath(QStringLiteral("data.db"));
  settings_.store = store_;
  // With port 0, bind picks a free port and returns it. A result that is not positive means
  // failure, with error filled in.
  settings_.port = 0;
  service_ = std::make_unique<WebService>(settings_);
  service_->open();
  QString error;
  port_ = service_->bind(&error);
  QVERIFY2(port_ > 0, qPrintable(error));
  // serve() blocks, so it runs on its own thread until cleanupTestCase stops it and joins the
  // thread.
  serving_ = std::thread([this] { service_->serve(); });

  Accounts& accounts = service_->accounts();
  // Four accounts: admin holds the administrator role for kEveryStation, operadora is an operator
  // and visitante a viewer of kStation, and alvo is a viewer used as the target of account changes
  // and of the throttling test.
  accounts.create(QStringLiteral("admin"), kPassword, {{kEveryStation, Role::Admin}});
  accounts.create(QStringLiteral("operadora"), kPassword, {{kStation, Role::Operator}});
  accounts.create(QStringLiteral("visitante"), kPassword, {{kStation, Role::Viewer}});
  accounts.create(QStringLiteral("alvo"), kPassword, {{kStation, Role::Viewer}});

  // Two recordings with a pause between them; the second also streams live, watched through
  // the service while it records.
  recorder_ =
      std::make_unique<webkit::Recorder>(dir_.path(), store_, QStringLiteral("CANAL TESTE"));
  // First recording: 6500 ms, with no live port and no callback. Its files are copied before the
  // second recording appends more to recorder_->files.
  QVERIFY2(recorder_->record(6500, 0, {}, &error), qPrintable(error));
  runA_ = recorder_->files;
  // The 2 s wait leaves a stretch with nothing recorded between the two runs. That stretch becomes
  // the gap registered below.
  QTest::qWait(2000);
  const Agent admin = login(QStringLiteral("admin"));
  // Second recording: 4500 ms, streaming to livePort. The callback runs while it records: it reads
  // the live state, then reads /api/ao-vivo for 2.5 s.
  QVERIFY2(recorder_->record(
               4500, livePort,
               [&] {
                 liveState_ = admin
                                  .get(q(QStringLiteral("/api/ao-vivo/estado"),
                                         {{QStringLiteral("estacao"), kStation}}))
                                  .json()
                                  .object();
                 liveBytes_ = admin.stream(
                     q(QStringLiteral("/api/ao-vivo"), {{QStringLiteral("estacao"), kStation}}),
                     2500, &liveStatus_);
               },
               &error),
           qPrintable(error));
  // runB_ holds what the second recording added. Later tests use runA_[0] and runA_[1], hence at
  // least two files in the first run and at least one in the second.
  runB_ = recorder_->files.mid(runA_.size());
  QVERIFY(runA_.size() >= 2 && runB_.size() >= 1);
  // Registers the pause as a gap with cause "sem sinal", from the end of runA_'s last file to the
  // start of runB_'s first. Then registers a "preto" alarm from 0.5 s to 1.5 s into runB_.
  recorder_->gap(runA_.last().fim, runB_.first().inicio, QStringLiteral("sem sinal"));
  recorder_->alarm(QStringLiteral("preto"), runB_.first().inicio.addMSecs(500),
                   runB_.first().inicio.addMSecs(1500), 0);
  QVERIFY2(recorder_->finish(&error), qPrintable(error));
}

// Stops serve() and joins its thread before the service is destroyed. The named connection is
// removed last.
void TstWebApi::cleanupTestCase() {
  if (service_) service_->stop();
  if (serving_.joinable()) serving_.join();
  service_.reset();
  QSqlDatabase::removeDatabase(QStringLiteral("tst-web-api"));
}

void TstWebApi::loginSetsASafeCookie() {
  Agent a;
  a.port = port_;
  const QJsonObject body{{QStringLiteral("nome"), QStringLiteral("admin")},
                         {QStringLiteral("senha"), kPassword}};
  // Login over plain HTTP. Without a proxy saying https, the cookie must not be Secure, because a
  // browser would not send a Secure cookie back over plain HTTP.
  const Answer plain = a.send("POST", QStringLiteral("/api/entrar"), body, false);
  QCOMPARE(plain.status, 200);
  const QString cookie = plain.header("Set-Cookie");
  // HttpOnly keeps the cookie away from page scripts, and SameSite=Strict keeps it off cross-site
  // requests. The frame and CSP headers ride on every answer, including this one.
  QVERIFY2(cookie.contains(QLatin1String("HttpOnly")) &&
               cookie.contains(QLatin1String("SameSite=Strict")) &&
               !cookie.contains(QLatin1String("Secure")),
           qPrintable(cookie));
  QCOMPARE(plain.header("X-Frame-Options"), QStringLiteral("DENY"));
  QVERIFY(plain.header("Content-Security-Policy").contains(QLatin1String("default-src 'self'")));
  // Behind the TLS proxy (a trusted one says so) the cookie is Secure, and the client's own
  // address is the one logged.
  a.extra = {{"X-Forwarded-Proto", "https"}, {"X-Real-IP", "203.0.113.9"}};
  const Answer tls = a.send("POST", QStringLiteral("/api/entrar"), body, false);
  QCOMPARE(tls.status, 200);
  QVERIFY(tls.header("Set-Cookie").contains(QLatin1String("; Secure")));
  a.extra.clear();

  // Uses the cookie from the plain login. The TLS login opened a second session that is never
  // used.
  a.cookie = cookieOf(plain);
  const QJsonObject session = a.get(QStringLiteral("/api/sessao")).json().object();
  QCOMPARE(session.value(QStringLiteral("usuario")).toString(), QStringLiteral("admin"));
  QCOMPARE(session.value(QStringLiteral("administrador")).toBool(), true);
  QVERIFY(!session.value(QStringLiteral("csrf")).toString().isEmpty());
  // The catalog keeps only a hash of the cookie.
  QSqlQuery rows(db());
  // No row of web_sessoes may hold the raw cookie value; every row is checked, not just this
  // session's.
  QVERIFY(rows.exec(QStringLiteral("SELECT chave FROM web_sessoes")));
  while (rows.next()) QVERIFY(rows.value(0).toString() != a.cookie);

  a.csrf = session.value(QStringLiteral("csrf")).toString();
  // /api/sair is a change, so it needs the CSRF code taken from /api/sessao. After logout the same
  // cookie gets a 401 with an error text.
  QCOMPARE(a.send("POST", QStringLiteral("/api/sair")).status, 200);
  const Answer after = a.get(QStringLiteral("/api/sessao"));
  QCOMPARE(after.status, 401);
  QVERIFY(!after.error().isEmpty());
}

void TstWebApi::listsTheArchive() {
  // The viewer sees only kStation, with its role in the service's own word, and live marked
  // available because system.ini enables streaming for CANAL1.
  const Agent v = login(QStringLiteral("visitante"));
  const QJsonArray stations = v.get(QStringLiteral("/api/estacoes")).json().array();
  QCOMPARE(stations.size(), 1);
  QCOMPARE(stations[0].toObject().value(QStringLiteral("nome")).toString(), kStation);
  QCOMPARE(stations[0].toObject().value(QStringLiteral("papel")).toString(),
           QStringLiteral("visualizador"));
  QCOMPARE(stations[0].toObject().value(QStringLiteral("ao_vivo")).toBool(), true);

  // On a shared catalog a station named with '@' or '%' lists its days like any other.
  if (store_.server) {
    // Only on a shared catalog. A row for a station whose name holds '@' and '%' must be found by
    // exact name, both in the station list and in its days. The row is deleted at the end, so
    // later clip counts and snapshots exclude it.
    QSqlQuery other(db());
    QVERIFY(other.exec(QStringLiteral(
        "INSERT INTO sql_clips (data, inicio, fim, arquivo, estacao) VALUES ('2026-12-01 "
        "00:00:00', '2026-12-01 10:00:00', '2026-12-01 10:00:10', '/x/a.asf', 'rede@sul%1')")));
    const Agent admin = login(QStringLiteral("admin"));
    QStringList names;
    for (const QJsonValue& st : admin.get(QStringLiteral("/api/estacoes")).json().array())
      names << st.toObject().value(QStringLiteral("nome")).toString();
    QVERIFY2(names.contains(QStringLiteral("rede@sul%1")), qPrintable(names.join(u' ')));
    // de=2026-11-01 asks for days from that date onward, which takes in the single inserted clip's
    // day, 2026-12-01.
    const QJsonArray theirs = admin
                                  .get(q(QStringLiteral("/api/dias"),
                                         {{QStringLiteral("estacao"), QStringLiteral("rede@sul%1")},
                                          {QStringLiteral("de"), QStringLiteral("2026-11-01")}}))
                                  .json()
                                  .array();
    QCOMPARE(theirs.size(), 1);
    QCOMPARE(theirs[0].toObject().value(QStringLiteral("dia")).toString(),
             QStringLiteral("2026-12-01"));
    QVERIFY(other.exec(QStringLiteral("DELETE FROM sql_clips WHERE estacao = 'rede@sul%1'")));
  }

  const QDate today = runA_.first().inicio.date();
  const QJsonArray days =
      v.get(q(QStringLiteral("/api/dias"), {{QStringLiteral("estacao"), kStation}})).json().array();
  QVERIFY(!days.isEmpty());
  qint64 clips = 0;
  // The store started fresh, so the clip counts summed over all days equal the number of files
  // recorded.
  for (const QJsonValue& d : days)
    clips += d.toObject().value(QStringLiteral("clipes")).toInteger();
  QCOMPARE(clips, qint64(runA_.size() + runB_.size()));
  // The last listed day is today, the day initTestCase recorded on.
  QCOMPARE(days.last().toObject().value(QStringLiteral("dia")).toString(),
           QDate::currentDate().toString(Qt::ISODate));

  const QJsonObject day = v.get(q(QStringLiteral("/api/linha-do-tempo"),
                                  {{QStringLiteral("estacao"), kStation},
                                   {QStringLiteral("dia"), today.toString(Qt::ISODate)}}))
                              .json()
                              .object();
  // The day's timeline holds every segment of both runs.
  QCOMPARE(day.value(QStringLiteral("segmentos")).toArray().size(), runA_.size() + runB_.size());
  // Every detail of the day's files in the list of segments.
  const QJsonArray segments = v.get(q(QStringLiteral("/api/segmentos"),
                                      {{QStringLiteral("estacao"), kStation},
                                       {QStringLiteral("dia"), today.toString(Qt::ISODate)}}))
                                  .json()
                                  .object()
                                  .value(QStringLiteral("segmentos"))
                                  .toArray();
  QCOMPARE(segments.size(), runA_.size() + runB_.size());
  const QList<webkit::RecordedFile> all = runA_ + runB_;
  // Segments come in recording order, one to one with runA_ followed by runB_. inicio is local ISO
  // text with milliseconds, and sha256 is 64 hex characters.
  for (int i = 0; i < all.size(); ++i) {
    const QJsonObject s = segments[i].toObject();
    QCOMPARE(s.value(QStringLiteral("inicio_ms")).toInteger(), all[i].inicio.toMSecsSinceEpoch());
    QCOMPARE(s.value(QStringLiteral("fim_ms")).toInteger(), all[i].fim.toMSecsSinceEpoch());
    QCOMPARE(s.value(QStringLiteral("arquivo")).toString(), QFileInfo(all[i].path).fileName());
    QCOMPARE(s.value(QStringLiteral("sha256")).toString().size(), 64);
    QCOMPARE(s.value(QStringLiteral("descritor")).toString(), QStringLiteral("CANAL TESTE"));
    QCOMPARE(s.value(QStringLiteral("inicio")).toString(), iso(all[i].inicio));
  }
  // Exactly the one gap and the one alarm registered in initTestCase. The alarm comes back titled
  // "Preto", although alarm() was given "preto".
  const QJsonArray gaps = day.value(QStringLiteral("lacunas")).toArray();
  QCOMPARE(gaps.size(), 1);
  QCOMPARE(gaps[0].toObject().value(QStringLiteral("causa")).toString(),
           QStringLiteral("sem sinal"));
  const QJsonArray alarms = day.value(QStringLiteral("alarmes")).toArray();
  QCOMPARE(alarms.size(), 1);
  QCOMPARE(alarms[0].toObject().value(QStringLiteral("titulo")).toString(),
           QStringLiteral("Preto"));

  // The same by range, one list at a time.
  const QList<QPair<QString, QString>> range{
      {QStringLiteral("estacao"), kStation},
      {QStringLiteral("de"), iso(runA_.last().fim.addMSecs(-100))},
      {QStringLiteral("ate"), iso(runB_.last().fim)}};
  // The range starts 100 ms before runA_'s last file ends and runs to the end of runB_. It
  // overlaps that last runA_ file and every runB_ file, so it holds runB_.size()+1 segments (2
  // with one runB_ file), plus the one gap and the one alarm.
  QCOMPARE(v.get(q(QStringLiteral("/api/segmentos"), range))
               .json()
               .object()
               .value(QStringLiteral("segmentos"))
               .toArray()
               .size(),
           runB_.size() + 1);
  QCOMPARE(v.get(q(QStringLiteral("/api/alarmes"), range)).json().array().size(), 1);
  QCOMPARE(v.get(q(QStringLiteral("/api/lacunas"), range))
               .json()
               .object()
               .value(QStringLiteral("lacunas"))
               .toArray()
               .size(),
           1);
}

// More requests at once than the service has threads: every one answered, each the same day.
void TstWebApi::answersManyAtOnce() {
  // Reuses the cached viewer to avoid another password hash.
  const Agent v = agent(QStringLiteral("visitante"));
  const QString day =
      q(QStringLiteral("/api/linha-do-tempo"),
        {{QStringLiteral("estacao"), kStation},
         {QStringLiteral("dia"), runA_.first().inicio.date().toString(Qt::ISODate)}});
  const Answer alone = v.get(day);
  QCOMPARE(alone.status, 200);
  // 64 threads, each with its own client; v and day are only read. Every answer must be 200 and
  // equal, byte for byte, to the single answer fetched first.
  std::vector<Answer> answers(64);
  std::vector<std::thread> browsers;
  for (Answer& a : answers) browsers.emplace_back([&v, &day, &a] { a = v.get(day); });
  for (std::thread& t : browsers) t.join();
  for (const Answer& a : answers) {
    QCOMPARE(a.status, 200);
    QCOMPARE(a.body, alone.body);
  }
}

void TstWebApi::playsAnyMomentAcrossFilesAndGaps() {
  const Agent v = login(QStringLiteral("visitante"));
  // From the middle of the first file, through the next one, over the pause, into the second
  // recording.
  const QDateTime from = runA_.first().inicio.addMSecs(1500);
  const QDateTime to = runB_.first().fim;
  // Both moments are given as epoch milliseconds. The same params feed the plan (/api/trecho) and
  // the video, so the two describe the same stretch.
  const QList<QPair<QString, QString>> params{{QStringLiteral("estacao"), kStation},
                                              {QStringLiteral("inicio"), ms(from)},
                                              {QStringLiteral("fim"), ms(to)}};
  const QJsonObject plan = v.get(q(QStringLiteral("/api/trecho"), params)).json().object();
  const QJsonArray pieces = plan.value(QStringLiteral("pecas")).toArray();
  // One piece for each runA_ file and one for runB_'s first, so 2 runA_ files give 3 pieces. The
  // first piece starts at the requested moment and at media time 0.
  QCOMPARE(pieces.size(), runA_.size() + 1);
  QCOMPARE(pieces[0].toObject().value(QStringLiteral("inicio_ms")).toInteger(),
           from.toMSecsSinceEpoch());
  QCOMPARE(pieces[0].toObject().value(QStringLiteral("midia_ms")).toInteger(), 0);
  const QJsonArray gaps = plan.value(QStringLiteral("lacunas")).toArray();
  QCOMPARE(gaps.size(), 1);
  QCOMPARE(gaps[0].toObject().value(QStringLiteral("causa")).toString(),
           QStringLiteral("sem sinal"));
  // The gap begins exactly where runA_'s last file ends.
  QCOMPARE(gaps[0].toObject().value(QStringLiteral("inicio_ms")).toInteger(),
           runA_.last().fim.toMSecsSinceEpoch());

  QElapsedTimer clock;
  clock.start();
  int status = 0;
  // Read to its end, with a 60 s limit, then saved to a file so ffprobe and the picture decoder
  // can read it.
  const QByteArray mp4 = v.stream(q(QStringLiteral("/api/video"), params), 60000, &status);
  QCOMPARE(status, 200);
  const QString path = dir_.filePath(QStringLiteral("visto.mp4"));
  QFile out(path);
  QVERIFY(out.open(QIODevice::WriteOnly));
  out.write(mp4);
  out.close();
  const Probe p = probe(path);
  QCOMPARE(p.video, QStringLiteral("h264"));
  QCOMPARE(p.audio, QStringLiteral("aac"));
  // The stream's clock runs over the recorded stretches only: the pause is skipped.
  const QJsonObject last = pieces.last().toObject();
  // Expected length is the last piece's media offset plus its wall-clock length. For example,
  // midia_ms 8000 with fim_ms − inicio_ms = 4500 gives 12.5 s; the pause between the runs adds
  // nothing.
  const double expected = double(last.value(QStringLiteral("midia_ms")).toInteger() +
                                 last.value(QStringLiteral("fim_ms")).toInteger() -
                                 last.value(QStringLiteral("inicio_ms")).toInteger()) /
                          1000.0;
  QVERIFY2(std::abs(p.seconds - expected) < 0.2,
           qPrintable(QStringLiteral("%1 s for %2 s").arg(p.seconds).arg(expected)));

  // What the browser gets is what was recorded at that moment: pictures compared with the
  // source's at the same wall-clock time, before and after each boundary.
  const QList<webkit::Picture> shown = webkit::pictures(path);
  QHash<QString, QList<webkit::Picture>> cache;
  int compared = 0;
  for (const QJsonValue& pv : pieces) {
    const QJsonObject piece = pv.toObject();
    // Two samples per piece, 200 and 1200 ms after its start; a sample past the piece's end is
    // skipped. Wall time and media time move by the same offset: inicio_ms T and midia_ms 6000
    // with offset 1200 give wall T+1200 and media 7.2 s.
    for (qint64 offset : {200, 1200}) {
      const qint64 wall = piece.value(QStringLiteral("inicio_ms")).toInteger() + offset;
      if (wall >= piece.value(QStringLiteral("fim_ms")).toInteger()) continue;
      const double media =
          double(piece.value(QStringLiteral("midia_ms")).toInteger() + offset) / 1000.0;
      // Samples lie inside recorded pieces, so a source picture must exist at that wall time. Its
      // match in the shown video is the picture nearest the media time.
      const webkit::Picture* src =
          sourcePicture(runA_ + runB_, cache, QDateTime::fromMSecsSinceEpoch(wall));
      QVERIFY(src);
      const webkit::Picture* got = nullptr;
      for (const webkit::Picture& s : shown)
        if (!got || std::abs(s.sec - media) < std::abs(got->sec - media)) got = &s;
      // A grid distance below 6 counts as the same picture.
      QVERIFY2(webkit::distance(src->grid, got->grid) < 6,
               qPrintable(QStringLiteral("at media %1 s: distance %2")
                              .arg(media)
                              .arg(webkit::distance(src->grid, got->grid))));
      ++compared;
    }
  }
  // At least four samples were compared, which covers pictures on both sides of the file
  // boundaries.
  QVERIFY(compared >= 4);

  // A moment with nothing recorded after it.
  const Answer none = v.get(q(QStringLiteral("/api/video"),
                              {{QStringLiteral("estacao"), kStation},
                               {QStringLiteral("inicio"), ms(runB_.last().fim.addSecs(60))}}));
  // A moment 60 s after the last recording has nothing after it, so the answer is 404 with text
  // beginning "Nada gravado". After that, no stream may still be counted as active, neither the
  // finished one nor the refused one.
  QCOMPARE(none.status, 404);
  QVERIFY(none.error().startsWith(QLatin1String("Nada gravado")));
  QCOMPARE(service_->activeStreams(), 0);
}

void TstWebApi::liveViewOfTheRecordingStation() {
  // Checks what initTestCase captured while streaming was on.
  QCOMPARE(liveState_.value(QStringLiteral("disponivel")).toBool(), true);
  QCOMPARE(liveStatus_, 200);
  const QString path = dir_.filePath(QStringLiteral("aovivo.mp4"));
  QFile out(path);
  QVERIFY(out.open(QIODevice::WriteOnly));
  out.write(liveBytes_);
  out.close();
  const Probe p = probe(path);
  QCOMPARE(p.video, QStringLiteral("h264"));
  // At least 15 pictures arrived during the 2.5 s read.
  QVERIFY2(p.pictures >= 15, qPrintable(QString::number(p.pictures)));

  // Nothing streams now: said so, in words.
  const Agent v = login(QStringLiteral("visitante"));
  const QJsonObject state =
      v.get(q(QStringLiteral("/api/ao-vivo/estado"), {{QStringLiteral("estacao"), kStation}}))
          .json()
          .object();
  // The state answers with disponivel false and a reason in words.
  QCOMPARE(state.value(QStringLiteral("disponivel")).toBool(), false);
  QVERIFY(
      state.value(QStringLiteral("motivo")).toString().contains(QStringLiteral("não responde")));
  const Answer refused =
      v.get(q(QStringLiteral("/api/ao-vivo"), {{QStringLiteral("estacao"), kStation}}));
  // The stream itself is refused with 503 and an error text.
  QCOMPARE(refused.status, 503);
  QVERIFY(!refused.error().isEmpty());
}

// Polls every 100 ms until estado is "pronta" or "falhou", for at most 60 s. On timeout it returns
// the last state read, and the caller's check on estado then fails.
void TstWebApi::waitForExport(const Agent& a, qint64 id, QJsonObject* job) {
  QElapsedTimer t;
  t.start();
  do {
    *job = a.get(QStringLiteral("/api/exportacoes/%1").arg(id)).json().object();
    const QString state = job->value(QStringLiteral("estado")).toString();
    if (state == QLatin1String("pronta") || state == QLatin1String("falhou")) return;
    QTest::qWait(100);
  } while (t.elapsed() < 60000);
}

void TstWebApi::exportsARangeWithItsManifest() {
  const Agent op = login(QStringLiteral("operadora"));
  // Across the boundary between the first two files.
  const QDateTime from = runA_[0].inicio.addMSecs(1000), to = runA_[1].inicio.addMSecs(1500);
  // Asks for the time drawn on the picture and for a manifest. The service answers 201 with the
  // job's id and then builds the export in the background.
  const Answer made = op.send("POST", QStringLiteral("/api/exportacoes"),
                              {{QStringLiteral("estacao"), kStation},
                               {QStringLiteral("inicio"), iso(from)},
                               {QStringLiteral("fim"), iso(to)},
                               {QStringLiteral("hora_na_imagem"), true},
                               {QStringLiteral("manifesto"), true}});
  QCOMPARE(made.status, 201);
  const qint64 id = made.json().object().value(QStringLiteral("id")).toInteger();
  QJsonObject job;
  waitForExport(op, id, &job);
  QCOMPARE(job.value(QStringLiteral("estado")).toString(), QStringLiteral("pronta"));
  QCOMPARE(job.value(QStringLiteral("manifesto")).toBool(), true);

  QTemporaryDir downloads;
  // names[0] is the exported file and names[1] its manifest.
  QString names[2];
  for (int i = 0; i < 2; ++i) {
    const Answer file =
        op.get(QStringLiteral("/api/exportacoes/%1/%2")
                   .arg(id)
                   .arg(i ? QStringLiteral("manifesto") : QStringLiteral("arquivo")));
    QCOMPARE(file.status, 200);
    // The file name is the text between the first pair of double quotes: attachment;
    // filename="x.wmv" gives "x.wmv". It must hold no '/', so the file is written inside
    // downloads.
    names[i] = file.header("Content-Disposition").section(u'"', 1, 1);
    QVERIFY(!names[i].isEmpty() && !names[i].contains(u'/'));
    QFile f(downloads.filePath(names[i]));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(file.body);
  }
  // The manifest is named after the file plus ".sha256". sha256sum -c, run in the downloads
  // folder, rehashes the listed file and prints "<name>: OK" on a match.
  QCOMPARE(names[1], names[0] + QStringLiteral(".sha256"));
  QProcess check;
  check.setWorkingDirectory(downloads.path());
  check.start(QStringLiteral("sha256sum"), {QStringLiteral("-c"), names[1]});
  QVERIFY(check.waitForFinished(30000));
  QCOMPARE(check.exitCode(), 0);
  QCOMPARE(QString::fromUtf8(check.readAllStandardOutput()).trimmed(),
           names[0] + QStringLiteral(": OK"));
  QFile exported(downloads.filePath(names[0]));
  QVERIFY(exported.open(QIODevice::ReadOnly));
  // The hash reported in the job equals the hash of the bytes actually downloaded.
  QCOMPARE(job.value(QStringLiteral("sha256")).toString(),
           QString::fromLatin1(
               QCryptographicHash::hash(exported.readAll(), QCryptographicHash::Sha256).toHex()));
  const Probe p = probe(downloads.filePath(names[0]));
  // The export comes out in wmv2, and its length matches the requested range within 0.2 s.
  QCOMPARE(p.video, QStringLiteral("wmv2"));
  QVERIFY2(std::abs(p.seconds - from.msecsTo(to) / 1000.0) < 0.2,
           qPrintable(QString::number(p.seconds)));

  // A range with nothing recorded is refused at once.
  const Answer empty = op.send("POST", QStringLiteral("/api/exportacoes"),
                               {{QStringLiteral("estacao"), kStation},
                                {QStringLiteral("inicio"), iso(runB_.last().fim.addSecs(10))},
                                {QStringLiteral("fim"), iso(runB_.last().fim.addSecs(20))}});
  // A range after the last recording is refused at once with 400 and "Nada gravado", and no job is
  // made.
  QCOMPARE(empty.status, 400);
  QVERIFY(empty.error().startsWith(QLatin1String("Nada gravado")));

  // One export of the administrator's stays for the refusal tests; the operator's goes.
  const Agent admin = login(QStringLiteral("admin"));
  const Answer kept = admin.send("POST", QStringLiteral("/api/exportacoes"),
                                 {{QStringLiteral("estacao"), kStation},
                                  {QStringLiteral("inicio"), iso(runA_[0].inicio)},
                                  {QStringLiteral("fim"), iso(runA_[0].inicio.addSecs(1))}});
  QCOMPARE(kept.status, 201);
  adminExport_ = kept.json().object().value(QStringLiteral("id")).toInteger();
  waitForExport(admin, adminExport_, &job);
  // The operator may delete its own export; both the file and its manifest leave the exports
  // folder.
  QCOMPARE(op.send("DELETE", QStringLiteral("/api/exportacoes/%1").arg(id)).status, 200);
  QVERIFY(!QFile::exists(settings_.exportsDir + names[0]));
  QVERIFY(!QFile::exists(settings_.exportsDir + names[1]));
  // Someone else's export is the administrator's to delete, not the operator's.
  QCOMPARE(op.send("DELETE", QStringLiteral("/api/exportacoes/%1").arg(adminExport_)).status, 403);
}

void TstWebApi::holdsAndReleases() {
  const Agent op = login(QStringLiteral("operadora"));
  // The range 0.5 s to 1.0 s into runA_[1] lies inside that one file, so exactly one clip is held.
  const webkit::RecordedFile& file = runA_[1];
  const QJsonObject range{{QStringLiteral("estacao"), kStation},
                          {QStringLiteral("inicio"), iso(file.inicio.addMSecs(500))},
                          {QStringLiteral("fim"), iso(file.inicio.addMSecs(1000))}};
  const Answer held = op.send("POST", QStringLiteral("/api/retencoes"), range);
  QCOMPARE(held.status, 200);
  QCOMPARE(held.json().object().value(QStringLiteral("clipes")).toInt(), 1);
  // Reads the day's timeline and keeps the file names of segments marked "retido".
  auto heldNames = [&] {
    QStringList names;
    const QJsonObject day =
        op.get(q(QStringLiteral("/api/linha-do-tempo"),
                 {{QStringLiteral("estacao"), kStation},
                  {QStringLiteral("dia"), file.inicio.date().toString(Qt::ISODate)}}))
            .json()
            .object();
    for (const QJsonValue& s : day.value(QStringLiteral("segmentos")).toArray())
      if (s.toObject().value(QStringLiteral("retido")).toBool())
        names << s.toObject().value(QStringLiteral("arquivo")).toString();
    return names;
  };
  QCOMPARE(heldNames(), QStringList{QFileInfo(file.path).fileName()});
  // The same range with reter set to false releases it.
  QJsonObject release = range;
  release.insert(QStringLiteral("reter"), false);
  QCOMPARE(op.send("POST", QStringLiteral("/api/retencoes"), release).status, 200);
  QVERIFY(heldNames().isEmpty());

  // The whole day, and back.
  const QJsonObject day{{QStringLiteral("estacao"), kStation},
                        {QStringLiteral("dia"), file.inicio.date().toString(Qt::ISODate)}};
  // A body with dia instead of inicio/fim holds every file of that day; undoing it likewise
  // releases all of them.
  QCOMPARE(op.send("POST", QStringLiteral("/api/retencoes"), day).status, 200);
  QCOMPARE(heldNames().size(), runA_.size() + runB_.size());
  QJsonObject undo = day;
  undo.insert(QStringLiteral("reter"), false);
  QCOMPARE(op.send("POST", QStringLiteral("/api/retencoes"), undo).status, 200);
  QVERIFY(heldNames().isEmpty());
}

void TstWebApi::reportsAndTheOperationsLog() {
  const Agent admin = login(QStringLiteral("admin"));
  const QString day = runA_.first().inicio.date().toString(Qt::ISODate);
  const Answer csv =
      admin.get(q(QStringLiteral("/api/relatorio.csv"),
                  {{QStringLiteral("estacao"), kStation}, {QStringLiteral("dia"), day}}));
  QCOMPARE(csv.status, 200);
  QVERIFY(csv.header("Content-Type").startsWith(QLatin1String("text/csv")));
  const QString text = QString::fromUtf8(csv.body);
  QVERIFY(text.startsWith(QStringLiteral("Relatório de continuidade")));
  // The CSV is semicolon-separated. The gap's cause ends a line and the alarm's title starts one.
  QVERIFY(text.contains(QLatin1String(";sem sinal\n")));
  QVERIFY(text.contains(QLatin1String("\nPreto;")));
  const Answer pdf =
      admin.get(q(QStringLiteral("/api/relatorio.pdf"),
                  {{QStringLiteral("estacao"), kStation}, {QStringLiteral("dia"), day}}));
  QCOMPARE(pdf.status, 501);  // no writer installed: the CSV is offered instead
  QVERIFY(pdf.error().contains(QLatin1String("CSV")));
  // The program installs the station's own drawing (quorvi-web's main does the same).
  web::setPdfReportWriter(&writeReportPdf);
  const Answer drawn =
      admin.get(q(QStringLiteral("/api/relatorio.pdf"),
                  {{QStringLiteral("estacao"), kStation}, {QStringLiteral("dia"), day}}));
  web::setPdfReportWriter({});
  QCOMPARE(drawn.status, 200);
  QCOMPARE(drawn.header("Content-Type"), QStringLiteral("application/pdf"));
  QVERIFY(drawn.body.startsWith("%PDF-"));

  // Logins (refused too), views, exports, downloads and holds: each a line with who and whence.
  QTRY_VERIFY_WITH_TIMEOUT(OperationsLog::read(settings_.opsLogPath).size() > 10, 5000);
  const QJsonArray lines = admin.get(QStringLiteral("/api/operacoes"))
                               .json()
                               .object()
                               .value(QStringLiteral("linhas"))
                               .toArray();
  // Matches user and action exactly, and detail as a substring.
  auto has = [&](const QString& user, const QString& action, const QString& detail) {
    for (const QJsonValue& l : lines) {
      const QJsonObject o = l.toObject();
      if (o.value(QStringLiteral("usuario")).toString() == user &&
          o.value(QStringLiteral("acao")).toString() == action &&
          o.value(QStringLiteral("detalhe")).toString().contains(detail))
        return true;
    }
    return false;
  };
  // The lines come from earlier tests: the local and the proxied admin logins in
  // loginSetsASafeCookie and initTestCase, viewing from listsTheArchive and
  // playsAnyMomentAcrossFilesAndGaps, live from initTestCase, and the export, download and holds
  // from the operator tests.
  QVERIFY(has(QStringLiteral("admin"), QStringLiteral("Web: entrada"),
              QStringLiteral("(de 127.0.0.1)")));
  QVERIFY(has(QStringLiteral("admin"), QStringLiteral("Web: entrada"),
              QStringLiteral("(de 203.0.113.9)")));
  QVERIFY(has(QStringLiteral("visitante"), QStringLiteral("Web: linha do tempo"), kStation));
  QVERIFY(has(QStringLiteral("visitante"), QStringLiteral("Web: reprodução"), kStation));
  QVERIFY(has(QStringLiteral("admin"), QStringLiteral("Web: ao vivo"), kStation));
  QVERIFY(has(QStringLiteral("operadora"), QStringLiteral("Web: exportação"),
              QStringLiteral("com manifesto")));
  QVERIFY(has(QStringLiteral("operadora"), QStringLiteral("Web: exportação concluída"),
              QStringLiteral("SHA-256")));
  QVERIFY(has(QStringLiteral("operadora"), QStringLiteral("Web: download"),
              QStringLiteral(".wmv.sha256")));
  QVERIFY(has(QStringLiteral("operadora"), QStringLiteral("Web: retenção legal"),
              QStringLiteral("1 clipe(s)")));
  QVERIFY(has(QStringLiteral("operadora"), QStringLiteral("Web: retenção liberada"), kStation));

  // Only an administrator of every station reads it.
  const Answer refused = login(QStringLiteral("operadora")).get(QStringLiteral("/api/operacoes"));
  QCOMPARE(refused.status, 403);
}

void TstWebApi::administersAccounts() {
  const Agent admin = login(QStringLiteral("admin"));
  // Roles go as a map from station name to role word, here "visualizador" for kStation.
  QCOMPARE(admin
               .send("POST", QStringLiteral("/api/usuarios"),
                     {{QStringLiteral("nome"), QStringLiteral("novo")},
                      {QStringLiteral("senha"), kPassword},
                      {QStringLiteral("papeis"),
                       QJsonObject{{kStation, QStringLiteral("visualizador")}}}})
               .status,
           200);
  const Answer weak = admin.send("POST", QStringLiteral("/api/usuarios"),
                                 {{QStringLiteral("nome"), QStringLiteral("fraco")},
                                  {QStringLiteral("senha"), QStringLiteral("curta")},
                                  {QStringLiteral("papeis"), QJsonObject{}}});
  // "curta" is too short, so no account is made and the error names the 10-character minimum.
  QCOMPARE(weak.status, 400);
  QVERIFY(weak.error().contains(QLatin1String("10 caracteres")));
  Agent novo = login(QStringLiteral("novo"));
  QCOMPARE(novo.get(QStringLiteral("/api/sessao")).status, 200);
  // A new role counts at the next request, every station's; a new password ends the sessions.
  const QJsonObject roles{{kStation, QStringLiteral("operador")},
                          {QStringLiteral("outra"), QStringLiteral("visualizador")}};
  // A PUT carrying only papeis changes the roles and keeps the password. novo's existing session
  // sees the new roles on its very next request, including the station "outra", which has no
  // recordings.
  QCOMPARE(admin
               .send("PUT", QStringLiteral("/api/usuarios"),
                     {{QStringLiteral("nome"), QStringLiteral("novo")},
                      {QStringLiteral("papeis"), roles}})
               .status,
           200);
  QCOMPARE(novo.get(QStringLiteral("/api/sessao"))
               .json()
               .object()
               .value(QStringLiteral("papeis"))
               .toObject(),
           roles);
  QCOMPARE(novo.get(QStringLiteral("/api/estacoes"))
               .json()
               .array()[0]
               .toObject()
               .value(QStringLiteral("papel"))
               .toString(),
           QStringLiteral("operador"));
  // A PUT carrying only senha ends novo's sessions, so the old cookie gets 401 while a login with
  // the new password works.
  QCOMPARE(admin
               .send("PUT", QStringLiteral("/api/usuarios"),
                     {{QStringLiteral("nome"), QStringLiteral("novo")},
                      {QStringLiteral("senha"), kPassword + u'2'}})
               .status,
           200);
  QCOMPARE(novo.get(QStringLiteral("/api/sessao")).status, 401);
  QCOMPARE(
      login(QStringLiteral("novo"), kPassword + u'2').get(QStringLiteral("/api/sessao")).status,
      200);
  // DELETE takes the account name in the query, not in the body.
  QCOMPARE(admin
               .send("DELETE", q(QStringLiteral("/api/usuarios"),
                                 {{QStringLiteral("nome"), QStringLiteral("novo")}}))
               .status,
           200);
  QStringList names;
  for (const QJsonValue& u : admin.get(QStringLiteral("/api/usuarios")).json().array())
    names << u.toObject().value(QStringLiteral("nome")).toString();
  // The sorted list is exactly the four accounts from initTestCase: novo was deleted and fraco was
  // never made.
  QCOMPARE(names, (QStringList{"admin", "alvo", "operadora", "visitante"}));
}

// Used as before/after pairs around requests that must change nothing.
QStringList TstWebApi::snapshot() {
  QStringList out;
  for (const char* table : {"sql_clips", "segmentos", "lacunas", "eventos", "retencoes",
                            "web_usuarios", "web_papeis", "web_exportacoes"}) {
    QSqlQuery query(db());
    // ORDER BY id keeps the comparison stable. Any query failure aborts the whole run through
    // qFatal.
    if (!query.exec(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(QLatin1String(table))))
      qFatal("snapshot of %s failed", table);
    while (query.next()) {
      QStringList row;
      for (int i = 0; i < query.record().count(); ++i) row << query.value(i).toString();
      out << QLatin1String(table) + u':' + row.join(u'|');
    }
  }
  // Sessions are only counted, not listed, since their keys and times are not compared.
  QSqlQuery sessions(db());
  sessions.exec(QStringLiteral("SELECT COUNT(*) FROM web_sessoes"));
  sessions.next();
  out << QStringLiteral("sessoes:%1").arg(sessions.value(0).toInt());
  // Finally the names of the files in the exports folder, in name order.
  out << QDir(settings_.exportsDir).entryList(QDir::Files, QDir::Name);
  return out;
}

void TstWebApi::viewerIsRefusedEveryChange_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("path");
  QTest::addColumn<QJsonObject>("body");
  // %1 and %2 are filled in by the test with runA_[0]'s span, and %3 in a path with adminExport_,
  // so every request names something that exists.
  const QJsonObject range{{QStringLiteral("estacao"), kStation},
                          {QStringLiteral("inicio"), QStringLiteral("%1")},
                          {QStringLiteral("fim"), QStringLiteral("%2")}};
  QTest::newRow("export") << "POST"
                          << "/api/exportacoes" << range;
  QTest::newRow("delete an export") << "DELETE"
                                    << "/api/exportacoes/%3" << QJsonObject{};
  // The viewer is refused even a read of an export, its file and its manifest alike.
  QTest::newRow("download an export") << "GET"
                                      << "/api/exportacoes/%3/arquivo" << QJsonObject{};
  QTest::newRow("download a manifest") << "GET"
                                       << "/api/exportacoes/%3/manifesto" << QJsonObject{};
  QTest::newRow("hold a range") << "POST"
                                << "/api/retencoes" << range;
  QTest::newRow("hold a day") << "POST"
                              << "/api/retencoes"
                              << QJsonObject{{QStringLiteral("estacao"), kStation},
                                             {QStringLiteral("dia"),
                                              QDate::currentDate().toString(Qt::ISODate)}};
  QTest::newRow("release") << "POST"
                           << "/api/retencoes"
                           << QJsonObject{{QStringLiteral("estacao"), kStation},
                                          {QStringLiteral("dia"),
                                           QDate::currentDate().toString(Qt::ISODate)},
                                          {QStringLiteral("reter"), false}};
  QTest::newRow("list accounts") << "GET"
                                 << "/api/usuarios" << QJsonObject{};
  // Rows asking for the administrador role: a new account, and the viewer raising its own role.
  QTest::newRow("make an account")
      << "POST"
      << "/api/usuarios"
      << QJsonObject{{QStringLiteral("nome"), QStringLiteral("intruso")},
                     {QStringLiteral("senha"), kPassword},
                     {QStringLiteral("papeis"),
                      QJsonObject{{QStringLiteral("*"), QStringLiteral("administrador")}}}};
  QTest::newRow("raise own role")
      << "PUT"
      << "/api/usuarios"
      << QJsonObject{{QStringLiteral("nome"), QStringLiteral("visitante")},
                     {QStringLiteral("papeis"),
                      QJsonObject{{QStringLiteral("*"), QStringLiteral("administrador")}}}};
  QTest::newRow("delete an account") << "DELETE"
                                     << "/api/usuarios?nome=operadora" << QJsonObject{};
  QTest::newRow("operations log") << "GET"
                                  << "/api/operacoes" << QJsonObject{};
}

void TstWebApi::viewerIsRefusedEveryChange() {
  QFETCH(QString, method);
  QFETCH(QString, path);
  QFETCH(QJsonObject, body);
  QVERIFY(adminExport_ > 0);
  path.replace(QStringLiteral("%3"), QString::number(adminExport_));
  // A body value exactly "%1" becomes runA_[0].inicio and "%2" becomes runA_[0].fim.
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.value() == QStringLiteral("%1"))
      it.value() = iso(runA_[0].inicio);
    else if (it.value() == QStringLiteral("%2"))
      it.value() = iso(runA_[0].fim);
  // agent() runs before the first snapshot, so a login it might need cannot change the session
  // count between the snapshots.
  const Agent v = agent(QStringLiteral("visitante"));
  const QStringList before = snapshot();
  const Answer a = method == QLatin1String("GET")
                       ? v.get(path)
                       : v.send(method.toLatin1().constData(), path, body);
  QCOMPARE(a.status, 403);
  QVERIFY2(!a.error().isEmpty(), a.body.constData());
  QCOMPARE(snapshot(), before);
}

void TstWebApi::badInputIsRefused_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("path");
  QTest::addColumn<QJsonObject>("body");
  QTest::addColumn<int>("status");
  // The query prefix for kStation shared by the rows below. Unknown stations, ids, files and
  // accounts expect 404; malformed days, moments and names expect 400.
  const QString st = QStringLiteral("estacao=") + kStation;
  // Path traversal in every name and path parameter.
  QTest::newRow("station ../") << "GET"
                               << "/api/dias?estacao=..%2F..%2F..%2Fetc%2Fpasswd" << QJsonObject{}
                               << 404;
  QTest::newRow("day ../") << "GET"
                           << "/api/linha-do-tempo?" + st + "&dia=..%2F..%2Fetc%2Fpasswd"
                           << QJsonObject{} << 400;
  QTest::newRow("report day ../") << "GET"
                                  << "/api/relatorio.csv?" + st +
                                         "&dia=2026-01-01%2F..%2F..%2Fdata.db"
                                  << QJsonObject{} << 400;
  QTest::newRow("moment ../") << "GET"
                              << "/api/video?" + st + "&inicio=..%2F..%2F..%2Fetc%2Fpasswd"
                              << QJsonObject{} << 400;
  QTest::newRow("range ../") << "GET"
                             << "/api/segmentos?" + st + "&de=2026-01-01T00:00:00%2F..%2F..&ate=x"
                             << QJsonObject{} << 400;
  QTest::newRow("plan ../") << "GET"
                            << "/api/trecho?" + st + "&inicio=%2Fetc%2Fpasswd" << QJsonObject{}
                            << 400;
  QTest::newRow("export id ../") << "GET"
                                 << "/api/exportacoes/..%2F..%2Fetc%2Fpasswd/arquivo"
                                 << QJsonObject{} << 404;
  QTest::newRow("export id then ../")
      << "GET"
      << "/api/exportacoes/1%2F..%2F..%2F..%2Fdata.db" << QJsonObject{} << 404;
  // The path's %1 becomes the forged export row's id, whose file lies outside the exports folder.
  QTest::newRow("export file out of the folder")
      << "GET"
      << "/api/exportacoes/%1/arquivo" << QJsonObject{} << 404;
  // Two forms of ../ under /static/: encoded as %2F, and sent raw.
  QTest::newRow("page ../ encoded")
      << "GET"
      << "/static/..%2F..%2F..%2Fetc%2Fpasswd" << QJsonObject{} << 404;
  QTest::newRow("page ../") << "GET"
                            << "/static/../../../../etc/passwd" << QJsonObject{} << 404;
  QTest::newRow("root ../") << "GET"
                            << "/..%2F..%2F..%2Fetc%2Fpasswd" << QJsonObject{} << 404;
  QTest::newRow("operations day ../")
      << "GET"
      << "/api/operacoes?dia=..%2F..%2Foperacoes.log" << QJsonObject{} << 400;
  QTest::newRow("account ../") << "DELETE"
                               << "/api/usuarios?nome=..%2F..%2Fetc%2Fpasswd" << QJsonObject{}
                               << 404;
  QTest::newRow("new account ../")
      << "POST"
      << "/api/usuarios"
      << QJsonObject{{QStringLiteral("nome"), QStringLiteral("../../etc/passwd")},
                     {QStringLiteral("senha"), kPassword},
                     {QStringLiteral("papeis"), QJsonObject{}}}
      << 400;
  QTest::newRow("export station ../")
      << "POST"
      << "/api/exportacoes"
      << QJsonObject{{QStringLiteral("estacao"), QStringLiteral("../../etc")},
                     {QStringLiteral("inicio"), QStringLiteral("2026-01-01T00:00:00")},
                     {QStringLiteral("fim"), QStringLiteral("2026-01-01T00:00:10")}}
      << 404;
  QTest::newRow("hold day ../") << "POST"
                                << "/api/retencoes"
                                << QJsonObject{{QStringLiteral("estacao"), kStation},
                                               {QStringLiteral("dia"),
                                                QStringLiteral("../../2026-01-01")}}
                                << 400;
  // SQL text in filters and names.
  QTest::newRow("station SQL") << "GET"
                               << "/api/dias?estacao=%27%20OR%20%271%27%3D%271" << QJsonObject{}
                               << 404;
  QTest::newRow("day SQL") << "GET"
                           << "/api/dias?" + st + "&de=2026-01-01%27%20OR%201%3D1%20--"
                           << QJsonObject{} << 400;
  QTest::newRow("range SQL")
      << "GET"
      << "/api/segmentos?" + st +
             "&de=2026-01-01T00:00:00%3BDROP%20TABLE%20sql_clips&ate=2026-01-02T00:00:00"
      << QJsonObject{} << 400;
  QTest::newRow("moment SQL") << "GET"
                              << "/api/trecho?" + st + "&inicio=1%20OR%201%3D1" << QJsonObject{}
                              << 400;
  QTest::newRow("account SQL") << "POST"
                               << "/api/usuarios"
                               << QJsonObject{{QStringLiteral("nome"),
                                               QStringLiteral("x'); DROP TABLE web_usuarios; --")},
                                              {QStringLiteral("senha"), kPassword},
                                              {QStringLiteral("papeis"), QJsonObject{}}}
                               << 400;
  QTest::newRow("role SQL") << "PUT"
                            << "/api/usuarios"
                            << QJsonObject{{QStringLiteral("nome"), QStringLiteral("alvo")},
                                           {QStringLiteral("papeis"),
                                            QJsonObject{
                                                {kStation, QStringLiteral("administrador' --")}}}}
                            << 400;
  // The "-" key marks this row. The test sends a form-encoded body instead of JSON and expects
  // 415, whatever the status column says.
  QTest::newRow("not JSON") << "POST"
                            << "/api/retencoes"
                            << QJsonObject{{QStringLiteral("-"), QStringLiteral("raw")}} << 400;
}

void TstWebApi::badInputIsRefused() {
  QFETCH(QString, method);
  QFETCH(QString, path);
  QFETCH(QJsonObject, body);
  QFETCH(int, status);
  // An export row pointing out of the exports folder, as a tampered catalog might hold.
  static qint64 forged = 0;
  // The forged row is inserted once, on the first row, and kept across all rows. Each before
  // snapshot already contains it, so later comparisons are unaffected.
  if (!forged) {
    QSqlQuery insert(db());
    QVERIFY(insert.exec(
        QStringLiteral("INSERT INTO web_exportacoes (id_usuario, usuario, estacao, "
                       "arquivo, estado) VALUES (1, 'admin', '%1', '../data.db', 'pronta')")
            .arg(kStation)));
    QSqlQuery id(db());
    QVERIFY(id.exec(QStringLiteral("SELECT MAX(id) FROM web_exportacoes")) && id.next());
    forged = id.value(0).toLongLong();
  }
  path.replace(QStringLiteral("%1"), QString::number(forged));
  // agent() runs before the snapshot, for the same reason as in viewerIsRefusedEveryChange.
  const Agent admin = agent(QStringLiteral("admin"));
  const QStringList before = snapshot();
  Answer a;
  if (method == QLatin1String("GET")) {
    a = admin.get(path);
  } else if (body.contains(QStringLiteral("-"))) {
    // A POST with a form body and a valid CSRF code. Only the content type is wrong.
    httplib::Client c("127.0.0.1", port_);
    a = admin.done(c.Post(path.toStdString(), admin.headers(true), "estacao=x&dia=1",
                          "application/x-www-form-urlencoded"));
    // Overrides the 400 from the data row, as described there.
    status = 415;
  } else {
    a = admin.send(method.toLatin1().constData(), path, body);
  }
  // Besides the status and an error text, the body must hold neither a passwd line ("root:") nor
  // the SQLite file header.
  QCOMPARE(a.status, status);
  QVERIFY2(!a.error().isEmpty(), a.body.constData());
  // Nothing of a file outside the archive comes back, and nothing changed.
  QVERIFY(!a.body.contains("root:") && !a.body.contains("SQLite format"));
  QCOMPARE(snapshot(), before);
}

void TstWebApi::sessionsAndCsrfAreChecked_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("path");
  QTest::addColumn<QJsonObject>("body");
  QTest::newRow("export") << "POST"
                          << "/api/exportacoes"
                          << QJsonObject{{QStringLiteral("estacao"), kStation},
                                         {QStringLiteral("inicio"), QStringLiteral("%1")},
                                         {QStringLiteral("fim"), QStringLiteral("%2")}};
  QTest::newRow("delete export") << "DELETE"
                                 << "/api/exportacoes/%3" << QJsonObject{};
  QTest::newRow("hold") << "POST"
                        << "/api/retencoes"
                        << QJsonObject{
                               {QStringLiteral("estacao"), kStation},
                               {QStringLiteral("dia"), QDate::currentDate().toString(Qt::ISODate)}};
  QTest::newRow("new account") << "POST"
                               << "/api/usuarios"
                               << QJsonObject{{QStringLiteral("nome"), QStringLiteral("outro")},
                                              {QStringLiteral("senha"), kPassword},
                                              {QStringLiteral("papeis"), QJsonObject{}}};
  QTest::newRow("change account") << "PUT"
                                  << "/api/usuarios"
                                  << QJsonObject{{QStringLiteral("nome"), QStringLiteral("alvo")},
                                                 {QStringLiteral("senha"), kPassword + u'x'}};
  QTest::newRow("delete account") << "DELETE"
                                  << "/api/usuarios?nome=alvo" << QJsonObject{};
  QTest::newRow("log out") << "POST"
                           << "/api/sair" << QJsonObject{};
}

void TstWebApi::sessionsAndCsrfAreChecked() {
  QFETCH(QString, method);
  QFETCH(QString, path);
  QFETCH(QJsonObject, body);
  path.replace(QStringLiteral("%3"), QString::number(adminExport_));
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.value() == QStringLiteral("%1"))
      it.value() = iso(runA_[0].inicio);
    else if (it.value() == QStringLiteral("%2"))
      it.value() = iso(runA_[0].fim);
  const QByteArray m = method.toLatin1();
  Agent admin = agent(QStringLiteral("admin"));
  const QStringList before = snapshot();

  // No CSRF code, a wrong one, one of another session.
  Agent a = admin;
  // The copy keeps a valid cookie, so only the CSRF code is at fault. A missing code is answered
  // with 403, and the error text names the header.
  a.csrf.clear();
  Answer r = a.send(m.constData(), path, body);
  QCOMPARE(r.status, 403);
  QVERIFY(r.error().contains(QLatin1String("X-CSRF-Token")));
  // A wrong code of the right length, all 'A'.
  a.csrf = QString(admin.csrf.size(), u'A');
  QCOMPARE(a.send(m.constData(), path, body).status, 403);
  // A genuine code from another admin session is refused too, so a code is tied to its own
  // session. That login adds a session, which is why the "sessoes:" lines are dropped before the
  // final comparison.
  a.csrf = login(QStringLiteral("admin")).csrf;
  QCOMPARE(a.send(m.constData(), path, body).status, 403);

  // A forged session, a malformed one, an expired one.
  a = admin;
  // With a valid CSRF code kept, a made-up cookie of 43 characters gets 401 and the
  // invalid-session text.
  a.cookie = QString(43, u'x');
  r = a.send(m.constData(), path, body);
  QCOMPARE(r.status, 401);
  QCOMPARE(r.error(), QStringLiteral("Sessão inválida; entre novamente."));
  // An encoded path as a cookie, then no cookie at all: both get 401.
  a.cookie = QStringLiteral("..%2F..%2Fetc%2Fpasswd");
  QCOMPARE(a.send(m.constData(), path, body).status, 401);
  a.cookie.clear();
  QCOMPARE(a.send(m.constData(), path, body).status, 401);
  {
    QSqlQuery expire(db());
    // Expires every session in the catalog, not only admin's. The next row's agent() therefore
    // finds /api/sessao failing and logs in again.
    QVERIFY(expire.exec(QStringLiteral("UPDATE web_sessoes SET expira = '2000-01-01 00:00:00'")));
  }
  // The real admin session is now expired. It gets 401 with the expired text, and Set-Cookie with
  // Max-Age=0 tells the browser to drop the cookie.
  r = admin.send(m.constData(), path, body);
  QCOMPARE(r.status, 401);
  QCOMPARE(r.error(), QStringLiteral("Sua sessão expirou; entre novamente."));
  QVERIFY(r.header("Set-Cookie").contains(QLatin1String("Max-Age=0")));
  QCOMPARE(admin.get(QStringLiteral("/api/sessao")).status, 401);

  // The expired sessions are removed, and one extra login happened, so session counts differ;
  // every other table and file must match.
  QStringList after = snapshot();
  // The expired sessions are gone; nothing else moved.
  after.removeIf([](const QString& s) { return s.startsWith(QLatin1String("sessoes:")); });
  QStringList expected = before;
  expected.removeIf([](const QString& s) { return s.startsWith(QLatin1String("sessoes:")); });
  QCOMPARE(after, expected);
}

void TstWebApi::wrongPasswordsAreSlowedDown() {
  // Runs last, and compares the whole catalog before and after the flood.
  const QStringList before = snapshot();
  Agent a;
  a.port = port_;
  const QJsonObject wrong{{QStringLiteral("nome"), QStringLiteral("alvo")},
                          {QStringLiteral("senha"), QStringLiteral("senha errada 123")}};
  int refused = 0, slowed = 0, retryAfter = 0;
  QElapsedTimer t;
  t.start();
  // 1000 wrong passwords for alvo from one client. Each answer is either 401 (password checked and
  // wrong) or 429 (refused without a check).
  for (int i = 0; i < 1000; ++i) {
    const Answer r = a.send("POST", QStringLiteral("/api/entrar"), wrong, false);
    QVERIFY2(r.status == 401 || r.status == 429, qPrintable(QString::number(r.status)));
    QVERIFY(!r.error().isEmpty());
    (r.status == 401 ? refused : slowed)++;
    if (r.status == 429) retryAfter = r.header("Retry-After").toInt();
  }
  // A handful were checked; the rest refused unchecked, with how long to wait.
  QVERIFY2(refused <= 8, qPrintable(QString::number(refused)));
  // At most 8 are checked and at least 992 are slowed. Retry-After, taken from the last 429, says
  // how many seconds to wait.
  QVERIFY(slowed >= 992);
  QVERIFY(retryAfter >= 1);
  qInfo("1000 wrong passwords answered in %lld ms (%d checked)", t.elapsed(), refused);
  // Even the right password waits, and nothing changed.
  const QJsonObject right{{QStringLiteral("nome"), QStringLiteral("alvo")},
                          {QStringLiteral("senha"), kPassword}};
  // While slowed, even the right password gets 429. No session is made and nothing in the catalog
  // changes.
  QCOMPARE(a.send("POST", QStringLiteral("/api/entrar"), right, false).status, 429);
  QCOMPARE(snapshot(), before);
  // Other accounts are not locked out by it.
  QCOMPARE(login(QStringLiteral("visitante")).get(QStringLiteral("/api/sessao")).status, 200);
  // After the wait, the right password works.
  QTest::qWait((retryAfter + 1) * 1000);
  // Waits Retry-After plus one second (Retry-After 3 means 4 s), after which the right password
  // logs in.
  QCOMPARE(a.send("POST", QStringLiteral("/api/entrar"), right, false).status, 200);
}

// Builds the application object and runs the slots above in declaration order.
QTEST_MAIN(TstWebApi)
#include "tst_web_api.moc"
