/*
 * Builds the landmark index. add turns one piece's peaks into landmarks, stages each as a hash
 * with an entry of piece << 15 | frame, and stores the piece's info. build merges the staged
 * entries into the flat offsets_/entries_ table by counting sort. Pieces added after a build
 * appear in lookups only after the next build.
 */
#include "airing/pieceindex.h"

#include <algorithm>
#include <cmath>

namespace quorvi::airing {

bool PieceIndex::add(PieceInfo info, const std::vector<Peak>& peaks) {
  if (size() >= kMaxPieces) return false;
  int frames = info.frames;
  // The length grows to one past the latest peak frame, whatever the stored duration said.
  for (const Peak& p : peaks) frames = std::max(frames, p.frame + 1);
  if (frames > kMaxFrames) return false;
  info.frames = frames;
  std::vector<Landmark> marks;
  landmarks(peaks, 1.0, marks);
  const uint32_t piece = uint32_t(size());
  // One counter per started second plus one: frames lasting 10.2 s give 12 slots.
  info.landmarksPerSecond.assign(size_t(std::ceil(framesToSeconds(frames))) + 1, 0);
  info.firstAnchor = marks.empty() ? 0 : marks.front().frame;
  info.lastAnchor = marks.empty() ? 0 : marks.back().frame;
  for (const Landmark& m : marks) {
    // The piece number goes in the high bits and the frame in the low 15. Frames here are below
    // kMaxFrames, so they never spill into the piece bits.
    staged_.push_back({m.hash, piece << kFrameBits | uint32_t(m.frame)});
    uint16_t& n = info.landmarksPerSecond[size_t(framesToSeconds(m.frame))];
    // Saturates at 65535 instead of wrapping.
    if (n < UINT16_MAX) ++n;
  }
  info.peaks.clear();
  info.peaks.reserve(peaks.size());
  for (const Peak& p : peaks) info.peaks.push_back({uint16_t(p.frame), binTo64(p.bin)});
  longest_ = std::max(longest_, frames);
  pieces_.push_back(std::move(info));
  return true;
}

void PieceIndex::build() {
  // Counting sort by hash, merged with what an earlier build already holds.
  std::vector<uint32_t> counts(size_t(1) << kHashBits, 0);
  // The old bucket sizes are recovered from the previous offsets; on the first build offsets_ is
  // empty.
  for (size_t h = 0; h + 1 < offsets_.size(); ++h) counts[h] = offsets_[h + 1] - offsets_[h];
  for (const auto& [hash, entry] : staged_) ++counts[hash];
  std::vector<uint32_t> offsets(counts.size() + 1, 0);
  for (size_t h = 0; h < counts.size(); ++h) offsets[h + 1] = offsets[h] + counts[h];
  std::vector<uint32_t> entries(offsets.back());
  // fill holds each bucket's next free slot, starting at its new offset, so old entries go in
  // first and staged ones after them.
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t h = 0; h + 1 < offsets_.size(); ++h)
    for (uint32_t k = offsets_[h]; k < offsets_[h + 1]; ++k) entries[fill[h]++] = entries_[k];
  for (const auto& [hash, entry] : staged_) entries[fill[hash]++] = entry;
  // Each bucket in piece order, so a piece's entries are found without reading the rest.
  for (size_t h = 0; h + 1 < offsets.size(); ++h)
    if (offsets[h + 1] - offsets[h] > 1)
      std::sort(entries.begin() + offsets[h], entries.begin() + offsets[h + 1]);
  offsets_ = std::move(offsets);
  entries_ = std::move(entries);
  staged_.clear();
  staged_.shrink_to_fit();
}

}  // namespace quorvi::airing
