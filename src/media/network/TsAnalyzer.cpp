/*
 * Judges transport-stream health on raw bytes as they arrive. feed finds the 188-byte packet
 * edges, copying only bytes cut between pieces or hunted through for sync, and hands each packet
 * to packet. packet checks scrambling and continuity, and gathers PAT and PMT sections from PID 0
 * and the PMT PIDs. Intact sections decide which PMT and elementary PIDs are expected, and
 * timeouts counts their absence against the latest time seen. Errors go both into the current
 * one-second bin, handed to the callback when the second changes or on flush, and into local
 * totals that publish copies under m_ to totals_ for other threads.
 */
#include "media/network/TsAnalyzer.h"

#include <algorithm>

extern "C" {
#include <libavutil/crc.h>
}

namespace quorvi::media {

using quorvi::TsCheck;

namespace {

constexpr size_t kPacket = 188;
constexpr int kNullPid = 0x1FFF;
constexpr int kLockPackets = 5;  // sync bytes in a row that make sync
constexpr int kLossPackets = 2;  // missing sync bytes in a row that lose it
// The 3 header bytes plus the longest section length taken; a section that would grow past this is
// dropped.
constexpr size_t kMaxSection = 4096 + 3;

// The MPEG-2 CRC-32, run over a whole section including its stored CRC, leaves 0 when the section
// is intact.
bool crcOk(const uint8_t* sec, size_t size) {
  return av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX, sec, size) == 0;
}

// The stored CRC, read big-endian from the last four bytes; section uses it as a fingerprint to
// tell a repeated PAT from a changed one.
uint32_t crcOf(const uint8_t* sec, size_t size) {
  return uint32_t(sec[size - 4]) << 24 | uint32_t(sec[size - 3]) << 16 |
         uint32_t(sec[size - 2]) << 8 | sec[size - 1];
}

}  // namespace

// Both tables are indexed directly by the 13-bit PID, so every PID has a slot.
TsAnalyzer::TsAnalyzer(const Options& options, BinFn onBin)
    : o_(options), onBin_(std::move(onBin)), pids_(8192), sections_(8192) {}

// Every error is counted twice: in the bin in progress and in the running totals.
void TsAnalyzer::count(TsCheck check, int64_t n) {
  bin_.errors[size_t(check)] += n;
  local_.errors[size_t(check)] += n;
}

// Bins follow the wall clock's whole seconds: 12,345,678 µs gives startMs 12000. A piece in the
// same second changes nothing. A new second hands the old bin over first. Seconds with no bytes
// and no tick produce no bin.
void TsAnalyzer::toBin(int64_t t_us) {
  const int64_t startMs = (o_.originWallUs + t_us) / 1000000 * 1000;
  if (binOpen_ && startMs == bin_.startMs) return;
  if (binOpen_ && onBin_) onBin_(bin_);
  bin_ = {};
  bin_.startMs = startMs;
  bin_.durationMs = 1000;
  binOpen_ = true;
}

void TsAnalyzer::flush() {
  if (binOpen_ && onBin_) onBin_(bin_);
  binOpen_ = false;
  publish();
}

// Counters, the bin and its time go on. Only what was learnt of the stream and the sync state are
// cleared. lastPatUs_ at -1 keeps the time-outs off until sync is found again.
void TsAnalyzer::reset() {
  std::fill(pids_.begin(), pids_.end(), PidState{});
  for (Section& s : sections_) s = {};
  pmtPids_.clear();
  esPids_.clear();
  pmtStreams_.clear();
  havePat_ = false;
  patCrc_ = 0;
  lastPatUs_ = -1;
  locked_ = false;
  badRun_ = 0;
  carry_.clear();
  local_.inSync = false;
  std::lock_guard lk(m_);
  totals_ = local_;
}

TsAnalyzer::Totals TsAnalyzer::totals() const {
  std::lock_guard lk(m_);
  return totals_;
}

void TsAnalyzer::flushTotals() { publish(); }

// now_ never goes back, so a late or out-of-order time cannot reopen an earlier bin.
void TsAnalyzer::tick(int64_t t_us) {
  now_ = std::max(now_, t_us);
  toBin(now_);
  timeouts(now_);
  publish();
}

