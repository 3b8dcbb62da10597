/*
 * Delivers alarm notices as JSON to a command and/or an HTTP(S) address without making the caller
 * wait: AlarmNotifier only queues calls onto AlarmNotifierWorker, which runs on a thread of its
 * own and keeps one Target per destination. Each Target holds a FIFO of jobs and at most one
 * current job. enqueue pushes, next takes the front when the target is idle, and attempt arms the
 * deadline and runs the command or posts the request. succeeded or attemptFailed then moves on, or
 * schedules a retry with a doubling delay. stopAttempt abandons whatever is in flight, on
 * retargeting, timeout and destruction.
 */
#include "core/alarmnotifier.h"

#include <signal.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

namespace quorvi {

namespace {

// Upper bound on one retry delay, whatever the attempt count.
constexpr qint64 kLongestRetryDelayMs = 10 * 60 * 1000;
// How many trailing bytes of the command's stderr are kept for a failure message.
constexpr qsizetype kStderrKept = 2000;

// Local time in ISO form with milliseconds, as used both in the JSON and in the command's
// environment.
QString isoTime(const QDateTime& time) { return time.toLocalTime().toString(Qt::ISODateWithMs); }

// One value as compact JSON text (a string escaped, a number in its shortest form).
QByteArray jsonText(const QJsonValue& value) {
  // QJsonDocument only serialises arrays and objects, so the value is wrapped in a one-element
  // array and the brackets are cut off: ["a"] becomes "a".
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

QJsonValue timeValue(const QDateTime& time) {
  return time.isValid() ? QJsonValue(isoTime(time)) : QJsonValue(QJsonValue::Null);
}

// Empty for a missing, NaN or infinite value; otherwise the shortest text that reads back to the
// same double, e.g. -23.5.
QString valueText(const std::optional<double>& valor) {
  return valor && std::isfinite(*valor)
             ? QString::number(*valor, 'g', QLocale::FloatingPointShortest)
             : QString();
}

// Short operator wording for a few common network errors; any other error keeps Qt's own
// errorString.
QString networkReason(QNetworkReply::NetworkError error, const QString& text) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("conexão recusada");
    case QNetworkReply::RemoteHostClosedError:
      return QStringLiteral("o servidor fechou a conexão sem responder");
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("servidor não encontrado");
    case QNetworkReply::SslHandshakeFailedError:
      return QStringLiteral("falha na conexão segura (%1)").arg(text);
    default:
      return text;
  }
}

void killGroup(QProcess* process) {
  // The command runs in a process group of its own, so whatever it started goes too.
  const qint64 pid = process->processId();
  // The negative pid addresses the whole process group that run sets up with setpgid;
  // process->kill covers the process itself even when no pid is known.
  if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
  process->kill();
}

}  // namespace

QByteArray alarmNoticeJson(const AlarmNotice& notice) {
  // A missing or non-finite valor becomes JSON null, as do invalid times through timeValue.
  const std::pair<const char*, QJsonValue> fields[] = {
      {"programa", QStringLiteral("quorvi")},
      {"evento", notice.started ? QStringLiteral("inicio") : QStringLiteral("fim")},
      {"tipo", alarmCode(notice.kind)},
      {"titulo", alarmTitle(notice.kind)},
      {"canal", notice.canal},
      {"descritor", notice.descritor},
      {"inicio", timeValue(notice.inicio)},
      {"fim", timeValue(notice.fim)},
      {"valor", notice.valor && std::isfinite(*notice.valor) ? QJsonValue(*notice.valor)
                                                             : QJsonValue(QJsonValue::Null)},
  };
  // Written by hand so the keys keep this order; QJsonObject would sort them.
  QByteArray json = "{";
  for (const auto& [key, value] : fields) {
    // json is just "{" only before the first field, so every later key gets a leading comma.
    if (json.size() > 1) json += ',';
    json += '"';
    json += key;
    json += "\":";
    json += jsonText(value);
  }
  json += '}';
  return json;
}

// Lives on the notifier's thread; every member is touched only there.
class AlarmNotifierWorker : public QObject {
  Q_OBJECT
 public:
  // One delivery; each enabled target queues its own copy.
  struct Job {
    QByteArray json;                     // the body sent
    QList<QPair<QString, QString>> env;  // for the command
    QString what;                        // named in a failure, e.g. "alarme Preto"
  };

  AlarmNotifierWorker() {
    // The timer lambdas capture the Target's address, which stays valid because both Targets are
    // members of this worker and the timers are its children.
    for (Target* t : {&command_, &http_}) {
      t->retry = new QTimer(this);
      t->retry->setSingleShot(true);
      t->retry->setTimerType(Qt::PreciseTimer);
      // A retry runs attempt again on the same current job.
      connect(t->retry, &QTimer::timeout, this, [this, t] { attempt(*t); });
      t->deadline = new QTimer(this);
      t->deadline->setSingleShot(true);
      connect(t->deadline, &QTimer::timeout, this, [this, t] { timedOut(*t); });
    }
    command_.isCommand = true;
  }

