#pragma once

#include <QTableView>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "app/messages.h"
#include "core/datasetmodel.h"
#include "core/error.h"

namespace quorvi {

// Grid over a dataset: the view's current row is the dataset's current row.
class DbGrid : public QTableView {
  Q_OBJECT
 public:
  enum class CtrlDelete { Silent, Confirm };
  explicit DbGrid(QWidget* parent = nullptr);  // shows nothing until setup
  void setup(Dataset* dataset, QList<DatasetModel::Column> columns, bool editable,
             CtrlDelete ctrlDelete);
  DatasetModel* datasetModel() const { return model_; }
  // Shows another dataset with the same columns.
  void setDataset(Dataset* dataset);
  void setColumnWidths(const QList<int>& widths);
  // Rows to set apart (clips on hold): another colour and a flag before the first column.
  void setRowMark(std::function<bool(int row)> marked) { rowMark_ = std::move(marked); }
  bool rowMarked(int row) const { return rowMark_ && rowMark_(row); }
  // Where its errors and its delete question go (its window's).
  void setDialogs(Dialogs dialogs) { dialogs_ = std::move(dialogs); }

 signals:
  void recordDeleted(const QVariantMap& row);  // the row's fields as they were

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void syncCurrentRow();
  QList<DatasetModel::Column> columns_;
  DatasetModel* model_ = nullptr;
  bool editable_ = false;
  CtrlDelete ctrlDelete_ = CtrlDelete::Silent;
  std::function<bool(int row)> rowMark_;
  Dialogs dialogs_;
  QMetaObject::Connection currentConnection_, resetConnection_;
};

// Navigator buttons over a dataset; "delete" asks nothing.
class DbNavigator : public QWidget {
  Q_OBJECT
  // Which buttons it has, an or of Button; a form sets it, the dataset comes later.
  Q_PROPERTY(int buttons READ buttons WRITE setButtons)
 public:
  enum Button { First = 1, Prior = 2, Next = 4, Last = 8, Delete = 16, Post = 32 };
  explicit DbNavigator(QWidget* parent = nullptr);
  int buttons() const;
  void setButtons(int buttons);
  QToolButton* button(Button which) const;
  void setDataset(Dataset* dataset) { dataset_ = dataset; }
  void setDialogs(Dialogs dialogs) { dialogs_ = std::move(dialogs); }  // where its errors go

 signals:
  void recordDeleted(const QVariantMap& row);  // the row's fields as they were

 private:
  Dataset* dataset_ = nullptr;
  QList<QPair<Button, QToolButton*>> buttons_;
  Dialogs dialogs_;
};

}  // namespace quorvi