void TsAnalyzer::feed(const uint8_t* data, size_t size, int64_t t_us) {
  now_ = std::max(now_, t_us);
  toBin(now_);
  local_.bytes += int64_t(size);
  // In sync and on a packet's edge, whole packets are judged where they lie; only what is cut
  // between pieces, or hunted through, is copied.
  if (locked_ && carry_.empty()) {
    size_t pos = 0;
    while (locked_ && size - pos >= kPacket) {
      const uint8_t* p = data + pos;
      if (p[0] != 0x47) break;  // the general path below deals with it
      badRun_ = 0;
      packet(p);
      pos += kPacket;
    }
    // Whatever is left (a packet cut at the end of the piece, or one without its sync byte) goes
    // to scan, which copies it into carry_.
    data += pos;
    size -= pos;
  }
  if (size > 0) scan(data, size);
  local_.inSync = locked_;
  timeouts(now_);
  // Other threads see totals at most 0.1 s old, without taking the mutex on every piece.
  if (now_ - publishedUs_ >= 100000 || !published_) publish();
}

void TsAnalyzer::publish() {
  publishedUs_ = now_;
  published_ = true;
  std::lock_guard lk(m_);
  totals_ = local_;
}

// Appends the new bytes after any carried ones and walks them packet by packet. Only the bytes
// consumed are erased at the end, so a partial packet or an unsearched tail waits for the next
// piece.
void TsAnalyzer::scan(const uint8_t* data, size_t size) {
  carry_.insert(carry_.end(), data, data + size);
  size_t pos = 0;
  const size_t end = carry_.size();
  for (;;) {
    if (!locked_) {
      // Sync is where kLockPackets packets in a row start with the sync byte.
      const size_t span = (kLockPackets - 1) * kPacket;
      bool found = false;
      // pos + span < end keeps all five sync bytes inside carry_. When none are found, the last
      // bytes stay for the next piece, which may complete the pattern.
      for (; pos + span < end; ++pos) {
        bool all = true;
        for (int k = 0; k < kLockPackets && all; ++k) all = carry_[pos + k * kPacket] == 0x47;
        if (all) {
          found = true;
          break;
        }
      }
      if (!found) break;
      locked_ = true;
      badRun_ = 0;
      if (lastPatUs_ < 0) lastPatUs_ = now_;  // tables are expected from sync on
    }
    // A partial packet waits in carry_.
    if (end - pos < kPacket) break;
    const uint8_t* p = carry_.data() + pos;
    if (p[0] != 0x47) {
      // One bad byte counts a sync-byte error and skips a whole packet. A second in a row counts
      // another sync-byte error plus a sync loss, and the hunt resumes one byte further on.
      count(TsCheck::SyncByte);
      if (++badRun_ >= kLossPackets) {
        count(TsCheck::SyncLoss);
        locked_ = false;
        pos += 1;
        continue;
      }
      pos += kPacket;  // a packet without its sync byte is not trusted
      continue;
    }
    badRun_ = 0;
    packet(p);
    pos += kPacket;
  }
  carry_.erase(carry_.begin(), carry_.begin() + std::ptrdiff_t(pos));
}

void TsAnalyzer::packet(const uint8_t* p) {
  ++local_.packets;
  ++bin_.packets;
  // The PID is the 5 low bits of byte 1 and all of byte 2.
  const int pid = (p[1] & 0x1F) << 8 | p[2];
  // Null packets are counted but get no continuity or table checks.
  if (pid == kNullPid) return;
  PidState& s = pids_[size_t(pid)];
  // The two top bits of byte 3: non-zero means scrambled.
  const int scrambling = p[3] >> 6;
  if (pid == 0 && scrambling) count(TsCheck::Pat);
  if (s.pmt && scrambling) count(TsCheck::Pmt);
  // Only PIDs a PMT names track presence here. A PMT PID's time is renewed in section, on an
  // intact PMT.
  if (s.referenced) s.lastSeenUs = now_;
  continuity(s, p);
  // Tables are read only from PID 0 and the PMT PIDs, and only when unscrambled.
  if ((pid == 0 || s.pmt) && !scrambling) sectionBytes(pid, p);
}

