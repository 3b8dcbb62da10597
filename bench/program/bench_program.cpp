// The whole program, not just its engine: the real executable in an X server of its own (Xvfb),
// driven with xdotool, recording the test device with its preview on screen, with the preview
// hidden behind another tab, and only previewing; beside the ffmpeg command line recording the
// same source. CPU is read from /proc/<pid>/stat, so it is the program's alone (the X server's
// share is printed apart). Rounds alternate which of the two runs first.
//
//   bench_program [seconds_per_phase=60] [rounds=3] [segment_seconds=10]
//   QUORVI_BENCH_PERF=<folder>: also records a perf profile of the program in each phase.
//   QUORVI_BENCH_BINARY=<path>: runs that build of the program instead of this tree's.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/style.h"
#include "bench_common.h"
#include "ffmpeg_reference.h"
#include "formgeometry.h"
#include "xsession.h"

namespace {

// Where the window's controls sit: read from the forms, the tabs laid out in the program's style.
QPoint kRecButton, kStopButton, kPreviewButton, kRecTab, kAgendaTab;

void findControls() {
  const QString rec = QStringLiteral("capture/rec_tab.ui");
  kRecButton = formControl(rec, "rec");
  kStopButton = formControl(rec, "stop");
  kPreviewButton = formControl(rec, "SpeedButton6");
  kRecTab = formTab(QStringLiteral("TabSheet1"));
  kAgendaTab = formTab(QStringLiteral("TabSheet5"));
}

double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ffmpegCpuPerSecond(const QStringList& args, int seconds) {
  const double cpu0 = childCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(QStringLiteral("ffmpeg"), args);
  if (!p.waitForFinished(seconds * 1000 + 60000)) {
    p.kill();
    p.waitForFinished();
  }
  return (childCpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
}

struct Phase {
  double program = 0;  // CPU seconds per second
  double gui = 0;      // of it the GUI thread's: painting, labels, the window's handlers
  double server = 0;   // the X server's, for what the program asks of it
};

// CPU per second of the program and the X server over the next `seconds`.
Phase measure(const XSession& x, int seconds, const QString& profile) {
  QProcess perf;
  if (!profile.isEmpty()) {
    perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    perf.start(QStringLiteral("perf"),
               {"record", "-q", "-F", "499", "--call-graph", "dwarf,16384", "-o", profile, "-p",
                QString::number(x.programPid()), "--", "sleep", QString::number(seconds)});
    perf.waitForStarted();
  }
  const qint64 pid = x.programPid();
  const double p0 = processCpuSeconds(pid), g0 = processCpuSeconds(pid, pid),
               s0 = processCpuSeconds(x.serverPid());
  QElapsedTimer wall;
  wall.start();
  wait(seconds * 1000);
  const double w = wall.elapsed() / 1000.0;
  Phase r{(processCpuSeconds(pid) - p0) / w, (processCpuSeconds(pid, pid) - g0) / w,
          (processCpuSeconds(x.serverPid()) - s0) / w};
  if (!profile.isEmpty()) perf.waitForFinished(30000);
  return r;
}

double ffmpegRecording(int seconds, int segment) {
  QTemporaryDir dir;
  return ffmpegCpuPerSecond(ffmpegRecordingArgs({320, 240}, 128000, seconds, segment, dir.path()),
                            seconds);
}

struct Round {
  double ffmpeg = 0;
  double source = 0;  // ffmpeg only making the source: the floor of any capture
  Phase shown, hidden, previewing;
};

bool runProgram(int seconds, int segment, int round, Round& r) {
  QTemporaryDir dir;
  QFile ini(dir.filePath(QStringLiteral("system.ini")));
  if (!ini.open(QIODevice::WriteOnly)) return false;
  // The landed program's defaults (320x240, 128 kbit/s ASF) with the date stamp on.
  ini.write(QStringLiteral("[CANAL1]\nduracao=%1\ncaminho=%2\nosd=1\n")
                .arg(segment)
                .arg(dir.filePath(QStringLiteral("gravações")))
                .toUtf8());
  ini.close();
  XSession x;
  // QUORVI_BENCH_BINARY: another build of the program, to compare it with this one.
  const QString binary = qEnvironmentVariable("QUORVI_BENCH_BINARY", QStringLiteral(QUORVI_BINARY));
  if (!x.startServer() || !x.startProgram(binary, dir.path())) return false;
  const QString window = x.waitForWindow(QStringLiteral("Quorvi-2017"));
  if (window.isEmpty()) return false;
  wait(1500);
  const QString perfDir = qEnvironmentVariable("QUORVI_BENCH_PERF");
  auto profile = [&](const char* phase) {
    return perfDir.isEmpty() ? QString()
                             : QStringLiteral("%1/%2-r%3.data").arg(perfDir).arg(phase).arg(round);
  };
  x.click(window, kRecButton.x(), kRecButton.y());
  wait(3000);
  r.shown = measure(x, seconds, profile("shown"));
  x.click(window, kAgendaTab.x(), kAgendaTab.y());
  wait(1000);
  r.hidden = measure(x, seconds, profile("hidden"));
  x.click(window, kRecTab.x(), kRecTab.y());
  wait(500);
  x.click(window, kStopButton.x(), kStopButton.y());
  wait(1000);
  x.click(window, kPreviewButton.x(), kPreviewButton.y());
  wait(2000);
  r.previewing = measure(x, seconds, profile("previewing"));
  x.terminateProgram();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quorvi::applyStyle(app, quorvi::kStyleName);
  findControls();
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int segment = argc > 3 ? std::max(3, std::atoi(argv[3])) : 10;
  if (!XSession::toolsPresent()) {
    std::printf("bench_program: Xvfb, xdotool or ImageMagick missing\n");
    return 1;
  }
  std::printf(
      "whole program under Xvfb, test device 320x240 at 128 kbit/s, %d s segments, %d s a phase\n"
      "CPU seconds per second: the program's {of it its GUI thread} [the X server's]\n",
      segment, seconds);
  std::vector<double> ff, source, shown, hidden, previewing, guiShown, guiPreviewing;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    if (i % 2 == 0) r.ffmpeg = ffmpegRecording(seconds, segment);
    if (!runProgram(seconds, segment, i, r)) {
      std::printf("the program did not start\n");
      return 1;
    }
    if (i % 2 == 1) r.ffmpeg = ffmpegRecording(seconds, segment);
    r.source = ffmpegCpuPerSecond(ffmpegSourceOnlyArgs({320, 240}, seconds), seconds);
    auto phase = [](const Phase& p) {
      return QStringLiteral("%1 {%2} [%3]")
          .arg(p.program, 0, 'f', 4)
          .arg(p.gui, 0, 'f', 4)
          .arg(p.server, 0, 'f', 4);
    };
    std::printf(
        "round %d: ffmpeg %.4f (source only %.4f)  recording, preview shown %s  hidden %s  "
        "previewing only %s\n",
        i + 1, r.ffmpeg, r.source, qPrintable(phase(r.shown)), qPrintable(phase(r.hidden)),
        qPrintable(phase(r.previewing)));
    std::fflush(stdout);
    ff.push_back(r.ffmpeg);
    source.push_back(r.source / r.ffmpeg);
    guiShown.push_back(r.shown.gui);
    guiPreviewing.push_back(r.previewing.gui);
    shown.push_back(r.shown.program / r.ffmpeg);
    hidden.push_back(r.hidden.program / r.ffmpeg);
    previewing.push_back(r.previewing.program / r.ffmpeg);
  }
  std::printf(
      "median ratio to ffmpeg recording: recording, preview shown %.2f (target <= 1.3)  "
      "preview hidden %.2f  previewing only %.2f (target <= 0.5); ffmpeg making the source "
      "alone %.2f\n"
      "median GUI thread CPU s/s: recording, preview shown %.4f  previewing only %.4f\n",
      median(shown), median(hidden), median(previewing), median(source), median(guiShown),
      median(guiPreviewing));
  return 0;
}
