/*
 * Test tools for MPEG-TS over UDP on the loopback. TsGenerator makes a synthetic multiplex of PAT,
 * PMT, video, audio and null packets, each with its own send time. TsInjector damages a packet
 * flow according to a timed TsFault plan, one fault at a time, and adds up how often each check
 * should fire as a result. UdpRelay forwards datagrams from one loopback port to another on its
 * own thread, putting every packet through the injector when one is given. faultPlan builds a
 * repeating plan, and freeUdpPort and steadyNowUs supply ports and microsecond times.
 */
#include "tsinjector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern "C" {
#include <libavutil/crc.h>
}

using quorvi::TsCheck;

namespace tstest {

namespace {

constexpr int kNullPid = 0x1FFF;

// The 13-bit PID spans the low five bits of byte 1 and all of byte 2; e.g. bytes 0x41 0x00 give
// 0x100.
int pidOf(const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; }
// True when the adaptation-field-control bits say a payload follows, whether or not an adaptation
// field comes first.
bool hasPayload(const uint8_t* p) { return p[3] & 0x10; }

void appendCrc(std::vector<uint8_t>& s) {
  // libavutil's table gives the MPEG-2 checksum with its bytes swapped.
  const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX, s.data(), s.size());
  // Appending the low byte first undoes that swap.
  s.push_back(uint8_t(crc));
  s.push_back(uint8_t(crc >> 8));
  s.push_back(uint8_t(crc >> 16));
  s.push_back(uint8_t(crc >> 24));
}

}  // namespace

int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Binding to port 0 lets the kernel choose a free loopback port; the socket is closed before
// returning, so the caller can bind that number itself.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// --- generator -----------------------------------------------------------------------------------

TsGenerator::TsGenerator(const Options& o) : o_(o) {
  // section_length 13 counts the five bytes after it, the four-byte programme entry and the
  // four-byte CRC; the PMT PID carries the reserved bits 0xE0.
  pat_ = {0x00,
          0xB0,
          13,
          0x00,
          0x01,
          0xC1,
          0x00,
          0x00,
          uint8_t(o.serviceId >> 8),
          uint8_t(o.serviceId),
          uint8_t(0xE0 | o.pmtPid >> 8),
          uint8_t(o.pmtPid)};
  appendCrc(pat_);
  // section_length 23 is nine bytes for the header, PCR PID and programme info, five for each of
  // the two streams, and four for the CRC. The PCR PID is the video PID, which is where next()
  // puts its PCR.
  pmt_ = {0x02, 0xB0, 23,   uint8_t(o.serviceId >> 8),       uint8_t(o.serviceId),
          0xC1, 0x00, 0x00, uint8_t(0xE0 | o.videoPid >> 8), uint8_t(o.videoPid),
          0xF0, 0x00, 0x1B, uint8_t(0xE0 | o.videoPid >> 8), uint8_t(o.videoPid),
          0xF0, 0x00, 0x0F, uint8_t(0xE0 | o.audioPid >> 8), uint8_t(o.audioPid),
          0xF0, 0x00};
  appendCrc(pmt_);
}

void TsGenerator::table(uint8_t* p, int pid, const std::vector<uint8_t>& section) {
  // Filling with 0xFF first leaves stuffing after the section, up to the end of the packet.
  std::memset(p, 0xFF, kPacket);
  p[0] = 0x47;
  p[1] = uint8_t(0x40 | pid >> 8);
  p[2] = uint8_t(pid);
  // Each PID keeps its own continuity counter, wrapping at 16; table packets carry payload, so
  // they advance it too.
  p[3] = uint8_t(0x10 | (cc_[pid]++ & 0x0F));
  // A zero pointer field starts the section right after it, at byte 5.
  p[4] = 0;  // pointer
  std::memcpy(p + 5, section.data(), section.size());
}

