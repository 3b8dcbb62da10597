#include "airing/matcher.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "airing/decode.h"

namespace quorvi::airing {

namespace {

// Offsets are voted for in bins of this many frames (0.128 s).
constexpr int kBinFrames = 4;
// Votes (within three neighbouring bins) that make a pair of piece and offset worth a look,
// as a share of the matches an airing needs: fewer than half of them at the speed that opened
// it is refused by the evaluation anyway.
constexpr double kOpenShare = 0.5;
// Buckets this full come from steady tones every piece has; they tell nothing.
constexpr size_t kMaxBucket = 4096;
// A stretch of the piece with no agreeing landmark longer than this ends what aired.
constexpr int kMaxGapSeconds = 4;
// How close to its first and last landmark an airing must reach to count as from the start
// and to the end.
constexpr double kEdgeSeconds = 1.5;
// Two airings over the same stretch are told apart by their landmarks in its last (or first)
// seconds, when the counts there differ by at least this many.
constexpr double kEdgeCompareSeconds = 5;
constexpr int kEdgeCompareMin = 8;
// A second at the end of a stretch with fewer hits than this share of the stretch's mean.
constexpr double kThinShare = 0.2;
const int kSecondFrames = int(std::lround(secondsToFrames(1.0)));
// Offsets this far either side of an airing's (frames: 3 s) are looked at for a rival that
// agrees nearly as well, which only repeating music does; beyond this (frames) one is another.
constexpr double kRivalFrames = 94;
constexpr double kOwnOffsetFrames = 6;
// A landmark this close (frames) to where the piece falls is its own.
constexpr double kOnCueFrames = 3;
constexpr double kRivalShare = 0.5;
// Bass and drums sit below this bin (375 Hz); a piece's voice and melody above it.
constexpr float kAboveBassBin = 24;
// A peak of the piece is found in the stream within this many frames and bins of where it falls.
constexpr double kPeakNearFrames = 1.01;
constexpr double kPeakNearBins = 1.5;
// Offsets (frames: 1.2 to 2.3 s, off any common beat) where a piece's peaks are found only by
// chance, and how many times more often they must be found at the airing's own offset.
constexpr double kChanceShifts[] = {-71, -53, -37, 37, 53, 71};
constexpr double kAlignedOverChance = 4;
// With fewer peaks above the bass in the stretch there is nothing to tell by.
constexpr int kAlignedMinPeaks = 20;
// An airing found from further into the piece than this (seconds) joined it late; if the
// stream had sound where the piece's beginning should be (peaks per second: speech has 10 or
// more, silence and gaps none), most of its peaks above the bass must be found where it aired.
constexpr double kLateJoinSeconds = 3;
constexpr double kHeadSoundPeaks = 4;
constexpr double kJoinedLateShare = 0.5;
// Votes for a piece and offset are forgotten after this long without one (frames: 8 s).
constexpr int kStaleFrames = 250;
// Live, how long past its end an airing may wait for a competing piece to be decided.
constexpr double kMostWaitSeconds = 7;
// Open candidates are looked over this often (frames): 0.26 s.
constexpr int kDecideFrames = 8;

// The first of the stream's peaks (kept in frame order) at or after frame f.
template <class It>
It firstPeakFrom(It from, It to, double f) {
  return std::lower_bound(from, to, f, [](const Peak& p, double g) { return p.frame < g; });
}

}  // namespace

Matcher::Matcher(std::shared_ptr<const PieceIndex> index, MatcherSettings settings)
    : index_(std::move(index)), settings_(settings) {
  const int n =
      settings_.speedStep > 0 ? int(std::lround(settings_.speedRange / settings_.speedStep)) : 0;
  for (int k = -n; k <= n; ++k) speeds_.push_back(1.0 + k * settings_.speedStep);
  openVotes_ = std::max(8, int(kOpenShare * settings_.minMatches));
}

void Matcher::push(const float* samples, int count, std::vector<Airing>& out) {
  fresh_.clear();
  extractor_.push(samples, count, fresh_);
  peaks_.insert(peaks_.end(), fresh_.begin(), fresh_.end());
  if (keep_) kept_.insert(kept_.end(), fresh_.begin(), fresh_.end());
  advance(extractor_.framesPicked(), out);
}

void Matcher::pushPeaks(const std::vector<Peak>& peaks, int64_t framesDone,
                        std::vector<Airing>& out) {
  peaks_.insert(peaks_.end(), peaks.begin(), peaks.end());
  external_ = framesDone;
  advance(framesDone, out);
}

void Matcher::advance(int64_t picked, std::vector<Airing>& out) {
  // An anchor is paired once every peak that may be its target is known.
  const int64_t reach = int64_t(std::ceil((kMaxDt + 1) / speeds_.front())) + 1;
  const int64_t safe = picked - reach;
  if (safe <= 0) return;
  hashNew(safe);
  decide(safe, false, out);
  trim(safe);
}

void Matcher::finish(std::vector<Airing>& out) {
  if (external_ < 0) {
    fresh_.clear();
    extractor_.flush(fresh_);
    peaks_.insert(peaks_.end(), fresh_.begin(), fresh_.end());
    if (keep_) kept_.insert(kept_.end(), fresh_.begin(), fresh_.end());
  }
  hashNew(INT64_MAX);
  decide(framesDone(), true, out);
}

void Matcher::hashNew(int64_t safeFrame) {
  size_t end = hashed_;
  while (end < peaks_.size() && peaks_[end].frame < safeFrame) ++end;
  if (end == hashed_) return;
  for (int s = 0; s < int(speeds_.size()); ++s) {
    marks_.clear();
    landmarks(peaks_, hashed_, end, safeFrame, speeds_[size_t(s)], marks_);
    for (const Landmark& m : marks_) {
      ++stats_.lookups;
      const auto bucket = index_->lookup(m.hash);
      if (bucket.size() > kMaxBucket) continue;
      for (const uint32_t e : bucket)
        vote(PieceIndex::pieceOf(e), s, m.frame, PieceIndex::frameOf(e));
    }
  }
  hashed_ = end;
}

void Matcher::vote(int piece, int speedIdx, int32_t streamFrame, int32_t pieceFrame) {
  ++stats_.votes;
  const double t0 = streamFrame - pieceFrame / speed(speedIdx);
  const int64_t bin = int64_t(std::floor(t0 / kBinFrames));
  Cell& cell = cells_.get(cellKey(piece, speedIdx, bin));
  // Votes older than this are forgotten (the table is only swept when it fills).
  const int32_t stale = streamFrame - kStaleFrames;
  if (cell.candidate < 0 && cell.last < stale) cell.count = 0;
  ++cell.count;
  cell.last = streamFrame;
  if (cell.candidate >= 0) {
    if (auto it = candidates_.find(cell.candidate); it != candidates_.end()) {
      Candidate& c = it->second;
      if (c.open) {
        c.lastVote = streamFrame;
        ++c.votes;
        const int32_t sec = streamFrame / kSecondFrames;
        // Steady over the last two seconds and the last three: a loop in the music that
        // follows can give a burst of a dozen chance votes in one second, as many as a weak
        // airing gives in two; three alone would call it steady for seconds after it ended.
        auto& per = c.perSecond;
        for (int32_t s = c.second; s < sec && s < c.second + 3; ++s) {
          per[2] = per[1];
          per[1] = per[0];
          per[0] = 0;
        }
        c.second = sec;
        // Only landmarks where the piece would be at the speed that opened it (give or take
        // what the nearest speed guess drifts by) keep it steady: music that agrees a beat
        // off (its jingle in another piece) says nothing of this airing.
        const double off = streamFrame - c.t0 - pieceFrame / speed(c.speedIdx);
        if (std::fabs(off) <= kOnCueFrames + settings_.speedStep * pieceFrame) ++per[0];
        const double seconds = std::max(3.0, double(c.lastVote - c.firstVote) / kSecondFrames);
        const double rate = c.votes / seconds;
        c.steady = per[0] + per[1] >= 0.2 * rate && per[0] + per[1] + per[2] >= 0.4 * rate;
        if (c.steady) c.lastSteady = streamFrame;
      }
      return;
    }
    cell.candidate = -1;
  }
  int total = cell.count;
  for (const int64_t near : {bin - 1, bin + 1})
    if (const Cell* n = cells_.find(cellKey(piece, speedIdx, near)); n && n->last >= stale)
      total += n->count;
  if (total >= openVotes_) openCandidate(piece, speedIdx, std::lround(t0), streamFrame);
}

void Matcher::openCandidate(int piece, int speedIdx, int64_t t0, int32_t now) {
  int32_t id = -1;
  // The same airing seen under a neighbouring speed guess or offset joins the one open.
  const auto [sameFrom, sameTo] = openByPiece_.equal_range(piece);
  for (auto it = sameFrom; it != sameTo; ++it) {
    const int32_t cid = it->second;
    Candidate& c = candidates_.at(cid);
    // Only the same offset (give or take what the speed guesses move it): a repeat of the
    // piece, or of a stretch of it, a few seconds on is an airing of its own.
    if (std::fabs(c.t0 - double(t0)) <= 2.0 * kSecondFrames) {
      id = cid;
      c.speedMin = std::min(c.speedMin, speedIdx);
      c.speedMax = std::max(c.speedMax, speedIdx);
      c.t0Min = std::min(c.t0Min, double(t0));
      c.t0Max = std::max(c.t0Max, double(t0));
      c.lastVote = now;
      break;
    }
  }
  if (id < 0) {
    id = nextCandidate_++;
    Candidate c;
    c.piece = piece;
    c.speedIdx = c.speedMin = c.speedMax = speedIdx;
    c.t0 = c.t0Min = c.t0Max = double(t0);
    c.lastVote = c.firstVote = c.lastSteady = now;
    c.second = now / kSecondFrames;
    candidates_.emplace(id, c);
    openByPiece_.emplace(piece, id);
    ++stats_.candidates;
  }
  const int64_t bin = t0 >= 0 ? t0 / kBinFrames : (t0 - kBinFrames + 1) / kBinFrames;
  for (int64_t b = bin - 2; b <= bin + 2; ++b)
    cells_.get(cellKey(piece, speedIdx, b)).candidate = id;
}

void Matcher::evaluate(const Candidate& c, std::vector<Pending>* results) {
  ++stats_.evaluations;
  const PieceInfo& info = index_->piece(c.piece);
  // Hits of the piece at every speed guess near the candidate's, in offset order.
  std::vector<Hit> best, bestWide;
  int bestSpeed = c.speedIdx;
  size_t bestCount = 0;
  const int lastSpeed = int(speeds_.size()) - 1;
  // The speed that opened it first: most chance coincidences end there, cheaply.
  std::vector<int> order{c.speedIdx};
  for (int s = std::max(0, c.speedMin - 1); s <= std::min(lastSpeed, c.speedMax + 1); ++s)
    if (s != c.speedIdx) order.push_back(s);
  for (const int s : order) {
    const double sp = speed(s);
    const double lo = c.t0Min - kRivalFrames - 2 * kSecondFrames;
    const double hi = c.t0Max + info.frames / sp + kRivalFrames + 2 * kSecondFrames;
    const auto first = firstPeakFrom(peaks_.begin(), peaks_.end(), lo);
    const auto last = firstPeakFrom(first, peaks_.end(), hi);
    marks_.clear();
    landmarks(peaks_, size_t(first - peaks_.begin()), size_t(last - peaks_.begin()), int64_t(hi),
              sp, marks_);
    std::vector<Hit> hits, wide;
    for (const Landmark& m : marks_) {
      for (const uint32_t e : index_->lookup(m.hash, c.piece)) {
        const int32_t tp = PieceIndex::frameOf(e);
        const double t0 = m.frame - tp / sp;
        if (t0 >= c.t0Min - 24 && t0 <= c.t0Max + 24) hits.push_back({t0, tp});
        if (t0 >= c.t0Min - kRivalFrames && t0 <= c.t0Max + kRivalFrames) wide.push_back({t0, tp});
      }
    }
    const auto byOffset = [](const Hit& a, const Hit& b) { return a.t0 < b.t0; };
    std::sort(hits.begin(), hits.end(), byOffset);
    std::sort(wide.begin(), wide.end(), byOffset);
    const size_t count = densest(hits, nullptr);
    if (s == c.speedIdx && count < size_t(settings_.minMatches) / 2) return;
    if (count > bestCount) {
      bestCount = count;
      best.swap(hits);
      bestWide.swap(wide);
      bestSpeed = s;
    }
  }
  // Each offset many hits agree on is an airing of its own (the piece aired twice close
  // together, or a stretch of it that repeats); overlapping ones are settled later.
  for (int k = 0; k < 4; ++k) {
    size_t from = 0;
    if (densest(best, &from) < size_t(settings_.minMatches)) break;
    const double centre = best[from].t0 + 1.5;
    std::vector<Hit> cluster, rest;
    for (const Hit& h : best) {
      if (std::fabs(h.t0 - centre) <= 2.0)
        cluster.push_back(h);
      else if (std::fabs(h.t0 - centre) > kSecondFrames)
        rest.push_back(h);
    }
    best.swap(rest);
    // Music that repeats (the same drum loop at the same tempo) agrees nearly as well a beat
    // or two either side; an airing agrees at one offset.
    std::vector<Hit> others;
    for (const Hit& h : bestWide)
      if (std::fabs(h.t0 - centre) > kOwnOffsetFrames) others.push_back(h);
    if (double(densest(others, nullptr)) > kRivalShare * double(cluster.size())) continue;
    Pending p;
    if (describe(info, c.piece, speed(bestSpeed), cluster, &p)) results->push_back(p);
  }
}

size_t Matcher::densest(const std::vector<Hit>& hits, size_t* from) {
  // The 3-frame window of offsets holding the most hits (hits in offset order).
  size_t bestFrom = 0, bestCount = 0;
  for (size_t i = 0, j = 0; i < hits.size(); ++i) {
    while (hits[j].t0 < hits[i].t0 - 3.0) ++j;
    if (i - j + 1 > bestCount) {
      bestCount = i - j + 1;
      bestFrom = j;
    }
  }
  if (from) *from = bestFrom;
  return bestCount;
}

bool Matcher::describe(const PieceInfo& info, int piece, double sp, const std::vector<Hit>& best,
                       Pending* result) {
  if (int(best.size()) < settings_.minMatches) return false;
  std::vector<double> offsets;
  for (const Hit& h : best) offsets.push_back(h.t0);
  std::nth_element(offsets.begin(), offsets.begin() + long(offsets.size() / 2), offsets.end());
  const double t0 = offsets[offsets.size() / 2];

  // The longest stretch of the piece with agreeing landmarks and no long hole.
  const int seconds = int(info.landmarksPerSecond.size());
  std::vector<int> perSecond(size_t(seconds), 0);
  for (const Hit& h : best) ++perSecond[size_t(std::min(seconds - 1, int(framesToSeconds(h.tp))))];
  int runFrom = -1, runTo = -1, runHits = 0;
  for (int i = 0; i < seconds;) {
    if (!perSecond[size_t(i)]) {
      ++i;
      continue;
    }
    int j = i, hits = 0, last = i;
    while (j < seconds && j - last <= kMaxGapSeconds) {
      if (perSecond[size_t(j)]) {
        hits += perSecond[size_t(j)];
        last = j;
      }
      ++j;
    }
    if (hits > runHits) {
      runHits = hits;
      runFrom = i;
      runTo = last;
    }
    i = last + 1;
  }
  // A few chance hits at either end (music going on after a jingle two pieces share) do not
  // make the stretch longer: ends found much less well than the stretch as a whole (against
  // what the piece holds there) are left out.
  int runExpected = 0;
  for (int i = runFrom; i <= runTo; ++i) runExpected += info.landmarksPerSecond[size_t(i)];
  const double found = double(runHits) / std::max(1, runExpected);
  const auto thin = [&](int i) {
    return perSecond[size_t(i)] < kThinShare * found * info.landmarksPerSecond[size_t(i)];
  };
  while (runTo > runFrom && thin(runTo)) {
    runHits -= perSecond[size_t(runTo)];
    do --runTo;
    while (runTo > runFrom && !perSecond[size_t(runTo)]);
  }
  while (runFrom < runTo && thin(runFrom)) {
    runHits -= perSecond[size_t(runFrom)];
    do ++runFrom;
    while (runFrom < runTo && !perSecond[size_t(runFrom)]);
  }
  if (runHits < settings_.minMatches) return false;
  int32_t firstTp = INT32_MAX, lastTp = 0;
  result->hitFrames.clear();
  for (const Hit& h : best) {
    const int sec = int(framesToSeconds(h.tp));
    if (sec < runFrom || sec > runTo) continue;
    firstTp = std::min(firstTp, h.tp);
    lastTp = std::max(lastTp, h.tp);
    result->hitFrames.push_back(float(t0 + h.tp / sp));
  }
  std::sort(result->hitFrames.begin(), result->hitFrames.end());
  const double length = info.seconds();
  double from = framesToSeconds(firstTp), to = framesToSeconds(lastTp) + 0.5;
  if (firstTp <= info.firstAnchor + secondsToFrames(kEdgeSeconds)) from = 0;
  if (lastTp >= info.lastAnchor - secondsToFrames(kEdgeSeconds)) to = length;
  to = std::min(to, length);
  if (to - from < std::min(settings_.minSeconds, 0.9 * length)) return false;
  int expected = 0;
  for (int i = int(from); i < std::min(seconds, int(std::ceil(to))); ++i)
    expected += info.landmarksPerSecond[size_t(i)];
  const double score = std::min(100.0, 100.0 * runHits / std::max(1, expected));
  if (score < settings_.minScore || runHits < settings_.minMatchesPerSecond * (to - from))
    return false;
  if (!alignedAboveBass(info, t0, sp, from, to)) return false;

  Airing& a = result->airing;
  a.piece = piece;
  a.pieceFrom = from;
  a.pieceTo = to;
  a.aired = length > 0 ? (to - from) / length : 0;
  a.score = score;
  a.speed = sp;
  a.matches = runHits;
  result->startFrame = t0 + secondsToFrames(from) / sp;
  result->endFrame = t0 + secondsToFrames(to) / sp;
  a.start = framesToSeconds(result->startFrame);
  a.end = framesToSeconds(result->endFrame);
  return true;
}

double Matcher::peaksFound(const PieceInfo& info, double t0, double sp, double from,
                           double to) const {
  // The piece's peaks in the stretch, above the bass, found in the stream where they would fall
  // with the piece's frame 0 at stream frame t0.
  const int32_t first = int32_t(std::floor(secondsToFrames(from)));
  const int32_t last = int32_t(std::ceil(secondsToFrames(to)));
  auto it = peaks_.begin();
  int total = 0, found = 0;
  const auto firstPeak =
      std::lower_bound(info.peaks.begin(), info.peaks.end(), first,
                       [](const PiecePeak& q, int32_t f) { return q.frame < f; });
  for (auto q = firstPeak; q != info.peaks.end() && q->frame <= last; ++q) {
    const float bin = binFrom64(q->bin64);
    if (bin < kAboveBassBin) continue;
    ++total;
    const double at = t0 + q->frame / sp, want = bin * sp;
    it = firstPeakFrom(it, peaks_.end(), at - kPeakNearFrames);
    for (auto k = it; k != peaks_.end() && k->frame <= at + kPeakNearFrames; ++k)
      if (std::fabs(k->bin - want) <= kPeakNearBins) {
        ++found;
        break;
      }
  }
  return total >= kAlignedMinPeaks ? double(found) / total : -1;
}

bool Matcher::alignedAboveBass(const PieceInfo& info, double t0, double sp, double from,
                               double to) const {
  // Bass and drums at a like tempo and key line up with many a piece's bed for long stretches;
  // what the piece has above them (its voice, its melody) lines up only where it aired. Its
  // peaks there are found far more often at the airing's offset than a second or two off it.
  // Spots air from their beginning. Part of a piece after other sound, where its beginning is
  // not, is what a bed sharing its chords gives; a piece joined late on air must show most of
  // what it has above them (and a stretch too thin to tell by is not one).
  const double aligned = peaksFound(info, t0, sp, from, to);
  const bool late = joinedLateAfterSound(t0, sp, from);
  if (aligned < 0) return !late;
  double chance = 0;
  for (const double shift : kChanceShifts)
    chance = std::max(chance, peaksFound(info, t0 + shift, sp, from, to));
  return aligned >= kAlignedOverChance * chance && (!late || aligned >= kJoinedLateShare);
}

bool Matcher::joinedLateAfterSound(double t0, double sp, double from) const {
  // The head not found, where the stream has it (not before the stream began): silence or a
  // gap there is no evidence against the piece.
  const double begin = std::max(0.0, t0), end = t0 + secondsToFrames(from - 0.5) / sp;
  if (end - begin < secondsToFrames(kLateJoinSeconds)) return false;
  const auto headFirst = firstPeakFrom(peaks_.begin(), peaks_.end(), begin);
  const auto headEnd = firstPeakFrom(headFirst, peaks_.end(), end);
  return double(headEnd - headFirst) >= kHeadSoundPeaks * framesToSeconds(end - begin);
}

namespace {

int hitsBetween(const std::vector<float>& frames, double from, double to) {
  return int(std::lower_bound(frames.begin(), frames.end(), to) -
             std::lower_bound(frames.begin(), frames.end(), from));
}

}  // namespace

bool Matcher::endedLive(Candidate& c, int64_t now, std::vector<Pending>* sofar) {
  // Live, a piece cut short may be held open to its predicted end by a few landmarks a
  // second from music that repeats (its own bed in what airs next): once they have come
  // that thinly for as long as silence would end it, what aired of it so far is looked at,
  // and if that ended as long ago, so did the airing. Its own music coming on again later
  // (its closing seconds, on cue, in what airs next) does not stop the looking: once looked
  // at, it is looked at every second until it ends.
  const double quiet = secondsToFrames(settings_.quietSeconds);
  const bool lookedAt = c.lastLook > 0;
  if (!settings_.live || (!lookedAt && now <= c.lastSteady + quiet) ||
      now - c.lastLook < kSecondFrames)
    return false;
  c.lastLook = now;
  sofar->clear();
  evaluate(c, sofar);
  return std::none_of(sofar->begin(), sofar->end(),
                      [&](const Pending& p) { return p.endFrame > now - quiet; });
}

bool Matcher::better(const Pending& pa, const Pending& pb) {
  const Airing &a = pa.airing, &b = pb.airing;
  const double la = a.end - a.start, lb = b.end - b.start;
  if (std::fabs(la - lb) > 1.0) return la > lb;
  // Over the same stretch, the piece whose own landmarks are there where the two differ: a
  // 30-s piece cut at 15 s and its 15-s cut-down share all but what each says last, so over
  // the whole stretch they come out nearly even; at its end or its start one of them is clear.
  const double from = std::max(pa.startFrame, pb.startFrame);
  const double to = std::min(pa.endFrame, pb.endFrame);
  const double edge = secondsToFrames(kEdgeCompareSeconds);
  for (const auto& [f, t] : {std::pair{to - edge, to}, std::pair{from, from + edge}}) {
    const int na = hitsBetween(pa.hitFrames, f, t), nb = hitsBetween(pb.hitFrames, f, t);
    if (std::abs(na - nb) >= kEdgeCompareMin && std::abs(na - nb) > 0.25 * std::max(na, nb))
      return na > nb;
  }
  if (std::abs(a.matches - b.matches) > 0.1 * std::max(a.matches, b.matches))
    return a.matches > b.matches;
  if (std::fabs(a.aired - b.aired) > 0.05) return a.aired > b.aired;
  return a.score > b.score;
}

namespace {

bool overlapping(const Airing& a, const Airing& b) {
  const double common = std::min(a.end, b.end) - std::max(a.start, b.start);
  return common > 0.5 * std::min(a.end - a.start, b.end - b.start);
}

}  // namespace

void Matcher::decide(int64_t now, bool final, std::vector<Airing>& out) {
  // A few times a second is soon enough, and spares a pass over every open candidate per block.
  if (!final && now - lastDecide_ < kDecideFrames) return;
  lastDecide_ = now;
  const double margin = secondsToFrames(settings_.endMarginSeconds);
  const double quiet = secondsToFrames(settings_.quietSeconds);
  std::vector<int32_t> closing;
  std::map<int32_t, std::vector<Pending>> ended;  // closed by endedLive, already evaluated
  std::vector<Pending> sofar;
  for (auto it = openByPiece_.begin(); it != openByPiece_.end();) {
    Candidate& c = candidates_.at(it->second);
    const int frames = index_->piece(c.piece).frames;
    if (!final && now <= c.endFrame(speed(c.speedMax), frames) + margin &&
        now <= c.lastVote + quiet) {
      if (!endedLive(c, now, &sofar)) {
        ++it;
        continue;
      }
      ended[it->second] = std::move(sofar);
    }
    c.open = false;
    closing.push_back(it->second);
    it = openByPiece_.erase(it);
  }
  // In the order they opened, so ties are settled the same way whatever the table's order.
  std::sort(closing.begin(), closing.end());
  for (const int32_t id : closing) {
    if (auto e = ended.find(id); e != ended.end())
      pending_.insert(pending_.end(), e->second.begin(), e->second.end());
    else
      evaluate(candidates_.at(id), &pending_);
  }
  const double hold = kSecondFrames;
  for (size_t i = 0; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    if (p.emitted) continue;
    if (!final) {
      if (now <= p.endFrame + hold) continue;
      // A piece still airing over the same stretch (a full version going on past its
      // cut-down) may beat this one: it is waited for while it has weight and its landmarks
      // still come as fast as they did (not a few chance ones from a loop in the music).
      bool waiting = false;
      std::vector<int32_t> rivals;
      for (const auto& [piece, id] : openByPiece_) {
        const Candidate& c = candidates_.at(id);
        if (c.votes < settings_.minMatches) continue;
        const double a = std::max(c.t0Min, p.startFrame);
        const double b =
            std::min(c.endFrame(speed(c.speedMax), index_->piece(c.piece).frames), p.endFrame);
        const double cEnd = c.endFrame(speed(c.speedMax), index_->piece(c.piece).frames);
        const bool toItsEnd = c.lastVote >= cEnd - 3.0 * kSecondFrames;  // decided any moment
        // One that fell quiet as this one ended (a full version cut short where its cut-down
        // ends) is decided once quiet long enough (looked at once a second after that).
        const bool stoppedHere = now <= c.lastSteady + quiet + 1.5 * kSecondFrames;
        // None is waited for past the time an airing must be told in: a bed that goes on
        // agreeing with the programme after it would hold this one as long as it does.
        const bool mayWait = now <= p.endFrame + kMostWaitSeconds * kSecondFrames;
        if (b - a <= 0.5 * (p.endFrame - p.startFrame)) continue;
        if (!settings_.live || (mayWait && (c.steady || toItsEnd || stoppedHere ||
                                            now <= p.endFrame + 2.0 * kSecondFrames))) {
          waiting = true;
          break;
        }
        rivals.push_back(id);
      }
      if (waiting) continue;
      // Ones still open over the same stretch that were not waited for any longer are judged
      // on what has aired of them so far: a full version cut short where its cut-down ends,
      // held open by its music repeating, is already the longer one.
      std::vector<Pending> sofar;
      for (const int32_t id : rivals) evaluate(candidates_.at(id), &sofar);
      if (std::any_of(sofar.begin(), sofar.end(), [&](const Pending& q) {
            return overlapping(p.airing, q.airing) && better(q, p);
          })) {
        pending_.erase(pending_.begin() + long(i));
        --i;
        continue;
      }
    }
    bool beaten = false;
    // Of two overlapping airings the better one stays; of two as good, the one decided first.
    for (size_t j = 0; j < pending_.size() && !beaten; ++j)
      beaten =
          j != i && overlapping(p.airing, pending_[j].airing) &&
          (better(pending_[j], p) || (!better(p, pending_[j]) && (pending_[j].emitted || j < i)));
    if (beaten) {
      pending_.erase(pending_.begin() + long(i));
      --i;
      continue;
    }
    p.emitted = true;
    out.push_back(p.airing);
  }
  // Emitted airings stay a while to stand against weaker ones decided later.
  const double keep = index_->longestFrames() + 30.0 * kSecondFrames;
  std::erase_if(pending_, [&](const Pending& p) { return p.emitted && p.endFrame < now - keep; });
}

void Matcher::CellTable::reset(size_t capacity) {
  keys_.assign(capacity, kEmpty);
  cells_.assign(capacity, Cell{});
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);
  used_ = 0;
}

