#pragma once

#include <QSize>
#include <QString>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace quorvi::media {

// What the test device shows; changed while it runs and picked up at its next frame.
struct TestPicture {
  int channel = 0;           // tuned channel of input 0, the emulated tuner; 0: never tuned
  bool cable = false;        // cable or antenna reception
  bool mosaic = false;       // the four inputs in a 2x2 grid
  bool cycleInputs = false;  // the inputs one after the other, a second each
};

class TestPictureControl {
 public:
  void set(const TestPicture& p) {
    std::lock_guard lk(m_);
    p_ = p;
    generation_.fetch_add(1, std::memory_order_release);
  }
  TestPicture get() const {
    std::lock_guard lk(m_);
    return p_;
  }
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex m_;
  TestPicture p_;
  std::atomic<uint32_t> generation_{0};
};

inline constexpr int kTestInputCount = 4;

// Emulated reception: 0 for a channel without a station, else its strength in percent.
int emulatedSignalPercent(int channel, bool cable);
// The channels that carry a station, in ascending order.
QVector<int> emulatedStations(bool cable);

// The lavfi source chain of one input of the test device (no trailing pixel format). A tuned
// station shows its own pattern and tint, the channel number as text when a font is at hand, and
// always as an 8-bit code in the top strip (cell i white = bit 7-i); a channel without a station
// shows snow.
QString testInputGraph(int input, QSize size, int fps, const TestPicture& p);
// The whole picture: one input, or the mosaic of all four.
QString testPictureGraph(int input, QSize size, int fps, const TestPicture& p);

}  // namespace quorvi::media
