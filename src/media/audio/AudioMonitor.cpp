/*
 * Converts captured frames to 16-bit PCM and queues them on an AudioOut opened at 48 kHz or else
 * 44.1 kHz stereo; push drops a whole block rather than let the queue grow past the delay limit.
 */
#include "media/audio/AudioMonitor.h"

#include <algorithm>

namespace quorvi::media {

std::unique_ptr<AudioMonitor> AudioMonitor::create(const QAudioDevice& device) {
  for (int rate : {48000, 44100}) {
    if (auto out = AudioOut::create(device, rate, 2, kQueueSec))
      return std::unique_ptr<AudioMonitor>(new AudioMonitor(std::move(out)));
  }
  return {};
}

AudioMonitor::AudioMonitor(std::unique_ptr<AudioOut> out)
    : out_(std::move(out)), pcm_(out_->sampleRate(), out_->channels()) {
  out_->setCushionSec(kCushionSec);
}

void AudioMonitor::push(const AVFrame* frame) {
  const QByteArray pcm = pcm_.convert(frame);
  if (pcm.isEmpty()) return;
  const double sec = double(pcm.size()) / out_->bytesPerSecond();
  const double queued = double(out_->queuedBytes()) / out_->bytesPerSecond();
  // Long blocks raise the limit to two blocks: for 0.5-s blocks it is 1.0 s, so one queued block
  // plus the new one still fit.
  const double limit = std::max(kMaxDelaySec, 2 * sec);
  if (queued + sec > limit || !out_->push(pcm.constData(), pcm.size(), queuedSec_)) return;
  queuedSec_ += sec;
}

}  // namespace quorvi::media
