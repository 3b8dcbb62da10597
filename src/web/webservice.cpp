/*
 * Serves the archive over HTTP with cpp-httplib, answering with JSON and with pages built into the
 * program. open() creates the operations log, the catalog, accounts, archive and exports, in that
 * order because each later part uses an earlier one. It then configures the server, with its own
 * request thread pool, size and time limits, headers and error replies, and registers the routes.
 * bind() and serve() follow; stop() may come from any thread, and the destructor tears the parts
 * down in reverse order. Every handler runs inside route()'s wrapper, which works out the client
 * address, checks the session and CSRF code as the route requires, and turns HttpError and Error
 * into JSON error replies; streamSlot() keeps a shared count of open videos.
 */
#include "web/webservice.h"

#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/opslog.h"
#include "web/accounts.h"
#include "web/archive.h"
#include "web/call.h"
#include "web/catalog.h"
#include "web/exports.h"

// The pages, carried in the library as a Qt resource.
static void initPages() { Q_INIT_RESOURCE(web); }

namespace quorvi::web {

namespace {

// Name of the session cookie: route() reads it, and login() sets it. Both logout() and a 401 on a
// request that sent it clear it with Max-Age=0.
const char* const kCookie = "quorvi_sessao";
// Largest request body, 64 KiB, given to the server; a larger body is refused before any handler
// runs, and the error handler turns that refusal into a JSON reply.
constexpr size_t kMaxBody = 64 * 1024;

// Every answer: nothing from elsewhere may run, frame or be sniffed into something else.
const httplib::Headers& securityHeaders() {
  // Built once on first call and sent as the server's default headers. The CSP allows only this
  // origin, plus data: and blob: images and blob: media, so the pages can show frames and videos
  // made in the browser.
  static const httplib::Headers headers{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
       "style-src 'self'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
       "base-uri 'none'; form-action 'self'"}};
  return headers;
}

// Splits the Cookie header on ';', trims each part and returns the rest of the first part that
// starts with "name=". Example: "a=1; quorvi_sessao=abc" gives "abc". "quorvi_sessao2=x" does not
// match, because the prefix includes '='. Returns empty when the cookie is absent.
QString cookieValue(const httplib::Request& req, const char* name) {
  const std::string header = req.get_header_value("Cookie");
  const QString prefix = QString::fromLatin1(name) + u'=';
  for (const QString& part : QString::fromStdString(header).split(u';')) {
    const QString p = part.trimmed();
    if (p.startsWith(prefix)) return p.mid(prefix.size());
  }
  return {};
}

// QString::toStdString encodes as UTF-8.
std::string utf8(const QString& s) { return s.toStdString(); }

// The server's request threads. The thread that went idle last takes the next request: its
// memory, its catalog connection and the server process behind it are still warm, where the one
// idle longest would fault a day's megabytes in again. The first few open their catalog
// connection as they start, so a request never waits for one to be made (a server catalog's
// takes tens of milliseconds); being idle last, they are the ones asked. The others open theirs
// when first needed: a service starting beside a server that has just started does not make
// it start dozens of server processes at once.
class RequestPool final : public httplib::TaskQueue {
 public:
  // Creates every Worker before any thread starts. The first `ready` threads open their catalog
  // connection before they first wait, so they go idle after the others and sit at the back of
  // idle_, where enqueue looks first. Example: threads=16, ready=4 means workers 4–15 go idle at
  // once, and workers 0–3 follow once their connections are open.
  RequestPool(size_t threads, size_t ready, const std::function<void()>& onStart) {
    for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (size_t i = 0; i < threads; ++i)
      workers_[i]->thread =
          std::thread([this, onStart, early = i < ready, worker = workers_[i].get()] {
            if (early) onStart();
            work(*worker);
          });
  }
  // With no idle worker, the job joins the FIFO queue. Otherwise the most recently idle worker is
  // taken off idle_ and its job slot is filled under the lock, so its wait predicate already sees
  // the job. The notify happens after the lock is released.
  void enqueue(std::function<void()> fn) override {
    Worker* idle = nullptr;
    {
      const std::lock_guard lock(m_);
      if (idle_.empty()) {
        jobs_.push_back(std::move(fn));
        return;
      }
      idle = idle_.back();
      idle_.pop_back();
      idle->job = std::move(fn);
    }
    idle->wake.notify_one();
  }
  // Setting the flag under the lock means a worker cannot check it and then start waiting without
  // seeing it. Each worker is woken and joined. Jobs still queued are run first, because work()
  // empties jobs_ before it looks at shutdown_.
  void shutdown() override {
    {
      const std::lock_guard lock(m_);
      shutdown_ = true;
    }
    for (const auto& w : workers_) w->wake.notify_one();
    for (const auto& w : workers_) w->thread.join();
  }

