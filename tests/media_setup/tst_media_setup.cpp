// The engine side of the setup tab on the test device: the audio path, the emulated tuner and
// its scan, the two dialogs and the multiplexed preview.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <functional>

#include "media/FfmpegPtr.h"
#include "media_widgets/DisplayWidgets.h"
#include "media_widgets/TVideoGrabber.h"
#include "probe.h"

using namespace quorvi::media;

namespace {

// Returns where the line "Gerador de teste" sits in a newline-separated device list. When the line
// is absent, indexOf gives -1, and that value is passed on as the index unchanged.
int testDeviceIndex(const QString& list) {
  return int(list.split(QLatin1Char('\n')).indexOf(QStringLiteral("Gerador de teste")));
}

// Video and audio are looked up in their own lists, because the test device need not sit at the
// same position in both.
void useTestDevice(quorvi::media::Grabber& g) {
  g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
  g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
}

// Peak of a sine from its RMS, per channel, over the PCM of a recorded AVI file.
QVector<double> sinePeaks(const QString& path) {
  // FFmpeg frees the context and nulls raw when avformat_open_input fails. InputFormatPtr
  // therefore takes raw only after a successful open, and a failure returns an empty vector.
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return {};
  InputFormatPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return {};
  const int stream = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Only 16-bit little-endian PCM is accepted, because the loop below reads packet bytes as
  // int16_t. Any other codec yields an empty vector, which the caller's size check of two then
  // fails.
  if (stream < 0 || in->streams[stream]->codecpar->codec_id != AV_CODEC_ID_PCM_S16LE) return {};
  const int channels = in->streams[stream]->codecpar->ch_layout.nb_channels;
  QVector<double> sum(channels);
  int64_t n = 0;
  PacketPtr pkt = makePacket();
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == stream) {
      const auto* s = reinterpret_cast<const int16_t*>(pkt->data);
      // Sample frames per packet are bytes / 2 / channels. For example, a 4000-byte stereo packet
      // holds 1000 frames, read as interleaved left, right pairs; a trailing partial frame is
      // dropped.
      const int frames = pkt->size / 2 / channels;
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) sum[c] += std::pow(s[i * channels + c] / 32768.0, 2);
      // n counts sample frames, not samples, so it is the divisor for each channel's mean square.
      n += frames;
    }
    // Every packet is unreferenced, audio or not, so the one packet can be refilled by the next
    // av_read_frame.
    av_packet_unref(pkt.get());
  }
  // A file with no audio frames gives an empty result instead of dividing by zero.
  if (n == 0) return {};
  // For a sine the RMS is peak / √2, so multiplying by √2 restores the peak. A tone of peak 0.25
  // has an RMS of about 0.1768, which comes back as 0.25.
  for (double& v : sum) v = std::sqrt(v / double(n)) * std::sqrt(2.0);
  return sum;
}

// The channel number the emulated tuner draws as eight cells across the top of the picture.
int stripCode(const QImage& img) {
  // Reads eight cells left to right, most significant bit first. Each cell is sampled at its
  // centre, one twentieth of the way down, and counts as 1 when its grey is above 128. Channel 7
  // reads as five dark cells then three light ones.
  int code = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const QPoint at(int(img.width() * (bit + 0.5) / 8), img.height() / 20);
    code = code << 1 | (qGray(img.pixel(at)) > 128 ? 1 : 0);
  }
  return code;
}

// Mean per-channel difference of two pictures seen as coarse 8 x 6 thumbnails: 0 the same.
int pictureDistance(const QImage& a, const QImage& b) {
  // Smoothly scaling both pictures to 8 × 6 averages away noise and small shifts, so only broad
  // colour differences count. It also lets pictures of different sizes be compared.
  const QImage ta = a.scaled(8, 6, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QImage tb = b.scaled(8, 6, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  int sum = 0;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const QRgb p = ta.pixel(x, y), q = tb.pixel(x, y);
      sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
    }
  // The sum is divided by the 144 colour samples, keeping the result on a 0–255 scale; the tests
  // treat more than 20 as a different picture.
  return sum / (8 * 6 * 3);
}

// Mean brightness step between neighbouring pixels: snow is rough, test pictures are smooth.
int roughness(const QImage& img) {
  // Samples every third row and compares each pixel with its left neighbour. n counts the
  // comparisons, so an empty or one-pixel-wide image returns 0 rather than dividing by zero.
  qint64 sum = 0, n = 0;
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 1; x < img.width(); ++x, ++n)
      sum += qAbs(qGray(img.pixel(x, y)) - qGray(img.pixel(x - 1, y)));
  return n ? int(sum / n) : 0;
}