void TsGenerator::next(uint8_t* p, int64_t* t_us) {
  // PAT and PMT open every cycle. At 2000 packets a second the cycle is 200 packets, which gives
  // one table of each kind every 100 ms. Below 200 packets a second, the 20-packet floor spaces
  // them further apart.
  const int cycle = std::max(20, o_.packetsPerSecond / 10);
  const int slot = int(index_ % cycle);
  *t_us = index_ * 1000000 / o_.packetsPerSecond;
  ++index_;
  if (slot == 0) return table(p, 0, pat_);
  if (slot == 1) return table(p, o_.pmtPid, pmt_);
  // Within each group of ten slots, 5 is audio, 7 and 8 are a pair of null packets side by side
  // (which BadSync2 needs), and the rest are video.
  const int k = slot % 10;
  std::memset(p, 0, kPacket);
  p[0] = 0x47;
  if (k == 7 || k == 8) {
    // Null packets use no continuity counter.
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    std::memset(p + 4, 0xFF, kPacket - 4);
    return;
  }
  const int pid = k == 5 ? o_.audioPid : o_.videoPid;
  p[1] = uint8_t(pid >> 8);
  p[2] = uint8_t(pid);
  const int cc = cc_[pid]++ & 0x0F;
  if (slot == 2) {  // a PCR, as a real multiplex carries
    p[1] |= 0x40;
    p[3] = uint8_t(0x30 | cc);
    p[4] = 7;
    p[5] = 0x10;
    // The PCR runs at 27 MHz and its base at 90 kHz, so 1 s gives pcr 27,000,000 and base 90,000.
    // The base's 33 bits run from byte 6 to the top bit of byte 10, and the 9-bit extension stays
    // zero.
    const int64_t pcr = *t_us * 27;
    const int64_t base = pcr / 300;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7E);
    p[11] = 0;
  } else {
    p[3] = uint8_t(0x10 | cc);
  }
}

// --- injector ------------------------------------------------------------------------------------

TsInjector::TsInjector(std::vector<TsFault> plan, int pmtPid, const Timing& timing)
    : plan_(std::move(plan)), pmtPid_(pmtPid), timing_(timing) {}

// Adds to the number of reports the check is expected to make; expected() hands back these totals
// for comparison.
void TsInjector::expect(TsCheck check, int64_t n) { expected_[size_t(check)] += n; }

std::array<int64_t, quorvi::kTsCheckCount> TsInjector::expected() const { return expected_; }

void TsInjector::pass(const uint8_t* p, QByteArray& out, int64_t t_us) {
  out.append(reinterpret_cast<const char*>(p), kPacket);
  // The last send time of each PID lets a StarvePid fault measure its gap from the PID's final
  // packet before the starvation.
  lastSentUs_[pidOf(p)] = t_us;
}

void TsInjector::finish(QByteArray& out) {
  // Flushes any packet still held by an unfinished Swap or BadSync2, so nothing is lost at the
  // end.
  if (!held_.isEmpty()) out.append(held_);
  if (!pendingNull_.isEmpty()) out.append(pendingNull_);
  held_.clear();
  pendingNull_.clear();
}