 private:
  // Each worker has its own condition variable, so enqueue wakes exactly the worker it handed the
  // job to.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    std::function<void()> job;
  };

  // Takes a queued job when there is one. Otherwise the worker pushes itself onto the back of
  // idle_ and waits until enqueue fills its slot or shutdown begins. enqueue, not the worker,
  // removes it from idle_. The job always runs outside the lock.
  void work(Worker& me) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        if (!jobs_.empty()) {
          fn = std::move(jobs_.front());
          jobs_.pop_front();
        } else {
          if (shutdown_) return;
          idle_.push_back(&me);
          // The predicate guards against spurious wakeups.
          me.wake.wait(lock, [&] { return me.job || shutdown_; });
          // Woken by shutdown with no job handed over: the thread ends.
          if (!me.job) return;
          fn = std::move(me.job);
          me.job = nullptr;
        }
      }
      fn();
    }
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  // Used as a stack: back() is the most recently idle worker, and enqueue takes that one.
  std::vector<Worker*> idle_;  // the last one went idle last
  // Jobs that arrive while every worker is busy, run in arrival order.
  std::deque<std::function<void()>> jobs_;
  std::mutex m_;
  bool shutdown_ = false;
};

}  // namespace

// Missing and empty parameters are treated the same way: both give a 400 that names the parameter.
QString Call::required(const char* name) const {
  const QString v = param(name);
  if (v.isEmpty())
    throw HttpError{400, QStringLiteral("Falta o parâmetro '%1'.").arg(QLatin1String(name))};
  return v;
}

// rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes and anything
// else gets a 415. The body must parse and must be an object; a JSON array also gets a 400.
QJsonObject Call::body() const {
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) != 0)
    throw HttpError{415,
                    QStringLiteral("Envie o pedido em JSON (Content-Type: application/json).")};
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    throw HttpError{400, QStringLiteral("O corpo do pedido não é um objeto JSON válido.")};
  return doc.object();
}

// no-store keeps browsers and proxies from caching API answers, which depend on the session.
void replyJson(httplib::Response& res, int status, const QJsonDocument& doc) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(doc.toJson(QJsonDocument::Compact).toStdString(),
                  "application/json; charset=utf-8");
}

// Retry-After is sent only when positive, as with throttled logins. The body is always {"erro":
// message}.
void replyError(httplib::Response& res, const HttpError& e) {
  if (e.retryAfterSec > 0) res.set_header("Retry-After", std::to_string(e.retryAfterSec));
  replyJson(res, e.status, QJsonDocument(QJsonObject{{QStringLiteral("erro"), e.message}}));
}

// The pattern requires exactly four-two-two digits. fromString then rejects impossible days such
// as 2023-02-30, and both failures give the same 400.
QDate parseDay(const QString& text, const char* name) {
  static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
  const QDate d = shape.match(text).hasMatch() ? QDate::fromString(text, Qt::ISODate) : QDate();
  if (!d.isValid())
    throw HttpError{
        400, QStringLiteral("Data inválida em '%1': use AAAA-MM-DD.").arg(QLatin1String(name))};
  return d;
}

