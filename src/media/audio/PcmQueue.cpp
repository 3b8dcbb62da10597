/*
 * A fixed-size byte ring guarded by one mutex. push copies whole blocks in after the tail, and
 * read copies out from the head and pads the rest with zeros. The media clock starts from the
 * startSec of a block pushed into an empty queue that has not been read from yet. It then advances
 * by bytes read divided by bytesPerSecond. Priming is armed by setPrimeBytes and re-armed by an
 * underrun or clear(); while it is armed, read returns silence until enough bytes are queued.
 */
#include "media/audio/PcmQueue.h"

#include <algorithm>
#include <cstring>

namespace quorvi::media {

PcmQueue::PcmQueue(qsizetype capacityBytes, int bytesPerSecond, int blockAlign)
    : ring_(size_t(capacityBytes)), bytesPerSecond_(bytesPerSecond), blockAlign_(blockAlign) {}

bool PcmQueue::push(const char* data, qsizetype bytes, double startSec) {
  std::lock_guard lk(m_);
  const qsizetype cap = qsizetype(ring_.size());
  // A block that does not fit is rejected before anything is copied. A zero-byte push succeeds.
  if (bytes > cap - size_) return false;
  // Time is taken from a block only when nothing is pending before it.
  if (size_ == 0 && !started_) readSec_ = startSec;
  qsizetype tail = (head_ + size_) % cap;
  // The copy wraps at most once: the first chunk runs to the end of the ring and the rest restarts
  // at index 0.
  for (qsizetype done = 0; done < bytes;) {
    const qsizetype n = std::min(bytes - done, cap - tail);
    std::memcpy(ring_.data() + tail, data + done, size_t(n));
    tail = (tail + n) % cap;
    done += n;
  }
  size_ += bytes;
  return true;
}

qsizetype PcmQueue::read(char* out, qsizetype maxBytes) {
  std::lock_guard lk(m_);
  const qsizetype cap = qsizetype(ring_.size());
  // Rounded down to whole sample frames; for example, maxBytes 1003 with blockAlign 4 gives 1000.
  // Every path reports want bytes, whether they hold sound or silence.
  const qsizetype want = maxBytes - maxBytes % blockAlign_;
  // After running dry, wait for the cushion to fill again: live sound arrives in bursts.
  if (priming_ && size_ < primeBytes_) {
    std::memset(out, 0, size_t(want));
    return want;
  }
  // Once the cushion is reached, priming stays off until the next short read.
  priming_ = false;
  const qsizetype n = std::min(want, size_);
  for (qsizetype done = 0; done < n;) {
    const qsizetype k = std::min(n - done, cap - head_);
    std::memcpy(out + done, ring_.data() + head_, size_t(k));
    head_ = (head_ + k) % cap;
    done += k;
  }
  size_ -= n;
  if (n > 0) {
    started_ = true;
    readSec_ += double(n) / bytesPerSecond_;
  }
  // A short read counts as an underrun. If a cushion is set, priming restarts, so later reads stay
  // silent until primeBytes_ are queued again.
  if (n < want) {
    priming_ = primeBytes_ > 0;
    ++underruns_;
  }
  std::memset(out + n, 0, size_t(want - n));
  return want;
}

void PcmQueue::setPrimeBytes(qsizetype bytes) {
  std::lock_guard lk(m_);
  // Rounded to whole sample frames so that comparisons with size_ line up with block boundaries.
  primeBytes_ = bytes - bytes % blockAlign_;
  priming_ = primeBytes_ > 0;
}

qint64 PcmQueue::underruns() const {
  std::lock_guard lk(m_);
  return underruns_;
}

qsizetype PcmQueue::queuedBytes() const {
  std::lock_guard lk(m_);
  return size_;
}

qsizetype PcmQueue::freeBytes() const {
  std::lock_guard lk(m_);
  return qsizetype(ring_.size()) - size_;
}

bool PcmQueue::readPosition(double* sec) const {
  std::lock_guard lk(m_);
  if (!started_) return false;
  *sec = readSec_;
  return true;
}

// Resetting head_ and size_ is enough to empty the ring. Clearing started_ lets the next push set
// the time.
void PcmQueue::clear() {
  std::lock_guard lk(m_);
  head_ = size_ = 0;
  started_ = false;
  priming_ = primeBytes_ > 0;
}

}  // namespace quorvi::media
