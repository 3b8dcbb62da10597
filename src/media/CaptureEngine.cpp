/*
 * Runs one capture. startCapture builds the sources from the config and starts each one with this
 * engine as its sink; the sources then call onVideo and onAudio on their own threads. Each picture
 * is stamped into a small ring, scaled into a preview, pushed to the running recorder and the
 * signal monitor, and reported as progress. Each sound frame is mixed, metered per channel, and
 * fanned out to the audio monitor, signal monitor, sound tap and recorder. Recorders are held
 * under recMutex_: a stopped one moves to retired_ and is joined and dropped once finished, and
 * its last stats are kept. Capture times are microseconds from originWallUs_, and reported times
 * are converted to the wall clock.
 */
#include "media/CaptureEngine.h"

#include <chrono>
#include <cmath>

#include "media/FfmpegPtr.h"

extern "C" {
#include <libavutil/time.h>
}

namespace quorvi::media {
namespace {

// Peak of one channel as 0..1, whatever the sample format.
float channelPeak(const AVFrame* f, int ch) {
  // A channel past the last one reads the last, so a mono frame gives channel 1 the same peak as
  // channel 0; a frame with no channels gives 0.
  const int channels = f->ch_layout.nb_channels;
  if (ch >= channels) ch = channels - 1;
  if (ch < 0) return 0.f;
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  // Planar formats keep each channel in its own buffer and are read sample by sample. Packed
  // formats interleave the channels, so channel ch of stereo sample i sits at index i*2+ch in the
  // first buffer.
  const uint8_t* base = planar ? f->extended_data[ch] : f->extended_data[0];
  const int step = planar ? 1 : channels;
  const int offset = planar ? 0 : ch;
  float peak = 0.f;
  for (int i = 0; i < f->nb_samples; ++i) {
    const int k = i * step + offset;
    float v = 0.f;
    // Mapping to the packed counterpart lets one switch serve both the planar and the interleaved
    // layout of each sample type.
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_S16:
        // Signed integers are divided by their full scale, so -32768 gives -1.0 and 16384 gives
        // 0.5.
        v = reinterpret_cast<const int16_t*>(base)[k] / 32768.f;
        break;
      case AV_SAMPLE_FMT_S32:
        v = float(reinterpret_cast<const int32_t*>(base)[k] / 2147483648.0);
        break;
      case AV_SAMPLE_FMT_FLT:
        v = reinterpret_cast<const float*>(base)[k];
        break;
      case AV_SAMPLE_FMT_DBL:
        v = float(reinterpret_cast<const double*>(base)[k]);
        break;
      case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit samples centre on 128: 0 gives -1.0 and 255 gives about 0.99.
        v = (base[k] - 128) / 128.f;
        break;
      default:
        // An unhandled format reports silence rather than reading the buffer as the wrong type.
        return 0.f;
    }
    peak = std::max(peak, std::fabs(v));
  }
  // Float and double samples can exceed 1.0, so the meter is clamped to full scale.
  return std::min(peak, 1.f);
}

}  // namespace

CaptureEngine::CaptureEngine(EngineEvents* events) : events_(events), finaliser_(events) {}

// Stopping moves a running recorder into retired_. The retired recorders are swapped out under the
// lock and joined outside it, so no recorder thread is still running when the members it uses go
// away.
CaptureEngine::~CaptureEngine() {
  stopCapture();
  std::vector<std::shared_ptr<SegmentRecorder>> all;
  {
    std::lock_guard lk(recMutex_);
    all.swap(retired_);
  }
  for (auto& r : all) r->join();
  // finaliser_ is destroyed after this body and writes every pending trailer first.
}

bool CaptureEngine::startCapture(const CaptureConfig& c, QString* error) {
  // A capture already running is stopped first, which also ends any recording it had.
  stopCapture();
  frameCount_ = 0;
  const int64_t originWall = av_gettime();
  originWallUs_ = originWall;
  // One picture's duration: 25 fps gives 40000 µs. An fps of 0 or less is treated as 1.
  periodUs_ = 1000000 / std::max(1, c.fps);
  // -1 marks "no picture yet" for this capture.
  lastPictureSteadyUs_ = lastPictureEndWallUs_ = -1;

  // Sources are only built here and are started further down; each description receives the same
  // origin.
  for (const SourceDescription& source : describeSources(c, originWall))
    sources_.push_back(makeSource(source));
  monitor_ = c.monitor;
  {
    std::lock_guard lk(alarmMutex_);
    // A signal monitor exists only if alarms were enabled before this call. It reports in capture
    // time, and the callback shifts each alarm to the wall clock: an alarm starting at 2000000
    // becomes originWall + 2000000. A negative endUs still marks an alarm that is open.
    if (alarmSettings_.enabled)
      signalMonitor_ = std::make_unique<SignalMonitor>(
          alarmSettings_, [events = events_, originWall](const SignalAlarm& a) {
            SignalAlarm wall = a;
            wall.startUs += originWall;
            if (wall.endUs >= 0) wall.endUs += originWall;
            events->signalAlarm(wall);
          });
  }
  // If any source fails to start, the whole capture is torn down, including the sources already
  // running, and the error from that source is returned.
  for (auto& s : sources_) {
    if (!s->start(this, error)) {
      stopCapture();
      return false;
    }
  }
  return true;
}

