/*
 * Plays a clip. The GUI-side ClipPlayer owns an Engine whose thread decodes, queues sound to
 * AudioOut and times pictures against a clock that follows the heard sound. GUI calls set flags
 * under m_ and wake cv_; the run loop handles a seek first, then a rescale, then a play/pause
 * change, and only then decodes. Pictures come back through shown_ under shownM_ with at most one
 * queued deliver() pending. Seek generations let deliver drop pictures from before the last seek.
 * Positions are counted at 30 frames per second and in 100 ns units.
 */
#include "media/player/ClipPlayer.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "media/ImagePool.h"
#include "media/audio/AudioOut.h"
#include "media/audio/PcmConverter.h"
#include "media/player/ClipReader.h"

namespace quorvi::media {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// The decoder thread and everything it shares with the GUI thread.
class ClipPlayer::Engine {
 public:
  // The latest picture for the GUI, its media time, and the seek generation it belongs to.
  struct Shown {
    QImage image;
    double atSec = 0;
    quint64 generation = 0;
  };

  Engine(ClipPlayer* owner, std::unique_ptr<ClipReader> reader, std::unique_ptr<AudioOut> audio,
         QSize target, quint64 generation)
      : owner_(owner), reader_(std::move(reader)), audio_(std::move(audio)), target_(target) {
    // seekTo_ is still 0, so the first pass of run seeks to the start and shows that frame.
    seekPending_ = true;  // show the first frame
    seekGeneration_ = generation;
    // The thread starts in the constructor body, so every member exists before run reads it.
    thread_ = std::thread([this] { run(); });
  }

