/*
 * Adapts a Dataset to Qt's table model so that a view reads only the rows it asks for: rowCount
 * comes from RecordCount, and each cell comes from Dataset::value through a per-column field index
 * that is resolved lazily and cached. A reset from the dataset becomes a model reset that also
 * drops that cache, and rowChanged becomes dataChanged across the whole row. Grid edits go through
 * MoveTo, Edit, SetField and Post in that order. attachSelection keeps the view's current row and
 * the dataset's current row in step, and syncing_ stops each side's move from being passed back.
 */
#include "core/datasetmodel.h"

#include "core/error.h"
#include "core/formats.h"

namespace quorvi {

DatasetModel::DatasetModel(Dataset* dataset, QList<Column> columns, bool editable, QObject* parent)
    : QAbstractTableModel(parent),
      dataset_(dataset),
      columns_(std::move(columns)),
      editable_(editable) {
  // The dataset has already changed when it signals; a reset is all a view needs then.
  connect(dataset_, &Dataset::reset, this, [this] {
    beginResetModel();
    // Clearing the cache here makes fieldOf look the names up again against whatever the dataset
    // holds after the reset.
    fieldIndexes_.clear();
    endResetModel();
  });
  connect(dataset_, &Dataset::rowChanged, this, [this](int row) {
    // A negative row has no model index, so it is ignored.
    if (row >= 0) emit dataChanged(index(row, 0), index(row, columnCount() - 1));
  });
}

int DatasetModel::fieldOf(int column) const {
  // The names are resolved only while the dataset is active. While it is closed the list stays
  // empty, so every column maps to -1 and data returns nothing. A name the dataset does not know
  // also gives -1.
  if (fieldIndexes_.isEmpty() && dataset_->Active()) {
    for (const Column& c : columns_) fieldIndexes_ << dataset_->fieldIndex(c.field);
  }
  return column < fieldIndexes_.size() ? fieldIndexes_[column] : -1;
}

int DatasetModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  try {
    return dataset_->RecordCount();
  } catch (const Error&) {
    return 0;  // a store error here shows on the next operation that raises it
  }
}

int DatasetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(columns_.size());
}

QVariant DatasetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  const int field = fieldOf(index.column());
  if (field < 0) return {};
  QVariant value;
  try {
    value = dataset_->value(index.row(), field);
  } catch (const Error&) {
    return {};
  }
  // Only the display role gets the locale's short form; EditRole keeps the QDateTime, so an editor
  // works on the real value.
  if (role == Qt::DisplayRole && value.metaType().id() == QMetaType::QDateTime)
    return displayDateTime(value.toDateTime(), displayLocale());
  return value;
}

QVariant DatasetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < columns_.size()) {
    const Column& c = columns_[section];
    // A column with an empty title is headed by its field name.
    return c.title.isEmpty() ? c.field : c.title;
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags DatasetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (editable_ && index.isValid()) f |= Qt::ItemIsEditable;
  return f;
}

bool DatasetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!editable_ || !index.isValid() || role != Qt::EditRole) return false;
  const int field = fieldOf(index.column());
  if (field < 0) return false;
  try {
    // The row must be made current first, because Edit, SetField and Post act on the current row.
    // SetField takes a name, so the resolved index is turned back into one through fieldNames.
    dataset_->MoveTo(index.row());
    dataset_->Edit();
    dataset_->SetField(dataset_->fieldNames().at(field), value);
    dataset_->Post();
    return true;
  } catch (const Error& e) {
    // Cancel drops the unposted change, so the dataset is not left holding it. The message goes to
    // the window, and false tells the view that the edit did not take.
    dataset_->Cancel();
    emit errorRaised(e.message());
    return false;
  }
}

void DatasetModel::attachSelection(QItemSelectionModel* selection) {
  connect(selection, &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // syncing_ is set while either direction moves the other side, so the move it causes
            // is not sent back. A row that is already current is not moved again.
            if (syncing_ || !current.isValid() || current.row() == dataset_->RecNo()) return;
            syncing_ = true;
            try {
              dataset_->MoveTo(current.row());
            } catch (const Error& e) {
              emit errorRaised(e.message());
            }
            syncing_ = false;
          });
  connect(dataset_, &Dataset::currentChanged, selection, [this, selection](int row) {
    // Rows outside the model, such as -1 on an empty dataset, are ignored. Rows selects the whole
    // row.
    if (syncing_ || row < 0 || row >= rowCount()) return;
    syncing_ = true;
    selection->setCurrentIndex(index(row, 0),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    syncing_ = false;
  });
}

}  // namespace quorvi
