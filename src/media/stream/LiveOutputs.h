#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "media/CaptureEngine.h"
#include "media/overlay/TextOverlay.h"

namespace quorvi::media {

class AsfLiveServer;
class RtmpPusher;

enum class StreamMode { None = 0, Direct = 1, Push = 2 };

struct StreamingSettings {
  StreamMode mode = StreamMode::None;
  int port = 0;  // direct stream; 0: none
  int maxViewers = 5;
  QString listenAddress;    // direct stream: the address it listens on; empty: every address
  QString viewerPassword;   // direct stream: asked of viewers (HTTP Basic); empty: none
  QString publishingPoint;  // push target, an rtmp:// address
  QString user, password;   // inserted as the push address's credentials
};

// What rides on each recording: the date stamp on its pictures (and on the preview), and the
// live stream in the chosen mode. Settings are read when a recording starts; the stream lives
// exactly as long as that recording, because it is the recording's encoder output.
class LiveOutputs final : public RecordingExtras {
 public:
  using ReportFn = std::function<void(const QString&)>;  // any thread; never carries a password
  explicit LiveOutputs(ReportFn report);
  ~LiveOutputs() override;

  TextOverlay& overlay() { return overlay_; }
  void setSettings(const StreamingSettings& settings);
  int viewers() const;  // of the direct stream
  bool pushConnected() const;

  // RecordingExtras
  void attach(SegmentRecorder& recorder) override;
  void detach() override;
  void decoratePreview(QImage& image) override { overlay_.drawOnImage(image); }

 private:
  ReportFn report_;
  TextOverlay overlay_;
  mutable std::mutex m_;
  StreamingSettings settings_;
  std::shared_ptr<AsfLiveServer> server_;
  std::shared_ptr<RtmpPusher> pusher_;
};

}  // namespace quorvi::media
