#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/tshealth.h"

namespace quorvi::media {

// The first-priority checks of a transport stream, on the bytes as they arrive (before any
// demuxer), counted in one-second bins of the wall clock:
// - sync loss: two or more packets in a row without the sync byte; sync is found again after
//   five in a row that have it (packets are not looked at meanwhile);
// - sync byte error: a packet without the sync byte, while in sync;
// - PAT: no PAT on PID 0 for 0.5 s (one error per 0.5 s), another table on PID 0, or PID 0
//   scrambled;
// - continuity: a packet lost, out of order (counted once: the late packet is not another
//   error) or repeated more than once; the discontinuity flag and null packets are honoured;
// - PMT: no PMT for 0.5 s on a PMT PID the PAT names (one error per 0.5 s), or it scrambled;
// - PID: a PID a PMT names and that is absent for pidTimeoutUs (one error per timeout).
// Times are on a monotonic timeline in µs; originWallUs puts its 0 on the wall clock.
class TsAnalyzer {
 public:
  struct Options {
    int64_t originWallUs = 0;
    int64_t tableIntervalUs = 500000;
    int64_t pidTimeoutUs = 5000000;
    // false when arrival times say nothing of the stream's pace (segments fetched in bursts):
    // the three time-outs are then not judged.
    bool timed = true;
  };
  using BinFn = std::function<void(const quorvi::TsHealthBin&)>;

  struct Totals {
    int64_t packets = 0, bytes = 0;
    std::array<int64_t, quorvi::kTsCheckCount> errors{};
    bool inSync = false;
  };

  TsAnalyzer(const Options& options, BinFn onBin);

  // Bytes as they came, in any pieces, and when they came.
  void feed(const uint8_t* data, size_t size, int64_t t_us);
  // The time-outs judged at t_us without new bytes (a caller's clock tick).
  void tick(int64_t t_us);
  // The bin in progress is handed over now.
  void flush();
  // The stream was lost: what was learnt of it is forgotten and sync is looked for again, so
  // its return is not counted as errors. Bins go on.
  void reset();
  // As of the last piece at most 0.1 s ago (or the last flush, reset or tick).
  Totals totals() const;
  void flushTotals();

 private:
  struct PidState {
    int8_t lastCc = -1;
    uint8_t repeats = 0;
    uint16_t late = 0;        // continuity counters skipped by the last jump, still welcome late
    bool referenced = false;  // named by a PMT: its absence is an error
    bool pmt = false;         // named by the PAT as a PMT PID
    int64_t lastSeenUs = 0;   // for referenced PIDs; for PMT PIDs, the last PMT
  };
  struct Section {
    std::vector<uint8_t> data;
    bool open = false;
  };

  void scan(const uint8_t* data, size_t size);
  void publish();
  void packet(const uint8_t* p);
  void continuity(PidState& s, const uint8_t* p);
  void sectionBytes(int pid, const uint8_t* p);
  void section(int pid, const uint8_t* sec, size_t size);
  void parsePat(const uint8_t* sec, size_t size);
  void parsePmt(int pid, const uint8_t* sec, size_t size);
  void timeouts(int64_t t_us);
  void count(quorvi::TsCheck check, int64_t n = 1);
  void toBin(int64_t t_us);

  Options o_;
  BinFn onBin_;
  std::vector<PidState> pids_;
  std::vector<int> pmtPids_, esPids_;                         // named by the current PAT / PMTs
  std::vector<std::pair<int, std::vector<int>>> pmtStreams_;  // PMT PID -> its PIDs
  std::vector<Section> sections_;                             // PID 0 and PMT PIDs
  uint32_t patCrc_ = 0;
  bool havePat_ = false;
  int64_t lastPatUs_ = -1;  // -1: not yet in sync

  bool locked_ = false;
  int badRun_ = 0;
  std::vector<uint8_t> carry_;  // bytes of a packet cut between pieces, or being hunted through
  int64_t now_ = 0;

  quorvi::TsHealthBin bin_;
  bool binOpen_ = false;

  mutable std::mutex m_;  // totals_
  Totals totals_;
  Totals local_;  // thread side, published at most every 0.1 s
  int64_t publishedUs_ = 0;
  bool published_ = false;
};

}  // namespace quorvi::media