// Accepts a local ISO time with no zone and 1 to 3 millisecond digits, or 1 to 15 digits of
// milliseconds since 1970. Fifteen digits stay well inside qint64. The year bounds are checked on
// the resulting local date; anything else gives a 400.
QDateTime parseMoment(const QString& text, const char* name) {
  static const QRegularExpression iso(
      QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,3})?$"));
  static const QRegularExpression ms(QStringLiteral("^\\d{1,15}$"));
  QDateTime t;
  if (iso.match(text).hasMatch())
    t = QDateTime::fromString(text, Qt::ISODateWithMs);
  else if (ms.match(text).hasMatch())
    t = QDateTime::fromMSecsSinceEpoch(text.toLongLong());
  if (!t.isValid() || t.date().year() < 1970 || t.date().year() > 9999)
    throw HttpError{400, QStringLiteral("Data e hora inválidas em '%1': use "
                                        "AAAA-MM-DDTHH:MM:SS[.mmm] ou milissegundos desde 1970.")
                             .arg(QLatin1String(name))};
  return t;
}

// The day's start at local midnight.
QDateTime dayParam(const Call& c, const char* name) {
  return QDateTime(parseDay(c.required(name), name), QTime(0, 0));
}

// Required parameter: absent or empty gives a 400 from required().
QDateTime momentParam(const Call& c, const char* name) {
  return parseMoment(c.required(name), name);
}

// Local time with milliseconds and no zone suffix, the same form parseMoment's ISO pattern
// accepts, so values the API sends can be sent back.
QString isoText(qint64 ms) { return isoText(QDateTime::fromMSecsSinceEpoch(ms)); }
QString isoText(const QDateTime& t) {
  return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// Registers the built-in pages resource so the ":/web/" paths in page() resolve. Q_INIT_RESOURCE
// may not be used inside a namespace, which is why initPages sits outside one.
WebService::WebService(WebSettings settings) : settings_(std::move(settings)) { initPages(); }

// stop() comes first so no request is running while the parts it uses are destroyed. The server
// goes before the rest, taking its pool's threads with it.
WebService::~WebService() {
  stop();
  // The pool's threads are gone with the server; then the connections they opened.
  server_.reset();
  exports_.reset();
  archive_.reset();
  accounts_.reset();
  catalog_.reset();
}

// Valid only after open() has created the accounts; the same holds for log().
Accounts& WebService::accounts() { return *accounts_; }
OperationsLog& WebService::log() { return *log_; }

// libsodium must be initialised before any of its use: sodium_memcmp in route(), and presumably
// password work in Accounts. The log comes before Exports, which writes to it. The catalog is
// prepared before Accounts, Archive and Exports, which all hold it.
void WebService::open() {
  if (sodium_init() < 0) throw Error(QStringLiteral("libsodium não pôde ser iniciada."));
  log_ = std::make_unique<OperationsLog>(OperationsLog::Options{settings_.opsLogPath});
  catalog_ = std::make_unique<Catalog>(settings_.store);
  catalog_->prepare();
  accounts_ = std::make_unique<Accounts>(
      *catalog_, Accounts::Options{settings_.sessionIdleMinutes, settings_.sessionMaxHours, {}});
  archive_ = std::make_unique<Archive>(*catalog_, settings_.store.station);
  exports_ = std::make_unique<Exports>(*catalog_, settings_.exportsDir, *log_);
  exports_->start();

  server_ = std::make_unique<httplib::Server>();
  // A picture being watched holds its thread for as long as it plays: room for the viewers
  // and the page's other requests beside them.
  const int threads = std::max(16, settings_.maxStreams * 2 + 8);
  // The server calls this factory for its task queue. Thread count: maxStreams 8 gives 8*2+8 = 24;
  // maxStreams 2 gives 12, raised to the floor of 16. Four threads open their catalog connection
  // at start.
  server_->new_task_queue = [this, threads] {
    // A page asks for a few lists at once.
    return new RequestPool(size_t(threads), 4, [this] {
      // An Error here is swallowed so the thread still starts and serves; its connection is tried
      // again when it is first needed.
      try {
        catalog_->connection();
      } catch (const Error&) {
        // Unreachable now: the first request tries again.
      }
    });
  };
  server_->set_payload_max_length(kMaxBody);
  // Read timeout 10 s, write timeout 30 s, and idle keep-alive connections closed after 3 s.
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(30, 0);
  server_->set_keep_alive_timeout(3);
  server_->set_default_headers(securityHeaders());
  // Leaves alone a body already written by replyError in the wrapper. Statuses the library
  // produces by itself become JSON. Example: an unrouted path gives 404 and "Endereço não
  // encontrado."; an oversized body's status gives "Pedido recusado (413)." if the library reports
  // it as 413.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    replyError(res, {res.status, res.status == 404
                                     ? QStringLiteral("Endereço não encontrado.")
                                     : QStringLiteral("Pedido recusado (%1).").arg(res.status)});
  });
  // Reached only by exceptions the wrapper does not catch (neither HttpError nor Error). Their
  // text is not sent; the client sees a generic 500.
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        replyError(res, {500, QStringLiteral("Erro interno do serviço.")});
      });
  // Registers the routes last, because route() needs server_ to exist.
  routes();
}

