#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <functional>

namespace quorvi {

class Station;

// What a file on disk is, cheaply: a change to any of these means its bytes may have changed.
// The change time cannot be set back by a program, so restoring the modification time after an
// edit does not hide it.
struct FileStamp {
  qint64 size = -1;  // -1: no such file
  qint64 modified = 0, changed = 0;
  bool operator==(const FileStamp&) const = default;
};

// A cataloged file against its ledger row.
struct FileCheck {
  enum class State {
    Intact,       // the ledger's hash
    Missing,      // gone from its place
    SizeChanged,  // another size than when it was last found intact (not hashed again)
    HashChanged,  // other bytes than the ledger's hash
    Unreadable,   // not a regular file, or it cannot be read
    NotHashed,    // the ledger holds no hash for it (a file that could not be made whole)
  };
  qint64 clipId = 0;
  QString arquivo;
  State state = State::Intact;
  FileStamp stamp;         // as found
  qint64 intactSize = -1;  // its size when last found intact (-1: not known)
  QString ledgerSha, sha;  // sha: what it hashes to now (empty when not hashed)

  bool mismatch() const { return state != State::Intact && state != State::NotHashed; }
  // For the operator, in Portuguese: "Arquivo íntegro" or what differs.
  QString text() const;
};

// The integrity of what was cataloged: every [INTEGRIDADE] intervalo_minutos (default 60, 0: off)
// the day's cataloged files (a clip row names them, the ledger holds their hash) are compared
// with the ledger on a thread of this part's own. The size and times come first; a file is hashed
// only when they changed since it was last looked at, so a steady file is hashed once a run. A
// mismatch (missing, another size, other bytes) is an alarm ("integridade": row, notice, the
// day's alarms) with one line in the operations log, once per file and change.
class Integrity : public QObject {
  Q_OBJECT
 public:
  explicit Integrity(Station& station);
  ~Integrity() override;

  // A bad value keeps the default and says so on the status line, naming the key.
  void readSettings();
  int periodMinutes() const { return periodMinutes_; }
  // Starts the periodic check: the first round a minute after, then one every period.
  void start();
  // One round now; false when one is still running. roundFinished() tells its end.
  bool checkNow();
  // One clip's file against its ledger hash now, hashed whatever its stamp, off this thread;
  // done runs on this thread. A mismatch is raised as a round would.
  void verify(qint64 clipId, const std::function<void(const FileCheck&)>& done);

 signals:
  void roundFinished(int checked, int mismatches);

 private:
  struct Known {
    FileStamp stamp;
    FileCheck::State state = FileCheck::State::Intact;
    qint64 intactSize = -1;
  };
  void roundDone(const QList<FileCheck>& checks);
  // Keeps what was learnt; true when the check is a mismatch not raised before.
  void take(const FileCheck& check);
  bool clipExists(qint64 clipId);

  Station& station_;
  int periodMinutes_ = 60;
  QTimer timer_;
  QThreadPool pool_;
  std::atomic_bool stopping_ = false;
  bool started_ = false;
  bool running_ = false;
  QHash<QString, Known> known_;         // what each file was found to be
  QHash<QString, FileStamp> reported_;  // the stamp each mismatch was raised for
};

}  // namespace quorvi
