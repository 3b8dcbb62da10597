/*
 * Finds airings of the library's pieces in a station's sound and places them on the wall clock,
 * both live and when recordings are searched again. Live, the capture side only fills the tap. A
 * worker drains it, turns each block into 8 kHz mono and hands it to a WallTimeline, which feeds
 * one Matcher and records where blocks began so airings can be placed. Index and peak-file changes
 * reach the worker under a mutex and are applied between blocks. An archive search uses one
 * PeakTimeline for all files: kept peak records where they cover a file's stretch, peaks decoded
 * from the file otherwise.
 */
#include "airing/livematcher.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "airing/decode.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace quorvi::airing {

WallTimeline::WallTimeline(std::shared_ptr<const PieceIndex> index, MatcherSettings settings,
                           OnAiring onAiring)
    : index_(std::move(index)), settings_(settings), onAiring_(std::move(onAiring)) {}

// The old matcher is finished first, so its open candidates are decided and placed with the old
// marks before those are cleared.
void WallTimeline::restart(int64_t wallUs) {
  finish();
  matcher_ = std::make_unique<Matcher>(index_, settings_);
  matcher_->keepPeaks(peakWriter_.active());
  anchorWallUs_ = wallUs;
  fed_ = 0;
  marks_.clear();
}

int64_t WallTimeline::wallAtSample(int64_t sample) const {
  // The last mark at or before `sample` is the nearest block start. Example: with marks (0, W) and
  // (8000, W+1'002'000), sample 12000 gives W+1'002'000 + 4000*125 = W+1'502'000 µs.
  auto it = std::upper_bound(marks_.begin(), marks_.end(), sample,
                             [](int64_t s, const auto& m) { return s < m.first; });
  if (it == marks_.begin()) return anchorWallUs_ + sample * 1'000'000 / kSampleRate;
  --it;
  return it->second + (sample - it->first) * 1'000'000 / kSampleRate;
}

void WallTimeline::emitAll() {
  for (const Airing& a : out_)
    onAiring_({a, wallAt(a.start), wallAt(a.end), index_->piece(a.piece).id});
  out_.clear();
  // Marks older than any airing still to come.
  const int64_t keep = int64_t((index_->longestFrames() * kFrameSeconds * 1.05 + 60) * kSampleRate);
  while (marks_.size() > 2 && marks_[1].first < fed_ - keep) marks_.pop_front();
}

// Peak frames become wall times through wallAtFrame, which is the frame's first sample
// (frame*kHop).
void WallTimeline::writePeaks() {
  if (!peakWriter_.active()) return;
  matcher_->takeNewPeaks(&newPeaks_);
  peakWriter_.add(newPeaks_, std::llround(matcher_->secondsDone() / kFrameSeconds),
                  [this](int64_t f) { return wallAtFrame(f); });
}

// The matcher is finished before the peaks are written, so peaks flushed at the end reach the
// file. Airings are emitted before reset while the marks still place them.
void WallTimeline::finish() {
  if (!matcher_) return;
  matcher_->finish(out_);
  if (peakWriter_.active()) {
    writePeaks();
    peakWriter_.endStream(std::llround(matcher_->secondsDone() / kFrameSeconds),
                          [this](int64_t f) { return wallAtFrame(f); });
  }
  emitAll();
  matcher_.reset();
}

void WallTimeline::keepPeaks(const QString& root, const QString& canal) {
  // Peaks not yet written go to the old target before it changes.
  if (matcher_) writePeaks();
  const int64_t done = matcher_ ? std::llround(matcher_->secondsDone() / kFrameSeconds) : 0;
  peakWriter_.setTarget(root, canal, done, [this](int64_t f) { return wallAtFrame(f); });
  if (matcher_) matcher_->keepPeaks(peakWriter_.active());
}

void WallTimeline::setIndex(std::shared_ptr<const PieceIndex> index) {
  // What is being matched is decided with the old library (its airings name its pieces); the
  // new one starts at once.
  const bool running = matcher_ != nullptr;
  // Where the stream stands now. restart() anchors the new matcher here with fed_ at 0, so the
  // next block finds no hole.
  const int64_t at = anchorWallUs_ + fed_ * 1'000'000 / kSampleRate;
  finish();
  index_ = std::move(index);
  if (running) restart(at);
}

