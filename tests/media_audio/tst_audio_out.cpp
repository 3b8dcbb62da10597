// Sound that reaches the speakers: the setup preview's live sound and the clip player's, played
// into a private PulseAudio server and recorded back from its sink.
#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "clipkit.h"
#include "media/audio/PcmQueue.h"
#include "media/player/ClipPlayer.h"
#include "media_widgets/TVideoGrabber.h"
#include "probe.h"
#include "pulse_server.h"

using namespace quorvi::media;

namespace {

// The test device's pictures, and the sound of the audio device of that name.
bool useDevices(quorvi::media::Grabber& g,
                const QString& audio = QStringLiteral("Gerador de teste")) {
  const auto index = [](const QString& list, const QString& name) {
    return int(list.split(QLatin1Char('\n')).indexOf(name));
  };
  g.setVideoDevice(index(g.VideoDevices(), QStringLiteral("Gerador de teste")));
  g.setAudioDevice(index(g.AudioDevices(), audio));
  if (audio == QStringLiteral("Gerador de teste")) g.setAudioInput(2);  // its loud 1 kHz tone
  return g.VideoDevice() >= 0 && g.AudioDevice() >= 0;
}

bool near(double got, double want) { return std::fabs(got - want) <= 0.02 + want * 0.05; }

}  // namespace

class TstAudioOut : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void previewIsHeard_data();
  void previewIsHeard();
  void stoppedPreviewIsSilent();
  void previewKeepsUpWithCapture();
  void clipIsHeard();
  void liveCushion();
  void pulseSourceIsRecorded();
  void longBlocksAreHeardToo();

 private:
  PulseServer pulse_;
};

void TstAudioOut::initTestCase() {
  QString why;
  QVERIFY2(pulse_.start(&why), qPrintable(why));
}

void TstAudioOut::previewIsHeard_data() {
  // The loud test tones: input 2 is 1 kHz, input 1 is 440 Hz; peak 0.25 on the left, 0.125 on
  // the right.
  QTest::addColumn<int>("input");
  QTest::addColumn<int>("level");
  QTest::addColumn<int>("balance");
  QTest::addColumn<bool>("mono");
  QTest::addColumn<double>("hz");
  QTest::addColumn<double>("left");
  QTest::addColumn<double>("right");
  QTest::newRow("unity") << 2 << 32768 << 0 << false << 1000.0 << 0.25 << 0.125;
  QTest::newRow("other input") << 1 << 32768 << 0 << false << 440.0 << 0.25 << 0.125;
  QTest::newRow("level halves") << 2 << 16384 << 0 << false << 1000.0 << 0.125 << 0.0625;
  QTest::newRow("balance full left") << 2 << 32768 << -32768 << false << 1000.0 << 0.25 << 0.0;
  QTest::newRow("mono") << 2 << 32768 << 0 << true << 1000.0 << 0.1875 << 0.1875;
}

void TstAudioOut::previewIsHeard() {
  QFETCH(int, input);
  QFETCH(int, level);
  QFETCH(int, balance);
  QFETCH(bool, mono);
  QFETCH(double, hz);
  QFETCH(double, left);
  QFETCH(double, right);
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QVERIFY(useDevices(g));
  g.setAudioInput(input);
  g.setAudioRendering(true);
  QVERIFY(g.StartPreview());
  QVERIFY(g.IsAudioRendered());
  // Changed while it plays: the speakers follow at once.
  g.setAudioInputLevel(level);
  g.setAudioInputBalance(balance);
  g.setAudioInputMono(mono);
  QTest::qWait(600);
  // On a loaded machine (sanitizers) the sound server can hand back a second or more recorded
  // before the change: listen again, a few times at most.
  QVector<qint16> heard;
  StereoPeaks p;
  for (int attempt = 0; attempt < 3; ++attempt) {
    heard = pulse_.record(1000);
    p = peaksOf(heard);
    if (near(p.left, left) && near(p.right, right)) break;
  }
  g.StopPreview();
  QVERIFY(!g.IsAudioRendered());
  QVERIFY2(heard.size() > PulseServer::kRate, "nothing recorded from the sink");
  QVERIFY2(near(p.left, left) && near(p.right, right),
           qPrintable(QStringLiteral("heard %1 / %2").arg(p.left).arg(p.right)));
  const double got = toneHz(heard, PulseServer::kRate);
  QVERIFY2(std::fabs(got - hz) < hz * 0.03, qPrintable(QStringLiteral("tone %1 Hz").arg(got)));
}

