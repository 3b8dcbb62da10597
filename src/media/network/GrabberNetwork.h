#pragma once

#include <QImage>
#include <atomic>
#include <mutex>
#include <optional>

#include "media/Grabber.h"
#include "media/network/NetworkSource.h"
#include "media/overlay/TextOverlay.h"

namespace quorvi::media {

// The grabber's network half: a network source whose events become the grabber's signals, on
// the GUI thread, coalesced like the local capture's (pictures and progress: the newest waits).
class Grabber::NetworkSide final : public NetworkEvents {
 public:
  explicit NetworkSide(Grabber* owner) : owner_(owner), source(this) {}

  void previewFrame(QImage image) override;
  bool previewWanted() const override { return !imagePending_; }
  void frameProgress(quint32 number, qint64 time100ns, int id) override;
  void fileCompleted(const QString& path, bool ok, const SegmentMeasure& m) override;
  void diskFull() override;
  void recordingFailed(const QString& why) override;
  void signalAlarm(const SignalAlarm& a) override;
  void sourceLost(int64_t sinceWallUs, const QString& cause, const QString& why) override;
  void sourceRestored(int64_t atWallUs) override;
  void firstRecordedPicture(int64_t atWallUs) override;
  void sourceError(const QString& why) override;
  void healthBin(const quorvi::TsHealthBin& bin) override;
  void programmesChanged() override;

 private:
  void post();
  void deliver();
  template <typename F>
  void queue(F f) {
    QMetaObject::invokeMethod(owner_, std::move(f), Qt::QueuedConnection);
  }
  struct Progress {
    quint32 number = 0;
    qint64 time100ns = 0;
    int id = 0;
  };
  Grabber* owner_;
  std::mutex m_;

 public:
  // The date stamp on the live picture; a recording as received keeps the pictures as sent.
  TextOverlay overlay;

 private:
  QImage pendingImage_;
  std::optional<Progress> progress_;
  std::atomic<bool> imagePending_{false}, posted_{false};

 public:
  NetworkSource source;  // last: its threads end before the members above go away
};

}  // namespace quorvi::media
