// The recorder's CPU with the signal alarms on (black, frozen, silence, loudness and true peak
// on every picture and sound, and each closed file's loudness measured for the ledger) and off.
// Rounds alternate so drift of a shared machine falls on both sides.
//
//   bench_alarms [seconds=60] [segment_seconds=10] [rounds=5]
#include <sys/resource.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "media_widgets/TVideoGrabber.h"

using namespace quorvi;

namespace {

// CPU seconds per recorded second.
double record(int seconds, int segment, bool alarms, int* files, int* raised) {
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
  g.setAudioInput(0);  // the reference tone, the default: no alarm is due
  g.setStoragePath(dir.filePath(QStringLiteral("rec/")));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(segment);
  AlarmSettings settings;
  settings.enabled = alarms;
  g.setAlarmSettings(settings);
  QObject::connect(&g, &quorvi::media::Grabber::OnRecordingCompleted, &g, [&] { ++*files; });
  QObject::connect(&g, &quorvi::media::Grabber::OnAlarm, &g, [&] { ++*raised; });
  const double before = cpuSeconds();
  g.StartRecording();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QCoreApplication::processEvents();
  return (cpuSeconds() - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  const int segment = argc > 2 ? atoi(argv[2]) : 10;
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  std::printf("bench_alarms: %d s recordings of the test device in %d-s segments, %d rounds\n",
              seconds, segment, rounds);
  // A shared machine drifts within a run: each round's pair gives a ratio, and the median of
  // them is the figure.
  double off = 0, on = 0;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double pair[2] = {0, 0};
    for (const int k : {0, 1}) {
      const bool alarms = (k == 1) != (r % 2 == 1);
      int files = 0, raised = 0;
      const double cpu = record(seconds, segment, alarms, &files, &raised);
      std::printf("  round %d, alarms %-3s  %.4f CPU-s per s  (%d files, %d alarm reports)\n",
                  r + 1, alarms ? "on" : "off", cpu, files, raised);
      std::fflush(stdout);
      (alarms ? on : off) += cpu;
      pair[alarms ? 1 : 0] = cpu;
    }
    ratios.push_back(pair[1] / pair[0]);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("  alarms on / off: %.3f over all rounds, median of rounds %.3f (target <= 1.15)\n",
              on / off, ratios[ratios.size() / 2]);
  return 0;
}
