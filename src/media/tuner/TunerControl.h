#pragma once

#include <QObject>
#include <QTimer>
#include <QVector>
#include <memory>

#include "media/DeviceCatalog.h"
#include "media/tuner/EmulatedTuner.h"

namespace quorvi::media {

// The tuner of one grabber: a V4L2 device's analog tuner, or the test device's emulated one
// (whose channels change the picture through the shared TestPictureControl). Lives on the GUI
// thread; a scan steps through the channel plan with a timer, so the window stays responsive.
class TunerControl : public QObject {
  Q_OBJECT
 public:
  explicit TunerControl(QObject* parent = nullptr);

  const std::shared_ptr<TestPictureControl>& testPicture() const { return picture_; }

  void setDevice(const VideoDeviceInfo& device, int input);
  void setCountryCode(int code);
  void setChannel(int channel);
  void setCable(bool cable);
  void setMosaic(bool on);
  void setCycleInputs(bool on);

  int channel() const { return channel_; }
  bool hasTuner() const;
  int frequencyKHz() const;  // video carrier of the tuned channel; 0 outside the plan
  int signalPercent() const;

  bool startScan();  // false without a tuner or while a scan runs
  bool stopScan();   // false when no scan runs
  bool scanning() const { return scanTimer_.isActive() || scanNext_ > 0; }
  QVector<int> foundChannels() const { return found_; }

 signals:
  void scanProgress(int channel, bool found);
  void scanFinished();

 private:
  void tune(int channel);
  void publishPicture();
  void scanStep();
  void endScan();

  std::shared_ptr<TestPictureControl> picture_ = std::make_shared<TestPictureControl>();
  bool isTest_ = true;
  QString path_;
  int input_ = 0;
  int country_ = 0;
  int channel_ = 0;  // the operator's channel
  int tuned_ = 0;    // what the tuner is on now; differs from channel_ during a scan
  bool cable_ = true, mosaic_ = false, cycle_ = false;

  QTimer scanTimer_;
  int scanNext_ = 0, scanLast_ = 0;
  QVector<int> found_;
};

}  // namespace quorvi::media
