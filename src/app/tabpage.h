#pragma once

#include <QDateTime>
#include <QMessageBox>
#include <QWidget>
#include <functional>

#include "app/messages.h"

namespace quorvi {

class Station;
class TDM;
class TFrmPrincipal;

// A page of the main window's tab control. It owns its form and keeps its handlers; what spans
// pages (reading the settings into three tabs, the schedule's presses) is the window's.
class TabPage : public QWidget {
  Q_OBJECT
 public:
  TabPage(TFrmPrincipal& window, const QString& objectName);

 protected:
  // Connects a control's signal to a handler through the window's error guard: an error the
  // handler raises ends it and is shown in the standard error box.
  template <typename Sender, typename Signal, typename Page>
  void on(Sender* sender, Signal signal, void (Page::*handler)()) {
    connect(sender, signal, this,
            [this, handler] { guarded([&] { (static_cast<Page*>(this)->*handler)(); }); });
  }
  void guarded(const std::function<void()>& handler) const;
  void showMessage(const QString& text, const QString& title = {},
                   QMessageBox::Icon icon = QMessageBox::Information) const;
  QDateTime now() const;

  TFrmPrincipal& window_;
  Station& station_;
  TDM* DM;
};

}  // namespace quorvi