// With port 0, bind_to_any_port returns the chosen port, or a value ≤ 0 on failure. The bound port
// is written back into settings_, so settings() shows the real one, while the error text shows the
// configured one. bound_ decides whether stop() logs "Web: fim".
int WebService::bind(QString* error) {
  const std::string host = utf8(settings_.listenAddress);
  int port = settings_.port;
  bool ok = false;
  if (port == 0) {
    port = server_->bind_to_any_port(host);
    ok = port > 0;
  } else {
    ok = server_->bind_to_port(host, port);
  }
  if (!ok) {
    if (error)
      *error = QStringLiteral(
                   "Não foi possível escutar em %1 porta %2 (em uso, ou endereço "
                   "inválido).")
                   .arg(settings_.listenAddress)
                   .arg(settings_.port);
    return -1;
  }
  settings_.port = port;
  bound_ = true;
  log_->append(QStringLiteral("Web: início"), QStringLiteral("escutando em %1:%2; catálogo %3")
                                                  .arg(settings_.listenAddress)
                                                  .arg(port)
                                                  .arg(settings_.store.describe()));
  return port;
}

// Blocks the calling thread until stop().
void WebService::serve() { server_->listen_after_bind(); }

// exchange makes the body run at most once, even when both an explicit stop() and the destructor
// call it. server_ and log_ may be null if open() never ran or threw partway.
void WebService::stop() {
  if (stopping_.exchange(true)) return;
  if (server_) server_->stop();
  if (log_ && bound_) log_->append(QStringLiteral("Web: fim"));
}