  // Sets quit_ and wakes any wait, then joins before the members the thread uses are destroyed.
  ~Engine() {
    {
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void setPlaying(bool on) {
    {
      std::lock_guard lk(m_);
      wantPlay_ = on;
      // Counts every play and pause call, so an end report can tell whether a command came after
      // it.
      ++playCommand_;
    }
    cv_.notify_all();
  }
  bool wantsPlay() const {
    std::lock_guard lk(m_);
    return wantPlay_;
  }
  quint64 playCommand() const {
    std::lock_guard lk(m_);
    return playCommand_;
  }
  // The decoder stopped at the end: the GUI clears playing unless told to play since.
  void clearPlayIf(quint64 command) {
    std::lock_guard lk(m_);
    // If the end was reported with command 5 and play was pressed again (command 6) before this
    // arrives, wantPlay_ stays set.
    if (playCommand_ == command) wantPlay_ = false;
  }
  void seek(double t, quint64 generation) {
    {
      std::lock_guard lk(m_);
      seekPending_ = true;
      seekTo_ = t;
      seekGeneration_ = generation;
    }
    cv_.notify_all();
  }
  void setTarget(QSize size) {
    {
      std::lock_guard lk(m_);
      target_ = size;
      rescale_ = true;
    }
    cv_.notify_all();
  }
  // Clears postPending_ so the next showFrame posts another deliver.
  Shown takeShown() {
    std::lock_guard lk(shownM_);
    postPending_ = false;
    return std::move(shown_);
  }

 private:
  void run();
  void showFrame(const AVFrame* f, double atSec, bool withImage);
  QImage convert(const AVFrame* f);
  void queueAudio(AVFrame* f, double atSec, double fromSec);
  bool flushPendingAudio();
  double clockNow();
  void anchor(double mediaSec) {
    anchorMedia_ = mediaSec;
    anchorWall_ = Clock::now();
  }

  ClipPlayer* owner_;
  std::unique_ptr<ClipReader> reader_;
  std::unique_ptr<AudioOut> audio_;
  std::thread thread_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false, wantPlay_ = false, seekPending_ = false, rescale_ = false;
  quint64 playCommand_ = 0, seekGeneration_ = 0;
  double seekTo_ = 0;
  QSize target_;

  std::mutex shownM_;
  Shown shown_;
  bool postPending_ = false;

  // Decoder thread only.
  quint64 generation_ = 0;
  QSize convertSize_;
  SwsPtr sws_;
  ImagePool images_;
  std::optional<PcmConverter> pcm_;
  std::deque<std::pair<QByteArray, double>> pendingAudio_;
  double anchorMedia_ = 0;
  Clock::time_point anchorWall_ = Clock::now();
  bool followAudio_ = false;
  double lastHeard_ = -1;
  Clock::time_point lastHeardChange_ = Clock::now();
};

void ClipPlayer::Engine::run() {
  FramePtr shown, next;
  double shownAt = 0, nextAt = 0, positionAt = 0;
  bool playing = false, ended = false;
  quint64 consumedPlay = 0, endedAt = 0;
  FramePtr frame = makeFrame();
  // Used for frames without a timestamp and for the lateness threshold: at 25 fps it is 0.04 s.
  const double framePeriod = 1.0 / reader_->frameRate();

  std::unique_lock lk(m_);
  for (;;) {
    if (quit_) break;
    // Play pressed again after the end starts over.
    if (seekPending_ || (ended && wantPlay_ && playCommand_ != endedAt)) {
      // A restart after the end, with play pressed under a newer command than the one that was
      // ended, seeks to 0.
      const double t = seekPending_ ? seekTo_ : 0.0;
      if (seekPending_) generation_ = seekGeneration_;
      seekPending_ = false;
      // The seek runs unlocked, so GUI calls are not blocked while it decodes.
      lk.unlock();
      // Sound already queued, here and in AudioOut, belongs to the old position and is dropped.
      pendingAudio_.clear();
      if (audio_) audio_->clear();
      next.reset();
      // Sound decoded on the way to t is queued with t as its start, so it is trimmed to begin at
      // the picture.
      shown = reader_->seekExact(
          t, &shownAt, [&](AVFrame* a, double at) { queueAudio(a, at, t); }, &next, &nextAt);
      positionAt = t;
      ended = false;
      if (shown) showFrame(shown.get(), positionAt, true);
      // The clock restarts at the shown frame's time, and following the sound is tried again.
      anchor(shownAt);
      followAudio_ = audio_ != nullptr;
      lastHeard_ = -1;
      lk.lock();
      continue;
    }
    if (rescale_) {
      rescale_ = false;
      lk.unlock();
      if (shown) showFrame(shown.get(), positionAt, true);
      lk.lock();
      continue;
    }
    // Playing changes when the wanted state (and not ended) differs. Re-anchoring at shownAt keeps
    // time spent paused from counting.
    if ((wantPlay_ && !ended) != playing) {
      playing = !playing;
      consumedPlay = playCommand_;
      lk.unlock();
      if (audio_) audio_->setPaused(!playing);
      anchor(shownAt);
      lastHeard_ = -1;
      lk.lock();
      continue;
    }
    if (!playing) {
      cv_.wait(lk);
      continue;
    }
    lk.unlock();

    // Playing: keep the sound queued, find the next picture, show it when its time comes.
    if (!flushPendingAudio()) {
      clockNow();  // notices a stalled device
      // The sound queue is full. Unless the clock still follows the sound, pending sound is
      // dropped so pictures are not held back; the loop then retries after 10 ms.
      if (!followAudio_) pendingAudio_.clear();
      lk.lock();
      cv_.wait_for(lk, std::chrono::milliseconds(10));
      continue;
    }
    bool atEnd = false;
    // Decodes until a picture is waiting or sound could not be pushed. Sound is pushed as soon as
    // it is decoded.
    while (!next && pendingAudio_.empty()) {
      double at = 0;
      const ClipReader::Item item = reader_->next(frame.get(), &at);
      if (item == ClipReader::Item::End) {
        atEnd = true;
        break;
      }
      if (item == ClipReader::Item::Audio) {
        queueAudio(frame.get(), at, -1);
        flushPendingAudio();
      } else {
        next = cloneFrame(frame.get());
        // A frame without a timestamp is placed one period after the shown one.
        nextAt = std::isnan(at) ? shownAt + framePeriod : at;
      }
      av_frame_unref(frame.get());
    }
    // With no picture, either the clip ended or sound is waiting; the loop goes round again.
    if (!next) {
      if (atEnd) {
        ended = true;
        endedAt = consumedPlay;
        playing = false;
        if (audio_) audio_->setPaused(true);
        // The end is reported with the command that started this play, so clearPlayIf can ignore
        // it if play was pressed since.
        QMetaObject::invokeMethod(
            owner_, [o = owner_, c = consumedPlay] { o->ended(c); }, Qt::QueuedConnection);
      }
      lk.lock();
      continue;
    }
    // A positive wait means the picture is early. Sleeps are capped at 50 ms so the clock is
    // checked again often.
    const double wait = nextAt - clockNow();
    if (wait > 0.001) {
      lk.lock();
      // The sleep also ends early on any GUI command.
      cv_.wait_for(lk, std::chrono::duration<double>(std::min(wait, 0.05)));
      continue;
    }
    // The picture is converted only if it is at most four periods late: at 25 fps, up to 0.16 s.
    shown = std::move(next);
    shownAt = positionAt = nextAt;
    // Far behind (a slow machine): skip the conversion, keep the position moving.
    showFrame(shown.get(), positionAt, wait > -4 * framePeriod);
    lk.lock();
  }
}

// Wall time since the anchor, added to the anchor's media time, corrected toward the heard time
// while that keeps moving.
double ClipPlayer::Engine::clockNow() {
  double heard = 0;
  if (followAudio_ && audio_ && audio_->playedSec(&heard)) {
    if (heard != lastHeard_) {
      lastHeard_ = heard;
      lastHeardChange_ = Clock::now();
      // The steady clock follows what is being heard: jumps when far apart, nudged when close
      // (sinks take their sound in blocks, so the heard time moves in steps).
      const double drift = heard - (anchorMedia_ + secondsSince(anchorWall_));
      // A heard time of 10.30 against a clock of 10.25 moves the anchor by 0.005; a gap over 0.1 s
      // jumps the clock to the heard time.
      if (std::abs(drift) > 0.1)
        anchor(heard);
      else
        anchorMedia_ += drift * 0.1;
    } else if (secondsSince(lastHeardChange_) > 0.5) {
      followAudio_ = false;  // the sound stalled: the picture goes on at its own pace
    }
  } else if (followAudio_ && secondsSince(anchorWall_) > 1.0) {
    followAudio_ = false;  // no sound reached the device at all
  }
  return anchorMedia_ + secondsSince(anchorWall_);
}

// Publishes the newest picture. Frames shown while a deliver is pending overwrite shown_, so the
// GUI gets the latest one.
void ClipPlayer::Engine::showFrame(const AVFrame* f, double atSec, bool withImage) {
  QImage image = withImage ? convert(f) : QImage();
  bool post = false;
  {
    std::lock_guard lk(shownM_);
    // A missing image (conversion skipped or failed) replaces only a missing one, so the last
    // picture stays on screen.
    if (!image.isNull() || shown_.image.isNull()) shown_.image = image;
    shown_.atSec = atSec;
    shown_.generation = generation_;
    // Posts deliver only if none is pending.
    post = !std::exchange(postPending_, true);
  }
  if (post)
    QMetaObject::invokeMethod(
        owner_, [o = owner_] { o->deliver(); }, Qt::QueuedConnection);
}

// The picture is sized to the target area in BGRA, corrected for pixel shape.
QImage ClipPlayer::Engine::convert(const AVFrame* f) {
  QSize target;
  {
    std::lock_guard lk(m_);
    target = target_;
  }
  const AVRational sar = f->sample_aspect_ratio;
  QSize source(f->width, f->height);
  // Display width from the sample aspect ratio: 720 wide with 16:15 gives 768.
  if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
    source.setWidth(int(std::lround(f->width * av_q2d(sar))));
  // An empty target keeps the corrected source size.
  const QSize out = target.isEmpty() ? source : source.scaled(target, Qt::KeepAspectRatio);
  if (out.isEmpty()) return {};
  // The cached context is reused while sizes and format stay the same.
  sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, AVPixelFormat(f->format),
                                  out.width(), out.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                  nullptr, nullptr));
  if (!sws_) return {};
  QImage& image = images_.take(out);
  uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
  int stride[4] = {int(image.bytesPerLine()), 0, 0, 0};
  sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, dst, stride);
  return image;
}

