#pragma once

#include <QString>

#include "core/catalogstore.h"

namespace quorvi {

// A station with no window (quorvi --servico): it applies the current channel, deletes old clips
// by age, recovers what the last run left open and then records around the clock, or follows
// the schedule only when [SERVICO] modo=agenda. What happens goes to standard error (the
// journal under systemd) as well as to the operations log. SIGTERM or SIGINT end it with the
// open file finalised and cataloged. A QGuiApplication must exist; the exit code is returned.
struct ServiceOptions {
  QString settingsDir;    // holds system.ini
  QString recordingsDir;  // recordings of a channel that names no folder
  CatalogStore store;
};
int runStationService(const ServiceOptions& options);

}  // namespace quorvi
