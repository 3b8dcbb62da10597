/*
 * Runs real recordings on the engine's test device and cuts them off the way a crash does.
 * setUpTestRecording configures a Grabber for counter-named segments; runKilledRecordingChild is
 * the child side, entered when this executable starts with the child argument, and recordAndKill
 * is the parent side, which starts that child, watches the folder and sends SIGKILL. SmallVolume
 * mounts a tiny tmpfs so a filling recording runs out of space quickly.
 */
#include "killed.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include "media/Grabber.h"

using quorvi::media::Grabber;

namespace {

// recordAndKill builds the child's folder argument with this prefix and runKilledRecordingChild
// strips it, so both sides share one spelling.
const QByteArray kChildArg("--killed-recording-child=");

int testDeviceIndex(const QString& list) {
  return int(list.split(QLatin1Char('\n')).indexOf(QStringLiteral("Gerador de teste")));
}

}  // namespace

void setUpTestRecording(Grabber& g, const QString& folder, bool avi, int interval) {
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
  g.setStoragePath(folder + QLatin1Char('/'));
  g.setRecordingMethod(avi ? rm_AVI : rm_ASF);
  g.setCaptureFileExt(avi ? QStringLiteral("avi") : QStringLiteral("asf"));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(interval);
  g.setDiskReserveBytes(0);
}

void setUpFillingRecording(Grabber& g, const QString& folder, bool avi) {
  setUpTestRecording(g, folder, avi, 3);
  // Index 1 of the test device's size list is 640x480; the ASF settings below repeat it.
  g.setVideoSize(1);  // 640x480
  g.setASFVideoWidth(640);
  g.setASFVideoHeight(480);
  g.setASFVideoBitRate(4000000);
}

SmallVolume::SmallVolume(const QString& folder) : folder_(folder) {
  // Without root nothing is mounted: skipped_ says why and the destructor has nothing to undo.
  if (::geteuid() != 0) {
    skipped_ = QStringLiteral("mounting a small tmpfs needs root");
    return;
  }
  // size=6m caps the volume at 6 MB; the 4 MB filler leaves about 2 MB, which 4 Mbit/s (0.5 MB/s)
  // fills in about 4 s.
  if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=6m") != 0) {
    skipped_ = QStringLiteral("cannot mount a tmpfs here (no CAP_SYS_ADMIN?)");
    return;
  }
  mounted_ = true;
  QFile f(filler());
  if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(4 * 1024 * 1024, 'x'));
}

SmallVolume::~SmallVolume() {
  // MNT_DETACH unmounts lazily, so files still open in a killed child do not keep the mount busy.
  if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
}

int runKilledRecordingChild(int argc, char** argv) {
  QString folder;
  bool avi = false;
  int segmentSec = 3;
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg.startsWith(kChildArg)) folder = QString::fromLocal8Bit(arg.mid(kChildArg.size()));
    if (arg == "--avi") avi = true;
    // "--segment=" is 10 bytes; a value that is not a number becomes 0, which means one file.
    if (arg.startsWith("--segment=")) segmentSec = arg.mid(10).toInt();
  }
  // Without the folder argument this process is not a child: -1 tells main to run the tests.
  if (folder.isEmpty()) return -1;
  // QGuiApplication keeps a reference to argc, so it gets its own variable; 1 keeps the child
  // arguments from being read as Qt options.
  int one = 1;
  QGuiApplication app(one, argv);
  Grabber g;
  setUpTestRecording(g, folder, avi, segmentSec);
  if (!g.StartRecording()) return 1;
  return app.exec();
}

QStringList recordAndKill(const QString& folder, bool avi, int segmentSec, int closedSegments,
                          qint64 openBytes, int timeoutMs) {
  QStringList args{QString::fromLocal8Bit(kChildArg) + folder,
                   QStringLiteral("--segment=%1").arg(segmentSec)};
  if (avi) args << QStringLiteral("--avi");
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), args);
  if (!child.waitForStarted()) return {};
  const QDir dir(folder);
  QStringList files;
  QElapsedTimer clock;
  clock.start();
  // Polls every 20 ms: with counter naming, name order is recording order, so the file at index
  // closedSegments is the open one; stops when it holds openBytes, the child exits or time runs
  // out.
  while (clock.elapsed() < timeoutMs && child.state() == QProcess::Running) {
    files = dir.entryList(QDir::Files, QDir::Name);
    if (files.size() > closedSegments &&
        QFileInfo(dir.filePath(files[closedSegments])).size() >= openBytes)
      break;
    QThread::msleep(20);
  }
  ::kill(pid_t(child.processId()), SIGKILL);
  child.waitForFinished();
  files = dir.entryList(QDir::Files, QDir::Name);
  // Checked again after the kill: closedSegments=2 needs exactly three files, the last holding at
  // least openBytes; anything else, a timeout included, gives an empty list.
  if (files.size() != closedSegments + 1 ||
      QFileInfo(dir.filePath(files.last())).size() < openBytes)
    return {};
  for (QString& f : files) f = dir.filePath(f);
  return files;
}
