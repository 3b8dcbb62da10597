#include "media/tuner/TunerControl.h"

#include "core/tvfrequencies.h"
#include "media/tuner/V4l2Tuner.h"

namespace quorvi::media {
namespace {

// Time a tuner needs to lock before its signal means anything.
constexpr int kHardwareDwellMs = 150;
constexpr int kEmulatedDwellMs = 15;
// A V4L2 signal at or above this share of full scale counts as a station.
constexpr int kStationPercent = 30;

}  // namespace

TunerControl::TunerControl(QObject* parent) : QObject(parent) {
  scanTimer_.setSingleShot(true);
  connect(&scanTimer_, &QTimer::timeout, this, &TunerControl::scanStep);
}

void TunerControl::setDevice(const VideoDeviceInfo& device, int input) {
  isTest_ = device.isTest;
  path_ = device.path;
  input_ = input;
  tune(tuned_);
}

void TunerControl::setCountryCode(int code) {
  country_ = code;
  tune(channel_);
}

void TunerControl::setChannel(int channel) {
  channel_ = channel;
  if (!scanning()) tune(channel);
}

void TunerControl::setCable(bool cable) {
  cable_ = cable;
  if (!scanning()) tune(channel_);
}

void TunerControl::setMosaic(bool on) {
  mosaic_ = on;
  publishPicture();
}

void TunerControl::setCycleInputs(bool on) {
  cycle_ = on;
  publishPicture();
}

bool TunerControl::hasTuner() const { return isTest_ || V4l2Tuner::hasTuner(path_, input_); }

int TunerControl::frequencyKHz() const {
  return tvVideoCarrierKHz(tuned_, cable_ ? TvBand::Cable : TvBand::Broadcast, country_);
}

int TunerControl::signalPercent() const {
  if (frequencyKHz() == 0) return 0;
  if (isTest_) return emulatedSignalPercent(tuned_, cable_);
  return std::max(0, V4l2Tuner::signalPercent(path_, input_));
}

void TunerControl::tune(int channel) {
  tuned_ = channel;
  if (isTest_) {
    publishPicture();
    return;
  }
  // Channels outside the plan (0 = never set) leave the tuner where it is.
  if (const int kHz = frequencyKHz(); kHz > 0) V4l2Tuner::setFrequency(path_, input_, kHz, nullptr);
}

void TunerControl::publishPicture() {
  TestPicture p;
  // Outside the plan there is no station: snow, like a real set.
  p.channel = tuned_ <= 0 ? 0 : frequencyKHz() > 0 ? tuned_ : -1;
  p.cable = cable_;
  p.mosaic = mosaic_;
  p.cycleInputs = cycle_;
  picture_->set(p);
}

bool TunerControl::startScan() {
  if (scanning() || !hasTuner()) return false;
  const TvChannelRange r = tvChannelRange(cable_ ? TvBand::Cable : TvBand::Broadcast, country_);
  if (r.last < r.first) return false;
  found_.clear();
  scanNext_ = r.first;
  scanLast_ = r.last;
  tune(scanNext_);
  scanTimer_.start(isTest_ ? kEmulatedDwellMs : kHardwareDwellMs);
  return true;
}

bool TunerControl::stopScan() {
  if (!scanning()) return false;
  endScan();
  return true;
}

void TunerControl::scanStep() {
  const int channel = scanNext_;
  const int percent = signalPercent();
  const bool station = isTest_ ? percent > 0 : percent >= kStationPercent;
  if (station) found_.push_back(channel);
  emit scanProgress(channel, station);
  if (channel >= scanLast_) {
    endScan();
    return;
  }
  scanNext_ = channel + 1;
  tune(scanNext_);
  scanTimer_.start(isTest_ ? kEmulatedDwellMs : kHardwareDwellMs);
}

void TunerControl::endScan() {
  scanTimer_.stop();
  scanNext_ = 0;
  tune(channel_);  // back to the operator's channel
  emit scanFinished();
}

}  // namespace quorvi::media
