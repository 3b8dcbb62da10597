#pragma once

#include <QHash>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <functional>

#include "app/messages.h"
#include "core/holds.h"

namespace quorvi {

class DbGrid;
class Station;

// Legal holds as the clip grids show them: held rows drawn apart, and a right-click menu that
// holds or releases the clip or its whole day. One for the window, so every grid shows the
// same holds.
class HoldMarks : public QObject {
  Q_OBJECT
 public:
  HoldMarks(Station& station, Dialogs dialogs, QObject* parent = nullptr);

  // The grid marks held rows and offers the menu on its rows; extras adds a tab's own actions
  // for the current row under the hold actions.
  using MenuExtras = std::function<void(QMenu* menu)>;
  void attach(DbGrid* grid, MenuExtras extras = {});
  // Reads the holds again; the grids repaint when they changed.
  void refresh();
  const Holds& holds() const { return holds_; }
  // The hold actions for the grid's current row (clip and day), or nullptr when it has none.
  QMenu* menuFor(DbGrid* grid);
  // The right-click menu as shown: the hold actions and the grid's extras.
  QMenu* contextMenuFor(DbGrid* grid);

 signals:
  void changed();

 private:
  bool rowHeld(DbGrid* grid, int row) const;
  void contextMenu(DbGrid* grid, const QPoint& pos);

  Station& station_;
  Dialogs dialogs_;
  Holds holds_;
  QList<QPointer<DbGrid>> grids_;
  QHash<DbGrid*, MenuExtras> extras_;
};

}  // namespace quorvi
