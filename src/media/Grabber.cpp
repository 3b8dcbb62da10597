/*
 * Runs on the GUI thread and keeps every device, recording and streaming setting as a plain field.
 * It forwards settings to a lazily created Engine (capture engine plus live outputs), or to the
 * network source when a network address is set. Engine turns engine-thread callbacks into queued
 * calls back onto the grabber. While recording, a watchdog detects stalled pictures, ends the
 * file, reopens the saved capture until pictures return, and reports the gap through OnSignalLost
 * and OnSignalRestored. Capture settings restart the preview only while it runs without a
 * recording.
 */
#include "media/Grabber.h"

#include <QHostAddress>
#include <QMediaDevices>
#include <QMetaObject>
#include <QSysInfo>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "media/CaptureEngine.h"
#include "media/DeviceSource.h"
#include "media/PlayerSide.h"
#include "media/network/GrabberNetwork.h"
#include "media/stream/LiveOutputs.h"

namespace quorvi::media {

namespace {

QString joinNames(const QStringList& names) { return names.join(QLatin1Char('\n')); }

QStringList sizeTexts(const QVector<QSize>& sizes) {
  QStringList out;
  for (QSize s : sizes) out << DeviceCatalog::sizeText(s);
  return out;
}

// Fixed audio bit rate used both for the recording format and for the automatic disk reserve.
constexpr int64_t kWmaBitRate = 128000;

// Uses the steady clock, so wall-clock adjustments cannot fake or hide a stall.
qint64 steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Engine events arrive on engine threads; every one is turned into a queued call carrying plain Qt
// values. Pictures and progress are coalesced: only the newest waits, the engine never blocks.
class Grabber::Engine final : public EngineEvents {
 public:
  // Passes itself to capture as the event sink. capture is declared last so it is built after, and
  // destroyed before, the members it calls into.
  explicit Engine(Grabber* owner) : owner_(owner), capture(this) {}

  void previewFrame(QImage image) override {
    {
      std::lock_guard lk(m_);
      pendingImage_ = std::move(image);
      imagePending_ = true;
    }
    post();
  }

  // Reads the atomic without the lock. While a picture waits undelivered, the engine is told no
  // new preview is wanted.
  bool previewWanted() const override { return !imagePending_; }

  void frameProgress(quint32 number, qint64 time100ns, int id) override {
    {
      std::lock_guard lk(m_);
      progress_ = {number, time100ns, id};
      progressPending_ = true;
    }
    post();
  }

  void fileCompleted(const QString& path, bool ok, const SegmentMeasure& m) override {
    // The segment info is built on the engine thread. The lambda carries copies of the values, so
    // nothing engine-owned is touched later on the GUI thread.
    const TSegmentInfo info = Grabber::segmentInfo(m);
    QMetaObject::invokeMethod(
        owner_, [o = owner_, path, ok, info] { o->reportFileCompleted(path, ok, info); },
        Qt::QueuedConnection);
  }

