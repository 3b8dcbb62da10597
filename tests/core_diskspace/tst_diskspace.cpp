/*
 * Checks the disk-space helpers against fixed numbers and against the live system. panel feeds
 * free and total byte pairs to diskPanel and checks the truncated percent text, the status colour
 * from diskStatusRgb and the two byte texts. realVolume compares queryDiskShare with a direct
 * statvfs call on three real folders, while missingPath and volumeList cover a failed query and
 * the list of mounted volumes. The rows for panel sit on each side of the 40 % and 60 % status
 * limits.
 */
#include <sys/statvfs.h>

#include <QtTest>

#include "core/diskspace.h"

using namespace quorvi;

namespace {

// What statvfs says about the volume holding path: the space this user may fill and the size.
DiskShare statvfsShare(const QString& path) {
  // Uses f_bavail rather than f_bfree, so blocks kept back for the superuser are not counted as
  // free. Both block counts are widened to qint64 before being multiplied by the fragment size
  // f_frsize, so large volumes do not overflow. A failing call returns a default DiskShare.
  struct statvfs s {};
  if (statvfs(QFile::encodeName(path).constData(), &s) != 0) return {};
  return {qint64(s.f_bavail) * qint64(s.f_frsize), qint64(s.f_blocks) * qint64(s.f_frsize)};
}

}  // namespace

class DiskSpaceTest : public QObject {
  Q_OBJECT

 private slots:
  void panel_data();
  void panel();
  void realVolume_data();
  void realVolume();
  void missingPath();
  void volumeList();
};

void DiskSpaceTest::panel_data() {
  QTest::addColumn<qint64>("free");
  QTest::addColumn<qint64>("total");
  QTest::addColumn<QString>("percent");
  QTest::addColumn<quint32>("rgb");

  // The percent is truncated, not rounded: 399 of 1000 shows 39% and 5999 of 10000 shows 59%. By
  // these rows the status is low below 40 %, medium from 40 % to just under 60 %, and healthy from
  // 60 % up.
  const qint64 k = 1000;
  const quint32 low = 0xFF0000, medium = 0xFFFF00, healthy = 0x008000, unknown = 0x808080;
  QTest::newRow("39.9 %") << qint64(399) << k << "39%" << low;
  QTest::newRow("40 %") << qint64(400) << k << "40%" << medium;
  QTest::newRow("59.99 %") << qint64(5999) << 10 * k << "59%" << medium;
  QTest::newRow("60 %") << qint64(600) << k << "60%" << healthy;
  QTest::newRow("79.9 %") << qint64(799) << k << "79%" << healthy;
  QTest::newRow("80 %") << qint64(800) << k << "80%" << healthy;
  QTest::newRow("empty disk") << k << k << "100%" << healthy;
  QTest::newRow("full disk") << qint64(0) << k << "0%" << low;
  // 1,599,999,999,999 of 4,000,000,000,000 is 39.99999999997 %, so any rounding or loss of
  // precision would show 40% and the medium status.
  QTest::newRow("4 TB, 1 byte short of 40 %")
      << qint64(1'600'000'000'000 - 1) << qint64(4'000'000'000'000) << "39%" << low;
  QTest::newRow("exabyte volume")  // 100 x free does not fit 64 bits
      << qint64(500'000'000'000'000'000) << qint64(1'000'000'000'000'000'000) << "50%" << medium;
  // A zero size must not be divided by. A size of -1 is what queryDiskShare returns for a path it
  // cannot read, as missingPath shows.
  QTest::newRow("size zero") << qint64(0) << qint64(0) << "?" << unknown;
  QTest::newRow("not queried") << qint64(-1) << qint64(-1) << "?" << unknown;
}

void DiskSpaceTest::panel() {
  QFETCH(qint64, free);
  QFETCH(qint64, total);
  QFETCH(QString, percent);
  QFETCH(quint32, rgb);

  const DiskPanel p = diskPanel({free, total});
  QCOMPARE(p.percentText, percent);
  QCOMPARE(diskStatusRgb(p.status), rgb);
  // For an unknown status both texts read -1 even when the input was 0 and 0, so they are not
  // simply the input echoed back.
  if (p.status == DiskStatus::Unknown) {
    QCOMPARE(p.freeText, "-1");
    QCOMPARE(p.totalText, "-1");
  } else {
    QCOMPARE(p.freeText, QString::number(free));
    QCOMPARE(p.totalText, QString::number(total));
  }
}

void DiskSpaceTest::realVolume_data() {
  QTest::addColumn<QString>("path");
  QTest::newRow("root") << "/";
  QTest::newRow("working folder") << QDir::currentPath();
  QTest::newRow("temp folder") << QDir::tempPath();
}

// The free amount is what this user can still write (reserved blocks left out), and it agrees
// with the system's own figures.
void DiskSpaceTest::realVolume() {
  QFETCH(QString, path);
  const DiskShare expected = statvfsShare(path);
  // Guards the comparison: if statvfs failed there would be no positive size to compare against.
  QVERIFY(expected.totalBytes > 0);

  const DiskShare share = queryDiskShare(path);
  QCOMPARE(share.totalBytes, expected.totalBytes);
  // Other processes may write between the two reads, so free space only has to agree within 256
  // MiB, while the total must match exactly.
  QVERIFY2(
      qAbs(share.freeBytes - expected.freeBytes) < 256 * 1024 * 1024,
      qPrintable(QStringLiteral("%1 against %2").arg(share.freeBytes).arg(expected.freeBytes)));

  const DiskPanel p = diskPanel(share);
  QVERIFY(p.status != DiskStatus::Unknown);
  QVERIFY(p.percentText.endsWith('%'));
}

void DiskSpaceTest::missingPath() {
  const DiskShare share = queryDiskShare("/no/such/volume/here");
  QCOMPARE(share.freeBytes, -1);
  QCOMPARE(share.totalBytes, -1);
  QCOMPARE(diskStatusRgb(diskPanel(share).status), 0x808080u);
}

// The drive box starts on the volume of the working folder and lists no kernel or memory file
// system beside it.
void DiskSpaceTest::volumeList() {
  const QList<DiskVolume> volumes = diskVolumes(QDir::currentPath());
  QVERIFY(!volumes.isEmpty());
  QCOMPARE(volumes.first().rootPath, QStorageInfo(QDir::currentPath()).rootPath());
  QStringList roots;
  for (const DiskVolume& v : volumes) {
    QVERIFY2(!roots.contains(v.rootPath), qPrintable(v.rootPath));
    roots << v.rootPath;
    QVERIFY(!v.text.isEmpty());
  }
  // The first entry is skipped because the working folder itself may sit on one of these types,
  // such as tmpfs; only the entries added beside it must be real disks.
  for (const QString& root : roots.mid(1)) {
    const QByteArray type = QStorageInfo(root).fileSystemType();
    for (const char* pseudo : {"proc", "sysfs", "devtmpfs", "tmpfs", "cgroup", "cgroup2"})
      QVERIFY2(type != pseudo, qPrintable(root));
  }
  QVERIFY(queryDiskShare(volumes.first().rootPath).totalBytes > 0);
}

QTEST_GUILESS_MAIN(DiskSpaceTest)
#include "tst_diskspace.moc"
