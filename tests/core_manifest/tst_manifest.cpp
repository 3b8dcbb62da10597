// An export's manifest: written beside it, checked by us and by sha256sum, and a changed byte
// is caught.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "core/manifest.h"

class TstManifest : public QObject {
  Q_OBJECT
 private slots:
  void writtenCheckedAndTamperingCaught();
};

void TstManifest::writtenCheckedAndTamperingCaught() {
  QTemporaryDir dir;
  const QString file = dir.filePath("trecho.wmv");
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(100000, 'x'));
  }
  QCOMPARE(quorvi::verifyManifest(file).ok, false);  // none yet
  const QDateTime from(QDate(2026, 12, 9), QTime(14, 2, 10)), to = from.addSecs(90);
  QCOMPARE(
      quorvi::writeManifest(file, {"CANAL1", from, to},
                            {{"/g/qrv000001.asf", QString(64, 'a')}, {"/g/qrv000002.asf", {}}}),
      QString());
  QFile manifest(file + ".sha256");
  QVERIFY(manifest.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(manifest.readAll());
  QVERIFY(text.contains("# origem: " + QString(64, 'a') + "  /g/qrv000001.asf"));
  QVERIFY(text.contains("# intervalo: 2026-12-09T14:02:10.000 2026-12-09T14:03:40.000"));

  const quorvi::ManifestCheck good = quorvi::verifyManifest(file + ".sha256");
  QVERIFY2(good.ok, qPrintable(good.message));
  if (!QStandardPaths::findExecutable("sha256sum").isEmpty()) {
    QProcess sum;
    sum.setWorkingDirectory(dir.path());
    sum.start("sha256sum", {"--strict", "-c", "trecho.wmv.sha256"});
    QVERIFY(sum.waitForFinished());
    QCOMPARE(sum.exitCode(), 0);
  }

  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadWrite));
    f.seek(50000);
    f.write("y");
  }
  const quorvi::ManifestCheck bad = quorvi::verifyManifest(file);
  QVERIFY(!bad.ok);
  QVERIFY2(bad.message.contains("NÃO confere"), qPrintable(bad.message));
}

QTEST_GUILESS_MAIN(TstManifest)
#include "tst_manifest.moc"