  ~AlarmNotifierWorker() override {
    stopAttempt(command_);
    stopAttempt(http_);
  }

  void configure(const QString& command, const QString& url) {
    retarget(command_, command);
    retarget(http_, url);
  }

  // At least 1 ms, so the deadline timer never gets zero or a negative value.
  void setTimeoutMs(int ms) { timeoutMs_ = std::max(1, ms); }

  // Per target, the notices not delivered yet (the one being tried included).
  QStringList undelivered() const {
    QStringList lines;
    for (const Target* t : {&command_, &http_}) {
      // The job being tried is counted along with those waiting.
      const size_t n = t->waiting.size() + (t->current ? 1 : 0);
      if (n > 0) lines << QStringLiteral("%1 para %2").arg(n).arg(shown(*t));
    }
    return lines;
  }

  void setRetry(int maxAttempts, int firstDelayMs) {
    // At least one attempt; a zero first delay retries at once every time, since the shift keeps
    // it zero.
    maxAttempts_ = std::max(1, maxAttempts);
    firstDelayMs_ = std::max(0, firstDelayMs);
  }

  // The same notice goes to the command as environment variables; invalid times and a missing
  // value become empty strings.
  void enqueue(const AlarmNotice& notice) {
    const AlarmNotice& n = notice;
    enqueue(
        Job{alarmNoticeJson(n),
            {{QStringLiteral("QUORVI_ALARME_TIPO"), alarmCode(n.kind)},
             {QStringLiteral("QUORVI_ALARME_EVENTO"),
              n.started ? QStringLiteral("inicio") : QStringLiteral("fim")},
             {QStringLiteral("QUORVI_ALARME_CANAL"), n.canal},
             {QStringLiteral("QUORVI_ALARME_INICIO"),
              n.inicio.isValid() ? isoTime(n.inicio) : QString()},
             {QStringLiteral("QUORVI_ALARME_FIM"), n.fim.isValid() ? isoTime(n.fim) : QString()},
             {QStringLiteral("QUORVI_ALARME_VALOR"), valueText(n.valor)}},
            QStringLiteral("alarme %1").arg(alarmTitle(n.kind))});
  }

  void enqueue(const Job& job) {
    for (Target* t : {&command_, &http_}) {
      // A target that is off gets nothing queued.
      if (t->setting.isEmpty()) continue;
      t->waiting.push_back(job);
      // The limit counts waiting jobs only, so a target holds at most kQueueLimit waiting plus the
      // one being tried; the oldest waiting job is dropped.
      if (t->waiting.size() > size_t(AlarmNotifier::kQueueLimit)) {
        t->waiting.pop_front();
        // Reported once; the flag is cleared only when the queue empties or the target is turned
        // off.
        if (!t->overflowReported) {
          t->overflowReported = true;
          emit failed(QStringLiteral("Fila de notificações de alarme cheia (%1): os avisos mais "
                                     "antigos foram descartados")
                          .arg(shown(*t)));
        }
      }
      next(*t);
    }
  }

 signals:
  void delivered(const QString& target);
  void failed(const QString& message);

 private:
  struct Target {
    bool isCommand = false;
    QString setting;  // the command line or the address; empty = off
    std::optional<Job> current;
    std::deque<Job> waiting;
    // Starts from zero for each job in next and is raised by attempt, so the first try is 1.
    int attempts = 0;  // made for the current job
    bool overflowReported = false;
    QTimer* retry = nullptr;
    QTimer* deadline = nullptr;
    // reply and process are set only while an attempt is in flight; the handlers compare against
    // them to ignore signals from an abandoned attempt.
    QNetworkReply* reply = nullptr;
    QProcess* process = nullptr;
    QByteArray stderrTail;
  };

  QString shown(const Target& t) const {
    // toDisplayString leaves out a password in the address.
    return t.isCommand ? t.setting : QUrl(t.setting).toDisplayString();
  }

  void retarget(Target& t, const QString& setting) {
    // An unchanged setting leaves a running attempt alone.
    if (setting == t.setting) return;
    stopAttempt(t);
    t.setting = setting;
    // The interrupted job goes back to the front so it is resent, with a fresh attempt count, to
    // the new target; turning the target off drops it with all the rest.
    if (t.current) t.waiting.push_front(std::move(*t.current));
    t.current.reset();
    if (setting.isEmpty()) {
      t.waiting.clear();
      t.overflowReported = false;
    }
    next(t);
  }

