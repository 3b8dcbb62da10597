/*
 * Builds the device lists a grabber offers. Video entries come from opening each /dev/video* node
 * and asking it through V4L2 ioctls for its capture capability, inputs, pixel formats, frame sizes
 * and standards. Audio entries come from the sound server through libavdevice, and from
 * /proc/asound/pcm only when the server yields none. Each list ends with the fixed test device, so
 * neither list is ever empty. Nothing is cached: every call probes the machine again.
 */
#include "media/DeviceCatalog.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>

#include "media/FfmpegPtr.h"
#include "media/V4l2Io.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

namespace quorvi::media {
namespace {

// Two formats get the same names the test device lists. Any other fourcc is spelled out from its
// four bytes, lowest byte first, and trimmed so that padding spaces in a short code drop out.
QString fourccText(quint32 f) {
  switch (f) {
    case V4L2_PIX_FMT_YUYV:
      return QStringLiteral("YUY2");
    case V4L2_PIX_FMT_YUV420:
      return QStringLiteral("I420");
    default:
      break;
  }
  QString s;
  for (int i = 0; i < 4; ++i) s += QChar(char((f >> (8 * i)) & 0xff));
  return s.trimmed();
}

// Kernel name fields are fixed-size arrays that need not end in a null byte. qstrnlen stops at the
// first null or at n, so a completely full field is still read without running past it.
QString cText(const __u8* s, size_t n) {
  return QString::fromUtf8(reinterpret_cast<const char*>(s),
                           int(qstrnlen(reinterpret_cast<const char*>(s), n)));
}

// Enumeration ends when the ioctl fails for an index past the last entry. A size is added only if
// it is new, so sizes shared by several pixel formats appear once in the list.
void addSizes(int fd, quint32 pixfmt, QVector<QSize>& sizes) {
  static const QSize common[] = {{320, 240}, {640, 480},  {720, 480},
                                 {720, 576}, {1280, 720}, {1920, 1080}};
  v4l2_frmsizeenum fs{};
  fs.pixel_format = pixfmt;
  for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
    if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      QSize s(int(fs.discrete.width), int(fs.discrete.height));
      if (!sizes.contains(s)) sizes.push_back(s);
    } else {
      // Stepwise or continuous ranges: offer the usual broadcast sizes that fit.
      for (QSize s : common)
        if (quint32(s.width()) >= fs.stepwise.min_width &&
            quint32(s.width()) <= fs.stepwise.max_width &&
            quint32(s.height()) >= fs.stepwise.min_height &&
            quint32(s.height()) <= fs.stepwise.max_height && !sizes.contains(s))
          sizes.push_back(s);
      // A stepwise or continuous answer describes every size in one entry, so enumeration stops
      // after that entry.
      break;
    }
  }
}

// Returns false for a node that cannot be opened or queried, or that does not capture video. info
// is written only after the capture check passes. UniqueFd closes the node on every return.
bool scanV4l2(const QString& path, VideoDeviceInfo& info) {
  UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  v4l2_capability cap{};
  if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0) return false;
  // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node rather than the
  // whole device behind it, which may own several nodes.
  const quint32 caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return false;
  info.path = path;
  info.name = cText(cap.card, sizeof cap.card);
  // A driver that reports an empty card name is listed under its node path instead.
  if (info.name.isEmpty()) info.name = path;

  v4l2_input in{};
  for (in.index = 0; xioctl(fd.get(), VIDIOC_ENUMINPUT, &in) == 0; ++in.index)
    info.inputs << cText(in.name, sizeof in.name);

  v4l2_fmtdesc fd_desc{};
  fd_desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fd_desc.index = 0; xioctl(fd.get(), VIDIOC_ENUM_FMT, &fd_desc) == 0; ++fd_desc.index) {
    info.subtypes << fourccText(fd_desc.pixelformat);
    addSizes(fd.get(), fd_desc.pixelformat, info.sizes);
  }
  // Sorted by pixel count, smallest first: 640x480 (307200 pixels) comes before 1280x720 (921600).
  // std::sort is not stable, so sizes with equal areas have no fixed order.
  std::sort(info.sizes.begin(), info.sizes.end(),
            [](QSize a, QSize b) { return a.width() * a.height() < b.width() * b.height(); });

  v4l2_standard st{};
  for (st.index = 0; xioctl(fd.get(), VIDIOC_ENUMSTD, &st) == 0; ++st.index)
    info.standards << cText(st.name, sizeof st.name);
  return true;
}

// Looks for a server without connecting to it. A non-empty PULSE_SERVER counts as reachable.
// Otherwise the native socket must exist under XDG_RUNTIME_DIR, or under /run/user/<uid> when that
// variable is empty.
bool pulseServerReachable() {
  if (!qEnvironmentVariableIsEmpty("PULSE_SERVER")) return true;
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) runtime = QStringLiteral("/run/user/%1").arg(::getuid());
  return QFile::exists(runtime + QStringLiteral("/pulse/native"));
}

