/*
 * Lazily fills the cached lists. The first video() or audio() call scans both through the
 * DeviceSource; later calls reuse them until refresh().
 */
#include "media/DeviceSource.h"

namespace quorvi::media {

const QVector<VideoDeviceInfo>& DeviceLists::video() {
  if (!scanned_) refresh();
  return video_;
}

const QVector<AudioDeviceInfo>& DeviceLists::audio() {
  if (!scanned_) refresh();
  return audio_;
}

void DeviceLists::refresh() {
  video_ = source_->scanVideo();
  audio_ = source_->scanAudio();
  scanned_ = true;
}

}  // namespace quorvi::media
