#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/manifest.h"
#include "core/timeline.h"
#include "media/GrabberTypes.h"

namespace quorvi {

class Station;
namespace media {
class Grabber;
}

// Exports of a clip or of a range across files, each run on an engine (the window's player, or
// any the caller has), with the operations log's lines at its start and end and, when asked, the
// SHA-256 manifest written beside the file once it is complete.
class Exports : public QObject {
  Q_OBJECT
 public:
  struct Request {
    TReencodingRequest reencoding;
    bool manifest = false;
    ManifestInfo info;              // what the manifest says of it
    QList<ManifestSource> sources;  // and of the files it was cut from
  };

  explicit Exports(Station& station) : station_(station) {}
  ~Exports() override;

  // The ledger's stretches of files that cover [from, to), of one station of a shared catalog
  // (empty: this one's); raises Error for a store error.
  QList<TimelinePiece> piecesFor(const QDateTime& from, const QDateTime& to,
                                 const QString& station = {});
  // False, and nothing starts, when the engine refuses it (another export runs there). Progress
  // and the end are published (ExportProgress, ExportFinished).
  bool start(const Request& request, media::Grabber& engine);
  bool running() const { return engine_ != nullptr; }
  // At the station's end: an export still running is said to be cut off, and one whose
  // manifest is being written gets it written and its end line; each ends in the log.
  void finishAtExit();

  // Checks a file against its manifest off this thread (a large video takes a while): progress
  // (percent) and done run on this thread; a station that ends first cancels it and calls
  // neither. False, and nothing starts, while another check runs.
  bool checkManifest(const QString& path, std::function<void(int)> progress,
                     std::function<void(const ManifestCheck&)> done);
  void cancelManifestCheck() { cancelCheck_ = true; }
  bool checkingManifest() const { return checking_; }

 private:
  void completed(bool ok, const QString& message);
  void manifestWritten();
  // exported: the file is there; ok: and so is everything asked for (its manifest).
  void finish(bool exported, bool ok, const QString& message, const QString& title);

  Station& station_;
  media::Grabber* engine_ = nullptr;
  QList<QMetaObject::Connection> connections_;
  std::optional<Request> running_;
  std::thread manifestWriter_;
  // Set by the manifest's thread before it hands the end back; taken once, on this thread.
  std::mutex manifestMutex_;
  struct ManifestEnd {
    QString error, message, target;
  };
  std::optional<ManifestEnd> manifestEnd_;
  std::thread checker_;
  std::atomic_bool cancelCheck_ = false;
  bool checking_ = false;
};

}  // namespace quorvi
