#pragma once

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace quorvi::airing {

// Landmark fingerprints: the sound at 8 kHz mono, a short-time spectrum every 32 ms, its
// prominent peaks, and hashes of peak pairs (anchor frequency, frequency step, time step).
// Peaks keep a fractional frequency so a stream played a little fast or slow can be looked up
// under a few speed guesses without computing its spectrum again.
constexpr int kSampleRate = 8000;
constexpr int kFftSize = 512;
constexpr int kHop = 256;
constexpr double kFrameSeconds = double(kHop) / kSampleRate;  // 0.032 s
constexpr int kBins = kFftSize / 2;

struct Peak {
  int32_t frame = 0;
  float bin = 0;  // fractional FFT bin (15.625 Hz each)
};

// A bin as stored (peak files, fingerprints, the index): in 1/64 of a bin.
inline uint16_t binTo64(float bin) {
  return uint16_t(std::clamp(std::lround(bin * 64), 0L, 65535L));
}
inline float binFrom64(uint16_t bin64) { return float(bin64) / 64.f; }

// The frames of one second, for the seconds <-> frames conversions.
inline double framesToSeconds(double frames) { return frames * kFrameSeconds; }
inline double secondsToFrames(double seconds) { return seconds / kFrameSeconds; }

// Turns sound into peaks as it comes, in blocks of any size; peaks come out in frame order,
// a few frames behind the sound (the neighbourhood a peak must dominate).
class PeakExtractor {
 public:
  PeakExtractor();
  ~PeakExtractor();
  PeakExtractor(const PeakExtractor&) = delete;
  PeakExtractor& operator=(const PeakExtractor&) = delete;

  // samples: mono, 8 kHz, about -1..1.
  void push(const float* samples, int count, std::vector<Peak>& out);
  // The last frames, with silence after them.
  void flush(std::vector<Peak>& out);
  int64_t framesDone() const { return frame_; }
  // Frames whose peaks are all out: later peaks have a frame at or after this.
  int64_t framesPicked() const { return picked_; }

 private:
  void frame(std::vector<Peak>& out);
  void pick(std::vector<Peak>& out);

  struct Fft;
  std::unique_ptr<Fft> fft_;
  std::vector<float> pending_;
  std::vector<float> window_;
  std::deque<std::vector<float>> spectra_;  // log magnitude of the last frames
  int64_t frame_ = 0;                       // frames computed
  int64_t picked_ = 0;                      // frames whose peaks are out
  float floor_ = -60.f;                     // slow level follower, dB
};

// Every peak of a whole stretch of sound.
std::vector<Peak> extractPeaks(const std::vector<float>& samples);

// Hash of one peak pair: anchor bin (8 bits), bin step (7 bits signed), frame step (6 bits).
constexpr int kHashBits = 21;
constexpr int kMaxDt = 63;
constexpr int kMinDt = 1;
constexpr int kMaxDf = 63;
constexpr int kFanOut = 5;

struct Landmark {
  uint32_t hash = 0;
  int32_t frame = 0;  // the anchor's frame
};

// Landmarks of peaks seen at speed `speed` (>1: played fast) mapped to the speed-1 piece's
// frequencies and time steps. Peaks must be in frame order. Only anchors before `anchorsBefore`
// are paired (their targets must all be known), from index `first` on.
void landmarks(const std::vector<Peak>& peaks, size_t first, size_t end, int64_t anchorsBefore,
               double speed, std::vector<Landmark>& out);
inline void landmarks(const std::vector<Peak>& peaks, double speed, std::vector<Landmark>& out) {
  landmarks(peaks, 0, peaks.size(), INT64_MAX, speed, out);
}

// Peaks kept in the catalog: frame (uint32) and bin in 1/64 (uint16), little-endian, after a
// version byte.
QByteArray packPeaks(const std::vector<Peak>& peaks);
bool unpackPeaks(const QByteArray& data, std::vector<Peak>* peaks);
constexpr int kFingerprintVersion = 1;

}  // namespace quorvi::airing
