#include "airing/livematcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "airing/decode.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace quorvi::airing {

WallTimeline::WallTimeline(std::shared_ptr<const PieceIndex> index, MatcherSettings settings,
                           OnAiring onAiring)
    : index_(std::move(index)), settings_(settings), onAiring_(std::move(onAiring)) {}

void WallTimeline::restart(int64_t wallUs) {
  finish();
  matcher_ = std::make_unique<Matcher>(index_, settings_);
  anchorWallUs_ = wallUs;
  fed_ = 0;
  marks_.clear();
}

int64_t WallTimeline::wallAt(double seconds) const {
  const int64_t sample = int64_t(seconds * kSampleRate);
  auto it = std::upper_bound(marks_.begin(), marks_.end(), sample,
                             [](int64_t s, const auto& m) { return s < m.first; });
  if (it == marks_.begin()) return anchorWallUs_ + int64_t(seconds * 1e6);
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

void WallTimeline::finish() {
  if (!matcher_) return;
  matcher_->finish(out_);
  emitAll();
  matcher_.reset();
}

void WallTimeline::setIndex(std::shared_ptr<const PieceIndex> index) {
  // What is being matched is decided with the old library (its airings name its pieces); the
  // new one starts at once.
  const bool running = matcher_ != nullptr;
  const int64_t at = anchorWallUs_ + fed_ * 1'000'000 / kSampleRate;
  finish();
  index_ = std::move(index);
  if (running) restart(at);
}

void WallTimeline::push(const float* samples, int count, int64_t wallUs) {
  if (!matcher_) restart(wallUs);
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
  if (marks_.empty() || std::llabs(wallAt(double(fed_) / kSampleRate) - wallUs) > 1000)
    marks_.emplace_back(fed_, wallUs);
  matcher_->push(samples, count, out_);
  fed_ += count;
  emitAll();
}

LiveMatcher::LiveMatcher(std::shared_ptr<const PieceIndex> index, OnAiring onAiring)
    : LiveMatcher(std::move(index), std::move(onAiring), Settings{}) {}

LiveMatcher::LiveMatcher(std::shared_ptr<const PieceIndex> index, OnAiring onAiring,
                         Settings settings)
    : tap_(settings.queueBlocks, settings.blockBytes),
      onAiring_(std::move(onAiring)),
      matcherSettings_(settings.matcher),
      index_(std::move(index)) {
  worker_ = std::thread([this] { run(); });
}

LiveMatcher::~LiveMatcher() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
}

void LiveMatcher::setIndex(std::shared_ptr<const PieceIndex> index) {
  std::lock_guard lk(indexMutex_);
  newIndex_ = std::move(index);
}

void LiveMatcher::run() {
  WallTimeline timeline(index_, matcherSettings_, onAiring_);
  MonoResampler resampler;
  std::vector<float> mono;
  media::SoundTap::Block b;
  for (;;) {
    if (!tap_.front(&b)) {
      if (stop_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    {
      std::lock_guard lk(indexMutex_);
      if (newIndex_) timeline.setIndex(std::move(newIndex_));
      newIndex_.reset();
    }
    mono.clear();
    resampler.convert(b.planes, b.samples, b.format, b.rate, b.channels, mono);
    const int64_t wall = b.wallUs;
    tap_.pop();
    taken_.fetch_add(1, std::memory_order_relaxed);
    if (!mono.empty()) timeline.push(mono.data(), int(mono.size()), wall);
  }
  timeline.finish();
}

bool searchArchive(const std::vector<ArchiveFile>& files, std::shared_ptr<const PieceIndex> index,
                   std::vector<WallAiring>* airings, QString* error,
                   const std::atomic<bool>* cancel) {
  WallTimeline timeline(std::move(index), MatcherSettings{},
                        [airings](const WallAiring& a) { airings->push_back(a); });
  bool ok = true;
  for (const ArchiveFile& f : files) {
    if (cancel && cancel->load()) break;
    int64_t fed = 0;
    QString why;
    const bool read = decodeSound(
        f.path,
        [&](const float* s, int n) {
          timeline.push(s, n, f.firstWallUs + fed * 1'000'000 / kSampleRate);
          fed += n;
        },
        &why);
    if (!read) {
      ok = false;
      *error = QStringLiteral("%1: %2").arg(f.path, why);
    }
  }
  timeline.finish();
  return ok;
}

}  // namespace quorvi::airing