void TsInjector::push(const uint8_t* p, int64_t t_us, QByteArray& out) {
  const int pid = pidOf(p);
  const bool payload = hasPayload(p);
  // Ends the current fault and holds off the next one for kCooldown pushed packets, so the checks
  // see each fault on its own.
  auto done = [this] {
    active_ = false;
    ++nextFault_;
    ++applied_;
    cooldown_ = kCooldown;
  };
  // The cooldown counts packets of every PID; a fault that is already active carries on during it.
  if (cooldown_ > 0) --cooldown_;
  if (active_) {
    const TsFault& f = plan_[nextFault_];
    switch (f.kind) {
      case TsFault::Kind::StarvePid: {
        if (pid != f.pid) return pass(p, out, t_us);
        // Until the set end time, every packet of the PID is dropped, and those with payload are
        // counted.
        if (t_us < starveEndUs_) {
          if (payload) ++starvedPayloads_;
          return;
        }
        // The PID is back: the checks must have seen the whole gap.
        const int64_t gap = t_us - starveLastUs_;
        const bool table = pid == 0 || pid == pmtPid_;
        const int64_t limit = table ? timing_.tableIntervalUs : timing_.pidTimeoutUs;
        // gap / limit reports are expected; e.g. a 500 ms limit and a 1.26 s gap give two, with
        // 260 ms left over. When the remainder lies within marginUs of a boundary, or there is no
        // earlier packet to measure from, the count is uncertain and is tallied in ambiguous_.
        const int64_t rest = gap % limit;
        if (starveLastUs_ < 0 || rest < timing_.marginUs || limit - rest < timing_.marginUs)
          ++ambiguous_;
        expect(pid == 0 ? TsCheck::Pat : pid == pmtPid_ ? TsCheck::Pmt : TsCheck::Pid, gap / limit);
        // Dropping a multiple of 16 payload packets brings the counter back round to where it was,
        // so no continuity error is expected; e.g. 32 dropped gives none.
        if (starvedPayloads_ % 16 != 0) expect(TsCheck::Continuity);
        done();
        return pass(p, out, t_us);
      }
      case TsFault::Kind::Swap:
        if (pid != f.pid) return pass(p, out, t_us);
        // On a packet without payload, the fault ends here without advancing nextFault_, so the
        // start check below begins the Swap again on a later packet.
        active_ = false;
        if (!payload) {  // a packet whose counter stays put would blur the swap: try later
          out.append(held_);
          held_.clear();
          return pass(p, out, t_us);
        }
        // The held packet goes out after the one that followed it, which reverses their order: one
        // continuity error is expected.
        pass(p, out, t_us);
        out.append(held_);
        held_.clear();
        expect(TsCheck::Continuity);
        ++nextFault_;
        ++applied_;
        cooldown_ = kCooldown;
        return;
      case TsFault::Kind::BadSync2:
        active_ = false;
        if (pid != kNullPid) {  // not two nulls in a row: try later
          out.append(pendingNull_);
          pendingNull_.clear();
          return pass(p, out, t_us);
        }
        // Both nulls leave with a zeroed sync byte: two bad sync bytes, and the pair is expected
        // as one sync loss.
        pendingNull_[0] = 0;
        out.append(pendingNull_);
        pendingNull_.clear();
        {
          uint8_t bad[kPacket];
          std::memcpy(bad, p, kPacket);
          bad[0] = 0;
          out.append(reinterpret_cast<const char*>(bad), kPacket);
        }
        expect(TsCheck::SyncByte, 2);
        expect(TsCheck::SyncLoss);
        ++nextFault_;
        ++applied_;
        cooldown_ = kCooldown;
        return;
      default:
        break;
    }
  }
  // A fault starts only when its time has come, no cooldown is running and the plan has one left;
  // if the current packet does not fit, the fault waits for one that does.
  if (cooldown_ == 0 && nextFault_ < plan_.size() && t_us >= plan_[nextFault_].atUs) {
    const TsFault& f = plan_[nextFault_];
    switch (f.kind) {
      case TsFault::Kind::Drop:
        // Dropping one payload packet skips one counter value.
        if (pid == f.pid && payload) {
          expect(TsCheck::Continuity);
          done();
          return;
        }
        break;
      case TsFault::Kind::Repeat2:
      case TsFault::Kind::Repeat3:
        if (pid == f.pid && payload) {
          const int copies = f.kind == TsFault::Kind::Repeat2 ? 2 : 3;
          for (int i = 0; i < copies; ++i) pass(p, out, t_us);
          // Two copies form a duplicate, so no continuity error is expected; a third copy is
          // expected to cause one.
          if (copies == 3) expect(TsCheck::Continuity);
          done();
          return;
        }
        break;
      case TsFault::Kind::Swap:
        if (pid == f.pid && payload) {
          // The packet is held back until the PID's next packet arrives.
          held_ = QByteArray(reinterpret_cast<const char*>(p), kPacket);
          active_ = true;
          return;
        }
        break;
      case TsFault::Kind::BadSync1:
        // A null packet is damaged, so no PID loses content; a single bad sync byte is expected
        // without a sync loss.
        if (pid == kNullPid) {
          uint8_t bad[kPacket];
          std::memcpy(bad, p, kPacket);
          bad[0] = 0;
          out.append(reinterpret_cast<const char*>(bad), kPacket);
          expect(TsCheck::SyncByte);
          done();
          return;
        }
        break;
      case TsFault::Kind::BadSync2:
        if (pid == kNullPid) {
          pendingNull_ = QByteArray(reinterpret_cast<const char*>(p), kPacket);
          active_ = true;
          return;
        }
        break;
      case TsFault::Kind::StarvePid: {
        active_ = true;
        // The end is measured from the planned time, not from when the fault actually starts, so a
        // late start shortens the starvation.
        starveEndUs_ = f.atUs + f.durationUs;
        const auto last = lastSentUs_.find(f.pid);
        // This is -1 when the PID has never been sent; the gap is then counted as ambiguous.
        starveLastUs_ = last == lastSentUs_.end() ? -1 : last->second;
        starvedPayloads_ = 0;
        if (pid == f.pid) {
          if (payload) ++starvedPayloads_;
          return;
        }
        break;
      }
    }
  }
  pass(p, out, t_us);
}