template <typename Handler>
void WebService::route(const char* method, const char* pattern, Need need, Handler handler) {
  // X-Real-IP and X-Forwarded-Proto count only when the peer is in trustedProxies, and X-Real-IP
  // only when it parses as an address; otherwise the peer address is kept. c.https can only become
  // true through such a proxy.
  auto wrapped = [this, need, handler](const httplib::Request& req, httplib::Response& res) {
    Call c{req, res, QString::fromStdString(req.remote_addr), false, {}, {}};
    const bool proxied = settings_.trustedProxies.contains(c.address);
    if (proxied) {
      const QHostAddress real(QString::fromStdString(req.get_header_value("X-Real-IP")));
      if (!real.isNull()) c.address = real.toString();
      c.https = req.get_header_value("X-Forwarded-Proto") == "https";
    }
    try {
      // Need::Nothing covers pages and login. Login requires a valid session cookie. Change also
      // requires the session's CSRF code, so every state-changing route needs both.
      if (need != Need::Nothing) {
        c.token = cookieValue(req, kCookie);
        switch (accounts_->session(c.token, &c.session)) {
          case Accounts::SessionState::Valid:
            break;
          case Accounts::SessionState::Missing:
            throw HttpError{401, QStringLiteral("Entre com seu usuário e senha.")};
          case Accounts::SessionState::Expired:
            throw HttpError{401, QStringLiteral("Sua sessão expirou; entre novamente.")};
          case Accounts::SessionState::Unknown:
            throw HttpError{401, QStringLiteral("Sessão inválida; entre novamente.")};
        }
      }
      // An empty header gets its own message. The length is compared first because sodium_memcmp
      // needs equal lengths; it then compares in constant time.
      if (need == Need::Change) {
        const QByteArray sent = QByteArray::fromStdString(req.get_header_value("X-CSRF-Token"));
        const QByteArray expected = c.session.csrf.toLatin1();
        if (sent.isEmpty())
          throw HttpError{403, QStringLiteral("Pedido recusado: falta o código de proteção "
                                              "(X-CSRF-Token). Recarregue a página.")};
        if (sent.size() != expected.size() ||
            sodium_memcmp(sent.constData(), expected.constData(), size_t(sent.size())) != 0)
          throw HttpError{403, QStringLiteral("Pedido recusado: código de proteção (CSRF) "
                                              "inválido. Recarregue a página.")};
      }
      handler(c);
    } catch (const HttpError& e) {
      if (e.status == 401 && !c.token.isEmpty())
        res.set_header("Set-Cookie",
                       std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      replyError(res, e);
    } catch (const Error& e) {
      replyError(res, {503, QStringLiteral("Catálogo indisponível: %1").arg(e.message())});
    }
  };
  const std::string p(pattern);
  const std::string m(method);
  // Any method other than GET, POST or PUT is registered as DELETE; routes() uses only these four.
  if (m == "GET")
    server_->Get(p, wrapped);
  else if (m == "POST")
    server_->Post(p, wrapped);
  else if (m == "PUT")
    server_->Put(p, wrapped);
  else
    server_->Delete(p, wrapped);
}

// The static pattern allows only lowercase letters, digits, '_' and '-' plus four extensions, so
// page() is given plain file names. Export ids are 1 to 15 digits, and matches[1] carries the id
// to the handlers.
void WebService::routes() {
  using N = Need;
  route("GET", "/", N::Nothing, [this](Call& c) { page(c, QStringLiteral("index.html")); });
  route("GET", R"(/static/([a-z0-9_-]+\.(?:js|css|svg|html)))", N::Nothing,
        [this](Call& c) { page(c, QString::fromStdString(c.req.matches[1].str())); });

  route("POST", "/api/entrar", N::Nothing, [this](Call& c) { login(c); });
  route("POST", "/api/sair", N::Change, [this](Call& c) { logout(c); });
  route("GET", "/api/sessao", N::Login, [this](Call& c) { sessionInfo(c); });

  route("GET", "/api/estacoes", N::Login, [this](Call& c) { stationList(c); });
  route("GET", "/api/dias", N::Login, [this](Call& c) { dayList(c); });
  route("GET", "/api/linha-do-tempo", N::Login,
        [this](Call& c) { ledger(c, QStringLiteral("tudo")); });
  route("GET", "/api/segmentos", N::Login,
        [this](Call& c) { ledger(c, QStringLiteral("segmentos")); });
  route("GET", "/api/lacunas", N::Login, [this](Call& c) { ledger(c, QStringLiteral("lacunas")); });
  route("GET", "/api/alarmes", N::Login, [this](Call& c) { alarms(c); });
  route("GET", "/api/trecho", N::Login, [this](Call& c) { playbackPlan(c); });
  route("GET", "/api/video", N::Login, [this](Call& c) { video(c); });
  route("GET", "/api/ao-vivo/estado", N::Login, [this](Call& c) { liveState(c); });
  route("GET", "/api/ao-vivo", N::Login, [this](Call& c) { liveVideo(c); });
  route("GET", "/api/relatorio.csv", N::Login, [this](Call& c) { report(c, false); });
  route("GET", "/api/relatorio.pdf", N::Login, [this](Call& c) { report(c, true); });
  route("POST", "/api/retencoes", N::Change, [this](Call& c) { hold(c); });

  route("POST", "/api/exportacoes", N::Change, [this](Call& c) { exportCreate(c); });
  route("GET", "/api/exportacoes", N::Login, [this](Call& c) { exportList(c); });
  route("GET", R"(/api/exportacoes/(\d{1,15}))", N::Login,
        [this](Call& c) { exportGet(c, false, false); });
  route("GET", R"(/api/exportacoes/(\d{1,15})/arquivo)", N::Login,
        [this](Call& c) { exportGet(c, true, false); });
  route("GET", R"(/api/exportacoes/(\d{1,15})/manifesto)", N::Login,
        [this](Call& c) { exportGet(c, true, true); });
  route("DELETE", R"(/api/exportacoes/(\d{1,15}))", N::Change,
        [this](Call& c) { exportDelete(c); });

  route("GET", "/api/operacoes", N::Login, [this](Call& c) { operations(c); });
  route("GET", "/api/usuarios", N::Login, [this](Call& c) { userList(c); });
  route("POST", "/api/usuarios", N::Change, [this](Call& c) { userCreate(c); });
  route("PUT", "/api/usuarios", N::Change, [this](Call& c) { userChange(c); });
  route("DELETE", "/api/usuarios", N::Change, [this](Call& c) { userDelete(c); });
}

// Before a session exists, as on a refused login, the user is written as "-". The client address
// is always appended to the detail.
void WebService::audit(const Call& c, const QString& action, const QString& detail) {
  const QString user =
      c.session.account.name.isEmpty() ? QStringLiteral("-") : c.session.account.name;
  log_->appendAs(user, QStringLiteral("Web: ") + action,
                 detail + QStringLiteral(" (de %1)").arg(c.address));
}

// A station counts as known when it has a configured live stream or recordings in the archive.
bool WebService::knownStation(const QString& name) {
  return settings_.liveUrls.contains(name) || archive_->hasStation(name);
}

QString WebService::station(const Call& c, Role least, const QString& doing) {
  return checkStation(c, c.required("estacao"), least, doing);
}

// Checks run in this order: an empty name gives 400, no role at the station gives 403, too low a
// role gives 403, and only then an unknown station gives 404. An account with no role therefore
// gets 403 whether or not the station exists. Names in messages are cut to 64 characters.
QString WebService::checkStation(const Call& c, const QString& name, Role least,
                                 const QString& doing) {
  if (name.isEmpty()) throw HttpError{400, QStringLiteral("Falta a estação ('estacao').")};
  const Account& a = c.session.account;
  if (!a.roleAt(name))
    throw HttpError{403, QStringLiteral("Sem acesso à estação %1.").arg(name.left(64))};
  if (!a.can(name, least))
    throw HttpError{403, QStringLiteral("Seu papel na estação %1 (%2) não permite %3.")
                             .arg(name, roleName(*a.roleAt(name)), doing)};
  if (!knownStation(name))
    throw HttpError{404, QStringLiteral("Estação %1 não encontrada.").arg(name.left(64))};
  return name;
}

// fetch_add returns the old count. Example with maxStreams 8 and eight open: the old count of 8 is
// ≥ 8, so the increment is undone and a 503 is sent. The deleter gives the slot back when the last
// copy of the returned pointer dies, including by an exception.
std::shared_ptr<int> WebService::streamSlot() {
  if (streams_.fetch_add(1) >= settings_.maxStreams) {
    streams_.fetch_sub(1);
    throw HttpError{503, QStringLiteral("Muitos vídeos abertos ao mesmo tempo neste serviço; "
                                        "tente de novo em instantes.")};
  }
  return std::shared_ptr<int>(new int(0), [this](int* p) {
    delete p;
    streams_.fetch_sub(1);
  });
}

// The ".." test comes on top of the route's name pattern. The content type follows the extension,
// with HTML otherwise. no-cache makes browsers revalidate before reusing a page.
void WebService::page(Call& c, const QString& name) {
  QFile file(QStringLiteral(":/web/") + name);
  if (name.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly))
    throw HttpError{404, QStringLiteral("Endereço não encontrado.")};
  const char* type = name.endsWith(QLatin1String(".js"))    ? "text/javascript; charset=utf-8"
                     : name.endsWith(QLatin1String(".css")) ? "text/css; charset=utf-8"
                     : name.endsWith(QLatin1String(".svg")) ? "image/svg+xml"
                                                            : "text/html; charset=utf-8";
  c.res.set_header("Cache-Control", "no-cache");
  c.res.set_content(file.readAll().toStdString(), type);
}

