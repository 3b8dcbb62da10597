#pragma once

#include <QString>
#include <QVector>
#include <cstdint>

// What libavformat reads back from one recorded file.
struct StreamProbe {
  bool present = false;
  QString codec;
  int width = 0, height = 0;
  int64_t packets = 0;
  bool firstIsKey = false;
  QVector<int64_t> frameIndex;  // video: pts of each packet in frames of 1/30 s
  int64_t firstPts = 0;         // audio: first packet, in samples
  int64_t samples = 0;          // audio: samples the packets decode to
  int64_t primers = 0;          // audio: packets before time 0
};

struct FileProbe {
  bool opened = false;
  double durationSec = 0;  // from the container header
  StreamProbe video, audio;
};

FileProbe probeFile(const QString& path);
