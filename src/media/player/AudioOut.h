#pragma once

#include <QAudioDevice>
#include <QIODevice>
#include <QThread>
#include <memory>
#include <mutex>
#include <vector>

class QAudioSink;

namespace quorvi::media {

// Sound output for the player: the decoder thread queues 16-bit interleaved PCM, a sink on a
// thread of its own pulls it. The queue knows which media time it has handed out, so the
// video can be paced against what is being heard.
class AudioOut final : public QIODevice {
  Q_OBJECT
 public:
  // Null when the device is missing or takes no 16-bit PCM at that rate.
  static std::unique_ptr<AudioOut> create(const QAudioDevice& device, int sampleRate, int channels);
  ~AudioOut() override;

  int sampleRate() const { return rate_; }
  int channels() const { return channels_; }
  int bytesPerSecond() const { return rate_ * channels_ * 2; }

  // Decoder side. push() takes all or nothing; false when the queue is too full.
  bool push(const char* data, qsizetype bytes, double startSec);
  qsizetype freeBytes() const;
  // Media time being heard now; false before any queued sound has reached the sink.
  bool playedSec(double* sec) const;
  // Drops what is queued (a seek or a stop).
  void clear();
  void setPaused(bool paused);

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  AudioOut(int sampleRate, int channels);

  int rate_, channels_;
  mutable std::mutex m_;
  std::vector<char> ring_;
  qsizetype head_ = 0, size_ = 0;
  double readSec_ = 0;      // media time of the next byte handed to the sink
  double latencySec_ = 0;   // what the sink holds between us and the speaker
  bool started_ = false;    // sound has reached the sink since the last clear
  QThread thread_;
  QAudioSink* sink_ = nullptr;  // lives on thread_
};

}  // namespace quorvi::media
