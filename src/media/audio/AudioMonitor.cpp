#include "media/audio/AudioMonitor.h"

namespace quorvi::media {

std::unique_ptr<AudioMonitor> AudioMonitor::create(const QAudioDevice& device) {
  for (int rate : {48000, 44100}) {
    if (auto out = AudioOut::create(device, rate, 2))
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
  if (queued + sec > kMaxDelaySec || !out_->push(pcm.constData(), pcm.size(), queuedSec_)) {
    ++dropped_;
    return;
  }
  queuedSec_ += sec;
}

}  // namespace quorvi::media
