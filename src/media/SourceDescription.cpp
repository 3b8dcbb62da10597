/*
 * Turns the capture settings into the list of sources to open, and builds one source from each
 * description. A test device comes first whenever either stream is a test stream. Next comes a
 * V4L2 picture source unless the picture is a test picture, then a sound input when sound is
 * wanted but is not a test tone. Example: a test picture with real sound yields a TestDevice
 * carrying only video, followed by a SoundInput.
 */
#include "media/SourceDescription.h"

namespace quorvi::media {

namespace {

// For a subtype not in this list the function returns null, and the caller then leaves
// input_format out.
const char* v4l2PixelFormat(const QString& subtype) {
  if (subtype == QLatin1String("YUY2")) return "yuyv422";
  if (subtype == QLatin1String("I420")) return "yuv420p";
  if (subtype == QLatin1String("MJPG")) return "mjpeg";
  return nullptr;
}

}  // namespace

QList<SourceDescription> describeSources(const CaptureChoice& c, int64_t originWallUs) {
  QList<SourceDescription> sources;
  // Takes the chosen size index, else the device's first listed size, else 320x240.
  const QSize size = c.video.sizes.value(c.videoSize, c.video.sizes.value(0, QSize(320, 240)));
  const QString subtype = c.video.subtypes.value(c.videoSubtype);
  const bool testVideo = c.video.isTest;
  const bool testAudio = c.useAudio && c.audio.isTest;
  if (testVideo || testAudio) {
    SourceDescription s;
    s.kind = SourceDescription::Kind::TestDevice;
    TestSourceConfig& t = s.test;
    t.video = testVideo;
    t.audio = testAudio;
    t.size = size;
    t.input = c.videoInput;
    t.yuy2 = subtype == QLatin1String("YUY2");
    t.audioInput = c.audioInput;
    t.fps = c.fps;
    t.sampleRate = c.sampleRate;
    t.control = c.testPicture;
    sources << s;
  }
  if (!testVideo) {
    SourceDescription s;
    s.kind = SourceDescription::Kind::V4l2Video;
    DeviceSourceConfig& d = s.device;
    d.format = QStringLiteral("video4linux2");
    d.url = c.video.path;
    d.originWallUs = originWallUs;
    // The video4linux2 option that turns the driver's monotonic timestamps into absolute
    // wall-clock ones.
    d.options[QStringLiteral("ts")] = QStringLiteral("mono2abs");
    d.options[QStringLiteral("input")] = QString::number(c.videoInput);
    d.options[QStringLiteral("framerate")] = QString::number(c.fps);
    // An invalid size leaves video_size out.
    if (size.isValid()) d.options[QStringLiteral("video_size")] = DeviceCatalog::sizeText(size);
    if (const char* pf = v4l2PixelFormat(subtype))
      d.options[QStringLiteral("input_format")] = QLatin1String(pf);
    // The standard is set only when the chosen index names a non-empty standard.
    if (const QString st = c.video.standards.value(c.videoStandard); !st.isEmpty())
      d.options[QStringLiteral("standard")] = st;
    sources << s;
  }
  if (c.useAudio && !testAudio) {
    SourceDescription s;
    s.kind = SourceDescription::Kind::SoundInput;
    DeviceSourceConfig& d = s.device;
    d.format = c.audio.format;
    d.url = c.audio.url;
    d.originWallUs = originWallUs;
    d.options[QStringLiteral("sample_rate")] = QString::number(c.sampleRate);
    // Two channels are asked for whatever the device offers.
    d.options[QStringLiteral("channels")] = QStringLiteral("2");
    sources << s;
  }
  return sources;
}

std::unique_ptr<CaptureSource> makeSource(const SourceDescription& description) {
  switch (description.kind) {
    case SourceDescription::Kind::TestDevice:
      return makeTestSource(description.test);
    case SourceDescription::Kind::V4l2Video:
    case SourceDescription::Kind::SoundInput:
      return makeDeviceSource(description.device);
  }
  // Reached only for a kind value outside the enum.
  return nullptr;
}

}  // namespace quorvi::media
