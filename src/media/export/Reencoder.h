#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace quorvi::media {

// A stretch of one file in an export across files.
struct ExportPiece {
  QString path;
  qint64 startFrame = -1;  // 30 fps frames; -1: the file's start
  qint64 stopFrame = -1;   // first frame left out; -1: the file's end
  QDateTime firstPicture;  // wall-clock time of the file's first picture, for the burned-in time
};

// What to export: a stretch of a clip, re-encoded to a Windows Media file (ASF, WMV2 + WMA2).
struct ExportRequest {
  QString source;
  QString output;
  qint64 startFrame = -1;  // 30 fps frames; -1: the clip's start
  qint64 stopFrame = -1;   // first frame left out; -1: the clip's end
  QSize size;              // empty: the source's picture size
  int videoBitRate = 1'000'000;
  int audioBitRate = 128'000;
  // Not empty: these stretches, in order, make the file (source and the frames are unused).
  QList<ExportPiece> pieces;
  // Not empty: burned into the picture with each frame's date and time.
  QString burnInText;
};

// Runs one export at a time on a worker thread. The file is written under a temporary name in
// the output folder and renamed at the end, so a failed or cancelled export leaves nothing and
// a file already at the target is replaced only by a complete one.
class Reencoder final : public QObject {
  Q_OBJECT
 public:
  explicit Reencoder(QObject* parent = nullptr);
  ~Reencoder() override;  // cancels a running export and waits for it

  // False (and nothing starts) while another export runs; errors are reported by finished().
  bool start(const ExportRequest& request);
  // Ends a running export; finished(false, ...) follows and no file is left behind.
  void cancel();
  bool isRunning() const { return running_; }

  // The same work on the calling thread, for tools and benchmarks. progress gets 0..100.
  static bool exportClip(const ExportRequest& request, const std::atomic<bool>& cancel,
                         const std::function<void(int)>& progress, QString* message);

 signals:
  void progress(int percent);
  // ok: the message names the file written; otherwise it gives the reason, in Portuguese.
  void finished(bool ok, const QString& message);

 private:
  void join();

  std::thread worker_;
  std::atomic<bool> cancel_{false};
  bool running_ = false;
};

}  // namespace quorvi::media
