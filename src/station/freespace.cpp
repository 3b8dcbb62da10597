#include "station/freespace.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSet>

#include "core/diskspace.h"
#include "core/error.h"
#include "core/opslog.h"
#include "media/Grabber.h"
#include "media/recovery/SegmentLock.h"
#include "station/channel.h"
#include "station/recording.h"
#include "station/retention.h"
#include "station/station.h"

namespace quorvi {

namespace {

const QString kRetencao = QStringLiteral("RETENCAO");
const QString kLivreMinimo = QStringLiteral("livre_minimo");
const QString kStatus = QStringLiteral("retencao");
const QString kStatusConfig = QStringLiteral("retencao_config");

// At most this many clips go in one check, so no check takes long; the next one (a second
// later) goes on.
constexpr int kMostPerCheck = 50;

QString sizeText(qint64 bytes) {
  const QLocale br(QLocale::Portuguese, QLocale::Brazil);
  const double gb = double(bytes) / 1e9;
  if (gb >= 1) return br.toString(gb, 'f', 1) + " GB";
  return br.toString(double(bytes) / 1e6, 'f', 1) + " MB";
}

// Why the rule cannot reach its floor, as it is: holds only when there are some.
QString shortfallReason(int held) {
  const QString files = QStringLiteral(
      "os clipes desta estação que ainda restam neste disco não liberam o espaço que falta");
  if (held == 0) return files;
  return files + (held == 1 ? QStringLiteral("; 1 clipe está em retenção legal")
                            : QStringLiteral("; %1 clipes estão em retenção legal").arg(held));
}

QString tooLargeText(const QString& floor, qint64 volumeBytes) {
  return QStringLiteral(
             "[RETENCAO] livre_minimo=%1 não cabe no disco de gravação (%2 ao todo): a regra de "
             "espaço livre mínimo está desligada até que o valor seja menor que o disco")
      .arg(floor, sizeText(volumeBytes));
}

}  // namespace

FreeSpace::FreeSpace(Station& station) : station_(station) {
  // One statvfs call a second while recording.
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (station_.recording().wanted()) keepQuietly();
  });
  timer_.start();
}

void FreeSpace::readSettings() {
  const QString text = station_.settings().ReadString(kRetencao, kLivreMinimo, {});
  floorText_ = text.trimmed();
  try {
    floor_ = parseFreeSpaceFloor(text);
    station_.status(kStatusConfig, {});
  } catch (const Error& e) {
    floor_ = {};
    station_.status(kStatusConfig, QStringLiteral("[RETENCAO] livre_minimo: ") + e.message());
  }
}

void FreeSpace::setFloor(const QString& text) {
  const FreeSpaceFloor floor = parseFreeSpaceFloor(text);
  const DiskShare share = statDiskShare(recordingVolume());
  if (!floor.isOff() && share.totalBytes > 0 && floor.bytesOn(share.totalBytes) >= share.totalBytes)
    throw Error(tooLargeText(text.trimmed(), share.totalBytes));
  station_.settings().WriteString(kRetencao, kLivreMinimo,
                                  floor.isOff() ? QStringLiteral("0") : floor.text());
  readSettings();
  if (station_.recording().wanted()) keep();
}

// The volume the recording goes to: the day's folder, or the nearest folder above it that exists.
QString FreeSpace::recordingVolume() const {
  QString path = station_.recorder().StoragePath();
  if (path.isEmpty()) path = station_.channel().caminho_gravacao();
  while (!path.isEmpty() && !QFileInfo(path).isDir()) {
    const QString up = QFileInfo(QDir::cleanPath(path)).path();
    if (up == path) break;
    path = up;
  }
  return path;
}

void FreeSpace::keep() {
  media::Grabber& recorder = station_.recorder();
  if (floor_.isOff()) {
    if (std::exchange(reserveLowered_, false)) recorder.setDiskReserveBytes(-1);
    station_.status(kStatus, {});
    return;
  }
  const QString volume = recordingVolume();
  const DiskShare share = statDiskShare(volume);
  if (share.totalBytes <= 0) return;
  const qint64 floor = floor_.bytesOn(share.totalBytes);
  if (floor >= share.totalBytes) {
    // A floor the volume cannot hold would delete every clip as soon as it closes.
    if (std::exchange(reserveLowered_, false)) recorder.setDiskReserveBytes(-1);
    station_.status(kStatus, {});
    station_.status(kStatusConfig, tooLargeText(floorText_, share.totalBytes));
    return;
  }
  station_.status(kStatusConfig, {});
  // The recorder's own stop for a full disk stays under the floor, as the last resort when only
  // held clips are left.
  const qint64 reserve = std::min(recorder.AutoDiskReserveBytes(), floor / 2);
  if (recorder.DiskReserveBytes() != reserve) recorder.setDiskReserveBytes(reserve);
  reserveLowered_ = true;
  if (share.freeBytes >= floor) {
    station_.status(kStatus, {});
    return;
  }
  // The oldest clips first, read a page at a time until enough of them would free the space.
  const QString connection = station_.catalogConnection();
  const QString own = station_.store().server ? station_.store().station : QString();
  const Holds holds = station_.retention().holds();
  QList<CatalogClip> clips;
  QList<RetentionClip> oldest;
  int held = 0;
  for (int limit = 256;; limit *= 4) {
    held = 0;
    clips = readCatalogClips(connection, own, {}, limit);
    oldest.clear();
    qint64 found = 0;
    for (const CatalogClip& clip : clips) {
      RetentionClip c;
      c.id = clip.id;
      c.held = holds.covers(clip.id, clip.day);
      held += c.held ? 1 : 0;
      if (!c.held) {
        c.bytes = reclaimableBytes(clip.arquivo, volume);
        c.inUse = c.bytes > 0 && media::SegmentLock::heldElsewhere(clip.arquivo);
        if (!c.inUse) found += c.bytes;
      }
      oldest.append(c);
    }
    if (found >= floor - share.freeBytes || clips.size() < limit) break;
  }
  const FreeSpacePlan plan = planFreeSpace(share.freeBytes, floor, oldest);
  QSet<qint64> doomed(plan.ids.begin(),
                      plan.ids.begin() + std::min<qsizetype>(plan.ids.size(), kMostPerCheck));
  ClipDeletion result;
  if (!doomed.isEmpty()) {
    QList<qint64> gone;
    result = deleteCatalogClips(
        connection, own, clips,
        [&doomed](const CatalogClip& clip) {
          if (doomed.isEmpty()) return ClipChoice::Stop;
          return doomed.remove(clip.id) ? ClipChoice::Delete : ClipChoice::Skip;
        },
        &station_.operationsLog(),
        QStringLiteral("pela regra de espaço livre mínimo (%1)").arg(floor_.text()), &gone);
    if (!gone.isEmpty()) station_.publish(ClipsDeleted{gone});
  }
  QString status;
  if (!result.failures.isEmpty())
    status = QStringLiteral("Espaço livre mínimo: não foi possível excluir %1")
                 .arg(result.failures.first());
  else if (plan.unreachable)
    status = QStringLiteral(
                 "Espaço livre abaixo do mínimo (%1 livres, mínimo %2 em [RETENCAO] "
                 "livre_minimo): %3")
                 .arg(sizeText(share.freeBytes), sizeText(floor), shortfallReason(held));
  station_.status(kStatus, status);
}

void FreeSpace::keepQuietly() {
  try {
    keep();
  } catch (const Error& e) {
    station_.status(kStatus, QStringLiteral("Espaço livre mínimo: ") + e.message());
  }
}

}  // namespace quorvi