namespace {

QJsonObject rolesJson(const Account& a) {
  QJsonObject roles;
  for (auto it = a.roles.constBegin(); it != a.roles.constEnd(); ++it)
    roles.insert(it.key(), roleName(it.value()));
  return roles;
}

// The CSRF code is handed to the page here, so it can send it back in X-CSRF-Token on Change
// routes. "expira" uses isoText's local form.
QJsonObject sessionJson(const Session& s) {
  return QJsonObject{{QStringLiteral("usuario"), s.account.name},
                     {QStringLiteral("papeis"), rolesJson(s.account)},
                     {QStringLiteral("administrador"), s.account.administersAll()},
                     {QStringLiteral("csrf"), s.csrf},
                     {QStringLiteral("expira"), isoText(s.expires)}};
}

}  // namespace

// The name is cut to 200 characters, and both fields are required. Refusals are audited before the
// throw. A throttled login passes retryAfterSec to HttpError, and replyError turns it into
// Retry-After. c.session is set before the audit so the entry names the user.
void WebService::login(Call& c) {
  const QJsonObject body = c.body();
  const QString name = body.value(QStringLiteral("nome")).toString().left(200);
  const QString password = body.value(QStringLiteral("senha")).toString();
  if (name.isEmpty() || password.isEmpty())
    throw HttpError{400, QStringLiteral("Informe usuário e senha.")};
  const Accounts::Login result = accounts_->login(name, password, c.address);
  switch (result.status) {
    case Accounts::Login::Status::Throttled:
      audit(c, QStringLiteral("entrada recusada"),
            QStringLiteral("usuário \"%1\": tentativas demais, espera de %2 s")
                .arg(name.left(64))
                .arg(result.retryAfterSec));
      throw HttpError{429,
                      QStringLiteral("Muitas tentativas com senha errada. Tente de novo em %1 s.")
                          .arg(result.retryAfterSec),
                      result.retryAfterSec};
    case Accounts::Login::Status::Refused:
      audit(c, QStringLiteral("entrada recusada"),
            QStringLiteral("usuário \"%1\": usuário ou senha incorretos").arg(name.left(64)));
      throw HttpError{401, QStringLiteral("Usuário ou senha incorretos.")};
    case Accounts::Login::Status::Ok:
      break;
  }
  c.session = result.session;
  audit(c, QStringLiteral("entrada"), QStringLiteral("usuário \"%1\"").arg(name));
  // The cookie's Max-Age is the session's hard limit; sessionMaxHours 12 gives 43200 s. Secure is
  // added when the proxy reported https or cookie_seguro is set.
  std::string cookie = std::string(kCookie) + "=" + result.token.toStdString() +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(qint64(settings_.sessionMaxHours) * 3600);
  if (c.https || settings_.secureCookies) cookie += "; Secure";
  c.res.set_header("Set-Cookie", cookie);
  reply(c, sessionJson(result.session));
}

