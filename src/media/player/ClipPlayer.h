#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <memory>

namespace quorvi::media {

// Plays one clip file: decoding and pacing on a thread of its own, sound through the default
// audio output when there is one, the picture published as a QImage for whatever shows it.
// Positions count frames at a plain 30 per second and time in 100 ns units from the clip's first
// frame. Every method is for the GUI thread; signals arrive there, coalesced when it falls behind.
class ClipPlayer final : public QObject {
  Q_OBJECT
 public:
  struct FrameInfo {
    int hour = 0, min = 0, sec = 0, hundredths = 0;
  };

  explicit ClipPlayer(QObject* parent = nullptr);
  ~ClipPlayer() override;

  // Replaces any open clip and shows its first frame, paused. On failure the message (in
  // Portuguese, naming the file) is returned and also sent as errorOccurred.
  bool open(const QString& path, QString* error = nullptr);
  void close();
  bool isOpen() const { return engine_ != nullptr; }
  QString fileName() const { return path_; }

  void play();  // from the end of the clip: starts again at frame 0
  void pause();
  void stop();  // paused on frame 0
  bool isPlaying() const;
  // Shows exactly that frame (clamped to the clip), playing on from it if playing.
  void seekToFrame(qint64 frame);

  qint64 frameCount() const { return frameCount_; }
  qint64 framePosition() const { return posFrame_; }
  qint64 timePosition100ns() const { return posTime100ns_; }
  FrameInfo frameInfo() const;
  // Sound is going to an audio device (false: none present, or the clip has none).
  bool hasSound() const { return hasSound_; }
  // The picture last shown, as converted for the display.
  QImage currentImage() const { return image_; }

  // Pictures are converted to fit this size (the display's); empty: the clip's own size.
  void setTargetSize(QSize size);

 signals:
  void frameProgress(qint64 frame, qint64 time100ns);
  void finished();  // the end of the clip was reached while playing
  void errorOccurred(const QString& message);
  void imageChanged(const QImage& image);  // currentImage changed (null: the clip was closed)

 private:
  class Engine;
  void deliver();
  void ended(quint64 playCommand);

  std::unique_ptr<Engine> engine_;
  QString path_;
  qint64 frameCount_ = 0, posFrame_ = 0, posTime100ns_ = 0;
  quint64 seekGeneration_ = 0;
  bool hasSound_ = false;
  QImage image_;
  QSize target_;
};

}  // namespace quorvi::media
