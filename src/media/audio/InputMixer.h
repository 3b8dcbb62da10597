#pragma once

#include <atomic>

#include "media/FfmpegPtr.h"

namespace quorvi::media {

// Level, balance and mono of the captured sound, applied once before meters, recorder and
// stream see it. Setters may be called from any thread; apply() runs on the audio thread.
//
// Level rule: gain = level / 32768, so the setup's 32000 is about unity and 65535 about +6 dB;
// level 0 means "never set" and is unity too, because a profile without the key hands the
// recorder 0 and a fresh install must record audible sound. Level 1 (-90 dB) is the quietest.
class InputMixer {
 public:
  static constexpr int kUnityLevel = 32768;

  void setLevel(int level) { level_ = level; }
  void setBalance(int balance) { balance_ = balance; }
  void setMono(bool mono) { mono_ = mono; }

  // A processed copy of `in`, or null when the settings leave the sound as it is.
  FramePtr apply(const AVFrame* in) const;

  struct Gains {
    double left = 1.0, right = 1.0;  // the first two channels; any others take `level`
    double level = 1.0;
    bool mono = false;
    bool unity() const { return left == 1.0 && right == 1.0 && level == 1.0 && !mono; }
  };
  static Gains gains(int level, int balance, bool mono);

 private:
  std::atomic<int> level_{0}, balance_{0};
  std::atomic<bool> mono_{false};
};

}  // namespace quorvi::media
