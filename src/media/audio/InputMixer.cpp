/*
 * Turns the level, balance and mono settings into gains and applies them to one captured frame.
 * The result goes into a newly allocated frame with the same format, rate and layout. apply()
 * reads the atomic settings once per call through gains() and does no work when the gains come out
 * as unity. Otherwise it dispatches on the packed sample format to the mix template. There, each
 * codec struct converts a sample to a double in -1..1 and converts the scaled value back.
 */
#include "media/audio/InputMixer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvi::media {
namespace {

// Sample codecs to and from -1..1, saturating on the way back.
struct S16 {
  using T = int16_t;
  // Dividing by 32768 maps -32768 to exactly -1.0, while 32767 lands just under 1.0.
  static double in(T v) { return v / 32768.0; }
  // Results beyond the 16-bit range saturate. For example, 1.5 * 32768 = 49152 is written as
  // 32767.
  static T out(double x) { return T(std::clamp(std::lround(x * 32768.0), -32768L, 32767L)); }
};
struct S32 {
  using T = int32_t;
  static double in(T v) { return v / 2147483648.0; }
  static T out(double x) {
    return T(std::clamp<int64_t>(std::llround(x * 2147483648.0), INT32_MIN, INT32_MAX));
  }
};
struct U8 {
  using T = uint8_t;
  // Unsigned 8-bit is offset binary, so 128 is silence: 0 gives -1.0 and 255 gives 127/128.
  static double in(T v) { return (v - 128) / 128.0; }
  static T out(double x) { return T(std::clamp(std::lround(x * 128.0) + 128, 0L, 255L)); }
};
template <typename F>
struct Float {
  using T = F;
  static double in(T v) { return v; }
  // Float samples pass through without clamping, so a gain above 1 can carry them past ±1.
  static T out(double x) { return T(x); }
};

template <typename C>
void mix(const AVFrame* in, AVFrame* out, bool planar, const InputMixer::Gains& g) {
  using T = typename C::T;
  const int channels = in->ch_layout.nb_channels;
  // Returns a reference into either frame. In planar data each channel has its own plane; in
  // packed data channels interleave in plane 0, so sample i of channel ch is at i*channels+ch.
  // Both frames have the input's channel count.
  auto at = [&](const AVFrame* f, int ch, int i) -> T& {
    T* base = reinterpret_cast<T*>(f->extended_data[planar ? ch : 0]);
    return planar ? base[i] : base[i * channels + ch];
  };
  for (int i = 0; i < in->nb_samples; ++i) {
    if (channels >= 2) {
      double l = C::in(at(in, 0, i)), r = C::in(at(in, 1, i));
      // Mono replaces both sides with their average before the side gains are applied, so balance
      // still shifts the mono sound between the two outputs.
      if (g.mono) l = r = (l + r) / 2;
      at(out, 0, i) = C::out(l * g.left);
      at(out, 1, i) = C::out(r * g.right);
    }
    // Channels after the first two get only the level. A single-channel frame starts this loop at
    // 0, so balance and mono do not affect it.
    for (int ch = channels >= 2 ? 2 : 0; ch < channels; ++ch)
      at(out, ch, i) = C::out(C::in(at(in, ch, i)) * g.level);
  }
}

}  // namespace

InputMixer::Gains InputMixer::gains(int level, int balance, bool mono) {
  Gains g;
  level = std::clamp(level, 0, 65535);
  // Level 0 and exact unity both give 1.0, so unity() can recognise them. For example, 65535 gives
  // about 2.0 and 1 gives 1/32768.
  g.level = level == 0 || level == kUnityLevel ? 1.0 : level / double(kUnityLevel);
  // Balance turns the other side down; the centre leaves both as they are.
  balance = std::clamp(balance, -32768, 32767);
  // A positive balance lowers the left side: 16384 gives (32767-16384)/32767, about 0.5, and 32767
  // silences it. A negative balance lowers the right side over 32768, so -32768 silences it.
  const double left = balance > 0 ? (32767 - balance) / 32767.0 : 1.0;
  const double right = balance < 0 ? (32768 + balance) / 32768.0 : 1.0;
  g.left = g.level * left;
  g.right = g.level * right;
  g.mono = mono;
  return g;
}

FramePtr InputMixer::apply(const AVFrame* in) const {
  const Gains g = gains(level_, balance_, mono_);
  // Null tells the caller to use the input as it is. This also covers frames with no samples or no
  // channels.
  if (g.unity() || in->nb_samples <= 0 || in->ch_layout.nb_channels <= 0) return nullptr;
  const auto fmt = AVSampleFormat(in->format);
  FramePtr out = makeFrame();
  out->format = in->format;
  out->nb_samples = in->nb_samples;
  out->sample_rate = in->sample_rate;
  // The buffer is allocated from the copied format, sample count and layout, so mix can index the
  // output exactly like the input.
  if (av_channel_layout_copy(&out->ch_layout, &in->ch_layout) < 0 ||
      av_frame_get_buffer(out.get(), 0) < 0 || av_frame_copy_props(out.get(), in) < 0)
    return nullptr;
  const bool planar = av_sample_fmt_is_planar(fmt);
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_S16:
      mix<S16>(in, out.get(), planar, g);
      break;
    case AV_SAMPLE_FMT_S32:
      mix<S32>(in, out.get(), planar, g);
      break;
    case AV_SAMPLE_FMT_U8:
      mix<U8>(in, out.get(), planar, g);
      break;
    case AV_SAMPLE_FMT_FLT:
      mix<Float<float>>(in, out.get(), planar, g);
      break;
    case AV_SAMPLE_FMT_DBL:
      mix<Float<double>>(in, out.get(), planar, g);
      break;
    default:
      return nullptr;  // formats no capture here delivers pass unchanged
  }
  return out;
}

}  // namespace quorvi::media
