#pragma once

#include <QByteArray>

#include "media/FfmpegPtr.h"

namespace quorvi::media {

// Decoded or captured sound to interleaved 16-bit PCM at a sound device's rate and channels.
// The input's layout is taken from the first frame converted.
class PcmConverter {
 public:
  PcmConverter(int sampleRate, int channels) : rate_(sampleRate), channels_(channels) {}
  // Empty when the frame cannot be converted (or the resampler is still filling up).
  QByteArray convert(const AVFrame* frame);

 private:
  int rate_, channels_;
  SwrPtr swr_;
};

}  // namespace quorvi::media