void TsAnalyzer::continuity(PidState& s, const uint8_t* p) {
  const int afc = (p[3] >> 4) & 3;
  if (afc == 0) return;  // reserved: the packet is to be discarded
  const int cc = p[3] & 0x0F;
  const bool payload = afc & 1;
  // The discontinuity indicator is bit 7 of the adaptation flags. It exists only when an
  // adaptation field is present and its length (byte 4) is above 0.
  const bool discontinuity = (afc & 2) && p[4] > 0 && (p[5] & 0x80);
  // The first packet of a PID, or a flagged discontinuity, sets the expected counter without
  // counting an error.
  if (s.lastCc < 0 || discontinuity) {
    s.lastCc = int8_t(cc);
    s.repeats = 0;
    s.late = 0;
    return;
  }
  if (!payload) {  // the counter stays where it was
    if (cc != s.lastCc) {
      count(TsCheck::Continuity);
      s.lastCc = int8_t(cc);
      s.repeats = 0;
      s.late = 0;
    }
    return;
  }
  if (cc == s.lastCc) {  // once repeated is allowed, more is not
    if (++s.repeats > 1) count(TsCheck::Continuity);
    return;
  }
  // The counter wraps at 16: after 15 the next expected value is 0.
  const int expected = (s.lastCc + 1) & 0x0F;
  if (cc == expected) {
    s.lastCc = int8_t(cc);
    s.repeats = 0;
    s.late = 0;
    return;
  }
  if (s.late & (1u << cc)) {  // the packet the last jump skipped, arriving late: same event
    s.late &= uint16_t(~(1u << cc));
    return;
  }
  count(TsCheck::Continuity);
  s.late = 0;
  // Example: lastCc 3 and cc 6 give expected 4. One error is counted, and bits 4 and 5 are set, so
  // 4 or 5 arriving later is absorbed without a second error.
  for (int k = expected; k != cc; k = (k + 1) & 0x0F) s.late |= uint16_t(1u << k);
  s.lastCc = int8_t(cc);
  s.repeats = 0;
}

void TsAnalyzer::sectionBytes(int pid, const uint8_t* p) {
  const int afc = (p[3] >> 4) & 3;
  if (!(afc & 1)) return;
  size_t off = 4;
  // The adaptation field takes its length byte (byte 4) plus that many bytes.
  if (afc & 2) off += 1 + p[4];
  // The adaptation field fills the packet: no payload.
  if (off >= kPacket) return;
  const uint8_t* pl = p + off;
  size_t n = kPacket - off;
  Section& sec = sections_[size_t(pid)];
  auto append = [&](const uint8_t* from, size_t count) {
    // An oversized section resets the PID's state, closing it, so its bytes are ignored until the
    // next section start.
    if (sec.data.size() + count > kMaxSection) {
      sec = {};
      return;
    }
    sec.data.insert(sec.data.end(), from, from + count);
    // Whole sections are judged as soon as they are complete; 0xFF is stuffing.
    while (sec.open && sec.data.size() >= 3) {
      if (sec.data[0] == 0xFF) {
        sec = {};
        return;
      }
      // section_length is 12 bits across bytes 1 and 2. Bytes 0xB0 0x0D give 13, so 16 bytes in
      // all.
      const size_t total = 3 + (size_t(sec.data[1] & 0x0F) << 8 | sec.data[2]);
      if (sec.data.size() < total) return;
      section(pid, sec.data.data(), total);
      // Several sections can follow one another in one packet; each complete one is judged in
      // turn.
      sec.data.erase(sec.data.begin(), sec.data.begin() + std::ptrdiff_t(total));
    }
  };
  if (p[1] & 0x40) {  // a section starts here, after the pointer
    const size_t pointer = pl[0];
    // A pointer past the payload's end makes the packet unusable for tables.
    if (1 + pointer > n) return;
    // The bytes before the pointer finish the section already open.
    if (sec.open && pointer > 0) append(pl + 1, pointer);
    // A fresh section starts here; any incomplete remainder of the old one is dropped.
    sec = {};
    sec.open = true;
    append(pl + 1 + pointer, n - 1 - pointer);
  } else if (sec.open) {
    append(pl, n);
  }
}

void TsAnalyzer::section(int pid, const uint8_t* sec, size_t size) {
  const int tableId = sec[0];
  if (pid == 0) {
    // Any table other than the PAT on PID 0 is a PAT error.
    if (tableId != 0x00) {
      count(TsCheck::Pat);
      return;
    }
    if (size < 12 || !crcOk(sec, size)) return;  // a damaged table is not believed
    // Any intact PAT renews the time-out, even one not yet in force or unchanged.
    lastPatUs_ = now_;
    if (!(sec[5] & 1)) return;  // not yet in force
    // An unchanged PAT, going by its CRC, is not parsed again.
    if (havePat_ && crcOf(sec, size) == patCrc_) return;
    havePat_ = true;
    patCrc_ = crcOf(sec, size);
    parsePat(sec, size);
    return;
  }
  // A PMT that is not table 0x02, too short or damaged is ignored without counting.
  if (tableId != 0x02 || size < 16 || !crcOk(sec, size)) return;
  // Any intact PMT, in force or not, renews its PID's time-out.
  pids_[size_t(pid)].lastSeenUs = now_;
  if (!(sec[5] & 1)) return;
  parsePmt(pid, sec, size);
}

