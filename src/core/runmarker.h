#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace quorvi {

// Whether a recording was running when the program last ended. Set (durably) when a recording
// starts; cleared by an operator's "Stop" or by closing the window by hand. Still set after a
// crash, a kill, a power cut or a system shutdown, which is what asks for a resume.
class RunMarker {
 public:
  explicit RunMarker(QString path) : path_(std::move(path)) {}
  struct State {
    QString canal;    // the profile section that was recording
    QDateTime since;  // when that recording started
    QDateTime ended;  // when a shutdown ended it in good order; invalid: it did not
    // The stretch not recorded that this recording knows of (the run before it, a lost signal,
    // a full disk), kept here before its ledger row is handed over so a kill at any moment
    // cannot lose it; gapEnd invalid: still open.
    QDateTime gapSince;
    QString gapCause;
    QDateTime gapEnd;
    QDateTime firstPicture;  // this recording's first picture; invalid: none yet
  };
  std::optional<State> read() const;
  bool set(const State& state) const;
  void clear() const;
  const QString& path() const { return path_; }

 private:
  QString path_;
};

}  // namespace quorvi
