// The real recorder on the test device: every file is read back with libavformat.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstring>
#include <mutex>

#include "killed.h"
#include "media/Grabber.h"
#include "media/SegmentRecorder.h"
#include "media/TestDeviceFaults.h"
#include "probe.h"

using quorvi::media::Grabber;
using quorvi::media::TestDeviceFaults;

namespace {

// Collects the completed-file reports and checks how they arrive.
struct Reports : QObject {
  // Reports are appended in arrival order, and the segment is read from the grabber while the
  // signal is handled, so it must already describe the file just named.
  explicit Reports(Grabber* g) : g_(g) {
    connect(g, &Grabber::OnRecordingCompleted, this, [this](const QString& name, bool ok) {
      files << name;
      success << ok;
      segments << g_->Last_Recording_Segment();
      // Stays true only if every report arrives on the thread that owns this object, the one that
      // built it.
      onGuiThread = onGuiThread && QThread::currentThread() == thread();
      // Requires Last_Recording_FileName to hold the new name already when the signal arrives.
      lastNameSet = lastNameSet && g_->Last_Recording_FileName() == name;
    });
  }
  Grabber* g_;
  QStringList files;
  QList<bool> success;
  QList<TSegmentInfo> segments;
  bool onGuiThread = true, lastNameSet = true;
};

// Stops like the window does and waits for every report.
void stopAndCollect(Grabber& g, Reports& r) {
  // The recording stops before the preview, as the window does, and the wait lets the finaliser
  // write every trailer before reports are counted.
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  // Succeeds once one report has arrived for each file the grabber opened, or fails after 5 s.
  QTRY_COMPARE_WITH_TIMEOUT(r.files.size(), int(g.RecordingStatistics().filesOpened), 5000);
}

QStringList filesIn(const QString& folder) {
  // Only files, sorted by name, so the naming test can compare whole ordered lists.
  return QDir(folder).entryList(QDir::Files, QDir::Name);
}

}  // namespace

class TstMediaRecording : public QObject {
  Q_OBJECT
 private slots:
  void segmentsAreGapless_data();
  void segmentsAreGapless();
  void naming_data();
  void naming();
  void storagePathChangeReachesNextSegment();
  void noIntervalGivesOneFile();
  void diskFull_data();
  void diskFull();
  void killedRecorderLeavesClosedSegmentsIntact();
  void unwritableFolderEndsTheRecording();
  void holeInThePicturesIsMeasured();
  void lostSignalEndsTheFileAndRecordingGoesOn_data();
  void lostSignalEndsTheFileAndRecordingGoesOn();
};

void TstMediaRecording::segmentsAreGapless_data() {
  QTest::addColumn<bool>("avi");
  QTest::addColumn<QString>("videoCodec");
  QTest::addColumn<QString>("audioCodec");
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("height");
  QTest::newRow("asf") << false << "wmv2"
                       << "wmav2" << 320 << 240;
  QTest::newRow("avi") << true << "mpeg4"
                       << "pcm_s16le" << 352 << 288;
}