void TstAudioOut::stoppedPreviewIsSilent() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QVERIFY(useDevices(g));
  g.setAudioRendering(true);
  QVERIFY(g.StartPreview());
  QTest::qWait(500);
  QVERIFY(peaksOf(pulse_.record(400)).left > 0.2);
  g.StopPreview();
  QTest::qWait(300);
  QCOMPARE(peaksOf(pulse_.record(500)).left, 0.0);

  // Off by default: a grabber nobody asked to play stays quiet.
  TVideoGrabber quietView;
  quorvi::media::Grabber& quiet = quietView.engine();
  QVERIFY(useDevices(quiet));
  QVERIFY(quiet.StartPreview());
  QVERIFY(!quiet.IsAudioRendered());
  QTest::qWait(300);
  QCOMPARE(peaksOf(pulse_.record(500)).left, 0.0);
  QTRY_VERIFY(quiet.AudioLevel(0) > 0.2f);  // captured all the same
}

// Heard a fraction of a second after it is captured, not seconds: the operator matches sound
// to picture while setting up.
void TstAudioOut::previewKeepsUpWithCapture() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QVERIFY(useDevices(g));
  g.setAudioRendering(true);
  g.setAudioInputBalance(-32768);  // left only
  QVERIFY(g.StartPreview());
  QTest::qWait(3000);  // past a sound server's start-up
  qsizetype half = 0;
  const QVector<qint16> heard = pulse_.record(
      2000, [&] { g.setAudioInputBalance(32767); }, &half);
  g.StopPreview();
  QVERIFY(half > 0);
  // Where the left channel falls silent for good after the switch.
  qsizetype silentFrom = -1;
  for (qsizetype i = heard.size() / 2 - 1; i >= half; --i) {
    if (std::abs(heard[2 * i]) > 300) break;
    silentFrom = i;
  }
  QVERIFY2(silentFrom >= half, "the switch was never heard");
  const double delay = double(silentFrom - half) / PulseServer::kRate;
  QVERIFY2(delay < 0.35, qPrintable(QStringLiteral("heard %1 s after the capture").arg(delay)));
  QVERIFY(peaksOf(heard.mid(2 * silentFrom)).right > 0.1);
}

void TstAudioOut::clipIsHeard() {
  QTemporaryDir dir;
  QString error;
  const QString clip = clipkit::makeNumberedClip(dir.path(), "asf", 4, &error);
  QVERIFY2(!clip.isEmpty(), qPrintable(error));
  ClipPlayer player;
  QVERIFY(player.open(clip, &error));
  QVERIFY(player.hasSound());
  player.play();
  QTest::qWait(500);
  const QVector<qint16> heard = pulse_.record(1500);
  player.close();
  const double got = toneHz(heard, PulseServer::kRate);
  QVERIFY2(std::fabs(got - 1000) < 30, qPrintable(QStringLiteral("tone %1 Hz").arg(got)));
  QVERIFY(peaksOf(heard).left > 0.05);
}

