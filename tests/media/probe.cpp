/*
 * Opens a recorded file with libavformat and reads every packet once to measure what a player
 * would get. Stream parameters fill the video and audio StreamProbe; the packet loop then notes
 * the first video packet's key flag and each video pts in 1/30-s frames, splits audio packets at
 * time 0, and feeds them to a decoder so samples counts decoded output. A file that cannot be
 * opened or whose stream info cannot be read returns with opened false.
 */
#include "probe.h"

#include <QFile>

#include "media/FfmpegPtr.h"

using namespace quorvi::media;

FileProbe probeFile(const QString& path) {
  FileProbe out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return out;
  InputFormatPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return out;
  out.opened = true;
  // duration is in AV_TIME_BASE units; unknown or zero stays 0.
  out.durationSec = in->duration > 0 ? in->duration / double(AV_TIME_BASE) : 0;
  CodecContextPtr audioDecoder;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* p = in->streams[i]->codecpar;
    // Every stream that is not video is recorded as audio; the last such stream's parameters win.
    StreamProbe& s = p->codec_type == AVMEDIA_TYPE_VIDEO ? out.video : out.audio;
    s.present = true;
    s.codec = QString::fromLatin1(avcodec_get_name(p->codec_id));
    s.width = p->width;
    s.height = p->height;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      const AVCodec* dec = avcodec_find_decoder(p->codec_id);
      audioDecoder.reset(avcodec_alloc_context3(dec));
      avcodec_parameters_to_context(audioDecoder.get(), p);
      // A decoder that cannot open is dropped: packets are still counted, samples stay 0.
      if (avcodec_open2(audioDecoder.get(), dec, nullptr) < 0) audioDecoder.reset();
    }
  }
  // Samples are counted as a player gets them: decoded.
  FramePtr frame = makeFrame();
  auto decode = [&](const AVPacket* pkt) {
    if (!audioDecoder || avcodec_send_packet(audioDecoder.get(), pkt) < 0) return;
    while (avcodec_receive_frame(audioDecoder.get(), frame.get()) >= 0) {
      out.audio.samples += frame->nb_samples;
      av_frame_unref(frame.get());
    }
  };
  PacketPtr pkt = makePacket();
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVStream* st = in->streams[pkt->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (out.video.packets == 0) out.video.firstIsKey = pkt->flags & AV_PKT_FLAG_KEY;
      ++out.video.packets;
      const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      // E.g. pts 3000 in a 1/90000 time base is frame 1.
      out.video.frameIndex << av_rescale_q_rnd(pts, st->time_base, AVRational{1, 30},
                                               AV_ROUND_NEAR_INF);
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      // Rescaled to samples: in a 1/48000 base at 48 kHz, pts 1024 stays 1024; a packet with
      // neither pts nor dts counts as 0.
      const int64_t at =
          pts == AV_NOPTS_VALUE
              ? 0
              : av_rescale_q(pts, st->time_base, AVRational{1, st->codecpar->sample_rate});
      // A packet before time 0 only primes the decoder.
      if (at < 0) {
        ++out.audio.primers;
      } else {
        if (out.audio.packets == 0) out.audio.firstPts = at;
        ++out.audio.packets;
      }
      decode(pkt.get());
    }
    av_packet_unref(pkt.get());
  }
  // A null packet flushes the decoder so the frames it still holds are counted.
  decode(nullptr);
  return out;
}
