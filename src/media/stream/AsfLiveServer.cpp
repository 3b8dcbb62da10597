/*
 * Serves live encoded streams over HTTP to several viewers at once, each with a muxer of its own.
 * pushPacket runs on the producer's thread: under qm_ it keeps the packets since the last keyframe
 * in held_ and queues each packet for the server thread, then wakes that thread through the
 * eventfd. run owns all connections. It polls, accepts, reads each request and answers it, gives
 * every queued packet to each viewer's muxer through feed, and sends the bytes with flush. start
 * must come before pushPacket. stop joins the thread and clears everything, and start calls it
 * first.
 */
#include "media/stream/AsfLiveServer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <QCryptographicHash>
#include <QHostAddress>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvi::media {
namespace {

// A request that passes this size without a blank line ending its headers gets a 400 and the
// connection closes.
constexpr size_t kMaxRequestBytes = 8192;
// When queue_ reaches this, pushPacket empties it and sets overflowed_, and run then drops every
// viewer that is waiting or streaming.
constexpr size_t kMaxQueuedPackets = 2000;  // ~20 s of both streams: the server thread is stuck
// The packets held for viewers to start from; a stream without keyframes that long holds none.
constexpr size_t kMaxHeldPackets = 2000;
// 8 MiB; a new held packet that would go past this empties held_ until the next keyframe.
constexpr int64_t kMaxHeldBytes = 8 << 20;
// Size of each viewer's AVIO buffer; feed also flushes it after every packet.
constexpr int kIoBufferBytes = 32 * 1024;
// A stalled viewer's unsent bytes then pile up in Viewer::out, where flush checks them against
// maxLagMs and maxQueuedBytes.
constexpr int kSocketSendBuffer = 64 * 1024;  // keeps a stalled viewer's backlog visible to us
constexpr int kListenBacklog = 128;  // a burst of connections waits for accept, not for a SYN retry

// A steady clock, so request timeouts and lag are not upset by changes to the wall clock.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// No Content-Length and "Connection: close": the body is the endless stream, and it ends when the
// socket closes.
std::string okHead(const char* contentType) {
  return std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + contentType +
         "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
}

// extra must be whole header lines ending in "\r\n", since it goes right after the status line.
// Content-Length comes from strlen: "Limite de espectadores atingido\n" gives 32.
std::string plainResponse(const char* status, const char* body, const char* extra = "") {
  return std::string("HTTP/1.0 ") + status + "\r\n" + extra +
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(std::strlen(body)) + "\r\n\r\n" + body;
}

// Where to listen: every address of both families (one IPv6 socket taking IPv4 as well), or one.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // When true, IPV6_V6ONLY is set to 0, so the IPv6 socket also accepts IPv4 clients.
  bool dualStack = false;
};

// The wildcard address of one family; only the IPv6 one is marked dual-stack.
Endpoint anyAddress(int family, int port) {
  Endpoint e;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(uint16_t(port));
    e.len = sizeof *a;
    e.dualStack = true;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(uint16_t(port));
    e.len = sizeof *a;
  }
  return e;
}

// A numeric IPv4 or IPv6 address ("192.168.0.10", "::1", "[fe80::1%eth0]"); nothing for other
// text.
std::optional<Endpoint> parseAddress(QString text, int port) {
  text = text.trimmed();
  // The brackets of a URL-style literal are dropped so QHostAddress can parse it: "[fe80::1%eth0]"
  // becomes "fe80::1%eth0", and the scope id stays.
  if (text.startsWith(u'[') && text.endsWith(u']')) text = text.mid(1, text.size() - 2);
  const QHostAddress host(text);
  Endpoint e;
  if (host.protocol() == QAbstractSocket::IPv4Protocol) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    // toIPv4Address gives host byte order, while sockaddr_in needs network order.
    a->sin_addr.s_addr = htonl(host.toIPv4Address());
    a->sin_port = htons(uint16_t(port));
    e.len = sizeof *a;
    return e;
  }
  if (host.protocol() == QAbstractSocket::IPv6Protocol) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    const Q_IPV6ADDR bytes = host.toIPv6Address();
    std::memcpy(&a->sin6_addr, bytes.c, sizeof bytes.c);
    a->sin6_port = htons(uint16_t(port));
    // A numeric scope is taken as an interface index; otherwise it is looked up as an interface
    // name.
    if (const QString scope = host.scopeId(); !scope.isEmpty()) {
      bool numeric = false;
      a->sin6_scope_id = scope.toUInt(&numeric);
      if (!numeric) a->sin6_scope_id = ::if_nametoindex(scope.toLocal8Bit().constData());
    }
    e.len = sizeof *a;
    e.dualStack = IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);  // "::" is every address, as the default
    return e;
  }
  // Host names are not resolved: they land here, and listenOn reports the address as invalid.
  return std::nullopt;
}

