#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <optional>

#include "core/gapcause.h"
#include "core/runmarker.h"
#include "core/tshealth.h"
#include "media/GrabberTypes.h"

namespace quorvi {

class Station;

// Preview, segmented recording and what each closed file leaves behind: one clip row with its
// ledger row, gaps where the wanted recording was not made, the run marker that asks for a
// resume after a crash, the day's folder and the date stamp kept current.
class Recording : public QObject {
  Q_OBJECT
 public:
  explicit Recording(Station& station);

  // Preview only ("Preview").
  bool startPreview();
  // "Rec": today's folder, the segment length, free space first, then the recorder. A recording
  // that cannot start presses Stop (with the reason as who) and gives false.
  bool start();
  // "Stop": the recorder stops; its last file becomes one more row.
  void stop();

  bool wanted() const { return wanted_; }  // a "Rec" that nothing has ended since
  // When a full disk stopped the recording that is still wanted (invalid: it did not, or
  // something pressed "Rec" or "Stop" since); the free-space rule starts it again.
  QDateTime stoppedByFullDisk() const { return stoppedByFullDisk_; }
  bool starting() const { return starting_; }  // inside start()
  // Today's folder under the recording root becomes where the next file goes.
  void criadir();
  QString data_hoje() const { return data_hoje_; }
  void setDataHoje(const QString& day) { data_hoje_ = day; }

  // The stretch since `since` is a gap of that cause until a recording starts again, "Stop", or
  // the end of the program. Kept in the run marker while a recording is wanted.
  void openGap(const QDateTime& since, GapCause cause);
  void closeGap(const QDateTime& end);
  QDateTime openGapSince() const { return gap_.since; }
  // The stretch since the last run ended, as its marker tells it, open before anything records;
  // its start waits for the recovery, which may find later pictures in the files it left open.
  // settleInheritedGap gives that last picture (invalid: none), writes the row when this run's
  // first picture came meanwhile and gives the start it settled on.
  void inheritGap(const RunMarker::State& previous);
  QDateTime settleInheritedGap(const QDateTime& lastPicture);
  // The first picture of the recording started since the program did (invalid: none yet).
  QDateTime firstPictureOfRun() const { return firstPictureOfRun_; }

  RunMarker marker() const;

  // The end of the program: the recorder stops and its last file is handed to the catalog.
  void finish(bool byShutdown);

 private:
  void VideoGrabber1FrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);
  void VideoGrabber1RecordingCompleted(const QString& FileName, bool Success);
  void VideoGrabber1DiskFull();
  void VideoGrabber1SignalLost(const QDateTime& Since, GapCause Cause);
  void VideoGrabber1SignalRestored(const QDateTime& At);
  void VideoGrabber1FirstRecordedPicture(const QDateTime& At);
  void recorderError(const QString& why);
  // A network source's second of transport-stream health, into the ledger (table saude_ts).
  void VideoGrabber1TsHealth(const TsHealthBin& Bin);
  void flushTsHealth();
  // A recording the program had to end (full disk, write error) is still wanted: a gap runs from
  // now until it starts again or the operator presses "Stop".
  void openStopGap(GapCause cause);

  Station& station_;
  bool wanted_ = false;
  bool starting_ = false;
  QString data_hoje_;
  // The run marker as written, with the open gap; rewritten (synced) when the gap changes.
  void keepMarker();
  struct Gap {
    QDateTime since;
    GapCause cause = GapCause::NoSignal;
    bool inherited = false;  // from the last run, its start not settled yet
    QDateTime end;           // an inherited gap's end, come before its start was settled
    QDateTime lastWrite;     // an inherited gap's start should the recovery find no picture
  } gap_;
  RunMarker::State markerState_;
  bool markerLive_ = false;
  QDateTime stoppedByFullDisk_;  // the marker stands for a recording still wanted
  QDateTime firstPictureOfRun_;
  std::optional<TsHealthLedger> tsHealth_;  // of the recording running
  // The date stamp as last set, and the second it shows: formatted once a second.
  QString stampText_;
  qint64 stampSecond_ = -1;
};

}  // namespace quorvi
