#pragma once

#include <QStringList>
#include <memory>

#include "media/DeviceSource.h"
#include "media_widgets/TVideoGrabber.h"

// Records the calls the window makes, in order, tagged with the grabber's name. The engine
// behind it is never started, and its device lists are fixed: the machine is not looked at.
class FakeGrabber : public TVideoGrabber {
 public:
  FakeGrabber(QStringList* log, QWidget* parent,
              std::shared_ptr<quorvi::media::DeviceLists> devices =
                  std::make_shared<quorvi::media::DeviceLists>(
                      quorvi::media::FixedDeviceSource::testDeviceOnly()))
      : TVideoGrabber(parent, std::move(devices)), log_(log) {}

  void setVideoDevice(int index) override {
    note("setVideoDevice");
    TVideoGrabber::setVideoDevice(index);
  }
  bool StartPreview() override { return note("StartPreview"); }
  bool StopPreview() override { return note("StopPreview"); }
  bool StartRecording() override {
    recording = !startFails;
    return note("StartRecording") && !startFails;
  }
  bool StopRecording() override {
    recording = false;
    return note("StopRecording");
  }
  bool IsRecording() const override { return recording; }
  bool ClosePlayer() override { return note("ClosePlayer"); }

  bool OpenPlayer() override { return note("OpenPlayer"); }
  bool Stop() override { return note("Stop"); }
  bool StartReencoding() override { return note("StartReencoding"); }
  qint64 PlayerFramePosition() const override { return frame; }
  qint64 PlayerTimePosition() const override { return frame * 10'000'000 / 30; }

  qint64 frame = 0;         // the position the player reports
  bool startFails = false;  // StartRecording fails as with an unwritable folder
  bool recording = false;

  // An engine error that ends the recording (the file could not be written, ...).
  void failRecording(const QString& why) {
    recording = false;
    emit OnError(why);
  }

  void complete(const QString& file, const TSegmentInfo& measured = {}, bool ok = true) {
    lastRecordingFileName_ = file;
    lastRecordingSegment_ = measured;
    emit OnRecordingCompleted(file, ok);
  }

 private:
  bool note(const char* call) const {
    log_->append(objectName() + u':' + QLatin1String(call));
    return true;
  }
  QStringList* log_;
};
