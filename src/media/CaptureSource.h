#pragma once

#include <QMap>
#include <QSize>
#include <QString>
#include <cstdint>
#include <memory>

#include "media/tuner/EmulatedTuner.h"

struct AVFrame;

namespace quorvi::media {

// Receives what a source captures, on the source's own thread. t_us is the stream time of the
// frame (or of the first audio sample) in microseconds since the capture started; audio and video
// of one capture share that clock.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void onVideo(const AVFrame* frame, int64_t t_us) = 0;
  virtual void onAudio(const AVFrame* frame, int64_t t_us) = 0;
  virtual void onSourceFailed(const QString& why) = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual bool start(CaptureSink* sink, QString* error) = 0;
  virtual void stop() = 0;  // returns once the thread has ended; no callback follows
};

struct TestSourceConfig {
  bool video = true;
  bool audio = true;
  QSize size{320, 240};
  int input = 0;       // picture pattern
  bool yuy2 = false;   // packed 4:2:2 instead of I420
  int audioInput = 0;  // tone
  int fps = 30;
  int sampleRate = 48000;
  bool paced = true;    // false: as fast as the sink takes it (tests of long stretches)
  TestPicture picture;  // channel, mosaic, cycling
  std::shared_ptr<TestPictureControl> control;  // when set, its changes apply while running
};

// The lavfi graphs of the test device, also used verbatim by the benchmark's ffmpeg run.
QString testVideoGraph(const TestSourceConfig& c);
QString testAudioGraph(const TestSourceConfig& c);

// Test picture and tone, paced to real time by one thread so both share one clock exactly.
std::unique_ptr<CaptureSource> makeTestSource(const TestSourceConfig& c);

struct DeviceSourceConfig {
  QString format;  // libavdevice input: "video4linux2", "pulse", "alsa"
  QString url;
  QMap<QString, QString> options;
  int64_t originWallUs = 0;  // av_gettime() at capture start: device timestamps are wall clock
};

// A real device read through libavdevice on its own thread.
std::unique_ptr<CaptureSource> makeDeviceSource(const DeviceSourceConfig& c);

}  // namespace quorvi::media
