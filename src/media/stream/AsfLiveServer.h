#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/FfmpegPtr.h"

namespace quorvi::media {

// Serves the recorder's encoded packets as a live ASF stream over HTTP (or a network source's
// packets, as received, as MPEG-TS). The packets are the ones the recorder writes (shared, never
// encoded again); each viewer gets its own cheap muxer so it starts with a header and a keyframe:
// the packets since the last keyframe are held, so a viewer starts at once from there instead of
// waiting up to a keyframe interval for the next. One thread polls every socket; the recorder only
// hands packets over. A viewer that falls behind is dropped, never waited for.
class AsfLiveServer {
 public:
  struct Limits {
    int maxViewers = 5;
    int maxLagMs = 3000;  // oldest byte not yet taken by the viewer's socket
    int64_t maxQueuedBytes = 16 << 20;
    int requestTimeoutMs = 2000;  // from connect to the end of the request headers
    // Connections without a viewer's place (request not complete yet, or a refusal on its way
    // out). Beyond this the oldest is closed, so idle connections never keep a viewer out.
    int maxPending = 16;
  };
  // Who may reach the stream.
  struct Access {
    QString address;   // an IPv4 or IPv6 address of this machine; empty: every address
    QString password;  // asked with HTTP Basic (any user name); empty: none asked
  };

  // One stream served, its packets' time base.
  struct Stream {
    const AVCodecParameters* par = nullptr;
    AVRational timeBase{1, 90000};
    QString language;  // ISO 639-2, when the source names it
  };
  // What each viewer's muxer writes.
  struct Container {
    const char* muxer = "asf";
    const char* contentType = "video/x-ms-asf";
  };
  static constexpr Container kTransportStream{"mpegts", "video/mp2t"};

  AsfLiveServer();
  ~AsfLiveServer();
  AsfLiveServer(const AsfLiveServer&) = delete;
  AsfLiveServer& operator=(const AsfLiveServer&) = delete;

  // Listens on the port of access.address (every local address, IPv4 and IPv6, when empty). The
  // encoders must be open: their parameters go into every viewer's header.
  bool start(int port, const Access& access, const Limits& limits, const AVCodecContext* video,
             const AVCodecContext* audio, QString* error);
  // Any streams: viewers start at a key frame of streams[keyStream] (-1: at once, as it comes).
  bool start(int port, const Access& access, const Limits& limits,
             const std::vector<Stream>& streams, int keyStream, Container container,
             QString* error);
  void stop();

  // Any thread, never blocks: a reference to the packet is queued for the server thread.
  // Timestamps must run on without resetting (the recording's timeline, not a file's).
  void pushPacket(const AVPacket* pkt, bool video) { pushPacket(pkt, video ? 0 : 1); }
  void pushPacket(const AVPacket* pkt, int stream);

  int viewers() const { return viewers_; }  // accepted viewers (streaming or about to)
  int port() const { return port_; }
  // A request's "Authorization: Basic" password checks against the digest of the one wanted,
  // in a time that does not depend on either (empty digest: nothing asked, anything goes).
  static bool authorized(const std::string& request, const QByteArray& passwordDigest);

 private:
  struct Viewer;
  struct Item {
    PacketPtr pkt;
    int stream;
    uint64_t seq;  // order of arrival: a packet reaches a viewer once, from the held ones or not
  };

  void run();
  void acceptAll(size_t polled);  // the first `polled` connections are in the poll set
  void readFrom(Viewer& v, int64_t now_ms);
  void handleRequest(Viewer& v);
  void feed(Viewer& v, const Item& item);
  bool openMuxer(Viewer& v);
  void flush(Viewer& v, int64_t now_ms);
  static int writeCallback(void* opaque, uint8_t* buf, int size);

  Limits limits_;
  QByteArray passwordDigest_;  // SHA-256 of the viewers' password; empty: none asked
  UniqueFd listen_, wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, running_{false};
  std::atomic<int> viewers_{0};
  int port_ = 0;

  struct Served {
    CodecParametersPtr par;
    AVRational timeBase;
    QByteArray language;
  };
  std::vector<Served> streams_;
  int keyStream_ = 0;
  Container container_;
  std::string ok_;  // the answer's head, with the container's type

  std::mutex qm_;
  std::deque<Item> queue_;
  bool overflowed_ = false;
  std::deque<Item> held_;  // from the last video keyframe on; empty until one comes
  int64_t heldBytes_ = 0;
  uint64_t lastSeq_ = 0;

  std::deque<std::unique_ptr<Viewer>> conns_;  // server thread only
};

}  // namespace quorvi::media
