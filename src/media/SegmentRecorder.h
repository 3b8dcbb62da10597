#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "media/FfmpegPtr.h"
#include "media/FileNamer.h"
#include "media/recovery/SegmentLock.h"

namespace quorvi::media {

// Asf: WMV2 + WMA2; Avi: MPEG-4 Part 2 + PCM; Ts: H.264 (libx264) + AAC in MPEG-TS, which
// browsers play after a remux.
enum class Container { Asf, Avi, Ts };

// Fixed for the whole recording: one encoder per stream lives from start to stop.
struct RecorderFormat {
  Container container = Container::Asf;
  int width = 320;
  int height = 240;
  int64_t videoBitRate = 128000;
  int64_t audioBitRate = 128000;
  bool audio = true;
  int sampleRate = 48000;
  int channels = 2;
  int fps = 30;
  int gopFrames = 60;
  int64_t originWallUs = 0;     // wall clock (µs since the epoch) at capture time 0
  bool measureLoudness = true;  // each closed file's loudness and true peak, for the ledger
};

// Read again at every file open (and the hold flag at every frame), so changes made while a
// recording runs reach the next segment.
struct SegmentPolicy {
  QString folder;
  Naming naming = Naming::DateTime;
  QString prefix = QStringLiteral("qrv");
  QString ext = QStringLiteral("asf");
  int intervalSec = 0;  // 0: one file until stopped
  bool hold = false;
  int64_t reserveBytes = 64 << 20;
};

// What a closed segment really holds, measured from the capture: times are capture times on the
// capture's clock (microseconds after originWallUs, the wall clock when the capture opened).
struct SegmentMeasure {
  int64_t originWallUs = 0;
  int64_t firstUs = -1, endUs = -1;  // first captured picture, end of the last one; -1: none
  int64_t frames = 0;                // pictures in the file, repeats included
  int64_t samples = 0;               // sound samples per channel in the file's span
  // Stretches with no picture captured (a stalled or slow device), at least kGapUs long.
  std::vector<std::pair<int64_t, int64_t>> gapsUs;
  static constexpr int64_t kGapUs = 40000;
  // The closed file's sound as ffmpeg's ebur128 measures it; unset without sound.
  std::optional<double> loudnessLufs, truePeakDbtp;
  bool measureLoudness = true;
};

class RecorderEvents {
 public:
  virtual ~RecorderEvents() = default;
  // Finaliser thread, in file order.
  virtual void fileCompleted(const QString& path, bool ok, const SegmentMeasure& measure) = 0;
  virtual void diskFull() = 0;                           // recorder thread
  virtual void recordingFailed(const QString& why) = 0;  // recorder thread
};

struct RecorderStats {
  int64_t framesIn = 0;          // video frames handed to the recorder
  int64_t framesEncoded = 0;     // including duplicates
  int64_t framesDuplicated = 0;  // repeated to fill gaps in a real device's timing
  int64_t framesDropped = 0;     // early frames or a full queue
  int64_t samplesEncoded = 0;    // per channel
  int64_t filesOpened = 0;
};

// An open output file; handed to the finaliser once every packet of its span is written.
struct SegmentFile {
  OutputFormatPtr mux;
  QString path;
  int64_t startFrame = 0, endFrame = INT64_MAX;    // video frames [start, end)
  int64_t startSample = 0, endSample = INT64_MAX;  // audio samples [start, end)
  int videoStream = -1, audioStream = -1;
  int64_t audioPackets = 0;
  bool writeError = false;
  SegmentMeasure measure;
  std::unique_ptr<SegmentLock> lock;  // held while the file is being written
};

// Writes trailers and closes files away from the capture and encode threads, in order.
class Finaliser {
 public:
  explicit Finaliser(RecorderEvents* events);
  ~Finaliser();  // finishes every queued file first
  void submit(std::unique_ptr<SegmentFile> file);
  void waitIdle();

 private:
  void run();
  RecorderEvents* events_;
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<std::unique_ptr<SegmentFile>> queue_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

// One recording: encodes on its own thread and cuts the stream into segment files without losing
// or repeating a frame or a sample at a boundary.
class SegmentRecorder {
 public:
  using PolicyFn = std::function<SegmentPolicy()>;
  // Frames pass here after conversion and before encoding (picture overlays).
  using VideoHook = std::function<void(AVFrame* frame, int64_t frameIndex)>;
  // Every encoded packet passes here before it is muxed (a live stream can take a reference),
  // with timestamps on the recording's timeline, not the file's.
  using PacketTap = std::function<void(const AVPacket* pkt, bool video, AVRational timeBase)>;
  // Every sound frame passes here on its way into the encoder; pts counts samples.
  using AudioHook = std::function<void(const AVFrame* frame)>;

