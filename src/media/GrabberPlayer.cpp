// The grabber as a player and re-encoder: a thin layer over ClipPlayer and Reencoder.
#include "media/Grabber.h"
#include "media/PlayerSide.h"

namespace quorvi::media {

namespace {

// Number of 100 ns units in one second, used by frameOf to turn times into 30 fps frames.
constexpr qint64 k100nsPerSecond = 10'000'000;

// A bound in 100 ns units as a frame at 30 per second; -1 stays "the clip's start / end".
qint64 frameOf(qint64 time100ns) {
  // Rounds to the nearest frame, half up. For example, 1.5 s is 15,000,000 units: (450,000,000 +
  // 5,000,000) / 10,000,000 = 45. 0.17 s gives 56,000,000 / 10,000,000 = 5.
  return time100ns < 0 ? -1 : (time100ns * 30 + k100nsPerSecond / 2) / k100nsPerSecond;
}

}  // namespace

// Forwards the clip player's and re-encoder's signals as the grabber's own signals. Because owner
// is the context object, these connections end when the grabber is destroyed.
Grabber::PlayerSide::PlayerSide(Grabber* owner) {
  QObject::connect(&clip, &ClipPlayer::frameProgress, owner,
                   [owner](qint64 frame, qint64 time100ns) {
                     emit owner->playerFrameShown(frame);
                     // Player frames are numbered below zero so GetFrameInfo can tell them apart.
                     emit owner->OnFrameProgress(quint32(frame), time100ns, int(-1 - frame));
                   });
  QObject::connect(&clip, &ClipPlayer::errorOccurred, owner,
                   [owner](const QString& message) { emit owner->OnError(message); });
  QObject::connect(&reencoder, &Reencoder::progress, owner,
                   [owner](int percent) { emit owner->OnReencodingProgress(percent); });
  QObject::connect(
      &reencoder, &Reencoder::finished, owner,
      [owner](bool ok, const QString& message) { emit owner->OnReencodingCompleted(ok, message); });
}

// Builds the player side lazily on first use. Until then player_ is null, and every query below
// checks for that.
Grabber::PlayerSide& Grabber::player() {
  if (!player_) player_ = std::make_unique<PlayerSide>(this);
  return *player_;
}

ClipPlayer& Grabber::clipPlayer() { return player().clip; }

// Opens playerFileName_, reports its frame count to listeners and then starts playback straight
// away.
bool Grabber::OpenPlayer() {
  PlayerSide& p = player();
  if (!p.clip.open(playerFileName_)) return false;  // errorOccurred carries the reason
  emit playerOpened(p.clip.frameCount());
  p.clip.play();
  return true;
}

bool Grabber::RunPlayer() {
  // This and the next two controls return false when no player side exists yet or no clip is open.
  if (!player_ || !player_->clip.isOpen()) return false;
  player_->clip.play();
  return true;
}

bool Grabber::PausePlayer() {
  if (!player_ || !player_->clip.isOpen()) return false;
  player_->clip.pause();
  return true;
}

bool Grabber::StopPlayer() {
  if (!player_ || !player_->clip.isOpen()) return false;
  player_->clip.stop();
  return true;
}

// Cancels a running re-encoding as well as playback. It reports success even when there was
// nothing to stop.
bool Grabber::Stop() {
  if (!player_) return true;
  if (player_->reencoder.isRunning()) player_->reencoder.cancel();
  if (player_->clip.isOpen()) player_->clip.stop();
  return true;
}

bool Grabber::ClosePlayer() {
  // Only the clip is closed. The player side, and any re-encoding it is running, stay alive.
  if (player_) player_->clip.close();
  return true;
}

void Grabber::SeekPlayer(qint64 frame) {
  if (player_ && player_->clip.isOpen()) player_->clip.seekToFrame(frame);
}

qint64 Grabber::PlayerFramePosition() const {
  // This and the next two queries return 0 while no clip is open.
  return player_ && player_->clip.isOpen() ? player_->clip.framePosition() : 0;
}

qint64 Grabber::PlayerTimePosition() const {
  return player_ && player_->clip.isOpen() ? player_->clip.timePosition100ns() : 0;
}

qint64 Grabber::PlayerFrameCount() const {
  return player_ && player_->clip.isOpen() ? player_->clip.frameCount() : 0;
}

bool Grabber::IsPlayerOpen() const { return player_ && player_->clip.isOpen(); }
bool Grabber::IsPlaying() const { return player_ && player_->clip.isPlaying(); }
bool Grabber::IsReencoding() const { return player_ && player_->reencoder.isRunning(); }

quint32 Grabber::playerFrameInfo(TFrameInfoId item) const {
  // No open check is made here: once the player side exists, the clip's current frame info is read
  // whether or not a clip is open.
  if (!player_) return 0;
  const ClipPlayer::FrameInfo info = player_->clip.frameInfo();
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

// Converts the 100 ns bounds to 30 fps frames. Piece bounds are copied unchanged because they are
// already frames. The request is stored in reencoding_ only when the re-encoder accepts it, so a
// refused start leaves the previous request in place.
bool Grabber::StartReencoding(const TReencodingRequest& r) {
  ExportRequest request;
  request.source = r.SourceVideoClip;
  request.output = r.NewVideoClip;
  request.startFrame = frameOf(r.StartTime);
  request.stopFrame = frameOf(r.StopTime);
  for (const TReencodingPiece& p : r.Pieces)
    request.pieces.append({p.path, p.startFrame, p.stopFrame, p.firstPicture});
  request.burnInText = r.BurnInText;
  if (!player().reencoder.start(request)) return false;
  reencoding_ = r;
  return true;
}

}  // namespace quorvi::media
