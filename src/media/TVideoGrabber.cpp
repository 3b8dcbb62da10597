/*
 * A Qt widget that puts a property-and-signal control API over a capture engine. Each setter
 * stores its value and then either pushes it to the engine's mixer, tuner or overlay, or rebuilds
 * the segment policy. A change to a capture setting restarts a running preview, but only when
 * nothing is being recorded. Engine turns events from engine threads into queued calls on the GUI
 * thread. While a recording is wanted, a 250 ms watchdog watches for pictures that stop coming.
 * When they stop, it ends the capture, reports the signal as lost and reopens the source until
 * pictures return.
 */
#include "media/TVideoGrabber.h"

#include <QMediaDevices>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPointer>
#include <QSysInfo>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "media/CaptureEngine.h"
#include "media/DisplayWidgets.h"
#include "media/dialogs/AudioDeviceDialog.h"
#include "media/dialogs/TunerDialog.h"
#include "media/player/PlayerSide.h"
#include "media/stream/LiveOutputs.h"
#include "media/tuner/TunerControl.h"

using namespace quorvi::media;

namespace {

QString joinNames(const QStringList& names) { return names.join(QLatin1Char('\n')); }

QStringList sizeTexts(const QVector<QSize>& sizes) {
  QStringList out;
  for (QSize s : sizes) out << DeviceCatalog::sizeText(s);
  return out;
}

// Serves both as the recording's audio rate and in the disk reserve estimate.
constexpr int64_t kWmaBitRate = 128000;

// Any style other than analog gets the bargraph.
VuMeterWidget::Style meterStyle(TVuMeter style) {
  return style == vu_Analog ? VuMeterWidget::Style::Analog : VuMeterWidget::Style::Bargraph;
}

}  // namespace

// Engine events arrive on engine threads; every one is turned into a queued call carrying plain Qt
// values. Pictures and progress are coalesced: only the newest waits, the engine never blocks.
namespace {
// The steady clock times stalls and reopens, so changes to the wall clock do not affect them.
qint64 steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Owns the capture engine, the live outputs and the tuner, and receives their events. The GUI
// thread reads the preview and the policy from it under m_.
class TVideoGrabber::Engine final : public EngineEvents {
 public:
  explicit Engine(TVideoGrabber* owner) : owner_(owner), capture(this) {}
  // A QPointer is null once its panel has already deleted the meter, and deleting null does
  // nothing. Meters poll capture.level through this object, so they must go first.
  ~Engine() override {
    // Meters live in the window's panels and read levels from here.
    for (auto& m : meters) delete m.data();
  }

  // A newer picture replaces one the GUI has not shown yet, so only the latest is ever painted.
  void previewFrame(QImage image) override {
    {
      std::lock_guard lk(m_);
      pendingImage_ = std::move(image);
      imagePending_ = true;
    }
    post();
  }

  // False while a picture still waits for the GUI, which lets the engine skip preparing another.
  bool previewWanted() const override { return !imagePending_; }

  void frameProgress(quint32 number, qint64 time100ns, int id) override {
    {
      std::lock_guard lk(m_);
      progress_ = {number, time100ns, id};
      progressPending_ = true;
    }
    post();
  }

  // Capture times become wall times by adding originWallUs and then dividing by 1000. Example:
  // firstUs 2,500,000 gives the origin plus 2500 ms. When firstUs is -1 (no picture), inicio and
  // fim stay unset. info is copied into the queued call, since the measure is only borrowed for
  // this call.
  void fileCompleted(const QString& path, bool ok, const SegmentMeasure& m) override {
    auto wall = [&m](int64_t us) {
      return QDateTime::fromMSecsSinceEpoch((m.originWallUs + us) / 1000);
    };
    TSegmentInfo info;
    if (m.firstUs >= 0) {
      info.inicio = wall(m.firstUs);
      info.fim = wall(m.endUs);
    }
    info.frames = m.frames;
    info.samples = m.samples;
    for (const auto& [from, to] : m.gapsUs) info.lacunas.append({wall(from), wall(to)});
    info.loudness = m.loudnessLufs;
    info.truePeak = m.truePeakDbtp;
    QMetaObject::invokeMethod(
        owner_, [o = owner_, path, ok, info] { o->reportFileCompleted(path, ok, info); },
        Qt::QueuedConnection);
  }

