/*
 * Holds a non-blocking shared flock on a file while the object lives, and tests through a second
 * descriptor whether another holder exists.
 */
#include "media/recovery/SegmentLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace quorvi::media {

SegmentLock::SegmentLock(const QString& path)
    : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {
  if (fd_.valid() && ::flock(fd_.get(), LOCK_SH | LOCK_NB) != 0) fd_.reset();
}

bool SegmentLock::heldElsewhere(const QString& path) {
  const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // An exclusive try fails with EWOULDBLOCK while any shared lock exists; a file that cannot be
  // opened counts as not held.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace quorvi::media