void TstMediaRecording::segmentsAreGapless() {
  QFETCH(bool, avi);
  QFETCH(QString, videoCodec);
  QFETCH(QString, audioCodec);
  QFETCH(int, width);
  QFETCH(int, height);
  QTemporaryDir dir;
  Grabber g;
  Reports reports(&g);
  // Three-second segments: the 10.5 s wait below yields three full files and a fourth partial one.
  setUpTestRecording(g, dir.path(), avi, 3);
  g.setASFVideoWidth(width);
  g.setASFVideoHeight(height);
  g.setASFVideoBitRate(256000);
  QVERIFY(g.StartPreview());
  QTest::qWait(300);  // recording starts mid-capture, not at frame 0
  QElapsedTimer clock;
  clock.start();
  // Wall time at the start request, compared below with the first segment's start.
  const QDateTime started = QDateTime::currentDateTime();
  QVERIFY(g.StartRecording());
  QTest::qWait(10500);
  // Elapsed time is taken before stopping, so the frame count is checked against capture time
  // alone.
  const double seconds = clock.elapsed() / 1000.0;
  stopAndCollect(g, reports);

  QCOMPARE(reports.files.size(), 4);
  QCOMPARE(filesIn(dir.path()).size(), 4);
  QVERIFY(!reports.success.contains(false));
  const TRecordingStatistics stats = g.RecordingStatistics();
  QCOMPARE(stats.framesDropped, 0);
  QCOMPARE(stats.framesDuplicated, 0);

  int64_t frames = 0, samples = 0;
  // Tolerance in samples: 1 for PCM in avi, 2048 for the asf audio codec.
  const int64_t audioFrame = avi ? 1 : 2048;
  for (int i = 0; i < reports.files.size(); ++i) {
    const FileProbe p = probeFile(reports.files[i]);
    const QString where = reports.files[i];
    QVERIFY2(p.opened, qPrintable(where));
    QCOMPARE(p.video.codec, videoCodec);
    QCOMPARE(p.audio.codec, audioCodec);
    QCOMPARE(p.video.width, width);
    QCOMPARE(p.video.height, height);
    QVERIFY2(p.video.firstIsKey, qPrintable(where));
    // Timestamps start at 0 and advance one frame per packet: nothing missing, nothing twice.
    for (int k = 0; k < p.video.frameIndex.size(); ++k)
      QVERIFY2(p.video.frameIndex[k] == k, qPrintable(QStringLiteral("%1 packet %2 at frame %3")
                                                          .arg(where)
                                                          .arg(k)
                                                          .arg(p.video.frameIndex[k])));
    // Only the three full files are checked: 3 s at 30 frames per second is 90 packets; the fourth
    // is partial.
    if (i < 3) QCOMPARE(p.video.packets, 90);
    QCOMPARE(p.audio.primers, avi ? 0 : 1);  // a transform codec's decoder eats one packet
    QVERIFY2(p.audio.firstPts >= 0 && p.audio.firstPts < audioFrame + 48,
             qPrintable(QString::number(p.audio.firstPts)));
    // 1600 samples per picture is 48000 Hz over 30 fps; 90 pictures, for example, must carry
    // 144000 samples within one audio frame.
    QVERIFY2(qAbs(p.audio.samples - p.video.packets * 1600) <= audioFrame,
             qPrintable(QStringLiteral("%1: %2 samples for %3 frames")
                            .arg(where)
                            .arg(p.audio.samples)
                            .arg(p.video.packets)));
    frames += p.video.packets;
    samples += p.audio.samples;

    // The measured span: each full file covers its three seconds, the next starts where it
    // ends, and the counts are what the file holds.
    const TSegmentInfo& m = reports.segments[i];
    QCOMPARE(m.frames, p.video.packets);
    QVERIFY2(
        qAbs(m.samples - p.audio.samples) <= audioFrame,
        qPrintable(QStringLiteral("%1: %2 vs %3").arg(where).arg(m.samples).arg(p.audio.samples)));
    QVERIFY(m.lacunas.isEmpty());
    if (i < 3) QVERIFY2(qAbs(m.inicio.msecsTo(m.fim) - 3000) <= 1, qPrintable(where));
    // Each file starts within 1 ms of where the one before ended, so the segments leave no hole.
    if (i > 0) QVERIFY(qAbs(reports.segments[i - 1].fim.msecsTo(m.inicio)) <= 1);
  }
  // The first segment starts within 500 ms of the start request even though capture was already
  // running.
  QVERIFY2(qAbs(started.msecsTo(reports.segments.first().inicio)) < 500,
           qPrintable(reports.segments.first().inicio.toString(Qt::ISODateWithMs)));
  QCOMPARE(frames, stats.framesIn);
  QCOMPARE(frames, stats.framesEncoded);
  // About 30 fps over the measured time, e.g. 10.5 s gives 315 frames, with 15 frames of slack.
  QVERIFY2(qAbs(frames - seconds * 30) <= 15,
           qPrintable(QStringLiteral("%1 frames in %2 s").arg(frames).arg(seconds)));
  QVERIFY2(qAbs(samples - frames * 1600) <= audioFrame,
           qPrintable(QString::number(samples - frames * 1600)));
  QVERIFY(reports.onGuiThread);
  QVERIFY(reports.lastNameSet);
}

