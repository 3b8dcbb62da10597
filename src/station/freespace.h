#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "core/holds.h"
#include "core/retention.h"

namespace quorvi {

class Station;

// The free-space rule: while recording, the recording volume is looked at every second (and
// when a clip row is written); under its floor ([RETENCAO] livre_minimo) the oldest of the
// station's clips go, file then row, until the floor is free again, never a held clip nor the
// file being written, and only files on that volume. The recorder's own stop for a full disk is
// then kept at most half the floor, so it is reached only when nothing may be deleted.
// With the catalog away the rule goes on from what the station knows of its own clips (the
// oldest of them as last read, with the holds, and the rows still in the writer's journal); the
// rows of the files it deleted then leave the catalog when it is back (a list kept beside the
// catalog file, <catalog>.excluidos). A recording a full disk stopped starts again by itself once
// the volume has room.
class FreeSpace : public QObject {
  Q_OBJECT
 public:
  explicit FreeSpace(Station& station);

  // A bad value turns the rule off and says so on the status line.
  void readSettings();
  const FreeSpaceFloor& floor() const { return floor_; }
  // A new floor from the operator: raises Error for a text that is none; stored, read back,
  // and kept at once while recording.
  void setFloor(const QString& text);
  // One look at the volume; raises Error for a store error.
  void keep();
  // The same with a store error on the status line, for what runs by itself.
  void keepQuietly();

 private:
  QString recordingVolume() const;
  // Under the floor with the catalog away (why: its error).
  void keepWithoutCatalog(const QString& volume, qint64 freeBytes, qint64 floor,
                          const QString& why);
  // The oldest of the station's clips and the holds, as the catalog has them now.
  void learn(const QString& connection, const QString& own);
  // Rows of the files deleted while the catalog was away, deleted now that it is here.
  void settleDeletedAway(const QString& connection, const QString& own);
  void saveDeletedAway() const;
  QString deletedAwayPath() const;
  // A recording a full disk stopped: started again once the volume has room.
  void resumeWhenRoom();

  struct Known {
    QList<CatalogClip> clips;  // the station's oldest, oldest first
    Holds holds;
    QDateTime readAt;  // invalid: never read
  } known_;
  struct DeletedAway {
    qint64 id = 0;  // 0: its row was still in the journal
    QString arquivo;
  };
  QList<DeletedAway> deletedAway_;
  bool deletedAwayLoaded_ = false;
  QDateTime nextCatalogTry_;  // above the floor, the catalog is not asked before then

  Station& station_;
  FreeSpaceFloor floor_;
  QString floorText_;            // as the settings write it, for messages
  bool reserveLowered_ = false;  // the recorder's full-disk stop was put under the floor
  QTimer timer_;
};

}  // namespace quorvi
