#pragma once

// What every benchmark measures with: CPU time of this process or its reaped children, the
// median of repeated runs, the ffmpeg command line as the reference, and the test device's place
// in a device list.
#include <sys/resource.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <vector>

// CPU seconds (user + system) of `who`: RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline int testDeviceIndex(const QString& list) {
  return int(list.split(QLatin1Char('\n')).indexOf(QStringLiteral("Gerador de teste")));
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the ffmpeg command line quietly, overwriting its output; false when it fails.
inline bool ffmpeg(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-y"} + args);
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
