#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;

namespace quorvi::media {

// The captured sound handed to one consumer (live matching of registered pieces) without ever
// holding up the capture: a bounded single-producer single-consumer ring of copied blocks.
// offer() runs on the capture thread, takes no lock and never waits; when the consumer is
// behind and the ring is full the block is dropped and counted.
class SoundTap {
 public:
  static constexpr int kMaxPlanes = 8;
  explicit SoundTap(int blocks = 512, int blockBytes = 48000 * 2 * 4);

  // Capture thread. wallUs: the wall clock (µs since the epoch) of the block's first sample.
  bool offer(const AVFrame* frame, int64_t wallUs);
  bool offer(const uint8_t* const* data, int samples, int format, int rate, int channels,
             int64_t wallUs);

  // Consumer thread: the oldest block, valid until pop().
  struct Block {
    const uint8_t* planes[kMaxPlanes] = {};
    int samples = 0, format = 0, rate = 0, channels = 0;
    int64_t wallUs = 0;
  };
  bool front(Block* block) const;
  void pop();

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    int planeBytes = 0, planes = 0, samples = 0, format = 0, rate = 0, channels = 0;
    int64_t wallUs = 0;
  };
  std::vector<Slot> slots_;
  int blockBytes_;
  std::atomic<uint64_t> head_{0}, tail_{0};
  std::atomic<uint64_t> dropped_{0}, offered_{0};
};

}  // namespace quorvi::media