// Live sound arrives block by block: after running dry the queue waits for a cushion again.
void TstAudioOut::liveCushion() {
  PcmQueue q(16, 4, 2);
  q.setPrimeBytes(6);
  QByteArray out(4, 'x');
  QVERIFY(q.push("abcd", 4, 0));
  QCOMPARE(q.read(out.data(), 4), 4);
  QCOMPARE(out, QByteArray(4, '\0'));  // still filling: silence, nothing taken
  QCOMPARE(q.queuedBytes(), 4);
  QVERIFY(q.push("ef", 2, 0));
  QCOMPARE(q.read(out.data(), 4), 4);
  QCOMPARE(out, QByteArray("abcd"));
  QCOMPARE(q.underruns(), 0);
  QCOMPARE(q.read(out.data(), 4), 4);  // runs dry half way
  QCOMPARE(out, QByteArray("ef\0\0", 4));
  QCOMPARE(q.underruns(), 1);
  QVERIFY(q.push("gh", 2, 0));
  QCOMPARE(q.read(out.data(), 2), 2);
  QCOMPARE(out.left(2), QByteArray(2, '\0'));  // waiting for the cushion again
}

// A real PulseAudio capture source, as a line input fed with a 440 Hz tone, with the test
// device's pictures: the file carries the line's sound, as long as its pictures.
void TstAudioOut::pulseSourceIsRecorded() {
  QVERIFY(pulse_.loadModule({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=studio"),
                             QStringLiteral("rate=48000")}));
  QVERIFY(pulse_.loadModule({QStringLiteral("module-remap-source"),
                             QStringLiteral("master=studio.monitor"),
                             QStringLiteral("source_name=line_in"),
                             QStringLiteral("source_properties=device.description=Linha")}));
  QProcess studio;
  studio.start(
      QStringLiteral("ffmpeg"),
      {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
       "20", "-ac", "2", "-f", "pulse", "-device", "studio", "-buffer_duration", "20", "tone"});
  QVERIFY(studio.waitForStarted(5000));
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QVERIFY2(useDevices(g, QStringLiteral("Linha")), qPrintable(g.AudioDevices()));
  g.setStoragePath(dir.path() + QLatin1Char('/'));
  g.setDiskReserveBytes(0);
  QSignalSpy done(&g, &quorvi::media::Grabber::OnRecordingCompleted);
  QSignalSpy failed(&g, &quorvi::media::Grabber::OnError);
  QTest::qWait(500);
  QVERIFY(g.StartRecording());
  QTest::qWait(3000);
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  studio.kill();
  studio.waitForFinished(3000);
  QTRY_COMPARE(done.size(), 1);
  QCOMPARE(failed.size(), 0);
  const QString file = done.at(0).at(0).toString();
  const QVector<qint16> sound = decodedSound(file);
  const double soundSec = double(sound.size()) / 2 / PulseServer::kRate;
  const double pictureSec = probeFile(file).video.packets / 30.0;
  QVERIFY2(pictureSec > 2.5 && std::fabs(soundSec - pictureSec) < 0.15,
           qPrintable(QStringLiteral("sound %1 s, pictures %2 s").arg(soundSec).arg(pictureSec)));
  const double hz = toneHz(sound, PulseServer::kRate);
  QVERIFY2(std::fabs(hz - 440) < 15, qPrintable(QStringLiteral("tone %1 Hz").arg(hz)));
}

// PulseAudio's sine source hands over two seconds at a time: heard late, but heard.
void TstAudioOut::longBlocksAreHeardToo() {
  QVERIFY(
      pulse_.loadModule({QStringLiteral("module-sine-source"), QStringLiteral("source_name=sine"),
                         QStringLiteral("frequency=440"), QStringLiteral("rate=48000")}));
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QVERIFY2(useDevices(g, QStringLiteral("Sine source at 440 Hz")), qPrintable(g.AudioDevices()));
  g.setAudioRendering(true);
  QVERIFY(g.StartPreview());
  QTest::qWait(4500);
  const QVector<qint16> heard = pulse_.record(2000);
  g.StopPreview();
  const double hz = toneHz(heard, PulseServer::kRate);
  QVERIFY2(std::fabs(hz - 440) < 15, qPrintable(QStringLiteral("tone %1 Hz").arg(hz)));
}

QTEST_MAIN(TstAudioOut)
#include "tst_audio_out.moc"