void TsAnalyzer::parsePat(const uint8_t* sec, size_t size) {
  std::vector<int> pmts;
  // Entries of 4 bytes start at byte 8 and stop before the 4-byte CRC.
  for (size_t i = 8; i + 4 <= size - 4; i += 4) {
    const int programme = sec[i] << 8 | sec[i + 1];
    const int pid = (sec[i + 2] & 0x1F) << 8 | sec[i + 3];
    // Programme 0 names the network PID, not a PMT. A PMT PID listed twice is kept once.
    if (programme != 0 && std::find(pmts.begin(), pmts.end(), pid) == pmts.end())
      pmts.push_back(pid);
  }
  // PMT PIDs the new PAT no longer lists lose their flag, their partial section and the streams
  // they named.
  for (int old : pmtPids_) {
    if (std::find(pmts.begin(), pmts.end(), old) != pmts.end()) continue;
    pids_[size_t(old)].pmt = false;
    sections_[size_t(old)] = {};
    std::erase_if(pmtStreams_, [old](const auto& e) { return e.first == old; });
  }
  // Newly listed PMT PIDs start their time-out now; ones already known keep theirs.
  for (int pid : pmts) {
    if (std::find(pmtPids_.begin(), pmtPids_.end(), pid) != pmtPids_.end()) continue;
    pids_[size_t(pid)].pmt = true;
    pids_[size_t(pid)].lastSeenUs = now_;  // its PMT is due from now on
  }
  pmtPids_ = std::move(pmts);
  // The expected elementary PIDs are rebuilt from the PMTs that remain. PIDs no longer named stop
  // being checked for absence.
  std::vector<int> named;
  for (const auto& [pmt, streams] : pmtStreams_)
    named.insert(named.end(), streams.begin(), streams.end());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (int pid : esPids_)
    if (!std::binary_search(named.begin(), named.end(), pid)) pids_[size_t(pid)].referenced = false;
  esPids_ = std::move(named);
}

void TsAnalyzer::parsePmt(int pid, const uint8_t* sec, size_t size) {
  std::vector<int> streams;
  // program_info_length: the programme's descriptors, skipped.
  const size_t infoLength = size_t(sec[10] & 0x0F) << 8 | sec[11];
  // Each stream entry is 5 bytes plus its own descriptors. An entry that would reach the CRC ends
  // the loop.
  for (size_t i = 12 + infoLength; i + 5 <= size - 4;) {
    const int es = (sec[i + 1] & 0x1F) << 8 | sec[i + 2];
    const size_t esInfo = size_t(sec[i + 3] & 0x0F) << 8 | sec[i + 4];
    streams.push_back(es);
    i += 5 + esInfo;
  }
  // Sorted, so the same streams in another order count as unchanged.
  std::sort(streams.begin(), streams.end());
  auto it = std::find_if(pmtStreams_.begin(), pmtStreams_.end(),
                         [pid](const auto& e) { return e.first == pid; });
  if (it != pmtStreams_.end() && it->second == streams) return;
  if (it == pmtStreams_.end())
    pmtStreams_.emplace_back(pid, std::move(streams));
  else
    it->second = std::move(streams);
  std::vector<int> named;
  for (const auto& [pmt, list] : pmtStreams_) named.insert(named.end(), list.begin(), list.end());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (int old : esPids_)
    if (!std::binary_search(named.begin(), named.end(), old)) pids_[size_t(old)].referenced = false;
  for (int es : named) {
    PidState& s = pids_[size_t(es)];
    // A newly named PID starts its absence timer now; one already named keeps its time.
    if (!s.referenced) {
      s.referenced = true;
      s.lastSeenUs = now_;  // absent from now on counts
    }
  }
  esPids_ = std::move(named);
}

void TsAnalyzer::timeouts(int64_t t_us) {
  // Off for untimed input, and before the first sync.
  if (!o_.timed || lastPatUs_ < 0) return;
  const int64_t table = o_.tableIntervalUs;
  // Each elapsed interval counts once. With 500,000 µs, a PAT last seen at 0 and now at 1,200,000:
  // two errors, lastPatUs_ moves to 1,000,000, and the next error comes after 1,500,000.
  while (t_us - lastPatUs_ > table) {
    count(TsCheck::Pat);
    lastPatUs_ += table;
  }
  for (int pid : pmtPids_) {
    PidState& s = pids_[size_t(pid)];
    while (t_us - s.lastSeenUs > table) {
      count(TsCheck::Pmt);
      s.lastSeenUs += table;
    }
  }
  for (int pid : esPids_) {
    PidState& s = pids_[size_t(pid)];
    while (t_us - s.lastSeenUs > o_.pidTimeoutUs) {
      count(TsCheck::Pid);
      s.lastSeenUs += o_.pidTimeoutUs;
    }
  }
}

}  // namespace quorvi::media