// A Change route, so c.token and c.session are already checked when this runs.
void WebService::logout(Call& c) {
  accounts_->logout(c.token);
  audit(c, QStringLiteral("saída"), QStringLiteral("usuário \"%1\"").arg(c.session.account.name));
  c.res.set_header("Set-Cookie",
                   std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  reply(c, QJsonObject{{QStringLiteral("ok"), true}});
}

void WebService::sessionInfo(Call& c) { reply(c, sessionJson(c.session)); }

// "dia" is optional and defaults to today. The log file is read straight from opsLogPath, and the
// viewing itself is audited.
void WebService::operations(Call& c) {
  if (!c.session.account.administersAll())
    throw HttpError{403, QStringLiteral("Só administradores de todas as estações veem o "
                                        "registro de operações.")};
  const QDate day = c.has("dia") ? parseDay(c.param("dia"), "dia") : QDate::currentDate();
  QJsonArray lines;
  for (const OperationEntry& e : OperationsLog::read(settings_.opsLogPath, day))
    lines.append(QJsonObject{{QStringLiteral("quando"), e.when},
                             {QStringLiteral("usuario"), e.user},
                             {QStringLiteral("acao"), e.action},
                             {QStringLiteral("detalhe"), e.detail}});
  audit(c, QStringLiteral("registro de operações"),
        QStringLiteral("dia %1").arg(day.toString(QStringLiteral("dd/MM/yyyy"))));
  reply(c, QJsonObject{{QStringLiteral("dia"), day.toString(Qt::ISODate)},
                       {QStringLiteral("linhas"), lines}});
}

namespace {

// Every key must be 1 to 64 characters and every value a known role name; the first bad pair gives
// a 400. An empty object gives an empty map.
QMap<QString, Role> rolesFrom(const QJsonValue& value) {
  if (!value.isObject())
    throw HttpError{400, QStringLiteral("'papeis' deve ser um objeto {\"estação\": \"papel\"}.")};
  QMap<QString, Role> roles;
  const QJsonObject o = value.toObject();
  for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
    const auto role = roleFromName(it.value().toString());
    if (!role || it.key().isEmpty() || it.key().size() > 64)
      throw HttpError{400, QStringLiteral("Papel inválido para a estação \"%1\": use "
                                          "administrador, operador ou visualizador.")
                               .arg(it.key().left(64))};
    roles.insert(it.key(), *role);
  }
  return roles;
}

// QMap iterates in key order, so the text lists stations sorted, e.g. "a: operador, b:
// visualizador".
QString rolesText(const QMap<QString, Role>& roles) {
  QStringList parts;
  for (auto it = roles.constBegin(); it != roles.constEnd(); ++it)
    parts << QStringLiteral("%1: %2").arg(it.key(), roleName(it.value()));
  return parts.join(QStringLiteral(", "));
}

// Guard shared by every account route: only an account that administers all stations passes.
void requireAdmin(const Call& c) {
  if (!c.session.account.administersAll())
    throw HttpError{403, QStringLiteral("Só administradores de todas as estações cuidam das "
                                        "contas.")};
}

}  // namespace

