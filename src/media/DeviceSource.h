#pragma once

#include <QVector>
#include <memory>

#include "media/DeviceCatalog.h"

namespace quorvi::media {

// Where a grabber's device lists come from.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual QVector<VideoDeviceInfo> scanVideo() = 0;
  virtual QVector<AudioDeviceInfo> scanAudio() = 0;
};

// The machine's V4L2 devices and sound-server sources, then the test device.
class SystemDeviceSource final : public DeviceSource {
 public:
  QVector<VideoDeviceInfo> scanVideo() override { return DeviceCatalog::videoDevices(); }
  QVector<AudioDeviceInfo> scanAudio() override { return DeviceCatalog::audioDevices(); }
};

// Lists fixed in advance: tests, and recorders that must not look at the machine.
class FixedDeviceSource final : public DeviceSource {
 public:
  FixedDeviceSource(QVector<VideoDeviceInfo> video, QVector<AudioDeviceInfo> audio)
      : video_(std::move(video)), audio_(std::move(audio)) {}
  // Only the test device, as on a machine without capture hardware or sound server.
  static std::shared_ptr<FixedDeviceSource> testDeviceOnly() {
    return std::make_shared<FixedDeviceSource>(
        QVector<VideoDeviceInfo>{DeviceCatalog::testVideoDevice()},
        QVector<AudioDeviceInfo>{DeviceCatalog::testAudioDevice()});
  }
  QVector<VideoDeviceInfo> scanVideo() override {
    ++scans;
    return video_;
  }
  QVector<AudioDeviceInfo> scanAudio() override {
    ++scans;
    return audio_;
  }
  int scans = 0;

 private:
  QVector<VideoDeviceInfo> video_;
  QVector<AudioDeviceInfo> audio_;
};

// The lists a grabber chooses from: scanned on first use and again only on refresh(), since a
// scan opens every device node and asks the sound server. Grabbers that share one instance see
// a refresh asked by any of them. GUI thread only.
class DeviceLists {
 public:
  explicit DeviceLists(std::shared_ptr<DeviceSource> source) : source_(std::move(source)) {}

  const QVector<VideoDeviceInfo>& video();
  const QVector<AudioDeviceInfo>& audio();
  void refresh();

 private:
  std::shared_ptr<DeviceSource> source_;
  bool scanned_ = false;
  QVector<VideoDeviceInfo> video_;
  QVector<AudioDeviceInfo> audio_;
};

}  // namespace quorvi::media
