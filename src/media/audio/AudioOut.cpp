/*
 * A sequential, read-only QIODevice that a QAudioSink pulls from on its own thread. The producer
 * pushes PCM tagged with its media start time into a PcmQueue, readData hands queued bytes to the
 * sink, and playedSec subtracts the sink's buffer from the queue's read position.
 */
#include "media/audio/AudioOut.h"

#include <QAudioSink>
#include <QMetaObject>

namespace quorvi::media {

std::unique_ptr<AudioOut> AudioOut::create(const QAudioDevice& device, int sampleRate, int channels,
                                           double queueSec) {
  if (device.isNull()) return {};
  QAudioFormat format;
  format.setSampleRate(sampleRate);
  format.setChannelCount(channels);
  format.setSampleFormat(QAudioFormat::Int16);
  if (!device.isFormatSupported(format)) return {};
  std::unique_ptr<AudioOut> out(new AudioOut(sampleRate, channels, queueSec));
  // Unbuffered: what the sink took is what it holds, so the time heard stays exact.
  out->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  out->thread_.setObjectName(QStringLiteral("player-audio"));
  out->thread_.start();
  AudioOut* self = out.get();
  // The sink is made, started and destroyed on its own thread.
  QObject* anchor = new QObject;
  anchor->moveToThread(&self->thread_);
  QObject::connect(&self->thread_, &QThread::finished, anchor, &QObject::deleteLater);
  // Blocking, so create returns only once sink_ and latencySec_ are set; anchor parents the sink,
  // so its deletion when the thread finishes destroys the sink there.
  QMetaObject::invokeMethod(
      anchor,
      [self, anchor, device, format] {
        auto* sink = new QAudioSink(device, format, anchor);
        // About 100 ms of buffer; latency is taken from the size the sink actually reports.
        sink->setBufferSize(format.bytesForDuration(100'000));
        sink->start(self);
        std::lock_guard lk(self->m_);
        self->sink_ = sink;
        self->latencySec_ = double(sink->bufferSize()) / self->bytesPerSecond();
      },
      Qt::BlockingQueuedConnection);
  return out;
}

AudioOut::AudioOut(int sampleRate, int channels, double queueSec)
    : rate_(sampleRate),
      channels_(channels),
      queue_(qsizetype(sampleRate * queueSec) * channels * 2, sampleRate * channels * 2,
             channels * 2) {}

AudioOut::~AudioOut() {
  QAudioSink* sink = nullptr;
  {
    std::lock_guard lk(m_);
    sink = sink_;
  }
  // The sink is stopped on its own thread before that thread is quit.
  if (sink)
    QMetaObject::invokeMethod(
        sink, [sink] { sink->stop(); }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

bool AudioOut::push(const char* data, qsizetype bytes, double startSec) {
  return queue_.push(data, bytes, startSec);
}

qsizetype AudioOut::freeBytes() const { return queue_.freeBytes(); }

bool AudioOut::playedSec(double* sec) const {
  double read = 0;
  if (!queue_.readPosition(&read)) return false;
  std::lock_guard lk(m_);
  *sec = read - latencySec_;
  return true;
}

void AudioOut::clear() { queue_.clear(); }

void AudioOut::setPaused(bool paused) {
  std::lock_guard lk(m_);
  if (!sink_) return;
  QAudioSink* sink = sink_;
  // Queued, not blocking: the suspend or resume runs later on the sink's thread.
  QMetaObject::invokeMethod(
      sink, [sink, paused] { paused ? sink->suspend() : sink->resume(); }, Qt::QueuedConnection);
}

qint64 AudioOut::bytesAvailable() const {
  // Always something: silence fills an empty queue so the sink keeps running.
  return QIODevice::bytesAvailable() + qint64(bytesPerSecond());
}

qint64 AudioOut::readData(char* data, qint64 maxSize) { return queue_.read(data, maxSize); }

}  // namespace quorvi::media