void WebService::userList(Call& c) {
  requireAdmin(c);
  QJsonArray users;
  for (const Account& a : accounts_->list())
    users.append(
        QJsonObject{{QStringLiteral("nome"), a.name}, {QStringLiteral("papeis"), rolesJson(a)}});
  reply(c, users);
}

// Checking the name and password is left to Accounts::create; its Error becomes a 400 with the
// same message.
void WebService::userCreate(Call& c) {
  requireAdmin(c);
  const QJsonObject body = c.body();
  const QString name = body.value(QStringLiteral("nome")).toString();
  const QMap<QString, Role> roles = rolesFrom(body.value(QStringLiteral("papeis")));
  try {
    accounts_->create(name, body.value(QStringLiteral("senha")).toString(), roles);
  } catch (const Error& e) {
    throw HttpError{400, e.message()};
  }
  audit(c, QStringLiteral("usuário criado"),
        QStringLiteral("\"%1\" (%2)").arg(name, rolesText(roles)));
  reply(c, QJsonObject{{QStringLiteral("ok"), true}});
}

// Only the keys present are applied, roles before the password, and an Error from either becomes a
// 400. With neither key, nothing changes and the audit entry lists no change.
void WebService::userChange(Call& c) {
  requireAdmin(c);
  const QJsonObject body = c.body();
  const QString name = body.value(QStringLiteral("nome")).toString();
  if (!accounts_->find(name))
    throw HttpError{404, QStringLiteral("O usuário %1 não existe.").arg(name.left(64))};
  QStringList changed;
  try {
    if (body.contains(QStringLiteral("papeis"))) {
      const QMap<QString, Role> roles = rolesFrom(body.value(QStringLiteral("papeis")));
      accounts_->setRoles(name, roles);
      changed << QStringLiteral("papéis: %1").arg(rolesText(roles));
    }
    if (body.contains(QStringLiteral("senha"))) {
      accounts_->setPassword(name, body.value(QStringLiteral("senha")).toString());
      changed << QStringLiteral("senha alterada");
    }
  } catch (const Error& e) {
    throw HttpError{400, e.message()};
  }
  audit(c, QStringLiteral("usuário alterado"),
        QStringLiteral("\"%1\": %2").arg(name, changed.join(QStringLiteral("; "))));
  reply(c, QJsonObject{{QStringLiteral("ok"), true}});
}

// Deleting one's own account is refused. A missing account gives 404 before remove() is called.
void WebService::userDelete(Call& c) {
  requireAdmin(c);
  const QString name = c.required("nome");
  if (name == c.session.account.name)
    throw HttpError{400, QStringLiteral("Você não pode excluir a própria conta.")};
  if (!accounts_->find(name))
    throw HttpError{404, QStringLiteral("O usuário %1 não existe.").arg(name.left(64))};
  accounts_->remove(name);
  audit(c, QStringLiteral("usuário excluído"), QStringLiteral("\"%1\"").arg(name));
  reply(c, QJsonObject{{QStringLiteral("ok"), true}});
}

}  // namespace quorvi::web
