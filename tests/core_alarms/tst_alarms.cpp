/*
 * Tests the alarm module. It checks the code and title of each alarm kind, the reading and writing
 * of the ALARMES section of the ini file, and `AlarmNotifier`, which delivers each notice by HTTP
 * POST to a URL and by running a command. A local `Receiver` plays the HTTP side: it records each
 * request and answers with scripted statuses, or stays silent, or holds its answers until
 * released. `makeNotifier` builds a fresh notifier with spies on its delivered and failed signals,
 * and `init` drops them and makes a new temporary folder before each test. Commands are sh scripts
 * written into that folder, and they report what they saw to files the test reads back.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "core/alarmnotifier.h"
#include "core/alarms.h"
#include "core/inifile.h"

using namespace quorvi;

Q_DECLARE_METATYPE(quorvi::AlarmSettings)
Q_DECLARE_METATYPE(quorvi::AlarmNotice)

namespace {

// Puts every field into one line, so a failing `QCOMPARE` shows which setting differs, where `==`
// alone would only say that something does.
QString describe(const AlarmSettings& s) {
  return QStringLiteral("ativo=%1 preto=%2/%3/%4 congelado=%5/%6 silencio=%7/%8 loudness=%9")
             .arg(s.enabled)
             .arg(s.blackLumaPercent)
             .arg(s.blackPicturePercent)
             .arg(s.blackSeconds)
             .arg(s.frozenNoiseDb)
             .arg(s.frozenSeconds)
             .arg(s.silenceDbfs)
             .arg(s.silenceSeconds)
             .arg(s.loudnessStandard) +
         QStringLiteral("/%1/%2 pico=%3 comando=[%4] url=[%5]")
             .arg(s.loudnessToleranceLu)
             .arg(s.loudnessSeconds)
             .arg(s.truePeakDbtp)
             .arg(s.command, s.url);
}

// All test times fall on one fixed day; only the time of day and its milliseconds vary.
QDateTime at(int hour, int minute, int second, int ms) {
  return QDateTime(QDate(2026, 12, 13), QTime(hour, minute, second, ms));
}

// A process that is gone, or a zombie nobody reaped (the container's init may not).
bool alive(const QString& pid) {
  // Reads the state letter from /proc/<pid>/stat, whose layout is "pid (name) state ...". A file
  // that cannot be opened means the process is gone.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  // The letter sits two characters past the last ')', past the closing bracket and one space;
  // searching from the end copes with a name that itself holds ')'.
  return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

// An HTTP/1.1 receiver on a real socket. It answers each request with the next status of
// `statuses` (200 when they run out), keeps connections alive, and can stay silent or hold its
// answers until released.
class Receiver : public QObject {
 public:
  // `arrived` is started once the request is complete, so the difference between two requests'
  // elapsed times is the gap between their arrivals.
  struct Request {
    QByteArray method;
    QByteArray target;
    QByteArray contentType;
    QByteArray body;
    QElapsedTimer arrived;
  };

  // Listens on a free port on the loopback address; each accepted socket is read whenever data
  // comes in.
  explicit Receiver(QList<int> statuses = {}) : statuses_(std::move(statuses)) {
    QVERIFY(server_.listen(QHostAddress::LocalHost));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
      }
    });
  }

  // The port is the one the server got at listen time, so the URL is valid only while this
  // receiver lives.
  QString url(const QString& pathAndQuery) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(pathAndQuery);
  }

  // `hold` is cleared first so later requests are answered at once, then held sockets are answered
  // in arrival order; `std::exchange` empties the list before answering.
  void release() {
    hold = false;
    for (QTcpSocket* socket : std::exchange(held_, {})) answer(socket);
  }

  bool silent = false;
  bool hold = false;
  QList<Request> requests;

 private:
  // Bytes are buffered per socket because a request may arrive in pieces, and the loop handles
  // several requests sent back to back on one connection.
  void read(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    for (;;) {
      const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
      // The header is not complete yet; the buffer is kept for the next readyRead.
      if (headEnd < 0) return;
      const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
      const QList<QByteArray> start = lines.first().trimmed().split(' ');
      Request request;
      request.method = start.value(0);
      request.target = start.value(1);
      qsizetype length = 0;
      for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") length = value.toLongLong();
        if (name == "content-type") request.contentType = value;
      }
      // The body has not fully arrived; for example, a header ending at 100 with Content-Length 20
      // needs 124 bytes buffered before the request counts.
      if (buffer.size() < headEnd + 4 + length) return;
      request.body = buffer.mid(headEnd + 4, length);
      // Only the consumed request is removed, leaving any following request in the buffer for the
      // next pass.
      buffer.remove(0, headEnd + 4 + length);
      request.arrived.start();
      requests.append(request);
      // A silent receiver records the request but writes nothing back, so the client runs into its
      // timeout.
      if (silent) continue;
      // A socket with two held requests is listed twice and later gets two answers.
      if (hold)
        held_.append(socket);
      else
        answer(socket);
    }
  }

  void answer(QTcpSocket* socket) {
    // Statuses are taken in order across all connections: with {500, 503} the answers are 500, 503
    // and then 200 for good.
    const int status = statuses_.isEmpty() ? 200 : statuses_.takeFirst();
    // An empty body with Content-Length 0 lets the client see where the answer ends while the
    // connection stays open.
    socket->write(
        QStringLiteral("HTTP/1.1 %1 X\r\nContent-Length: 0\r\n\r\n").arg(status).toLatin1());
  }

  QTcpServer server_;
  QList<int> statuses_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QList<QTcpSocket*> held_;
};

}  // namespace

class AlarmsTest : public QObject {
  Q_OBJECT

 private slots:
  void init();

  void kinds_data();
  void kinds();
  void readSettings_data();
  void readSettings();
  void writeSettings();

  void http_data();
  void http();
  void retry();
  void deadReceiver_data();
  void deadReceiver();
  void queueLimit();
  void command();
  void commandFailure_data();
  void commandFailure();
  void destroyWhileDelivering();

 private:
  QString path(const QString& name) const { return dir_->filePath(name); }
  // An executable sh script in the test folder; returns the command line that runs it with
  // `args` (quoted for QProcess::splitCommand).
  QString script(const QString& name, const QByteArray& body, const QStringList& args = {});
  QByteArray contents(const QString& name) const;
  static AlarmNotice notice(AlarmKind kind, const QString& canal);
  // A notifier with short timeouts, its signals spied.
  void makeNotifier(int timeoutMs, int attempts, int firstDelayMs);

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<AlarmNotifier> notifier_;
  std::unique_ptr<QSignalSpy> delivered_;
  std::unique_ptr<QSignalSpy> failed_;
};

void AlarmsTest::init() {
  // The spies go before the notifier they watch, and the notifier before the folder that holds its
  // scripts.
  failed_.reset();
  delivered_.reset();
  notifier_.reset();
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
}

// Returns an empty command line if the file cannot be written.
QString AlarmsTest::script(const QString& name, const QByteArray& body, const QStringList& args) {
  QFile file(path(name));
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write("#!/bin/sh\n" + body + "\n");
  file.close();
  // Owner execute permission lets the path run directly as the command.
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QString line = u'"' + file.fileName() + u'"';
  for (const QString& arg : args) line += QStringLiteral(" \"%1\"").arg(arg);
  return line;
}

QByteArray AlarmsTest::contents(const QString& name) const {
  QFile file(path(name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every notice starts at 14:02:10.250, which the JSON and environment checks expect as
// 2026-12-13T14:02:10.250.
AlarmNotice AlarmsTest::notice(AlarmKind kind, const QString& canal) {
  AlarmNotice n;
  n.kind = kind;
  n.started = true;
  n.canal = canal;
  n.descritor = QStringLiteral("Canal %1").arg(canal);
  n.inicio = at(14, 2, 10, 250);
  return n;
}

// The timeout applies to each attempt; `attempts` counts all tries, and the retry test shows the
// delay starting at `firstDelayMs` and then doubling.
void AlarmsTest::makeNotifier(int timeoutMs, int attempts, int firstDelayMs) {
  notifier_ = std::make_unique<AlarmNotifier>();
  notifier_->setTimeoutMs(timeoutMs);
  notifier_->setRetry(attempts, firstDelayMs);
  delivered_ = std::make_unique<QSignalSpy>(notifier_.get(), &AlarmNotifier::delivered);
  failed_ = std::make_unique<QSignalSpy>(notifier_.get(), &AlarmNotifier::failed);
}

// Codes are lower-case ASCII words with no spaces; titles are the Portuguese names shown to
// people.
void AlarmsTest::kinds_data() {
  QTest::addColumn<AlarmKind>("kind");
  QTest::addColumn<QString>("code");
  QTest::addColumn<QString>("title");
  QTest::newRow("preto") << AlarmKind::Black << "preto"
                         << "Preto";
  QTest::newRow("congelado") << AlarmKind::Frozen << "congelado"
                             << "Congelado";
  QTest::newRow("silencio") << AlarmKind::Silence << "silencio"
                            << "Silêncio";
  QTest::newRow("sem sinal") << AlarmKind::NoSignal << "sem_sinal"
                             << "Sem sinal";
  QTest::newRow("loudness") << AlarmKind::Loudness << "loudness"
                            << "Loudness alta";
  QTest::newRow("pico") << AlarmKind::TruePeak << "pico"
                        << "Pico acima do limite";
  QTest::newRow("integridade") << AlarmKind::Integrity << "integridade"
                               << "Arquivo alterado";
}

void AlarmsTest::kinds() {
  QFETCH(AlarmKind, kind);
  QFETCH(QString, code);
  QFETCH(QString, title);
  QCOMPARE(alarmCode(kind), code);
  QCOMPARE(alarmTitle(kind), title);
  // Lookup by code is exact: the upper-case code and the title both give no kind.
  QCOMPARE(alarmKindFromCode(code), std::optional(kind));
  QCOMPARE(alarmKindFromCode(code.toUpper()), std::nullopt);
  QCOMPARE(alarmKindFromCode(title), std::nullopt);
}

// `target` is the loudness target the chosen standard gives: -23 for the default and -24 for ATSC,
// as the rows show.
void AlarmsTest::readSettings_data() {
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<AlarmSettings>("expected");
  QTest::addColumn<double>("target");

  const AlarmSettings defaults;
  // A file without the section and no file at all both give the defaults.
  QTest::newRow("no section") << QByteArray("[OUTRA]\npreto_segundos=1\n") << defaults << -23.0;
  QTest::newRow("no file") << QByteArray() << defaults << -23.0;

  AlarmSettings all;
  all.enabled = false;
  all.blackLumaPercent = 12.5;
  all.blackPicturePercent = 90;
  all.blackSeconds = 2.25;
  all.frozenNoiseDb = -55;
  all.frozenSeconds = 20;
  all.silenceDbfs = -70.5;
  all.silenceSeconds = 3;
  all.loudnessStandard = "ATSC";
  all.loudnessToleranceLu = 1.5;
  all.loudnessSeconds = 30;
  all.truePeakDbtp = -2;
  all.command = "/usr/local/bin/avisar --canal \"TV 1\"";
  all.url = "https://monitor.example/alarmes?chave=a=b";
  // Section and key names match in any case, spaces around values are trimmed, "atsc" comes back
  // as "ATSC", and a value keeps every '=' after the first.
  QTest::newRow("every key") << QByteArray(
                                    "[alarmes]\nATIVO=0\npreto_luma = 12.5\npreto_proporcao=90\n"
                                    "preto_segundos=2.25\ncongelado_ruido=-55\n"
                                    "congelado_segundos=20\nsilencio_dbfs=-70.5\n"
                                    "silencio_segundos=3\nloudness_padrao=atsc\n"
                                    "loudness_tolerancia=1.5\nloudness_segundos=30\n"
                                    "pico_dbtp=-2\nnotificar_comando=/usr/local/bin/avisar "
                                    "--canal \"TV 1\"\nnotificar_url= "
                                    "https://monitor.example/alarmes?chave=a=b \n")
                             << all << -24.0;

  // A comma, a unit, an empty value or no number at all keep each default.
  QTest::newRow("not numbers") << QByteArray(
                                      "[ALARMES]\npreto_luma=abc\npreto_segundos=2,5\n"
                                      "silencio_dbfs=\ncongelado_segundos=10s\npico_dbtp=inf\n"
                                      "loudness_tolerancia=nan\nloudness_padrao=XYZ\nativo=sim\n")
                               << defaults << -23.0;
}

void AlarmsTest::readSettings() {
  QFETCH(QByteArray, ini);
  QFETCH(AlarmSettings, expected);
  QFETCH(double, target);
  // An empty row writes no file, which is the case under test.
  if (!ini.isEmpty()) {
    QFile file(path("system.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
  }
  const AlarmSettings settings = readAlarmSettings(IniFile(path("system.ini")));
  // `describe` makes a failure readable; `==` is the check that counts.
  QCOMPARE(describe(settings), describe(expected));
  QVERIFY(settings == expected);
  QCOMPARE(settings.loudnessTarget(), target);
}

// The existing CANAL section must stay in place above the alarm keys.
void AlarmsTest::writeSettings() {
  QFile file(path("system.ini"));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("[CANAL]\nnome=TV 1\n");
  file.close();
  IniFile ini(path("system.ini"));

  // Every key is written, defaults too, so the operator finds them.
  writeAlarmSettings(ini, AlarmSettings{});
  const QByteArray written = contents("system.ini");
  QVERIFY(written.startsWith("[CANAL]\nnome=TV 1\n"));
  for (const char* line :
       {"[ALARMES]", "ativo=1", "preto_luma=10", "preto_proporcao=98", "preto_segundos=5",
        "congelado_ruido=-60", "congelado_segundos=10", "silencio_dbfs=-60", "silencio_segundos=10",
        "loudness_padrao=EBU", "loudness_tolerancia=2", "loudness_segundos=10", "pico_dbtp=-1",
        "notificar_comando=", "notificar_url="})
    QVERIFY2(written.contains(QByteArray(line) + '\n'), line);

  AlarmSettings changed;
  changed.enabled = false;
  changed.blackLumaPercent = 0.1;  // no binary fraction: must come back exact
  // One third must come back exactly, so the value is written with enough digits to read back the
  // same double.
  changed.blackSeconds = 1.0 / 3;
  changed.frozenNoiseDb = -47.25;
  // A value this small must not be rounded to zero on the way out.
  changed.silenceDbfs = -1e-7;
  changed.loudnessStandard = "ATSC";
  changed.truePeakDbtp = 0;
  // Quotes, spaces and a non-ASCII letter in the command must survive the file untouched.
  changed.command = "\"/opt/meu aviso/avisar\" --nível 2";
  changed.url = "https://127.0.0.1:8443/a?b=c&d=e";
  writeAlarmSettings(ini, changed);
  const AlarmSettings back = readAlarmSettings(ini);
  QCOMPARE(describe(back), describe(changed));
  QVERIFY(back == changed);
  // Zero is written as a bare 0.
  QVERIFY(contents("system.ini").contains("pico_dbtp=0\n"));
}

// `userInfo` is put into the URL given to the notifier; `shownUserInfo` is what the delivered
// signal reports, with the password gone.
void AlarmsTest::http_data() {
  QTest::addColumn<AlarmNotice>("notice");
  QTest::addColumn<QJsonObject>("expected");
  QTest::addColumn<QString>("userInfo");
  QTest::addColumn<QString>("shownUserInfo");  // the password is never shown

  AlarmNotice begins = notice(AlarmKind::Black, "1");
  begins.descritor = QStringLiteral("Canal 1 - São Paulo \"HD\"");
  // A start has null `fim` and `valor`, and the descriptor's accent and quotes test JSON escaping.
  QTest::newRow("begins") << begins
                          << QJsonObject{{"programa", "quorvi"},
                                         {"evento", "inicio"},
                                         {"tipo", "preto"},
                                         {"titulo", "Preto"},
                                         {"canal", "1"},
                                         {"descritor", "Canal 1 - São Paulo \"HD\""},
                                         {"inicio", "2026-12-13T14:02:10.250"},
                                         {"fim", QJsonValue::Null},
                                         {"valor", QJsonValue::Null}}
                          << QString() << QString();

  AlarmNotice ends = notice(AlarmKind::Loudness, "12");
  ends.started = false;
  ends.fim = at(15, 0, 0, 5);
  ends.valor = -18.5;
  QTest::newRow("ends") << ends
                        << QJsonObject{{"programa", "quorvi"},
                                       {"evento", "fim"},
                                       {"tipo", "loudness"},
                                       {"titulo", "Loudness alta"},
                                       {"canal", "12"},
                                       {"descritor", "Canal 12"},
                                       {"inicio", "2026-12-13T14:02:10.250"},
                                       {"fim", "2026-12-13T15:00:00.005"},
                                       {"valor", -18.5}}
                        << "operador:segredo@"
                        << "operador@";
}

void AlarmsTest::http() {
  QFETCH(AlarmNotice, notice);
  QFETCH(QJsonObject, expected);
  QFETCH(QString, userInfo);
  QFETCH(QString, shownUserInfo);
  Receiver receiver;
  makeNotifier(2000, 1, 0);
  const QString url = receiver.url("/alarmes/novo?origem=qrv");
  notifier_->configure(QString(), QString(url).insert(7, userInfo));  // after "http://"
  notifier_->notify(notice);

  QTRY_COMPARE(delivered_->count(), 1);
  // The delivered signal names the target by its URL, with the password removed from the user
  // part.
  QCOMPARE(delivered_->at(0).at(0).toString(), QString(url).insert(7, shownUserInfo));
  QCOMPARE(receiver.requests.size(), 1);
  const Receiver::Request& request = receiver.requests.first();
  QCOMPARE(request.method, "POST");
  QCOMPARE(request.target, "/alarmes/novo?origem=qrv");
  QCOMPARE(request.contentType, "application/json");
  // The body is compact JSON: one line, with no space after the colons.
  QVERIFY2(!request.body.contains('\n') && !request.body.contains(": "), request.body);
  QJsonParseError error;
  const QJsonDocument body = QJsonDocument::fromJson(request.body, &error);
  QCOMPARE(error.error, QJsonParseError::NoError);
  const QJsonObject object = body.object();
  // Key lists are compared as QJsonObject returns them, sorted, so this checks the set of keys;
  // the wire order is checked below.
  QCOMPARE(object.keys(), expected.keys());
  for (const QString& key : expected.keys()) QCOMPARE(object.value(key), expected.value(key));
  QVERIFY(request.body.startsWith("{\"programa\":\"quorvi\",\"evento\":"));
  QCOMPARE(failed_->count(), 0);
}

void AlarmsTest::retry() {
  // Two failures and then a success: three requests, one delivery.
  Receiver receiver({500, 503});
  makeNotifier(1000, 4, 50);
  notifier_->configure(QString(), receiver.url("/"));
  notifier_->notify(notice(AlarmKind::Silence, "1"));

  QTRY_COMPARE(delivered_->count(), 1);
  QCOMPARE(receiver.requests.size(), 3);
  for (const Receiver::Request& request : receiver.requests)
    QCOMPARE(request.body, receiver.requests.first().body);
  // Delays grow: 50 ms, then 100 ms (timers may fire a little early).
  const qint64 first =
      receiver.requests[0].arrived.elapsed() - receiver.requests[1].arrived.elapsed();
  const qint64 second =
      receiver.requests[1].arrived.elapsed() - receiver.requests[2].arrived.elapsed();
  QVERIFY2(first >= 45, qPrintable(QString::number(first)));
  QVERIFY2(second >= 95, qPrintable(QString::number(second)));
  // The extra wait shows that no second delivery follows the success.
  QTest::qWait(100);
  QCOMPARE(delivered_->count(), 1);
  QCOMPARE(failed_->count(), 0);
}

void AlarmsTest::deadReceiver_data() {
  QTest::addColumn<bool>("listening");
  QTest::addColumn<QString>("reason");
  QTest::newRow("never answers") << true << "sem resposta em 300 ms";
  QTest::newRow("closed port") << false << "conexão recusada";
}

void AlarmsTest::deadReceiver() {
  QFETCH(bool, listening);
  QFETCH(QString, reason);
  // The URL is taken before the receiver may be destroyed, so the closed-port row targets a port
  // that nothing listens on.
  auto dead = std::make_unique<Receiver>();
  dead->silent = true;
  const QString url = dead->url("/a");
  if (!listening) dead.reset();
  makeNotifier(300, 3, 50);
  notifier_->configure(QString(), url);

  QElapsedTimer call;
  call.start();
  notifier_->notify(notice(AlarmKind::NoSignal, "3"));
  // `notify` only queues the notice; attempts run later from the event loop.
  QVERIFY2(call.elapsed() < 100, qPrintable(QString::number(call.elapsed())));

  QTRY_COMPARE_WITH_TIMEOUT(failed_->count(), 1, 5000);
  // The reason follows from the setup: the 300 ms timeout, or a refused connection.
  QCOMPARE(failed_->at(0).at(0).toString(),
           QStringLiteral("Falha ao notificar alarme Sem sinal (%1): %2").arg(url, reason));
  // All three attempts reached the silent receiver before the failure was reported.
  if (dead) QCOMPARE(dead->requests.size(), 3);
  QTest::qWait(200);
  QCOMPARE(failed_->count(), 1);
  QCOMPARE(delivered_->count(), 0);

  // The same notifier still delivers to a receiver that answers.
  Receiver live;
  notifier_->configure(QString(), live.url("/b"));
  notifier_->notify(notice(AlarmKind::NoSignal, "4"));
  QTRY_COMPARE(delivered_->count(), 1);
  QCOMPARE(QJsonDocument::fromJson(live.requests.value(0).body)["canal"].toString(), "4");
  QCOMPARE(failed_->count(), 1);
}

void AlarmsTest::queueLimit() {
  Receiver receiver;
  // Answers are held and the timeout is long, so the first request stays under way while the rest
  // pile up.
  receiver.hold = true;
  makeNotifier(20000, 1, 0);
  notifier_->configure(QString(), receiver.url("/"));
  const int extra = 5;
  // With a limit of 10, 15 notices go out: 0 is sent, 1 to 4 are dropped to make room, and 5 to 14
  // wait.
  for (int i = 0; i < AlarmNotifier::kQueueLimit + extra; ++i)
    notifier_->notify(notice(AlarmKind::Frozen, QString::number(i)));

  // The first is under way; the next `extra - 1` oldest waiting ones make room, in one report.
  QTRY_COMPARE(failed_->count(), 1);
  QVERIFY2(failed_->at(0).at(0).toString().startsWith("Fila de notificações de alarme cheia"),
           qPrintable(failed_->at(0).at(0).toString()));
  QTRY_COMPARE(receiver.requests.size(), 1);
  // What an end now would drop: the one under way and every one waiting, named by target.
  const QString target = QUrl(receiver.url("/")).toDisplayString();
  QCOMPARE(
      notifier_->undelivered(),
      QStringList{QStringLiteral("%1 para %2").arg(AlarmNotifier::kQueueLimit + 1).arg(target)});
  receiver.release();
  // A real event loop: QTRY's polling would serve the receiver only every few milliseconds.
  QTimer wake;
  wake.start(20);
  QElapsedTimer waited;
  waited.start();
  // The 20 ms timer keeps `processEvents` from blocking for good, so the 30 s cap is checked.
  while (delivered_->count() < AlarmNotifier::kQueueLimit + 1 && waited.elapsed() < 30000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QCOMPARE(delivered_->count(), AlarmNotifier::kQueueLimit + 1);

  QList<int> canals;
  for (const Receiver::Request& request : receiver.requests)
    canals.append(QJsonDocument::fromJson(request.body)["canal"].toString().toInt());
  QList<int> expected{0};
  for (int i = extra; i < AlarmNotifier::kQueueLimit + extra; ++i) expected.append(i);
  // Channel 0 first, then the kept ones in order, matching the trace above.
  QCOMPARE(canals, expected);
  QCOMPARE(failed_->count(), 1);
  QCOMPARE(notifier_->undelivered(), QStringList());
}

void AlarmsTest::command() {
  // The script copies its standard input, the notice JSON, to its first argument and appends the
  // QUORVI_ALARME_* variables to its second.
  const QString command =
      script("avisar.sh",
             "cat > \"$1\"\n"
             "printf '%s|%s|%s|%s|%s|%s\\n' \"$QUORVI_ALARME_TIPO\" \"$QUORVI_ALARME_EVENTO\" "
             "\"$QUORVI_ALARME_CANAL\" \"$QUORVI_ALARME_INICIO\" \"$QUORVI_ALARME_FIM\" "
             "\"$QUORVI_ALARME_VALOR\" >> \"$2\"",
             {path("aviso.json"), path("ambiente.txt")});
  makeNotifier(2000, 1, 0);
  notifier_->configure(command, QString());

  AlarmNotice ended = notice(AlarmKind::Silence, "2");
  ended.started = false;
  ended.fim = at(14, 3, 0, 0);
  ended.valor = -61.5;
  notifier_->notify(ended);
  QTRY_COMPARE(delivered_->count(), 1);
  // For a command target, the delivered signal reports the command line itself.
  QCOMPARE(delivered_->at(0).at(0).toString(), command);
  QCOMPARE(contents("aviso.json"), alarmNoticeJson(ended));
  QCOMPARE(contents("ambiente.txt"),
           "silencio|fim|2|2026-12-13T14:02:10.250|2026-12-13T14:03:00.000|-61.5\n");

  // A start has no end or value, so those two fields are empty in the environment.
  notifier_->notify(notice(AlarmKind::TruePeak, "7"));
  QTRY_COMPARE(delivered_->count(), 2);
  QCOMPARE(contents("ambiente.txt"),
           "silencio|fim|2|2026-12-13T14:02:10.250|2026-12-13T14:03:00.000|-61.5\n"
           "pico|inicio|7|2026-12-13T14:02:10.250||\n");
  QCOMPARE(failed_->count(), 0);
}

void AlarmsTest::commandFailure_data() {
  QTest::addColumn<QByteArray>("body");  // empty: a program that does not exist
  QTest::addColumn<QString>("reason");
  QTest::newRow("exit 1") << QByteArray("echo x >> \"$1\"\necho 'destino fora do ar' >&2\nexit 1")
                          << "o comando saiu com código 1: destino fora do ar";
  QTest::newRow("not found") << QByteArray() << "não foi possível executar";
  // It and what it started are killed at the timeout.
  QTest::newRow("past the timeout")
      << QByteArray("echo $$ >> \"$1\"\nsleep 30 &\necho $! >> \"$1\"\nwait")
      << "o comando não terminou em 500 ms";
}

void AlarmsTest::commandFailure() {
  QFETCH(QByteArray, body);
  QFETCH(QString, reason);
  const QString command = body.isEmpty() ? QStringLiteral("/nao/existe/avisar --x")
                                         : script("avisar.sh", body, {path("rodou.txt")});
  Receiver receiver;
  makeNotifier(500, 3, 50);
  notifier_->configure(command, receiver.url("/"));
  notifier_->notify(notice(AlarmKind::Black, "1"));

  QTRY_COMPARE_WITH_TIMEOUT(failed_->count(), 1, 5000);
  const QString message = failed_->at(0).at(0).toString();
  // `startsWith`, since the message may go on after the reason.
  QVERIFY2(message.startsWith(
               QStringLiteral("Falha ao notificar alarme Preto (%1): %2").arg(command, reason)),
           qPrintable(message));
  if (!body.isEmpty()) {
    const QList<QByteArray> lines = contents("rodou.txt").trimmed().split('\n');
    // Each run writes one line, or two for the sleep script, and three attempts were made.
    const int perRun = body.contains("sleep") ? 2 : 1;
    QCOMPARE(lines.size(), 3 * perRun);
    for (const QByteArray& pid : lines)
      if (perRun == 2) QVERIFY2(!alive(QString::fromLatin1(pid)), pid);
  }
  // The address is a target of its own: delivered once, whatever the command does.
  QTRY_COMPARE(delivered_->count(), 1);
  QCOMPARE(delivered_->at(0).at(0).toString(), receiver.url("/"));
  QCOMPARE(receiver.requests.size(), 1);
  QTest::qWait(200);
  QCOMPARE(failed_->count(), 1);
}

void AlarmsTest::destroyWhileDelivering() {
  // `exec` turns the script into the sleep itself, so the recorded pid is the process that must be
  // gone.
  const QString command = script("avisar.sh", "echo $$ >> \"$1\"\nexec sleep 30", {path("pid")});
  Receiver receiver;
  receiver.silent = true;
  makeNotifier(30000, 4, 1000);
  notifier_->configure(command, receiver.url("/"));
  notifier_->notify(notice(AlarmKind::Black, "1"));
  // Both targets are under way before the notifier is destroyed.
  QTRY_VERIFY(!contents("pid").isEmpty() && receiver.requests.size() == 1);

  notifier_.reset();  // must not wait for the command or the answer
  // Destroying the notifier ended the running command, and it reported no failure.
  QVERIFY(!alive(QString::fromLatin1(contents("pid").trimmed())));
  QCOMPARE(failed_->count(), 0);
}

QTEST_GUILESS_MAIN(AlarmsTest)
#include "tst_alarms.moc"
