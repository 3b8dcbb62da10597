#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

// Test clips whose pictures carry their own frame number, and a reader for exported files.
namespace clipkit {

// Frame N: left half luma 16 + 4 * (N mod 50), right half 16 + 4 * (N div 50); a 1 kHz tone.
// kind "asf" = WMV2 + WMA2, "avi" = MPEG-4 + PCM. Returns the path, or "" with *error set.
QString makeNumberedClip(const QString& dir, const QString& kind, int seconds, QString* error);
// One clip of each kind, `seconds` long, in dir; false with *error set.
bool makeClipPair(const QString& dir, int seconds, QString* asf, QString* avi, QString* error);
// Runs the ffmpeg command line; false with its output in *error.
bool runFfmpeg(const QStringList& args, QString* error);

// The frame number a picture shows: from luma samples or from a converted RGB image.
int numberFromLuma(const uint8_t* y, int stride, int width, int height);
int numberFromImage(const QImage& image);

struct Readback {
  bool opened = false;
  QString container, videoCodec, audioCodec;
  int width = 0, height = 0;
  int videoFrames = 0;
  double firstVideoSec = -1, lastVideoEndSec = 0;  // from packet times
  double endSec = 0;                               // the container's: start + duration
  double videoDurationSec = 0;                     // the video stream header's
  qint64 audioSamples = 0;                         // decoded, primer included
  int sampleRate = 0;
  int firstNumber = -1, lastNumber = -1;  // picture contents
};
Readback readBack(const QString& path);

}  // namespace clipkit