  // On the GUI thread, clearing wantRecording_ first makes the next watchdog tick end the watch
  // instead of reading the stop as a lost signal.
  void diskFull() override {
    QMetaObject::invokeMethod(
        owner_,
        [this] {
          owner_->wantRecording_ = false;
          capture.stopRecording();
          emit owner_->OnDiskFull();
        },
        Qt::QueuedConnection);
  }

  void recordingFailed(const QString& why) override {
    QMetaObject::invokeMethod(
        owner_,
        [this, why] {
          owner_->wantRecording_ = false;
          capture.stopRecording();
          emit owner_->OnError(why);
        },
        Qt::QueuedConnection);
  }

  void sourceLost(const QString& why) override {
    QMetaObject::invokeMethod(
        owner_, [o = owner_, why] { o->sourceLost(why); }, Qt::QueuedConnection);
  }

  // Alarm times are wall-clock microseconds. fim is set only when the alarm has ended (endUs >=
  // 0).
  void signalAlarm(const SignalAlarm& a) override {
    TAlarm alarm;
    alarm.kind = a.kind;
    alarm.started = a.started;
    alarm.inicio = QDateTime::fromMSecsSinceEpoch(a.startUs / 1000);
    if (a.endUs >= 0) alarm.fim = QDateTime::fromMSecsSinceEpoch(a.endUs / 1000);
    alarm.valor = a.value;
    QMetaObject::invokeMethod(
        owner_, [o = owner_, alarm] { emit o->OnAlarm(alarm); }, Qt::QueuedConnection);
  }

  void captureFailed(const QString& why) override {
    QMetaObject::invokeMethod(
        owner_, [o = owner_, why] { emit o->OnError(why); }, Qt::QueuedConnection);
  }

  // A frame's picture and progress travel in one queued call: one wake-up of the GUI a frame.
  void post() {
    // Only one deliver call is queued at a time; frames that arrive before it runs just overwrite
    // the pending values.
    if (posted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        owner_, [this] { deliver(); }, Qt::QueuedConnection);
  }

  void deliver() {
    // Cleared before the values are taken, so a frame that arrives during delivery queues a fresh
    // call instead of being missed.
    posted_ = false;
    QImage img;
    std::optional<Progress> progress;
    {
      std::lock_guard lk(m_);
      img.swap(pendingImage_);
      imagePending_ = false;
      // Progress is emitted only when a new value came in since the last delivery.
      if (std::exchange(progressPending_, false)) progress = progress_;
    }
    if (!img.isNull()) owner_->showPreviewImage(img);
    if (progress) emit owner_->OnFrameProgress(progress->number, progress->time100ns, progress->id);
  }

  // The recorder thread calls this through its policy function while the GUI may be setting it,
  // hence the lock and the copy.
  SegmentPolicy policy() const {
    std::lock_guard lk(m_);
    return policy_;
  }
  void setPolicy(const SegmentPolicy& p) {
    std::lock_guard lk(m_);
    policy_ = p;
  }

  QVector<VideoDeviceInfo> videoDevices;
  QVector<AudioDeviceInfo> audioDevices;
  CaptureConfig lastCapture;  // what a lost source is reopened with
  RecorderFormat lastFormat;  // and the recording that goes on after it
  std::array<QPointer<VuMeterWidget>, 2> meters;
  std::shared_ptr<AudioMonitor> monitor;  // the running capture's, if it is heard
  bool warnedUnheard = false;
  std::unique_ptr<FullScreenView> fullScreen;
  TunerControl tuner;

 private:
  struct Progress {
    quint32 number = 0;
    qint64 time100ns = 0;
    int id = 0;
  };
  TVideoGrabber* owner_;
  mutable std::mutex m_;
  QImage pendingImage_;
  Progress progress_;
  bool progressPending_ = false;
  std::atomic<bool> imagePending_{false}, posted_{false};
  SegmentPolicy policy_;