void Matcher::CellTable::place(uint64_t key, const Cell& cell) {
  size_t i = slot(key);
  while (keys_[i] != kEmpty) i = (i + 1) & mask_;
  keys_[i] = key;
  cells_[i] = cell;
  ++used_;
}

Matcher::Cell& Matcher::CellTable::get(uint64_t key) {
  for (size_t i = slot(key);; i = (i + 1) & mask_) {
    if (keys_[i] == key) return cells_[i];
    if (keys_[i] == kEmpty) break;
  }
  if (2 * (used_ + 1) > keys_.size()) keepIf([](const Cell&) { return true; });
  size_t i = slot(key);
  while (keys_[i] != kEmpty) i = (i + 1) & mask_;
  keys_[i] = key;
  cells_[i] = Cell{};
  ++used_;
  return cells_[i];
}

void Matcher::trim(int64_t now) {
  if (now - lastTrim_ < kSecondFrames) return;
  lastTrim_ = now;
  const int32_t stale = int32_t(now - kStaleFrames);
  const double longest = index_->longestFrames() / speeds_.front();
  std::erase_if(candidates_, [&](const auto& kv) {
    const Candidate& c = kv.second;
    return !c.open && c.t0 + longest + 20.0 * kSecondFrames < now;
  });
  if (cells_.crowded())
    cells_.keepIf([&](const Cell& c) {
      return c.last >= stale || (c.candidate >= 0 && candidates_.count(c.candidate));
    });
  // Peaks are kept as long as an open candidate or the longest piece may need them again.
  double keepFrom = now - longest - 4.0 * kSecondFrames;
  for (const auto& [piece, id] : openByPiece_)
    keepFrom = std::min(keepFrom, candidates_.at(id).t0Min - 3.0 * kSecondFrames);
  const auto cut = firstPeakFrom(peaks_.begin(), peaks_.begin() + long(hashed_), keepFrom);
  if (cut - peaks_.begin() > 4096) {
    hashed_ -= size_t(cut - peaks_.begin());
    peaks_.erase(peaks_.begin(), cut);
  }
}

bool matchFile(const QString& path, std::shared_ptr<const PieceIndex> index,
               std::vector<Airing>* airings, QString* error, double* seconds,
               MatcherSettings settings) {
  settings.live = false;  // nobody waits: every overlap is settled before an airing is told
  Matcher matcher(std::move(index), settings);
  airings->clear();
  const bool ok = decodeSound(
      path, [&](const float* s, int n) { matcher.push(s, n, *airings); }, error);
  if (!ok) return false;
  matcher.finish(*airings);
  std::sort(airings->begin(), airings->end(),
            [](const Airing& a, const Airing& b) { return a.start < b.start; });
  if (seconds) *seconds = matcher.secondsDone();
  return true;
}

}  // namespace quorvi::airing