// On failure it returns an invalid fd and puts errno in *err. The socket is non-blocking so that
// acceptAll can loop until accept fails.
UniqueFd bindTo(const Endpoint& e, int* err) {
  UniqueFd fd(::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *err = errno;
    return fd;
  }
  const int one = 1, dual = e.dualStack ? 0 : 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (e.addr.ss_family == AF_INET6)
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) < 0 ||
      ::listen(fd.get(), kListenBacklog) < 0) {
    *err = errno;
    fd.reset();
  }
  return fd;
}

// With no address it tries the dual-stack IPv6 wildcard and falls back to IPv4 only. When the port
// is already in use it does not retry, because IPv4 would meet the same conflict; the error then
// names the port.
UniqueFd listenOn(int port, const QString& address, QString* error) {
  int err = 0;
  UniqueFd fd;
  if (address.trimmed().isEmpty()) {
    fd = bindTo(anyAddress(AF_INET6, port), &err);
    if (!fd.valid() && err != EADDRINUSE)
      fd = bindTo(anyAddress(AF_INET, port), &err);  // a system without IPv6
  } else if (const auto endpoint = parseAddress(address, port)) {
    fd = bindTo(*endpoint, &err);
  } else {
    *error = QStringLiteral(
                 "Streaming: endereço de escuta inválido: \"%1\" (use um endereço IP "
                 "desta máquina, como 192.168.0.10, ou 127.0.0.1 para ela só)")
                 .arg(address);
    return fd;
  }
  if (!fd.valid())
    *error = (address.trimmed().isEmpty()
                  ? QStringLiteral("Streaming: não foi possível abrir a porta %1 (%3)")
                  : QStringLiteral("Streaming: não foi possível abrir a porta %1 em %2 (%3)"))
                 .arg(port)
                 .arg(address.trimmed(), QString::fromLocal8Bit(std::strerror(err)));
  return fd;
}

// Only this digest of the viewer password is stored and compared; the password itself is not.
QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Only ASCII letters change, which is enough for header names and the "Basic" scheme.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Strips spaces and tabs only; text made only of them gives an empty string.
std::string trimmed(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// The password of the request's "Authorization: Basic" header (user name and password in
// base64, the name left aside); nothing without one.
std::optional<QByteArray> basicPassword(const std::string& request) {
  // The search starts after the first newline, so the request line is never taken for a header.
  size_t start = request.find('\n');
  // ++start steps past the newline that ended the previous line.
  while (start != std::string::npos && ++start < request.size()) {
    const size_t end = request.find('\n', start);
    std::string line = request.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // the end of the headers
    start = end;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || lowerAscii(trimmed(line.substr(0, colon))) != "authorization")
      continue;
    const std::string value = trimmed(line.substr(colon + 1));
    // The first Authorization header decides: if its scheme is not Basic, no password is returned
    // and later headers are not searched.
    if (value.size() < 6 || lowerAscii(value.substr(0, 6)) != "basic ") return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(trimmed(value.substr(6))),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const qsizetype separator = decoded.decoded.indexOf(':');
    if (separator < 0) return std::nullopt;
    // Everything after the first colon, so a password may itself hold colons: "user:pa:ss" gives
    // "pa:ss".
    return decoded.decoded.mid(separator + 1);
  }
  return std::nullopt;
}

}  // namespace

// One connection. It goes from Request to a single reply (Closing), or to WaitingKey and then
// Streaming once a keyframe opens its muxer. dead marks it for removal at the end of run's round.
struct AsfLiveServer::Viewer {
  enum class State { Request, WaitingKey, Streaming, Closing };
  struct Chunk {
    std::string data;
    size_t sent = 0;
    int64_t queuedMs = 0;
  };

  // Bytes are appended to the last chunk until that chunk reaches 64 KiB, and then a new chunk
  // starts, stamped with clockMs. flush measures lag from the oldest unsent chunk's stamp.
  void queue(const char* data, size_t size) {
    if (size == 0) return;
    if (out.empty() || out.back().data.size() >= 64 * 1024)
      out.push_back({std::string(), 0, clockMs});
    out.back().data.append(data, size);
    queuedBytes += int64_t(size);
  }

