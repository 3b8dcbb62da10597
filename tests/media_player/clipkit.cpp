/*
 * Builds test clips whose pictures show their own frame number as luma, and reads exported files
 * back through libavformat and libavcodec. makeNumberedClip has ffmpeg paint each frame N with 16
 * + 4 * (N mod 50) on the left half and 16 + 4 * (N div 50) on the right half. numberFromLuma and
 * numberFromImage average a box in each half and invert that mapping. readBack demuxes every
 * packet, decodes video to collect picture numbers and decodes audio to count samples, then
 * flushes both decoders.
 */
#include "clipkit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <cmath>

#include "media/FfmpegPtr.h"

using namespace quorvi::media;

namespace clipkit {

// Merged channels put ffmpeg's own messages into *error. A timeout after 120 s, a crash or a
// non-zero exit all count as failure, and "-y" lets the output replace an existing file.
bool runFfmpeg(const QStringList& args, QString* error) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-y"} + args);
  if (!p.waitForFinished(120'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    if (error) *error = QString::fromLocal8Bit(p.readAll()) + p.errorString();
    return false;
  }
  return true;
}

QString makeNumberedClip(const QString& dir, const QString& kind, int seconds, QString* error) {
  const QString path = QDir(dir).filePath(QStringLiteral("numbered_%1s.%2").arg(seconds).arg(kind));
  // The name depends only on seconds and kind, so a clip made earlier in the directory is returned
  // as it is, without running ffmpeg again.
  if (QFile::exists(path)) return path;
  // Worked example for frame 123: the left half gets 16 + 4 * 23 = 108 and the right half gets 16
  // + 4 * 2 = 24. The left value stays within 16 to 212.
  QStringList args{
      "-f",       "lavfi",
      "-i",       "color=c=black:size=320x240:rate=30",
      "-f",       "lavfi",
      "-i",       "sine=frequency=1000:sample_rate=44100",
      "-t",       QString::number(seconds),
      "-vf",      "geq=lum='if(lt(X,W/2),16+4*mod(N,50),16+4*floor(N/50))':cb=128:cr=128",
      "-pix_fmt", "yuv420p"};
  // Any kind other than "asf" takes the MPEG-4 and PCM branch. The container comes from the path's
  // extension.
  if (kind == QLatin1String("asf"))
    args << "-c:v"
         << "wmv2"
         << "-b:v"
         << "800k"
         << "-g"
         << "60"
         << "-c:a"
         << "wmav2";
  else
    args << "-c:v"
         << "mpeg4"
         << "-q:v"
         << "2"
         << "-g"
         << "60"
         << "-c:a"
         << "pcm_s16le";
  args << path;
  return runFfmpeg(args, error) ? path : QString();
}

namespace {

// Averages rows y0 to y1 - 1 and columns x0 to x1 - 1. The stride is the number of bytes per row.
double meanOf(const uint8_t* y, int stride, int x0, int x1, int y0, int y1) {
  double sum = 0;
  for (int r = y0; r < y1; ++r)
    for (int c = x0; c < x1; ++c) sum += y[r * stride + c];
  return sum / double((x1 - x0) * (y1 - y0));
}

// Rounding absorbs up to about 2 levels of codec noise in each half. For example, means 108.7 and
// 23.4 give low 23 and high 2, which is 123.
int numberFromMeans(double left, double right) {
  const int low = int(std::lround((left - 16) / 4)), high = int(std::lround((right - 16) / 4));
  return high * 50 + low;
}

}  // namespace

// Samples the middle half of the rows, and only the inner half of each picture half, away from the
// seam that compression blurs. At 320x240 the boxes are x 40 to 120 and x 200 to 280, over rows 60
// to 180.
int numberFromLuma(const uint8_t* y, int stride, int width, int height) {
  const int y0 = height / 4, y1 = height * 3 / 4;
  return numberFromMeans(meanOf(y, stride, width / 8, width * 3 / 8, y0, y1),
                         meanOf(y, stride, width * 5 / 8, width * 7 / 8, y0, y1));
}

int numberFromImage(const QImage& image) {
  // A null image gives -1, which no frame can show.
  if (image.isNull()) return -1;
  // Grey RGB back to limited-range luma.
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  const int w = grey.width(), h = grey.height();
  const auto luma = [&](int x0, int x1) {
    const double v = meanOf(grey.constBits(), int(grey.bytesPerLine()), x0, x1, h / 4, h * 3 / 4);
    // Grayscale8 is full range 0 to 255, so it is scaled back to 16 to 235 before numberFromMeans
    // applies its mapping.
    return 16 + v * 219.0 / 255.0;
  };
  return numberFromMeans(luma(w / 8, w * 3 / 8), luma(w * 5 / 8, w * 7 / 8));
}

Readback readBack(const QString& path) {
  Readback rb;
  AVFormatContext* raw = nullptr;
  // On any failure to open, the Readback keeps opened false and all its other defaults.
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return rb;
  InputFormatPtr fmt(raw);
  // The owning pointer closes the input on this early return too.
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return rb;
  rb.opened = true;
  rb.container = QString::fromLatin1(fmt->iformat->name);
  if (fmt->duration != AV_NOPTS_VALUE)
    rb.endSec = double(fmt->duration + (fmt->start_time == AV_NOPTS_VALUE ? 0 : fmt->start_time)) /
                AV_TIME_BASE;
  const int v = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int a = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  CodecContextPtr vdec, adec;
  auto openDec = [&](int i) {
    CodecContextPtr c(
        avcodec_alloc_context3(avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id)));
    avcodec_parameters_to_context(c.get(), fmt->streams[i]->codecpar);
    // Lets the decoder read packet times in the stream's own time base.
    c->pkt_timebase = fmt->streams[i]->time_base;
    avcodec_open2(c.get(), c->codec, nullptr);
    return c;
  };
  if (v >= 0) {
    rb.videoCodec = QString::fromLatin1(avcodec_get_name(fmt->streams[v]->codecpar->codec_id));
    rb.width = fmt->streams[v]->codecpar->width;
    rb.height = fmt->streams[v]->codecpar->height;
    if (fmt->streams[v]->duration != AV_NOPTS_VALUE)
      rb.videoDurationSec = fmt->streams[v]->duration * av_q2d(fmt->streams[v]->time_base);
    vdec = openDec(v);
  }
  if (a >= 0) {
    rb.audioCodec = QString::fromLatin1(avcodec_get_name(fmt->streams[a]->codecpar->codec_id));
    rb.sampleRate = fmt->streams[a]->codecpar->sample_rate;
    adec = openDec(a);
  }
  PacketPtr pkt = makePacket();
  FramePtr frame = makeFrame();
  // Pulls every frame the decoder has ready. Video frames update the first and last number, and
  // audio frames add their sample count.
  auto drain = [&](AVCodecContext* c, bool video) {
    while (avcodec_receive_frame(c, frame.get()) == 0) {
      if (video) {
        const int n =
            numberFromLuma(frame->data[0], frame->linesize[0], frame->width, frame->height);
        if (rb.firstNumber < 0) rb.firstNumber = n;
        rb.lastNumber = n;
      } else {
        rb.audioSamples += frame->nb_samples;
      }
    }
  };
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == v) {
      const AVRational tb = fmt->streams[v]->time_base;
      const double t = pkt->pts * av_q2d(tb);
      if (rb.firstVideoSec < 0) rb.firstVideoSec = t;
      // When a packet has no duration, one 30 fps frame is assumed, which is the rate the clips
      // are made at.
      const double d = pkt->duration > 0 ? pkt->duration * av_q2d(tb) : 1.0 / 30;
      rb.lastVideoEndSec = std::max(rb.lastVideoEndSec, t + d);
      ++rb.videoFrames;
      avcodec_send_packet(vdec.get(), pkt.get());
      drain(vdec.get(), true);
    } else if (pkt->stream_index == a) {
      avcodec_send_packet(adec.get(), pkt.get());
      drain(adec.get(), false);
    }
    av_packet_unref(pkt.get());
  }
  if (vdec) {
    // A null packet flushes the decoder, so pictures it still holds back are decoded and the last
    // number is correct.
    avcodec_send_packet(vdec.get(), nullptr);
    drain(vdec.get(), true);
  }
  if (adec) {
    avcodec_send_packet(adec.get(), nullptr);
    drain(adec.get(), false);
  }
  return rb;
}

bool makeClipPair(const QString& dir, int seconds, QString* asf, QString* avi, QString* error) {
  *asf = makeNumberedClip(dir, "asf", seconds, error);
  // If the asf clip fails, the avi clip is not attempted, and *error holds the failure.
  if (asf->isEmpty()) return false;
  *avi = makeNumberedClip(dir, "avi", seconds, error);
  return !avi->isEmpty();
}

}  // namespace clipkit
