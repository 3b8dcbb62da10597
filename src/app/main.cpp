// Program entry: style, data module, main window, folder chooser, message loop.
#include <QApplication>

#include "app/TFrmPrincipal.h"
#include "app/style.h"
#include "core/tdm.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvi"));
  quorvi::applyStyle(app, quorvi::kStyleName);
  quorvi::TDM DM;
  quorvi::TFrmPrincipal FrmPrincipal(&DM);
  FrmPrincipal.show();
  return app.exec();
}
