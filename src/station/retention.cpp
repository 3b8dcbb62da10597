/*
 * Deletes this station's cataloged clips dated before a cutoff, and reads and sets the legal holds
 * that keep clips from deletion. Everything goes through the station's catalog connection.
 * deleteBefore reads the candidate clips and loads the holds once. It hands the catalog deletion a
 * chooser that keeps held clips, then publishes the ids that actually went.
 */
#include "station/retention.h"

#include "core/opslog.h"
#include "station/station.h"

namespace quorvi {

namespace {
// Only this station's rows of a shared catalog; a file catalog has only this station's.
QString ownRows(const Station& station) {
  // On a server store, the station's name limits the rows to its own. Otherwise no station name is
  // passed.
  return station.store().server ? station.store().station : QString();
}
}  // namespace

ClipDeletion Retention::deleteBefore(const QDate& cutoff, const QString& deletedBy) {
  const QString connection = station_.catalogConnection();
  const QList<CatalogClip> clips = readCatalogClips(connection, ownRows(station_), cutoff);
  if (clips.isEmpty()) return {};
  // Holds are read once before deleting, so a hold set while the deletion runs is not seen by this
  // pass.
  const Holds held = holds();
  QList<qint64> gone;
  const ClipDeletion result = deleteCatalogClips(
      connection, ownRows(station_), clips,
      [&held](const CatalogClip& clip) {
        return held.covers(clip.id, clip.day) ? ClipChoice::Hold : ClipChoice::Delete;
      },
      &station_.operationsLog(), deletedBy, &gone);
  // Only clips really removed are published; when every candidate is held, nothing goes out.
  if (!gone.isEmpty()) station_.publish(ClipsDeleted{gone});
  return result;
}

ClipDeletion Retention::deleteOlderThan(int days) {
  // deletedBy joins the age rule with whoever is acting, so a deletion at start is logged with "ao
  // iniciar o programa".
  return deleteBefore(
      retentionCutoff(station_.now().date(), days),
      QStringLiteral("pela regra de idade (mais de %1 dias), %2").arg(days).arg(station_.by()));
}

Holds Retention::holds() { return readHolds(station_.catalogConnection()); }

void Retention::setClipHold(qint64 clipId, bool held) {
  quorvi::setClipHold(station_.catalogConnection(), clipId, held, station_.now());
}

void Retention::setDayHold(const QDate& day, bool held) {
  quorvi::setDayHold(station_.catalogConnection(), day, held, station_.now());
}

}  // namespace quorvi
