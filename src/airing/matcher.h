#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "airing/fingerprint.h"
#include "airing/pieceindex.h"

namespace quorvi::airing {

// One airing found in a stream. Times are seconds from the stream's first sample.
struct Airing {
  int piece = -1;  // index in the PieceIndex
  double start = 0, end = 0;
  double pieceFrom = 0, pieceTo = 0;  // the stretch of the piece that aired, seconds
  double aired = 0;                   // pieceTo - pieceFrom over the piece's length, 0..1
  double score = 0;  // share of the piece's landmarks (in the aired stretch) found, 0..100
  double speed = 1;  // >1: played fast
  int matches = 0;   // landmarks that agree
  bool complete() const { return aired >= 0.97; }
};

struct MatcherSettings {
  double minSeconds = 5.0;         // shorter stretches are not reported (shared jingles)
  int minMatches = 30;             // landmarks in agreement
  double minMatchesPerSecond = 3;  // of the stretch that aired
  double minScore = 3.0;           // percent of the stretch's landmarks
  double speedRange = 0.025;       // looked up from 1 - range to 1 + range
  double speedStep = 0.005;
  double endMarginSeconds = 1;  // waited past a piece's predicted end before deciding
  // Live, an airing is told within seconds of its end even while a longer piece sharing its
  // stretch may still be airing (that one waits only while its landmarks keep coming).
  bool live = true;
  double quietSeconds = 4;  // a piece with no new agreeing landmark for this long ended
};

// Finds registered pieces in a stream of sound, incrementally: push 8 kHz mono blocks as they
// come, airings come out a few seconds after each ends. Not thread-safe; one per stream.
class Matcher {
 public:
  explicit Matcher(std::shared_ptr<const PieceIndex> index, MatcherSettings settings = {});

  void push(const float* samples, int count, std::vector<Airing>& out);
  // Peaks already taken from the stream (kept beside a recording), up to frame `framesDone`:
  // searching an archive again for a new piece needs no sound decoded.
  void pushPeaks(const std::vector<Peak>& peaks, int64_t framesDone, std::vector<Airing>& out);
  // The stream ended: everything still open is decided.
  void finish(std::vector<Airing>& out);
  double secondsDone() const { return framesToSeconds(double(framesDone())); }
  // Peaks found so far that a caller may keep (taken by pushPeaks later); cleared by the call.
  void takeNewPeaks(std::vector<Peak>* out) {
    out->swap(kept_);
    kept_.clear();
  }
  void keepPeaks(bool keep) { keep_ = keep; }

  struct Stats {
    uint64_t lookups = 0, votes = 0, candidates = 0, evaluations = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Cell {
    int32_t count = 0;
    int32_t last = 0;
    int32_t candidate = -1;
  };
  // Votes by (piece, speed, offset bin): hundreds of thousands live at once with a large
  // library, so one flat table (open addressing) rebuilt once a second with what is kept.
  class CellTable {
   public:
    CellTable() { reset(1 << 12); }
    Cell* find(uint64_t key) {
      for (size_t i = slot(key);; i = (i + 1) & mask_) {
        if (keys_[i] == key) return &cells_[i];
        if (keys_[i] == kEmpty) return nullptr;
      }
    }
    Cell& get(uint64_t key);  // inserts an empty one; references go on the next insert
    // Rebuilt with what is kept, into the buffers of the last rebuild (no new pages).
    template <class Keep>
    void keepIf(Keep keep) {
      keys_.swap(spareKeys_);
      cells_.swap(spareCells_);
      size_t kept = 0;
      for (size_t i = 0; i < spareKeys_.size(); ++i)
        kept += spareKeys_[i] != kEmpty && keep(spareCells_[i]);
      reset(capacityFor(kept));
      for (size_t i = 0; i < spareKeys_.size(); ++i)
        if (spareKeys_[i] != kEmpty && keep(spareCells_[i])) place(spareKeys_[i], spareCells_[i]);
    }
    bool crowded() const { return 5 * used_ > 2 * keys_.size(); }

