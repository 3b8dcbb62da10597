#include <QDateTime>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <mutex>

#include "killed.h"
#include "media/CaptureSource.h"
#include "media/Grabber.h"
#include "media/TestDeviceFaults.h"
#include "media/alarms/SignalDetector.h"

using namespace quorvi;
using namespace quorvi::media;
using Faults = TestDeviceFaults;

namespace {

// The test device's tones: the first, the default, on the EBU target (-23 LUFS); the 1 kHz one
// of the others 9 LU louder, peaks 0.25 / 0.125.
constexpr int kReferenceTone = 0, kLoudTone = 2;

// Short durations so each case runs in seconds; the detectors are the same.
AlarmSettings quickSettings() {
  AlarmSettings s;
  s.blackSeconds = 2;
  s.frozenSeconds = 2;
  s.silenceSeconds = 2;
  s.loudnessSeconds = 2;
  return s;
}

// Feeds the detector straight from the test device, unpaced, and collects its alarms.
class DetectorSink final : public CaptureSink {
 public:
  explicit DetectorSink(int64_t untilUs)
      : until_(untilUs), detector_(AlarmSettings{}, [this](const SignalAlarm& a) {
          std::lock_guard lk(m_);
          alarms.push_back(a);
        }) {}
  void onVideo(const AVFrame* f, int64_t t) override {
    if (t < until_) detector_.video(f, t);
    done = done || t >= until_;
  }
  void onAudio(const AVFrame* f, int64_t t) override {
    if (t < until_) detector_.audio(f, t);
  }
  void onSourceFailed(const QString&) override { done = true; }
  LoudnessReading loudness() const { return detector_.loudness(); }

  std::atomic<bool> done{false};
  std::mutex m_;
  std::vector<SignalAlarm> alarms;

 private:
  int64_t until_;
  SignalDetector detector_;
};

// What ffmpeg's own ebur128 summary says of a file: integrated LUFS and true peak.
bool ffmpegLoudness(const QString& path, double* integrated, double* peak) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-nostats", "-i", path, "-vn", "-af",
                                     "ebur128=peak=true", "-f", "null", "-"});
  if (!p.waitForFinished(60000)) return false;
  const QString log = QString::fromUtf8(p.readAllStandardError());
  // The summary comes last, after a line for every 100 ms.
  const qsizetype summary = log.lastIndexOf(QStringLiteral("Summary:"));
  if (summary < 0) return false;
  const QString tail = log.mid(summary);
  const auto i = QRegularExpression(QStringLiteral("I:\\s+(-?[0-9.]+) LUFS")).match(tail);
  const auto tp = QRegularExpression(QStringLiteral("Peak:\\s+(-?[0-9.]+) dBFS")).match(tail);
  if (!i.hasMatch() || !tp.hasMatch()) return false;
  *integrated = i.captured(1).toDouble();
  *peak = tp.captured(1).toDouble();
  return true;
}

}  // namespace

class TstMediaAlarms : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { Faults::instance().clear(); }
  void alarmFollowsTheDevice_data();
  void alarmFollowsTheDevice();
  void quietOverLongStretches_data();
  void quietOverLongStretches();
  void segmentLoudnessMatchesFfmpeg_data();
  void segmentLoudnessMatchesFfmpeg();
};

void TstMediaAlarms::alarmFollowsTheDevice_data() {
  QTest::addColumn<int>("fault");
  QTest::addColumn<int>("audioInput");
  QTest::addColumn<int>("kind");
  QTest::newRow("black") << int(Faults::Kind::Black) << kReferenceTone << int(AlarmKind::Black);
  QTest::newRow("still") << int(Faults::Kind::Still) << kReferenceTone << int(AlarmKind::Frozen);
  QTest::newRow("silence") << int(Faults::Kind::Silence) << kReferenceTone
                           << int(AlarmKind::Silence);
  QTest::newRow("loud") << int(Faults::Kind::Loud) << kReferenceTone << int(AlarmKind::Loudness);
  // The loud tone four times over clips: its true peak passes -1 dBTP.
  QTest::newRow("loud peaks") << int(Faults::Kind::Loud) << kLoudTone << int(AlarmKind::TruePeak);
}

