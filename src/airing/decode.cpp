/*
 * Decodes the sound of a media file with FFmpeg into mono floats at kSampleRate for
 * fingerprinting. decodeSound opens the file, keeps only the best audio stream, sends its packets
 * to the decoder and passes every decoded frame through a MonoResampler, handing each converted
 * block to the sink. At the end it flushes the decoder and then drains the resampler so no
 * buffered samples are lost. MonoResampler builds its converter lazily from the first frame and
 * rebuilds it when the format, rate or channel count changes. The vector overload just collects
 * all blocks.
 */
#include "airing/decode.h"

#include "airing/fingerprint.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quorvi::airing {

namespace {

QString avText(int code) {
  // The buffer is zeroed so it is a terminated string even if av_strerror writes nothing.
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return QString::fromLocal8Bit(buf);
}

// The FFmpeg free functions take a pointer to the pointer, so each deleter passes the address of
// its own copy.
struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

void MonoResampler::Deleter::operator()(SwrContext* s) const { swr_free(&s); }

MonoResampler::MonoResampler() = default;
MonoResampler::~MonoResampler() = default;

bool MonoResampler::convert(const uint8_t* const* data, int samples, int format, int rate,
                            int channels, std::vector<float>& out) {
  // An empty or negative frame appends nothing and counts as success.
  if (samples <= 0) return true;
  if (!swr_ || format != format_ || rate != rate_ || channels != channels_) {
    // The old converter is drained before it is replaced, so samples it still holds reach the
    // output.
    if (swr_) drain(out);
    SwrContext* s = nullptr;
    AVChannelLayout in{}, mono = AV_CHANNEL_LAYOUT_MONO;
    // Only the channel count is used; the input layout is the default one for that many channels.
    av_channel_layout_default(&in, channels);
    const int r = swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &in,
                                      AVSampleFormat(format), rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    // On failure swr_ is reset so the next call tries to build a converter again.
    if (r < 0 || !s || swr_init(s) < 0) {
      swr_free(&s);
      swr_.reset();
      return false;
    }
    swr_.reset(s);
    format_ = format;
    rate_ = rate;
    channels_ = channels;
  }
  // The largest number of output samples this input, plus what is already buffered, can yield.
  const int room = swr_get_out_samples(swr_.get(), samples);
  const size_t at = out.size();
  out.resize(at + size_t(std::max(room, 0)));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  const int made = swr_convert(swr_.get(), &dst, room, const_cast<const uint8_t**>(data), samples);
  // Shrinks to the samples actually made; a negative result appends nothing and returns false.
  out.resize(at + size_t(std::max(made, 0)));
  return made >= 0;
}

void MonoResampler::drain(std::vector<float>& out) {
  if (!swr_) return;
  for (;;) {
    const size_t at = out.size();
    // Drains in chunks of 4096 samples until the converter gives no more.
    out.resize(at + 4096);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    const int made = swr_convert(swr_.get(), &dst, 4096, nullptr, 0);
    out.resize(at + size_t(std::max(made, 0)));
    if (made <= 0) break;
  }
}

bool decodeSound(const QString& path, const std::function<void(const float*, int)>& sink,
                 QString* error) {
  AVFormatContext* raw = nullptr;
  int r = avformat_open_input(&raw, path.toUtf8().constData(), nullptr, nullptr);
  if (r < 0) {
    *error = QStringLiteral("não abre: %1").arg(avText(r));
    return false;
  }
  std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if ((r = avformat_find_stream_info(input.get(), nullptr)) < 0) {
    *error = QStringLiteral("não lê: %1").arg(avText(r));
    return false;
  }
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) {
    *error = QStringLiteral("sem som");
    return false;
  }
  // Other streams are discarded so the demuxer drops their packets instead of returning them.
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (int(i) != stream) input->streams[i]->discard = AVDISCARD_ALL;
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (avcodec_parameters_to_context(dec.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0) {
    *error = QStringLiteral("decodificador de som");
    return false;
  }
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  MonoResampler resampler;
  std::vector<float> block;
  // Takes every frame the decoder has ready; block is reused, and a failed conversion simply
  // yields an empty block, which is skipped.
  auto drainDecoder = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      block.clear();
      resampler.convert(frame->extended_data, frame->nb_samples, frame->format, frame->sample_rate,
                        frame->ch_layout.nb_channels, block);
      if (!block.empty()) sink(block.data(), int(block.size()));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), pkt.get()) >= 0) {
    // Packets of other streams, and packets the decoder refuses, are unreferenced without
    // decoding.
    if (pkt->stream_index == stream && avcodec_send_packet(dec.get(), pkt.get()) >= 0)
      drainDecoder();
    av_packet_unref(pkt.get());
  }
  // A null packet puts the decoder into drain mode so it gives out the frames it still holds.
  avcodec_send_packet(dec.get(), nullptr);
  drainDecoder();
  block.clear();
  // The resampler is drained only after the decoder's last frames have passed through it.
  resampler.drain(block);
  if (!block.empty()) sink(block.data(), int(block.size()));
  return true;
}

bool decodeSound(const QString& path, std::vector<float>* samples, QString* error) {
  samples->clear();
  return decodeSound(
      path, [samples](const float* s, int n) { samples->insert(samples->end(), s, s + n); }, error);
}

}  // namespace quorvi::airing
