/*
 * Holds one process-wide list of timed fault windows and file pieces for the test device. The
 * lists are filled from the QUORVI_TESTE_FALHAS environment variable on the first instance() call,
 * or by add, addPiece and parse. Every member locks the same mutex, so the engine can poll
 * active() and pieceAt() while a test adds or clears entries. Times are steady_clock points, and
 * parse places its seconds after a given origin.
 */
#include "media/TestDeviceFaults.h"

#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace quorvi::media {

TestDeviceFaults& TestDeviceFaults::instance() {
  // The instance is created on the first call and never deleted. The variable is read once, with
  // that first call's time as the origin. A text that fails to parse is reported on stderr and
  // leaves both lists empty.
  static TestDeviceFaults* faults = [] {
    auto* f = new TestDeviceFaults;
    if (const char* text = std::getenv("QUORVI_TESTE_FALHAS"); text && *text) {
      if (!f->parse(QString::fromLocal8Bit(text), Clock::now()))
        std::fprintf(stderr, "QUORVI_TESTE_FALHAS ignorado: %s\n", text);
    }
    return f;
  }();
  return *faults;
}

void TestDeviceFaults::add(Kind kind, Clock::time_point from, Clock::duration length) {
  std::lock_guard lk(m_);
  // A window is half-open, from `from` up to but not including from + length. Overlapping or
  // duplicate windows are all kept.
  windows_.push_back({kind, from, from + length});
}

void TestDeviceFaults::clear() {
  std::lock_guard lk(m_);
  windows_.clear();
  pieces_.clear();
}

void TestDeviceFaults::addPiece(const QString& file, Clock::time_point from) {
  std::lock_guard lk(m_);
  pieces_.push_back({file, from});
}

bool TestDeviceFaults::pieceAt(Clock::time_point at, Piece* piece) const {
  std::lock_guard lk(m_);
  const Piece* latest = nullptr;
  for (const Piece& p : pieces_)
    if (p.from <= at && (!latest || p.from > latest->from)) latest = &p;
  if (latest) *piece = *latest;
  return latest != nullptr;
}

bool TestDeviceFaults::active(Kind kind, Clock::time_point at) const {
  std::lock_guard lk(m_);
  for (const Window& w : windows_)
    if (w.kind == kind && at >= w.from && at < w.to) return true;
  return false;
}

bool TestDeviceFaults::parse(const QString& text, Clock::time_point origin) {
  std::vector<Window> parsed;
  std::vector<Piece> pieces;
  // Fractional seconds are kept, so 2.5 means 2.5 s after the origin.
  auto at = [&](double s) {
    return origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // Any bad item returns false before the lock is taken, so a failed parse adds nothing.
  for (const QString& item : text.split(u',', Qt::SkipEmptyParts)) {
    const QStringList parts = item.trimmed().split(u':');
    if (parts.size() >= 3 && parts[0] == QLatin1String("peca")) {
      bool okFrom = false;
      const double from = parts[1].toDouble(&okFrom);
      // For "peca:4:a:b.wav" the file is "a:b.wav".
      const QString file = parts.mid(2).join(u':');  // a path may hold ':'
      if (!okFrom || from < 0 || file.isEmpty()) return false;
      pieces.push_back({file, at(from)});
      continue;
    }
    bool okFrom = false, okLength = false;
    if (parts.size() != 3) return false;
    const double from = parts[1].toDouble(&okFrom), length = parts[2].toDouble(&okLength);
    if (!okFrom || !okLength || from < 0 || length <= 0) return false;
    static const std::pair<const char*, Kind> names[] = {
        {"travar", Kind::Stall},   {"sumir", Kind::Vanish},     {"preto", Kind::Black},
        {"congelar", Kind::Still}, {"silencio", Kind::Silence}, {"alto", Kind::Loud}};
    const auto named = std::find_if(std::begin(names), std::end(names), [&](const auto& n) {
      return parts[0] == QLatin1String(n.first);
    });
    if (named == std::end(names)) return false;
    const Kind kind = named->second;
    // The end is computed in seconds before conversion, as from + length.
    parsed.push_back({kind, at(from), at(from + length)});
  }
  // Parsed entries are appended to the existing lists, not swapped in for them.
  std::lock_guard lk(m_);
  windows_.insert(windows_.end(), parsed.begin(), parsed.end());
  pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
  return true;
}

}  // namespace quorvi::media
