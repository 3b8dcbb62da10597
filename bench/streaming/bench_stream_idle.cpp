// How long a viewer of the direct stream waits with 30 idle connections (connected, never a
// request) opened right before it, against the same viewer alone: the time to the response's
// first bytes, to the stream's first bytes (its ASF header and first picture), and for a viewer
// decoding with libavformat (as players do) the time to open the stream. The recorder runs
// throughout; the two runs of a round alternate, each at a random moment of the 2-s keyframe
// cycle and after the server has closed the idle connections of the run before.
//
//   bench_stream_idle [rounds=12] [idle=30]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "bench_common.h"
#include "live_client.h"
#include "media/Grabber.h"

using quorvi::media::Grabber;

namespace {

struct Wait {
  double headMs = -1;    // the status line and headers
  double streamMs = -1;  // the first byte after them
  double openMs = -1;    // a decoding viewer has the stream open
};

// A viewer that asks at once and reads until the stream's first byte.
Wait rawViewer(int port) {
  Wait w;
  QElapsedTimer clock;
  clock.start();
  const int fd = connectLoopback(port);
  if (fd < 0 || !sendGet(fd)) {
    if (fd >= 0) ::close(fd);
    return w;
  }
  std::string got;
  while (clock.elapsed() < 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    const size_t end = got.find("\r\n\r\n");
    if (w.headMs < 0 && end != std::string::npos) w.headMs = clock.nsecsElapsed() / 1e6;
    if (end != std::string::npos && got.size() > end + 4) {
      w.streamMs = clock.nsecsElapsed() / 1e6;
      break;
    }
  }
  ::close(fd);
  return w;
}

double decodingViewer(int port) {
  QElapsedTimer clock;
  clock.start();
  const LiveRead r = readLive(QStringLiteral("http://127.0.0.1:%1/").arg(port), 0.0, 10000);
  return r.opened ? clock.nsecsElapsed() / 1e6 : -1;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

struct Series {
  std::vector<double> head, stream, open;
  void add(const Wait& w) {
    head.push_back(w.headMs);
    stream.push_back(w.streamMs);
    open.push_back(w.openMs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  const int idleCount = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;

  QTemporaryDir dir;
  Grabber g;
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
  g.setStoragePath(dir.path() + QLatin1Char('/'));
  g.setRecordingMethod(rm_ASF);
  g.setCaptureFileExt(QStringLiteral("asf"));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(60);
  g.setDiskReserveBytes(0);
  const int port = freeTcpPort();
  g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  g.setASFNetworkPort(port);
  if (!g.StartRecording()) {
    std::fprintf(stderr, "the recording did not start\n");
    return 1;
  }
  wait(2000);

  std::printf("viewers of the direct stream alone and with %d idle connections, %d rounds each\n",
              idleCount, rounds);
  QRandomGenerator random(29);  // the same moments on every run
  Series alone, idle;
  for (int r = 0; r < rounds; ++r) {
    for (const bool withIdle : {r % 2 == 0, r % 2 != 0}) {
      wait(int(random.bounded(2000)));
      std::vector<int> idleFds;
      if (withIdle)
        for (int i = 0; i < idleCount; ++i) idleFds.push_back(connectLoopback(port));
      auto decoding = std::async(std::launch::async, decodingViewer, port);
      Wait w = rawViewer(port);
      w.openMs = decoding.get();
      for (int fd : idleFds)
        if (fd >= 0) ::close(fd);
      if (w.streamMs < 0 || w.openMs < 0)
        std::printf("round %d (%s): a viewer got no stream\n", r, withIdle ? "idle" : "alone");
      (withIdle ? idle : alone).add(w);
      wait(2500);  // past the server's time limit for a request
    }
  }
  g.StopRecording();
  g.StopPreview();

  std::printf("%-40s %10s %10s %8s\n", "ms, mean (median)", "alone", "with idle", "ratio");
  const auto row = [](const char* what, const std::vector<double>& a,
                      const std::vector<double>& b) {
    std::printf("%-40s %5.0f (%4.0f) %5.0f (%4.0f) %8.2f\n", what, mean(a), median(a), mean(b),
                median(b), mean(a) > 0 ? mean(b) / mean(a) : 0.0);
  };
  row("response's first bytes", alone.head, idle.head);
  row("stream's first bytes", alone.stream, idle.stream);
  row("decoding viewer has the stream open", alone.open, idle.open);
  std::printf("target: ratio <= 1.1 on the stream's first bytes and the open\n");
  return 0;
}
