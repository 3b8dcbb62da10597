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

#include "media/FfmpegPtr.h"

namespace quorvi::media {

// Pushes the live picture and sound to a media server over RTMP. FLV cannot carry the
// recording's Windows Media codecs, so this encodes its own small H.264 + AAC stream from the
// recorder's pictures (overlay included) and samples. It runs on its own thread; while the
// server cannot be reached, frames are dropped and a new connection is tried every few seconds.
// Recording never waits for it.
class RtmpPusher {
 public:
  struct Config {
    QString url;  // may carry credentials: never shown, see redacted()
    int width = 320, height = 240, fps = 30;
    int64_t videoBitRate = 128000;
    bool audio = true;
    int sampleRate = 48000, channels = 2;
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
    int64_t index;  // video: frame number; audio: unused (pts)
    bool video;
  };

  void run();
  bool connect(QString* why);
  bool sendVideo(Item& item, QString* why);
  bool sendAudio(Item& item, QString* why);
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

  std::unique_ptr<Session> session_;  // pusher thread only
};

}  // namespace quorvi::media