  UniqueFd fd;
  State state = State::Request;
  std::string request;
  int64_t acceptedMs = 0;
  int64_t clockMs = 0;  // stamp for bytes the muxer writes now
  std::deque<Chunk> out;
  int64_t queuedBytes = 0;
  // Set once the viewer is counted in viewers_; run decrements that count when it erases the
  // connection.
  bool holdsSlot = false;
  bool dead = false;
  CustomIoMuxerPtr mux;       // its AVIOContext writes into `out`
  std::vector<int64_t> base;  // per stream: the pts its first packet is written at 0 from
  uint64_t lastSeq = 0;       // the last packet fed to it
  PacketPtr scratch = makePacket();
};

AsfLiveServer::AsfLiveServer() = default;

AsfLiveServer::~AsfLiveServer() { stop(); }

// With no stored digest, everyone is admitted. A missing header still hashes an empty password and
// walks the loop, but difference starts at 1 so the result fails.
bool AsfLiveServer::authorized(const std::string& request, const QByteArray& passwordDigest) {
  if (passwordDigest.isEmpty()) return true;
  const std::optional<QByteArray> given = basicPassword(request);
  // The digests are compared byte for byte to the end: the time says nothing of the password.
  const QByteArray digest = sha256(given.value_or(QByteArray()));
  unsigned char difference = given ? 0 : 1;
  for (qsizetype i = 0; i < passwordDigest.size(); ++i)
    difference |= static_cast<unsigned char>(digest.at(i) ^ passwordDigest.at(i));
  return difference == 0;
}

// Builds streams from the encoder contexts: video first, then audio, skipping null ones. It then
// starts with stream 0 as the key stream and a default Container.
bool AsfLiveServer::start(int port, const Access& access, const Limits& limits,
                          const AVCodecContext* video, const AVCodecContext* audio,
                          QString* error) {
  // pars keeps the parameters alive until the other start has copied them into streams_.
  std::vector<CodecParametersPtr> pars;
  std::vector<Stream> streams;
  for (const AVCodecContext* enc : {video, audio}) {
    if (!enc) continue;
    pars.emplace_back(avcodec_parameters_alloc());
    avcodec_parameters_from_context(pars.back().get(), enc);
    streams.push_back({pars.back().get(), enc->time_base});
  }
  return start(port, access, limits, streams, 0, Container{}, error);
}

bool AsfLiveServer::start(int port, const Access& access, const Limits& limits,
                          const std::vector<Stream>& streams, int keyStream, Container container,
                          QString* error) {
  // Restarting tears down the previous thread, connections and packets first.
  stop();
  if (port <= 0 || port > 65535) {
    *error = QStringLiteral("Streaming: porta %1 inválida").arg(port);
    return false;
  }
  limits_ = limits;
  // Only the digest is kept.
  passwordDigest_ = access.password.isEmpty() ? QByteArray() : sha256(access.password.toUtf8());
  streams_.clear();
  for (const Stream& st : streams) {
    Served served{CodecParametersPtr(avcodec_parameters_alloc()), st.timeBase,
                  st.language.toLatin1()};
    avcodec_parameters_copy(served.par.get(), st.par);
    streams_.push_back(std::move(served));
  }
  // A keyStream past the last stream becomes -1. pushPacket then flags no key, holds nothing, and
  // a viewer starts at the first packet it gets that has a pts.
  keyStream_ = keyStream < int(streams_.size()) ? keyStream : -1;
  container_ = container;
  ok_ = okHead(container.contentType);
  listen_ = listenOn(port, access.address, error);
  if (!listen_.valid()) return false;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The eventfd lets pushPacket and stop wake poll at once instead of after its 200 ms timeout.
  wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  stop_ = false;
  running_ = true;
  // The thread starts only after every field it reads has been set.
  thread_ = std::thread([this] { run(); });
  return true;
}

// Does nothing when no thread runs. conns_ is cleared only after the join, since only the server
// thread touches it.
void AsfLiveServer::stop() {
  if (!thread_.joinable()) return;
  running_ = false;
  stop_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
  conns_.clear();
  viewers_ = 0;
  listen_.reset();
  wake_.reset();
  std::lock_guard lk(qm_);
  queue_.clear();
  held_.clear();
  heldBytes_ = 0;
}

