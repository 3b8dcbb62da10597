#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

namespace quorvi::media {

// The built-in source that exists on every machine, listed after the real devices.
inline const QString kTestDeviceName = QStringLiteral("Gerador de teste");

struct VideoDeviceInfo {
  QString name;
  QString path;  // /dev/videoN; empty for the test device
  bool isTest = false;
  QStringList inputs;
  QVector<QSize> sizes;
  QStringList subtypes;  // fourcc texts such as "YUY2", "I420"
  QStringList standards;
};

struct AudioDeviceInfo {
  QString name;
  QString format;  // libavdevice input: "pulse", "alsa"; empty for the test device
  QString url;
  bool isTest = false;
  QStringList inputs;
};

// Scans the machine. Every call looks again, so plugged devices show up; a missing driver,
// sound server or device node simply yields fewer entries.
class DeviceCatalog {
 public:
  static QVector<VideoDeviceInfo> videoDevices();
  static QVector<AudioDeviceInfo> audioDevices();
  static VideoDeviceInfo testVideoDevice();
  static AudioDeviceInfo testAudioDevice();
  static QString sizeText(QSize s) {
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
  }
};

}  // namespace quorvi::media
