/*
 * Works out the disk figures and the volume list that the recording screens show. queryDiskShare
 * (QStorageInfo) or statDiskShare (statvfs) fills a DiskShare, diskPanel turns it into texts and a
 * status, and diskStatusRgb gives that status its colour. reclaimableBytes tells how much deleting
 * a file would free on a given volume. diskVolumes lists the mounted volumes for the drive box:
 * the one holding the current folder first, then the others sorted by mount point.
 */
#include "core/diskspace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>
#include <algorithm>

namespace quorvi {

DiskPanel diskPanel(const DiskShare& share) {
  // A total of zero or less, or a negative free count, gives the unknown panel. This also keeps
  // the division below away from zero.
  if (share.totalBytes <= 0 || share.freeBytes < 0)
    return {QStringLiteral("-1"), QStringLiteral("-1"), QStringLiteral("?"), DiskStatus::Unknown};
  // 128 bits: 100 x the free bytes of a petabyte-scale network volume overflows 64.
  const auto percent = qint64(__int128(share.freeBytes) * 100 / share.totalBytes);
  // The division truncates, so 59.9 % becomes 59 and is Medium. For example, 30 GB free of 100 GB
  // gives 3000 / 100 = 30, which is Low.
  DiskStatus status = DiskStatus::Healthy;
  if (percent < 40)
    status = DiskStatus::Low;
  else if (percent < 60)
    status = DiskStatus::Medium;
  // The sizes are plain byte counts; the percentage carries its sign, as in "30%".
  return {QString::number(share.freeBytes), QString::number(share.totalBytes),
          QString::number(percent) + u'%', status};
}

quint32 diskStatusRgb(DiskStatus status) {
  switch (status) {
    case DiskStatus::Low:
      return 0xFF0000;
    case DiskStatus::Medium:
      return 0xFFFF00;
    case DiskStatus::Healthy:
      return 0x008000;
    case DiskStatus::Unknown:
      break;
  }
  return 0x808080;
}

DiskShare queryDiskShare(const QString& path) {
  const QStorageInfo volume(path);
  // A volume that is invalid or not ready gives the default DiskShare of -1 each, which diskPanel
  // shows as unknown.
  if (!volume.isValid() || !volume.isReady()) return {};
  const qint64 total = volume.bytesTotal();
  const qint64 free = volume.bytesAvailable();
  if (total < 0 || free < 0) return {};
  return {free, total};
}

DiskShare statDiskShare(const QString& path) {
  struct statvfs s {};
  // Both counts are in units of f_frsize, and f_bavail counts only the blocks open to unprivileged
  // users. A failed call or a fragment size of zero gives unknown, not a size of zero.
  if (::statvfs(QFile::encodeName(path).constData(), &s) != 0 || s.f_frsize == 0) return {};
  return {qint64(s.f_bavail) * qint64(s.f_frsize), qint64(s.f_blocks) * qint64(s.f_frsize)};
}

qint64 reclaimableBytes(const QString& file, const QString& volumePath) {
  struct stat f {
  }, v{};
  // lstat does not follow a symlink, so only a regular file itself counts. A link, a folder or a
  // missing file gives 0.
  if (::lstat(QFile::encodeName(file).constData(), &f) != 0 || !S_ISREG(f.st_mode)) return 0;
  // Device ids must match, because a file on another volume frees nothing on this one. st_blocks
  // is counted in 512-byte units, so a sparse file gives less than its length.
  if (::stat(QFile::encodeName(volumePath).constData(), &v) != 0 || v.st_dev != f.st_dev) return 0;
  // Another name for the same file keeps its blocks.
  return f.st_nlink == 1 ? qint64(f.st_blocks) * 512 : 0;
}

namespace {

// Nothing recorded there would survive a reboot or fit: kernel interfaces, memory and read-only
// images (snaps).
bool isRecordable(const QStorageInfo& volume) {
  // The type is matched by its whole name, so the FUSE entries are listed with their subtype.
  static const QSet<QByteArray> kSkipped{
      "autofs", "binfmt_misc", "bpf",      "cgroup",          "cgroup2",    "configfs",  "debugfs",
      "devpts", "devtmpfs",    "efivarfs", "fusectl",         "hugetlbfs",  "mqueue",    "nsfs",
      "proc",   "pstore",      "ramfs",    "rpc_pipefs",      "securityfs", "selinuxfs", "squashfs",
      "sysfs",  "tmpfs",       "tracefs",  "fuse.gvfsd-fuse", "fuse.portal"};
  if (kSkipped.contains(volume.fileSystemType())) return false;
  // A volume that reports no size could never be filled, so it is left out.
  if (volume.bytesTotal() <= 0) return false;
  return QFileInfo(volume.rootPath()).isDir();  // containers mount single files too
}

DiskVolume describe(const QStorageInfo& volume) {
  // The label is added in brackets only when it says more than the mount point does, as in
  // "/media/usb [BACKUP]".
  const QString label = volume.name();
  return {volume.rootPath(), label.isEmpty() || label == volume.rootPath()
                                 ? volume.rootPath()
                                 : QStringLiteral("%1 [%2]").arg(volume.rootPath(), label)};
}

}  // namespace

QList<DiskVolume> diskVolumes(const QString& currentDir) {
  const QStorageInfo current(currentDir);
  QList<DiskVolume> volumes;
  // The current volume goes in before the loop, so it is always first, even when isRecordable
  // would reject it.
  if (current.isValid()) volumes.append(describe(current));
  QList<QStorageInfo> others;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    if (!volume.isValid() || !volume.isReady()) continue;
    // Skipped here so that the current volume is not listed twice.
    if (current.isValid() && volume.rootPath() == current.rootPath()) continue;
    if (isRecordable(volume)) others.append(volume);
  }
  // Sorting by mount point keeps the order steady from one call to the next.
  std::sort(others.begin(), others.end(), [](const QStorageInfo& a, const QStorageInfo& b) {
    return a.rootPath() < b.rootPath();
  });
  for (const QStorageInfo& volume : others) volumes.append(describe(volume));
  return volumes;
}

}  // namespace quorvi