   private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    static size_t capacityFor(size_t n) {
      size_t c = 1 << 12;
      while (c < 4 * n) c *= 2;
      return c;
    }
    size_t slot(uint64_t key) const {
      return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void reset(size_t capacity);
    void place(uint64_t key, const Cell& cell);
    std::vector<uint64_t> keys_, spareKeys_;
    std::vector<Cell> cells_, spareCells_;
    size_t mask_ = 0, used_ = 0;
    int shift_ = 0;
  };
  struct Candidate {
    int piece = 0;
    int speedIdx = 0;
    double t0 = 0;  // stream frame where the piece's frame 0 falls
    int32_t lastVote = 0;
    int32_t votes = 0;
    int speedMin = 0, speedMax = 0;  // every speed guess that voted for it
    double t0Min = 0, t0Max = 0;     // and every offset
    int32_t firstVote = 0;
    int32_t second = 0;
    std::array<int32_t, 3> perSecond{};  // votes in this second and the two before
    bool steady = true;                  // its landmarks came as fast as before, at the last one
    int32_t lastSteady = 0;              // the last landmark that came while they did
    int64_t lastLook = 0;  // live, when what aired of it was last looked at while open
    bool open = true;
    double endFrame(double speed, int frames) const { return t0Max + frames / speed; }
  };
  struct Pending {
    Airing airing;
    double startFrame = 0, endFrame = 0;
    std::vector<float> hitFrames;  // stream frames of the agreeing landmarks, in order
    bool emitted = false;
  };

  void advance(int64_t picked, std::vector<Airing>& out);
  int64_t framesDone() const { return external_ >= 0 ? external_ : extractor_.framesDone(); }
  void hashNew(int64_t safeFrame);
  void vote(int piece, int speedIdx, int32_t streamFrame, int32_t pieceFrame);
  void openCandidate(int piece, int speedIdx, int64_t t0, int32_t now);
  void decide(int64_t now, bool final, std::vector<Airing>& out);
  struct Hit {
    double t0;   // stream frame of the piece's frame 0
    int32_t tp;  // the piece's frame
  };
  void evaluate(const Candidate& c, std::vector<Pending>* results);
  static size_t densest(const std::vector<Hit>& hits, size_t* from);
  bool describe(const PieceInfo& info, int piece, double speed, const std::vector<Hit>& hits,
                Pending* result);
  // Share of the piece's peaks above the bass, over the stretch (seconds of the piece), found
  // with its frame 0 at stream frame t0; -1 when it has too few there to tell.
  double peaksFound(const PieceInfo& info, double t0, double sp, double from, double to) const;
  bool alignedAboveBass(const PieceInfo& info, double t0, double sp, double from, double to) const;
  // The airing was found only from `from` seconds into the piece, and the stream had sound
  // where the piece's beginning would be.
  bool joinedLateAfterSound(double t0, double sp, double from) const;
  void trim(int64_t now);
  static bool better(const Pending& a, const Pending& b);
  // True with what aired of it in *sofar (decided as it stands, not evaluated again).
  bool endedLive(Candidate& c, int64_t now, std::vector<Pending>* sofar);
  double speed(int idx) const { return speeds_[size_t(idx)]; }
  static uint64_t cellKey(int piece, int speedIdx, int64_t bin) {
    return uint64_t(piece) << 40 | uint64_t(speedIdx) << 32 | uint32_t(int32_t(bin));
  }

  std::shared_ptr<const PieceIndex> index_;
  MatcherSettings settings_;
  std::vector<double> speeds_;
  PeakExtractor extractor_;
  std::vector<Peak> peaks_;  // the stream's recent peaks, frame order
  size_t hashed_ = 0;        // peaks_ before this index were anchors already
  std::vector<Peak> fresh_;
  std::vector<Peak> kept_;
  bool keep_ = false;
  int64_t external_ = -1;
  std::vector<Landmark> marks_;
  CellTable cells_;
  std::unordered_map<int32_t, Candidate> candidates_;
  std::unordered_multimap<int, int32_t> openByPiece_;  // piece -> its open candidates
  int64_t lastDecide_ = 0;
  int32_t nextCandidate_ = 0;
  int openVotes_ = 8;
  std::vector<Pending> pending_;
  int64_t lastTrim_ = 0;
  Stats stats_;
};

// Matches a whole file against the index, as fast as it decodes. False with the reason when
// the file cannot be read.
bool matchFile(const QString& path, std::shared_ptr<const PieceIndex> index,
               std::vector<Airing>* airings, QString* error, double* seconds = nullptr,
               MatcherSettings settings = {});

}  // namespace quorvi::airing
