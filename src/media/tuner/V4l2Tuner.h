#pragma once

#include <QString>

namespace quorvi::media {

// The analog tuner of a V4L2 device, driven through a descriptor of its own beside the capture.
// The tuner is the one behind `input` when that input is a tuner, else the device's first.
struct V4l2Tuner {
  static bool hasTuner(const QString& path, int input);
  static bool setFrequency(const QString& path, int input, int kHz, QString* error);
  // 0..100, or -1 when the device has no tuner.
  static int signalPercent(const QString& path, int input);
};

}  // namespace quorvi::media