void WallTimeline::push(const float* samples, int count, int64_t wallUs) {
  if (!matcher_) restart(wallUs);
  // Example: a block 300 ms late (hole 300'000 µs) gets 2400 samples of silence before it. A hole
  // over 10 s, or a jump back over 2 s, starts a new stream. Anything within 200 ms either way, or
  // a smaller jump back, is fed as it stands.
  const int64_t expected = anchorWallUs_ + fed_ * 1'000'000 / kSampleRate;
  const int64_t hole = wallUs - expected;
  if (hole > kFillUpToUs || hole < -kBackUpToUs) {
    restart(wallUs);
  } else if (hole > kToleranceUs) {
    const int64_t missing = hole * kSampleRate / 1'000'000;
    silence_.assign(size_t(missing), 0.f);
    matcher_->push(silence_.data(), int(missing), out_);
    fed_ += missing;
  }
  // A new mark only when the block's wall time is more than 1 ms from where the current marks
  // place it; this keeps the deque short while still following drift.
  if (marks_.empty() || std::llabs(wallAtSample(fed_) - wallUs) > 1000)
    marks_.emplace_back(fed_, wallUs);
  matcher_->push(samples, count, out_);
  fed_ += count;
  writePeaks();
  emitAll();
}

LiveMatcher::LiveMatcher(std::shared_ptr<const PieceIndex> index, OnAiring onAiring)
    : LiveMatcher(std::move(index), std::move(onAiring), Settings{}) {}

LiveMatcher::LiveMatcher(std::shared_ptr<const PieceIndex> index, OnAiring onAiring,
                         Settings settings)
    : tap_(settings.queueBlocks, settings.blockBytes),
      onAiring_(std::move(onAiring)),
      matcherSettings_(settings.matcher),
      onPeakProblem_(std::move(settings.onPeakProblem)),
      index_(std::move(index)) {
  // Started in the body, after every member the worker reads has been built.
  worker_ = std::thread([this] { run(); });
}

LiveMatcher::~LiveMatcher() {
  // run() leaves only when the tap is empty and stop_ is set, so queued blocks are matched first.
  stop_ = true;
  if (worker_.joinable()) worker_.join();
}

void LiveMatcher::setIndex(std::shared_ptr<const PieceIndex> index) {
  std::lock_guard lk(indexMutex_);
  newIndex_ = std::move(index);
}

void LiveMatcher::keepPeaks(const QString& root, const QString& canal) {
  std::lock_guard lk(indexMutex_);
  newTarget_ = true;
  peakRoot_ = root;
  peakCanal_ = canal;
}