void CaptureEngine::stopCapture() {
  // Recording ends first, so recorder_ is already empty before the sources are stopped and
  // cleared.
  stopRecording();
  for (auto& s : sources_) s->stop();
  sources_.clear();
  monitor_.reset();
  {
    // The monitor is taken out under alarmMutex_ and destroyed after the lock is released, so
    // loudness() never waits on its teardown.
    std::unique_ptr<SignalMonitor> ending;
    {
      std::lock_guard lk(alarmMutex_);
      ending.swap(signalMonitor_);
    }
    ending.reset();  // alarms still open end with the last picture or sound
  }
  // The meters read zero once no sound arrives.
  levels_[0] = 0.f;
  levels_[1] = 0.f;
}

bool CaptureEngine::startRecording(const RecorderFormat& format, SegmentRecorder::PolicyFn policy,
                                   QString* error) {
  // Only one recorder runs at a time; a running one is retired first.
  stopRecording();
  RecorderFormat f = format;
  f.originWallUs = originWallUs_;  // segment times are measured on the capture's clock
  {
    std::lock_guard lk(alarmMutex_);
    // Loudness is measured only if alarms are enabled at the moment the recording starts.
    f.measureLoudness = alarmSettings_.enabled;
  }
  auto rec = std::make_shared<SegmentRecorder>(f, std::move(policy), &namer_, &finaliser_, events_);
  // prepare runs before the extras attach and start runs after them, so the extras meet a recorder
  // whose encoders are open but which is not yet running. If start fails, the extras are detached
  // again.
  if (!rec->prepare(error)) return false;
  if (extras_) extras_->attach(*rec);
  if (!rec->start(error)) {
    if (extras_) extras_->detach();
    return false;
  }
  // The recorder becomes visible to the frame callbacks only after it has started, so no frame
  // reaches a recorder that failed.
  std::lock_guard lk(recMutex_);
  recorder_ = std::move(rec);
  return true;
}

void CaptureEngine::stopRecording() {
  std::lock_guard lk(recMutex_);
  if (recorder_) {
    // This only requests the stop. The recorder finishes on its own and is joined later by
    // reapRecorders, waitFinalised or the destructor.
    recorder_->requestStop();
    if (extras_) extras_->detach();
    retired_.push_back(std::move(recorder_));
  }
  // Each stop also sweeps earlier retired recorders that have finished.
  reapRecorders();
}

