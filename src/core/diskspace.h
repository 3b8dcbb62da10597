#pragma once

#include <QList>
#include <QString>

namespace quorvi {

// Free bytes available to this user and the volume's size; -1 each when the volume could not be
// queried.
struct DiskShare {
  qint64 freeBytes = -1;
  qint64 totalBytes = -1;
};

// The colour of the status shape. Unknown (no answer, or a size of zero) is grey so that it can
// never be taken for a healthy disk.
enum class DiskStatus { Low, Medium, Healthy, Unknown };

// What the disk group shows: LbLivre, LbTotal, LbPercent and the shape's fill.
struct DiskPanel {
  QString freeText;  // bytes, plain digits ("-1" when unknown)
  QString totalText;
  QString percentText;  // whole per cent of free space, truncated, then "%"; "?" when unknown
  DiskStatus status = DiskStatus::Unknown;
};

// Below 40 % free: Low; 40 to 59: Medium; 60 and more: Healthy.
DiskPanel diskPanel(const DiskShare& share);

// 0xRRGGBB: red, yellow, green (0, 128, 0), grey.
quint32 diskStatusRgb(DiskStatus status);

// Asks the volume holding path.
DiskShare queryDiskShare(const QString& path);

// The same from one statvfs call, cheap enough to ask every second while recording.
DiskShare statDiskShare(const QString& path);

// The space deleting file would give back on the volume holding volumePath: its allocated
// blocks when it lies on that volume, else 0 (gone, or on another volume).
qint64 reclaimableBytes(const QString& file, const QString& volumePath);

struct DiskVolume {
  QString rootPath;  // where it is mounted; query it with queryDiskShare
  QString text;      // for the drive box: the mount point, and the volume's label if it has one
};

// The mounted volumes a recording could go to, the one holding currentDir first. Kernel and
// memory file systems, read-only images and file mounts are left out unless they hold
// currentDir.
QList<DiskVolume> diskVolumes(const QString& currentDir);

}  // namespace quorvi
