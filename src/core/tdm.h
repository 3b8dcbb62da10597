#pragma once

#include <QObject>
#include <QString>

#include "core/catalogstore.h"
#include "core/dataset.h"

namespace quorvi {

// The data module: the catalog connection (SQLite file data.db in the working directory) and
// its three datasets. The connection opens with the first Open(); a missing file or tables are
// created then, with the columns the program writes and an index on data.
class TDM : public QObject {
  Q_OBJECT
 public:
  explicit TDM(QString databasePath = QStringLiteral("data.db"), QObject* parent = nullptr);
  // On a server the clip datasets see only this station's rows (the store's station).
  explicit TDM(const CatalogStore& store, QObject* parent = nullptr);
  ~TDM() override;

  Dataset* sql_clips;
  Dataset* sql_clips2;
  Dataset* sql_agenda;

  // A shared catalog's stations that have clips, this one first; a file catalog has only this.
  QStringList stations();
  // What the clip datasets show: one station's clips, or every station's (empty). Rows of
  // another station can be seen and played, never deleted.
  void showStation(const QString& station);

  // Both reopen sql_clips2 so the second view sees a change made through sql_clips.
  void sql_clipsAfterPost();
  void sql_clipsAfterDelete();

  QString connectionName() const { return connectionName_; }
  QString databasePath() const { return databasePath_; }  // data.db, or beside it the local files
  const CatalogStore& store() const { return store_; }

 private:
  void openConnection();  // runs before every dataset Open; the first one opens and sets up

  QString connectionName_;
  QString databasePath_;
  CatalogStore store_;
};

}  // namespace quorvi
