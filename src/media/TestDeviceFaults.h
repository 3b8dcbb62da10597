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
// "peca:S:ARQUIVO" (no length): from S seconds on the device plays that file, its sound in place
// of the tone and its picture if it has one, once to its end (registered pieces on air).
class TestDeviceFaults {
 public:
  enum class Kind { Stall, Vanish, Black, Still, Silence, Loud };
  using Clock = std::chrono::steady_clock;

  static TestDeviceFaults& instance();

  void add(Kind kind, Clock::time_point from, Clock::duration length);
  void clear();
  bool active(Kind kind, Clock::time_point at = Clock::now()) const;

  struct Piece {
    QString file;
    Clock::time_point from;
  };
  void addPiece(const QString& file, Clock::time_point from);
  // The piece due at `at` that started last, if any.
  bool pieceAt(Clock::time_point at, Piece* piece) const;

  // Parses the switch's text; false (and nothing added) when it does not read.
  bool parse(const QString& text, Clock::time_point origin);

 private:
  struct Window {
    Kind kind;
    Clock::time_point from, to;
  };
  mutable std::mutex m_;
  std::vector<Window> windows_;
  std::vector<Piece> pieces_;
};

}  // namespace quorvi::media
