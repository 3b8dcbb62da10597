// An export's manifest: written beside it, checked by us and by sha256sum, and a changed byte
// is caught.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <future>
#include <thread>

#include "core/manifest.h"

class TstManifest : public QObject {
  Q_OBJECT
 private slots:
  void writtenCheckedAndTamperingCaught();
  void onlyRegularFilesOfItsFolderAreChecked_data();
  void onlyRegularFilesOfItsFolderAreChecked();
  void progressIsToldAndAStopIsNoVerdict();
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

namespace {

// Runs fn on a thread of its own and waits at most 10 s: a check that reads a device or waits
// for a FIFO's writer would never come back. Such a thread is left behind, stuck.
template <typename Fn>
std::optional<std::invoke_result_t<Fn>> within10s(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();
  std::thread([promise, fn] { promise->set_value(fn()); }).detach();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

void TstManifest::onlyRegularFilesOfItsFolderAreChecked_data() {
  QTest::addColumn<QString>("standing");  // what stands where the export should be
  QTest::addColumn<QString>("manifest");  // what stands where its manifest should be
  QTest::addColumn<QString>("refused");   // in the message
  QTest::addColumn<bool>("hashed");       // fileSha256 of the export's path gives a hash
  QTest::newRow("link out of the folder to a file whose hash the manifest holds")
      << "link-out"
      << "regular"
      << "é um link simbólico" << true;
  QTest::newRow("link to another export in the folder") << "link-in"
                                                        << "regular"
                                                        << "é um link simbólico" << true;
  QTest::newRow("link to /dev/zero") << "link-zero"
                                     << "regular"
                                     << "é um link simbólico" << false;
  QTest::newRow("device") << "device"
                          << "regular"
                          << "é um dispositivo" << false;
  QTest::newRow("FIFO") << "fifo"
                        << "regular"
                        << "é um FIFO" << false;
  QTest::newRow("folder") << "folder"
                          << "regular"
                          << "é uma pasta" << false;
  QTest::newRow("manifest is a FIFO") << "regular"
                                      << "fifo"
                                      << "O manifesto" << true;
  QTest::newRow("manifest links to /dev/zero") << "regular"
                                               << "link-zero"
                                               << "O manifesto" << true;
}

// Only regular files inside the manifest's folder are checked. Anything else, however well its
// hash would match, is refused without being read, the message saying what it is; no check or
// hash ever waits on a device or a FIFO.
void TstManifest::onlyRegularFilesOfItsFolderAreChecked() {
  QFETCH(QString, standing);
  QFETCH(QString, manifest);
  QFETCH(QString, refused);
  QFETCH(bool, hashed);
  QTemporaryDir elsewhere, dir;
  const QString outside = elsewhere.filePath("hostname");
  writeFile(outside, "estacao-forjada\n");
  const QString other = dir.filePath("outro.wmv");
  writeFile(other, QByteArray(5000, 'o'));
  const QString file = dir.filePath("trecho.wmv");
  const auto make = [](const QString& kind, const QString& path, const QString& linkTo) {
    const QByteArray name = QFile::encodeName(path);
    if (kind == "regular") writeFile(path, QByteArray(5000, 'x'));
    if (kind == "fifo") return ::mkfifo(name.constData(), 0600) == 0;
    if (kind == "folder") return QDir().mkdir(path);
    if (kind == "device") return ::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    if (kind.startsWith("link")) return QFile::link(linkTo, path);
    return true;
  };
  const QString linked = standing == "link-out"  ? outside
                         : standing == "link-in" ? other
                                                 : "/dev/zero";
  if (!make(standing, file, linked)) {
    if (standing == "device") QSKIP("making a device node needs CAP_MKNOD");
    QFAIL("could not make it");
  }
  // The hash the manifest holds is the one of what the link leads to, so only the kind of the
  // file can make the check fail.
  const QString held = quorvi::fileSha256(standing.startsWith("link") && hashed ? linked : other);
  if (manifest == "regular")
    writeFile(file + ".sha256", (held + "  trecho.wmv\n").toUtf8());
  else
    QVERIFY(make(manifest, file + ".sha256", "/dev/zero"));

  const auto check = within10s([file] { return quorvi::verifyManifest(file); });
  QVERIFY2(check, "the check never came back");
  QVERIFY(!check->ok);
  QVERIFY2(check->message.contains(refused), qPrintable(check->message));
  QVERIFY2(check->message.contains("Só arquivos comuns"), qPrintable(check->message));
  if (standing == "link-out")
    QVERIFY2(check->message.contains(outside), qPrintable(check->message));

  const auto hash = within10s([file] { return quorvi::fileSha256(file); });
  QVERIFY2(hash, "hashing never came back");
  QCOMPARE(!hash->isEmpty(), hashed);
}

// A long check tells how far it got and can be stopped; a stopped one says neither "confere"
// nor "NÃO confere".
void TstManifest::progressIsToldAndAStopIsNoVerdict() {
  QTemporaryDir dir;
  const QString file = dir.filePath("grande.wmv");
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.resize(qint64(20) << 20));  // sparse: quick to make, read like any file
  }
  QCOMPARE(quorvi::writeManifest(file, {}, {}), QString());

  QList<qint64> told;
  qint64 totalTold = 0;
  const auto whole = quorvi::verifyManifest(file, [&](qint64 done, qint64 total) {
    told << done;
    totalTold = total;
    return true;
  });
  QVERIFY2(whole.ok && !whole.cancelled, qPrintable(whole.message));
  QCOMPARE(totalTold, qint64(20) << 20);
  QVERIFY(told.size() > 1);
  QVERIFY(std::is_sorted(told.begin(), told.end()));
  QCOMPARE(told.last(), totalTold);

  int calls = 0;
  const auto stopped = quorvi::verifyManifest(file, [&](qint64, qint64) { return ++calls < 2; });
  QCOMPARE(calls, 2);  // nothing read after the stop
  QVERIFY(!stopped.ok && stopped.cancelled);
  QVERIFY2(stopped.message.contains("cancelada") && !stopped.message.contains("confere"),
           qPrintable(stopped.message));
}

QTEST_GUILESS_MAIN(TstManifest)
#include "tst_manifest.moc"