// A shown grabber on the test device, its tuner on broadcast channel 7, recording into folder.
void showOnChannel7(TVideoGrabber& view, int videoInput, const QString& folder) {
  // QVERIFY in this void helper returns only from the helper. If the window is never exposed, the
  // remaining setup is skipped but the calling test goes on.
  quorvi::media::Grabber& g = view.engine();
  view.resize(320, 240);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  useTestDevice(g);
  g.setVideoInput(videoInput);
  g.setTVCountryCode(55);
  g.setTVTunerInputType(ti_TunerInputAntenna);
  g.setTVChannel(7);
  g.setStoragePath(folder + QLatin1Char('/'));
  g.setDiskReserveBytes(0);
}

// A picture captured after `since`: settles what the tuner or layout was changed to.
QImage freshPicture(quorvi::media::Grabber& g, int waitMs = 500) {
  // The event loop runs during the wait, so the preview taken afterwards reflects a tuner or
  // layout change made before the call.
  QTest::qWait(waitMs);
  return g.PreviewImage();
}

// Runs `drive` on the modal dialog that `open` shows, then closes it, whatever `drive` did.
template <typename D>
void withModal(const std::function<void()>& open, const std::function<void(D*)>& drive) {
  // open() blocks in the dialog's own event loop, so the dialog is driven from a 20 ms timer that
  // fires inside that loop. reject() then ends the loop so open() can return. If no dialog of type
  // D appears, seen stays null and the check after open() fails.
  D* seen = nullptr;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* d = qobject_cast<D*>(QApplication::activeModalWidget());
    // Skips ticks that come before the dialog is active. The seen guard also makes sure drive runs
    // once only.
    if (!d || seen) return;
    seen = d;
    poll.stop();
    drive(d);
    d->reject();
  });
  poll.start();
  open();
  QVERIFY2(seen, "no modal dialog was shown");
}

}  // namespace

// Each slot builds its own TVideoGrabber and selects the test device itself, so no grabber state
// carries from one test to the next.
class TstMediaSetup : public QObject {
  Q_OBJECT
 private slots:
  void audioActsOnCapturedSound_data();
  void audioActsOnCapturedSound();
  void channelChangesPictureWhileRecording();
  void sourceChangeRestartsPreviewNeverRecording();
  void autoScanFindsStations_data();
  void autoScanFindsStations();
  void autoScanStops();
  void tunerDialogActsOnGrabber();
  void audioDialogActsOnGrabber();
  void mosaicShowsFourInputs();
  void inputEmulationCyclesInputs();
  void needleFollowsLevel_data();
  void needleFollowsLevel();
  void previewWithoutSoundDevice();
};

