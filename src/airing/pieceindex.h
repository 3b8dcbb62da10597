#pragma once

#include <QString>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "airing/fingerprint.h"

namespace quorvi::airing {

// A piece's peak as the index keeps it: frame, and bin in 1/64.
struct PiecePeak {
  uint16_t frame = 0;
  uint16_t bin64 = 0;
};

// What the matcher knows of one registered piece.
struct PieceInfo {
  qint64 id = 0;                        // pecas.id, or the caller's own number
  QString name;                         // peca
  int frames = 0;                       // length in fingerprint frames
  int firstAnchor = 0, lastAnchor = 0;  // frames of its first and last landmark
  std::vector<uint16_t> landmarksPerSecond;
  std::vector<PiecePeak> peaks;  // frame order, filled by PieceIndex::add
  double seconds() const { return framesToSeconds(frames); }
};

// The library's landmarks, hash -> (piece, frame), in one flat table; read by any number of
// matchers at once once built.
class PieceIndex {
 public:
  static constexpr int kPieceBits = 17;
  static constexpr int kFrameBits = 15;
  static constexpr int kMaxFrames = (1 << kFrameBits) - 1;  // about 17 minutes
  static constexpr int kMaxPieces = 1 << kPieceBits;

  // False when the piece is too long or the library full.
  bool add(PieceInfo info, const std::vector<Peak>& peaks);
  void build();

  int size() const { return int(pieces_.size()); }
  const PieceInfo& piece(int i) const { return pieces_[size_t(i)]; }
  int longestFrames() const { return longest_; }
  size_t landmarkCount() const { return entries_.size(); }
  size_t peakCount() const {
    size_t n = 0;
    for (const PieceInfo& p : pieces_) n += p.peaks.size();
    return n;
  }

  std::span<const uint32_t> lookup(uint32_t hash) const {
    if (offsets_.empty()) return {};
    return {entries_.data() + offsets_[hash], entries_.data() + offsets_[hash + 1]};
  }
  // The entries of one piece under a hash (a bucket is in piece order).
  std::span<const uint32_t> lookup(uint32_t hash, int piece) const {
    const auto all = lookup(hash);
    const auto from = std::lower_bound(all.begin(), all.end(), uint32_t(piece) << kFrameBits);
    const auto to = std::upper_bound(from, all.end(), uint32_t(piece) << kFrameBits | kMaxFrames);
    return {from, to};
  }
  static int pieceOf(uint32_t entry) { return int(entry >> kFrameBits); }
  static int frameOf(uint32_t entry) { return int(entry & kMaxFrames); }

 private:
  std::vector<PieceInfo> pieces_;
  std::vector<std::pair<uint32_t, uint32_t>> staged_;
  std::vector<uint32_t> offsets_, entries_;
  int longest_ = 0;
};

}  // namespace quorvi::airing
