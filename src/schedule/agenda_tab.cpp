// The AGENDA tab: the schedule grid and its navigator.
#include "app/TFrmPrincipal.h"

namespace quorvi {

void TFrmPrincipal::buildAgendaTab() {
  QWidget* t = TabSheet5;
  dbgridagenda = new DbGrid(DM->sql_agenda,
                            {{"inicio", "Início"}, {"fim", "Fim"}, {"canal", "Canal"}}, false,
                            DbGrid::CtrlDelete::Confirm, t);
  dbgridagenda->setObjectName(QStringLiteral("dbgridagenda"));
  dbgridagenda->setGeometry(8, 8, 300, 400);
  dbgridagenda->setColumnWidths({108, 84, 59});
  dbnavagenda = new DbNavigator(DM->sql_agenda,
                                DbNavigator::First | DbNavigator::Prior | DbNavigator::Next |
                                    DbNavigator::Last | DbNavigator::Delete | DbNavigator::Post,
                                t);
  dbnavagenda->setObjectName(QStringLiteral("dbnavagenda"));
  dbnavagenda->setGeometry(8, 412, 200, 26);
}

void TFrmPrincipal::TabSheet5Show() {}

}  // namespace quorvi
