/*
 * Data-aware grid and navigator over a Dataset. DbGrid wraps the dataset in a DatasetModel and
 * keeps the view's current row and the dataset's current record in step in both directions. It
 * paints the rows its row-mark callback picks through MarkDelegate and deletes the current record
 * on Ctrl+Delete. DbNavigator builds tool buttons from a bit set and drives the dataset's
 * movement, delete and post. Both run their dataset calls through dialogs_.guarded, and both emit
 * recordDeleted with the fields read before Delete().
 */
#include "app/dbcontrols.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QStyledItemDelegate>

#include "app/messages.h"

namespace quorvi {

namespace {

// Marked rows get a dark background, white text, amber highlighted text and a flag before column
// 0's text; other rows keep the default style.
class MarkDelegate : public QStyledItemDelegate {
 public:
  // Parented to the grid, so the grid deletes it.
  explicit MarkDelegate(DbGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!grid_->rowMarked(index.row())) return;
    option->backgroundBrush = QColor(0x8a, 0x4b, 0x00);
    option->palette.setColor(QPalette::Text, Qt::white);
    option->palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xc0, 0x40));
    if (index.column() == 0) option->text = QStringLiteral("⚑ ") + option->text;
  }

 private:
  DbGrid* grid_;
};

// A name-to-value copy of every field of the current record, taken before Delete() so that
// recordDeleted can report what was removed.
QVariantMap currentRow(const Dataset& ds) {
  QVariantMap row;
  for (const QString& name : ds.fieldNames()) row.insert(name, ds.FieldByName(name));
  return row;
}

}  // namespace

DbGrid::DbGrid(QWidget* parent) : QTableView(parent) {
  setSelectionMode(SingleSelection);
  verticalHeader()->setDefaultSectionSize(18);
  horizontalHeader()->setStretchLastSection(true);
  setItemDelegate(new MarkDelegate(this));
}

void DbGrid::setup(Dataset* dataset, QList<DatasetModel::Column> columns, bool editable,
                   CtrlDelete ctrlDelete) {
  columns_ = std::move(columns);
  editable_ = editable;
  ctrlDelete_ = ctrlDelete;
  // Editable grids select single cells so that one cell can be edited; read-only grids select
  // whole rows.
  setSelectionBehavior(editable ? SelectItems : SelectRows);
  setEditTriggers(editable ? (DoubleClicked | EditKeyPressed | AnyKeyPressed) : NoEditTriggers);
  setDataset(dataset);
}

void DbGrid::setDataset(Dataset* dataset) {
  QList<int> widths;
  // Keeps the outgoing model's column widths to reapply after the switch. The list is empty on the
  // first call, when model_ is null.
  for (int c = 0; model_ && c < model_->columnCount(); ++c) widths.append(columnWidth(c));
  DatasetModel* old = model_;
  model_ = new DatasetModel(dataset, columns_, editable_, this);
  // An edit the catalog refused is undone in the grid and told to the operator.
  connect(model_, &DatasetModel::errorRaised, this, [this](const QString& message) {
    dialogs_.show(this, message, {}, QMessageBox::Critical);
  });
  // The view is moved to the new model before the old one is deleted, so it never points at a
  // freed model.
  setModel(model_);
  delete old;
  setColumnWidths(widths);
  // setModel makes a new selection model, so this connection has to be made after it. A row the
  // user moves to becomes the dataset's current record.
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](auto current) {
    if (current.isValid())
      dialogs_.guarded(this, [&] { model_->dataset()->MoveTo(current.row()); });
  });
  // Connections to the previous dataset are dropped, so it no longer drives this grid.
  disconnect(currentConnection_);
  disconnect(resetConnection_);
  currentConnection_ =
      connect(dataset, &Dataset::currentChanged, this, [this](int) { syncCurrentRow(); });
  resetConnection_ = connect(dataset, &Dataset::reset, this, [this] { syncCurrentRow(); });
}

