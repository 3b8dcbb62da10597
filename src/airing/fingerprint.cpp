/*
 * Turns mono sound into a sparse fingerprint of spectral peaks and then into landmark hashes.
 * PeakExtractor windows the samples with a Hann window in kFftSize frames every kHop samples,
 * keeps each frame's dB spectrum plus a running level floor, and picks up to three peaks in a
 * frame once kNearFrames later frames exist to compare against. flush pads with silence so the
 * last real frames are picked too. landmarks pairs each anchor peak with later peaks, at a given
 * speed, into 32-bit hashes. packPeaks and unpackPeaks store peaks as a version byte followed by
 * six little-endian bytes each.
 */
#include "airing/fingerprint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace quorvi::airing {

namespace {

// A peak must be the highest within this many frames and bins around it.
constexpr int kNearFrames = 4;
// With kNearFrames, a peak must beat a neighbourhood of 9 frames by 13 bins.
constexpr int kNearBins = 6;
// Bins kept: about 100 Hz to 3.6 kHz, what every codec and speaker keeps.
constexpr int kLowBin = 6;
// Bins from kLowBin up to, but not including, kHighBin are searched for peaks.
constexpr int kHighBin = 232;
constexpr int kPeaksPerFrame = 3;
// Below this (dB re full scale) there is nothing to hear, only dither and codec noise.
constexpr float kQuietDb = -72.f;
// A peak must stand this far above the recent level, so steady noise gives few peaks.
constexpr float kAboveFloorDb = 12.f;

}  // namespace

// A complex FFT of kFftSize points with unit scale; the real samples go in with zero imaginary
// parts.
struct PeakExtractor::Fft {
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  AVComplexFloat* in = nullptr;
  AVComplexFloat* out = nullptr;
  Fft() {
    float scale = 1.f;
    av_tx_init(&ctx, &fn, AV_TX_FLOAT_FFT, 0, kFftSize, &scale, 0);
    in = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * kFftSize));
    out = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * kFftSize));
  }
  ~Fft() {
    av_tx_uninit(&ctx);
    av_free(in);
    av_free(out);
  }
};

PeakExtractor::PeakExtractor() : fft_(std::make_unique<Fft>()), window_(kFftSize) {
  // Hann, scaled so a full-scale sine reads 0 dB.
  double sum = 0;
  for (int i = 0; i < kFftSize; ++i) {
    window_[i] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / kFftSize));
    sum += window_[i];
  }
  // Normalising by 2/sum makes a unit-amplitude sine on a bin give a magnitude of
  // (1/2)·sum·(2/sum) = 1, which is 0 dB.
  for (float& w : window_) w = float(w * 2.0 / sum);
}

PeakExtractor::~PeakExtractor() = default;

void PeakExtractor::push(const float* samples, int count, std::vector<Peak>& out) {
  pending_.insert(pending_.end(), samples, samples + count);
  size_t used = 0;
  // Frames overlap: each takes kFftSize samples but the start advances by only kHop.
  while (pending_.size() - used >= size_t(kFftSize)) {
    for (int i = 0; i < kFftSize; ++i) fft_->in[i] = {pending_[used + i] * window_[i], 0.f};
    used += kHop;
    frame(out);
  }
  // The unused tail stays pending for the next push.
  pending_.erase(pending_.begin(), pending_.begin() + long(used));
}

void PeakExtractor::flush(std::vector<Peak>& out) {
  std::vector<float> silence(kFftSize, 0.f);
  // Silence is pushed until kNearFrames+1 more frames exist, so the last real frames get their
  // lookahead and are picked.
  const int64_t wanted = frame_ + kNearFrames + 1;
  while (frame_ < wanted) push(silence.data(), kHop, out);
}

void PeakExtractor::frame(std::vector<Peak>& out) {
  fft_->fn(fft_->ctx, fft_->out, fft_->in, sizeof(AVComplexFloat));
  std::vector<float> db(kBins);
  float sum = 0;
  for (int b = 0; b < kBins; ++b) {
    const float re = fft_->out[b].re, im = fft_->out[b].im;
    // The 1e-12 keeps log10 finite; a silent bin reads −120 dB.
    db[b] = 10.f * std::log10(re * re + im * im + 1e-12f);
    if (b >= kLowBin && b < kHighBin) sum += db[b];
  }
  // The level floor follows the frames' mean quickly down and slowly up.
  const float mean = sum / float(kHighBin - kLowBin);
  // The floor drops at once to a lower mean but rises by 5% of the gap: a floor of −60 with a mean
  // of −40 becomes −59.
  floor_ = mean < floor_ ? mean : floor_ + 0.05f * (mean - floor_);
  db.push_back(floor_);  // kept with the spectrum it belongs to
  spectra_.push_back(std::move(db));
  ++frame_;
  while (frame_ - picked_ > kNearFrames) pick(out);
  while (int64_t(spectra_.size()) > 2 * kNearFrames + 1) spectra_.pop_front();
}