  // Starts on the next waiting notice when the target is idle.
  void next(Target& t) {
    if (t.current || t.waiting.empty()) return;
    t.current = std::move(t.waiting.front());
    t.waiting.pop_front();
    t.attempts = 0;
    attempt(t);
  }

  void attempt(Target& t) {
    ++t.attempts;
    // The deadline covers the whole attempt, from starting the command or sending the request to
    // its end.
    t.deadline->start(timeoutMs_);
    if (t.isCommand)
      run(t);
    else
      post(t);
  }

  void post(Target& t) {
    const QUrl url(t.setting, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Only an absolute http or https address with a host is posted.
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
      // Trying again cannot help an address that is no http(s) address.
      t.attempts = maxAttempts_;
      return attemptFailed(t, QStringLiteral("endereço inválido (use http:// ou https://)"));
    }
    // Created on the first post, as a child of the worker so it lives on the worker's thread.
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = network_->post(request, t.current->json);
    t.reply = reply;
    // t is captured by reference; it is command_ or http_, a member of this worker.
    connect(reply, &QNetworkReply::finished, this, [this, &t, reply] {
      if (t.reply != reply) return;
      t.reply = nullptr;
      reply->deleteLater();
      // Status is 0 when no HTTP response came back, and then the network error text is used; a
      // 404 gives "HTTP 404" even though error() is also set.
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
        return succeeded(t);
      attemptFailed(t, status > 0 ? QStringLiteral("o servidor respondeu HTTP %1").arg(status)
                                  : networkReason(reply->error(), reply->errorString()));
    });
  }

  void run(Target& t) {
    // splitCommand handles quoting; an empty command leaves no program, and the start then fails
    // through errorOccurred.
    QStringList args = QProcess::splitCommand(t.setting);
    auto* process = new QProcess(this);
    process->setProgram(args.isEmpty() ? QString() : args.takeFirst());
    process->setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : t.current->env) env.insert(name, value);
    process->setProcessEnvironment(env);
    // stdout is discarded; only stderr is read, for the failure message.
    process->setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child before exec, making it the leader of a new process group so killGroup can
    // reach whatever it starts.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    t.process = process;
    t.stderrTail.clear();

    // The body is copied so the started handler does not depend on t.current.
    const QByteArray json = t.current->json;
    connect(process, &QProcess::started, this, [process, json] {
      process->write(json);
      // Closing stdin after the body lets a command that reads to end of input finish.
      process->closeWriteChannel();
    });
    connect(process, &QProcess::readyReadStandardError, this, [&t, process] {
      if (t.process != process) return;
      t.stderrTail += process->readAllStandardError();
      if (t.stderrTail.size() > kStderrKept)
        t.stderrTail.remove(0, t.stderrTail.size() - kStderrKept);
    });
    connect(process, &QProcess::errorOccurred, this, [this, &t, process](QProcess::ProcessError e) {
      // Only FailedToStart is handled here; a crash still ends in finished, which reports it as an
      // abnormal end.
      if (e != QProcess::FailedToStart || t.process != process) return;
      t.process = nullptr;
      process->deleteLater();
      attemptFailed(t, QStringLiteral("não foi possível executar %1 (%2)")
                           .arg(process->program(), process->errorString()));
    });
    connect(process, &QProcess::finished, this,
            [this, &t, process](int code, QProcess::ExitStatus status) {
              if (t.process != process) return;
              t.process = nullptr;
              process->deleteLater();
              if (status == QProcess::NormalExit && code == 0) return succeeded(t);
              QString reason = status == QProcess::NormalExit
                                   ? QStringLiteral("o comando saiu com código %1").arg(code)
                                   : QStringLiteral("o comando terminou de forma anormal");
              // Collects any stderr not yet read before building the message.
              t.stderrTail += process->readAllStandardError();
              const QString said = QString::fromUtf8(t.stderrTail).trimmed();
              // Only the last line of the trimmed output is added, e.g. exit code 2 with "bad
              // token" printed last gives "o comando saiu com código 2: bad token".
              if (!said.isEmpty()) reason += QStringLiteral(": ") + said.section(u'\n', -1);
              attemptFailed(t, reason);
            });
    process->start();
  }

  void timedOut(Target& t) {
    // A deadline that fires after the job has already ended is ignored.
    if (!t.current) return;
    stopAttempt(t);
    attemptFailed(t, t.isCommand ? QStringLiteral("o comando não terminou em %1 ms").arg(timeoutMs_)
                                 : QStringLiteral("sem resposta em %1 ms").arg(timeoutMs_));
  }

  // Abandons the attempt under way, if any.
  void stopAttempt(Target& t) {
    t.deadline->stop();
    t.retry->stop();
    if (QNetworkReply* reply = std::exchange(t.reply, nullptr)) {
      // Disconnecting before abort keeps the finished signal that abort raises from reaching the
      // handler.
      reply->disconnect(this);
      reply->abort();
      reply->deleteLater();
    }
    if (QProcess* process = std::exchange(t.process, nullptr)) {
      process->disconnect(this);
      killGroup(process);
      // Waits up to a second for the killed command, then deletes it directly; its signals are
      // already disconnected.
      process->waitForFinished(1000);
      delete process;
    }
  }

  void succeeded(Target& t) {
    t.deadline->stop();
    t.current.reset();
    // The overflow report is rearmed only once nothing is left waiting.
    if (t.waiting.empty()) t.overflowReported = false;
    emit delivered(shown(t));
    next(t);
  }

  void attemptFailed(Target& t, const QString& reason) {
    t.deadline->stop();
    if (t.attempts < maxAttempts_) {
      // The delay doubles with each attempt made: with the defaults of 4 attempts and 1000 ms, the
      // waits are 1, 2 and 4 s after attempts 1 to 3, and the fourth failure gives up. The shift
      // stops at 30 and the result at ten minutes.
      const qint64 delay =
          std::min(kLongestRetryDelayMs, qint64(firstDelayMs_) << std::min(t.attempts - 1, 30));
      t.retry->start(int(delay));
      return;
    }
    // Copied before current is reset, since the message needs it afterwards.
    const QString what = t.current->what;
    t.current.reset();
    emit failed(QStringLiteral("Falha ao notificar %1 (%2): %3").arg(what, shown(t), reason));
    if (t.waiting.empty()) t.overflowReported = false;
    next(t);
  }

  Target command_;
  Target http_;
  QNetworkAccessManager* network_ = nullptr;
  int timeoutMs_ = 5000;
  int maxAttempts_ = 4;
  int firstDelayMs_ = 1000;
};

