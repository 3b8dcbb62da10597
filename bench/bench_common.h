#pragma once

// What every benchmark measures with: CPU time of this process or its reaped children, the
// median of repeated runs, the ffmpeg command line as the reference, and the test device's place
// in a device list.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <vector>

// CPU seconds (user + system) of `who`: RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of another process, from /proc/<pid>/stat.
// thread: one of its threads (the main thread has the process's id), or 0 for all of them.
inline double processCpuSeconds(qint64 pid, qint64 thread = 0) {
  QFile f(thread ? QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(thread)
                 : QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray s = f.readAll();
  // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
  if (rest.size() < 13) return 0;
  return double(rest[11].toLongLong() + rest[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Waits while this process's events go on (queued signals, child processes).
inline void wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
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
