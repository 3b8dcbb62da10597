/*
 * Builds the lavfi filter chains that the test device renders, and decides which emulated channels
 * carry a station. testPictureGraph returns either one input's chain or all four chains stacked
 * into a 2x2 grid. testInputGraph gives inputs 1 to 3 a fixed pattern. For input 0 it gives a
 * station picture, snow, or the plain pattern when never tuned. The fixed station lists for
 * antenna and cable are the only channels with a nonzero signal.
 */
#include "media/tuner/EmulatedTuner.h"

#include <QFile>
#include <algorithm>

namespace quorvi::media {
namespace {

const QVector<int>& antennaStations() {
  static const QVector<int> s{2, 4, 5, 7, 9, 11, 13};
  return s;
}
const QVector<int>& cableStations() {
  static const QVector<int> s{2, 3, 4, 5, 7, 9, 11, 13, 16, 20, 26, 33, 41, 57};
  return s;
}

// A source filter with the picture's size and rate added to its own options, if any.
QString sized(const char* source, QSize size, int fps) {
  // Example: ("testsrc2", 640x480, 25) gives "testsrc2=size=640x480:rate=25". "color=c=gray"
  // already has options, so ':' joins them: "color=c=gray:size=640x480:rate=25".
  const QLatin1String s(source);
  return QStringLiteral("%1%2size=%3x%4:rate=%5")
      .arg(s, s.contains(QLatin1Char('=')) ? QLatin1String(":") : QLatin1String("="))
      .arg(size.width())
      .arg(size.height())
      .arg(fps);
}

QString fontFile() {
  // Looked up once: without a font the number is still in the code strip.
  static const QString f = [] {
    for (const char* p : {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
      if (QFile::exists(QLatin1String(p))) return QString::fromLatin1(p);
    // An empty name leaves out the drawtext stage.
    return QString();
  }();
  return f;
}

QString stationGraph(int channel, QSize size, int fps) {
  static const char* patterns[] = {"testsrc2",   "smptehdbars", "colorspectrum", "pal100bars",
                                   "rgbtestsrc", "yuvtestsrc",  "testsrc",       "smptebars"};
  // Example: channel 9 gives index 9 % 8 = 1, "smptehdbars".
  QString g = sized(patterns[unsigned(channel) % std::size(patterns)], size, fps);
  // Each channel gets its own tint, for example channel 5 gives 5 * 47 = 235 degrees.
  g += QStringLiteral(",hue=h=%1").arg((channel * 47) % 360);
  // Only the low 8 bits are shown, with the most significant bit at the left. Channel 13
  // (00001101) lights cells 4, 5 and 7.
  for (int bit = 0; bit < 8; ++bit) {
    const bool on = (channel >> (7 - bit)) & 1;
    g += QStringLiteral(",drawbox=x=iw*%1/8:y=0:w=iw/8:h=ih/10:color=%2:t=fill")
             .arg(bit)
             .arg(on ? QLatin1String("white") : QLatin1String("black"));
  }
  if (const QString font = fontFile(); !font.isEmpty())
    g += QStringLiteral(
             ",drawtext=fontfile=%1:text='CANAL %2':fontsize=h/6:fontcolor=white:"
             "box=1:boxcolor=black@0.6:x=(w-tw)/2:y=h-th-h/12")
             .arg(font)
             .arg(channel);
  return g;
}

}  // namespace

int emulatedSignalPercent(int channel, bool cable) {
  // Channels not in the list, including 0 and -1, have no station.
  if (!(cable ? cableStations() : antennaStations()).contains(channel)) return 0;
  // Stations get 60 to 99, for example channel 7 gives 60 + 91 % 40 = 71.
  return 60 + (channel * 13) % 40;
}

QVector<int> emulatedStations(bool cable) { return cable ? cableStations() : antennaStations(); }

QString testInputGraph(int input, QSize size, int fps, const TestPicture& p) {
  static const char* patterns[kTestInputCount] = {"testsrc2", "testsrc", "smptebars", "rgbtestsrc"};
  // The unsigned modulo maps any input into 0..3: 5 gives 1, and -1 gives 3.
  const int i = int(unsigned(input) % kTestInputCount);
  // Inputs 1 to 3 never depend on the tuner, and input 0 shows its plain pattern until tuned.
  if (i != 0 || p.channel == 0) return sized(patterns[i], size, fps);
  if (emulatedSignalPercent(p.channel, p.cable) > 0) return stationGraph(p.channel, size, fps);
  // A tuned channel without a station, such as -1 for outside the plan, shows gray with changing
  // noise.
  return sized("color=c=gray", size, fps) + QStringLiteral(",format=yuv420p,noise=c0s=100:c0f=t+u");
}

QString testPictureGraph(int input, QSize size, int fps, const TestPicture& p) {
  // In mosaic mode the input argument is ignored and all four inputs are shown.
  if (!p.mosaic) return testInputGraph(input, size, fps, p);
  // Quadrants of even size, so 4:2:0 pictures split cleanly.
  const QSize q(std::max(2, size.width() / 2 & ~1), std::max(2, size.height() / 2 & ~1));
  QString g;
  // Each quadrant chain is labelled m0..m3 and given one pixel format so that xstack gets matching
  // inputs.
  for (int i = 0; i < kTestInputCount; ++i)
    g += testInputGraph(i, q, fps, p) + QStringLiteral(",format=yuv420p[m%1];").arg(i);
  g += QStringLiteral("[m0][m1][m2][m3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0");
  // Odd halves leave the grid smaller than asked. For example, 642x481 gives 320x240 quadrants and
  // a 640x480 grid, which is then padded to 642x481.
  if (q * 2 != size) g += QStringLiteral(",pad=%1:%2").arg(size.width()).arg(size.height());
  return g;
}

}  // namespace quorvi::media
