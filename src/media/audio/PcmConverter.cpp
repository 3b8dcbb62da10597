/*
 * Converts each frame to interleaved 16-bit PCM at the configured rate and channel count. It uses
 * one resampler, created on the first call from that frame's layout, format and rate; every later
 * frame goes through the same resampler. The resampler keeps samples buffered between calls, so
 * output lengths need not match input lengths.
 */
#include "media/audio/PcmConverter.h"

namespace quorvi::media {

QByteArray PcmConverter::convert(const AVFrame* f) {
  if (!swr_) {
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels_);
    SwrContext* s = nullptr;
    if (swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, rate_,
                            const_cast<AVChannelLayout*>(&f->ch_layout), AVSampleFormat(f->format),
                            f->sample_rate, 0, nullptr) < 0 ||
        swr_init(s) < 0) {
      swr_free(&s);
      return {};
    }
    swr_.reset(s);
  }
  // This is an upper bound that includes samples still buffered in the resampler. The array is
  // sized from it at 2 bytes per sample per channel, then cut to what swr_convert actually
  // produced.
  const int maxOut = swr_get_out_samples(swr_.get(), f->nb_samples);
  if (maxOut <= 0) return {};
  QByteArray pcm(qsizetype(maxOut) * channels_ * 2, Qt::Uninitialized);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data())};
  const int got = swr_convert(swr_.get(), out, maxOut,
                              const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got <= 0) return {};
  pcm.truncate(qsizetype(got) * channels_ * 2);
  return pcm;
}

}  // namespace quorvi::media