void TstMediaRecording::naming_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<QStringList>("existing");
  QTest::addColumn<QStringList>("expected");
  // Counting resumes after the highest existing number, 41, giving 42 and 43; existing files stay
  // and appear in the sorted list.
  QTest::newRow("counter continues after the highest")
      << int(fn_Counter) << QStringList{"qrv000041.asf", "qrv7.asf"}
      << QStringList{"qrv000041.asf", "qrv000042.asf", "qrv000043.asf", "qrv7.asf"};
  QTest::newRow("sequential from one")
      << int(fn_Sequential) << QStringList{} << QStringList{"qrv000001.asf", "qrv000002.asf"};
  // The naming clock is fixed, so both files get the same stamp and the second needs the _1
  // suffix.
  QTest::newRow("date and time, clash gets a suffix")
      << int(fn_DateTime) << QStringList{}
      << QStringList{"qrv170309_142205_123.asf", "qrv170309_142205_123_1.asf"};
}

void TstMediaRecording::naming() {
  QFETCH(int, mode);
  QFETCH(QStringList, existing);
  QFETCH(QStringList, expected);
  QTemporaryDir dir;
  for (const QString& n : existing) {
    QFile f(dir.filePath(n));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("keep");
  }
  Grabber g;
  Reports reports(&g);
  setUpTestRecording(g, dir.path(), false, 3);
  g.setAutoFileName(TAutoFileName(mode));
  g.setFileNamingClock([] { return QDateTime(QDate(2017, 3, 9), QTime(14, 22, 5, 123)); });
  QVERIFY(g.StartRecording());
  // Four seconds with a 3 s interval gives exactly two files.
  QTest::qWait(4000);
  stopAndCollect(g, reports);
  QCOMPARE(filesIn(dir.path()), expected);
  for (const QString& n : existing) {
    QFile f(dir.filePath(n));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep"));  // never overwritten
  }
}

void TstMediaRecording::storagePathChangeReachesNextSegment() {
  QTemporaryDir dir;
  // The second path ends in a slash; the check below compares through QDir, which normalises it.
  const QString first = dir.filePath("2017/03/09"), second = dir.filePath("2017/03/10/");
  Grabber g;
  Reports reports(&g);
  setUpTestRecording(g, first, false, 3);
  QVERIFY(g.StartRecording());
  QTRY_VERIFY(QFileInfo(first).isDir());  // made when the first file opened
  QTest::qWait(1500);
  // Changed 1.5 s into the first 3 s segment.
  g.setStoragePath(second);
  QVERIFY(!QFileInfo::exists(second));  // the running segment stays where it is
  // By 4.5 s the second segment, opened at 3 s, is under the new path.
  QTest::qWait(3000);
  stopAndCollect(g, reports);
  QCOMPARE(reports.files.size(), 2);
  QCOMPARE(QFileInfo(reports.files[0]).absolutePath(), QFileInfo(first).absoluteFilePath());
  QCOMPARE(QFileInfo(reports.files[1]).absolutePath(), QDir(second).absolutePath());
  // Together the two files hold every frame encoded, so none was lost at the switch.
  QCOMPARE(probeFile(reports.files[1]).video.packets + probeFile(reports.files[0]).video.packets,
           g.RecordingStatistics().framesEncoded);
}

