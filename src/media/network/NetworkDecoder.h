#pragma once

#include <QImage>
#include <QSize>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/alarms.h"
#include "media/FfmpegPtr.h"
#include "media/ImagePool.h"
#include "media/alarms/SignalDetector.h"

namespace quorvi::media {

class NetworkEvents;

// Decodes what the live picture, the level meters, the loudness and the signal alarms need, on a
// thread of its own, from packets handed over by reference: the copy never waits for it. Without
// a picture to show it decodes key frames only (black and frozen are judged on them); behind by
// more than a few seconds it drops packets, up to the next key frame.
class NetworkDecoder {
 public:
  NetworkDecoder(NetworkEvents* events, int64_t originWallUs);
  ~NetworkDecoder();

  // A new connection's streams (either may be null); alarms are watched from here on.
  void configure(const AVCodecParameters* video, AVRational videoTb, const AVCodecParameters* audio,
                 AVRational audioTb, const AlarmSettings& alarms);
  void pushVideo(const AVPacket* pkt, int64_t wallUs);
  void pushAudio(const AVPacket* pkt, int64_t wallUs);
  // The source was lost: open alarms end, decoders start afresh with the next configure.
  void reset();

  void setPreviewBox(QSize box);
  float level(int channel) const;
  LoudnessReading loudness() const;
  int64_t dropped() const { return dropped_; }

 private:
  enum class Kind { Config, Video, Audio, Reset };
  struct Item {
    Kind kind;
    PacketPtr pkt;
    int64_t wallUs = 0;
    CodecParametersPtr video, audio;
    AVRational videoTb{1, 90000}, audioTb{1, 90000};
    AlarmSettings alarms;
  };
  void push(Item item, bool video);
  void run();
  void apply(Item& item);
  void decodeVideo(Item& item);
  void decodeAudio(Item& item);
  void preview(const AVFrame* frame);

  NetworkEvents* events_;
  const int64_t originWallUs_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int queuedVideo_ = 0, queuedAudio_ = 0;
  bool needKey_ = false, stop_ = false;
  std::atomic<uint64_t> previewBox_{0};
  std::atomic<int64_t> dropped_{0};
  std::array<std::atomic<float>, 2> levels_{};

  // Decoder thread.
  CodecContextPtr vdec_, adec_;
  AVRational videoTb_{1, 90000}, audioTb_{1, 90000};
  FramePtr frame_;
  SwsPtr sws_;
  ImagePool images_;
  mutable std::mutex monitorMutex_;
  std::unique_ptr<SignalMonitor> monitor_;
  std::thread thread_;
};

}  // namespace quorvi::media
