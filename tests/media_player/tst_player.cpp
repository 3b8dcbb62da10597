// The clip player on clips whose pictures carry their frame numbers: what is shown after
// opening, seeking, playing, pausing and stopping, and how a bad file is reported.
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "clipkit.h"
#include "media/audio/PcmQueue.h"
#include "media/player/ClipPlayer.h"
#include "media_widgets/PlayerDisplay.h"

using quorvi::media::ClipPlayer;
using quorvi::media::PlayerDisplay;

class TestPlayer : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void openShowsFirstFrame_data();
  void openShowsFirstFrame();
  void seekWhilePaused_data();
  void seekWhilePaused();
  void playPauseStop();
  void endAndReplay();
  void badFile_data();
  void badFile();
  void display();
  void soundQueue();

 private:
  QString clip(const QString& kind) const { return kind == "asf" ? asf_ : avi_; }
  // Waits until the player reports that frame as shown.
  static bool waitForFrame(ClipPlayer& p, qint64 frame, int timeoutMs = 5000);
  QTemporaryDir dir_;
  QString asf_, avi_;
};

void TestPlayer::initTestCase() {
  QVERIFY(dir_.isValid());
  QString error;
  QVERIFY2(clipkit::makeClipPair(dir_.path(), 20, &asf_, &avi_, &error), qPrintable(error));
}

bool TestPlayer::waitForFrame(ClipPlayer& p, qint64 frame, int timeoutMs) {
  QSignalSpy spy(&p, &ClipPlayer::frameProgress);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    for (const auto& args : spy)
      if (args.at(0).toLongLong() == frame) return true;
    spy.clear();
    spy.wait(100);
  }
  return false;
}

void TestPlayer::openShowsFirstFrame_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("asf wmv2+wma2") << "asf";
  QTest::newRow("avi mpeg4+pcm") << "avi";
}

void TestPlayer::openShowsFirstFrame() {
  QFETCH(QString, kind);
  ClipPlayer p;
  QSignalSpy progress(&p, &ClipPlayer::frameProgress);
  QString error;
  QVERIFY2(p.open(clip(kind), &error), qPrintable(error));
  QCOMPARE(p.fileName(), clip(kind));
  QCOMPARE(p.frameCount(), 600);
  QVERIFY(!p.isPlaying());
  QVERIFY(progress.wait(5000));
  QCOMPARE(progress.first().at(0).toLongLong(), 0);
  QCOMPARE(p.framePosition(), 0);
  QCOMPARE(p.timePosition100ns(), 0);
  QCOMPARE(p.currentImage().size(), QSize(320, 240));
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), 0);
}

void TestPlayer::seekWhilePaused_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<qint64>("frame");
  QTest::addColumn<qint64>("time100ns");
  QTest::addColumn<qint64>("shown");
  // Keyframes every 60 frames: on one, just before, just after, and far from one.
  for (const char* kind : {"asf", "avi"}) {
    QTest::addRow("%s keyframe 60", kind) << kind << 60LL << 20'000'000LL << 60LL;
    QTest::addRow("%s before keyframe", kind) << kind << 59LL << 19'666'667LL << 59LL;
    QTest::addRow("%s after keyframe", kind) << kind << 121LL << 40'333'333LL << 121LL;
    QTest::addRow("%s mid-gop", kind) << kind << 455LL << 151'666'667LL << 455LL;
    QTest::addRow("%s last frame", kind) << kind << 599LL << 199'666'667LL << 599LL;
    QTest::addRow("%s past the end", kind) << kind << 5000LL << 199'666'667LL << 599LL;
    QTest::addRow("%s negative", kind) << kind << -3LL << 0LL << 0LL;
  }
}

void TestPlayer::seekWhilePaused() {
  QFETCH(QString, kind);
  QFETCH(qint64, frame);
  QFETCH(qint64, time100ns);
  QFETCH(qint64, shown);
  ClipPlayer p;
  QVERIFY(p.open(clip(kind)));
  QVERIFY(waitForFrame(p, 0));
  p.seekToFrame(frame);
  // The position is the target at once, for marks taken right after a seek.
  QCOMPARE(p.framePosition(), shown);
  QCOMPARE(p.timePosition100ns(), time100ns);
  QVERIFY(waitForFrame(p, shown));
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), int(shown));
  QVERIFY(!p.isPlaying());
  QVERIFY(std::abs(p.timePosition100ns() - time100ns) <= 10'000);  // the file's ms ticks
}

void TestPlayer::playPauseStop() {
  ClipPlayer p;
  QSignalSpy finished(&p, &ClipPlayer::finished);
  QVERIFY(p.open(asf_));
  QVERIFY(waitForFrame(p, 0));
  QElapsedTimer wall;
  p.play();
  wall.start();
  QVERIFY(p.isPlaying());
  QTest::qWait(1500);
  // Real time, generously: no device here, so the steady clock paces.
  const qint64 expected = wall.elapsed() * 30 / 1000;
  QVERIFY2(std::abs(p.framePosition() - expected) <= 10,
           qPrintable(QStringLiteral("%1 vs %2").arg(p.framePosition()).arg(expected)));
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), int(p.framePosition()));

  // Seek while playing: goes on from the new frame.
  p.seekToFrame(300);
  QVERIFY(waitForFrame(p, 310));
  QVERIFY(p.isPlaying());

  p.pause();
  QVERIFY(!p.isPlaying());
  QTest::qWait(200);
  const qint64 paused = p.framePosition();
  QTest::qWait(400);
  QCOMPARE(p.framePosition(), paused);
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), int(paused));
  const auto info = p.frameInfo();
  QCOMPARE(info.hour * 360000 + info.min * 6000 + info.sec * 100 + info.hundredths,
           int(p.timePosition100ns() / 100'000));

  p.stop();
  QVERIFY(!p.isPlaying());
  QCOMPARE(p.framePosition(), 0);
  QVERIFY(waitForFrame(p, 0));
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), 0);
  QCOMPARE(finished.count(), 0);
}