void TstMediaRecording::noIntervalGivesOneFile() {
  QTemporaryDir dir;
  Grabber g;
  Reports reports(&g);
  setUpTestRecording(g, dir.path(), false, 0);  // an interval below 3 is ignored: none was ever set
  g.setRecordingTimerInterval(2);
  // The refused 2 leaves the interval at its previous 0.
  QCOMPARE(g.RecordingTimerInterval(), 0);
  QVERIFY(g.StartRecording());
  QVERIFY(g.StartRecording());  // a second start leaves the recording as it is
  QTest::qWait(4000);
  stopAndCollect(g, reports);
  QCOMPARE(reports.files.size(), 1);
  QCOMPARE(reports.success, QList<bool>{true});
  QVERIFY(reports.onGuiThread);
  QVERIFY(reports.lastNameSet);
  QCOMPARE(g.Last_Recording_FileName(), reports.files.first());
  // Four seconds at 30 fps is 120 frames; at least 110 are required, all in one file.
  QVERIFY(probeFile(reports.files.first()).video.packets >= 110);
}

void TstMediaRecording::diskFull_data() {
  QTest::addColumn<qint64>("reserve");
  QTest::newRow("free space below the reserve") << qint64(1) * 1024 * 1024;
  QTest::newRow("write fails with no space left") << qint64(0);
}

void TstMediaRecording::diskFull() {
  QFETCH(qint64, reserve);
  QTemporaryDir dir;
  // The test is skipped when the small volume cannot be made here.
  SmallVolume volume(dir.path());
  if (!volume.skipped().isEmpty()) QSKIP(qPrintable(volume.skipped()));
  Grabber g;
  Reports reports(&g);
  QSignalSpy full(&g, &Grabber::OnDiskFull);
  setUpFillingRecording(g, dir.filePath("rec"), false);
  g.setDiskReserveBytes(reserve);
  QVERIFY(g.StartRecording());
  QVERIFY(full.wait(30000));
  QCOMPARE(full.count(), 1);
  // The grabber stopped recording by itself after reporting the disk full, and reported it once.
  QVERIFY(!g.IsRecording());
  stopAndCollect(g, reports);
  QVERIFY(!reports.files.isEmpty());
  for (int i = 0; i < reports.files.size(); ++i) {
    const FileProbe p = probeFile(reports.files[i]);
    QVERIFY2(p.opened && p.video.packets > 0, qPrintable(reports.files[i]));
    if (reserve > 0) {  // the reserve leaves room for a proper trailer
      QVERIFY(reports.success[i]);
      QVERIFY(p.durationSec > 0);
    }
  }
  // With no reserve the last file may be cut short; its state is only logged.
  qInfo("%lld files, last %s", qint64(reports.files.size()),
        reports.success.last() ? "complete" : "cut short");
}

void TstMediaRecording::killedRecorderLeavesClosedSegmentsIntact() {
  QTemporaryDir dir;
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The child is this same binary; main sends the --record-child argument to recordChild.
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--record-child=") + dir.path()});
  QVERIFY(child.waitForStarted());
  // 7.5 s with 3 s segments: two files closed at 3 s and 6 s, a third still open.
  QTest::qWait(7500);
  ::kill(pid_t(child.processId()), SIGKILL);
  QVERIFY(child.waitForFinished());
  const QStringList files = filesIn(dir.path());
  QCOMPARE(files.size(), 3);  // two closed at 3 s and 6 s, one open
  for (int i = 0; i < 2; ++i) {
    const FileProbe p = probeFile(dir.filePath(files[i]));
    QVERIFY2(p.opened && p.durationSec > 2.9, qPrintable(files[i]));
    QCOMPARE(p.video.packets, 90);
  }
  const FileProbe open = probeFile(dir.filePath(files[2]));
  QVERIFY(open.opened);  // its header reached the disk when it was opened
  qInfo("open segment after SIGKILL: %s, %lld frames (%.2f s) and %.2f s of sound readable",
        open.opened ? "opens" : "does not open", qint64(open.video.packets),
        open.video.packets / 30.0, open.audio.samples / 48000.0);
}