// Converts the frame to the output rate and channels. The converter is built on first use.
void ClipPlayer::Engine::queueAudio(AVFrame* f, double atSec, double fromSec) {
  if (!audio_ || std::isnan(atSec)) return;
  const int outRate = audio_->sampleRate(), outCh = audio_->channels();
  if (!pcm_) pcm_.emplace(outRate, outCh);
  QByteArray pcm = pcm_->convert(f);
  if (pcm.isEmpty()) return;
  const qsizetype got = pcm.size() / (outCh * 2);
  // After a seek the sound starts at the picture's time, not at its packet's.
  if (fromSec > atSec) {
    // fromSec 5.0, atSec 4.98 and 48000 Hz skip 960 sample frames and move atSec to 5.0. During
    // play fromSec is -1, so nothing is trimmed.
    const qsizetype skip = std::min<qsizetype>(got, std::llround((fromSec - atSec) * outRate));
    pcm.remove(0, skip * outCh * 2);
    atSec += double(skip) / outRate;
  }
  if (!pcm.isEmpty()) pendingAudio_.emplace_back(std::move(pcm), atSec);
}

// Pushes blocks in order and stops at the first that does not fit, leaving it at the front.
bool ClipPlayer::Engine::flushPendingAudio() {
  while (!pendingAudio_.empty()) {
    auto& [pcm, at] = pendingAudio_.front();
    // Only reached with audio_ set, because queueAudio adds nothing without it.
    if (!audio_->push(pcm.constData(), pcm.size(), at)) return false;
    pendingAudio_.pop_front();
  }
  return true;
}