void TestPlayer::endAndReplay() {
  ClipPlayer p;
  QSignalSpy finished(&p, &ClipPlayer::finished);
  QVERIFY(p.open(avi_));
  p.seekToFrame(585);
  p.play();
  QVERIFY(finished.wait(5000));
  QVERIFY(!p.isPlaying());
  QCOMPARE(p.framePosition(), 599);
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), 599);
  // Play at the end starts over.
  p.play();
  QVERIFY(waitForFrame(p, 3));
  QVERIFY(p.isPlaying());
  p.close();
  QVERIFY(!p.isOpen());
  QCOMPARE(p.frameCount(), 0);
}

void TestPlayer::badFile_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QString>("reason");
  QTest::newRow("missing") << "gone.asf" << QByteArray() << "não existe";
  QTest::newRow("not a clip") << "notes.asf" << QByteArray("not a clip") << "não reconhecido";
}

void TestPlayer::badFile() {
  QFETCH(QString, name);
  QFETCH(QByteArray, content);
  QFETCH(QString, reason);
  const QString path = dir_.filePath(name);
  if (!content.isEmpty()) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  ClipPlayer p;
  QSignalSpy errors(&p, &ClipPlayer::errorOccurred);
  QString error;
  QVERIFY(!p.open(path, &error));
  QVERIFY(!p.isOpen());
  QVERIFY2(error.startsWith(QStringLiteral("Não foi possível abrir o clipe ") + path),
           qPrintable(error));
  QVERIFY2(error.contains(reason), qPrintable(error));
  QCOMPARE(errors.count(), 1);
  QCOMPARE(errors.first().at(0).toString(), error);
  // Nothing to play, nothing breaks.
  p.play();
  p.seekToFrame(10);
  QVERIFY(!p.isPlaying());
  QCOMPARE(p.framePosition(), 0);
}

void TestPlayer::display() {
  QWidget host;
  host.resize(400, 300);
  host.show();
  ClipPlayer p;
  PlayerDisplay display(&p);
  display.setHost(&host);
  QVERIFY(p.open(avi_));
  QVERIFY(waitForFrame(p, 0));
  QCOMPARE(p.currentImage().size(), QSize(400, 300));

  // Paused: the still picture is converted again for the new size.
  host.resize(200, 100);
  QTRY_COMPARE(p.currentImage().size(), QSize(133, 100));
  QCOMPARE(clipkit::numberFromImage(p.currentImage()), 0);

  QSignalSpy toggled(&display, &PlayerDisplay::fullScreenChanged);
  display.setFullScreen(true);
  QVERIFY(display.isFullScreen());
  const QSize screen = QApplication::primaryScreen()->size();
  QTRY_COMPARE(p.currentImage().size(), QSize(320, 240).scaled(screen, Qt::KeepAspectRatio));
  display.setFullScreen(false);
  QVERIFY(!display.isFullScreen());
  QTRY_COMPARE(p.currentImage().size(), QSize(133, 100));
  QCOMPARE(toggled.count(), 2);
}

// The sound queue's clock paces the picture when a device plays: it must count only real sound.
void TestPlayer::soundQueue() {
  using quorvi::media::PcmQueue;
  PcmQueue q(8, 4, 2);  // 8 bytes, 4 bytes a second, 2-byte sample frames
  double at = 0;
  QVERIFY(!q.readPosition(&at));
  QVERIFY(q.push("abcdef", 6, 5.0));
  QVERIFY(!q.push("ghi", 3, 6.5));  // all or nothing
  QCOMPARE(q.freeBytes(), 2);
  QByteArray out(8, 'x');
  QCOMPARE(q.read(out.data(), 5), 4);  // whole sample frames only
  QCOMPARE(out.left(4), QByteArray("abcd"));
  QVERIFY(q.readPosition(&at));
  QCOMPARE(at, 6.0);
  // Wraps around the end of the ring; a later block keeps the running time.
  QVERIFY(q.push("ghijkl", 6, 99.0));
  QCOMPARE(q.read(out.data(), 8), 8);
  QCOMPARE(out, QByteArray("efghijkl"));
  QVERIFY(q.readPosition(&at));
  QCOMPARE(at, 8.0);
  // Running dry: silence, and the clock stands still.
  QCOMPARE(q.read(out.data(), 4), 4);
  QCOMPARE(out.left(4), QByteArray(4, '\0'));
  QVERIFY(q.readPosition(&at));
  QCOMPARE(at, 8.0);
  // After a seek the next block sets the time again.
  q.clear();
  QVERIFY(!q.readPosition(&at));
  QVERIFY(q.push("mn", 2, 42.0));
  q.read(out.data(), 2);
  QVERIFY(q.readPosition(&at));
  QCOMPARE(at, 42.5);
}

QTEST_MAIN(TestPlayer)
#include "tst_player.moc"