// The condition shown by the real test device through the real engine: the alarm starts when
// the device began showing it, is raised within its duration, and ends when the device stops.
void TstMediaAlarms::alarmFollowsTheDevice() {
  QFETCH(int, fault);
  QFETCH(int, audioInput);
  QFETCH(int, kind);
  QTemporaryDir dir;
  Grabber g;
  setUpTestRecording(g, dir.path(), true, 60);
  g.setAudioInput(audioInput);
  const AlarmSettings settings = quickSettings();
  g.setAlarmSettings(settings);
  std::vector<std::pair<TAlarm, QDateTime>> seen;  // alarm, when it reached the GUI thread
  connect(&g, &Grabber::OnAlarm, this, [&](const TAlarm& a) {
    seen.push_back({a, QDateTime::currentDateTime()});
  });
  QVERIFY(g.StartPreview());
  QVERIFY(g.StartRecording());

  const auto steadyNow = Faults::Clock::now();
  const QDateTime wallNow = QDateTime::currentDateTime();
  const int fromMs = 2500, lengthMs = 5000;
  Faults::instance().add(Faults::Kind(fault), steadyNow + std::chrono::milliseconds(fromMs),
                         std::chrono::milliseconds(lengthMs));
  const QDateTime faultFrom = wallNow.addMSecs(fromMs), faultTo = faultFrom.addMSecs(lengthMs);
  // Short-term loudness looks 3 s back: its end is known that much later.
  QTest::qWait(fromMs + lengthMs + 3500);
  g.StopRecording();
  g.StopPreview();
  QTest::qWait(100);

  const auto want = AlarmKind(kind);
  std::optional<TAlarm> began, ended;
  QDateTime raisedAt;
  for (const auto& [a, at] : seen) {
    if (a.kind != want) continue;
    if (a.started && !began) {
      began = a;
      raisedAt = at;
    }
    if (!a.started) ended = a;
  }
  QVERIFY2(began && ended, "no alarm, or it never ended");
  const double durationSec = want == AlarmKind::Black     ? settings.blackSeconds
                             : want == AlarmKind::Frozen  ? settings.frozenSeconds
                             : want == AlarmKind::Silence ? settings.silenceSeconds
                                                          : settings.loudnessSeconds;
  const auto near = [](const QDateTime& got, const QDateTime& want) {
    return std::llabs(got.msecsTo(want)) <= 1000;
  };
  // The 1 kHz tone is loud already: only its peaks are new when it gets louder.
  QVERIFY2(near(began->inicio, faultFrom),
           qPrintable(began->inicio.toString(Qt::ISODateWithMs) + " vs " +
                      faultFrom.toString(Qt::ISODateWithMs)));
  if (want != AlarmKind::TruePeak)
    QVERIFY2(raisedAt <= faultFrom.addMSecs(qint64(durationSec * 1000) + 1000),
             qPrintable(raisedAt.toString(Qt::ISODateWithMs)));
  QVERIFY2(near(ended->fim, faultTo), qPrintable(ended->fim.toString(Qt::ISODateWithMs) + " vs " +
                                                 faultTo.toString(Qt::ISODateWithMs)));
  QCOMPARE(ended->inicio, began->inicio);
  if (want == AlarmKind::Loudness) QVERIFY(ended->valor && *ended->valor > -21.0);
  if (want == AlarmKind::TruePeak) QVERIFY(began->valor && *began->valor > -1.0);
  // Nothing else fired: a black picture is not also frozen, a loud one not silent.
  for (const auto& [a, at] : seen) {
    if (a.kind == AlarmKind::Loudness && audioInput != kReferenceTone) continue;
    const bool loudPair = (a.kind == AlarmKind::Loudness || a.kind == AlarmKind::TruePeak) &&
                          (want == AlarmKind::Loudness || want == AlarmKind::TruePeak);
    QVERIFY2(a.kind == want || loudPair, qPrintable(alarmTitle(a.kind)));
  }
}

void TstMediaAlarms::quietOverLongStretches_data() {
  QTest::addColumn<int>("audioInput");
  QTest::addColumn<int>("seconds");
  QTest::addColumn<QStringList>("expected");
  // -1: the device as it comes, what a first recording gets.
  QTest::newRow("default tone, 10 min") << -1 << 600 << QStringList{};
  // The loud tone is 9 LU above the target: loudness is all that may be reported.
  QTest::newRow("loud 1 kHz tone, 1 min")
      << kLoudTone << 60 << QStringList{alarmCode(AlarmKind::Loudness)};
}

