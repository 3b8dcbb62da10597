#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "media/CaptureSource.h"
#include "media/DeviceCatalog.h"
#include "media/ImagePool.h"
#include "media/SegmentRecorder.h"
#include "media/SoundTap.h"
#include "media/SourceDescription.h"
#include "media/alarms/SignalDetector.h"
#include "media/audio/AudioMonitor.h"
#include "media/audio/InputMixer.h"

struct SwsContext;

namespace quorvi::media {

// What the engine reports; called on engine threads, never on the GUI thread.
class EngineEvents : public RecorderEvents {
 public:
  virtual void previewFrame(QImage image) = 0;
  virtual bool previewWanted() const { return true; }  // false while the last one waits
  virtual void frameProgress(quint32 frameNumber, qint64 frameTime100ns, int frameId) = 0;
  virtual void captureFailed(const QString& why) = 0;
  virtual void sourceLost(const QString& why) { captureFailed(why); }  // a source ended
  // A signal alarm began or ended; times on the wall clock (µs since the epoch).
  virtual void signalAlarm(const SignalAlarm& alarm) { (void)alarm; }
};

// Work riding on every recording (overlay, live streams): set up with each recorder once its
// encoders are open and before it starts, released when it stops. Previews pass through it too.
class RecordingExtras {
 public:
  virtual ~RecordingExtras() = default;
  virtual void attach(SegmentRecorder& recorder) = 0;
  virtual void detach() = 0;
  virtual void decoratePreview(QImage& image) = 0;  // capture thread
};

struct CaptureConfig : CaptureChoice {
  std::shared_ptr<AudioMonitor> monitor;  // plays the sound while capturing, if set
};

// One capture: its sources, the fan-out of every frame to preview, meters, progress and the
// running recording.
class CaptureEngine final : public CaptureSink {
 public:
  explicit CaptureEngine(EngineEvents* events);
  ~CaptureEngine() override;

  bool startCapture(const CaptureConfig& config, QString* error);
  void stopCapture();  // also ends a running recording
  bool capturing() const { return !sources_.empty(); }

  bool startRecording(const RecorderFormat& format, SegmentRecorder::PolicyFn policy,
                      QString* error);
  void stopRecording();  // asynchronous: the last file is finalised and reported later
  bool recording() const;
  RecorderStats recorderStats() const;
  void setNamingClock(FileNamer::Clock clock) { namer_.setClock(std::move(clock)); }
  // Blocks until every closed file is finalised and reported (tests, shutdown).
  void waitFinalised();

  // Target box of the live picture; an empty size stops the conversion.
  void setPreviewBox(QSize box);
  float level(int channel) const;
  // Level, balance and mono of the captured sound; settable at any time.
  InputMixer& inputMixer() { return mixer_; }
  void setExtras(RecordingExtras* extras) { extras_ = extras; }  // before the first capture
  // The mixed sound, as the recorder gets it, offered with its wall-clock time to `tap` on the
  // capture thread (never waiting); nullptr for none. A tap replaced while capturing must live
  // until stopCapture returns.
  void setSoundTap(SoundTap* tap) { soundTap_.store(tap, std::memory_order_release); }
  // Black, frozen, silent and loud signal are watched on every capture started after this.
  void setAlarmSettings(const AlarmSettings& settings);
  LoudnessReading loudness() const;

  // The last picture of the running capture: when it arrived (steady clock, µs) and where it
  // ends on the wall clock. -1 before any.
  int64_t lastPictureSteadyUs() const { return lastPictureSteadyUs_; }
  int64_t lastPictureEndWallUs() const { return lastPictureEndWallUs_; }
  // The running recording's first picture on the wall clock; -1 before it (or none running).
  int64_t recordingFirstPictureWallUs() const;

  struct FrameStamp {
    int id = -1;
    int64_t t_us = 0;
  };
  FrameStamp frameStamp(int frameId) const;

  // CaptureSink
  void onVideo(const AVFrame* frame, int64_t t_us) override;
  void onAudio(const AVFrame* frame, int64_t t_us) override;
  void onSourceFailed(const QString& why) override;

 private:
  void reapRecorders();
  void makePreview(const AVFrame* frame);

  EngineEvents* events_;
  RecordingExtras* extras_ = nullptr;
  FileNamer namer_;
  Finaliser finaliser_;
  std::vector<std::unique_ptr<CaptureSource>> sources_;

  mutable std::mutex recMutex_;
  std::shared_ptr<SegmentRecorder> recorder_;
  std::vector<std::shared_ptr<SegmentRecorder>> retired_;
  RecorderStats lastStats_;

  std::atomic<uint64_t> previewBox_{0};
  std::mutex previewMutex_;  // one video thread at a time uses the scaler
  SwsPtr previewSws_;
  ImagePool previewImages_;

  mutable std::mutex alarmMutex_;
  AlarmSettings alarmSettings_;
  std::unique_ptr<SignalMonitor> signalMonitor_;  // set before the sources start, gone after

  InputMixer mixer_;
  std::atomic<SoundTap*> soundTap_{nullptr};
  std::shared_ptr<AudioMonitor> monitor_;  // set while no source runs
  std::array<std::atomic<float>, 2> levels_{};
  std::atomic<uint32_t> frameCount_{0};
  int64_t originWallUs_ = 0;  // wall clock at the open capture's time 0
  int64_t periodUs_ = 33333;
  std::atomic<int64_t> lastPictureSteadyUs_{-1}, lastPictureEndWallUs_{-1};
  mutable std::mutex ringMutex_;
  std::array<FrameStamp, 64> ring_{};
};

}  // namespace quorvi::media
