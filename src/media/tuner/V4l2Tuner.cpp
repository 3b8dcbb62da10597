/*
 * Drives a V4L2 analog tuner by opening the device anew for each call and finding a tuner through
 * its inputs. hasTuner, setFrequency and signalPercent each start with openTuner and act only when
 * it reports ok. The descriptor lives in the Opened value for the length of one call.
 */
#include "media/tuner/V4l2Tuner.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "media/FfmpegPtr.h"
#include "media/V4l2Io.h"

namespace quorvi::media {
namespace {

// The ok flag is set only when a tuner index was found and VIDIOC_G_TUNER filled in tuner.
struct Opened {
  UniqueFd fd;
  v4l2_tuner tuner{};
  bool ok = false;
};

Opened openTuner(const QString& path, int input) {
  Opened o;
  if (path.isEmpty()) return o;
  o.fd = UniqueFd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!o.fd.valid()) return o;
  v4l2_input in{};
  in.index = quint32(input);
  int tuner = -1;
  // The tuner behind the requested input wins when that input is a tuner.
  if (input >= 0 && xioctl(o.fd.get(), VIDIOC_ENUMINPUT, &in) == 0 &&
      in.type == V4L2_INPUT_TYPE_TUNER)
    tuner = int(in.tuner);
  // Otherwise inputs are enumerated from 0 until the first tuner input, or until ENUMINPUT fails
  // past the last input.
  for (in.index = 0; tuner < 0 && xioctl(o.fd.get(), VIDIOC_ENUMINPUT, &in) == 0; ++in.index)
    if (in.type == V4L2_INPUT_TYPE_TUNER) tuner = int(in.tuner);
  if (tuner < 0) return o;
  o.tuner.index = quint32(tuner);
  o.ok = xioctl(o.fd.get(), VIDIOC_G_TUNER, &o.tuner) == 0;
  return o;
}

}  // namespace

bool V4l2Tuner::hasTuner(const QString& path, int input) { return openTuner(path, input).ok; }

bool V4l2Tuner::setFrequency(const QString& path, int input, int kHz, QString* error) {
  Opened o = openTuner(path, input);
  if (!o.ok) {
    // The message is written only when the caller passed somewhere to put it.
    if (error) *error = QStringLiteral("%1: sem sintonizador").arg(path);
    return false;
  }
  v4l2_frequency f{};
  f.tuner = o.tuner.index;
  f.type = v4l2_tuner_type(o.tuner.type);
  // Units of 62.5 Hz for fine tuners, else 62.5 kHz.
  f.frequency =
      (o.tuner.capability & V4L2_TUNER_CAP_LOW) ? quint32(kHz) * 16u : quint32(kHz) * 2u / 125u;
  if (xioctl(o.fd.get(), VIDIOC_S_FREQUENCY, &f) < 0) {
    if (error)
      *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  return true;
}

int V4l2Tuner::signalPercent(const QString& path, int input) {
  const Opened o = openTuner(path, input);
  // The signal is scaled from 0..65535 to percent, so 32768 gives 50.
  return o.ok ? int(o.tuner.signal * 100 / 65535) : -1;
}

}  // namespace quorvi::media