void TstMediaSetup::audioActsOnCapturedSound_data() {
  // The loud 1 kHz test tone (input 2) is a sine of peak 0.25 on the left, 0.125 on the right.
  QTest::addColumn<int>("level");
  QTest::addColumn<int>("balance");
  QTest::addColumn<bool>("mono");
  QTest::addColumn<double>("left");
  QTest::addColumn<double>("right");
  // Level 0 acts like 32768, unity gain. Other levels scale by level / 32768: 32000 gives 0.25 ×
  // 32000 / 32768 ≈ 0.2441, and 65535 gives about 0.5.
  QTest::newRow("level 0 is unity") << 0 << 0 << false << 0.25 << 0.125;
  QTest::newRow("setup default 32000") << 32000 << 0 << false << 0.2441 << 0.1221;
  QTest::newRow("level 16384 halves") << 16384 << 0 << false << 0.125 << 0.0625;
  QTest::newRow("level 65535 doubles") << 65535 << 0 << false << 0.5 << 0.25;
  // Balance only cuts the far side. Full left zeroes the right channel and full right zeroes the
  // left; 16384 halves the left from 0.25 to 0.125 while the right stays at 0.125.
  QTest::newRow("balance full left") << 32768 << -32768 << false << 0.25 << 0.0;
  QTest::newRow("balance full right") << 32768 << 32767 << false << 0.0 << 0.125;
  QTest::newRow("balance half right") << 32768 << 16384 << false << 0.125 << 0.125;
  // Mono averages the channels: (0.25 + 0.125) / 2 = 0.1875 on each. The last row doubles that to
  // 0.375, and its full-left balance silences the right.
  QTest::newRow("mono") << 32768 << 0 << true << 0.1875 << 0.1875;
  QTest::newRow("mono, full left, double") << 65535 << -32768 << true << 0.375 << 0.0;
}

void TstMediaSetup::audioActsOnCapturedSound() {
  QFETCH(int, level);
  QFETCH(int, balance);
  QFETCH(bool, mono);
  QFETCH(double, left);
  QFETCH(double, right);
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  g.setAudioInput(2);
  g.setStoragePath(dir.path() + QLatin1Char('/'));
  g.setRecordingMethod(rm_AVI);
  g.setCaptureFileExt(QStringLiteral("avi"));
  g.setDiskReserveBytes(0);
  QSignalSpy done(&g, &quorvi::media::Grabber::OnRecordingCompleted);
  QVERIFY(g.StartPreview());
  // Set on a running capture: they must act at once.
  g.setAudioInputLevel(level);
  g.setAudioInputBalance(balance);
  g.setAudioInputMono(mono);
  QTest::qWait(100);
  QVERIFY(g.StartRecording());
  QTest::qWait(1000);
  // The meters are read while recording, before the stop, so they see the same processed sound the
  // file receives.
  const float meterLeft = g.AudioLevel(0), meterRight = g.AudioLevel(1);
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QTRY_COMPARE(done.size(), 1);

  // The completion signal's first argument is the finished file's path, which is read only after
  // finalisation has been waited for.
  const QVector<double> peaks = sinePeaks(done.at(0).at(0).toString());
  QCOMPARE(peaks.size(), 2);
  // The tolerance is 0.01 plus 2% of the expected value, so a peak of 0.25 may be off by 0.015. A
  // silenced channel must stay within 0.01 of zero.
  const auto near = [](double got, double want) {
    return std::fabs(got - want) <= 0.01 + want * 0.02;
  };
  QVERIFY2(near(peaks[0], left) && near(peaks[1], right),
           qPrintable(QStringLiteral("recorded %1 / %2").arg(peaks[0]).arg(peaks[1])));
  QVERIFY2(near(meterLeft, left) && near(meterRight, right),
           qPrintable(QStringLiteral("meters %1 / %2").arg(meterLeft).arg(meterRight)));
  // The getters must return exactly what was set, including 0 and the extreme values.
  QCOMPARE(g.AudioInputLevel(), level);
  QCOMPARE(g.AudioInputBalance(), balance);
  QCOMPARE(g.AudioInputMono(), mono);
}

