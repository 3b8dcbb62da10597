#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

namespace quorvi {

// One live query over a catalog table ("select * from <table>") with the behaviour the window
// layer relies on:
// - an open dataset shows the rows as they were when it was opened; changes made through
//   another dataset or another process show only after Close + Open;
// - a current row; First / Next / Prior / Last / Eof / Bof / RecordCount / RecNo;
// - Append (new row becomes current, fields set, then Post), Edit + Post, Delete (the row
//   after it becomes current, or the one before when it was the last);
// - a filter: text + on/off flag, kept across Close/Open. Only the five filter forms the
//   program writes are accepted (see filter.h); they become SQL with bound values.
// It must not read every row into memory: a year of one-minute clips is 500,000 rows.
// Store errors are raised as quorvi::Error carrying the driver's text.
//
// Only the ids of the visible rows are held (4 bytes a row, read in growing chunks as positions
// are reached); row contents are read in pages on demand. Rows another dataset of this program
// changes or deletes while this one is open are kept in memory as they were, so the snapshot
// holds for them; changes made by another process to rows that existed at open may show early.
class Dataset : public QObject {
  Q_OBJECT
 public:
  Dataset(QString connectionName, QString table, QObject* parent = nullptr);
  ~Dataset() override;

  const QString& table() const { return table_; }
  QString connectionName() const;
  QStringList fieldNames() const;             // in table order, "id" first
  int fieldIndex(const QString& name) const;  // -1 when unknown or closed

  // Columns Open requires (the store's own error names the missing one) and the columns that
  // hold date-times (read back as QDateTime, written from QDateTime/QDate).
  void setRequiredFields(const QStringList& names);
  void setDateTimeFields(const QStringList& names);
  // Only rows whose column holds value (a shared catalog's station) are seen, counted, edited
  // or deleted, and rows appended get it. An empty column: the whole table. Takes effect at Open.
  void setScope(const QString& column, const QVariant& value);
  QString scopeColumn() const;
  QVariant scopeValue() const;

  enum class State { Inactive, Browse, Edit, Insert };
  State state() const;

  void Open();  // no-op when already open
  void Close();
  bool Active() const;

  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const;
  bool Bof() const;
  int RecordCount() const;
  int RecNo() const;  // 0-based current row, -1 when empty
  void MoveTo(int row);

  void Append();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  // A row this program wrote through another connection (the catalog writer): shown as if it
  // had been appended and posted here, AfterPost included.
  void AppendWritten(qint64 rowId);

  QVariant FieldByName(const QString& name) const;  // current row (or the row being edited)
  QDateTime AsDateTime(const QString& name) const;
  QString AsString(const QString& name) const;
  void SetField(const QString& name, const QVariant& value);

  // Random access for grid models; row in [0, RecordCount()).
  QVariant value(int row, int column) const;

  QString Filter() const;
  void SetFilter(const QString& text);  // applied at once while Filtered()
  bool Filtered() const;
  void SetFiltered(bool on);

  std::function<void()> BeforeOpen;  // e.g. the data module opening its connection
  std::function<void()> AfterPost;
  std::function<void()> BeforeDelete;  // on the row to go; raising keeps it
  std::function<void()> AfterDelete;

 signals:
  // Rows changed wholesale (open, close, filter, delete, append); models reset on it.
  void reset();
  void currentChanged(int row);
  void rowChanged(int row);  // an edit of that row was posted

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
  QString table_;
};

// Puts a dataset's filter text and on/off flag back as they were when it was made: restore()
// on the normal path, so an error there is raised as usual; the destructor when the work in
// between raised, quietly, as the error under way is the one to show. An open dataset is read
// again at most once.
class FilterRestorer {
 public:
  explicit FilterRestorer(Dataset& dataset)
      : dataset_(dataset), filter_(dataset.Filter()), filtered_(dataset.Filtered()) {}
  ~FilterRestorer();
  FilterRestorer(const FilterRestorer&) = delete;
  FilterRestorer& operator=(const FilterRestorer&) = delete;
  void restore();

 private:
  Dataset& dataset_;
  QString filter_;
  bool filtered_;
  bool restored_ = false;
};

// A date-time as the grids show it: the locale's short form, the date alone at midnight.
QString displayDateTime(const QDateTime& value, const QLocale& locale = QLocale());

}  // namespace quorvi
