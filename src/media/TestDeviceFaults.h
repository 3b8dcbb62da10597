#pragma once

#include <QString>
#include <chrono>
#include <mutex>
#include <vector>

namespace quorvi::media {

// Faults the test device shows on demand, so that losing the signal or the device is tried on
// the real engine: from a test, or by the developer's switch QUORVI_TESTE_FALHAS, a list such as
// "travar:6:5,sumir:20:5" (kind, seconds after the program starts, seconds it lasts).
// "travar": the device delivers nothing (no picture, no sound) but stays open;
// "sumir": the device is gone (a running capture ends, opening it fails);
// "preto", "congelar", "silencio", "alto": a black picture, a still picture, silence, or the tone
// 12 dB louder, for the signal alarms.
class TestDeviceFaults {
 public:
  enum class Kind { Stall, Vanish, Black, Still, Silence, Loud };
  using Clock = std::chrono::steady_clock;

  static TestDeviceFaults& instance();

  void add(Kind kind, Clock::time_point from, Clock::duration length);
  void clear();
  bool active(Kind kind, Clock::time_point at = Clock::now()) const;

  // Parses the switch's text; false (and nothing added) when it does not read.
  bool parse(const QString& text, Clock::time_point origin);

 private:
  struct Window {
    Kind kind;
    Clock::time_point from, to;
  };
  mutable std::mutex m_;
  std::vector<Window> windows_;
};

}  // namespace quorvi::media
