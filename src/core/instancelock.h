#pragma once

#include <QString>

#include "core/uniquefd.h"

namespace quorvi {

// One program per settings folder: two would write the same system.ini, catalog and recording
// names. The lock is an flock on quorvi.lock in the folder, so a crash or a kill never leaves it
// taken.
class InstanceLock {
 public:
  // Takes the folder's lock; false and a message for the operator when another process holds it
  // or the file cannot be made.
  bool acquire(const QString& folder, QString* error);

 private:
  UniqueFd fd_;
};

}  // namespace quorvi
