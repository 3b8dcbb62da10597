#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>

#include "media/DeviceSource.h"
#include "media/Grabber.h"
#include "media/network/NetworkSource.h"

// An engine that records the calls made to it, in order, tagged with its name. Its capture never
// starts, and its device lists are fixed: the machine is not looked at.
class FakeGrabber : public quorvi::media::Grabber {
 public:
  FakeGrabber(QStringList* log, std::shared_ptr<quorvi::media::DeviceLists> devices =
                                    std::make_shared<quorvi::media::DeviceLists>(
                                        quorvi::media::FixedDeviceSource::testDeviceOnly()))
      : Grabber(std::move(devices)), log_(log) {}

  void setVideoDevice(int index) override {
    note("setVideoDevice");
    Grabber::setVideoDevice(index);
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
  bool StartReencoding(const TReencodingRequest& request) override {
    reencoding_ = request;
    return note("StartReencoding");
  }
  qint64 PlayerFramePosition() const override { return frame; }
  qint64 PlayerTimePosition() const override { return frame * 10'000'000 / 30; }

  QList<quorvi::media::ProgrammeInfo> NetworkProgrammes() const override { return programmes; }
  // A network stream's tables read, as a real engine reports them.
  void listProgrammes(QList<quorvi::media::ProgrammeInfo> list) {
    programmes = std::move(list);
    emit OnNetworkProgrammes();
  }

  qint64 frame = 0;  // the position the player reports
  QList<quorvi::media::ProgrammeInfo> programmes;
  bool startFails = false;  // StartRecording fails as with an unwritable folder
  bool recording = false;

  // An engine error that ends the recording (the file could not be written, ...).
  void failRecording(const QString& why) {
    recording = false;
    emit OnError(why);
  }

  void complete(const QString& file, const TSegmentInfo& measured = {}, bool ok = true) {
    reportFileCompleted(file, ok, measured);
  }

 private:
  bool note(const char* call) const {
    log_->append(objectName() + u':' + QLatin1String(call));
    return true;
  }
  QStringList* log_;
};

// A control of the window (or any widget) by its name, as the forms name it.
template <typename T = QWidget>
T* ctl(const QWidget& root, const char* name) {
  T* found = root.findChild<T*>(QString::fromLatin1(name));
  if (!found) qFatal("no control %s of type %s", name, T::staticMetaObject.className());
  return found;
}
