#include "probe.h"

#include <QFile>

#include "media/FfmpegPtr.h"

using namespace quorvi::media;

FileProbe probeFile(const QString& path) {
  FileProbe out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return out;
  InputFormatPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return out;
  out.opened = true;
  out.durationSec = in->duration > 0 ? in->duration / double(AV_TIME_BASE) : 0;
  int audioFrameSize = 0, bytesPerSample = 0, channels = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* p = in->streams[i]->codecpar;
    StreamProbe& s = p->codec_type == AVMEDIA_TYPE_VIDEO ? out.video : out.audio;
    s.present = true;
    s.codec = QString::fromLatin1(avcodec_get_name(p->codec_id));
    s.width = p->width;
    s.height = p->height;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      channels = p->ch_layout.nb_channels;
      bytesPerSample = av_get_bits_per_sample(p->codec_id) / 8;
      // The decoder knows the fixed frame length of a transform codec.
      const AVCodec* dec = avcodec_find_decoder(p->codec_id);
      CodecContextPtr ctx(avcodec_alloc_context3(dec));
      avcodec_parameters_to_context(ctx.get(), p);
      if (avcodec_open2(ctx.get(), dec, nullptr) >= 0) audioFrameSize = ctx->frame_size;
    }
  }
  PacketPtr pkt = makePacket();
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVStream* st = in->streams[pkt->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (out.video.packets == 0) out.video.firstIsKey = pkt->flags & AV_PKT_FLAG_KEY;
      ++out.video.packets;
      const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      out.video.frameIndex << av_rescale_q_rnd(pts, st->time_base, AVRational{1, 30}, AV_ROUND_NEAR_INF);
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (out.audio.packets == 0) {
        out.audio.firstIsKey = pkt->flags & AV_PKT_FLAG_KEY;
        const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        out.audio.firstPts = pts == AV_NOPTS_VALUE
                                 ? 0
                                 : av_rescale_q(pts, st->time_base, AVRational{1, st->codecpar->sample_rate});
      }
      ++out.audio.packets;
      out.audio.samples += bytesPerSample > 0 ? pkt->size / (bytesPerSample * channels) : audioFrameSize;
    }
    av_packet_unref(pkt.get());
  }
  return out;
}
