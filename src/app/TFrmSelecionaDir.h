#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTreeView>

class QFileSystemModel;
class QLabel;

namespace quorvi {

// The recording-folder chooser: a modal folder tree kept for the whole run, so it remembers
// its expanded and selected folders between openings.
class TFrmSelecionaDir : public QDialog {
  Q_OBJECT
 public:
  // target: the label that receives the chosen path (the main window's lblcaminho).
  TFrmSelecionaDir(QLabel* target, QWidget* parent = nullptr);

  QTreeView* List;
  QPushButton* SpeedButton1;

  void SpeedButton1Click();
  // The folder selected in the tree, or "" when none is.
  QString selectedPath() const;
  void selectPath(const QString& path);

 private:
  QFileSystemModel* model_;
  QLabel* target_;
};

}  // namespace quorvi
