/*
 * Keeps one copy of the station's legal holds and applies it to every attached DbGrid. Each grid
 * gets a row-mark callback that tests a row's id and date against the cached holds, and a
 * right-click menu whose actions hold or release the clip or its day. refresh() rereads the holds
 * from the station's retention and repaints the grids only when the clip or day sets differ, but
 * always emits changed(). Every menu action calls refresh() after it succeeds.
 */
#include "app/holdmarks.h"

#include "app/dbcontrols.h"
#include "core/error.h"
#include "station/retention.h"
#include "station/station.h"

namespace quorvi {

HoldMarks::HoldMarks(Station& station, Dialogs dialogs, QObject* parent)
    : QObject(parent), station_(station), dialogs_(std::move(dialogs)) {}

void HoldMarks::attach(DbGrid* grid, MenuExtras extras) {
  grids_.append(grid);
  if (extras) extras_.insert(grid, std::move(extras));
  // The grid's delegate calls this for each row it paints.
  grid->setRowMark([this, grid](int row) { return rowHeld(grid, row); });
  // With a custom policy, the grid emits customContextMenuRequested instead of showing a default
  // menu.
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(grid, &QWidget::customContextMenuRequested, this, [this, grid](const QPoint& pos) {
    dialogs_.guarded(grid, [&] { contextMenu(grid, pos); });
  });
}

void HoldMarks::refresh() {
  Holds holds = station_.retention().holds();
  const bool different = holds.clips != holds_.clips || holds.days != holds_.days;
  holds_ = std::move(holds);
  // Only the viewports repaint, since the holds change nothing but cell painting.
  if (different)
    for (DbGrid* grid : grids_)
      if (grid) grid->viewport()->update();
  emit changed();
}

bool HoldMarks::rowHeld(DbGrid* grid, int row) const {
  // Skips the dataset reads entirely when nothing is held.
  if (holds_.isEmpty()) return false;
  const Dataset* clips = grid->datasetModel()->dataset();
  if (!clips->Active() || row < 0 || row >= clips->RecordCount()) return false;
  try {
    // Reads by row number rather than through the current record, so painting never moves the
    // dataset's cursor.
    return holds_.covers(
        clips->value(row, clips->fieldIndex(QStringLiteral("id"))).toLongLong(),
        clips->value(row, clips->fieldIndex(QStringLiteral("data"))).toDateTime().date());
  } catch (const Error&) {
    return false;  // painting never raises; the next operation shows the store's error
  }
}

QMenu* HoldMarks::menuFor(DbGrid* grid) {
  Dataset* clips = grid->datasetModel()->dataset();
  if (!clips->Active() || clips->RecordCount() == 0) return nullptr;
  // Fresh holds decide whether each action holds or releases.
  refresh();
  // The current record's id and date; contextMenu has already made the clicked row current.
  const qint64 id = clips->FieldByName(QStringLiteral("id")).toLongLong();
  const QDate day = clips->AsDateTime(QStringLiteral("data")).date();
  const QString dayText = day.toString(QStringLiteral("dd/MM/yyyy"));
  auto* menu = new QMenu(grid);
  auto add = [this, menu, grid](const QString& text, const std::function<void()>& act) {
    connect(menu->addAction(text), &QAction::triggered, this, [this, act, grid] {
      dialogs_.guarded(grid, [&] {
        // refresh() runs only when act() did not raise, and then repaints the grids and emits
        // changed().
        act();
        refresh();
      });
    });
  };
  Retention& retention = station_.retention();
  const bool clipHeld = holds_.clips.contains(id);
  add(clipHeld ? QStringLiteral("Liberar retenção do clipe")
               : QStringLiteral("Reter clipe (retenção legal)"),
      [&retention, id, clipHeld] { retention.setClipHold(id, !clipHeld); });
  const bool dayHeld = holds_.days.contains(day);
  add(dayHeld ? QStringLiteral("Liberar retenção do dia %1").arg(dayText)
              : QStringLiteral("Reter o dia %1 (retenção legal)").arg(dayText),
      [&retention, day, dayHeld] { retention.setDayHold(day, !dayHeld); });
  return menu;
}

QMenu* HoldMarks::contextMenuFor(DbGrid* grid) {
  QMenu* menu = menuFor(grid);
  if (!menu) return nullptr;
  // Extras exist only for grids attached with them, and are placed after a separator.
  if (const auto it = extras_.constFind(grid); it != extras_.constEnd()) {
    menu->addSeparator();
    (*it)(menu);
  }
  return menu;
}

void HoldMarks::contextMenu(DbGrid* grid, const QPoint& pos) {
  // A right-click on a row makes that row current, so the menu acts on it; a click outside the
  // rows keeps the current row.
  if (const QModelIndex index = grid->indexAt(pos); index.isValid()) grid->setCurrentIndex(index);
  QMenu* menu = contextMenuFor(grid);
  if (!menu) return;
  menu->exec(grid->viewport()->mapToGlobal(pos));
  // The menu is parented to the grid, so it is freed explicitly once exec returns.
  menu->deleteLater();
}

}  // namespace quorvi
