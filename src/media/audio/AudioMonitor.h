#pragma once

#include <QAudioDevice>
#include <memory>

#include "media/audio/AudioOut.h"
#include "media/audio/PcmConverter.h"

namespace quorvi::media {

// Plays the captured sound on a sound device while a capture runs, so the operator hears the
// source. It stays a fraction of a second behind the capture: a block that would queue more is
// dropped, never waited for, so a slow or stuck device cannot hold up the capture. A source that
// hands over long blocks (some deliver seconds at once) is played two blocks behind instead.
class AudioMonitor {
 public:
  static constexpr double kCushionSec = 0.08;  // absorbs the capture's block-by-block arrival
  static constexpr double kMaxDelaySec = 0.16;
  static constexpr double kQueueSec = 5.0;  // room for the longest blocks a source may send

  // Null when there is no output device or it takes none of our formats; the capture then goes
  // on unheard.
  static std::unique_ptr<AudioMonitor> create(const QAudioDevice& device);

  void push(const AVFrame* frame);  // the capture's audio thread

 private:
  explicit AudioMonitor(std::unique_ptr<AudioOut> out);

  std::unique_ptr<AudioOut> out_;
  PcmConverter pcm_;
  double queuedSec_ = 0;  // media time handed to the device so far
};

}  // namespace quorvi::media