void PeakExtractor::pick(std::vector<Peak>& out) {
  // spectra_ holds frames [frame_ - size, frame_); the one picked is `picked_`.
  const int64_t first = frame_ - int64_t(spectra_.size());
  const int idx = int(picked_ - first);
  const std::vector<float>& s = spectra_[size_t(idx)];
  const float floor = s[kBins];
  struct Candidate {
    float db, bin;
  };
  Candidate best[kPeaksPerFrame];
  int found = 0;
  const int from = std::max(0, idx - kNearFrames);
  const int to = std::min(int(spectra_.size()) - 1, idx + kNearFrames);
  for (int b = kLowBin; b < kHighBin; ++b) {
    const float v = s[b];
    // A bin must be loud enough, stand above the floor and be a local maximum; a flat top is kept
    // only at its leftmost bin.
    if (v < kQuietDb || v < floor + kAboveFloorDb || v <= s[b - 1] || v < s[b + 1]) continue;
    bool top = true;
    for (int f = from; f <= to && top; ++f) {
      const std::vector<float>& o = spectra_[size_t(f)];
      for (int k = std::max(0, b - kNearBins); k <= std::min(kBins - 1, b + kNearBins); ++k) {
        // Ties go to the earlier frame, then the lower bin, so equal values yield only one peak.
        if (o[k] > v || (o[k] == v && (f < idx || (f == idx && k < b)))) {
          top = false;
          break;
        }
      }
    }
    if (!top) continue;
    // Parabolic interpolation of the peak's true frequency.
    const float l = s[b - 1], r = s[b + 1];
    const float d = l - 2 * v + r;
    // The vertex of the parabola through three bins, used only when it is concave: l=−10, v=−4,
    // r=−6 gives d=−8 and a shift of +0.25 toward the louder right neighbour.
    const float shift = d < 0 ? 0.5f * (l - r) / d : 0.f;
    const Candidate c{v, float(b) + std::clamp(shift, -0.5f, 0.5f)};
    if (found < kPeaksPerFrame) {
      best[found++] = c;
    } else {
      auto weakest = std::min_element(
          best, best + found, [](const Candidate& a, const Candidate& z) { return a.db < z.db; });
      // Once three are held, a louder candidate replaces the weakest, so the three strongest are
      // kept.
      if (weakest->db < c.db) *weakest = c;
    }
  }
  // Out in frequency order (an insertion sort: three at most).
  for (int i = 1; i < found; ++i)
    for (int k = i; k > 0 && best[k].bin < best[k - 1].bin; --k) std::swap(best[k], best[k - 1]);
  for (int i = 0; i < found; ++i) out.push_back({int32_t(picked_), best[i].bin});
  ++picked_;
}

std::vector<Peak> extractPeaks(const std::vector<float>& samples) {
  PeakExtractor extractor;
  std::vector<Peak> peaks;
  extractor.push(samples.data(), int(samples.size()), peaks);
  extractor.flush(peaks);
  return peaks;
}

void landmarks(const std::vector<Peak>& peaks, size_t first, size_t end, int64_t anchorsBefore,
               double speed, std::vector<Landmark>& out) {
  // Bins are divided by speed and frame gaps multiplied by it, mapping sound played at that speed
  // back to the normal scale.
  const double inv = 1.0 / speed;
  for (size_t i = first; i < end; ++i) {
    const Peak& a = peaks[i];
    // The loops stop at the first peak out of range, relying on peaks being in frame order.
    if (a.frame >= anchorsBefore) break;
    const long fa = std::lround(a.bin * inv);
    // The anchor's bin must fit the hash's top 8 bits.
    if (fa < 0 || fa > 255) continue;
    int made = 0;
    // Targets may lie past `end`; only anchors are limited to [first, end).
    for (size_t j = i + 1; j < peaks.size() && made < kFanOut; ++j) {
      const Peak& t = peaks[j];
      const long dt = std::lround((t.frame - a.frame) * speed);
      if (dt > kMaxDt) break;
      if (dt < kMinDt) continue;
      const long df = std::lround(t.bin * inv) - fa;
      if (df < -kMaxDf || df > kMaxDf) continue;
      // Hash layout: anchor bin shifted left 13, df+64 in bits 6–12, dt in the low bits; fa=100,
      // df=−3, dt=10 gives 819200+3904+10 = 823114.
      out.push_back({uint32_t(fa) << 13 | uint32_t(df + 64) << 6 | uint32_t(dt), a.frame});
      ++made;
    }
  }
}

QByteArray packPeaks(const std::vector<Peak>& peaks) {
  QByteArray data;
  data.reserve(int(1 + peaks.size() * 6));
  // A version byte, then per peak the frame as four bytes and binTo64's bin as two, lowest byte
  // first.
  data.append(char(kFingerprintVersion));
  for (const Peak& p : peaks) {
    const uint32_t f = uint32_t(p.frame);
    const uint16_t b = binTo64(p.bin);
    const char bytes[6] = {char(f & 0xff),         char((f >> 8) & 0xff), char((f >> 16) & 0xff),
                           char((f >> 24) & 0xff), char(b & 0xff),        char(b >> 8)};
    data.append(bytes, 6);
  }
  return data;
}

bool unpackPeaks(const QByteArray& data, std::vector<Peak>* peaks) {
  peaks->clear();
  // Refuses empty data, another version, or a length that is not 1 plus a multiple of 6, leaving
  // the list empty.
  if (data.isEmpty() || data[0] != char(kFingerprintVersion) || (data.size() - 1) % 6 != 0)
    return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data.constData()) + 1;
  const int n = int((data.size() - 1) / 6);
  peaks->reserve(size_t(n));
  for (int i = 0; i < n; ++i, p += 6) {
    const uint32_t f =
        uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    const uint16_t b = uint16_t(p[4] | p[5] << 8);
    peaks->push_back({int32_t(f), binFrom64(b)});
  }
  return true;
}

}  // namespace quorvi::airing