void AsfLiveServer::pushPacket(const AVPacket* pkt, int stream) {
  if (!running_ || stream < 0 || stream >= int(streams_.size())) return;
  const bool key = stream == keyStream_ && (pkt->flags & AV_PKT_FLAG_KEY);
  {
    // Under the lock with the admission of a viewer: each packet is either among the held ones
    // it starts from, or queued for it.
    std::lock_guard lk(qm_);
    // A keyframe on the key stream empties held_, so held_ always begins at the latest keyframe.
    if (key) {
      held_.clear();
      heldBytes_ = 0;
    }
    const bool hold = key || !held_.empty();
    const bool serve = viewers_ > 0;
    // Nothing is held and nobody watches: the packet is dropped without taking a sequence number.
    if (!hold && !serve) return;
    // A packet that is both held and queued carries one sequence number, and feed skips any seq at
    // or below the viewer's lastSeq, so a new viewer sees it once.
    const uint64_t seq = ++lastSeq_;
    if (hold) {
      PacketPtr ref = makePacket();
      // Going over either cap, or failing to reference the packet, empties held_ entirely, and
      // later packets are not held until the next keyframe.
      if (held_.size() >= kMaxHeldPackets || heldBytes_ + pkt->size > kMaxHeldBytes ||
          av_packet_ref(ref.get(), pkt) < 0) {
        held_.clear();  // viewers wait for the next keyframe instead
        heldBytes_ = 0;
      } else {
        held_.push_back({std::move(ref), stream, seq});
        heldBytes_ += pkt->size;
      }
    }
    if (!serve) return;  // nobody to serve: no wake-up
    PacketPtr ref = makePacket();
    if (av_packet_ref(ref.get(), pkt) < 0) return;
    // A full queue is emptied rather than trimmed, so nobody gets a stream with a gap; run drops
    // the viewers it would have fed.
    if (queue_.size() >= kMaxQueuedPackets) {
      queue_.clear();
      overflowed_ = true;
    } else {
      queue_.push_back({std::move(ref), stream, seq});
    }
  }
  const uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
}

void AsfLiveServer::run() {
  std::vector<pollfd> fds;
  std::deque<Item> items;
  while (!stop_) {
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listen_.get(), POLLIN, 0});
    for (auto& c : conns_)
      fds.push_back({c->fd.get(), short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    // The 200 ms timeout lets request timeouts and lag checks run even with no traffic. A poll
    // error other than EINTR ends the thread.
    if (::poll(fds.data(), nfds_t(fds.size()), 200) < 0 && errno != EINTR) break;
    if (stop_) break;
    const int64_t now = nowMs();

    if (fds[0].revents & POLLIN) {
      uint64_t n;
      // Reading resets the eventfd counter, so several wake-ups cost one round.
      [[maybe_unused]] auto r = ::read(wake_.get(), &n, sizeof n);
    }
    // acceptAll is told how many connections this round's fds refer to, so it keeps their
    // positions intact.
    if (fds[1].revents & POLLIN) acceptAll(fds.size() - 2);

    // fds[i] matches conns_[i - 2] because acceptAll only marks those connections and appends new
    // ones after them; the fd check guards this.
    for (size_t i = 2; i < fds.size() && i - 2 < conns_.size(); ++i) {
      Viewer& v = *conns_[i - 2];
      if (fds[i].fd != v.fd.get() || v.dead) continue;  // dead: pushed out by a newer connection
      if (fds[i].revents & (POLLERR | POLLNVAL))
        v.dead = true;
      else if (fds[i].revents & (POLLIN | POLLHUP))
        readFrom(v, now);
    }

    bool overflowed;
    {
      std::lock_guard lk(qm_);
      // Taking the whole queue under the lock lets muxing and sending run without holding up
      // pushPacket.
      items.swap(queue_);
      overflowed = std::exchange(overflowed_, false);
    }
    for (auto& c : conns_) {
      // Bytes the muxer writes during this round are stamped with this round's time.
      c->clockMs = now;
      // Packets were lost on the way in: every stream would have a hole.
      if (overflowed &&
          (c->state == Viewer::State::WaitingKey || c->state == Viewer::State::Streaming))
        c->dead = true;
      for (const Item& it : items) {
        if (c->dead) break;
        feed(*c, it);
      }
      if (!c->dead) flush(*c, now);
      // A connection that has not finished its request within requestTimeoutMs is closed.
      if (c->state == Viewer::State::Request && now - c->acceptedMs > limits_.requestTimeoutMs)
        c->dead = true;
    }
    items.clear();

    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->dead) {
        if ((*it)->holdsSlot) --viewers_;
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Accepts until accept4 fails, which on this non-blocking socket is usually when no connection is
// left waiting.
void AsfLiveServer::acceptAll(size_t polled) {
  for (;;) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    // Make room among the connections without a place, oldest first. Those in this round's poll
    // set are only marked (it refers to them by position, and a closed fd could come back as the
    // new one); later ones go at once, so a flood never holds more fds than that.
    int pending = 0;
    for (const auto& c : conns_) pending += !c->holdsSlot && !c->dead;
    // For example, with maxPending 4 and four connections still without a slot, the oldest is
    // marked or erased, leaving three before the new one makes four.
    for (size_t i = 0; pending >= limits_.maxPending && i < conns_.size();) {
      Viewer& c = *conns_[i];
      if (c.holdsSlot || c.dead) {
        ++i;
        continue;
      }
      --pending;
      if (i < polled) {
        c.dead = true;
        ++i;
      } else {
        conns_.erase(conns_.begin() + ptrdiff_t(i));
      }
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof kSocketSendBuffer);
    auto v = std::make_unique<Viewer>();
    v->fd = std::move(fd);
    v->acceptedMs = nowMs();
    conns_.push_back(std::move(v));
  }
}

// Reads until the socket would block. Once the request has been answered, further bytes are read
// and thrown away so that POLLIN does not fire again.
void AsfLiveServer::readFrom(Viewer& v, int64_t now_ms) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(v.fd.get(), buf, sizeof buf, 0);
    if (n == 0) {
      v.dead = true;  // the viewer went away
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) v.dead = true;
      return;
    }
    if (v.state != Viewer::State::Request) continue;  // a streaming viewer has nothing to say
    v.request.append(buf, size_t(n));
    v.clockMs = now_ms;
    // A bare LF blank line also ends the headers.
    if (v.request.find("\r\n\r\n") != std::string::npos ||
        v.request.find("\n\n") != std::string::npos) {
      handleRequest(v);
    } else if (v.request.size() > kMaxRequestBytes) {
      const std::string r = plainResponse("400 Bad Request", "");
      v.queue(r.data(), r.size());
      v.state = Viewer::State::Closing;
    }
  }
}