// A folder that cannot be made (a file stands in its place): the recording is reported as
// failed and does not count as running.
void TstMediaRecording::unwritableFolderEndsTheRecording() {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("arquivo"));
  QVERIFY(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Grabber g;
  QSignalSpy errors(&g, &Grabber::OnError);
  setUpTestRecording(g, dir.filePath("arquivo/2026"), false, 3);
  // Start may fail at once or fail later from the recording thread; either way an error must
  // arrive.
  if (g.StartRecording()) QVERIFY(errors.wait(5000));
  QVERIFY(!errors.isEmpty());
  QVERIFY(!g.IsRecording());
  qInfo("%s", qPrintable(errors.first().first().toString()));
  g.StopPreview();
}

// Pictures stop for half a second in the middle of a file: the file stays constant-rate (the
// last picture repeated) and its measure names the stretch that was not captured.
void TstMediaRecording::holeInThePicturesIsMeasured() {
  using namespace quorvi::media;
  // Measures are collected under a lock and read only after finaliser.waitIdle.
  struct Events : RecorderEvents {
    void fileCompleted(const QString&, bool, const SegmentMeasure& m) override {
      std::lock_guard lk(mutex);
      measures.push_back(m);
    }
    void diskFull() override {}
    void recordingFailed(const QString&) override {}
    std::mutex mutex;
    std::vector<SegmentMeasure> measures;
  } events;
  QTemporaryDir dir;
  FileNamer namer;
  // Microseconds per frame at 30 fps: 1000000 / 30 is 33333.
  const int64_t period = 1000000 / 30;
  {
    Finaliser finaliser(&events);
    RecorderFormat format;
    format.audio = false;
    // This origin must come back unchanged in the first measure.
    format.originWallUs = 1'000'000'000'000'000;
    SegmentPolicy policy;
    policy.folder = dir.path();
    policy.naming = Naming::Counter;
    policy.intervalSec = 3;
    policy.reserveBytes = 0;
    SegmentRecorder recorder(
        format, [policy] { return policy; }, &namer, &finaliser, &events);
    QString error;
    QVERIFY2(recorder.start(&error), qPrintable(error));
    FramePtr picture = makeFrame();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 320;
    picture->height = 240;
    QVERIFY(av_frame_get_buffer(picture.get(), 0) >= 0);
    av_frame_make_writable(picture.get());
    // Only the luma plane is filled; the picture's content plays no part in the checks.
    std::memset(picture->data[0], 128, size_t(picture->linesize[0]) * 240);
    // Frames 0..44, nothing for 0.5 s (15 frame times), then 46 more: the hole is 1.5 s in.
    for (int k = 0; k < 45; ++k) recorder.pushVideo(picture.get(), k * period);
    // Frames resume at index 60, 15 frame times after 44, and run to 105.
    for (int k = 60; k < 106; ++k) recorder.pushVideo(picture.get(), k * period);
    // Stop, join and the finaliser's wait complete before the scope ends, so both measures exist
    // before they are read.
    recorder.requestStop();
    recorder.join();
    finaliser.waitIdle();
  }
  // 106 frame times at 90 per 3 s file: frames 0 to 89 in the first, 90 to 105 in the second.
  QCOMPARE(events.measures.size(), size_t(2));
  const SegmentMeasure& first = events.measures[0];
  QCOMPARE(first.originWallUs, int64_t(1'000'000'000'000'000));
  QCOMPARE(first.frames, int64_t(90));  // the hole is filled, the timeline stays whole
  QCOMPARE(first.firstUs, int64_t(0));
  QCOMPARE(first.gapsUs.size(), size_t(1));
  QCOMPARE(first.gapsUs[0].first, 45 * period);
  // The gap runs from 45 * 33333 to 60 * 33333 µs, 15 frames or 0.5 s.
  QCOMPARE(first.gapsUs[0].second, 60 * period);
  QVERIFY(events.measures[1].gapsUs.empty());
  QCOMPARE(events.measures[1].endUs, 106 * period);
}

void TstMediaRecording::lostSignalEndsTheFileAndRecordingGoesOn_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("cause");
  QTest::newRow("stalled device") << int(TestDeviceFaults::Kind::Stall) << "sem sinal";
  QTest::newRow("vanished device") << int(TestDeviceFaults::Kind::Vanish) << "dispositivo ausente";
}

// The test device stops for 5 s in the middle of a recording: the loss is reported with the end
// of the last picture, the open file is closed there, the source is reopened until pictures
// return, and the recording goes on in a new file starting at the first of them.
void TstMediaRecording::lostSignalEndsTheFileAndRecordingGoesOn() {
  QFETCH(int, kind);
  QFETCH(QString, cause);
  QTemporaryDir dir;
  Grabber g;
  Reports reports(&g);
  QSignalSpy lost(&g, &Grabber::OnSignalLost);
  QSignalSpy restored(&g, &Grabber::OnSignalRestored);
  // A 60 s interval, so only the signal loss can split the recording into two files.
  setUpTestRecording(g, dir.path(), false, 60);
  QVERIFY(g.StartRecording());
  QTest::qWait(2000);
  const QDateTime faultAt = QDateTime::currentDateTime();
  TestDeviceFaults::instance().add(TestDeviceFaults::Kind(kind), TestDeviceFaults::Clock::now(),
                                   std::chrono::seconds(5));
  // The 5 s fault plus time to reopen the source must end within 12 s.
  QVERIFY(restored.wait(12000));
  QVERIFY(g.IsRecording());
  QTest::qWait(1500);
  stopAndCollect(g, reports);
  TestDeviceFaults::instance().clear();
  QTRY_COMPARE(reports.files.size(), 2);  // the file cut by the loss is reported too

  QVERIFY(!lost.isEmpty());
  const QDateTime since = lost.first().at(0).toDateTime();
  // The cause is read from the last loss report.
  QCOMPARE(quorvi::gapCauseText(lost.last().at(1).value<quorvi::GapCause>()), cause);
  QCOMPARE(restored.size(), 1);
  const QDateTime at = restored.first().at(0).toDateTime();
  // The loss is dated within 150 ms of when the fault was added.
  QVERIFY2(qAbs(faultAt.msecsTo(since)) < 150, qPrintable(since.toString(Qt::ISODateWithMs)));
  // The gap between loss and return is 5 s within 200 ms.
  QVERIFY2(qAbs(since.msecsTo(at) - 5000) <= 200,
           qPrintable(QStringLiteral("gap of %1 ms").arg(since.msecsTo(at))));
  // Two files: one ends where the pictures stopped, the next starts where they came back.
  QVERIFY(qAbs(reports.segments[0].fim.msecsTo(since)) <= 1);
  QVERIFY(qAbs(reports.segments[1].inicio.msecsTo(at)) <= 1);
  for (const QString& file : reports.files) {
    const FileProbe p = probeFile(file);
    // Both files hold at least 30 pictures: about 2 s before the fault and 1.5 s after the return.
    QVERIFY2(p.opened && p.video.packets >= 30 && p.durationSec > 0, qPrintable(file));
  }
}

// Run as a child by the kill test: records until killed.
static int recordChild(const QString& folder, int argc, char** argv) {
  QGuiApplication app(argc, argv);
  Grabber g;
  setUpTestRecording(g, folder, false, 3);
  g.StartRecording();
  // Runs the event loop until the parent kills the process, so it never returns during the test.
  return app.exec();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg.startsWith("--record-child="))
      return recordChild(QString::fromLocal8Bit(arg.mid(15)), 1, argv);
  }
  QGuiApplication app(argc, argv);
  TstMediaRecording test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_recording.moc"