  void diskFull() override {
    QMetaObject::invokeMethod(
        owner_,
        [this] {
          // Cleared first so the next watchdog tick ends the watch instead of treating the stop as
          // lost signal.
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
    // Grabber::sourceLost decides whether this becomes a recording gap or a reported error.
    QMetaObject::invokeMethod(
        owner_, [o = owner_, why] { o->sourceLost(why); }, Qt::QueuedConnection);
  }

  void signalAlarm(const SignalAlarm& a) override {
    TAlarm alarm;
    alarm.kind = a.kind;
    alarm.started = a.started;
    // Microseconds become milliseconds since the epoch. A negative endUs means the alarm is still
    // open, so fim stays unset.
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
    // Only the first post since the last delivery queues a call. Later posts just overwrite the
    // pending values, so at most one deliver() waits at a time.
    if (posted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        owner_, [this] { deliver(); }, Qt::QueuedConnection);
  }

  void deliver() {
    // Cleared before the values are taken, so a post that arrives during delivery queues a fresh
    // call rather than being lost.
    posted_ = false;
    QImage img;
    std::optional<Progress> progress;
    {
      std::lock_guard lk(m_);
      // The swap empties the pending image, so a delivery with only progress shows no picture.
      img.swap(pendingImage_);
      imagePending_ = false;
      if (std::exchange(progressPending_, false)) progress = progress_;
    }
    if (!img.isNull()) owner_->showPreviewImage(img);
    if (progress) emit owner_->OnFrameProgress(progress->number, progress->time100ns, progress->id);
  }

  // Reopening after a lost source needs both lastCapture and lastFormat. Both are set only after a
  // start succeeds.
  CaptureConfig lastCapture;              // what a lost source is reopened with
  RecorderFormat lastFormat;              // and the recording that goes on after it
  std::shared_ptr<AudioMonitor> monitor;  // the running capture's, if it is heard
  bool warnedUnheard = false;

 private:
  struct Progress {
    quint32 number = 0;
    qint64 time100ns = 0;
    int id = 0;
  };
  Grabber* owner_;
  mutable std::mutex m_;
  QImage pendingImage_;
  Progress progress_;
  bool progressPending_ = false;
  std::atomic<bool> imagePending_{false}, posted_{false};

 public:
  // Overlay and streams: their failures are shown, the recording goes on.
  LiveOutputs live{[this](const QString& why) { captureFailed(why); }};
  CaptureEngine capture;  // last: its threads end before the members above go away
};

// With no lists given, the machine's devices are used; they are scanned at first use.
Grabber::Grabber(std::shared_ptr<DeviceLists> devices, QObject* parent)
    : QObject(parent),
      devices_(devices ? std::move(devices)
                       : std::make_shared<DeviceLists>(std::make_shared<SystemDeviceSource>())) {
  // Sets a valid policy before any recording can ask for one.
  syncRecorderPolicy();
  connect(&tuner_, &TunerControl::scanProgress, this, &Grabber::OnTVAutoScanProgress);
  connect(&tuner_, &TunerControl::scanFinished, this, &Grabber::OnTVAutoScanCompleted);
}

Grabber::~Grabber() {
  // Threads first: every open file is finalised before the grabber goes away.
  network_.reset();
  player_.reset();
  engine_.reset();
}

// Created on first need. Every setting stored while no engine existed is replayed here, which is
// why each setter forwards only when engine_ already exists.
Grabber::Engine& Grabber::engine() {
  if (engine_) return *engine_;
  engine_ = std::make_unique<Engine>(this);
  Engine& e = *engine_;
  e.capture.setExtras(&e.live);
  e.capture.inputMixer().setMono(audioInputMono_);
  e.capture.inputMixer().setLevel(audioInputLevel_);
  e.capture.inputMixer().setBalance(audioInputBalance_);
  e.live.overlay().setText(textOverlayString_);
  e.live.overlay().setEnabled(textOverlayEnabled_);
  if (namingClock_) e.capture.setNamingClock(namingClock_);
  if (alarmSettings_) e.capture.setAlarmSettings(*alarmSettings_);
  e.capture.setPreviewBox(previewBox_);
  e.capture.setSoundTap(soundTap_);
  return e;
}

void Grabber::setSoundTap(SoundTap* tap) {
  soundTap_ = tap;
  if (engine_) engine_->capture.setSoundTap(tap);
}

// --- devices ---------------------------------------------------------------------------------

QString Grabber::VideoDevices() const {
  QStringList names;
  for (const auto& d : devices_->video()) names << d.name;
  return joinNames(names);
}

void Grabber::setVideoDevice(int index) {
  // std::exchange returns the old index, so changed is true only for a different device.
  const bool changed = std::exchange(videoDevice_, index) != index;
  // value() on an out-of-range index gives an empty device description.
  tuner_.setDevice(devices_->video().value(index), videoInput_);
  restartPreviewIf(changed);
  emit OnVideoDeviceSelected();
}

void Grabber::setVideoInput(int index) {
  restartPreviewIf(std::exchange(videoInput_, index) != index);
}
void Grabber::setVideoSize(int index) {
  restartPreviewIf(std::exchange(videoSize_, index) != index);
}
void Grabber::setVideoSubtype(int index) {
  restartPreviewIf(std::exchange(videoSubtype_, index) != index);
}
void Grabber::setAnalogVideoStandard(int index) {
  restartPreviewIf(std::exchange(analogVideoStandard_, index) != index);
}
void Grabber::setAudioInput(int index) {
  restartPreviewIf(std::exchange(audioInput_, index) != index);
}

void Grabber::restartPreviewIf(bool changed) {
  // A running recording keeps its source; the new setting takes effect at the next start. Nothing
  // happens without a running capture.
  if (!changed || !engine_ || !engine_->capture.capturing() || engine_->capture.recording()) return;
  StopPreview();
  StartPreview();
}

QString Grabber::VideoInputs() const {
  // An invalid device index yields an empty list here and in the queries below.
  return joinNames(devices_->video().value(videoDevice_).inputs);
}
QString Grabber::VideoSizes() const {
  return joinNames(sizeTexts(devices_->video().value(videoDevice_).sizes));
}
QString Grabber::VideoSubtypes() const {
  return joinNames(devices_->video().value(videoDevice_).subtypes);
}
QString Grabber::AnalogVideoStandards() const {
  return joinNames(devices_->video().value(videoDevice_).standards);
}
bool Grabber::IsAnalogVideoDecoderAvailable() const {
  return !devices_->video().value(videoDevice_).standards.isEmpty();
}
bool Grabber::IsVideoCrossbarAvailable() const {
  return devices_->video().value(videoDevice_).inputs.size() > 1;
}

QString Grabber::AudioDevices() const {
  QStringList names;
  for (const auto& d : devices_->audio()) names << d.name;
  return joinNames(names);
}

void Grabber::setAudioDevice(int index) {
  const bool changed = std::exchange(audioDevice_, index) != index;
  restartPreviewIf(changed);
  emit OnAudioDeviceSelected();
}

QString Grabber::AudioInputs() const {
  return joinNames(devices_->audio().value(audioDevice_).inputs);
}

void Grabber::RefreshDevices() { devices_->refresh(); }

void Grabber::setAudioInputMono(bool mono) {
  audioInputMono_ = mono;
  if (engine_) engine_->capture.inputMixer().setMono(mono);
}
void Grabber::setAudioInputLevel(int level) {
  audioInputLevel_ = level;
  if (engine_) engine_->capture.inputMixer().setLevel(level);
}
void Grabber::setAudioInputBalance(int balance) {
  audioInputBalance_ = balance;
  if (engine_) engine_->capture.inputMixer().setBalance(balance);
}

// --- tuner -----------------------------------------------------------------------------------

void Grabber::setTVChannel(int channel) {
  tvChannel_ = channel;
  tuner_.setChannel(channel);
}
void Grabber::setTVTunerInputType(TTunerInputType type) {
  tvTunerInputType_ = type;
  tuner_.setCable(type == ti_TunerInputCable);
}
void Grabber::setTVCountryCode(int code) {
  tvCountryCode_ = code;
  tuner_.setCountryCode(code);
}
bool Grabber::TVStartAutoScan() { return tuner_.startScan(); }
bool Grabber::TVStopAutoScan() { return tuner_.stopScan(); }
bool Grabber::TVAutoScanRunning() const { return tuner_.scanning(); }
QVector<int> Grabber::TVAutoScanChannels() const { return tuner_.foundChannels(); }
int Grabber::TVSignalStrength() const { return tuner_.signalPercent(); }
int Grabber::TVFrequencyKHz() const { return tuner_.frequencyKHz(); }

void Grabber::setMultiplexedRole(TMultiplexedRole role) {
  multiplexedRole_ = role;
  tuner_.setMosaic(role == mr_MultiplexedMosaic4);
}
void Grabber::setMultiplexedInputEmulation(bool on) {
  multiplexedInputEmulation_ = on;
  tuner_.setCycleInputs(on);
}

// --- overlay and streaming -------------------------------------------------------------------

void Grabber::setTextOverlay_String(const QString& text) {
  textOverlayString_ = text;
  if (engine_) engine_->live.overlay().setText(text);
  if (network_) network_->overlay.setText(text);
}

void Grabber::setTextOverlay_Enabled(bool enabled) {
  textOverlayEnabled_ = enabled;
  if (engine_) engine_->live.overlay().setEnabled(enabled);
  if (network_) network_->overlay.setEnabled(enabled);
}

int Grabber::StreamingViewers() const {
  // With a network address, the viewers counted are those of the network source; otherwise those
  // of the local live outputs.
  if (!networkAddress_.isEmpty()) return network_ ? network_->source.liveViewers() : 0;
  return engine_ ? engine_->live.viewers() : 0;
}

void Grabber::SetAuthentication(TAuthenticationType, const QString& user, const QString& password) {
  authUser_ = user;
  authPassword_ = password;
}

QString Grabber::StreamingURL() const {
  // A URL exists only for direct streaming on a positive port.
  if (networkStreaming_ != ns_ASFDirectNetworkStreaming || asfNetworkPort_ <= 0) return {};
  // Listening on one address, the host name may lead elsewhere: that address it is.
  QString host = streamingListenAddress_.trimmed();
  // Strips the brackets from an IPv6 literal before parsing it.
  if (host.startsWith(u'[')) host = host.mid(1).chopped(1);
  // A host name does not parse as an address, so it too is replaced by the machine's host name, as
  // are the wildcard addresses.
  const QHostAddress address(host);
  if (host.isEmpty() || address.isNull() || address == QHostAddress::AnyIPv4 ||
      address == QHostAddress::AnyIPv6)
    host = QSysInfo::machineHostName();
  else if (address.protocol() == QAbstractSocket::IPv6Protocol)
    host = u'[' + QString(host).replace(u'%', QStringLiteral("%25")) + u']';  // a zone, escaped
  return QStringLiteral("http://%1:%2/").arg(host).arg(asfNetworkPort_);
}

// --- recording settings ----------------------------------------------------------------------

void Grabber::setCaptureFileExt(const QString& ext) {
  captureFileExt_ = ext;
  syncRecorderPolicy();
}
void Grabber::setAutoFileName(TAutoFileName naming) {
  autoFileName_ = naming;
  syncRecorderPolicy();
}
void Grabber::setAutoFilePrefix(const QString& prefix) {
  autoFilePrefix_ = prefix;
  syncRecorderPolicy();
}
void Grabber::setRecordingTimer(TRecordingTimer timer) {
  recordingTimer_ = timer;
  syncRecorderPolicy();
}
void Grabber::setRecordingTimerInterval(int seconds) {
  // Intervals under 3 seconds are ignored, and the previous interval stays.
  if (seconds < 3) return;
  recordingTimerInterval_ = seconds;
  syncRecorderPolicy();
}
void Grabber::setHoldRecording(bool hold) {
  holdRecording_ = hold;
  syncRecorderPolicy();
}
void Grabber::setStoragePath(const QString& path) {
  storagePath_ = path;
  syncRecorderPolicy();
}
void Grabber::setDiskReserveBytes(qint64 bytes) {
  diskReserveBytes_ = bytes;
  syncRecorderPolicy();
}
void Grabber::setFileNamingClock(std::function<QDateTime()> clock) {
  namingClock_ = std::move(clock);
  if (engine_) engine_->capture.setNamingClock(namingClock_);
  if (network_) network_->source.setNamingClock(namingClock_);
}

// Rebuilt in full and published under the mutex, because the recorder reads it through policy()
// from its own thread.
void Grabber::syncRecorderPolicy() {
  SegmentPolicy p;
  // An empty storage path records into the current directory.
  p.folder = storagePath_.isEmpty() ? QStringLiteral(".") : storagePath_;
  p.naming = autoFileName_ == fn_DateTime  ? Naming::DateTime
             : autoFileName_ == fn_Counter ? Naming::Counter
                                           : Naming::Sequential;
  p.prefix = autoFilePrefix_;
  p.ext = captureFileExt_;
  // Zero means one file with no timed split.
  p.intervalSec = recordingTimer_ == rt_RecordToNewFile ? recordingTimerInterval_ : 0;
  p.hold = holdRecording_;
  // A negative reserve selects the automatic size.
  p.reserveBytes = diskReserveBytes_ >= 0 ? diskReserveBytes_ : AutoDiskReserveBytes();
  std::lock_guard lk(policyMutex_);
  policy_ = p;
}

SegmentPolicy Grabber::policy() const {
  std::lock_guard lk(policyMutex_);
  return policy_;
}

qint64 Grabber::AutoDiskReserveBytes() const {
  const int64_t video = asfVideoBitRate_ > 0 ? asfVideoBitRate_ : 128000;
  const int64_t audio = recordingMethod_ == rm_AVI ? 48000 * 2 * 16 : kWmaBitRate;
  // The reserve is 30 seconds of recording or 64 MiB, whichever is larger. Example: 128000 +
  // 1536000 bit/s over 30 s is 6,240,000 bytes, below 67,108,864, so 64 MiB is used.
  return std::max<int64_t>(int64_t(64) << 20, 30 * (video + audio) / 8);
}

// --- actions ---------------------------------------------------------------------------------

bool Grabber::StartPreview() {
  if (!networkAddress_.isEmpty()) {  // network source
    // A network source replaces local capture, so any local capture stops first.
    if (engine_) engine_->capture.stopCapture();
    return networkStartPreview();
  }
  Engine& e = engine();
  // Already capturing returns true without applying newer settings; restartPreviewIf performs the
  // stop and start.
  if (e.capture.capturing()) return true;
  // A device plugged in since the lists were read is looked for before giving up.
  if (videoDevice_ >= devices_->video().size()) devices_->refresh();
  const QVector<VideoDeviceInfo>& video = devices_->video();
  const QVector<AudioDeviceInfo>& audio = devices_->audio();
  CaptureConfig c;
  if (videoDevice_ < 0 || videoDevice_ >= video.size()) {
    emit OnError(QStringLiteral("Dispositivo de vídeo %1 inexistente").arg(videoDevice_));
    return false;
  }
  c.video = video.at(videoDevice_);
  c.videoInput = videoInput_;
  c.videoSize = videoSize_;
  c.videoSubtype = videoSubtype_;
  c.videoStandard = analogVideoStandard_;
  // An invalid audio index gives a video-only capture rather than failing.
  c.useAudio = audioDevice_ >= 0 && audioDevice_ < audio.size();
  if (c.useAudio) c.audio = audio.at(audioDevice_);
  c.audioInput = audioInput_;
  c.fps = FrameRate();
  // The overlay is laid out against the recorded height, or 240 when none is set.
  e.live.overlay().setReferenceHeight(asfVideoHeight_ > 0 ? asfVideoHeight_ : 240);
  c.testPicture = tuner_.testPicture();
  tuner_.setDevice(c.video, videoInput_);  // tunes before the first frame
  if (audioRendering_ && c.useAudio) {
    c.monitor = AudioMonitor::create(QMediaDevices::defaultAudioOutput());
    // The warning is logged at most once per engine.
    if (!c.monitor && !std::exchange(e.warnedUnheard, true))
      qInfo("Sem saída de som utilizável: a captura não será ouvida");
  }
  // Stored before starting so IsAudioRendered can see it; dropped again if the start fails.
  e.monitor = c.monitor;
  e.capture.setPreviewBox(previewBox_);
  QString error;
  if (!e.capture.startCapture(c, &error)) {
    e.monitor.reset();
    emit OnError(error);
    return false;
  }
  // Kept so reopenSource can start exactly the same capture after a loss.
  e.lastCapture = c;
  return true;
}

bool Grabber::StopPreview() {
  // The watch ends before capture stops, so the stop is never taken for lost signal.
  endWatch();
  if (network_) network_->source.stop();  // network source
  if (engine_) {
    engine_->capture.stopCapture();
    engine_->monitor.reset();
  }
  previewImage_ = QImage();
  // Emits a null image so views blank out.
  emit previewImageChanged(previewImage_);
  return true;
}

bool Grabber::StartRecording() {
  if (!networkAddress_.isEmpty()) return networkStartRecording();  // network source
  if (engine_ && engine_->capture.recording()) return true;  // a second start leaves it running
  // Starts the preview if needed; recording fails when it cannot start.
  if (!IsPreviewing() && !StartPreview()) return false;
  Engine& e = engine();
  // Synced again so the first file uses the current settings.
  syncRecorderPolicy();
  RecorderFormat f;
  f.container = recordingMethod_ == rm_AVI  ? Container::Avi
                : recordingMethod_ == rm_TS ? Container::Ts
                                            : Container::Asf;
  f.width = asfVideoWidth_ > 0 ? asfVideoWidth_ : 320;
  f.height = asfVideoHeight_ > 0 ? asfVideoHeight_ : 240;
  f.videoBitRate = asfVideoBitRate_ > 0 ? asfVideoBitRate_ : 128000;
  f.audioBitRate = kWmaBitRate;
  // The file gets an audio track only for a valid audio device index.
  f.audio = audioDevice_ >= 0 && audioDevice_ < devices_->audio().size();
  f.fps = FrameRate();
  StreamingSettings live;
  live.mode = networkStreaming_ == ns_ASFDirectNetworkStreaming       ? StreamMode::Direct
              : networkStreaming_ == ns_ASFStreamingToPublishingPoint ? StreamMode::Push
                                                                      : StreamMode::None;
  live.port = asfNetworkPort_;
  live.maxViewers = asfNetworkMaxUsers_;
  live.listenAddress = streamingListenAddress_;
  live.viewerPassword = viewerPassword_;
  live.publishingPoint = publishingPoint_;
  live.user = authUser_;
  live.password = authPassword_;
  e.live.setSettings(live);
  QString error;
  // The policy is passed as a callback, so the recorder reads the current settings whenever it
  // asks rather than a copy fixed now.
  if (!e.capture.startRecording(
          f, [this] { return policy(); }, &error)) {
    emit OnError(error);
    return false;
  }
  e.lastFormat = f;
  wantRecording_ = true;
  // Reset for each recording so OnFirstRecordedPicture fires once per start.
  firstPictureSeen_ = false;
  recordingStartedUs_ = steadyUs();
  // Created once and owned by the grabber; later starts only restart it.
  if (!watchdog_) {
    watchdog_ = new QTimer(this);
    connect(watchdog_, &QTimer::timeout, this, &Grabber::watchdogTick);
  }
  watchdog_->start(250);
  return true;
}

bool Grabber::StopRecording() {
  endWatch();
  if (network_) network_->source.stopRecording();  // network source
  if (engine_) engine_->capture.stopRecording();
  return true;
}

void Grabber::endWatch() {
  wantRecording_ = false;
  signalLost_ = false;
  if (watchdog_) watchdog_->stop();
}

void Grabber::watchdogTick() {
  // A stopped recording or missing engine ends the watch.
  if (!wantRecording_ || !engine_) return endWatch();
  const qint64 now = steadyUs();
  CaptureEngine& capture = engine_->capture;
  if (!signalLost_ && !firstPictureSeen_) {
    // A non-negative time means the recording has its first picture.
    if (const int64_t at = capture.recordingFirstPictureWallUs(); at >= 0) {
      firstPictureSeen_ = true;
      emit OnFirstRecordedPicture(QDateTime::fromMSecsSinceEpoch(at / 1000));
    }
  }
  if (!signalLost_) {
    const int64_t last = capture.lastPictureSteadyUs();
    // Before any picture, the stall is measured from the recording's start, so a source that never
    // delivers is also caught. A zero timeout turns stall detection off.
    const int64_t since = last >= 0 ? last : recordingStartedUs_;
    if (stallTimeoutMs_ > 0 && now - since > int64_t(stallTimeoutMs_) * 1000)
      loseSignal(GapCause::NoSignal);
    return;
  }
  // While signal is lost, a first picture in the reopened recording marks the end of the gap, and
  // the tick returns to 250 ms.
  if (const int64_t at = capture.recordingFirstPictureWallUs(); at >= 0) {
    // Pictures again: the recording already runs on the reopened source, in a new file that
    // starts with this picture.
    signalLost_ = false;
    watchdog_->setInterval(250);
    emit OnSignalRestored(QDateTime::fromMSecsSinceEpoch(at / 1000));
    return;
  }
  // Reopen attempts are spaced by reopenIntervalMs_.
  if (now >= nextReopenUs_) {
    nextReopenUs_ = now + int64_t(reopenIntervalMs_) * 1000;
    reopenSource();
  }
}

void Grabber::loseSignal(GapCause cause) {
  CaptureEngine& capture = engine().capture;
  const int64_t end = capture.lastPictureEndWallUs();
  // Where it is known, the gap starts at the wall-clock end of the last picture. Otherwise it is
  // estimated as now minus the time since the recording started.
  lostSince_ =
      end >= 0 ? QDateTime::fromMSecsSinceEpoch(end / 1000)
               : QDateTime::currentDateTime().addMSecs(-(steadyUs() - recordingStartedUs_) / 1000);
  lostCause_ = cause;
  signalLost_ = true;
  // The open file ends at its last picture and is reported like any other.
  capture.stopRecording();
  capture.stopCapture();
  // The first reopen is due at once. The 100 ms tick makes it happen within a tick.
  nextReopenUs_ = steadyUs();
  watchdog_->setInterval(100);
  emit OnSignalLost(lostSince_, lostCause_);
}

void Grabber::reopenSource() {
  Engine& e = engine();
  CaptureEngine& capture = e.capture;
  QString error;
  // The recording starts with the capture: its first file begins at the first picture that
  // arrives, so the gap ends exactly there.
  if (capture.startCapture(e.lastCapture, &error)) {
    // On success the watchdog later sees the new file's first picture and ends the gap.
    if (capture.startRecording(
            e.lastFormat, [this] { return policy(); }, &error))
      return;
    // A capture that cannot record is not left running.
    capture.stopCapture();
  }
  // A device that cannot be opened is looked for again at the next tick: it is cheap, and the
  // gap then ends within a tick of the device's return.
  nextReopenUs_ = steadyUs();
  // The cause changes only once, emitting a second OnSignalLost with the same start time. Later
  // failed reopens stay silent.
  if (lostCause_ != GapCause::DeviceMissing) {
    lostCause_ = GapCause::DeviceMissing;
    emit OnSignalLost(lostSince_, lostCause_);
  }
}

void Grabber::sourceLost(const QString& why) {
  // A lost source during a wanted recording becomes a gap. Without a recording it is an error.
  // While already lost, failures stay silent because the watchdog keeps retrying.
  if (wantRecording_ && !signalLost_) {
    loseSignal(GapCause::DeviceMissing);
    return;
  }
  if (!signalLost_) emit OnError(why);  // a reopened source that fails again is retried
}

bool Grabber::IsAudioRendered() const {
  return engine_ && engine_->monitor && engine_->capture.capturing();
}

quint32 Grabber::GetFrameInfo(int frameId, TFrameInfoId item) const {
  if (frameId < 0) return playerFrameInfo(item);  // the player numbers its frames below zero
  CaptureEngine::FrameStamp s;
  if (network_ && network_->source.running()) {  // network source
    const NetworkSource::FrameStamp n = network_->source.frameStamp(frameId);
    s = {n.id, n.t_us};
  } else if (engine_) {
    s = engine_->capture.frameStamp(frameId);
  }
  // A stamp with another id means the frame is no longer held, so every field reads 0.
  if (s.id != frameId) return 0;
  // Example: t = 3,725,500,000 µs gives hour 1, minute 2, second 5 and hundredths 50.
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

bool Grabber::IsPreviewing() const {
  return (engine_ && engine_->capture.capturing()) || (network_ && network_->source.running());
}
bool Grabber::IsRecording() const {
  // During a gap the recording still counts as running, although the engine has stopped.
  return (engine_ && engine_->capture.recording()) || (wantRecording_ && signalLost_) ||
         (network_ && network_->source.recording());
}
float Grabber::AudioLevel(int channel) const {
  // A running network source takes precedence over local capture.
  if (network_ && network_->source.running()) return network_->source.level(channel);
  return engine_ ? engine_->capture.level(channel) : 0.f;
}

void Grabber::setAlarmSettings(const quorvi::AlarmSettings& settings) {
  // A copy is kept so a later-created engine gets it too.
  alarmSettings_ = std::make_unique<quorvi::AlarmSettings>(settings);
  if (engine_) engine_->capture.setAlarmSettings(settings);
}

TLoudness Grabber::CurrentLoudness() const {
  const LoudnessReading r = network_ && network_->source.running() ? network_->source.loudness()
                            : engine_                              ? engine_->capture.loudness()
                                                                   : LoudnessReading{};
  return {r.momentary, r.shortTerm, r.integrated, r.range, r.truePeakDbtp, r.valid};
}

TRecordingStatistics Grabber::RecordingStatistics() const {
  // Recorder statistics come from the network source only when a network address is set.
  const RecorderStats s = !networkAddress_.isEmpty() && network_ ? network_->source.stats().recorder
                          : engine_                              ? engine_->capture.recorderStats()
                                                                 : RecorderStats{};
  return {s.framesIn,      s.framesEncoded,  s.framesDuplicated,
          s.framesDropped, s.samplesEncoded, s.filesOpened};
}

void Grabber::WaitForFinalisedFiles() {
  if (network_) network_->source.waitFinalised();
  if (engine_) engine_->capture.waitFinalised();
}

// --- live picture ----------------------------------------------------------------------------

void Grabber::setPreviewBox(QSize box) {
  previewBox_ = box;
  if (engine_) engine_->capture.setPreviewBox(box);
  if (network_) network_->source.setPreviewBox(box);
}

void Grabber::showPreviewImage(const QImage& image) {
  if (!IsPreviewing()) return;  // a late picture after StopPreview
  previewImage_ = image;
  emit previewImageChanged(previewImage_);
}

// Each wall time is the capture's wall origin plus a stream offset, cut to milliseconds. A
// negative firstUs means the file has no picture, so the start and end times stay unset.
TSegmentInfo Grabber::segmentInfo(const SegmentMeasure& m) {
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
  // Each gap's bounds get the same conversion.
  for (const auto& [from, to] : m.gapsUs) info.lacunas.append({wall(from), wall(to)});
  info.loudness = m.loudnessLufs;
  info.truePeak = m.truePeakDbtp;
  return info;
}

void Grabber::reportFileCompleted(const QString& fileName, bool success,
                                  const TSegmentInfo& segment) {
  // Kept so the last file and its details can be read after the signal.
  lastRecordingFileName_ = fileName;
  lastRecordingSegment_ = segment;
  emit OnRecordingCompleted(fileName, success);
}

}  // namespace quorvi::media
