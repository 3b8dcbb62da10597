/*
 * Sound output as a ring buffer of 16-bit PCM that a QAudioSink reads as a sequential QIODevice.
 * push copies whole blocks in under m_. readData, running on the sink's thread, copies them out,
 * pads with silence and advances readSec_ by the bytes handed out. playedSec subtracts the sink's
 * buffer duration from that time. create builds the sink on thread_ and returns only after it has
 * started.
 */
#include "media/player/AudioOut.h"

#include <QAudioSink>
#include <QMetaObject>
#include <cstring>

namespace quorvi::media {

// Returns null before any thread is started when the device is null or rejects the format.
std::unique_ptr<AudioOut> AudioOut::create(const QAudioDevice& device, int sampleRate,
                                           int channels) {
  if (device.isNull()) return {};
  QAudioFormat format;
  format.setSampleRate(sampleRate);
  format.setChannelCount(channels);
  format.setSampleFormat(QAudioFormat::Int16);
  if (!device.isFormatSupported(format)) return {};
  // The ring holds one second of sound: 48000 Hz stereo is 48000·2·2 = 192000 bytes.
  std::unique_ptr<AudioOut> out(new AudioOut(sampleRate, channels));
  out->open(QIODevice::ReadOnly);
  out->thread_.setObjectName(QStringLiteral("player-audio"));
  out->thread_.start();
  AudioOut* self = out.get();
  // The sink is made, started and destroyed on its own thread.
  QObject* anchor = new QObject;
  // The anchor lives on thread_ and is the sink's parent, so the sink is created there and is
  // deleted with the anchor when the thread finishes.
  anchor->moveToThread(&self->thread_);
  QObject::connect(&self->thread_, &QThread::finished, anchor, &QObject::deleteLater);
  // The call is blocking, so sink_ and latencySec_ are already set when create returns.
  QMetaObject::invokeMethod(
      anchor,
      [self, anchor, device, format] {
        auto* sink = new QAudioSink(device, format, anchor);
        // A 100 ms buffer is requested; the latency comes from the buffer size the sink actually
        // grants.
        sink->setBufferSize(format.bytesForDuration(100'000));
        sink->start(self);
        std::lock_guard lk(self->m_);
        self->sink_ = sink;
        self->latencySec_ = double(sink->bufferSize()) / self->bytesPerSecond();
      },
      Qt::BlockingQueuedConnection);
  return out;
}

AudioOut::AudioOut(int sampleRate, int channels)
    : rate_(sampleRate), channels_(channels), ring_(size_t(sampleRate) * channels * 2) {}

// sink_ is read under m_ and the lock is released before the blocking stop, because readData on
// thread_ needs m_.
AudioOut::~AudioOut() {
  QAudioSink* sink = nullptr;
  {
    std::lock_guard lk(m_);
    sink = sink_;
  }
  if (sink) QMetaObject::invokeMethod(sink, [sink] { sink->stop(); }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

bool AudioOut::push(const char* data, qsizetype bytes, double startSec) {
  std::lock_guard lk(m_);
  const qsizetype cap = qsizetype(ring_.size());
  // All or nothing: with 150000 of 192000 bytes queued, a push of 50000 bytes fails and copies
  // nothing.
  if (bytes > cap - size_) return false;
  // Only the first block after a clear sets the media time; after that, readSec_ advances by the
  // bytes read, and the startSec of later blocks is ignored.
  if (size_ == 0 && !started_) readSec_ = startSec;
  // The write position wraps, so one block may be copied in two pieces: up to the end of the ring,
  // then from its start.
  qsizetype tail = (head_ + size_) % cap;
  for (qsizetype left = bytes; left > 0;) {
    const qsizetype n = std::min(left, cap - tail);
    std::memcpy(ring_.data() + tail, data + (bytes - left), size_t(n));
    tail = (tail + n) % cap;
    left -= n;
  }
  size_ += bytes;
  return true;
}

qsizetype AudioOut::freeBytes() const {
  std::lock_guard lk(m_);
  return qsizetype(ring_.size()) - size_;
}

bool AudioOut::playedSec(double* sec) const {
  std::lock_guard lk(m_);
  if (!started_) return false;
  *sec = readSec_ - latencySec_;
  return true;
}

void AudioOut::clear() {
  std::lock_guard lk(m_);
  // readSec_ is left as it is; the next push resets it, because the queue is then empty and not
  // started.
  head_ = size_ = 0;
  started_ = false;
}

void AudioOut::setPaused(bool paused) {
  std::lock_guard lk(m_);
  if (!sink_) return;
  QAudioSink* sink = sink_;
  // The call is queued rather than blocking because m_ is held here and readData on thread_ may be
  // waiting for it.
  QMetaObject::invokeMethod(
      sink, [sink, paused] { paused ? sink->suspend() : sink->resume(); }, Qt::QueuedConnection);
}

// Reports the whole ring capacity whatever is queued, so the sink keeps pulling.
qint64 AudioOut::bytesAvailable() const {
  // Always something: silence fills an empty queue so the sink keeps running.
  return QIODevice::bytesAvailable() + qint64(ring_.size());
}

qint64 AudioOut::readData(char* data, qint64 maxSize) {
  std::lock_guard lk(m_);
  const qsizetype cap = qsizetype(ring_.size());
  // Rounds the request down to whole sample frames: with stereo the mask clears two bits, so 1023
  // becomes 1020.
  const qsizetype want = qsizetype(maxSize) & ~qsizetype(channels_ * 2 - 1);
  const qsizetype n = std::min(want, size_);
  for (qsizetype done = 0; done < n;) {
    const qsizetype k = std::min(n - done, cap - head_);
    std::memcpy(data + done, ring_.data() + head_, size_t(k));
    head_ = (head_ + k) % cap;
    done += k;
  }
  size_ -= n;
  if (n > 0) {
    started_ = true;
    // At 192000 bytes per second, 19200 bytes advance the heard time by 0.1 s. started_ is set
    // only once real sound has been handed out.
    readSec_ += double(n) / bytesPerSecond();
  }
  // The shortfall is filled with silence and the full count is returned, so the sink never sees a
  // short read.
  std::memset(data + n, 0, size_t(want - n));
  return want;
}

}  // namespace quorvi::media