AlarmNotifier::AlarmNotifier(QObject* parent)
    : QObject(parent), thread_(new QThread(this)), worker_(new AlarmNotifierWorker) {
  thread_->setObjectName(QStringLiteral("AlarmNotifier"));
  worker_->moveToThread(thread_);
  // These connections cross threads, so the signals are queued and arrive on this object's thread.
  connect(worker_, &AlarmNotifierWorker::delivered, this, &AlarmNotifier::delivered);
  connect(worker_, &AlarmNotifierWorker::failed, this, &AlarmNotifier::failed);
  thread_->start();
}

AlarmNotifier::~AlarmNotifier() {
  // The worker's replies and processes belong to its thread, so it is deleted there.
  QMetaObject::invokeMethod(
      worker_, [w = worker_] { delete w; }, Qt::BlockingQueuedConnection);
  // The thread stops only after the worker is gone.
  thread_->quit();
  thread_->wait();
}

void AlarmNotifier::configure(const QString& command, const QString& url) {
  // Queued calls run on the worker's thread in the order they were made; the settings are trimmed
  // here.
  QMetaObject::invokeMethod(
      worker_, [w = worker_, c = command.trimmed(), u = url.trimmed()] { w->configure(c, u); },
      Qt::QueuedConnection);
}

QStringList AlarmNotifier::undelivered() const {
  QStringList lines;
  // Capturing lines by reference works because the call does not return until the lambda has run.
  QMetaObject::invokeMethod(
      worker_, [w = worker_, &lines] { lines = w->undelivered(); }, Qt::BlockingQueuedConnection);
  return lines;
}

void AlarmNotifier::setTimeoutMs(int ms) {
  QMetaObject::invokeMethod(
      worker_, [w = worker_, ms] { w->setTimeoutMs(ms); }, Qt::QueuedConnection);
}

void AlarmNotifier::setRetry(int maxAttempts, int firstDelayMs) {
  QMetaObject::invokeMethod(
      worker_, [w = worker_, maxAttempts, firstDelayMs] { w->setRetry(maxAttempts, firstDelayMs); },
      Qt::QueuedConnection);
}

void AlarmNotifier::notify(const AlarmNotice& notice) {
  // The notice is captured by value, so the worker's thread gets its own copy.
  QMetaObject::invokeMethod(
      worker_, [w = worker_, notice] { w->enqueue(notice); }, Qt::QueuedConnection);
}

void AlarmNotifier::notify(const QByteArray& json, const QList<QPair<QString, QString>>& env,
                           const QString& what) {
  QMetaObject::invokeMethod(
      worker_, [w = worker_, job = AlarmNotifierWorker::Job{json, env, what}] { w->enqueue(job); },
      Qt::QueuedConnection);
}

}  // namespace quorvi

#include "alarmnotifier.moc"
