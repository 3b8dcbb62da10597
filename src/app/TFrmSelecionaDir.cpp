/*
 * A modal folder picker: a read-only file-system model of folders and drives feeds a tree that
 * shows only the name column. selectPath moves the tree to a given folder before opening. The
 * button copies the selected folder's path into the target label and accepts the dialog.
 */
#include "app/TFrmSelecionaDir.h"

#include <QDir>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvi {

TFrmSelecionaDir::TFrmSelecionaDir(QLabel* target, QWidget* parent)
    : QDialog(parent), target_(target) {
  setObjectName(QStringLiteral("FrmSelecionaDir"));
  setWindowTitle(QStringLiteral("Selecionar  pasta para gravação "));
  setModal(true);
  setFixedSize(287, 303);

  model_ = new QFileSystemModel(this);
  // Folders and drives only, without "." and "..", so files never appear in the tree.
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  model_->setRootPath(QString());
  model_->setReadOnly(true);

  List = new QTreeView(this);
  List->setObjectName(QStringLiteral("List"));
  List->setModel(model_);
  List->setIndentation(19);
  List->setHeaderHidden(true);
  // Column 0 is the name; the model's other columns are hidden.
  for (int c = 1; c < model_->columnCount(); ++c) List->hideColumn(c);
  // Start at the home folder: where an operator most likely keeps recordings.
  const QModelIndex home = model_->index(QDir::homePath());
  List->expand(home.parent());
  List->scrollTo(home);
  List->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(List, &QTreeView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = List->indexAt(at);
    if (index.isValid()) List->setCurrentIndex(index);  // right-click selects
  });

  SpeedButton1 = new QPushButton(QStringLiteral("Selecionar pasta"), this);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  connect(SpeedButton1, &QPushButton::clicked, this, &TFrmSelecionaDir::SpeedButton1Click);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(List, 1);
  layout->addWidget(SpeedButton1);
}

QString TFrmSelecionaDir::selectedPath() const {
  const QModelIndex current = List->currentIndex();
  // A current row that is not also selected counts as no choice, giving "".
  if (!current.isValid() || !List->selectionModel()->isSelected(current)) return {};
  return model_->filePath(current);
}

void TFrmSelecionaDir::selectPath(const QString& path) {
  const QModelIndex index = model_->index(path);
  // A path the model cannot resolve leaves the tree where it was.
  if (!index.isValid()) return;
  List->setCurrentIndex(index);
  List->scrollTo(index);
}

void TFrmSelecionaDir::SpeedButton1Click() {
  // With nothing selected the label gets "", and the dialog is still accepted.
  target_->setText(selectedPath());
  accept();
}

}  // namespace quorvi
