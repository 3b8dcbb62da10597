#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/FfmpegPtr.h"

namespace quorvi::media {

// Pushes the live picture and sound to a media server over RTMP. FLV cannot carry the
// recording's Windows Media codecs, so this encodes its own small H.264 + AAC stream from the
// recorder's pictures (overlay included) and samples; or, given streams to copy (a network
// source's H.264 and AAC as received), it sends their packets as they are. It runs on its own
// thread; while the server cannot be reached, frames are dropped and a new connection is tried
// every few seconds. Recording never waits for it.
class RtmpPusher {
 public:
  struct Config {
    QString url;  // may carry credentials: never shown, see redacted()
    int width = 320, height = 240, fps = 30;
    int64_t videoBitRate = 128000;
    bool audio = true;
    int sampleRate = 48000, channels = 2;
    // Not empty: these streams' packets are sent as they are (pushPacket), nothing is encoded;
    // the first is the picture, whose key frames a session starts at. The parameters are copied
    // when the pusher is made.
    struct Copied {
      const AVCodecParameters* par = nullptr;
      AVRational timeBase{1, 90000};
    };
    std::vector<Copied> copy;
    int retryMs = 3000;
    int ioTimeoutMs = 5000;  // a server that stops taking data counts as gone
  };
  // Called on the pusher's thread, once per outage, with a text free of credentials.
  using ErrorFn = std::function<void(const QString&)>;

  RtmpPusher(Config config, ErrorFn onError);
  ~RtmpPusher();
  RtmpPusher(const RtmpPusher&) = delete;
  RtmpPusher& operator=(const RtmpPusher&) = delete;

  void start();
  void stop();

  // Recorder thread, never block. Pictures are planar 4:2:0 at the configured size, numbered
  // on the recording's timeline; sound frames carry their first sample's number as pts.
  void pushVideo(const AVFrame* frame, int64_t frameIndex);
  void pushAudio(const AVFrame* frame);
  // Copying: a packet of config.copy[stream], its times in that stream's time base.
  void pushPacket(const AVPacket* pkt, int stream);

  bool connected() const { return accepting_; }
  int connections() const { return connections_; }  // sessions opened so far

  // The address with user and password (when given) as its credentials.
  static QString withCredentials(const QString& url, const QString& user, const QString& password);
  // The address as it may be shown: no password.
  static QString redacted(const QString& url);

 private:
  struct Session;
  struct Item {
    FramePtr frame;
    int64_t index;  // video: frame number; audio: unused (pts); a packet: its stream
    bool video;
    PacketPtr pkt;  // copying
  };

  void run();
  bool connect(QString* why);
  bool openEncoders(Session& session, AVFormatContext* oc, QString* why);
  bool sendVideo(Item& item, QString* why);
  bool sendAudio(Item& item, QString* why);
  bool sendPacket(Item& item, QString* why);
  bool encode(AVCodecContext* enc, AVFrame* frame, int streamIndex, QString* why);
  void disconnect(bool clean);  // clean: tell the server the stream ended
  void armDeadline(int ms);
  static int interruptCallback(void* opaque);

  const Config cfg_;
  ErrorFn onError_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, accepting_{false}, finalClose_{false};
  std::atomic<int64_t> deadlineMs_{0};
  std::atomic<int> connections_{0};

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int queuedVideo_ = 0, queuedAudio_ = 0;

  std::unique_ptr<Session> session_;        // pusher thread only
  std::vector<CodecParametersPtr> copied_;  // the copied streams' parameters, kept
};

}  // namespace quorvi::media
