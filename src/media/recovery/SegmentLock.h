#pragma once

#include <QString>

#include "core/uniquefd.h"

namespace quorvi::media {

// A recording holds each file it writes open under a shared lock, so a recovery in another
// process (or this one) never touches it.
class SegmentLock {
 public:
  explicit SegmentLock(const QString& path);

  static bool heldElsewhere(const QString& path);

 private:
  UniqueFd fd_;
};

}  // namespace quorvi::media