// Builds the plan in 4-second stretches, each of which must fit before toUs: a starvation at the
// start of the stretch, then a fault every 50 ms from 2 s to 4 s. e.g. fromUs 0 and toUs 10 s give
// stretches at 0 and 4 s: two starvations and 80 counted faults. Times only rise, as push() takes
// faults in order.
std::vector<TsFault> faultPlan(int64_t fromUs, int64_t toUs, int pmtPid, int videoPid, int audioPid,
                               int64_t pidStarveUs) {
  using K = TsFault::Kind;
  std::vector<TsFault> out;
  const K counted[] = {K::Drop, K::Repeat2, K::Repeat3, K::Swap, K::BadSync1, K::BadSync2};
  int n = 0, stretch = 0;
  for (int64_t at = fromUs; at + 4000000 <= toUs; at += 4000000, ++stretch) {
    switch (stretch % 3) {
      case 0:  // 1.2 s without a PAT: two intervals missed
        out.push_back({K::StarvePid, 0, at, 1200000});
        break;
      case 1:
        out.push_back({K::StarvePid, pmtPid, at, 1200000});
        break;
      default:
        // The starved PID rotates through PAT, PMT and audio; the audio starvation lasts
        // pidStarveUs, which push() measures against the PID timeout.
        out.push_back({K::StarvePid, audioPid, at, pidStarveUs});
        break;
    }
    // n carries on across stretches: the kinds cycle through all six, and the PID switches between
    // audio and video every six faults.
    for (int64_t t = at + 2000000; t < at + 4000000; t += 50000, ++n)
      out.push_back({counted[n % 6], (n / 6) % 2 ? videoPid : audioPid, t, 0});
  }
  return out;
}

// --- relay ---------------------------------------------------------------------------------------

UdpRelay::UdpRelay(int listenPort, int targetPort, TsInjector* injector)
    : listenPort_(listenPort), targetPort_(targetPort), injector_(injector) {}

UdpRelay::~UdpRelay() {
  // The thread checks stop_ at least every 50 ms poll, so the join waits about that long plus the
  // work for one datagram.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool UdpRelay::start(QString* error) {
  in_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // An 8 MiB receive buffer makes room for the sender's bursts until the thread reads them.
  const int big = 8 << 20;
  ::setsockopt(in_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(listenPort_));
  if (::bind(in_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = QStringLiteral("relay: bind %1 failed").arg(listenPort_);
    return false;
  }
  // out_ is connected, so send() needs no address; both ends are on the loopback.
  a.sin_port = htons(uint16_t(targetPort_));
  if (::connect(out_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = QStringLiteral("relay: connect failed");
    return false;
  }
  // startUs_ is set before the thread runs, so the injector's times count from start().
  startUs_ = steadyNowUs();
  thread_ = std::thread([this] { run(); });
  return true;
}

void UdpRelay::run() {
  std::vector<uint8_t> buf(65536);
  QByteArray out;
  while (!stop_) {
    pollfd pfd{in_, POLLIN, 0};
    // The 50 ms timeout lets the loop check stop_ even when nothing arrives.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(in_, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    // While cut_ is set, datagrams are still read but thrown away, so nothing reaches the target.
    if (cut_) continue;
    // Every packet of a datagram shares that datagram's arrival time.
    const int64_t t = steadyNowUs() - startUs_;
    out.clear();
    // Any trailing bytes short of a whole packet are dropped.
    for (ssize_t off = 0; off + kPacket <= n; off += kPacket) {
      ++packetsIn_;
      if (injector_)
        injector_->push(buf.data() + off, t, out);
      else
        out.append(reinterpret_cast<const char*>(buf.data() + off), kPacket);
    }
    // The injector may add or hold back packets, so the output is regrouped into datagrams of at
    // most seven packets.
    for (qsizetype off = 0; off < out.size(); off += 7 * kPacket) {
      const qsizetype len = std::min<qsizetype>(7 * kPacket, out.size() - off);
      ::send(out_, out.constData() + off, size_t(len), 0);
      packetsOut_ += len / kPacket;
    }
  }
}

}  // namespace tstest
