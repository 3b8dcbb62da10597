#pragma once

#include <QTimer>
#include <memory>

#include "app/tabpage.h"
#include "station/events.h"

namespace Ui {
class AgendaTab;
}  // namespace Ui

namespace quorvi {

// The AGENDA tab: recording slots, and the automatic mode (the station's) that starts and stops
// them.
class AgendaTab : public TabPage {
  Q_OBJECT
 public:
  explicit AgendaTab(TFrmPrincipal& window);
  ~AgendaTab() override;

  void TabSheet5Show();
  void inicioagendaChange();
  void fimagendaChange();
  void btnovoClick();
  void automodeClick();
  void Timer1Timer();
  QTimer* Timer1() const;
  // While the automatic mode's timer runs the slots cannot be edited; Label14 shows its next
  // event.
  void showSchedule(const ScheduleChanged& schedule);

 private:
  std::unique_ptr<Ui::AgendaTab> ui_;
};

}  // namespace quorvi
