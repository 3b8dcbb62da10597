#pragma once

#include <sys/ioctl.h>

#include <cerrno>

namespace quorvi::media {

// ioctl that retries when a signal interrupts it.
inline int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace quorvi::media
