#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVector>
#include <functional>

// A private PulseAudio server with one null sink, standing in for the speakers: whatever the
// program plays there can be recorded back from the sink's monitor. start() points this process
// at it (PULSE_SERVER), so it must run before anything opens a sound device.
class PulseServer {
 public:
  static constexpr int kRate = 48000;
  ~PulseServer();
  bool start(QString* why);
  // Interleaved stereo 16-bit samples of what the sink played during the next `ms`, while the
  // event loop keeps running. `halfway`, if given, runs once half is recorded; *halfFrame then
  // tells the sample frame it ran at.
  QVector<qint16> record(int ms, const std::function<void()>& halfway = {},
                         qsizetype* halfFrame = nullptr);
  // Loads a module into the server (a capture source for the program, say).
  bool loadModule(const QStringList& args);

 private:
  QTemporaryDir dir_;
  QProcess server_;
};

// The sound of a recorded file as interleaved stereo 16-bit samples at kRate, via the ffmpeg
// command line.
QVector<qint16> decodedSound(const QString& file);

// Peak of each of the two channels of interleaved stereo samples, 0..1 of full scale.
struct StereoPeaks {
  double left = 0, right = 0;
};
StereoPeaks peaksOf(const QVector<qint16>& stereo);
// Rising zero crossings per second of the left channel: a tone's frequency.
double toneHz(const QVector<qint16>& stereo, int rate);