  SegmentRecorder(const RecorderFormat& format, PolicyFn policy, FileNamer* namer,
                  Finaliser* finaliser, RecorderEvents* events);
  ~SegmentRecorder();

  void setVideoHook(VideoHook hook) { videoHook_ = std::move(hook); }
  void setPacketTap(PacketTap tap) { packetTap_ = std::move(tap); }
  void setAudioHook(AudioHook hook) { audioHook_ = std::move(hook); }

  // Opens the encoders, so hooks can be set up knowing them; start() does it when not done.
  bool prepare(QString* error);
  bool start(QString* error);
  const RecorderFormat& format() const { return fmt_; }
  const AVCodecContext* videoEncoder() const { return venc_.get(); }
  const AVCodecContext* audioEncoder() const { return aenc_.get(); }  // null without sound
  // Any thread; the frame is referenced, not copied.
  void pushVideo(const AVFrame* frame, int64_t t_us);
  void pushAudio(const AVFrame* frame, int64_t t_us);
  // Asynchronous: frames already queued are still written, then the last file is finalised.
  void requestStop();
  void join();
  bool finished() const { return done_; }
  // Capture time of the first picture this recording wrote; -1 before it.
  int64_t firstPictureUs() const { return firstPictureUs_; }
  RecorderStats stats() const;

 private:
  enum class Kind { Video, Audio, Stop };
  struct Item {
    Kind kind;
    FramePtr frame;
    int64_t t_us;
  };

  bool openEncoders(QString* error);
  void run();
  void handleVideo(FramePtr frame, int64_t t_us);
  void handleAudio(FramePtr frame, int64_t t_us);
  void finish();
  FramePtr toEncoderPicture(FramePtr src);
  void encodeVideo(FramePtr frame, int64_t index);
  void measurePicture(int64_t index, int64_t t_us);
  void drainAudio(bool flushing);
  void writeSilence(int64_t samples);
  bool fixedAudioFrames() const;
  FramePtr silentAudioFrame(int samples);
  void sendAudio(AVFrame* frame);
  bool ensureSegmentUpTo(int64_t frameIndex);
  bool openSegment(int64_t startFrame);
  void routePacket(AVPacket* pkt, bool video);
  bool writePacket(SegmentFile* seg, AVPacket* pkt, bool video, bool tap);
  void finishCompleteSegments();
  void fail(const QString& why, bool diskFull);
  bool spaceLow(const QString& folder, int64_t reserve) const;
  int64_t framesToSamples(int64_t frames) const;

  const RecorderFormat fmt_;
  PolicyFn policy_;
  FileNamer* namer_;
  Finaliser* finaliser_;
  RecorderEvents* events_;
  VideoHook videoHook_;
  PacketTap packetTap_;
  AudioHook audioHook_;

  CodecContextPtr venc_, aenc_;
  SwsPtr sws_;
  SwrPtr swr_;
  AudioFifoPtr fifo_;
  PacketPtr pkt_;

  mutable std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<Item> queue_;
  int queuedVideo_ = 0;
  std::thread thread_;
  bool finished_ = false;  // guarded by qm_: no more input accepted
  std::atomic<bool> done_{false};
  std::atomic<int64_t> firstPictureUs_{-1};

  // Recorder-thread state.
  bool haveT0_ = false, holding_ = false, failed_ = false;
  int64_t t0_ = 0, heldUs_ = 0, holdStartUs_ = 0;
  int64_t nextVideo_ = 0;
  int64_t lastRealUs_ = -1;  // capture time of the last picture that came from the device
  FramePtr lastPicture_;
  std::deque<Item> earlyAudio_;
  bool audioStarted_ = false;
  int64_t audioIn_ = 0, audioOut_ = 0, audioLimit_ = INT64_MAX;
  int swrInFormat_ = -1, swrInRate_ = 0, swrInChannels_ = 0;
  int64_t maxVideoRouted_ = -1, maxAudioRouted_ = INT64_MIN;
  std::deque<std::unique_ptr<SegmentFile>> segments_;
  PacketPtr audioPrimer_;  // the last audio packet, before rebasing
  QString currentFolder_;
  int64_t reserve_ = 0;

  mutable std::mutex sm_;
  RecorderStats stats_;
};

}  // namespace quorvi::media
