// The PLAYER tab: the clip grid and its navigator (the player itself rides on VideoGrabber2).
#include <QFileInfo>

#include "app/TFrmPrincipal.h"

namespace quorvi {

void TFrmPrincipal::buildPlayerTab() {
  QWidget* t = TabSheet2;
  VideoGrabber2 = makeGrabber(t);
  VideoGrabber2->setObjectName(QStringLiteral("VideoGrabber2"));
  VideoGrabber2->setGeometry(8, 8, 640, 360);

  Dbgrid = new DbGrid(DM->sql_clips,
                      {{"data", "data"}, {"inicio", "inicio"}, {"fim", "fim"}, {"arquivo", "arquivo"}},
                      false, DbGrid::CtrlDelete::Silent, t);
  Dbgrid->setObjectName(QStringLiteral("Dbgrid"));
  Dbgrid->setGeometry(656, 8, 330, 500);
  Dbgrid->setColumnWidths({78, 57, 62});
  Dbgrid->setToolTip(QStringLiteral("Duplo click seleciona clipe"));
  DBNavigator1 = new DbNavigator(
      DM->sql_clips, DbNavigator::First | DbNavigator::Last | DbNavigator::Delete, t);
  DBNavigator1->setObjectName(QStringLiteral("DBNavigator1"));
  DBNavigator1->setGeometry(656, 512, 120, 26);
}

// Only the presence of the marker file matters; its contents are never read.
void TFrmPrincipal::TabSheet2Show() {
  if (!QFileInfo::exists(dir_aplicacao + QStringLiteral("/clipes.xml"))) return;
  DM->sql_clips2->Close();
  DM->sql_clips2->Open();
  DM->sql_clips->Open();
}

void TFrmPrincipal::TabSheet2Hide() {}

}  // namespace quorvi