void scanPulse(QVector<AudioDeviceInfo>& out) {
  if (!pulseServerReachable()) return;  // the client library would otherwise try to spawn one
  avdevice_register_all();
  const AVInputFormat* fmt = av_find_input_format("pulse");
  if (!fmt) return;
  AVDeviceInfoList* list = nullptr;
  if (avdevice_list_input_sources(fmt, nullptr, nullptr, &list) >= 0 && list) {
    for (int i = 0; i < list->nb_devices; ++i) {
      const AVDeviceInfo* d = list->devices[i];
      const QString name = QString::fromUtf8(d->device_name);
      if (name.endsWith(QLatin1String(".monitor"))) continue;  // loopbacks of outputs
      AudioDeviceInfo a;
      // The description is used as the shown name when one exists. The raw device name always
      // becomes the url handed to libavdevice.
      a.name = QString::fromUtf8(d->device_description ? d->device_description : d->device_name);
      a.format = QStringLiteral("pulse");
      a.url = name;
      a.inputs << QStringLiteral("Padrão");
      out.push_back(a);
    }
  }
  // Reached whether or not the listing succeeded.
  avdevice_free_list_devices(&list);
}

void scanAlsa(QVector<AudioDeviceInfo>& out) {
  QFile f(QStringLiteral("/proc/asound/pcm"));
  if (!f.open(QIODevice::ReadOnly)) return;
  // Parses lines of the form "card-device: id : name : ... capture ...". Group 1 is the card,
  // group 2 the device and group 3 the name. Lines without "capture" do not match and are skipped.
  static const QRegularExpression line(QStringLiteral("^(\\d+)-(\\d+): [^:]*: ([^:]*) :.*capture"));
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const auto m = line.match(QString::fromUtf8(raw));
    if (!m.hasMatch()) continue;
    AudioDeviceInfo a;
    a.name = m.captured(3).trimmed();
    a.format = QStringLiteral("alsa");
    // toInt drops leading zeros, so a line starting "01-02:" becomes "hw:1,2".
    a.url = QStringLiteral("hw:%1,%2").arg(m.captured(1).toInt()).arg(m.captured(2).toInt());
    a.inputs << QStringLiteral("Padrão");
    out.push_back(a);
  }
}

}  // namespace

// Fixed lists for the built-in generator. path stays empty, which tells it apart from a V4L2 node.
VideoDeviceInfo DeviceCatalog::testVideoDevice() {
  VideoDeviceInfo t;
  t.name = kTestDeviceName;
  t.isTest = true;
  t.inputs = {QStringLiteral("Entrada 1"), QStringLiteral("Entrada 2"), QStringLiteral("Entrada 3"),
              QStringLiteral("Entrada 4")};
  t.sizes = {{320, 240}, {640, 480}, {720, 480}, {1280, 720}};
  t.subtypes = {QStringLiteral("I420"), QStringLiteral("YUY2")};
  t.standards = {QStringLiteral("NTSC_M"), QStringLiteral("PAL_M"), QStringLiteral("PAL_N")};
  return t;
}

AudioDeviceInfo DeviceCatalog::testAudioDevice() {
  AudioDeviceInfo t;
  t.name = kTestDeviceName;
  t.isTest = true;
  // The first tone, the default, sits at the EBU R128 target (-23 LUFS); the others are 9 LU
  // louder (see testAudioGraph).
  t.inputs = {QStringLiteral("Tom de referência -23 LUFS"), QStringLiteral("Tom 440 Hz -15 LUFS"),
              QStringLiteral("Tom 1 kHz -14 LUFS")};
  return t;
}

QVector<VideoDeviceInfo> DeviceCatalog::videoDevices() {
  QVector<VideoDeviceInfo> out;
  QStringList nodes =
      QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System);
  // Sorts by the number after "video" (mid(5)), so video2 comes before video10; a plain text sort
  // would reverse them.
  std::sort(nodes.begin(), nodes.end(),
            [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
  for (const QString& n : nodes) {
    VideoDeviceInfo info;
    if (scanV4l2(QStringLiteral("/dev/") + n, info)) out.push_back(info);
  }
  out.push_back(testVideoDevice());
  return out;
}

QVector<AudioDeviceInfo> DeviceCatalog::audioDevices() {
  QVector<AudioDeviceInfo> out;
  scanPulse(out);
  // ALSA cards are read only when the sound server listed nothing.
  if (out.isEmpty()) scanAlsa(out);
  out.push_back(testAudioDevice());
  return out;
}

}  // namespace quorvi::media
