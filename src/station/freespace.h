#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "core/retention.h"

namespace quorvi {

class Station;

// The free-space rule: while recording, the recording volume is looked at every second (and
// when a clip row is written); under its floor ([RETENCAO] livre_minimo) the oldest of the
// station's clips go, file then row, until the floor is free again, never a held clip nor the
// file being written, and only files on that volume. The recorder's own stop for a full disk is
// then kept at most half the floor, so it is reached only when nothing may be deleted.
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

  Station& station_;
  FreeSpaceFloor floor_;
  QString floorText_;            // as the settings write it, for messages
  bool reserveLowered_ = false;  // the recorder's full-disk stop was put under the floor
  QTimer timer_;
};

}  // namespace quorvi