void AsfLiveServer::handleRequest(Viewer& v) {
  // One request per connection: the state becomes Closing unless a GET is admitted as a viewer.
  const std::string line = v.request.substr(0, v.request.find_first_of("\r\n"));
  const std::string method = line.substr(0, line.find(' '));
  const bool http = line.find(" HTTP/1.") != std::string::npos;
  const bool allowed = authorized(v.request, passwordDigest_);
  std::fill(v.request.begin(), v.request.end(), '\0');  // it may hold a password
  v.request.clear();
  v.state = Viewer::State::Closing;
  std::string reply;
  if (!http) {
    reply = plainResponse("400 Bad Request", "");
  } else if (method != "GET" && method != "HEAD") {
    reply = plainResponse("405 Method Not Allowed", "");
  } else if (!allowed) {
    reply = plainResponse("401 Unauthorized", "Senha de espectador necessária\n",
                          "WWW-Authenticate: Basic realm=\"Quorvi\", charset=\"UTF-8\"\r\n");
  } else if (viewers_ >= limits_.maxViewers) {
    reply = plainResponse("503 Service Unavailable", "Limite de espectadores atingido\n");
  } else if (method == "HEAD") {
    reply = ok_;
  } else {
    // The HTTP headers go out before the bytes of the container header that openMuxer writes
    // later.
    v.queue(ok_.data(), ok_.size());
    v.state = Viewer::State::WaitingKey;
    v.holdsSlot = true;
    // The stream starts at once from the last keyframe (or at the next one, when none is held).
    std::vector<Item> start;
    {
      // The viewer is counted and held_ is copied under one lock. pushPacket therefore either
      // placed a packet in held_ before this point, or queues it afterward because viewers_ is now
      // above zero.
      std::lock_guard lk(qm_);
      ++viewers_;
      start.reserve(held_.size());
      for (const Item& it : held_) {
        PacketPtr ref = makePacket();
        if (av_packet_ref(ref.get(), it.pkt.get()) < 0) break;
        start.push_back({std::move(ref), it.stream, it.seq});
      }
    }
    for (const Item& it : start) {
      if (v.dead) break;
      feed(v, it);
    }
    return;
  }
  v.queue(reply.data(), reply.size());
}

