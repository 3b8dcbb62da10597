#pragma once

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QList>

#include "core/dataset.h"

namespace quorvi {

// Grid model over a Dataset: fetches only the rows a view asks for, follows the dataset's
// resets, and moves the dataset's current row with the view's selection.
class DatasetModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  struct Column {
    QString field;
    QString title;
  };
  DatasetModel(Dataset* dataset, QList<Column> columns, bool editable, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  Dataset* dataset() const { return dataset_; }

  // Keeps the view's current row and the dataset's current row together, both ways.
  void attachSelection(QItemSelectionModel* selection);

 signals:
  // A write from the grid (setData) or a selection move failed; the window shows the text.
  void errorRaised(const QString& message);

 private:
  int fieldOf(int column) const;

  Dataset* dataset_;
  QList<Column> columns_;
  bool editable_;
  mutable QList<int> fieldIndexes_;  // per column, resolved after each reset
  bool syncing_ = false;
};

}  // namespace quorvi
