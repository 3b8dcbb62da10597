// The free-space rule (the oldest clips go while the recording volume is under its floor) and
// the legal hold that keeps clips out of every deletion.
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "app/TFrmPrincipal.h"
#include "core/diskspace.h"
#include "media/recovery/SegmentLock.h"

namespace quorvi {

namespace {

// Each key names its own message in lblstatus: a parse error of the setting goes under
// kStatusConfig and the free-space state under kStatus, so one can be set or cleared while the
// other stays.
const QString kRetencao = QStringLiteral("RETENCAO");
const QString kLivreMinimo = QStringLiteral("livre_minimo");
const QString kStatus = QStringLiteral("retencao");
const QString kStatusConfig = QStringLiteral("retencao_config");

// At most this many clips go in one check, so the window never waits long; the next check
// (a second later) goes on.
constexpr int kMostPerCheck = 50;

// Decimal units, not powers of two, in Brazilian format: 2,500,000,000 bytes gives "2,5 GB", and
// 800,000,000 bytes is under 1 GB so it gives "800,0 MB".
QString sizeText(qint64 bytes) {
  const double gb = double(bytes) / 1e9;
  if (gb >= 1) return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(gb, 'f', 1) + " GB";
  return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(double(bytes) / 1e6, 'f', 1) +
         " MB";
}

// Only a count of exactly 1 takes the singular: 1 gives "1 clipe", while 0 and 3 give "0 clipes"
// and "3 clipes".
QString countText(qsizetype n, const char* one, const char* many) {
  return n == 1 ? QStringLiteral("1 %1").arg(QLatin1String(one))
                : QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
}

}  // namespace

// Reads the floor from the INI file. If it doesn't parse, livreMinimo_ becomes a default-built
// floor and the error shows under the config key. A later good read clears that message.
void TFrmPrincipal::leretencao() {
  const QString text = systemIni().ReadString(kRetencao, kLivreMinimo, {});
  try {
    livreMinimo_ = parseFreeSpaceFloor(text);
    lblstatus->set(kStatusConfig, {});
  } catch (const Error& e) {
    livreMinimo_ = {};
    lblstatus->set(kStatusConfig, QStringLiteral("[RETENCAO] livre_minimo: ") + e.message());
  }
  // The editor isn't overwritten while it has focus, so a value being typed isn't replaced in the
  // middle of an edit.
  if (!EdLivreMinimo->hasFocus()) EdLivreMinimo->setText(livreMinimo_.text());
  LbLivreMinimo->setText(livreMinimo_.isOff()
                             ? QStringLiteral("Desligado")
                             : QStringLiteral("Exclui os clipes mais antigos abaixo de %1 livres")
                                   .arg(livreMinimo_.text()));
}

// The text is parsed before anything is written. If it's bad, the editor goes back to the current
// setting and the error is rethrown to the caller, so the INI file is left untouched. Off is
// stored as "0". leretencao then reads the file back, so the labels show what was stored. The
// check runs at once only while recording is wanted.
void TFrmPrincipal::EdLivreMinimoChange() {
  FreeSpaceFloor floor;
  try {
    floor = parseFreeSpaceFloor(EdLivreMinimo->text());
  } catch (const Error&) {
    EdLivreMinimo->setText(livreMinimo_.text());  // the setting stays as it was
    throw;
  }
  systemIni().WriteString(kRetencao, kLivreMinimo,
                          floor.isOff() ? QStringLiteral("0") : floor.text());
  leretencao();
  if (recordingWanted_) keepFreeSpace();
}

// The volume the recording goes to: the day's folder, or the nearest folder above it that exists.
QString TFrmPrincipal::recordingVolume() const {
  QString path = VideoGrabber1->StoragePath();
  if (path.isEmpty()) path = caminho_gravacao;
  // statDiskShare needs a folder that exists, so the loop climbs one parent at a time:
  // "D:/rec/day" becomes "D:/rec" when the day's folder isn't there yet. At a root, path() returns
  // the same string, so the loop ends.
  while (!path.isEmpty() && !QFileInfo(path).isDir()) {
    const QString up = QFileInfo(QDir::cleanPath(path)).path();
    if (up == path) break;
    path = up;
  }
  return path;
}

void TFrmPrincipal::keepFreeSpace() {
  if (livreMinimo_.isOff()) {
    // std::exchange returns the old flag and clears it, so the recorder's reserve is put back to
    // -1 only once after it was lowered.
    if (std::exchange(reserveLowered_, false)) VideoGrabber1->setDiskReserveBytes(-1);
    lblstatus->set(kStatus, {});
    return;
  }
  const QString volume = recordingVolume();
  const DiskShare share = statDiskShare(volume);
  // A total of zero or less means the volume couldn't be measured, so nothing is deleted and the
  // status is left as it was.
  if (share.totalBytes <= 0) return;
  const qint64 floor = livreMinimo_.bytesOn(share.totalBytes);
  // The recorder's own stop for a full disk stays under the floor, as the last resort when
  // only held clips are left.
  const qint64 reserve = std::min(VideoGrabber1->AutoDiskReserveBytes(), floor / 2);
  if (VideoGrabber1->DiskReserveBytes() != reserve) VideoGrabber1->setDiskReserveBytes(reserve);
  reserveLowered_ = true;
  if (share.freeBytes >= floor) {
    lblstatus->set(kStatus, {});
    return;
  }
  Dataset* clips = DM->sql_clips;
  if (!clips->Active()) return;
  if (clips->Filtered()) {
    // The oldest rows are only known on the whole list: say why nothing goes meanwhile.
    lblstatus->set(kStatus, QStringLiteral("Espaço livre abaixo do mínimo (%1 livres, mínimo %2): "
                                           "limpe o filtro da aba ÚTIL para liberar espaço")
                                .arg(sizeText(share.freeBytes), sizeText(floor)));
    return;
  }
  if (DM->store().server && clips->scopeValue() != DM->store().station) {
    // Only this station's clips may go, and the list shows others.
    lblstatus->set(kStatus, QStringLiteral("Espaço livre abaixo do mínimo (%1 livres, mínimo %2): "
                                           "volte a aba PLAYER para esta estação para liberar "
                                           "espaço")
                                .arg(sizeText(share.freeBytes), sizeText(floor)));
    return;
  }
  // Holds are read again just before choosing, so a hold set from another place is respected in
  // this pass.
  refreshHolds();
  // The oldest rows first, read without moving the grids' current row, until enough of them
  // would free the missing space.
  const int idField = clips->fieldIndex(QStringLiteral("id"));
  const int dayField = clips->fieldIndex(QStringLiteral("data"));
  const int fileField = clips->fieldIndex(QStringLiteral("arquivo"));
  QList<RetentionClip> oldest;
  qint64 found = 0;
  const int rows = clips->RecordCount();
  // The loop stops as soon as the counted bytes cover the shortfall. Example: 8 GB free and a 10
  // GB floor need 2 GB, so with 0.5 GB unheld clips it stops after four rows. Held clips and clips
  // in use are still added with their flags but count nothing, so planFreeSpace can see them.
  for (int row = 0; row < rows && found < floor - share.freeBytes; ++row) {
    RetentionClip clip;
    clip.id = clips->value(row, idField).toLongLong();
    clip.held = holds_.covers(clip.id, clips->value(row, dayField).toDateTime().date());
    if (!clip.held) {
      const QString file = clips->value(row, fileField).toString();
      clip.bytes = reclaimableBytes(file, volume);
      // Only a file that would free bytes on this volume is checked for a lock held by another
      // process.
      clip.inUse = clip.bytes > 0 && media::SegmentLock::heldElsewhere(file);
      if (!clip.inUse) found += clip.bytes;
    }
    oldest.append(clip);
  }
  const FreeSpacePlan plan = planFreeSpace(share.freeBytes, floor, oldest);
  // At most kMostPerCheck ids are taken, in the plan's order. As a set, each id can be removed
  // only once in the callback below.
  QSet<qint64> doomed(plan.ids.begin(),
                      plan.ids.begin() + std::min<qsizetype>(plan.ids.size(), kMostPerCheck));
  ClipDeletion result;
  if (!doomed.isEmpty()) {
    // The current row is remembered. Because the deleted rows come before it, it moves back by the
    // number deleted: row 120 with 30 deleted lands on 90, clamped to the rows that remain.
    const int current = clips->RecNo();
    result = deleteVisibleClips(
        *clips,
        [&doomed](const Dataset& row) {
          // Once every doomed id has been matched, the walk stops instead of visiting the rest of
          // the list. remove() is true only on the first match of an id.
          if (doomed.isEmpty()) return ClipChoice::Stop;
          return doomed.remove(row.FieldByName(QStringLiteral("id")).toLongLong())
                     ? ClipChoice::Delete
                     : ClipChoice::Skip;
        },
        opslog_.get(),
        QStringLiteral("pela regra de espaço livre mínimo (%1)").arg(livreMinimo_.text()));
    // The grids stay where the operator was: the rows that went were older.
    if (current >= 0 && clips->RecordCount() > 0)
      clips->MoveTo(std::clamp(current - result.deleted, 0, clips->RecordCount() - 1));
  }
  QString status;
  // A deletion failure takes the message over an unreachable plan. An empty status clears the
  // free-space message.
  if (!result.failures.isEmpty())
    status = QStringLiteral("Espaço livre mínimo: não foi possível excluir %1")
                 .arg(result.failures.first());
  else if (plan.unreachable)
    status = QStringLiteral(
                 "Espaço livre abaixo do mínimo (%1 livres, mínimo %2): os clipes restantes "
                 "estão em retenção legal ou não liberam espaço neste disco")
                 .arg(sizeText(share.freeBytes), sizeText(floor));
  lblstatus->set(kStatus, status);
}

// Same check, but an Error is shown in the status bar instead of being raised, for callers that
// must not throw.
void TFrmPrincipal::keepFreeSpaceQuietly() {
  try {
    keepFreeSpace();
  } catch (const Error& e) {
    lblstatus->set(kStatus, QStringLiteral("Espaço livre mínimo: ") + e.message());
  }
}

void TFrmPrincipal::refreshHolds() {
  Holds holds = readHolds(DM->connectionName());
  // The comparison happens before holds_ is replaced, so the grids are repainted only when the set
  // of holds changed.
  const bool changed = holds.clips != holds_.clips || holds.days != holds_.days;
  holds_ = std::move(holds);
  QStringList parts;
  if (!holds_.clips.isEmpty()) parts << countText(holds_.clips.size(), "clipe", "clipes");
  if (!holds_.days.isEmpty()) parts << countText(holds_.days.size(), "dia", "dias");
  LbRetidos->setText(parts.isEmpty()
                         ? QStringLiteral("Nenhum clipe em retenção legal")
                         : QStringLiteral("⚑ Em retenção legal: %1").arg(parts.join(", ")));
  if (changed) {
    Dbgrid->viewport()->update();
    DBGrid1->viewport()->update();
  }
}

// Called while a row is painted, so it checks that the row is in range and turns store errors into
// "not held".
bool TFrmPrincipal::rowHeld(DbGrid* grid, int row) const {
  if (holds_.isEmpty()) return false;
  const Dataset* clips = grid->datasetModel()->dataset();
  if (!clips->Active() || row < 0 || row >= clips->RecordCount()) return false;
  try {
    return holds_.covers(
        clips->value(row, clips->fieldIndex(QStringLiteral("id"))).toLongLong(),
        clips->value(row, clips->fieldIndex(QStringLiteral("data"))).toDateTime().date());
  } catch (const Error&) {
    return false;  // painting never raises; the next operation shows the store's error
  }
}

ClipDeletion TFrmPrincipal::deleteUnlessHeld(Dataset& clips, const QString& deletedBy) {
  refreshHolds();
  // A copy is made, so every row of this deletion is judged against the same holds. Held rows are
  // reported as Hold instead of being deleted.
  const Holds holds = holds_;
  return deleteVisibleClips(
      clips,
      [&holds](const Dataset& row) {
        return holds.covers(row.FieldByName(QStringLiteral("id")).toLongLong(),
                            row.AsDateTime(QStringLiteral("data")).date())
                   ? ClipChoice::Hold
                   : ClipChoice::Delete;
      },
      opslog_.get(), deletedBy);
}

// Acts on the grid's current row; gridContextMenu moves it to the clicked row first. There is no
// menu on a closed or empty list. The connection, id, day and current state are captured when the
// menu is built, so each action toggles that state, and the holds are read again after it.
QMenu* TFrmPrincipal::holdMenu(DbGrid* grid) {
  Dataset* clips = grid->datasetModel()->dataset();
  if (!clips->Active() || clips->RecordCount() == 0) return nullptr;
  refreshHolds();
  const qint64 id = clips->FieldByName(QStringLiteral("id")).toLongLong();
  const QDate day = clips->AsDateTime(QStringLiteral("data")).date();
  const QString dayText = day.toString(QStringLiteral("dd/MM/yyyy"));
  auto* menu = new QMenu(grid);
  auto add = [this, menu](const QString& text, const std::function<void()>& act) {
    connect(menu->addAction(text), &QAction::triggered, this, [this, act] {
      guarded([&] {
        act();
        refreshHolds();
      });
    });
  };
  const QString connection = DM->connectionName();
  const bool clipHeld = holds_.clips.contains(id);
  add(clipHeld ? QStringLiteral("Liberar retenção do clipe")
               : QStringLiteral("Reter clipe (retenção legal)"),
      [=, this] { setClipHold(connection, id, !clipHeld, now()); });
  const bool dayHeld = holds_.days.contains(day);
  add(dayHeld ? QStringLiteral("Liberar retenção do dia %1").arg(dayText)
              : QStringLiteral("Reter o dia %1 (retenção legal)").arg(dayText),
      [=, this] { setDayHold(connection, day, !dayHeld, now()); });
  return menu;
}

void TFrmPrincipal::enableHolds(DbGrid* grid) {
  // The row mark asks rowHeld for each painted row. A right click opens the hold menu through
  // gridContextMenu.
  grid->setRowMark([this, grid](int row) { return rowHeld(grid, row); });
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(grid, &QWidget::customContextMenuRequested, this,
          [this, grid](const QPoint& pos) { guarded([&] { gridContextMenu(grid, pos); }); });
}

void TFrmPrincipal::gridContextMenu(DbGrid* grid, const QPoint& pos) {
  // A click outside any row keeps the current row, so the menu then acts on that one.
  if (const QModelIndex index = grid->indexAt(pos); index.isValid()) grid->setCurrentIndex(index);
  QMenu* menu = holdMenu(grid);
  if (!menu) return;
  menu->exec(grid->viewport()->mapToGlobal(pos));
  // exec blocks until the menu closes; the menu is then released through the event loop, since it
  // was parented to the grid.
  menu->deleteLater();
}

}  // namespace quorvi
