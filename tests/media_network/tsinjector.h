#pragma once

// Transport-stream faults made on purpose: a generator of a plain stream, an injector that spoils
// it by plan and keeps the tally of the errors each fault must cause, and a loopback UDP relay
// that puts the injector between a sender and the recorder.
#include <QByteArray>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tshealth.h"

namespace tstest {

constexpr int kPacket = 188;

// One programme: PAT and PMT (PID pmtPid) every 100 ms, pictures on videoPid (PCR on the first
// packet of each 100 ms), sound on audioPid, and null packets, two in a row every ten.
class TsGenerator {
 public:
  struct Options {
    int packetsPerSecond = 5000;  // ~7.5 Mbit/s
    int pmtPid = 0x1000, videoPid = 0x100, audioPid = 0x101;
    int serviceId = 1;
  };
  explicit TsGenerator(const Options& o);
  // The next packet and its time (µs from 0).
  void next(uint8_t* packet, int64_t* t_us);

 private:
  void table(uint8_t* p, int pid, const std::vector<uint8_t>& section);
  Options o_;
  int64_t index_ = 0;
  std::map<int, int> cc_;
  std::vector<uint8_t> pat_, pmt_;
};

// A fault and when it begins (µs on the injector's clock).
struct TsFault {
  enum class Kind {
    Drop,       // one packet of pid with payload
    Repeat2,    // one packet of pid sent twice (allowed: no error)
    Repeat3,    // one packet of pid sent three times
    Swap,       // two packets of pid in a row sent the other way round
    BadSync1,   // one null packet without its sync byte
    BadSync2,   // two null packets in a row without it (sync lost)
    StarvePid,  // every packet of pid held back for durationUs (PAT, PMT or a stream)
  };
  Kind kind;
  int pid = -1;
  int64_t atUs = 0;
  int64_t durationUs = 0;
};

// Applies faults in plan order, one at a time, and counts the errors each must cause by the
// checks' definitions: continuity for every lost, late or thrice-sent payload packet (and for a
// starved PID whose counter does not land on the same value), a PAT, PMT or PID error for each
// interval or time-out that the starvation covers.
class TsInjector {
 public:
  struct Timing {
    int64_t tableIntervalUs = 500000;
    int64_t pidTimeoutUs = 5000000;
    int64_t marginUs = 2000;  // a gap this close to a multiple of its limit is ambiguous
  };
  TsInjector(std::vector<TsFault> plan, int pmtPid, const Timing& timing);

  // One packet in; what goes on, in order, appended to out.
  void push(const uint8_t* packet, int64_t t_us, QByteArray& out);
  // Packets still held go out.
  void finish(QByteArray& out);

  std::array<int64_t, quorvi::kTsCheckCount> expected() const;
  int applied() const { return applied_; }
  int ambiguous() const { return ambiguous_; }  // starvations too close to a limit to judge
  int planned() const { return int(plan_.size()); }

 private:
  void pass(const uint8_t* p, QByteArray& out, int64_t t_us);
  void expect(quorvi::TsCheck check, int64_t n = 1);

  std::vector<TsFault> plan_;
  size_t nextFault_ = 0;
  int pmtPid_;
  Timing timing_;
  int applied_ = 0, ambiguous_ = 0;
  std::array<int64_t, quorvi::kTsCheckCount> expected_{};

  // The fault in progress.
  bool active_ = false;
  QByteArray held_;         // Swap: the first packet, waiting for the next of its PID
  QByteArray pendingNull_;  // BadSync2: the first null, waiting to see the next is null too
  int64_t starveEndUs_ = 0;
  int64_t starveLastUs_ = -1;  // last packet of the PID sent before the starvation
  int starvedPayloads_ = 0;

  std::map<int, int64_t> lastSentUs_;
  // Packets to let pass after a fault before the next: faults late for want of a fitting
  // packet would otherwise come in a row, and one inside the five packets that bring sync back
  // after a lost sync would not be seen (nothing is judged out of sync).
  static constexpr int kCooldown = 12;
  int cooldown_ = 0;
};

// A plan of faults from fromUs to toUs, in 4-s stretches: a starvation in the first two seconds
// (PAT 1.2 s, PMT 1.2 s, or sound for pidStarveUs, in turn), then a fault of the counted kinds
// every 50 ms for two seconds, on the picture and sound PIDs in turn.
std::vector<TsFault> faultPlan(int64_t fromUs, int64_t toUs, int pmtPid, int videoPid, int audioPid,
                               int64_t pidStarveUs);

// Receives datagrams on one loopback port and sends them on to another, each TS packet through
// the injector (on the steady clock from the relay's start). Stops relaying while cut.
class UdpRelay {
 public:
  UdpRelay(int listenPort, int targetPort, TsInjector* injector);
  ~UdpRelay();
  bool start(QString* error);
  void setCut(bool cut) { cut_ = cut; }
  int64_t packetsIn() const { return packetsIn_; }
  int64_t packetsOut() const { return packetsOut_; }
  int64_t startSteadyUs() const { return startUs_; }

 private:
  void run();
  int listenPort_, targetPort_;
  TsInjector* injector_;
  int in_ = -1, out_ = -1;
  std::atomic<bool> stop_{false}, cut_{false};
  std::atomic<int64_t> packetsIn_{0}, packetsOut_{0};
  int64_t startUs_ = 0;
  std::thread thread_;
};

int64_t steadyNowUs();
// A UDP port free on loopback now.
int freeUdpPort();

}  // namespace tstest