// --- ClipPlayer -----------------------------------------------------------------------------

ClipPlayer::ClipPlayer(QObject* parent) : QObject(parent) {}

// close joins the engine thread before the object goes away.
ClipPlayer::~ClipPlayer() { close(); }

bool ClipPlayer::open(const QString& path, QString* error) {
  // The previous engine is stopped first. The reader is asked for sound only when a default output
  // exists.
  close();
  path_ = path;
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  auto reader = std::make_unique<ClipReader>();
  QString message;
  if (!reader->open(path, !device.isNull(), &message)) {
    if (error) *error = message;
    emit errorOccurred(message);
    return false;
  }
  std::unique_ptr<AudioOut> audio;
  if (AVCodecContext* a = reader->audioCodec()) {
    // Channels are clamped to 1 or 2, so a 6-channel track asks for 2.
    const int channels = std::clamp(a->ch_layout.nb_channels, 1, 2);
    // Tries the clip's own rate, then 48000, then 44100, keeping the first the device accepts.
    for (int rate : {a->sample_rate, 48000, 44100}) {
      if ((audio = AudioOut::create(device, rate, channels))) break;
    }
  }
  hasSound_ = audio != nullptr;
  frameCount_ = reader->frameCount30();
  posFrame_ = posTime100ns_ = 0;
  // The new engine's first picture carries this generation, so deliver accepts it.
  ++seekGeneration_;
  engine_ =
      std::make_unique<Engine>(this, std::move(reader), std::move(audio), target_, seekGeneration_);
  return true;
}

void ClipPlayer::close() {
  // Resetting the engine joins its thread; a deliver already posted then finds no engine and
  // returns.
  engine_.reset();
  hasSound_ = false;
  frameCount_ = posFrame_ = posTime100ns_ = 0;
  image_ = QImage();
  emit imageChanged(image_);
}

void ClipPlayer::play() {
  if (engine_) engine_->setPlaying(true);
}

void ClipPlayer::pause() {
  if (engine_) engine_->setPlaying(false);
}

void ClipPlayer::stop() {
  // Pauses first so the seek to frame 0 shows a still picture.
  pause();
  seekToFrame(0);
}

bool ClipPlayer::isPlaying() const { return engine_ && engine_->wantsPlay(); }

void ClipPlayer::seekToFrame(qint64 frame) {
  if (!engine_) return;
  // Clamped to the clip: frame −3 becomes 0, and any frame past the end becomes the last one.
  frame = std::clamp<qint64>(frame, 0, std::max<qint64>(0, frameCount_ - 1));
  posFrame_ = frame;
  // Rounded to 100 ns units at 30 fps: frame 2 gives (20000000 + 15)/30 = 666667.
  posTime100ns_ = (frame * 10'000'000 + 15) / 30;
  engine_->seek(double(frame) / 30.0, ++seekGeneration_);
}

// Hundredths of a second split into hours, minutes, seconds and hundredths: 366105 hundredths give
// 1, 1, 1, 5.
ClipPlayer::FrameInfo ClipPlayer::frameInfo() const {
  const qint64 hs = posTime100ns_ / 100'000;
  return {int(hs / 360'000), int(hs / 6'000 % 60), int(hs / 100 % 60), int(hs % 100)};
}

void ClipPlayer::deliver() {
  if (!engine_) return;
  Engine::Shown s = engine_->takeShown();
  // Pictures still on their way from before the last seek would move the position back.
  if (s.generation != seekGeneration_) return;
  if (!s.image.isNull()) {
    image_ = s.image;
    emit imageChanged(image_);
  }
  // The position is taken from the delivered picture's media time, even when only the time
  // changed.
  posTime100ns_ = std::llround(s.atSec * 1e7);
  posFrame_ = std::llround(s.atSec * 30.0);
  emit frameProgress(posFrame_, posTime100ns_);
}

void ClipPlayer::ended(quint64 playCommand) {
  if (!engine_) return;
  // finished is emitted even when play was pressed again and the flag stays set.
  engine_->clearPlayIf(playCommand);
  emit finished();
}

void ClipPlayer::setTargetSize(QSize size) {
  // Stored so the next engine starts at this size; the running one rescales the shown picture.
  target_ = size;
  if (engine_) engine_->setTarget(size);
}

}  // namespace quorvi::media
