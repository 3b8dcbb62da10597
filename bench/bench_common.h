#pragma once

// What every benchmark measures with: CPU time of this process or its reaped children, and the
// test device's place in a device list.
#include <sys/resource.h>

#include <QString>

// CPU seconds (user + system) of `who`: RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline int testDeviceIndex(const QString& list) {
  return int(list.split(QLatin1Char('\n')).indexOf(QStringLiteral("Gerador de teste")));
}