// The caller holds recMutex_. Finished recorders are joined and dropped, and lastStats_ keeps the
// stats of the last one removed, so recorderStats still has an answer after all of them are gone.
void CaptureEngine::reapRecorders() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->finished()) {
      (*it)->join();
      lastStats_ = (*it)->stats();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t CaptureEngine::recordingFirstPictureWallUs() const {
  std::lock_guard lk(recMutex_);
  // firstPictureUs is on the capture's clock; adding the origin gives wall time, while -1 passes
  // through to mean "none yet".
  const int64_t t = recorder_ ? recorder_->firstPictureUs() : -1;
  return t >= 0 ? originWallUs_ + t : -1;
}

bool CaptureEngine::recording() const {
  std::lock_guard lk(recMutex_);
  return recorder_ != nullptr;
}

RecorderStats CaptureEngine::recorderStats() const {
  std::lock_guard lk(recMutex_);
  // Preference order: the running recorder, then the newest retired one still finishing, then the
  // stats kept from the last one reaped.
  if (recorder_) return recorder_->stats();
  if (!retired_.empty()) return retired_.back()->stats();
  return lastStats_;
}

void CaptureEngine::waitFinalised() {
  std::vector<std::shared_ptr<SegmentRecorder>> done;
  {
    std::lock_guard lk(recMutex_);
    // This copies retired_ instead of swapping it, so reapRecorders can still collect the stats
    // after the joins. The joins happen outside the lock, so the frame callbacks are not blocked
    // meanwhile.
    done = retired_;
  }
  for (auto& r : done) r->join();
  {
    std::lock_guard lk(recMutex_);
    reapRecorders();
  }
  // Joined recorders may still have files queued with the finaliser, so this waits for those as
  // well.
  finaliser_.waitIdle();
}

void CaptureEngine::setPreviewBox(QSize box) {
  // Width and height are packed into one atomic 64-bit value so the video thread reads both
  // together without a lock: 640x360 becomes 640<<32 | 360. An invalid size stores 0, which turns
  // the preview off in makePreview.
  previewBox_ =
      box.isValid() ? (uint64_t(uint32_t(box.width())) << 32) | uint32_t(box.height()) : 0;
}

void CaptureEngine::setAlarmSettings(const AlarmSettings& settings) {
  std::lock_guard lk(alarmMutex_);
  alarmSettings_ = settings;
}

LoudnessReading CaptureEngine::loudness() const {
  std::lock_guard lk(alarmMutex_);
  return signalMonitor_ ? signalMonitor_->loudness() : LoudnessReading{};
}

float CaptureEngine::level(int channel) const {
  // Only two meter channels exist; any other index reads 0.
  return channel >= 0 && channel < 2 ? levels_[channel].load() : 0.f;
}

CaptureEngine::FrameStamp CaptureEngine::frameStamp(int frameId) const {
  std::lock_guard lk(ringMutex_);
  // The ring holds the last 64 pictures. Once id has been overwritten by id+64, the id check fails
  // and the default stamp with id -1 is returned.
  const FrameStamp& s = ring_[uint32_t(frameId) % ring_.size()];
  return s.id == frameId ? s : FrameStamp{};
}

void CaptureEngine::onVideo(const AVFrame* frame, int64_t t_us) {
  // Post-increment numbers the pictures 0, 1, 2 and so on in arrival order.
  const uint32_t number = frameCount_++;
  lastPictureSteadyUs_ = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  // This is where the picture ends on the wall clock, its start plus one period: t = 1000000 at 25
  // fps ends 1040000 µs past the origin.
  lastPictureEndWallUs_ = originWallUs_ + t_us + periodUs_;
  const int id = int(number);
  {
    std::lock_guard lk(ringMutex_);
    ring_[number % ring_.size()] = {id, t_us};
  }
  makePreview(frame);
  {
    std::lock_guard lk(recMutex_);
    if (recorder_) recorder_->pushVideo(frame, t_us);
  }
  if (signalMonitor_) signalMonitor_->pushVideo(frame, t_us);
  // Progress time is in 100 ns units, hence t_us * 10.
  events_->frameProgress(number, t_us * 10, id);
}

void CaptureEngine::onAudio(const AVFrame* captured, int64_t t_us) {
  // Meters, recorder and stream all get the sound as level, balance and mono made it.
  const FramePtr mixed = mixer_.apply(captured);
  // When the mixer returns null, the captured frame is used unchanged.
  const AVFrame* frame = mixed ? mixed.get() : captured;
  levels_[0] = channelPeak(frame, 0);
  levels_[1] = channelPeak(frame, 1);
  if (monitor_) monitor_->push(frame);
  if (signalMonitor_) signalMonitor_->pushAudio(frame, t_us);
  // Acquire pairs with the release in setSoundTap, so a tap set from another thread is seen fully
  // constructed.
  if (SoundTap* tap = soundTap_.load(std::memory_order_acquire))
    tap->offer(frame, originWallUs_ + t_us);
  // The recorder lock is taken last and held only around the push.
  std::lock_guard lk(recMutex_);
  if (recorder_) recorder_->pushAudio(frame, t_us);
}

void CaptureEngine::onSourceFailed(const QString& why) { events_->sourceLost(why); }

void CaptureEngine::makePreview(const AVFrame* frame) {
  const uint64_t box = previewBox_;
  // Unpacks the box stored by setPreviewBox; a stored 0 gives 0x0 and returns at once.
  const int bw = int(box >> 32), bh = int(box & 0xffffffffu);
  if (bw <= 0 || bh <= 0 || frame->width <= 0 || frame->height <= 0) return;
  // The GUI has not taken the last picture yet: it would only replace it unseen.
  if (!events_->previewWanted()) return;
  // Fit the picture into the box, keeping its shape.
  int w = bw, h = int(int64_t(bw) * frame->height / frame->width);
  // In a 640x300 box, h is capped at 300 and w = 300*1920/1080 = 533.
  if (h > bh) {
    h = bh;
    w = int(int64_t(bh) * frame->width / frame->height);
  }
  // Both sides are rounded down to even and kept at least 2, so 533 becomes 532.
  w = std::max(2, w & ~1);
  h = std::max(2, h & ~1);
  std::lock_guard lk(previewMutex_);
  // The cached call frees the old context whenever it makes a new one (or fails).
  previewSws_.reset(sws_getCachedContext(previewSws_.release(), frame->width, frame->height,
                                         AVPixelFormat(frame->format), w, h, AV_PIX_FMT_BGRA,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!previewSws_) return;
  // The image comes from a pool keyed by size; it is filled in place and then handed to the GUI.
  QImage& img = previewImages_.take(QSize(w, h));
  uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(img.bytesPerLine()), 0, 0, 0};
  sws_scale(previewSws_.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  if (extras_) extras_->decoratePreview(img);
  events_->previewFrame(img);
}

}  // namespace quorvi::media