// The AVIO context gets &v as its opaque pointer, so writeCallback appends straight to that
// viewer's out. This works because each Viewer lives behind a unique_ptr and does not move.
bool AsfLiveServer::openMuxer(Viewer& v) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, container_.muxer, nullptr) < 0) return false;
  v.mux.reset(oc);
  for (const Served& st : streams_) {
    AVStream* os = avformat_new_stream(oc, nullptr);
    avcodec_parameters_copy(os->codecpar, st.par.get());
    os->codecpar->codec_tag = 0;  // the container's own tag
    os->time_base = st.timeBase;
    if (!st.language.isEmpty()) av_dict_set(&os->metadata, "language", st.language.constData(), 0);
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  oc->pb = avio_alloc_context(buffer, kIoBufferBytes, 1, &v, nullptr, &AsfLiveServer::writeCallback,
                              nullptr);
  if (!oc->pb) {
    av_free(buffer);
    return false;
  }
  oc->pb->seekable = 0;  // a live header: broadcast flag, no sizes to patch later
  oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_write_header(oc, nullptr) < 0) return false;
  // The container header reaches out at once, before any packet arrives.
  avio_flush(oc->pb);
  return true;
}

// Writing never fails: bytes only go to memory, and lag or size limits are enforced later in
// flush.
int AsfLiveServer::writeCallback(void* opaque, uint8_t* buf, int size) {
  static_cast<Viewer*>(opaque)->queue(reinterpret_cast<const char*>(buf), size_t(size));
  return size;
}

void AsfLiveServer::feed(Viewer& v, const Item& item) {
  if (item.seq <= v.lastSeq) return;  // it started from this one, held
  v.lastSeq = item.seq;
  const AVPacket* in = item.pkt.get();
  if (in->pts == AV_NOPTS_VALUE) return;  // nothing to place it by
  if (v.state == Viewer::State::WaitingKey) {
    // A waiting viewer starts only at a keyframe of the key stream; with no key stream it starts
    // at any packet.
    if (keyStream_ >= 0 && (item.stream != keyStream_ || !(in->flags & AV_PKT_FLAG_KEY))) return;
    // Every stream starts at the moment of this packet.
    const AVRational from = streams_[size_t(item.stream)].timeBase;
    v.base.clear();
    // Each stream's base is the start packet's pts in that stream's own time base. For example, a
    // pts of 90000 at 1/90000 gives an audio base of 48000 at 1/48000, so both streams begin at 0.
    for (const Served& st : streams_) v.base.push_back(av_rescale_q(in->pts, from, st.timeBase));
    if (!openMuxer(v)) {
      v.dead = true;
      return;
    }
    v.state = Viewer::State::Streaming;
  }
  if (v.state != Viewer::State::Streaming) return;
  const int64_t base = v.base[size_t(item.stream)];
  // Packets of other streams from before the starting moment are dropped, so no timestamp goes
  // negative.
  if (item.stream != keyStream_ && in->pts < base) return;
  AVPacket* p = v.scratch.get();
  if (av_packet_ref(p, in) < 0) return;
  p->pts -= base;
  // A packet without dts gets its shifted pts as dts.
  p->dts = p->dts == AV_NOPTS_VALUE ? p->pts : p->dts - base;
  p->stream_index = item.stream;
  // The muxer may pick its own time base when writing the header, so timestamps are rescaled into
  // it.
  av_packet_rescale_ts(p, streams_[size_t(item.stream)].timeBase,
                       v.mux->streams[p->stream_index]->time_base);
  const int r = av_interleaved_write_frame(v.mux.get(), p);
  av_packet_unref(p);
  if (r < 0) {
    v.dead = true;
    return;
  }
  avio_flush(v.mux->pb);
}

// Sends the oldest chunk first until the socket would block. c.sent keeps track of a partly sent
// chunk.
void AsfLiveServer::flush(Viewer& v, int64_t now_ms) {
  while (!v.out.empty()) {
    Viewer::Chunk& c = v.out.front();
    const ssize_t n =
        ::send(v.fd.get(), c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      v.dead = true;
      return;
    }
    c.sent += size_t(n);
    v.queuedBytes -= n;
    if (c.sent == c.data.size()) v.out.pop_front();
  }
  if (v.out.empty()) {
    // A reply is finished once it has been fully sent, and the connection is then dropped.
    if (v.state == Viewer::State::Closing) v.dead = true;
    return;
  }
  // Too slow for the live stream: let it go rather than hold anything up.
  if (now_ms - v.out.front().queuedMs > limits_.maxLagMs || v.queuedBytes > limits_.maxQueuedBytes)
    v.dead = true;
}

}  // namespace quorvi::media
