/*
 * Base for the main window's tab pages: the constructor caches the window's station and data
 * module, and the helpers send errors and messages through the window's Dialogs, parented on the
 * window, and read time from the station.
 */
#include "app/tabpage.h"

#include "app/TFrmPrincipal.h"
#include "station/station.h"

namespace quorvi {

TabPage::TabPage(TFrmPrincipal& window, const QString& objectName)
    : window_(window), station_(window.station()), DM(window.dm()) {
  setObjectName(objectName);
}

void TabPage::guarded(const std::function<void()>& handler) const {
  window_.dialogs().guarded(&window_, handler);
}

void TabPage::showMessage(const QString& text, const QString& title, QMessageBox::Icon icon) const {
  window_.dialogs().show(&window_, text, title, icon);
}

QDateTime TabPage::now() const { return station_.now(); }

}  // namespace quorvi
