// Under umask 000 every folder and file the program makes is its owner's and group's alone
// (folders 0750, files 0640): real recordings of the test device, a repaired one, an export with
// its manifest, a report, a real data.db with its journals, and the program's own records.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

#include "core/catalogwriter.h"
#include "core/instancelock.h"
#include "core/manifest.h"
#include "core/opslog.h"
#include "core/places.h"
#include "core/runmarker.h"
#include "core/tdm.h"
#include "core/timeline.h"
#include "killed.h"
#include "media/Grabber.h"
#include "media/export/Reencoder.h"
#include "media/recovery/SegmentRepair.h"

using namespace quorvi;
using namespace quorvi::media;

namespace {

// Records the test device into folder (made by the recorder) for about `ms`, in segments of a
// second; the files made.
QStringList record(const QString& folder, int ms) {
  Grabber g;
  setUpTestRecording(g, folder, false, 1);
  QStringList files;
  QObject::connect(&g, &Grabber::OnRecordingCompleted,
                   [&files](const QString& f, bool) { files << f; });
  if (!g.StartPreview() || !g.StartRecording()) return {};
  QTest::qWait(ms);
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  for (int i = 0; i < 100 && files.isEmpty(); ++i) QTest::qWait(50);
  return files;
}

// What stands at path, as "0750"; "absent" when nothing does.
QString modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("absent");
  return QStringLiteral("0%1").arg(st.st_mode & 07777, 3, 8, QLatin1Char('0'));
}

}  // namespace

class TstFileModes : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QCOMPARE(::umask(0), mode_t(0)); }
  void madeForOwnerAndGroupOnly_data();
  void madeForOwnerAndGroupOnly();
};

void TstFileModes::madeForOwnerAndGroupOnly_data() {
  QTest::addColumn<QString>("what");
  // "path=mode", the path under the test's folder; a last part with "*" stands for every file
  // it matches (at least one).
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("day folders and recordings")
      << "recording"
      << QStringList{"rec=0750", "rec/2026=0750", "rec/2026/12=0750", "rec/2026/12/13=0750",
                     "rec/2026/12/13/*.asf=0640"};
  QTest::newRow("a recording repaired after a kill")
      << "repair" << QStringList{"killed=0750", "killed/*.asf=0640"};
  QTest::newRow("export, its manifest, a report")
      << "export"
      << QStringList{"exportacoes/trecho.wmv=0640", "exportacoes/trecho.wmv.sha256=0640",
                     "exportacoes/relatorio.csv=0640"};
  QTest::newRow("data.db, its journals and the rows waiting for it")
      << "catalog"
      << QStringList{"data.db=0640", "data.db-wal=0640", "data.db-shm=0640",
                     "data.db.pendentes=0640"};
  QTest::newRow("operations log, instance lock, recording marker")
      << "records"
      << QStringList{"operacoes.log=0640", "quorvi.lock=0640", "data.db.gravando=0640"};
  // The instance's own folder holds the settings: the owner's alone, as before.
  QTest::newRow("an instance's folders")
      << "places" << QStringList{"canais=0750", "canais/um=0700", "canais/um/gravacoes=0750"};
}

void TstFileModes::madeForOwnerAndGroupOnly() {
  QFETCH(QString, what);
  QFETCH(QStringList, expected);
  QTemporaryDir dir;
  const QString root = dir.path() + u'/';
  if (what == "recording") {
    QVERIFY(!record(root + "rec/2026/12/13", 1500).isEmpty());
  } else if (what == "repair") {
    const QStringList files = recordAndKill(root + "killed", false, 3, 1, 24 * 1024);
    QVERIFY(files.size() >= 2);
    QVERIFY(repairSegment(files.last()).repaired());
  } else if (what == "export") {
    const QStringList files = record(root + "rec", 1500);
    QVERIFY(!files.isEmpty());
    QVERIFY(QDir().mkpath(root + "exportacoes"));  // a folder the operator chose
    QVERIFY(QFile::setPermissions(root + "exportacoes", QFile::ReadOwner | QFile::WriteOwner |
                                                            QFile::ExeOwner | QFile::ReadGroup |
                                                            QFile::ExeGroup));
    ExportRequest request;
    request.source = files.first();
    request.output = root + "exportacoes/trecho.wmv";
    std::atomic<bool> cancel{false};
    QString message;
    QVERIFY2(Reencoder::exportClip(request, cancel, {}, &message), qPrintable(message));
    QCOMPARE(writeManifest(request.output, {}, {}), QString());
    QCOMPARE(writeReportCsv(root + "exportacoes/relatorio.csv", ContinuityReport{}), QString());
  } else if (what == "catalog") {
    {
      TDM dm(root + "data.db");
      dm.sql_clips->Open();
      QVERIFY(QFile::exists(root + "data.db-wal"));
      QVERIFY(modeOf(root + "data.db-wal") != "absent");
      RowJournal journal(root + "data.db.pendentes");
      QString error;
      const QDateTime t(QDate(2026, 12, 13), QTime(10, 0));
      QVERIFY2(journal.append({CatalogRow::clip(QDateTime(t.date(), QTime()), t, t.addSecs(3),
                                                "/g/qrv000001.asf")},
                              &error),
               qPrintable(error));
      // Looked at while the catalog is open: its journals go when it closes.
      for (const QString& e : expected) {
        const QString path = root + e.section(u'=', 0, 0);
        QVERIFY2(modeOf(path) == e.section(u'=', 1), qPrintable(path + ": " + modeOf(path)));
      }
    }
    return;
  } else if (what == "records") {
    {
      OperationsLog log({root + "operacoes.log", {}, QStringLiteral("op"), 1 << 20, 5, false});
      log.append(QStringLiteral("Rec"), QStringLiteral("pelo operador"));
    }
    InstanceLock lock;
    QString error;
    QVERIFY2(lock.acquire(dir.path(), &error), qPrintable(error));
    QVERIFY(RunMarker(root + "data.db.gravando").set({"CANAL1", QDateTime::currentDateTime(), {}}));
  } else if (what == "places") {
    QCOMPARE(preparePlaces(instancePlaces(root + "canais/um")), QString());
  }

  for (const QString& e : expected) {
    const QString path = root + e.section(u'=', 0, 0), mode = e.section(u'=', 1);
    QStringList paths{path};
    if (path.contains(u'*')) {
      const QFileInfo pattern(path);
      paths.clear();
      for (const QString& name : QDir(pattern.path()).entryList({pattern.fileName()}, QDir::Files))
        paths << pattern.path() + u'/' + name;
      QVERIFY2(!paths.isEmpty(), qPrintable(path));
    }
    for (const QString& p : paths) QVERIFY2(modeOf(p) == mode, qPrintable(p + ": " + modeOf(p)));
  }
}

int main(int argc, char** argv) {
  // As a service or a shell with a careless profile may start it.
  ::umask(0);
  const int child = runKilledRecordingChild(argc, argv);
  if (child >= 0) return child;
  QGuiApplication app(argc, argv);
  TstFileModes test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_file_modes.moc"