// The test device as it comes, with the default thresholds, raises nothing over a long stretch:
// a first recording shows no alarm (fed as fast as the detectors go, not in real time).
void TstMediaAlarms::quietOverLongStretches() {
  QFETCH(int, audioInput);
  QFETCH(int, seconds);
  QFETCH(QStringList, expected);
  TestSourceConfig c;
  if (audioInput >= 0) c.audioInput = audioInput;
  c.paced = false;
  DetectorSink sink(int64_t(seconds) * 1000000);
  auto source = makeTestSource(c);
  QString error;
  QVERIFY2(source->start(&sink, &error), qPrintable(error));
  QTRY_VERIFY_WITH_TIMEOUT(sink.done, 150000);
  source->stop();
  QStringList kinds;
  for (const SignalAlarm& a : sink.alarms)
    if (a.started) kinds << alarmCode(a.kind);
  QCOMPARE(kinds, expected);
  const LoudnessReading l = sink.loudness();
  QVERIFY(l.valid);
  if (audioInput != kLoudTone)
    QVERIFY2(std::fabs(l.integrated + 23.0) < 0.5, qPrintable(QString::number(l.integrated)));
}

void TstMediaAlarms::segmentLoudnessMatchesFfmpeg_data() {
  QTest::addColumn<int>("loudFromMs");  // after the first picture; files of 3 s
  QTest::addColumn<int>("loudMs");
  // The second file's sound does not start on a 100-ms block of the measure: its last tenth of
  // a second follows the last whole block.
  QTest::newRow("loud at its end") << 5960 << 500;
  QTest::newRow("loud in the middle, quiet at its end") << 4000 << 1000;
  QTest::newRow("steady tone") << 0 << 0;
}

// Every closed segment carries its integrated loudness and the highest true peak of the whole
// file, as ffmpeg reports them.
void TstMediaAlarms::segmentLoudnessMatchesFfmpeg() {
  QFETCH(int, loudFromMs);
  QFETCH(int, loudMs);
  QTemporaryDir dir;
  Grabber g;
  setUpTestRecording(g, dir.path(), false, 3);
  // The reference tone: 12 dB louder still leaves room under full scale.
  g.setAudioInput(kReferenceTone);
  QSignalSpy done(&g, &Grabber::OnRecordingCompleted);
  // The loud stretch is placed on the recording's own timeline, from its first picture.
  connect(&g, &Grabber::OnFirstRecordedPicture, this, [&](const QDateTime& at) {
    if (loudMs <= 0) return;
    const qint64 late = at.msecsTo(QDateTime::currentDateTime());
    Faults::instance().add(Faults::Kind::Loud,
                           Faults::Clock::now() + std::chrono::milliseconds(loudFromMs - late),
                           std::chrono::milliseconds(loudMs));
  });
  QVERIFY(g.StartPreview());
  QVERIFY(g.StartRecording());
  QTRY_VERIFY_WITH_TIMEOUT(done.size() >= 2, 15000);
  const QString file = done.at(1).at(0).toString();
  const TSegmentInfo info = g.Last_Recording_Segment();
  g.StopRecording();
  g.StopPreview();
  QVERIFY(info.loudness && info.truePeak);
  double integrated = 0, peak = 0;
  QVERIFY(ffmpegLoudness(file, &integrated, &peak));
  // ffmpeg prints one decimal: within its rounding plus 0.1.
  QVERIFY2(std::fabs(*info.loudness - integrated) <= 0.15,
           qPrintable(QStringLiteral("%1 vs %2").arg(*info.loudness).arg(integrated)));
  QVERIFY2(std::fabs(*info.truePeak - peak) <= 0.15,
           qPrintable(QStringLiteral("%1 vs %2").arg(*info.truePeak).arg(peak)));
  QVERIFY(loudMs > 0 ? *info.truePeak > -12.0 : *info.truePeak < -18.0);
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  av_log_set_level(AV_LOG_WARNING);
  TstMediaAlarms t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_media_alarms.moc"
