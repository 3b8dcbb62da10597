#include "live_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <cstring>

#include "media/FfmpegPtr.h"

using namespace quorvi::media;

namespace {

struct Deadline {
  QElapsedTimer clock;
  qint64 limitMs = 0;
  static int check(void* opaque) {
    auto* d = static_cast<Deadline*>(opaque);
    return d->clock.elapsed() > d->limitMs ? 1 : 0;
  }
};

CodecContextPtr openDecoder(const AVStream* st) {
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) return nullptr;
  CodecContextPtr c(avcodec_alloc_context3(dec));
  avcodec_parameters_to_context(c.get(), st->codecpar);
  if (avcodec_open2(c.get(), dec, nullptr) < 0) return nullptr;
  return c;
}

}  // namespace

LiveRead readLive(const QString& url, double seconds, int openTimeoutMs) {
  LiveRead out;
  Deadline deadline;
  deadline.clock.start();
  deadline.limitMs = openTimeoutMs;
  AVFormatContext* raw = avformat_alloc_context();
  raw->interrupt_callback = {&Deadline::check, &deadline};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "analyzeduration", "2000000", 0);
  int r = avformat_open_input(&raw, url.toUtf8().constData(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    out.error = avErrorText(r);
    return out;
  }
  InputFormatPtr in(raw);
  if ((r = avformat_find_stream_info(in.get(), nullptr)) < 0) {
    out.error = avErrorText(r);
    return out;
  }
  out.opened = true;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  CodecContextPtr vdec, adec;
  if (vi >= 0) {
    out.videoCodec = QString::fromLatin1(avcodec_get_name(in->streams[vi]->codecpar->codec_id));
    vdec = openDecoder(in->streams[vi]);
  }
  if (ai >= 0) {
    out.audioCodec = QString::fromLatin1(avcodec_get_name(in->streams[ai]->codecpar->codec_id));
    adec = openDecoder(in->streams[ai]);
  }
  // Reading time starts now; the header may have taken a while.
  deadline.limitMs = deadline.clock.elapsed() + qint64(seconds * 1000);
  PacketPtr pkt = makePacket();
  FramePtr frame = makeFrame();
  bool firstVideo = true;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    AVCodecContext* dec = pkt->stream_index == vi   ? vdec.get()
                          : pkt->stream_index == ai ? adec.get()
                                                    : nullptr;
    if (pkt->stream_index == vi && firstVideo) {
      firstVideo = false;
      out.firstVideoIsKey = pkt->flags & AV_PKT_FLAG_KEY;
    }
    if (dec && avcodec_send_packet(dec, pkt.get()) >= 0) {
      while (avcodec_receive_frame(dec, frame.get()) >= 0) {
        if (dec == vdec.get())
          ++out.videoFrames;
        else
          out.audioSamples += frame->nb_samples;
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(pkt.get());
  }
  return out;
}

QVector<QImage> decodePictures(const QString& path, const QVector<int>& indices) {
  QVector<QImage> out(indices.size());
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return out;
  InputFormatPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return out;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return out;
  CodecContextPtr dec = openDecoder(in->streams[vi]);
  if (!dec) return out;
  SwsPtr sws;
  PacketPtr pkt = makePacket();
  FramePtr frame = makeFrame();
  int n = 0;
  auto take = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      const int at = int(indices.indexOf(n++));
      if (at >= 0) {
        sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                       AVPixelFormat(frame->format), frame->width, frame->height,
                                       AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
        QImage img(frame->width, frame->height, QImage::Format_RGB32);
        uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
        int stride[4] = {int(img.bytesPerLine()), 0, 0, 0};
        sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, stride);
        out[at] = img;
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dec.get(), pkt.get()) >= 0) take();
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  take();
  return out;
}

int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int connectLoopback(int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendGet(int fd) {
  static const char request[] =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: quorvi-test\r\n\r\n";
  return ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1);
}

int readStatus(int fd, int timeoutMs) {
  std::string line;
  QElapsedTimer clock;
  clock.start();
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int left = int(timeoutMs - clock.elapsed());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return -1;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return -1;
    line += c;
  }
  // "HTTP/1.x NNN reason"
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return -1;
  return std::atoi(line.c_str() + 9);
}

int64_t drain(int fd, int timeoutMs) {
  int64_t total = 0;
  QElapsedTimer clock;
  clock.start();
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int left = int(timeoutMs - clock.elapsed());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return total;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += n;
  }
}
