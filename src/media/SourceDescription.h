#pragma once

#include <QList>
#include <QMap>
#include <QSize>
#include <QString>
#include <cstdint>
#include <memory>

#include "media/CaptureSource.h"
#include "media/DeviceCatalog.h"

namespace quorvi::media {

// What a capture reads from, described once, whatever the kind. A capture is one or more of
// these (a V4L2 card's picture with a sound server's sound; the test device gives both itself).
// A new kind of source is one value here and one case in makeSource.
struct SourceDescription {
  enum class Kind {
    TestDevice,  // "Gerador de teste": picture and/or tone paced by one thread
    V4l2Video,   // a capture card or tuner (/dev/videoN)
    SoundInput,  // a sound server's or ALSA's capture source
  };
  Kind kind = Kind::TestDevice;
  // TestDevice
  TestSourceConfig test;
  // V4l2Video and SoundInput: the libavdevice input, its address and options; its timestamps
  // are on the wall clock from `originWallUs`.
  DeviceSourceConfig device;
};

// The capture the settings describe: which device, input, size, format and standard of
// picture, which sound, at what rates.
struct CaptureChoice {
  VideoDeviceInfo video;
  int videoInput = 0, videoSize = 0, videoSubtype = 0, videoStandard = 0;
  bool useAudio = true;
  AudioDeviceInfo audio;
  int audioInput = 0;
  int fps = 30;
  int sampleRate = 48000;
  std::shared_ptr<TestPictureControl> testPicture;  // the test device's tuner and layout
};

// The sources of that capture, started at originWallUs (av_gettime()).
QList<SourceDescription> describeSources(const CaptureChoice& choice, int64_t originWallUs);

// The one place a source is made from its description.
std::unique_ptr<CaptureSource> makeSource(const SourceDescription& description);

}  // namespace quorvi::media