void DbGrid::setColumnWidths(const QList<int>& widths) {
  for (int i = 0; i < widths.size(); ++i) setColumnWidth(i, widths[i]);
}

void DbGrid::syncCurrentRow() {
  Dataset* ds = model_->dataset();
  const int row = ds->Active() ? ds->RecNo() : -1;
  if (row < 0 || row >= model_->rowCount()) return;
  if (currentIndex().row() == row) return;
  // Blocked so that the row change does not reach the currentRowChanged handler and call MoveTo
  // back.
  const QSignalBlocker block(selectionModel());
  // Keeps the current column, or uses column 0 when there is none.
  setCurrentIndex(model_->index(row, qMax(0, currentIndex().column())));
}

void DbGrid::keyPressEvent(QKeyEvent* event) {
  // Only Ctrl+Delete is handled here; every other key, plain Delete included, goes to QTableView.
  if (event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier)) {
    dialogs_.guarded(this, [&] {
      // model_ stays null until setup or setDataset has run.
      if (!model_) return;  // not set up yet
      Dataset* ds = model_->dataset();
      if (!ds->Active() || ds->RecordCount() == 0) return;
      if (ctrlDelete_ == CtrlDelete::Confirm &&
          !dialogs_.ask(this, QStringLiteral("Confirmação"), QStringLiteral("Excluir o registro?")))
        return;
      const QVariantMap row = currentRow(*ds);
      ds->Delete();
      emit recordDeleted(row);
    });
    return;
  }
  QTableView::keyPressEvent(event);
}

DbNavigator::DbNavigator(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(1);
}

int DbNavigator::buttons() const {
  int set = 0;
  // The ORed bits of the buttons present; for example, First and Next give 1 | 4 = 5.
  for (const auto& b : buttons_) set |= b.first;
  return set;
}

void DbNavigator::setButtons(int buttons) {
  // Deleting a button also removes it from the layout.
  for (const auto& b : buttons_) delete b.second;
  buttons_.clear();
  auto* row = layout();
  const struct {
    Button which;
    const char* text;
    const char* tip;
  } all[] = {{First, "|<", "Primeiro"}, {Prior, "<", "Anterior"}, {Next, ">", "Próximo"},
             {Last, ">|", "Último"},    {Delete, "-", "Excluir"}, {Post, "✓", "Gravar"}};
  for (const auto& b : all) {
    if (!(buttons & b.which)) continue;
    auto* tb = new QToolButton(this);
    tb->setText(QString::fromUtf8(b.text));
    tb->setToolTip(QString::fromUtf8(b.tip));
    tb->setMinimumWidth(28);
    row->addWidget(tb);
    buttons_.append({b.which, tb});
    // Copied so the lambda holds the value and not a reference into the local table, which ends
    // with this call.
    const Button which = b.which;
    connect(tb, &QToolButton::clicked, this, [this, which] {
      dialogs_.guarded(this, [&] {
        // With no dataset, or an inactive one, every button does nothing.
        if (!dataset_ || !dataset_->Active()) return;
        switch (which) {
          case First:
            dataset_->First();
            break;
          case Prior:
            dataset_->Prior();
            break;
          case Next:
            dataset_->Next();
            break;
          case Last:
            dataset_->Last();
            break;
          case Delete:
            // Unlike the grid's confirmed Ctrl+Delete, this asks nothing; it does nothing on an
            // empty dataset.
            if (dataset_->RecordCount() > 0) {
              const QVariantMap row = currentRow(*dataset_);
              dataset_->Delete();
              emit recordDeleted(row);
            }
            break;
          case Post:
            dataset_->Post();
            break;
        }
      });
    });
  }
}

QToolButton* DbNavigator::button(Button which) const {
  // Returns nullptr for a button that is not in the current set.
  for (const auto& [b, tb] : buttons_)
    if (b == which) return tb;
  return nullptr;
}

}  // namespace quorvi
