#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/alarms.h"
#include "media/FfmpegPtr.h"

namespace quorvi::media {

// An alarm condition that began or ended; times are on the capture's clock (µs since it began).
struct SignalAlarm {
  AlarmKind kind = AlarmKind::Black;
  bool started = true;
  int64_t startUs = 0;
  int64_t endUs = -1;  // -1 while it lasts
  std::optional<double> value;
};

// Loudness of the sound so far, BS.1770 / EBU R128 as FFmpeg's ebur128 measures it.
struct LoudnessReading {
  double momentary = -120, shortTerm = -120, integrated = -70, range = 0;
  double truePeakDbtp = -120;  // highest since the capture began
  bool valid = false;
};

// Black, frozen, silent and too-loud signal, found by FFmpeg's own detectors (blackdetect,
// freezedetect, silencedetect, ebur128) so the figures match what engineers get from ffmpeg.
// Synchronous: feed it frames in capture order; alarms come back through the callback.
class SignalDetector {
 public:
  using AlarmFn = std::function<void(const SignalAlarm&)>;
  SignalDetector(const AlarmSettings& settings, AlarmFn onAlarm);
  ~SignalDetector();

  void video(const AVFrame* frame, int64_t t_us);
  void audio(const AVFrame* frame, int64_t t_us);
  // The capture ended: alarms still open end at the last time seen.
  void finish();
  LoudnessReading loudness() const;

 private:
  struct Graph {
    FilterGraphPtr graph;
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
    QString key;  // input format the graph was built for
  };
  bool buildVideo(const AVFrame* f);
  bool buildAudio(Graph& g, AVFrame* f, const QString& chain);
  void drain(Graph& g, bool video);
  void onVideoMeta(AVDictionary* meta, int64_t t_us);
  void onAudioMeta(AVDictionary* meta, int64_t t_us);
  void onPeakMeta(AVDictionary* meta, int64_t t_us);
  void raise(AlarmKind kind, int64_t startUs, std::optional<double> value = {});
  void end(AlarmKind kind, int64_t endUs);
  bool active(AlarmKind kind) const;

  AlarmSettings s_;
  AlarmFn onAlarm_;
  Graph video_, audio_, peak_;
  bool broken_ = false;  // a graph could not be built: detection is off, recording is not
  int64_t lastUs_ = -1;
  int64_t videoPeriodUs_ = 0, lastPictureUs_ = -1;

  std::optional<int64_t> blackSince_;
  std::optional<int64_t> loudSince_, momentaryAboveSince_;
  int64_t lastMomentaryAboveUs_ = -1;
  bool finished_ = false;
  double loudMax_ = -120;
  int64_t lastOverUs_ = -1;
  double peakMax_ = -120;
  struct Open {
    AlarmKind kind;
    int64_t startUs;
  };
  std::vector<Open> open_;

  mutable std::mutex readingMutex_;
  LoudnessReading reading_;
};

// The detector on a thread of its own, so capture and recording never wait for it. Frames are
// passed by reference; a detector that falls far behind drops frames rather than memory.
class SignalMonitor {
 public:
  SignalMonitor(const AlarmSettings& settings, SignalDetector::AlarmFn onAlarm);
  ~SignalMonitor();  // ends alarms still open at the last time seen

  void pushVideo(const AVFrame* frame, int64_t t_us);
  void pushAudio(const AVFrame* frame, int64_t t_us);
  LoudnessReading loudness() const { return detector_.loudness(); }

 private:
  void push(const AVFrame* frame, int64_t t_us, bool video);
  void run();
  struct Item {
    FramePtr frame;
    int64_t t_us;
    bool video;
  };
  SignalDetector detector_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Integrated loudness (LUFS) and maximum true peak (dBTP) of a file's sound, as
// `ffmpeg -af ebur128=peak=true` reports them; nothing when the file has no sound.
struct FileLoudness {
  double integrated = -70, truePeakDbtp = -120;
};
std::optional<FileLoudness> measureFileLoudness(const QString& path);

}  // namespace quorvi::media
