#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <thread>

#include "core/runmarker.h"

namespace quorvi {

class Station;
struct LeftOpenFile;

// Continuity across the program's ends: files the last run left open (a crash, a kill, a power
// cut, a full disk) are made whole and cataloged off the station's thread (one whose repair
// fails is tried again at each start while it is there, and counted on the status line), the
// stretch the
// program was away becomes a gap, and a recording it interrupted resumes. [CONTINUIDADE]:
// sem_sinal (seconds without a picture that make a lost signal, 0 not watched), retomar (0: no
// resume).
class Continuity : public QObject {
  Q_OBJECT
 public:
  explicit Continuity(Station& station) : station_(station) {}
  ~Continuity() override;

  void readSettings();
  // Before anything records; the result comes back on the station's thread.
  void startRecovery();
  bool recovering() const { return recovery_.joinable() && !finished_; }

 private:
  void recoveryFinished(const QList<LeftOpenFile>& found, const QString& error);
  void resumeAfterUnplannedStop();

  Station& station_;
  bool retomar_ = true;
  std::thread recovery_;
  bool finished_ = false;
  std::optional<RunMarker::State> previousRun_;  // the marker as the program found it
};

}  // namespace quorvi