void TstMediaSetup::channelChangesPictureWhileRecording() {
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  showOnChannel7(gView, 0, dir.path());
  QSignalSpy done(&g, &quorvi::media::Grabber::OnRecordingCompleted);
  QVERIFY(g.StartPreview());
  QVERIFY(g.StartRecording());
  const QImage seven = freshPicture(g, 500);
  QCOMPARE(stripCode(seven), 7);
  QCOMPARE(g.TVFrequencyKHz(), 175250);
  QVERIFY(g.TVSignalStrength() > 0);

  g.setTVChannel(13);
  const QImage thirteen = freshPicture(g);
  QCOMPARE(stripCode(thirteen), 13);
  // Channel 13 must look broadly different from channel 7 and still be smooth; roughness below 15
  // tells a station apart from snow.
  QVERIFY(pictureDistance(seven, thirteen) > 20);
  QVERIFY(roughness(thirteen) < 15);

  g.setTVChannel(3);  // no station there: snow, no signal
  const QImage snow = freshPicture(g);
  QCOMPARE(g.TVSignalStrength(), 0);
  // The measured roughness is printed on failure, to show how far the snow fell short of 30.
  QVERIFY2(roughness(snow) > 30, qPrintable(QString::number(roughness(snow))));

  g.setTVChannel(7);
  QCOMPARE(stripCode(freshPicture(g)), 7);
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QTRY_COMPARE(done.size(), 1);

  // Every retune continued the same timeline: the file has each frame once, in order.
  const FileProbe p = probeFile(done.at(0).at(0).toString());
  QVERIFY(p.opened);
  QVERIFY(p.video.packets > 30);
  // frameIndex[k] == k means there is no gap or repeat across the three retunes. An empty index
  // would pass this loop, but the packet count above rules that out.
  for (int k = 0; k < p.video.frameIndex.size(); ++k) QCOMPARE(p.video.frameIndex[k], int64_t(k));
  QCOMPARE(g.RecordingStatistics().framesDropped, 0);
  QCOMPARE(g.RecordingStatistics().framesDuplicated, 0);
}

void TstMediaSetup::sourceChangeRestartsPreviewNeverRecording() {
  // Input 0 is the tuner, on channel 7 here, whose picture carries its number; input 1 is not.
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  showOnChannel7(gView, 1, dir.path());
  QVERIFY(g.StartPreview());
  // Preview starts on input 1, whose picture must not read as channel 7; this makes the later
  // switch to the tuner visible.
  QVERIFY(stripCode(freshPicture(g)) != 7);
  // Previewing only: the new input shows at once.
  g.setVideoInput(0);
  QCOMPARE(stripCode(freshPicture(g)), 7);
  QVERIFY(g.IsPreviewing());

  // Recording: the file goes on from the source it started with.
  QSignalSpy done(&g, &quorvi::media::Grabber::OnRecordingCompleted);
  QVERIFY(g.StartRecording());
  QTest::qWait(300);
  // Both sources are changed mid-recording, yet the picture still reads 7 and IsRecording holds.
  // The switch is therefore not applied, and recording is not restarted.
  g.setVideoInput(1);
  g.setAudioInput(1);
  QCOMPARE(stripCode(freshPicture(g)), 7);
  QVERIFY(g.IsRecording());
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QTRY_COMPARE(done.size(), 1);
  const FileProbe p = probeFile(done.at(0).at(0).toString());
  QVERIFY(p.video.packets > 15);
  // Contiguous frame indexes show the attempted switch left no gap or restart in the file.
  for (int k = 0; k < p.video.frameIndex.size(); ++k) QCOMPARE(p.video.frameIndex[k], int64_t(k));
}

void TstMediaSetup::autoScanFindsStations_data() {
  QTest::addColumn<int>("input");
  QTest::addColumn<QVector<int>>("stations");
  // The expected stations in scan order for each plan; the cable list contains every antenna
  // station.
  QTest::newRow("antenna") << int(ti_TunerInputAntenna) << QVector<int>{2, 4, 5, 7, 9, 11, 13};
  QTest::newRow("cable") << int(ti_TunerInputCable)
                         << QVector<int>{2, 3, 4, 5, 7, 9, 11, 13, 16, 20, 26, 33, 41, 57};
}

