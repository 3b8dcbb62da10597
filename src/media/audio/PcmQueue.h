#pragma once

#include <QtGlobal>
#include <mutex>
#include <vector>

namespace quorvi::media {

// Interleaved PCM on its way from the decoder to a sound device, and the media time of what
// has been handed out. Thread-safe: one thread pushes, another reads.
class PcmQueue {
 public:
  PcmQueue(qsizetype capacityBytes, int bytesPerSecond, int blockAlign);

  // All or nothing: false when there is no room for the whole block.
  bool push(const char* data, qsizetype bytes, double startSec);
  // Fills out with up to maxBytes (whole sample frames); silence where the queue runs dry, so
  // a device keeps running. Returns the bytes written to out.
  qsizetype read(char* out, qsizetype maxBytes);
  qsizetype freeBytes() const;
  qsizetype queuedBytes() const;
  // Media time of the next byte to hand out; false before any queued sound was read.
  bool readPosition(double* sec) const;
  // Drops everything; the next push sets the time again.
  void clear();
  // Live sound: after the queue ran dry, read() gives silence until this much is queued again,
  // so the arrival jitter of a capture does not chop the sound. 0 (default): play at once.
  void setPrimeBytes(qsizetype bytes);
  qint64 underruns() const;  // reads that ran out of sound

 private:
  mutable std::mutex m_;
  std::vector<char> ring_;
  int bytesPerSecond_, blockAlign_;
  qsizetype head_ = 0, size_ = 0;
  double readSec_ = 0;
  bool started_ = false;
  qsizetype primeBytes_ = 0;
  bool priming_ = false;
  qint64 underruns_ = 0;
};

}  // namespace quorvi::media
