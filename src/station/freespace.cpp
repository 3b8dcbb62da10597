#include "station/freespace.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <utility>

#include "core/catalogschema.h"
#include "core/catalogwriter.h"
#include "core/diskspace.h"
#include "core/error.h"
#include "core/filemodes.h"
#include "core/filter.h"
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
// What the station knows of its oldest clips is read again this often while it records, so a
// catalog that goes away leaves it a recent list.
constexpr qint64 kLearnEverySecs = 60;
// A recording stopped by a full disk starts again with at least this much free (a tenth of a
// smaller volume), the floor and twice the recorder's own reserve.
constexpr qint64 kRoomToResume = qint64(16) << 20;

QString dayTime(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")); }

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
    if (station_.recording().wanted())
      keepQuietly();
    else if (station_.recording().stoppedByFullDisk().isValid())
      station_.guarded([this] { resumeWhenRoom(); });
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
  const QString own = station_.store().server ? station_.store().station : QString();
  if (!deletedAwayLoaded_) {
    deletedAwayLoaded_ = true;
    QFile list(deletedAwayPath());
    if (list.open(QIODevice::ReadOnly))
      for (const QByteArray& line : list.readAll().split('\n'))
        if (const int tab = line.indexOf('\t'); tab > 0)
          deletedAway_.append({line.left(tab).toLongLong(), QString::fromUtf8(line.mid(tab + 1))});
  }
  if (share.freeBytes >= floor) {
    station_.status(kStatus, {});
    // The catalog only when there is something to do there: rows left from an outage, or the
    // list of the oldest clips to keep up to date.
    const bool learnDue = !known_.readAt.isValid() ||
                          known_.readAt.secsTo(station_.now()) >= kLearnEverySecs ||
                          known_.readAt > station_.now();
    if ((!deletedAway_.isEmpty() || learnDue) &&
        (!nextCatalogTry_.isValid() || station_.now() >= nextCatalogTry_)) {
      try {
        const QString connection = station_.catalogConnection();
        settleDeletedAway(connection, own);
        if (learnDue) learn(connection, own);
      } catch (const Error&) {
        // Away: the writer says so; this waits a while before it asks again, less when rows
        // wait to be settled.
        nextCatalogTry_ = station_.now().addSecs(deletedAway_.isEmpty() ? kLearnEverySecs : 5);
      }
    }
    return;
  }
  QString connection;
  try {
    connection = station_.catalogConnection();
    settleDeletedAway(connection, own);
  } catch (const Error& e) {
    keepWithoutCatalog(volume, share.freeBytes, floor, e.message());
    return;
  }
  // The oldest clips first, read a page at a time until enough of them would free the space.
  Holds holds;
  QList<CatalogClip> clips;
  QList<RetentionClip> oldest;
  int held = 0;
  try {
    holds = station_.retention().holds();
    clips = readCatalogClips(connection, own, {}, 256);
  } catch (const Error& e) {
    keepWithoutCatalog(volume, share.freeBytes, floor, e.message());
    return;
  }
  known_ = {clips, holds, station_.now()};
  for (int limit = 256;; limit *= 4) {
    held = 0;
    if (limit > 256) clips = readCatalogClips(connection, own, {}, limit);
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
    known_.clips.removeIf([&gone](const CatalogClip& c) { return gone.contains(c.id); });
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

void FreeSpace::learn(const QString& connection, const QString& own) {
  known_ = {readCatalogClips(connection, own, {}, 256), station_.retention().holds(),
            station_.now()};
}

QString FreeSpace::deletedAwayPath() const {
  return QFileInfo(station_.store().file).absoluteFilePath() + QStringLiteral(".excluidos");
}

void FreeSpace::saveDeletedAway() const {
  if (deletedAway_.isEmpty()) {
    QFile::remove(deletedAwayPath());
    return;
  }
  QByteArray text;
  for (const DeletedAway& d : deletedAway_)
    text += QByteArray::number(d.id) + '\t' + d.arquivo.toUtf8() + '\n';
  QSaveFile file(deletedAwayPath());
  if (file.open(QIODevice::WriteOnly) && setFileMode(file)) {
    file.write(text);
    file.commit();
  }
}

void FreeSpace::settleDeletedAway(const QString& connection, const QString& own) {
  if (deletedAway_.isEmpty()) return;
  // A row still waiting in the journal is deleted once the writer has put it in.
  QSet<QString> journalled;
  for (const CatalogRow& row : RowJournal(station_.catalogWriter().journalPath()).pending())
    if (row.tabela == QLatin1String("sql_clips"))
      for (const auto& [column, value] : row.campos)
        if (column == QLatin1String("arquivo")) journalled.insert(value.toString());
  QSqlQuery q(QSqlDatabase::database(connection, false));
  const QString mine = own.isEmpty() ? QString() : QStringLiteral(" AND estacao = ?");
  QList<qint64> gone;
  QList<DeletedAway> left;
  for (const DeletedAway& d : std::as_const(deletedAway_)) {
    // A file of that name recorded since is another clip: its row stays.
    if (QFileInfo::exists(d.arquivo) && d.id == 0) continue;
    if (d.id == 0 && journalled.contains(d.arquivo)) {
      left.append(d);
      continue;
    }
    QList<qint64> ids;
    if (d.id != 0) {
      ids << d.id;
    } else {
      if (!q.prepare(QStringLiteral("SELECT id FROM sql_clips WHERE arquivo = ?") + mine))
        throw Error(storeErrorText(q.lastError()));
      q.addBindValue(d.arquivo);
      if (!own.isEmpty()) q.addBindValue(own);
      if (!q.exec()) throw Error(storeErrorText(q.lastError()));
      while (q.next()) ids << q.value(0).toLongLong();
    }
    for (const qint64 id : ids) {
      if (!q.prepare(QStringLiteral("DELETE FROM sql_clips WHERE id = ?") + mine))
        throw Error(storeErrorText(q.lastError()));
      q.addBindValue(id);
      if (!own.isEmpty()) q.addBindValue(own);
      if (!q.exec()) throw Error(storeErrorText(q.lastError()));
      if (q.numRowsAffected() > 0) gone << id;
    }
  }
  deletedAway_ = left;
  saveDeletedAway();
  if (!gone.isEmpty()) station_.publish(ClipsDeleted{gone});
}

void FreeSpace::keepWithoutCatalog(const QString& volume, qint64 freeBytes, qint64 floor,
                                   const QString& why) {
  const QString away = QStringLiteral("catálogo fora do ar (%1)").arg(why);
  if (!known_.readAt.isValid()) {
    // Nothing known of which clips are the station's: nothing may go.
    station_.status(kStatus, QStringLiteral("Espaço livre abaixo do mínimo e %1: nenhum clipe "
                                            "desta estação conhecido para excluir")
                                 .arg(away));
    return;
  }
  // What the station knows is its own, oldest first: the clips it read last, then the rows the
  // writer still holds. A file changed since the list was read is not the clip it names.
  struct Candidate {
    qint64 id;
    QString arquivo;
  };
  QList<Candidate> candidates;
  QList<RetentionClip> oldest;
  int held = 0;
  const auto consider = [&](qint64 id, const QDate& day, const QString& arquivo, bool listed) {
    RetentionClip c;
    c.id = -(candidates.size() + 1);
    c.held = known_.holds.covers(id, day);
    held += c.held ? 1 : 0;
    if (!c.held) {
      const QFileInfo info(arquivo);
      if (!listed || info.lastModified() <= known_.readAt)
        c.bytes = reclaimableBytes(arquivo, volume);
      c.inUse = c.bytes > 0 && media::SegmentLock::heldElsewhere(arquivo);
    }
    candidates.append({id, arquivo});
    oldest.append(c);
  };
  for (const CatalogClip& clip : std::as_const(known_.clips))
    consider(clip.id, clip.day, clip.arquivo, true);
  QSet<QString> seen;
  for (const CatalogRow& row : RowJournal(station_.catalogWriter().journalPath()).pending()) {
    if (row.tabela != QLatin1String("sql_clips")) continue;
    QString arquivo;
    QDate day;
    for (const auto& [column, value] : row.campos) {
      if (column == QLatin1String("arquivo")) arquivo = value.toString();
      if (column == QLatin1String("data")) day = fromStoredDateTime(value).date();
    }
    if (arquivo.isEmpty() || seen.contains(arquivo)) continue;
    seen.insert(arquivo);
    consider(0, day, arquivo, false);
  }
  const FreeSpacePlan plan = planFreeSpace(freeBytes, floor, oldest);
  QStringList failures;
  int deleted = 0;
  for (const qint64 planned : plan.ids) {
    if (deleted + failures.size() >= kMostPerCheck) break;
    const Candidate& c = candidates[int(-planned) - 1];
    if (const QString failure = removeClipFile(c.arquivo); !failure.isEmpty()) {
      failures << c.arquivo + QStringLiteral(": ") + failure;
      station_.operationsLog().append(
          QStringLiteral("Clipe não excluído"),
          QStringLiteral("pela regra de espaço livre mínimo (%1), com o %2: %3: %4")
              .arg(floor_.text(), away, c.arquivo, failure));
      continue;
    }
    ++deleted;
    station_.operationsLog().append(
        QStringLiteral("Clipe excluído"),
        QStringLiteral("pela regra de espaço livre mínimo (%1), com o %2; a linha sai do catálogo "
                       "quando ele voltar: %3")
            .arg(floor_.text(), away, c.arquivo));
    deletedAway_.append({c.id, c.arquivo});
    if (c.id != 0) known_.clips.removeIf([&c](const CatalogClip& k) { return k.id == c.id; });
  }
  if (deleted > 0) saveDeletedAway();
  QString status;
  if (!failures.isEmpty())
    status =
        QStringLiteral("Espaço livre mínimo: não foi possível excluir %1").arg(failures.first());
  else if (plan.unreachable)
    status = QStringLiteral(
                 "Espaço livre abaixo do mínimo (%1 livres, mínimo %2 em [RETENCAO] "
                 "livre_minimo) com o %3: %4")
                 .arg(sizeText(freeBytes), sizeText(floor), away, shortfallReason(held));
  else
    status = QStringLiteral(
                 "Espaço livre mínimo mantido com o %1, pelos clipes que a estação sabe serem "
                 "seus; o catálogo é posto em dia quando voltar")
                 .arg(away);
  station_.status(kStatus, status);
}

void FreeSpace::resumeWhenRoom() {
  keepQuietly();  // the rule makes room where it may
  const DiskShare share = statDiskShare(recordingVolume());
  if (share.totalBytes <= 0) return;
  const media::Grabber& g = station_.recorder();
  const qint64 reserve =
      g.DiskReserveBytes() >= 0 ? g.DiskReserveBytes() : g.AutoDiskReserveBytes();
  const qint64 floor =
      floor_.bytesOn(share.totalBytes) < share.totalBytes ? floor_.bytesOn(share.totalBytes) : 0;
  const qint64 room =
      std::max({floor, 2 * reserve, std::min(kRoomToResume, share.totalBytes / 10)});
  if (share.freeBytes < room) return;
  const QDateTime since = station_.recording().stoppedByFullDisk();
  {
    const Station::Origin origin(station_, QStringLiteral("retomada após disco cheio"));
    station_.controls().rec();
  }
  if (station_.recording().wanted())
    station_.status(
        QStringLiteral("retomada"),
        QStringLiteral("Gravação retomada após disco cheio (parada desde %1; %2 livres)")
            .arg(dayTime(since), sizeText(share.freeBytes)));
}

void FreeSpace::keepQuietly() {
  try {
    keep();
  } catch (const Error& e) {
    station_.status(kStatus, QStringLiteral("Espaço livre mínimo: ") + e.message());
  }
}

}  // namespace quorvi
