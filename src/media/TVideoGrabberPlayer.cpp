// TVideoGrabber as a player and re-encoder: a thin layer over ClipPlayer and Reencoder.
#include <QSignalBlocker>
#include <QSlider>

#include "media/TVideoGrabber.h"
#include "media/player/PlayerSide.h"

namespace {

// Number of 100 ns ticks in one second; frameOf divides by it to turn a time into seconds.
constexpr qint64 k100nsPerSecond = 10'000'000;

// A bound in 100 ns units as a frame at 30 per second; -1 stays "the clip's start / end".
qint64 frameOf(qint64 time100ns) {
  // Adding half a second's ticks before the integer division rounds to the nearest frame. For
  // example, 1.5 s is 15,000,000; (450,000,000 + 5,000,000) / 10,000,000 gives 45.
  return time100ns < 0 ? -1 : (time100ns * 30 + k100nsPerSecond / 2) / k100nsPerSecond;
}

}  // namespace

// Forwards the clip's and the re-encoder's signals to the owner's public signals. The owner is the
// context object, so the connections end when the owner is destroyed. The lambdas capture this
// PlayerSide, which the owner holds in player_.
TVideoGrabber::PlayerSide::PlayerSide(TVideoGrabber* owner) {
  clip.setDisplay(owner);
  QObject::connect(&clip, &quorvi::media::ClipPlayer::frameProgress, owner,
                   [this, owner](qint64 frame, qint64 time100ns) {
                     if (trackBar) {
                       // Blocking keeps this programmatic move from firing the valueChanged seek
                       // connected in setPlayerTrackBar, which would seek back into the clip on
                       // every progress tick.
                       const QSignalBlocker block(trackBar);
                       trackBar->setValue(int(frame));
                     }
                     // Player frames are numbered below zero so GetFrameInfo can tell them apart.
                     emit owner->OnFrameProgress(quint32(frame), time100ns, int(-1 - frame));
                   });
  QObject::connect(&clip, &quorvi::media::ClipPlayer::errorOccurred, owner,
                   [owner](const QString& message) { emit owner->OnError(message); });
  QObject::connect(&reencoder, &quorvi::media::Reencoder::progress, owner,
                   [owner](int percent) { emit owner->OnReencodingProgress(percent); });
  QObject::connect(
      &reencoder, &quorvi::media::Reencoder::finished, owner,
      [owner](bool ok, const QString& message) { emit owner->OnReencodingCompleted(ok, message); });
}

TVideoGrabber::PlayerSide& TVideoGrabber::player() {
  // The player side is created lazily on first use. Query methods test player_ instead, so that
  // asking about state never creates it.
  if (!player_) player_ = std::make_unique<PlayerSide>(this);
  return *player_;
}

bool TVideoGrabber::OpenPlayer() {
  PlayerSide& p = player();
  if (!p.clip.open(playerFileName_)) return false;  // errorOccurred carries the reason
  if (p.trackBar) {
    const QSignalBlocker block(p.trackBar);
    // The slider covers frames 0 to frameCount-1. qMax keeps an empty clip at a range of 0..0
    // instead of 0..-1.
    p.trackBar->setRange(0, int(qMax<qint64>(0, p.clip.frameCount() - 1)));
    p.trackBar->setValue(0);
  }
  // Playback starts as soon as the clip opens and the slider is reset.
  p.clip.play();
  return true;
}

bool TVideoGrabber::RunPlayer() {
  // Returns false before any OpenPlayer and after ClosePlayer, when there is no open clip to
  // control.
  if (!player_ || !player_->clip.isOpen()) return false;
  player_->clip.play();
  return true;
}

bool TVideoGrabber::PausePlayer() {
  if (!player_ || !player_->clip.isOpen()) return false;
  player_->clip.pause();
  return true;
}

bool TVideoGrabber::StopPlayer() {
  if (!player_ || !player_->clip.isOpen()) return false;
  player_->clip.stop();
  return true;
}

// Cancels a running re-encode first, then stops playback. It returns true even when nothing was
// running or no player side exists.
bool TVideoGrabber::Stop() {
  if (!player_) return true;
  if (player_->reencoder.isRunning()) player_->reencoder.cancel();
  if (player_->clip.isOpen()) player_->clip.stop();
  return true;
}

// player_ is kept after closing, so a later OpenPlayer reuses the same clip object and its signal
// connections.
bool TVideoGrabber::ClosePlayer() {
  if (player_) {
    player_->clip.close();
    player_->clip.setFullScreen(false);
  }
  return true;
}

// Returns 0 when no clip is open, like the two methods below.
qint64 TVideoGrabber::PlayerFramePosition() const {
  return player_ && player_->clip.isOpen() ? player_->clip.framePosition() : 0;
}

qint64 TVideoGrabber::PlayerTimePosition() const {
  return player_ && player_->clip.isOpen() ? player_->clip.timePosition100ns() : 0;
}

qint64 TVideoGrabber::PlayerFrameCount() const {
  return player_ && player_->clip.isOpen() ? player_->clip.frameCount() : 0;
}

bool TVideoGrabber::IsPlayerOpen() const { return player_ && player_->clip.isOpen(); }
bool TVideoGrabber::IsPlaying() const { return player_ && player_->clip.isPlaying(); }
bool TVideoGrabber::IsReencoding() const { return player_ && player_->reencoder.isRunning(); }

void TVideoGrabber::setPlayerTrackBar(QSlider* bar) {
  PlayerSide& p = player();
  p.trackBar = bar;
  if (!bar) return;
  // Dragging or clicking the bar seeks; the player's own moves are made with signals blocked.
  QObject::connect(bar, &QSlider::valueChanged, this, [this](int frame) {
    // Seeks only while a clip is open; slider moves at any other time are ignored.
    if (player_ && player_->clip.isOpen()) player_->clip.seekToFrame(frame);
  });
}

void TVideoGrabber::setPlayerFullScreen(bool on) { player().clip.setFullScreen(on); }

// Returns the time-of-sample fields of the current frame, or 0 when no player side exists.
quint32 TVideoGrabber::playerFrameInfo(TFrameInfoId item) const {
  if (!player_) return 0;
  const quorvi::media::ClipPlayer::FrameInfo info = player_->clip.frameInfo();
  switch (item) {
    case fi_SampleTime_Hour:
      return quint32(info.hour);
    case fi_SampleTime_Min:
      return quint32(info.min);
    case fi_SampleTime_Sec:
      return quint32(info.sec);
    case fi_SampleTime_Hs:
      return quint32(info.hundredths);
    default:
      return 0;  // no DV timecode in played files
  }
}

// Start and stop times in 100 ns units become frame numbers at 30 per second through frameOf, and
// a negative time becomes -1. Pieces are copied in their listed order. Starting through player()
// ensures the re-encoder's progress and finished signals reach the owner.
bool TVideoGrabber::StartReencoding() {
  quorvi::media::ExportRequest request;
  request.source = Reencoding_SourceVideoClip;
  request.output = Reencoding_NewVideoClip;
  request.startFrame = frameOf(Reencoding_StartTime);
  request.stopFrame = frameOf(Reencoding_StopTime);
  for (const TReencodingPiece& p : Reencoding_Pieces)
    request.pieces.append({p.path, p.startFrame, p.stopFrame, p.firstPicture});
  request.burnInText = Reencoding_BurnInText;
  return player().reencoder.start(request);
}
