/*
 * A lock-free ring of copied sound blocks between one capture thread and one consumer. offer
 * copies a frame's planes into the slot at head and then publishes it with a release store of
 * head. front reads the slot at tail after an acquire load of head, and pop advances tail, which
 * hands that slot back to the producer. head and tail only ever count up; the slot index is the
 * count modulo the slot count, and the ring is full when head minus tail reaches that count.
 */
#include "media/SoundTap.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace quorvi::media {

// Fewer than two blocks are raised to two, so a request for 1 still gets a two-slot ring.
SoundTap::SoundTap(int blocks, int blockBytes)
    : slots_(size_t(blocks < 2 ? 2 : blocks)), blockBytes_(blockBytes) {
  // Allocated once here, so the capture thread only copies; left untouched, so only what the
  // blocks fill is ever paged in (the whole ring at its largest block is 190 MB, and zeroing
  // it held the station up for a quarter second as it started).
  for (Slot& s : slots_) s.bytes = std::make_unique_for_overwrite<uint8_t[]>(size_t(blockBytes_));
}

bool SoundTap::offer(const AVFrame* f, int64_t wallUs) {
  return offer(f->extended_data, f->nb_samples, f->format, f->sample_rate, f->ch_layout.nb_channels,
               wallUs);
}

bool SoundTap::offer(const uint8_t* const* data, int samples, int format, int rate, int channels,
                     int64_t wallUs) {
  offered_.fetch_add(1, std::memory_order_relaxed);
  const auto fmt = AVSampleFormat(format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int planes = planar ? channels : 1;
  // Planar sound takes one plane per channel; packed sound takes a single interleaved plane.
  // Example: 1024 packed s16 stereo samples make one plane of 1024*2*2 = 4096 bytes, while 1024
  // planar float stereo samples make two planes of 4096 bytes each.
  const int planeBytes = samples * av_get_bytes_per_sample(fmt) * (planar ? 1 : channels);
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // Rejects empty blocks, unknown formats (a bytes-per-sample of 0), too many planes, blocks
  // larger than a slot, and a full ring. Rejected blocks are still counted in offered_.
  if (samples <= 0 || planeBytes <= 0 || planes > kMaxPlanes || planeBytes * planes > blockBytes_ ||
      head - tail_.load(std::memory_order_acquire) >= slots_.size()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& s = slots_[head % slots_.size()];
  for (int p = 0; p < planes; ++p)
    std::memcpy(s.bytes.get() + size_t(p) * size_t(planeBytes), data[p], size_t(planeBytes));
  s.planeBytes = planeBytes;
  s.planes = planes;
  s.samples = samples;
  s.format = format;
  s.rate = rate;
  s.channels = channels;
  s.wallUs = wallUs;
  // The slot's fields are all written before this release store, so the consumer never sees a
  // half-filled slot.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

// The plane pointers point into the slot itself. The producer cannot reuse that slot until pop
// moves tail past it.
bool SoundTap::front(Block* b) const {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return false;
  const Slot& s = slots_[tail % slots_.size()];
  for (int p = 0; p < s.planes; ++p)
    b->planes[p] = s.bytes.get() + size_t(p) * size_t(s.planeBytes);
  b->samples = s.samples;
  b->format = s.format;
  b->rate = s.rate;
  b->channels = s.channels;
  b->wallUs = s.wallUs;
  return true;
}

void SoundTap::pop() {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  // On an empty ring this does nothing.
  if (tail != head_.load(std::memory_order_acquire))
    tail_.store(tail + 1, std::memory_order_release);
}

}  // namespace quorvi::media