 public:
  // Overlay and streams: their failures are shown, the recording goes on.
  LiveOutputs live{[this](const QString& why) { captureFailed(why); }};
  CaptureEngine capture;  // last: its threads end before the members above go away
};

// Devices are listed once here, and the policy is set so the engine has one before the first
// start.
TVideoGrabber::TVideoGrabber(QWidget* parent)
    : QWidget(parent), engine_(std::make_unique<Engine>(this)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  engine_->videoDevices = DeviceCatalog::videoDevices();
  engine_->audioDevices = DeviceCatalog::audioDevices();
  syncRecorderPolicy();
  engine_->capture.setExtras(&engine_->live);
  connect(&engine_->tuner, &TunerControl::scanProgress, this, &TVideoGrabber::OnTVAutoScanProgress);
  connect(&engine_->tuner, &TunerControl::scanFinished, this,
          &TVideoGrabber::OnTVAutoScanCompleted);
}

// The player goes before the engine.
TVideoGrabber::~TVideoGrabber() {
  // Threads first: every open file is finalised before the widget goes away.
  player_.reset();
  engine_.reset();
}

// --- devices ---------------------------------------------------------------------------------

QString TVideoGrabber::VideoDevices() const {
  // Refreshes the list, so every device index from now on refers to this listing.
  engine_->videoDevices = DeviceCatalog::videoDevices();
  QStringList names;
  for (const auto& d : engine_->videoDevices) names << d.name;
  return joinNames(names);
}

void TVideoGrabber::setVideoDevice(int index) {
  const bool changed = std::exchange(videoDevice_, index) != index;
  engine_->videoDevices = DeviceCatalog::videoDevices();
  // The tuner follows the newly chosen device with the current input, and out-of-range indexes
  // give it an empty device.
  engine_->tuner.setDevice(engine_->videoDevices.value(index), videoInput_);
  restartPreviewIf(changed);
  emit OnVideoDeviceSelected();
}

void TVideoGrabber::setVideoInput(int index) {
  restartPreviewIf(std::exchange(videoInput_, index) != index);
}
void TVideoGrabber::setVideoSize(int index) {
  restartPreviewIf(std::exchange(videoSize_, index) != index);
}
void TVideoGrabber::setVideoSubtype(int index) {
  restartPreviewIf(std::exchange(videoSubtype_, index) != index);
}
void TVideoGrabber::setAnalogVideoStandard(int index) {
  restartPreviewIf(std::exchange(analogVideoStandard_, index) != index);
}
void TVideoGrabber::setAudioInput(int index) {
  restartPreviewIf(std::exchange(audioInput_, index) != index);
}

// A no-op unless the value really changed and a preview is running without a recording. A
// recording is never interrupted; the new setting then applies at the next start.
void TVideoGrabber::restartPreviewIf(bool changed) {
  if (!changed || !engine_->capture.capturing() || engine_->capture.recording()) return;
  TVideoGrabber::StopPreview();
  TVideoGrabber::StartPreview();
}

QString TVideoGrabber::VideoInputs() const {
  return joinNames(engine_->videoDevices.value(videoDevice_).inputs);
}
QString TVideoGrabber::VideoSizes() const {
  return joinNames(sizeTexts(engine_->videoDevices.value(videoDevice_).sizes));
}
QString TVideoGrabber::VideoSubtypes() const {
  return joinNames(engine_->videoDevices.value(videoDevice_).subtypes);
}
QString TVideoGrabber::AnalogVideoStandards() const {
  return joinNames(engine_->videoDevices.value(videoDevice_).standards);
}
// An out-of-range index yields an empty device description, so this and the next query return
// false.
bool TVideoGrabber::IsAnalogVideoDecoderAvailable() const {
  return !engine_->videoDevices.value(videoDevice_).standards.isEmpty();
}
bool TVideoGrabber::IsVideoCrossbarAvailable() const {
  return engine_->videoDevices.value(videoDevice_).inputs.size() > 1;
}

QString TVideoGrabber::AudioDevices() const {
  engine_->audioDevices = DeviceCatalog::audioDevices();
  QStringList names;
  for (const auto& d : engine_->audioDevices) names << d.name;
  return joinNames(names);
}

void TVideoGrabber::setAudioDevice(int index) {
  const bool changed = std::exchange(audioDevice_, index) != index;
  engine_->audioDevices = DeviceCatalog::audioDevices();
  restartPreviewIf(changed);
  emit OnAudioDeviceSelected();
}

QString TVideoGrabber::AudioInputs() const {
  return joinNames(engine_->audioDevices.value(audioDevice_).inputs);
}

void TVideoGrabber::setAudioInputMono(bool mono) {
  // Stored and applied to the running capture's mixer at once.
  audioInputMono_ = mono;
  engine_->capture.inputMixer().setMono(mono);
}
void TVideoGrabber::setAudioInputLevel(int level) {
  audioInputLevel_ = level;
  engine_->capture.inputMixer().setLevel(level);
}
void TVideoGrabber::setAudioInputBalance(int balance) {
  audioInputBalance_ = balance;
  engine_->capture.inputMixer().setBalance(balance);
}

// --- tuner -----------------------------------------------------------------------------------

void TVideoGrabber::setTVChannel(int channel) {
  tvChannel_ = channel;
  engine_->tuner.setChannel(channel);
}
void TVideoGrabber::setTVTunerInputType(TTunerInputType type) {
  tvTunerInputType_ = type;
  // Any input type other than cable selects the antenna.
  engine_->tuner.setCable(type == ti_TunerInputCable);
}
void TVideoGrabber::setTVCountryCode(int code) {
  tvCountryCode_ = code;
  engine_->tuner.setCountryCode(code);
}
bool TVideoGrabber::TVStartAutoScan() { return engine_->tuner.startScan(); }
bool TVideoGrabber::TVStopAutoScan() { return engine_->tuner.stopScan(); }
bool TVideoGrabber::TVAutoScanRunning() const { return engine_->tuner.scanning(); }
QVector<int> TVideoGrabber::TVAutoScanChannels() const { return engine_->tuner.foundChannels(); }
int TVideoGrabber::TVSignalStrength() const { return engine_->tuner.signalPercent(); }
int TVideoGrabber::TVFrequencyKHz() const { return engine_->tuner.frequencyKHz(); }

void TVideoGrabber::setMultiplexedRole(TMultiplexedRole role) {
  multiplexedRole_ = role;
  engine_->tuner.setMosaic(role == mr_MultiplexedMosaic4);
}
void TVideoGrabber::setMultiplexedInputEmulation(bool on) {
  multiplexedInputEmulation_ = on;
  engine_->tuner.setCycleInputs(on);
}

// Both dialogs are modal; an unknown dialog returns false without showing anything.
bool TVideoGrabber::ShowDialog(TDialog dialog) {
  switch (dialog) {
    case dlg_TVTuner: {
      TunerDialog d(this, window());
      d.exec();
      return true;
    }
    case dlg_AudioDevice: {
      AudioDeviceDialog d(this, window());
      d.exec();
      return true;
    }
  }
  return false;
}

// --- overlay and streaming -------------------------------------------------------------------

void TVideoGrabber::setTextOverlay_String(const QString& text) {
  textOverlayString_ = text;
  engine_->live.overlay().setText(text);
}

void TVideoGrabber::setTextOverlay_Enabled(bool enabled) {
  textOverlayEnabled_ = enabled;
  engine_->live.overlay().setEnabled(enabled);
}

int TVideoGrabber::StreamingViewers() const { return engine_->live.viewers(); }

// The authentication type is ignored. The credentials reach the live outputs at the next
// StartRecording.
void TVideoGrabber::SetAuthentication(TAuthenticationType, const QString& user,
                                      const QString& password) {
  authUser_ = user;
  authPassword_ = password;
}

QString TVideoGrabber::StreamingURL() const {
  // A URL exists only for direct streaming on a positive port; otherwise the result is an empty
  // string.
  if (networkStreaming_ != ns_ASFDirectNetworkStreaming || asfNetworkPort_ <= 0) return {};
  return QStringLiteral("http://%1:%2/").arg(QSysInfo::machineHostName()).arg(asfNetworkPort_);
}

// --- recording settings ----------------------------------------------------------------------

void TVideoGrabber::setCaptureFileExt(const QString& ext) {
  captureFileExt_ = ext;
  syncRecorderPolicy();
}
void TVideoGrabber::setAutoFileName(TAutoFileName naming) {
  autoFileName_ = naming;
  syncRecorderPolicy();
}
void TVideoGrabber::setAutoFilePrefix(const QString& prefix) {
  autoFilePrefix_ = prefix;
  syncRecorderPolicy();
}
void TVideoGrabber::setRecordingTimer(TRecordingTimer timer) {
  recordingTimer_ = timer;
  syncRecorderPolicy();
}
void TVideoGrabber::setRecordingTimerInterval(int seconds) {
  // Intervals under three seconds are ignored and the previous one stays.
  if (seconds < 3) return;
  recordingTimerInterval_ = seconds;
  syncRecorderPolicy();
}
void TVideoGrabber::setHoldRecording(bool hold) {
  holdRecording_ = hold;
  syncRecorderPolicy();
}
void TVideoGrabber::setStoragePath(const QString& path) {
  storagePath_ = path;
  syncRecorderPolicy();
}
void TVideoGrabber::setDiskReserveBytes(qint64 bytes) {
  diskReserveBytes_ = bytes;
  syncRecorderPolicy();
}
void TVideoGrabber::setFileNamingClock(std::function<QDateTime()> clock) {
  engine_->capture.setNamingClock(std::move(clock));
}

void TVideoGrabber::syncRecorderPolicy() {
  SegmentPolicy p;
  // An empty storage path records into the current directory.
  p.folder = storagePath_.isEmpty() ? QStringLiteral(".") : storagePath_;
  // Any naming other than date-time or counter is sequential.
  p.naming = autoFileName_ == fn_DateTime  ? Naming::DateTime
             : autoFileName_ == fn_Counter ? Naming::Counter
                                           : Naming::Sequential;
  p.prefix = autoFilePrefix_;
  p.ext = captureFileExt_;
  // The interval is 0 (one file until stop) unless the timer asks for new files.
  p.intervalSec = recordingTimer_ == rt_RecordToNewFile ? recordingTimerInterval_ : 0;
  p.hold = holdRecording_;
  // A negative reserve means the estimate from AutoDiskReserveBytes.
  p.reserveBytes = diskReserveBytes_ >= 0 ? diskReserveBytes_ : AutoDiskReserveBytes();
  engine_->setPolicy(p);
}

qint64 TVideoGrabber::AutoDiskReserveBytes() const {
  const int64_t video = asfVideoBitRate_ > 0 ? asfVideoBitRate_ : 128000;
  const int64_t audio = recordingMethod_ == rm_AVI ? 48000 * 2 * 16 : kWmaBitRate;
  // Room for 30 seconds of recording, but never less than 64 MiB. Example: 128 kbit/s video with
  // WMA gives 30*256000/8 = 960,000 bytes, so the floor of 64 MiB applies. The estimate passes the
  // floor only above roughly 17.9 Mbit/s of combined rate.
  return std::max<int64_t>(int64_t(64) << 20, 30 * (video + audio) / 8);
}

// --- actions ---------------------------------------------------------------------------------

bool TVideoGrabber::StartPreview() {
  // Already capturing counts as success and leaves the running capture alone.
  if (engine_->capture.capturing()) return true;
  CaptureConfig c;
  if (videoDevice_ < 0 || videoDevice_ >= engine_->videoDevices.size()) {
    emit OnError(QStringLiteral("Dispositivo de vídeo %1 inexistente").arg(videoDevice_));
    return false;
  }
  c.video = engine_->videoDevices.at(videoDevice_);
  c.videoInput = videoInput_;
  c.videoSize = videoSize_;
  c.videoSubtype = videoSubtype_;
  c.videoStandard = analogVideoStandard_;
  // A negative or out-of-range audio index captures without sound.
  c.useAudio = audioDevice_ >= 0 && audioDevice_ < engine_->audioDevices.size();
  if (c.useAudio) c.audio = engine_->audioDevices.at(audioDevice_);
  c.audioInput = audioInput_;
  c.fps = FrameRate();
  engine_->live.overlay().setReferenceHeight(asfVideoHeight_ > 0 ? asfVideoHeight_ : 240);
  c.testPicture = engine_->tuner.testPicture();
  engine_->tuner.setDevice(c.video, videoInput_);  // tunes before the first frame
  // The monitor is made only when the audio is to be heard. Its absence is logged only once.
  if (audioRendering_ && c.useAudio) {
    c.monitor = AudioMonitor::create(QMediaDevices::defaultAudioOutput());
    if (!c.monitor && !std::exchange(engine_->warnedUnheard, true))
      qInfo("Sem saída de som utilizável: a captura não será ouvida");
  }
  engine_->monitor = c.monitor;
  updatePreviewBox();
  QString error;
  // On failure the monitor is dropped so IsAudioRendered reads false.
  if (!engine_->capture.startCapture(c, &error)) {
    engine_->monitor.reset();
    emit OnError(error);
    return false;
  }
  // Kept only after a successful start, for reopenSource to use.
  engine_->lastCapture = c;
  return true;
}

bool TVideoGrabber::StopPreview() {
  // Ends the watch first, so a deliberate stop is not taken for a lost signal.
  endWatch();
  engine_->capture.stopCapture();
  engine_->monitor.reset();
  previewImage_ = QImage();
  if (engine_->fullScreen) engine_->fullScreen->setImage(QImage());
  update();
  return true;
}

bool TVideoGrabber::StartRecording() {
  if (engine_->capture.recording()) return true;  // a second start leaves the recording running
  // Recording needs a running capture, so one is started when none runs.
  if (!engine_->capture.capturing() && !StartPreview()) return false;
  syncRecorderPolicy();
  RecorderFormat f;
  // Any method other than AVI records ASF.
  f.container = recordingMethod_ == rm_AVI ? Container::Avi : Container::Asf;
  f.width = asfVideoWidth_ > 0 ? asfVideoWidth_ : 320;
  f.height = asfVideoHeight_ > 0 ? asfVideoHeight_ : 240;
  f.videoBitRate = asfVideoBitRate_ > 0 ? asfVideoBitRate_ : 128000;
  f.audioBitRate = kWmaBitRate;
  f.audio = audioDevice_ >= 0 && audioDevice_ < engine_->audioDevices.size();
  f.fps = FrameRate();
  StreamingSettings live;
  live.mode = networkStreaming_ == ns_ASFDirectNetworkStreaming       ? StreamMode::Direct
              : networkStreaming_ == ns_ASFStreamingToPublishingPoint ? StreamMode::Push
                                                                      : StreamMode::None;
  live.port = asfNetworkPort_;
  live.maxViewers = asfNetworkMaxUsers_;
  live.publishingPoint = publishingPoint_;
  live.user = authUser_;
  live.password = authPassword_;
  engine_->live.setSettings(live);
  Engine* e = engine_.get();
  QString error;
  if (!engine_->capture.startRecording(
          f, [e] { return e->policy(); }, &error)) {
    emit OnError(error);
    return false;
  }
  engine_->lastFormat = f;
  wantRecording_ = true;
  firstPictureSeen_ = false;
  // The stall check measures from here until the first picture arrives.
  recordingStartedUs_ = steadyUs();
  if (!watchdog_) {
    watchdog_ = new QTimer(this);
    connect(watchdog_, &QTimer::timeout, this, &TVideoGrabber::watchdogTick);
  }
  watchdog_->start(250);
  return true;
}

bool TVideoGrabber::StopRecording() {
  endWatch();
  engine_->capture.stopRecording();
  return true;
}

void TVideoGrabber::endWatch() {
  wantRecording_ = false;
  signalLost_ = false;
  if (watchdog_) watchdog_->stop();
}

void TVideoGrabber::watchdogTick() {
  // Recording is no longer wanted, so the watch ends.
  if (!wantRecording_) return endWatch();
  const qint64 now = steadyUs();
  CaptureEngine& capture = engine_->capture;
  if (!signalLost_ && !firstPictureSeen_) {
    if (const int64_t at = capture.recordingFirstPictureWallUs(); at >= 0) {
      firstPictureSeen_ = true;
      emit OnFirstRecordedPicture(QDateTime::fromMSecsSinceEpoch(at / 1000));
    }
  }
  if (!signalLost_) {
    const int64_t last = capture.lastPictureSteadyUs();
    // Example: with stallTimeoutMs_ 2000 and the last picture at steady 10.0 s, a tick at 12.1 s
    // declares the signal lost.
    const int64_t since = last >= 0 ? last : recordingStartedUs_;
    if (stallTimeoutMs_ > 0 && now - since > int64_t(stallTimeoutMs_) * 1000)
      loseSignal(QStringLiteral("sem sinal"));
    return;
  }
  if (const int64_t at = capture.recordingFirstPictureWallUs(); at >= 0) {
    // Pictures again: the recording already runs on the reopened source, in a new file that
    // starts with this picture.
    signalLost_ = false;
    watchdog_->setInterval(250);
    emit OnSignalRestored(QDateTime::fromMSecsSinceEpoch(at / 1000));
    return;
  }
  // After a successful reopen, the next attempt waits reopenIntervalMs_ for pictures to come. A
  // failed reopen resets the time so the next tick tries again.
  if (now >= nextReopenUs_) {
    nextReopenUs_ = now + int64_t(reopenIntervalMs_) * 1000;
    reopenSource();
  }
}

void TVideoGrabber::loseSignal(const QString& cause) {
  CaptureEngine& capture = engine_->capture;
  const int64_t end = capture.lastPictureEndWallUs();
  // With no picture written, the loss is dated back to when recording started: the current time
  // minus the steady time elapsed since then.
  lostSince_ =
      end >= 0 ? QDateTime::fromMSecsSinceEpoch(end / 1000)
               : QDateTime::currentDateTime().addMSecs(-(steadyUs() - recordingStartedUs_) / 1000);
  lostCause_ = cause;
  signalLost_ = true;
  // The open file ends at its last picture and is reported like any other.
  capture.stopRecording();
  capture.stopCapture();
  nextReopenUs_ = steadyUs();
  // Ticks come faster while the signal is lost, so a reopen is tried and its first picture seen
  // sooner.
  watchdog_->setInterval(100);
  emit OnSignalLost(lostSince_, lostCause_);
}

void TVideoGrabber::reopenSource() {
  CaptureEngine& capture = engine_->capture;
  QString error;
  // The recording starts with the capture: its first file begins at the first picture that
  // arrives, so the gap ends exactly there.
  if (capture.startCapture(engine_->lastCapture, &error)) {
    Engine* e = engine_.get();
    if (capture.startRecording(
            engine_->lastFormat, [e] { return e->policy(); }, &error))
      return;
    // The capture opened but the recording did not, so the capture is stopped and the next attempt
    // starts from nothing.
    capture.stopCapture();
  }
  // A device that cannot be opened is looked for again at the next tick: it is cheap, and the
  // gap then ends within a tick of the device's return.
  nextReopenUs_ = steadyUs();
  // The cause is reported again only once, when it first becomes an absent device.
  if (lostCause_ != QLatin1String("dispositivo ausente")) {
    lostCause_ = QStringLiteral("dispositivo ausente");
    emit OnSignalLost(lostSince_, lostCause_);
  }
}

void TVideoGrabber::sourceLost(const QString& why) {
  // While a recording is wanted, a lost device turns into a lost signal that the watchdog then
  // retries.
  if (wantRecording_ && !signalLost_) {
    loseSignal(QStringLiteral("dispositivo ausente"));
    return;
  }
  if (!signalLost_) emit OnError(why);  // a reopened source that fails again is retried
}

// Only channels 0 and 1 exist. The same target keeps its meter; any other target replaces it, and
// a null target just removes it.
void TVideoGrabber::SetVUMeterSetting(int channel, TVUMeterSetting, QWidget* target) {
  if (channel < 0 || channel > 1) return;
  auto& meter = engine_->meters[size_t(channel)];
  if (meter && meter->parentWidget() == target) return;
  delete meter.data();
  if (!target) return;
  Engine* e = engine_.get();
  // The meter reads its channel's level through the Engine pointer, which Engine's destructor
  // removes before the capture goes.
  meter = new VuMeterWidget(
      target, [e, channel] { return e->capture.level(channel); }, meterStyle(vuMeter_));
}

void TVideoGrabber::setVuMeter(TVuMeter style) {
  vuMeter_ = style;
  for (auto& m : engine_->meters)
    if (m) m->setStyle(meterStyle(style));
}

bool TVideoGrabber::IsAudioRendered() const {
  return engine_->monitor && engine_->capture.capturing();
}

void TVideoGrabber::setDisplay_FullScreen(bool on) {
  fullScreen_ = on;
  // The full-screen view is created once and follows the box it reports. Turning full screen off
  // destroys the view.
  if (on) {
    if (!engine_->fullScreen) {
      engine_->fullScreen = std::make_unique<FullScreenView>();
      connect(engine_->fullScreen.get(), &FullScreenView::boxChanged, this,
              [this] { updatePreviewBox(); });
    }
    engine_->fullScreen->showFullScreen();
  } else if (engine_->fullScreen) {
    engine_->fullScreen.reset();
  }
  updatePreviewBox();
  update();
}

quint32 TVideoGrabber::GetFrameInfo(int frameId, TFrameInfoId item) const {
  if (frameId < 0) return playerFrameInfo(item);  // the player numbers its frames below zero
  const CaptureEngine::FrameStamp s = engine_->capture.frameStamp(frameId);
  // The engine's stamp for this id may already hold a newer frame, and then every item reads 0.
  if (s.id != frameId) return 0;
  // Negative times count as 0. Example: 3,723,450,000 µs gives hour 1, minute 2, second 3,
  // hundredths 45.
  const int64_t t = std::max<int64_t>(0, s.t_us);
  switch (item) {
    case fi_SampleTime_Hour:
      return quint32(t / 3600000000LL);
    case fi_SampleTime_Min:
      return quint32(t / 60000000LL % 60);
    case fi_SampleTime_Sec:
      return quint32(t / 1000000LL % 60);
    case fi_SampleTime_Hs:
      return quint32(t / 10000LL % 100);
    default:
      return 0;  // no source here carries DV timecode
  }
}

// --- state -----------------------------------------------------------------------------------

bool TVideoGrabber::IsPreviewing() const { return engine_->capture.capturing(); }
bool TVideoGrabber::IsRecording() const {
  // While the signal is lost but recording is still wanted, the widget keeps reporting that it
  // records.
  return engine_->capture.recording() || (wantRecording_ && signalLost_);
}
float TVideoGrabber::AudioLevel(int channel) const { return engine_->capture.level(channel); }

void TVideoGrabber::setAlarmSettings(const quorvi::AlarmSettings& settings) {
  engine_->capture.setAlarmSettings(settings);
}

TLoudness TVideoGrabber::CurrentLoudness() const {
  const LoudnessReading r = engine_->capture.loudness();
  return {r.momentary, r.shortTerm, r.integrated, r.range, r.truePeakDbtp, r.valid};
}

TRecordingStatistics TVideoGrabber::RecordingStatistics() const {
  const RecorderStats s = engine_->capture.recorderStats();
  return {s.framesIn,      s.framesEncoded,  s.framesDuplicated,
          s.framesDropped, s.samplesEncoded, s.filesOpened};
}

void TVideoGrabber::WaitForFinalisedFiles() { engine_->capture.waitFinalised(); }

// --- display ---------------------------------------------------------------------------------

void TVideoGrabber::updatePreviewBox() {
  // While hidden and not in full screen, the box is empty.
  if (engine_->fullScreen)
    engine_->capture.setPreviewBox(engine_->fullScreen->size());
  else
    engine_->capture.setPreviewBox(isVisible() ? size() : QSize());
}

void TVideoGrabber::showPreviewImage(const QImage& image) {
  if (!engine_->capture.capturing()) return;  // a late picture after StopPreview
  const QSize before = previewImage_.size();
  previewImage_ = image;
  if (engine_->fullScreen)
    engine_->fullScreen->setImage(image);
  else
    updatePicture(this, before, image.size());
}

void TVideoGrabber::reportFileCompleted(const QString& fileName, bool success,
                                        const TSegmentInfo& segment) {
  lastRecordingFileName_ = fileName;
  lastRecordingSegment_ = segment;
  emit OnRecordingCompleted(fileName, success);
}

void TVideoGrabber::paintEvent(QPaintEvent* event) {
  // In full screen the widget paints only its grey background, since the picture goes to the view.
  paintCentred(this, event->rect(), engine_->fullScreen ? QImage() : previewImage_,
               QColor(128, 128, 128));
}

void TVideoGrabber::resizeEvent(QResizeEvent*) { updatePreviewBox(); }
void TVideoGrabber::showEvent(QShowEvent*) { updatePreviewBox(); }
void TVideoGrabber::hideEvent(QHideEvent*) { updatePreviewBox(); }
