#pragma once

#include <QAudioDevice>
#include <QIODevice>
#include <QThread>
#include <memory>
#include <mutex>

#include "media/audio/PcmQueue.h"

class QAudioSink;

namespace quorvi::media {

// Sound output (player and live monitoring): the producing thread queues 16-bit interleaved PCM, a
// sink on a thread of its own pulls it. The queue knows which media time it has handed out, so the
// video can be paced against what is being heard.
class AudioOut final : public QIODevice {
  Q_OBJECT
 public:
  // Null when the device is missing or takes no 16-bit PCM at that rate.
  // The queue holds up to queueSec of sound.
  static std::unique_ptr<AudioOut> create(const QAudioDevice& device, int sampleRate, int channels,
                                          double queueSec = 1.0);
  ~AudioOut() override;

  int sampleRate() const { return rate_; }
  int channels() const { return channels_; }
  int bytesPerSecond() const { return rate_ * channels_ * 2; }

  // Decoder side. push() takes all or nothing; false when the queue is too full.
  bool push(const char* data, qsizetype bytes, double startSec);
  qsizetype freeBytes() const;
  qsizetype queuedBytes() const { return queue_.queuedBytes(); }
  // Media time being heard now; false before any queued sound has reached the sink.
  bool playedSec(double* sec) const;
  // Drops what is queued (a seek or a stop).
  void clear();
  void setPaused(bool paused);
  // Live sound: see PcmQueue::setPrimeBytes.
  void setCushionSec(double sec) { queue_.setPrimeBytes(qsizetype(sec * bytesPerSecond())); }

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  AudioOut(int sampleRate, int channels, double queueSec);

  int rate_, channels_;
  PcmQueue queue_;
  mutable std::mutex m_;   // guards sink_ and latencySec_
  double latencySec_ = 0;  // what the sink holds between us and the speaker
  QThread thread_;
  QAudioSink* sink_ = nullptr;  // lives on thread_
};

}  // namespace quorvi::media