void TstMediaSetup::autoScanFindsStations() {
  QFETCH(int, input);
  QFETCH(QVector<int>, stations);
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  g.setTVCountryCode(55);
  g.setTVTunerInputType(TTunerInputType(input));
  // Channel 10 is set before the scan so the test can check afterwards that the scan returns to
  // it.
  g.setTVChannel(10);
  QSignalSpy progress(&g, &quorvi::media::Grabber::OnTVAutoScanProgress);
  QSignalSpy completed(&g, &quorvi::media::Grabber::OnTVAutoScanCompleted);
  QVERIFY(g.TVStartAutoScan());
  QVERIFY(g.TVAutoScanRunning());
  // A second start while one scan runs must be refused and must leave the first one running.
  QVERIFY(!g.TVStartAutoScan());  // one scan at a time
  QVERIFY(completed.wait(15000));
  QVERIFY(!g.TVAutoScanRunning());
  QCOMPARE(g.TVAutoScanChannels(), stations);
  QVector<int> reported;
  // Progress carries the channel first and a found flag second. Only found channels are collected,
  // and they must arrive in the same order as the final list.
  for (const auto& args : progress)
    if (args.at(1).toBool()) reported << args.at(0).toInt();
  QCOMPARE(reported, stations);
  // Back on the operator's channel afterwards.
  QCOMPARE(g.TVChannel(), 10);
  QCOMPARE(g.TVFrequencyKHz(), 193250);  // channel 10 in either plan
}

void TstMediaSetup::autoScanStops() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  g.setTVTunerInputType(ti_TunerInputCable);
  g.setTVChannel(4);
  QSignalSpy completed(&g, &quorvi::media::Grabber::OnTVAutoScanCompleted);
  // Stopping when no scan runs returns false and must not emit completion.
  QVERIFY(!g.TVStopAutoScan());
  QVERIFY(g.TVStartAutoScan());
  QTest::qWait(100);
  // Completion is counted right after the stop without waiting, so the stop emits it at once.
  QVERIFY(g.TVStopAutoScan());
  QCOMPARE(completed.size(), 1);
  QVERIFY(!g.TVAutoScanRunning());
  // Fewer than the 14 cable stations means the scan really ended early.
  QVERIFY(g.TVAutoScanChannels().size() < 14);
  QCOMPARE(g.TVFrequencyKHz(), 67250);
  // The extra wait gives any pending scan step time to run before completion is counted again.
  QTest::qWait(100);
  QCOMPARE(completed.size(), 1);  // no step runs after the stop
}

void TstMediaSetup::tunerDialogActsOnGrabber() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  g.setTVCountryCode(55);
  g.setTVChannel(4);
  QString frequency;
  QStringList found;
  // Results are copied out of the drive lambda and checked after withModal. A QCOMPARE failing
  // inside the lambda returns only from the lambda, after which the dialog is still rejected.
  bool stopEnabledWhileScanning = false;
  withModal<QDialog>([&] { QVERIFY(gView.ShowDialog(dlg_TVTuner)); },
                     [&](QDialog* d) {
                       QCOMPARE(d->windowTitle(), QStringLiteral("Sintonizador de TV"));
                       auto* channel = d->findChild<QSpinBox*>(QStringLiteral("channel"));
                       QCOMPARE(channel->value(), 4);
                       d->findChild<QRadioButton*>(QStringLiteral("antenna"))->click();
                       channel->setValue(9);
                       frequency = d->findChild<QLabel*>(QStringLiteral("frequency"))->text();
                       auto* list = d->findChild<QListWidget*>(QStringLiteral("found"));
                       d->findChild<QPushButton*>(QStringLiteral("scanStart"))->click();
                       stopEnabledWhileScanning =
                           d->findChild<QPushButton*>(QStringLiteral("scanStop"))->isEnabled();
                       (void)QTest::qWaitFor([&] { return !g.TVAutoScanRunning(); }, 10000);
                       for (int i = 0; i < list->count(); ++i) found << list->item(i)->text();
                     });
  // These changes reach the grabber although the dialog was rejected, so the controls act at once
  // rather than on accept.
  QCOMPARE(g.TVTunerInputType(), ti_TunerInputAntenna);
  QCOMPARE(g.TVChannel(), 9);
  QVERIFY2(frequency.contains(QLatin1String("187")), qPrintable(frequency));
  QVERIFY(stopEnabledWhileScanning);
  QCOMPARE(found, (QStringList{"2", "4", "5", "7", "9", "11", "13"}));
}

