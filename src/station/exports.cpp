/*
 * Runs exports on a caller's engine and follows them through its signals. start connects progress
 * and completion to this object; completed either finishes at once or hands the manifest's hashing
 * to a worker thread. That thread leaves its result in a mutex-guarded slot and queues
 * manifestWritten onto this object's thread, which takes the result once. Manifest checks run on a
 * second thread, post progress only when the percentage changes, and see cancellation through an
 * atomic flag. Every export end goes through finish, which logs and publishes ExportFinished.
 */
#include "station/exports.h"

#include <QDir>
#include <QTime>

#include "core/opslog.h"
#include "media/Grabber.h"
#include "station/station.h"

namespace quorvi {

namespace {

// A bound of the export in 100 ns units, for the operations log: "de 00:00:10.000" or "do
// início", "a 00:01:00.000" or "ao fim".
QString boundText(qint64 value, const QString& before, const QString& none) {
  // A negative value means unbounded. value / 10000 turns 100 ns units into milliseconds, e.g.
  // 100000000 → 10000 ms → "de 00:00:10.000".
  return value < 0
             ? none
             : before +
                   QTime(0, 0).addMSecs(value / 10000).toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

Exports::~Exports() {
  // Set before the joins, so a running check's progress callback returns false from here on and
  // the check can end.
  cancelCheck_ = true;
  if (checker_.joinable()) checker_.join();
  if (manifestWriter_.joinable()) manifestWriter_.join();
}

bool Exports::checkManifest(const QString& path, std::function<void(int)> progress,
                            std::function<void(const ManifestCheck&)> done) {
  if (checking_) return false;
  // checking_ is cleared only by the queued done call on this thread, so a joinable thread here
  // has already posted its result and the join only reaps it.
  if (checker_.joinable()) checker_.join();  // the last one, already handed back
  checking_ = true;
  cancelCheck_ = false;
  checker_ = std::thread([this, path, progress = std::move(progress), done = std::move(done)] {
    int shown = -1;
    const ManifestCheck check = verifyManifest(path, [&](qint64 hashed, qint64 total) {
      // An empty total counts as done (100) rather than dividing by zero; e.g. 3 of 8 bytes hashed
      // gives 37.
      const int percent = total > 0 ? int(hashed * 100 / total) : 100;
      if (percent != shown) {
        shown = percent;
        QMetaObject::invokeMethod(
            this, [progress, percent] { progress(percent); }, Qt::QueuedConnection);
      }
      return !cancelCheck_;
    });
    QMetaObject::invokeMethod(
        this,
        [this, done, check] {
          checking_ = false;
          done(check);
        },
        Qt::QueuedConnection);
  });
  return true;
}

QList<TimelinePiece> Exports::piecesFor(const QDateTime& from, const QDateTime& to,
                                        const QString& station) {
  return Timeline::load(station_.catalogConnection(), from, to, station).piecesFor(from, to);
}

bool Exports::start(const Request& request, media::Grabber& engine) {
  // The engine refuses a second export while one runs; one it takes supersedes what was
  // followed here.
  if (!engine.StartReencoding(request.reencoding)) return false;
  // Drops the connections of any export followed before, so that engine's late signals no longer
  // reach completed.
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  engine_ = &engine;
  running_ = request;
  connections_ << connect(&engine, &media::Grabber::OnReencodingProgress, this,
                          [this](int percent) { station_.publish(ExportProgress{percent}); });
  connections_ << connect(&engine, &media::Grabber::OnReencodingCompleted, this,
                          &Exports::completed);
  const TReencodingRequest& r = request.reencoding;
  station_.log(QStringLiteral("Exportação"),
               QStringLiteral("%1, %2 %3 → %4")
                   .arg(r.Pieces.isEmpty() ? r.SourceVideoClip : r.Pieces.first().path,
                        boundText(r.StartTime, QStringLiteral("de "), QStringLiteral("do início")),
                        boundText(r.StopTime, QStringLiteral("a "), QStringLiteral("ao fim")),
                        r.NewVideoClip));
  return true;
}

void Exports::completed(bool ok, const QString& message) {
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  engine_ = nullptr;
  // start sets running_ before it connects the completion signal, so a value is expected here.
  const Request request = *std::exchange(running_, std::nullopt);
  if (!ok || !request.manifest) {
    finish(ok, ok, message,
           ok ? QStringLiteral("Exportação concluída") : QStringLiteral("Exportação"));
    return;
  }
  // Hashing the export reads all of it: off the station's thread, the end once it is written.
  if (manifestWriter_.joinable()) {
    // Joining and then calling manifestWritten takes the previous export's end before manifestEnd_
    // is overwritten; that export's queued call later finds nothing and returns.
    manifestWriter_.join();
    manifestWritten();  // the last one's end, if not taken yet
  }
  manifestWriter_ = std::thread([this, request, message] {
    const QString target = request.reencoding.NewVideoClip;
    const QString error = writeManifest(target, request.info, request.sources);
    // The same lock guards the take in manifestWritten, so the result is taken exactly once, by
    // whichever call comes first.
    const std::lock_guard lock(manifestMutex_);
    manifestEnd_ = ManifestEnd{error, message, target};
    QMetaObject::invokeMethod(this, &Exports::manifestWritten, Qt::QueuedConnection);
  });
}

void Exports::manifestWritten() {
  std::optional<ManifestEnd> taken;
  {
    const std::lock_guard lock(manifestMutex_);
    taken = std::exchange(manifestEnd_, std::nullopt);
  }
  if (!taken) return;  // already ended (at exit, or before the next export's manifest)
  const ManifestEnd& end = *taken;
  if (end.error.isEmpty())
    finish(true, true,
           end.message +
               QStringLiteral("\nManifesto: %1.sha256").arg(QDir::toNativeSeparators(end.target)),
           QStringLiteral("Exportação concluída"));
  else
    finish(true, false, end.message + u'\n' + end.error, QStringLiteral("Exportação"));
}

void Exports::finishAtExit() {
  if (running_) {
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    engine_ = nullptr;
    // Only logged, nothing is published: the station is ending.
    const Request request = *std::exchange(running_, std::nullopt);
    station_.log(QStringLiteral("Exportação interrompida"),
                 QStringLiteral("%1: o programa foi encerrado antes do fim")
                     .arg(request.reencoding.NewVideoClip));
  }
  if (manifestWriter_.joinable()) {
    // Ends the manifest here and now, because the queued manifestWritten may never run once the
    // program exits.
    manifestWriter_.join();
    manifestWritten();
  }
}

// exported picks the log title and ok goes into the event, so an export whose manifest failed is
// logged as concluded but published as not ok.
void Exports::finish(bool exported, bool ok, const QString& message, const QString& title) {
  station_.log(
      exported ? QStringLiteral("Exportação concluída") : QStringLiteral("Exportação falhou"),
      message);
  station_.publish(ExportFinished{ok, message, title});
}

}  // namespace quorvi
