/*
 * Runs a private pulseaudio server for the audio tests and reads back what reaches it. start
 * launches it with its home, runtime and config folders inside dir_, a unix socket there and a
 * null sink named speakers, then points PULSE_SERVER at that socket so parec, pactl and other
 * clients started afterwards reach it; start must succeed before record or loadModule are used.
 * record captures the sink's monitor, decodedSound turns a file's sound into the same interleaved
 * 16-bit stereo at kRate, and peaksOf and toneHz measure such buffers.
 */
#include "pulse_server.h"

#include <sys/prctl.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <cmath>
#include <csignal>

PulseServer::~PulseServer() {
  // Cleared before the server stops, so later clients in this process do not look for a socket
  // that is gone.
  if (server_.state() != QProcess::NotRunning) qunsetenv("PULSE_SERVER");
  if (server_.state() != QProcess::NotRunning) {
    server_.terminate();
    // Gives the server 3 s to exit on SIGTERM, then kills it and waits up to 1 s more for it to be
    // reaped.
    if (!server_.waitForFinished(3000)) server_.kill();
    server_.waitForFinished(1000);
  }
}

bool PulseServer::start(QString* why) {
  const QString exe = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
  if (exe.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("parec")).isEmpty()) {
    *why = QStringLiteral("pulseaudio and parec are not installed");
    return false;
  }
  const QString socket = dir_.filePath(QStringLiteral("native"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), dir_.path());  // its cookie and state stay in here
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
  server_.setProcessEnvironment(env);
  server_.setProcessChannelMode(QProcess::MergedChannels);
  // PR_SET_PDEATHSIG has the kernel send SIGTERM to the server when the test process dies.
  server_.setChildProcessModifier(
      [] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });  // never outlives a crashed test
  server_.start(
      exe, {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("--disable-shm=yes"),
            QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket,
            QStringLiteral("--load=module-null-sink sink_name=speakers rate=%1").arg(kRate)});
  if (!server_.waitForStarted(5000)) {
    *why = QStringLiteral("pulseaudio did not start");
    return false;
  }
  // Polls up to 5 s (100 × 50 ms) for the socket file, since waitForStarted only means the process
  // was launched, not that it listens.
  for (int i = 0; i < 100 && !QFile::exists(socket); ++i) QTest::qWait(50);
  if (!QFile::exists(socket)) {
    *why =
        QStringLiteral("pulseaudio made no socket: ") + QString::fromLocal8Bit(server_.readAll());
    return false;
  }
  qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + socket));
  return true;
}

QVector<qint16> PulseServer::record(int ms, const std::function<void()>& halfway,
                                    qsizetype* halfFrame) {
  QProcess rec;
  rec.start(QStringLiteral("parec"),
            {QStringLiteral("--device=speakers.monitor"), QStringLiteral("--raw"),
             QStringLiteral("--format=s16le"), QStringLiteral("--channels=2"),
             QStringLiteral("--rate=%1").arg(kRate), QStringLiteral("--latency-msec=20")});
  if (!rec.waitForStarted(5000)) return {};
  // Counted from the first bytes, not from the start: the client takes a while to connect.
  const qint64 want = qint64(kRate) * 4 * ms / 1000;
  QByteArray raw;
  QElapsedTimer t;
  t.start();
  bool halfDone = false;
  // Stops once enough bytes arrived or after ms + 5 s, so a stalled capture returns short data
  // instead of hanging.
  while (raw.size() < want && t.elapsed() < ms + 5000) {
    QTest::qWait(10);
    raw += rec.readAllStandardOutput();
    // halfway runs once, when half the wanted bytes are in; halfFrame gets the stereo frame count
    // read by then.
    if (halfway && !halfDone && raw.size() >= want / 2) {
      halfDone = true;
      if (halfFrame) *halfFrame = raw.size() / 4;
      halfway();
    }
  }
  rec.terminate();
  rec.waitForFinished(3000);
  // Bytes read past the wanted length in the last pass are dropped, so the result holds at most ms
  // of sound.
  raw.truncate(std::min<qint64>(raw.size(), want));
  QVector<qint16> out(raw.size() / 2);
  memcpy(out.data(), raw.constData(), size_t(out.size()) * 2);
  return out;
}

bool PulseServer::loadModule(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + args);
  return p.waitForFinished(5000) && p.exitCode() == 0;
}

QVector<qint16> decodedSound(const QString& file) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"),
          {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
           QStringLiteral("-vn"), QStringLiteral("-f"), QStringLiteral("s16le"),
           QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-ar"),
           QString::number(PulseServer::kRate), QStringLiteral("-")});
  if (!p.waitForFinished(30000)) return {};
  const QByteArray raw = p.readAllStandardOutput();
  QVector<qint16> out(raw.size() / 2);
  memcpy(out.data(), raw.constData(), size_t(out.size()) * 2);
  return out;
}

StereoPeaks peaksOf(const QVector<qint16>& stereo) {
  StereoPeaks p;
  // Samples alternate left, right; a lone trailing sample is skipped, and peaks are fractions of
  // full scale from 0 to 1.
  for (qsizetype i = 0; i + 1 < stereo.size(); i += 2) {
    p.left = std::max(p.left, std::abs(stereo[i] / 32768.0));
    p.right = std::max(p.right, std::abs(stereo[i + 1] / 32768.0));
  }
  return p;
}

double toneHz(const QVector<qint16>& stereo, int rate) {
  // Over the longest stretch that sounds without a break: a capture may start late or skip.
  const qsizetype frames = stereo.size() / 2, block = rate / 200;
  qsizetype bestFirst = 0, bestLength = 0, first = 0;
  for (qsizetype b = 0; b + block <= frames; b += block) {
    int peak = 0;
    for (qsizetype i = b; i < b + block; ++i) peak = std::max(peak, std::abs(int(stereo[2 * i])));
    // A block whose peak is at most 300 is a break: the sounding run restarts after it.
    if (peak <= 300) {
      first = b + block;
    } else if (b + block - first > bestLength) {
      bestFirst = first;
      bestLength = b + block - first;
    }
  }
  // Less than 100 ms of unbroken sound gives 0.
  if (bestLength < rate / 10) return 0;
  // With some hysteresis, so coding noise around zero adds no crossings.
  constexpr int kHysteresis = 300;
  qsizetype rising = 0, firstRise = -1, lastRise = -1;
  bool low = false;
  for (qsizetype i = bestFirst; i < bestFirst + bestLength; ++i) {
    const int v = stereo[2 * i];
    if (v < -kHysteresis) low = true;
    // A rise counts only after the signal went below -300 and then passes +300.
    if (low && v > kHysteresis) {
      if (firstRise < 0) firstRise = i;
      lastRise = i;
      ++rising;
      low = false;
    }
  }
  // Whole cycles between the first and last rise over their distance; 11 rises 480 frames apart at
  // 48000 Hz give 10 × 48000 / 480 = 1000 Hz, and fewer than two rises give 0.
  return rising > 1 ? double(rising - 1) * rate / double(lastRise - firstRise) : 0;
}