void LiveMatcher::run() {
  WallTimeline timeline(index_, matcherSettings_, onAiring_);
  MonoResampler resampler;
  std::vector<float> mono;
  media::SoundTap::Block b;
  QString told;  // the peak problem last told
  // onPeakProblem_ is called only when the problem changes, including when it goes back to empty.
  const auto tell = [&] {
    if (timeline.peakProblem() == told) return;
    told = timeline.peakProblem();
    if (onPeakProblem_) onPeakProblem_(told);
  };
  for (;;) {
    // With nothing queued the worker polls every 20 ms. stop_ is checked only here, after the
    // queue is drained.
    if (!tap_.front(&b)) {
      if (stop_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    {
      // Changes are taken between blocks so the timeline never changes under a push. exchange
      // clears the flag in the same step.
      std::lock_guard lk(indexMutex_);
      if (newIndex_) timeline.setIndex(std::move(newIndex_));
      newIndex_.reset();
      if (std::exchange(newTarget_, false)) timeline.keepPeaks(peakRoot_, peakCanal_);
    }
    mono.clear();
    resampler.convert(b.planes, b.samples, b.format, b.rate, b.channels, mono);
    const int64_t wall = b.wallUs;
    tap_.pop();
    taken_.fetch_add(1, std::memory_order_relaxed);
    // A block may give no mono samples yet; an empty one is not pushed, so it leaves no mark.
    if (!mono.empty()) timeline.push(mono.data(), int(mono.size()), wall);
    tell();
  }
  // Whatever is still open is decided once the loop ends.
  timeline.finish();
  tell();
}

namespace {

// The reader's side of WallTimeline: peak records on the wall clock, one matcher per stretch
// without a long hole, airings put on the wall clock from the nearest record's start.
class PeakTimeline {
 public:
  PeakTimeline(std::shared_ptr<const PieceIndex> index, WallTimeline::OnAiring onAiring)
      : index_(std::move(index)), onAiring_(std::move(onAiring)) {}

  void push(const PeakRecord& r) {
    if (!matcher_) restart(r.wallUs);
    // The hole is measured in the record's frames. Positive: frames with no peaks are skipped.
    // Negative: the record overlaps what was fed, and its first `skip` frames are dropped.
    // Example: a record starting three frames before wallAt(fed_) gets skip 3, and its frame 5
    // lands at fed_+2.
    const int64_t hole = r.wallUs - wallAt(fed_);
    int64_t skip = 0;
    if (hole > WallTimeline::kFillUpToUs || hole < -WallTimeline::kBackUpToUs) {
      restart(r.wallUs);
    } else if (hole > WallTimeline::kToleranceUs) {
      fed_ += hole / PeakRecord::kFrameUs;  // no sound: no peaks
    } else if (hole < -WallTimeline::kToleranceUs) {
      skip = -hole / PeakRecord::kFrameUs;  // searched already
      if (skip >= r.frames) return;
    }
    const int64_t base = fed_ - skip;
    if (marks_.empty() ||
        std::llabs(wallAt(fed_) - (r.wallUs + skip * PeakRecord::kFrameUs)) > 1000)
      marks_.emplace_back(fed_, r.wallUs + skip * PeakRecord::kFrameUs);
    batch_.clear();
    for (const Peak& p : r.peaks) {
      const int64_t f = base + p.frame;
      // last_ keeps peaks strictly in frame order across overlapping records, as the matcher's
      // landmarks need.
      if (p.frame < skip || f < last_) continue;
      batch_.push_back({int32_t(f), p.bin});
      last_ = f;
    }
    // The matcher is told the frames done as well as the peaks, since quiet frames bring none.
    fed_ = base + r.frames;
    matcher_->pushPeaks(batch_, fed_, out_);
    emitAll();
  }

  void finish() {
    if (!matcher_) return;
    matcher_->finish(out_);
    emitAll();
    matcher_.reset();
  }

 private:
  void restart(int64_t wallUs) {
    finish();
    matcher_ = std::make_unique<Matcher>(index_);
    fed_ = last_ = 0;
    marks_.clear();
    // The first mark is placed at once, so wallAt always has a mark to count from.
    marks_.emplace_back(0, wallUs);
  }
  int64_t wallAt(int64_t frame) const {
    auto it = std::upper_bound(marks_.begin(), marks_.end(), frame,
                               [](int64_t f, const auto& m) { return f < m.first; });
    // Frames before the first mark count back from it.
    if (it != marks_.begin()) --it;
    return it->second + (frame - it->first) * PeakRecord::kFrameUs;
  }
  int64_t wallAtSeconds(double seconds) const {
    const double frames = secondsToFrames(seconds);
    const int64_t whole = int64_t(std::floor(frames));
    // Example: 10.0 s is 312.5 frames, so wallAt(312) plus half a frame's µs.
    return wallAt(whole) + std::llround((frames - double(whole)) * double(PeakRecord::kFrameUs));
  }
  void emitAll() {
    for (const Airing& a : out_)
      onAiring_({a, wallAtSeconds(a.start), wallAtSeconds(a.end), index_->piece(a.piece).id});
    out_.clear();
    // The same reach as in WallTimeline, counted in frames.
    const int64_t keep = int64_t(index_->longestFrames() * 1.05 + secondsToFrames(60));
    while (marks_.size() > 2 && marks_[1].first < fed_ - keep) marks_.pop_front();
  }

  std::shared_ptr<const PieceIndex> index_;
  WallTimeline::OnAiring onAiring_;
  std::unique_ptr<Matcher> matcher_;
  int64_t fed_ = 0;                                // frames since the stretch began
  int64_t last_ = 0;                               // the last peak's frame: peaks go in frame order
  std::deque<std::pair<int64_t, int64_t>> marks_;  // frame, wall clock
  std::vector<Peak> batch_;
  std::vector<Airing> out_;
};

// The records of one channel's peak files beside the files being searched: a day folder's and
// the next day's (a file begun before midnight runs past it), read as they are needed.
class KeptPeaks {
 public:
  // The channel's records kept in a day folder and the next, in wall order.
  const std::vector<const PeakRecord*>& around(const QString& folder, const QString& canal,
                                               QString* error) {
    const QString name = peakFileName(canal);
    QStringList paths{QDir(folder).filePath(name)};
    if (const QString next = nextDayFolder(folder); !next.isEmpty())
      paths << QDir(next).filePath(name);
    // The same pair of files as the last call returns the cached list. The pointers stay valid
    // until a call with other paths erases a day.
    if (paths == paths_) return merged_;
    paths_ = paths;
    // Days behind the search are let go.
    for (auto it = days_.begin(); it != days_.end();)
      it = paths.contains(it->first) ? std::next(it) : days_.erase(it);
    merged_.clear();
    for (const QString& path : paths) {
      auto it = days_.find(path);
      if (it == days_.end()) {
        std::vector<PeakRecord> records;
        // An unreadable file counts as no records and stays cached, so it is not read again for
        // this pair.
        if (!readPeakFile(path, &records, error)) records.clear();
        it = days_.emplace(path, std::move(records)).first;
      }
      for (const PeakRecord& r : it->second) merged_.push_back(&r);
    }
    // stable_sort keeps records of equal wall time in file order.
    std::stable_sort(merged_.begin(), merged_.end(), [](const PeakRecord* a, const PeakRecord* b) {
      return a->wallUs < b->wallUs;
    });
    return merged_;
  }

 private:
  std::map<QString, std::vector<PeakRecord>> days_;
  QStringList paths_;
  std::vector<const PeakRecord*> merged_;
};

using RecordIt = std::vector<const PeakRecord*>::const_iterator;

// The first record that may reach into a stretch starting at wallUs (records are seconds long).
RecordIt firstReaching(const std::vector<const PeakRecord*>& records, int64_t wallUs) {
  // Records are taken to last no more than 60 s, so the search starts 60 s early.
  return std::lower_bound(records.begin(), records.end(), wallUs - 60'000'000,
                          [](const PeakRecord* r, int64_t at) { return r->wallUs < at; });
}

// Whether kept records cover [from, to) but for a little (the first sound before the matcher
// was told to keep it, a block or two dropped).
bool covers(RecordIt it, RecordIt end, int64_t from, int64_t to) {
  if (to <= from) return false;
  // `reach` is how far coverage has already been counted, so overlapping records add no time
  // twice.
  int64_t covered = 0, reach = from;
  for (; it != end && (*it)->wallUs < to; ++it) {
    const int64_t a = std::max((*it)->wallUs, reach), b = std::min((*it)->endWallUs(), to);
    if (b > a) covered += b - a;
    reach = std::max(reach, b);
  }
  const int64_t missing = (to - from) - covered;
  // Allowed gap: the larger of 2 s and 2% of the span. A 3600-s file may miss 72 s, a 60-s file 2
  // s.
  return missing <= std::max<int64_t>(2'000'000, (to - from) / 50);
}

}  // namespace

bool decodePeaks(const QString& path, int64_t firstWallUs,
                 const std::function<void(const PeakRecord&)>& sink, QString* error) {
  PeakExtractor extractor;
  std::vector<Peak> pending;
  int64_t start = 0;
  const auto emitUpTo = [&](int64_t upTo) {
    PeakRecord r;
    // Peak frames in each record count from its own start.
    r.wallUs = firstWallUs + start * PeakRecord::kFrameUs;
    r.frames = int32_t(upTo - start);
    for (const Peak& p : pending) r.peaks.push_back({int32_t(p.frame - start), p.bin});
    pending.clear();
    start = upTo;
    sink(r);
  };
  const bool read = decodeSound(
      path,
      [&](const float* s, int n) {
        extractor.push(s, n, pending);
        // A record is cut once kDefaultRecordFrames frames are done since the last one.
        if (extractor.framesDone() - start >= PeakWriter::kDefaultRecordFrames)
          emitUpTo(extractor.framesDone());
      },
      error);
  extractor.flush(pending);
  if (extractor.framesDone() > start || !pending.empty())
    emitUpTo(std::max(extractor.framesDone(), start + 1));
  return read;
}

bool searchArchive(const std::vector<ArchiveFile>& files, std::shared_ptr<const PieceIndex> index,
                   std::vector<WallAiring>* airings, QString* error,
                   const std::atomic<bool>* cancel, ArchiveSearchStats* stats) {
  // One timeline for all files, so an airing running across a file boundary is found whole.
  PeakTimeline timeline(std::move(index),
                        [airings](const WallAiring& a) { airings->push_back(a); });
  KeptPeaks kept;
  std::map<QString, int64_t> fedUpTo;  // per channel: kept records searched up to here
  bool ok = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const ArchiveFile& f = files[i];
    if (cancel && cancel->load()) break;
    int64_t end = f.endWallUs;
    // An unknown end becomes the next file's start. For the last file it stays unknown, and that
    // file is decoded.
    if (end <= f.firstWallUs && i + 1 < files.size()) end = files[i + 1].firstWallUs;
    QString why;
    const std::vector<const PeakRecord*>& records =
        kept.around(QFileInfo(f.path).absolutePath(), f.canal, &why);
    const RecordIt from = firstReaching(records, f.firstWallUs);
    if (end > f.firstWallUs && covers(from, records.end(), f.firstWallUs, end)) {
      // Per channel, so a record reaching across a file boundary is fed only once.
      int64_t& done = fedUpTo[f.canal];
      for (RecordIt it = from; it != records.end() && (*it)->wallUs < end; ++it) {
        if ((*it)->endWallUs() <= std::max(f.firstWallUs, done)) continue;
        timeline.push(**it);
        done = (*it)->endWallUs();
      }
      if (stats) ++stats->fromPeaks;
      continue;
    }
    if (stats) ++stats->decoded;
    if (!decodePeaks(
            f.path, f.firstWallUs, [&](const PeakRecord& r) { timeline.push(r); }, &why)) {
      ok = false;
      *error = QStringLiteral("%1: %2").arg(f.path, why);
    }
  }
  timeline.finish();
  return ok;
}

}  // namespace quorvi::airing
