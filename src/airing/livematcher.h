#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "airing/matcher.h"
#include "airing/peakstore.h"
#include "media/SoundTap.h"

namespace quorvi::airing {

// An airing on the wall clock (µs since the epoch), as the ledger keeps time.
struct WallAiring {
  Airing airing;
  int64_t startWallUs = 0, endWallUs = 0;
  qint64 pieceId = 0;  // PieceInfo::id of airing.piece in the library it was matched with
};

// Keeps a matcher's stream time on the wall clock: blocks carry the wall time of their first
// sample; a short hole (blocks dropped, a stall) is filled with silence, a long one or a jump
// back starts a new stream. Used on one thread.
class WallTimeline {
 public:
  using OnAiring = std::function<void(const WallAiring&)>;
  WallTimeline(std::shared_ptr<const PieceIndex> index, MatcherSettings settings,
               OnAiring onAiring);

  void push(const float* samples8k, int count, int64_t wallUs);
  void finish();                                           // decides what is open
  void setIndex(std::shared_ptr<const PieceIndex> index);  // from the next block on
  // The stream's peaks go to the day's peak file under root (an empty root: none kept).
  void keepPeaks(const QString& root, const QString& canal);
  // Why the peaks are not being kept (a folder or disk that refuses them); empty while they are.
  const QString& peakProblem() const { return peakWriter_.problem(); }

  static constexpr int64_t kFillUpToUs = 10'000'000;
  static constexpr int64_t kToleranceUs = 200'000;
  static constexpr int64_t kBackUpToUs = 2'000'000;

 private:
  void restart(int64_t wallUs);
  void emitAll();
  void writePeaks();
  int64_t wallAt(double seconds) const { return wallAtSample(int64_t(seconds * kSampleRate)); }
  int64_t wallAtSample(int64_t sample) const;
  int64_t wallAtFrame(int64_t frame) const { return wallAtSample(frame * kHop); }

  std::shared_ptr<const PieceIndex> index_;
  MatcherSettings settings_;
  OnAiring onAiring_;
  std::unique_ptr<Matcher> matcher_;
  int64_t anchorWallUs_ = 0;
  int64_t fed_ = 0;  // 8 kHz samples since the anchor
  std::vector<Airing> out_;
  std::vector<float> silence_;
  // Where blocks began (8 kHz samples since the anchor, wall clock): airings are put on the
  // wall clock from the nearest, so the sound card's drift against the clock never adds up.
  std::deque<std::pair<int64_t, int64_t>> marks_;
  PeakWriter peakWriter_;
  std::vector<Peak> newPeaks_;
};

// Matches a station's captured sound as it is captured. Its tap goes to the capture engine
// (Grabber::setSoundTap / CaptureEngine::setSoundTap): the capture thread only copies each
// block into the tap's bounded ring and never waits (a full ring drops the block and counts
// it); a worker thread converts, fingerprints and matches, and calls onAiring there.
class LiveMatcher {
 public:
  struct Settings {
    MatcherSettings matcher;
    int queueBlocks = 512;           // about 10 s of 20-ms blocks
    int blockBytes = 48000 * 2 * 4;  // the largest block taken: 0.5 s of 48 kHz stereo float
    // On the worker, when keeping the peaks starts failing (the reason) and when it works again
    // (empty): a search would then decode the recordings, slowly, with nothing said.
    std::function<void(const QString& problem)> onPeakProblem;
  };
  using OnAiring = std::function<void(const WallAiring&)>;

  LiveMatcher(std::shared_ptr<const PieceIndex> index, OnAiring onAiring);
  LiveMatcher(std::shared_ptr<const PieceIndex> index, OnAiring onAiring, Settings settings);
  ~LiveMatcher();  // stops the worker after it has matched what is queued
  LiveMatcher(const LiveMatcher&) = delete;
  LiveMatcher& operator=(const LiveMatcher&) = delete;

  media::SoundTap& tap() { return tap_; }
  // The same from any other thread that has sound (one producer at a time).
  bool push(const uint8_t* const* data, int samples, int format, int rate, int channels,
            int64_t wallUs) {
    return tap_.offer(data, samples, format, rate, channels, wallUs);
  }
  // A library with a piece more (or less): taken by the worker at its next block.
  void setIndex(std::shared_ptr<const PieceIndex> index);
  // Keeps the sound's peaks in the day's peak file of the channel under root (the recordings'
  // folder), from the next block on; an empty root keeps none. Any thread.
  void keepPeaks(const QString& root, const QString& canal);

  uint64_t dropped() const { return tap_.dropped(); }
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  void run();

  media::SoundTap tap_;
  OnAiring onAiring_;
  MatcherSettings matcherSettings_;
  std::function<void(const QString&)> onPeakProblem_;
  std::atomic<uint64_t> taken_{0};
  std::atomic<bool> stop_{false};
  std::mutex indexMutex_;  // the worker's side only; the capture never takes it
  std::shared_ptr<const PieceIndex> newIndex_;
  bool newTarget_ = false;
  QString peakRoot_, peakCanal_;
  std::shared_ptr<const PieceIndex> index_;
  std::thread worker_;
};

// A stretch of a station's archive: its files in order, each with the wall clock of its first
// sound (the ledger's `inicio`), and where known its end and channel (peaks kept while it was
// recorded are found by them).
struct ArchiveFile {
  QString path;
  int64_t firstWallUs = 0;
  QString canal;
  int64_t endWallUs = 0;  // 0: unknown (the next file's start, or decoded)
};

struct ArchiveSearchStats {
  int fromPeaks = 0;  // files searched in the peaks kept beside them
  int decoded = 0;    // files decoded (no peaks kept, or not for all of them)
};

// Searches recorded files again (a piece added later); airings that run across two files are
// found whole. A file whose stretch the peak files beside it cover is searched in them; the
// others are decoded. `cancel` may be set from another thread. False with the reason when a
// file cannot be read (the search goes on past it).
bool searchArchive(const std::vector<ArchiveFile>& files, std::shared_ptr<const PieceIndex> index,
                   std::vector<WallAiring>* airings, QString* error,
                   const std::atomic<bool>* cancel = nullptr, ArchiveSearchStats* stats = nullptr);

// Peak records of the sound of a file, as the live matcher keeps them, taken by decoding it.
bool decodePeaks(const QString& path, int64_t firstWallUs,
                 const std::function<void(const PeakRecord&)>& sink, QString* error);

}  // namespace quorvi::airing
