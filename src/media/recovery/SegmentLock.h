#pragma once

#include <QString>

namespace quorvi::media {

// A recording holds each file it writes open under a shared lock, so a recovery in another
// process (or this one) never touches it.
class SegmentLock {
 public:
  explicit SegmentLock(const QString& path);
  ~SegmentLock();
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;

  static bool heldElsewhere(const QString& path);

 private:
  int fd_ = -1;
};

}  // namespace quorvi::media