void TstMediaSetup::audioDialogActsOnGrabber() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  // The device index is taken before the dialog opens, so the test can check that the combo starts
  // on the current device.
  const int device = g.AudioDevice();
  QStringList inputs;
  withModal<QDialog>([&] { QVERIFY(gView.ShowDialog(dlg_AudioDevice)); },
                     [&](QDialog* d) {
                       QCOMPARE(d->windowTitle(), QStringLiteral("Dispositivo de áudio"));
                       auto* devices = d->findChild<QComboBox*>(QStringLiteral("device"));
                       QCOMPARE(devices->currentIndex(), device);
                       auto* input = d->findChild<QComboBox*>(QStringLiteral("input"));
                       for (int i = 0; i < input->count(); ++i) inputs << input->itemText(i);
                       input->setCurrentIndex(1);
                       // setCurrentIndex does not emit activated, which Qt emits only for user
                       // choices. It is emitted by hand so the handler tied to it runs.
                       emit input->activated(1);
                       d->findChild<QSlider*>(QStringLiteral("level"))->setValue(65535);
                       d->findChild<QSlider*>(QStringLiteral("balance"))->setValue(-32768);
                       d->findChild<QCheckBox*>(QStringLiteral("mono"))->click();
                     });
  QCOMPARE(inputs, (QStringList{QStringLiteral("Tom de referência -23 LUFS"),
                                QStringLiteral("Tom 440 Hz -15 LUFS"),
                                QStringLiteral("Tom 1 kHz -14 LUFS")}));
  QCOMPARE(g.AudioInput(), 1);
  QCOMPARE(g.AudioInputLevel(), 65535);
  QCOMPARE(g.AudioInputBalance(), -32768);
  QVERIFY(g.AudioInputMono());
}

void TstMediaSetup::mosaicShowsFourInputs() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  gView.resize(320, 240);
  gView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&gView));
  useTestDevice(g);
  g.setTVTunerInputType(ti_TunerInputAntenna);
  g.setTVChannel(5);
  QVERIFY(g.StartPreview());
  const QImage single = freshPicture(g, 500);
  g.setMultiplexedRole(mr_MultiplexedMosaic4);
  QCOMPARE(g.MultiplexedRole(), mr_MultiplexedMosaic4);
  const QImage mosaic = freshPicture(g);
  g.StopPreview();
  // The mosaic keeps the single picture's size, so each input is scaled into a quarter.
  QCOMPARE(mosaic.size(), single.size());
  const int w = mosaic.width() / 2, h = mosaic.height() / 2;
  // Top left is input 0, the tuner on channel 5, with its code strip scaled into the quadrant.
  QCOMPARE(stripCode(mosaic.copy(0, 0, w, h)), 5);
  QVector<QImage> quadrants;
  for (const QPoint& at : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)})
    quadrants << mosaic.copy(QRect(at, QSize(w, h)));
  // All six pairs of quadrants must differ, so four distinct inputs are shown.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      QVERIFY2(pictureDistance(quadrants[a], quadrants[b]) > 20,
               qPrintable(QStringLiteral("%1 ~ %2").arg(a).arg(b)));
}

void TstMediaSetup::inputEmulationCyclesInputs() {
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  gView.resize(320, 240);
  gView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&gView));
  useTestDevice(g);
  g.setMultiplexedInputEmulation(true);
  QVERIFY(g.StartPreview());
  // The inputs change on whole seconds of the capture: sample mid-second.
  QVector<QImage> seen;
  // The first sample is taken at 0.5 s and the rest a second apart. Each of the four therefore
  // falls mid-second, away from an input change.
  QTest::qWait(500);
  for (int i = 0; i < 4; ++i) {
    seen << g.PreviewImage();
    QVERIFY(!seen.last().isNull());
    QTest::qWait(1000);
  }
  g.StopPreview();
  // Four mutually different samples show that the emulation stepped through four inputs.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      QVERIFY2(pictureDistance(seen[a], seen[b]) > 20,
               qPrintable(QStringLiteral("%1 ~ %2").arg(a).arg(b)));
}

