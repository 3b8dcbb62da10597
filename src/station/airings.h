#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "airing/livematcher.h"
#include "airing/piecelibrary.h"

namespace quorvi {

class Station;

// Proof of airing on the station: the registered pieces (table pecas) are matched in the sound
// while it is recorded. Each airing found becomes a veiculacoes row (through the catalog writer,
// so a catalog away loses none), a line in the operations log and a notice to the alarms'
// targets. [VEICULACAO] ativo=0 turns it off. While it records, the sound's peaks are kept
// beside the recordings (airing/peakstore.h), even with an empty library: a search for a piece
// added later reads them instead of decoding the files.
class Airings : public QObject {
  Q_OBJECT
 public:
  explicit Airings(Station& station);
  ~Airings() override;

  void readSettings();
  bool enabled() const { return enabled_; }
  // Reads the library off this thread; matching starts with the next recording (or now).
  void start();
  // The library again (pieces imported): the matcher takes it at its next block.
  void reload();
  // The end of the run, once the recorder has stopped capturing: what is queued is matched and
  // written.
  void finish();
  int pieceCount() const { return int(pieces_.size()); }
  // Sound taken from the recorder and blocks dropped because matching fell behind.
  uint64_t taken() const;
  uint64_t dropped() const;

  // Searches the station's recordings between from and to again for the library's pieces (one
  // added later); airings already cataloged are not written twice. done runs on this thread
  // with how many were found, or the reason it stopped. False when a search is running.
  bool searchBack(const QDateTime& from, const QDateTime& to,
                  std::function<void(int found, const QString& error)> done);
  void cancelSearch() { cancelSearch_ = true; }
  bool searching() const { return searching_; }

  // Registers pieces (arquivo, anunciante, campanha, peca each) off this thread, then reads the
  // library again; done gets a line per piece, imported or refused, and the counts.
  struct ImportResult {
    QStringList lines;
    int imported = 0, refused = 0;
  };
  void importPieces(const std::vector<airing::PieceRecord>& pieces,
                    std::function<void(const ImportResult&)> done);

  // The evidence of one airing: its stretch (with kEvidenceMarginS either side) exported from
  // the recordings with the burned-in date and time, its SHA-256 manifest beside it, and the
  // file named in the airing's row. Off this thread; done gets the file, or the reason.
  static constexpr int kEvidenceMarginS = 2;
  void exportEvidence(qint64 airingId, const QString& folder,
                      std::function<void(bool ok, const QString& fileOrError)> done);

 signals:
  void libraryLoaded(int pieces);

 private:
  void loaded(std::shared_ptr<const airing::PieceIndex> index,
              std::vector<airing::PieceRecord> pieces, const QString& error);
  void recordingChanged(bool recording);
  void keepPeaks();  // while recording, into the recording folder
  void found(const airing::WallAiring& airing, const QString& canal);
  void peakProblem(const QString& problem);  // empty: the peaks are kept again
  void showPeakProblem();                    // on the status line while it records
  bool recordingNow() const { return !recorded_.isEmpty() && recorded_.last().second == kOpen; }
  bool wasRecorded(qint64 ms) const;
  // True when the row was handed to the writer (false: a piece no longer in the library).
  bool write(const airing::WallAiring& airing, const QString& canal, bool live);

  Station& station_;
  bool enabled_ = true;
  QString canal_;  // the channel being recorded
  // This run's recorded stretches (ms since the epoch; the last open while it records).
  static constexpr qint64 kOpen = std::numeric_limits<qint64>::max();
  QList<QPair<qint64, qint64>> recorded_;
  std::shared_ptr<const airing::PieceIndex> index_;
  QHash<qint64, airing::PieceRecord> pieces_;
  std::unique_ptr<airing::LiveMatcher> live_;
  QString peakProblem_;  // why peaks are not kept, as last told by the matcher
  uint64_t takenBefore_ = 0, droppedBefore_ = 0;  // by matchers that ended
  QThreadPool pool_;
  int loads_ = 0;             // loads asked; a stale one is dropped
  bool loadPending_ = false;  // asked while the catalog was away
  std::atomic<bool> cancelSearch_{false};
  std::atomic<bool> stopping_{false};  // the station ends: an evidence export stops
  bool searching_ = false;
};

}  // namespace quorvi