// A needle meter drawn at `level`, once its swing has settled.
QImage needleAt(float level) {
  // The meter's callback always returns the fixed level. The loop waits up to 100 × 20 ms = 2 s
  // for the animated swing to come within 0.002 of it.
  QWidget panel;
  panel.resize(80, 44);
  VuMeterWidget meter(
      &panel, [level] { return level; }, VuMeterWidget::Style::Analog);
  panel.show();
  for (int i = 0; i < 100 && std::fabs(meter.shownLevel() - level) > 0.002f; ++i) QTest::qWait(20);
  return panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The rows follow angle = 135 − 90 × level: 0.1 gives 126, 0.7079 (−3 dB) gives about 71.3, and 1
// gives 45.
void TstMediaSetup::needleFollowsLevel_data() {
  // The needle swings from 135 degrees (silence) to 45 (full scale) in proportion to the
  // amplitude; 0 VU sits 3 dB below full scale.
  QTest::addColumn<float>("level");
  QTest::addColumn<double>("degrees");
  QTest::newRow("silence") << 0.f << 135.0;
  QTest::newRow("-20 dBFS") << 0.1f << 126.0;
  QTest::newRow("0 VU") << 0.7079f << 71.3;
  QTest::newRow("full scale") << 1.f << 45.0;
}

void TstMediaSetup::needleFollowsLevel() {
  QFETCH(float, level);
  QFETCH(double, degrees);
  // Only the needle differs between two drawings: its own dark pixels give its direction.
  const QImage img = needleAt(level), other = needleAt(level < 0.5f ? 1.f : 0.f);
  // The pivot is assumed at the bottom centre, two pixels above the bottom edge.
  const QPointF pivot(img.width() / 2.0, img.height() - 2.0);
  double sx = 0, sy = 0;
  int n = 0;
  // A pixel counts as needle when it is dark here and light in the other drawing, and more than 8
  // px from the pivot, where both needles meet.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qGray(img.pixel(x, y)) < 90 && qGray(other.pixel(x, y)) > 150 &&
          std::hypot(x - pivot.x(), y - pivot.y()) > 8) {
        sx += x;
        sy += y;
        ++n;
      }
  QVERIFY2(n > 5, "no needle drawn");
  // Gives the angle of the needle pixels' centroid seen from the pivot. y is flipped because image
  // rows grow downward, so a needle leaning left reads above 90 degrees.
  const double seen = std::atan2(pivot.y() - sy / n, sx / n - pivot.x()) * 180 / M_PI;
  QVERIFY2(std::fabs(seen - degrees) < 6,
           qPrintable(QStringLiteral("needle at %1 degrees").arg(seen)));
}

// No sound device at all (a server room): the preview is seen and metered, only not heard.
void TstMediaSetup::previewWithoutSoundDevice() {
  QTemporaryDir nowhere;
  // Points PulseAudio clients at a socket path inside an empty temporary folder, where no server
  // listens.
  qputenv("PULSE_SERVER",
          QFile::encodeName(QStringLiteral("unix:") + nowhere.filePath(QStringLiteral("none"))));
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  useTestDevice(g);
  g.setAudioInput(2);  // the loud 1 kHz tone
  gView.resize(320, 240);
  gView.show();
  g.setAudioRendering(true);
  QVERIFY(g.StartPreview());
  // Rendering was asked for, yet with no server the grabber must report that sound is not played,
  // while preview still starts.
  QVERIFY(!g.IsAudioRendered());
  QTRY_VERIFY(!g.PreviewImage().isNull());
  // With the loud tone's left peak at 0.25, a meter above 0.2 shows that sound is still captured
  // and measured.
  QTRY_VERIFY(g.AudioLevel(0) > 0.2f);
  g.StopPreview();
  // Unset again so the variable does not outlast this test.
  qunsetenv("PULSE_SERVER");
}

QTEST_MAIN(TstMediaSetup)
#include "tst_media_setup.moc"
