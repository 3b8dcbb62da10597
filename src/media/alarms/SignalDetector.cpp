#include "media/alarms/SignalDetector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace quorvi::media {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Pictures are judged at this width: the detectors' figures hardly change, their cost does.
constexpr int kDetectWidth = 160;
// A frame queue this deep means the detector is far behind: drop rather than grow.
constexpr size_t kMaxQueued = 300;
constexpr int64_t kPictureEveryUs = 60000;
constexpr size_t kWakeAfter = 64;
constexpr int kBatchMs = 100;

std::optional<double> metaValue(AVDictionary* meta, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(meta, key, nullptr, 0);
  if (!e) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(e->value, &end);
  if (end == e->value) return std::nullopt;
  return v;
}

int64_t secondsToUs(double s) { return int64_t(std::llround(s * 1e6)); }

double toDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -120.0; }

// One filter chain between a buffer source and a buffer sink.
bool buildChain(FilterGraphPtr& graph, AVFilterContext** src, AVFilterContext** sink, bool video,
                const QString& srcArgs, const QString& chain) {
  graph.reset(avfilter_graph_alloc());
  if (!graph) return false;
  graph->nb_threads = 1;
  const QByteArray args = srcArgs.toUtf8();
  if (avfilter_graph_create_filter(src, avfilter_get_by_name(video ? "buffer" : "abuffer"), "in",
                                   args.constData(), nullptr, graph.get()) < 0)
    return false;
  if (avfilter_graph_create_filter(sink, avfilter_get_by_name(video ? "buffersink" : "abuffersink"),
                                   "out", nullptr, nullptr, graph.get()) < 0)
    return false;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = *src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = *sink;
  const QByteArray desc = chain.toUtf8();
  int r = avfilter_graph_parse_ptr(graph.get(), desc.constData(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (r >= 0) r = avfilter_graph_config(graph.get(), nullptr);
  return r >= 0;
}

// Some decoders leave the channel order unset; the loudness filter needs one.
void settleLayout(AVFrame* f) {
  if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
  const int channels = f->ch_layout.nb_channels;
  av_channel_layout_uninit(&f->ch_layout);
  av_channel_layout_default(&f->ch_layout, channels);
}

QString audioSourceArgs(AVFrame* f) {
  settleLayout(f);
  char layout[128] = {};
  av_channel_layout_describe(&f->ch_layout, layout, sizeof layout);
  return QStringLiteral("time_base=1/1000000:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
      .arg(f->sample_rate)
      .arg(QLatin1String(av_get_sample_fmt_name(AVSampleFormat(f->format))))
      .arg(QLatin1String(layout));
}

// The largest sample of any channel, 0..1.
double samplePeak(const AVFrame* f) {
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int channels = f->ch_layout.nb_channels;
  const int planes = planar ? channels : 1;
  const int count = planar ? f->nb_samples : f->nb_samples * channels;
  double peak = 0;
  for (int p = 0; p < planes; ++p) {
    const uint8_t* data = f->extended_data[p];
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_S16: {
        int m = 0;
        for (int i = 0; i < count; ++i)
          m = std::max(m, std::abs(int(reinterpret_cast<const int16_t*>(data)[i])));
        peak = std::max(peak, m / 32768.0);
        break;
      }
      case AV_SAMPLE_FMT_S32:
        for (int i = 0; i < count; ++i)
          peak =
              std::max(peak, std::fabs(reinterpret_cast<const int32_t*>(data)[i] / 2147483648.0));
        break;
      case AV_SAMPLE_FMT_FLT:
        for (int i = 0; i < count; ++i)
          peak = std::max(peak, double(std::fabs(reinterpret_cast<const float*>(data)[i])));
        break;
      case AV_SAMPLE_FMT_DBL:
        for (int i = 0; i < count; ++i)
          peak = std::max(peak, std::fabs(reinterpret_cast<const double*>(data)[i]));
        break;
      default:
        return 1.0;  // unknown: let the true-peak measure look
    }
  }
  return peak;
}

QString num(double v) { return QString::number(v, 'f', 4); }

// The highest true peak of a stream, found the way ebur128 finds it: each frame oversampled to
// 192 kHz by libswresample, the largest sample of any channel. ebur128 tells its peak only with
// each whole 100-ms block, so what follows a file's last whole block never reaches its
// metadata; its own summary (what ffmpeg prints) counts it.
class TruePeakMeter {
 public:
  // f: packed doubles, as ebur128 passes its sound on.
  bool feed(const AVFrame* f) {
    if (!swr_ && !open(f)) return false;
    const int channels = f->ch_layout.nb_channels;
    const int room = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (room < 0) return false;
    buffer_.resize(size_t(std::max(room, 1)) * size_t(channels));
    auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
    const int n = swr_convert(swr_.get(), &out, room, const_cast<const uint8_t**>(f->extended_data),
                              f->nb_samples);
    if (n < 0) return false;
    for (size_t i = 0; i < size_t(n) * size_t(channels); ++i)
      peak_ = std::max(peak_, std::fabs(buffer_[i]));
    return true;
  }
  double peakDb() const { return toDb(peak_); }

 private:
  bool open(const AVFrame* f) {
    SwrContext* raw = nullptr;
    AVChannelLayout layout{};
    if (av_channel_layout_copy(&layout, &f->ch_layout) < 0) return false;
    const int r = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_DBL, 192000, &layout,
                                      AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (r < 0) return false;
    swr_.reset(raw);
    return swr_init(raw) >= 0;
  }
  SwrPtr swr_;
  std::vector<double> buffer_;
  double peak_ = 0;
};

// ebur128 writes a summary at info level whenever its graph ends (every measured segment):
// FFmpeg's own log keeps warnings and errors only.
void quietFfmpegInfo() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
  });
}

}  // namespace

SignalDetector::SignalDetector(const AlarmSettings& settings, AlarmFn onAlarm)
    : s_(settings), onAlarm_(std::move(onAlarm)) {
  quietFfmpegInfo();
}

SignalDetector::~SignalDetector() = default;

namespace {

// The luma of a picture, taking every step-th sample of every step-th row: what black and
// frozen are judged on, at a fraction of a scaler's cost. Null for pictures without an 8-bit
// luma plane or packed 4:2:2 (those go through the scaler).
FramePtr reducedLuma(const AVFrame* f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
  if (!d) return nullptr;
  const bool packed = f->format == AV_PIX_FMT_YUYV422;
  const bool planar = !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) &&
                      d->nb_components >= 1 && d->comp[0].plane == 0 && d->comp[0].step == 1 &&
                      d->comp[0].depth == 8 && d->comp[0].offset == 0;
  if (!packed && !planar) return nullptr;
  const int step = std::max(1, f->width / kDetectWidth);
  FramePtr out = makeFrame();
  out->format = AV_PIX_FMT_GRAY8;
  out->width = std::max(1, f->width / step);
  out->height = std::max(1, f->height / step);
  if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
  const int sampleStep = packed ? 2 * step : step;
  for (int y = 0; y < out->height; ++y) {
    const uint8_t* src = f->data[0] + int64_t(y) * step * f->linesize[0];
    uint8_t* dst = out->data[0] + int64_t(y) * out->linesize[0];
    for (int x = 0; x < out->width; ++x) dst[x] = src[x * sampleStep];
  }
  return out;
}

}  // namespace

bool SignalDetector::buildVideo(const AVFrame* f) {
  const QString key = QStringLiteral("%1x%2/%3").arg(f->width).arg(f->height).arg(f->format);
  if (video_.key == key && video_.graph) return true;
  video_ = {};
  const QString src =
      QStringLiteral("video_size=%1x%2:pix_fmt=%3:time_base=1/1000000:pixel_aspect=1/1")
          .arg(f->width)
          .arg(f->height)
          .arg(f->format);
  const QString detectors =
      QStringLiteral("blackdetect=d=0:pic_th=%1:pix_th=%2,freezedetect=n=%3dB:d=%4")
          .arg(num(s_.blackPicturePercent / 100.0), num(s_.blackLumaPercent / 100.0),
               num(s_.frozenNoiseDb), num(s_.frozenSeconds));
  const QString chain =
      f->format == AV_PIX_FMT_GRAY8
          ? detectors
          : QStringLiteral("scale=%1:-2:flags=fast_bilinear,format=yuv420p,").arg(kDetectWidth) +
                detectors;
  if (!buildChain(video_.graph, &video_.src, &video_.sink, true, src, chain)) {
    video_ = {};
    return false;
  }
  video_.key = key;
  return true;
}

bool SignalDetector::buildAudio(Graph& g, AVFrame* f, const QString& chain) {
  const QString src = audioSourceArgs(f);
  if (g.key == src && g.graph) return true;
  g = {};
  if (!buildChain(g.graph, &g.src, &g.sink, false, src, chain)) {
    g = {};
    return false;
  }
  g.key = src;
  return true;
}

void SignalDetector::video(const AVFrame* frame, int64_t t_us) {
  if (!s_.enabled || broken_ || frame->width <= 0) return;
  // About 15 pictures a second are enough to date black and frozen pictures to 0.1 s.
  if (lastPictureUs_ >= 0 && t_us >= lastPictureUs_ && t_us - lastPictureUs_ < kPictureEveryUs)
    return;
  if (lastPictureUs_ >= 0 && t_us > lastPictureUs_)
    videoPeriodUs_ = std::min<int64_t>(t_us - lastPictureUs_, 200000);
  lastPictureUs_ = t_us;
  FramePtr f = reducedLuma(frame);
  if (!f) f = cloneFrame(frame);
  if (!f) return;
  if (!buildVideo(f.get())) {
    broken_ = true;
    return;
  }
  f->pts = t_us;
  if (av_buffersrc_add_frame(video_.src, f.get()) < 0) return;
  drain(video_, true);
  lastUs_ = std::max(lastUs_, t_us + videoPeriodUs_);
}

void SignalDetector::audio(const AVFrame* frame, int64_t t_us) {
  if (!s_.enabled || broken_ || frame->nb_samples <= 0 || frame->sample_rate <= 0) return;
  FramePtr in = cloneFrame(frame);
  if (!in) return;
  in->pts = t_us;
  // ebur128 regroups the sound in 100-ms frames, keeping only the first one's metadata: the
  // silence detector goes after it so its marks are not lost.
  const QString main = QStringLiteral("ebur128=metadata=1,silencedetect=n=%1dB:d=%2")
                           .arg(num(s_.silenceDbfs), num(s_.silenceSeconds));
  if (!buildAudio(audio_, in.get(), main) ||
      !buildAudio(peak_, in.get(), QStringLiteral("ebur128=metadata=1:peak=true"))) {
    broken_ = true;
    return;
  }
  // True peak needs the sound oversampled four times, the dearest part of the measure. A
  // sample peak 6 dB under the limit leaves no room for an over between samples, so quieter
  // sound skips it (its sample peak is shown meanwhile; the true peak is no lower).
  const double samplePeakDb = toDb(samplePeak(frame));
  {
    std::lock_guard lk(readingMutex_);
    reading_.truePeakDbtp = std::max(reading_.truePeakDbtp, samplePeakDb);
  }
  const bool nearLimit = samplePeakDb > s_.truePeakDbtp - 6.0;
  for (Graph* g : {&audio_, &peak_}) {
    if (g == &peak_ && !nearLimit) continue;
    FramePtr f = cloneFrame(in.get());
    if (!f) return;
    if (av_buffersrc_add_frame(g->src, f.get()) < 0) continue;
    drain(*g, false);
  }
  if (active(AlarmKind::TruePeak) && t_us - lastOverUs_ >= int64_t(s_.loudnessSeconds * 1e6)) {
    end(AlarmKind::TruePeak, lastOverUs_ + 100000);
    peakMax_ = -120;
  }
  lastUs_ = std::max(lastUs_, t_us + int64_t(frame->nb_samples) * 1000000 / frame->sample_rate);
}

void SignalDetector::drain(Graph& g, bool video) {
  FramePtr out = makeFrame();
  const AVRational tb = av_buffersink_get_time_base(g.sink);
  while (g.graph && av_buffersink_get_frame(g.sink, out.get()) >= 0) {
    const int64_t t = av_rescale_q(out->pts, tb, kMicroseconds);
    if (video)
      onVideoMeta(out->metadata, t);
    else if (&g == &audio_)
      onAudioMeta(out->metadata, t);
    else
      onPeakMeta(out->metadata, t);  // may rebuild the peak graph: g is then empty
    av_frame_unref(out.get());
  }
}

void SignalDetector::onVideoMeta(AVDictionary* meta, int64_t t_us) {
  if (const auto v = metaValue(meta, "lavfi.black_start")) blackSince_ = secondsToUs(*v);
  if (const auto v = metaValue(meta, "lavfi.black_end")) {
    if (active(AlarmKind::Black)) end(AlarmKind::Black, secondsToUs(*v));
    blackSince_.reset();
  }
  if (blackSince_ && !active(AlarmKind::Black) &&
      t_us + videoPeriodUs_ - *blackSince_ >= int64_t(s_.blackSeconds * 1e6))
    raise(AlarmKind::Black, *blackSince_);
  // A still black picture is black, not frozen as well.
  if (const auto v = metaValue(meta, "lavfi.freezedetect.freeze_start"); v && !blackSince_)
    raise(AlarmKind::Frozen, secondsToUs(*v));
  if (const auto v = metaValue(meta, "lavfi.freezedetect.freeze_end"))
    if (active(AlarmKind::Frozen)) end(AlarmKind::Frozen, secondsToUs(*v));
}

void SignalDetector::onAudioMeta(AVDictionary* meta, int64_t t_us) {
  if (const auto v = metaValue(meta, "lavfi.silence_start"))
    raise(AlarmKind::Silence, secondsToUs(*v));
  if (const auto v = metaValue(meta, "lavfi.silence_end"))
    if (active(AlarmKind::Silence)) end(AlarmKind::Silence, secondsToUs(*v));

  const auto m = metaValue(meta, "lavfi.r128.M"), s = metaValue(meta, "lavfi.r128.S");
  {
    std::lock_guard lk(readingMutex_);
    if (m) reading_.momentary = *m;
    if (s) reading_.shortTerm = *s;
    if (const auto i = metaValue(meta, "lavfi.r128.I")) reading_.integrated = *i;
    if (const auto lra = metaValue(meta, "lavfi.r128.LRA")) reading_.range = *lra;
    reading_.valid = true;
  }
  if (!m || !s) return;
  // Short-term loudness (3 s) decides; momentary loudness (0.4 s) dates the start and the end,
  // which the 3-s window would blur.
  const double limit = s_.loudnessTarget() + s_.loudnessToleranceLu;
  if (*m > limit) {
    if (!momentaryAboveSince_) momentaryAboveSince_ = t_us;
    lastMomentaryAboveUs_ = t_us;
  } else {
    momentaryAboveSince_.reset();
  }
  if (*s > limit) {
    if (!loudSince_) loudSince_ = momentaryAboveSince_.value_or(t_us);
    loudMax_ = std::max(loudMax_, *s);
    if (!active(AlarmKind::Loudness) && t_us - *loudSince_ >= int64_t(s_.loudnessSeconds * 1e6))
      raise(AlarmKind::Loudness, *loudSince_, loudMax_);
  } else if (loudSince_) {
    if (active(AlarmKind::Loudness))
      end(AlarmKind::Loudness, std::max(*loudSince_, lastMomentaryAboveUs_ - 300000));
    loudSince_.reset();
    loudMax_ = -120;
  }
}

void SignalDetector::onPeakMeta(AVDictionary* meta, int64_t t_us) {
  const auto peak = metaValue(meta, "lavfi.r128.true_peak");
  if (peak) {
    const double db = toDb(*peak);
    {
      std::lock_guard lk(readingMutex_);
      reading_.truePeakDbtp = std::max(reading_.truePeakDbtp, db);
    }
    if (db > s_.truePeakDbtp) {
      peakMax_ = std::max(peakMax_, db);
      if (!active(AlarmKind::TruePeak)) raise(AlarmKind::TruePeak, t_us, db);
      lastOverUs_ = t_us;
      // The filter keeps the highest peak since it began: start it again to see the next one.
      peak_ = {};
    }
  }
}

bool SignalDetector::active(AlarmKind kind) const {
  return std::any_of(open_.begin(), open_.end(), [kind](const Open& o) { return o.kind == kind; });
}

void SignalDetector::raise(AlarmKind kind, int64_t startUs, std::optional<double> value) {
  if (active(kind)) return;
  open_.push_back({kind, startUs});
  if (onAlarm_) onAlarm_(SignalAlarm{kind, true, startUs, -1, value});
}

void SignalDetector::end(AlarmKind kind, int64_t endUs) {
  const auto it =
      std::find_if(open_.begin(), open_.end(), [kind](const Open& o) { return o.kind == kind; });
  if (it == open_.end()) return;
  const int64_t startUs = it->startUs;
  open_.erase(it);
  std::optional<double> value;
  if (kind == AlarmKind::Loudness) value = loudMax_;
  if (kind == AlarmKind::TruePeak) value = peakMax_;
  if (onAlarm_) onAlarm_(SignalAlarm{kind, false, startUs, std::max(startUs, endUs), value});
}

void SignalDetector::finish() {
  if (finished_) return;
  finished_ = true;
  while (!open_.empty()) end(open_.front().kind, lastUs_);
}

LoudnessReading SignalDetector::loudness() const {
  std::lock_guard lk(readingMutex_);
  return reading_;
}

// ---------------------------------------------------------------------------------------------
SignalMonitor::SignalMonitor(const AlarmSettings& settings, SignalDetector::AlarmFn onAlarm)
    : detector_(settings, std::move(onAlarm)), thread_([this] { run(); }) {}

SignalMonitor::~SignalMonitor() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SignalMonitor::pushVideo(const AVFrame* frame, int64_t t_us) { push(frame, t_us, true); }
void SignalMonitor::pushAudio(const AVFrame* frame, int64_t t_us) { push(frame, t_us, false); }

void SignalMonitor::push(const AVFrame* frame, int64_t t_us, bool video) {
  FramePtr ref = cloneFrame(frame);
  if (!ref) return;
  bool wake;
  {
    std::lock_guard lk(m_);
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back({std::move(ref), t_us, video});
    wake = queue_.size() >= kWakeAfter;
  }
  // Waking the thread for every frame costs more than the detectors: it wakes for a batch, or
  // by itself every kBatchMs.
  if (wake) cv_.notify_one();
}

void SignalMonitor::run() {
  for (;;) {
    std::deque<Item> batch;
    bool stopping;
    {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, std::chrono::milliseconds(kBatchMs),
                   [this] { return stop_ || queue_.size() >= kWakeAfter; });
      batch.swap(queue_);
      stopping = stop_;
    }
    for (Item& item : batch) {
      if (item.video)
        detector_.video(item.frame.get(), item.t_us);
      else
        detector_.audio(item.frame.get(), item.t_us);
    }
    if (stopping) break;
  }
  detector_.finish();
}

// ---------------------------------------------------------------------------------------------
std::optional<FileLoudness> measureFileLoudness(const QString& path) {
  quietFfmpegInfo();
  AVFormatContext* raw = nullptr;
  const QByteArray name = path.toUtf8();
  if (avformat_open_input(&raw, name.constData(), nullptr, nullptr) < 0) return std::nullopt;
  InputFormatPtr input(raw);
  // The headers of our own files name the sound's codec: probing the streams would decode
  // pictures as well, which costs more than the whole measure.
  int stream = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (stream < 0 && input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      stream = int(i);
    else
      input->streams[i]->discard = AVDISCARD_ALL;
  }
  if (stream < 0 || input->streams[stream]->codecpar->sample_rate <= 0) {
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
    stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return std::nullopt;
  }
  const AVCodec* codec = avcodec_find_decoder(input->streams[stream]->codecpar->codec_id);
  if (!codec) return std::nullopt;
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0)
    return std::nullopt;

  FilterGraphPtr graph;
  AVFilterContext *src = nullptr, *sink = nullptr;
  std::optional<double> integrated;
  bool measured = false;  // some sound went through
  TruePeakMeter truePeak;
  FramePtr frame = makeFrame(), out = makeFrame();
  PacketPtr packet = makePacket();
  // The integrated loudness changes only with a whole block, so its last value is the file's;
  // the true peak is taken over every sample the filter passes on.
  auto drain = [&] {
    while (av_buffersink_get_frame(sink, out.get()) >= 0) {
      if (const auto i = metaValue(out->metadata, "lavfi.r128.I")) integrated = *i;
      measured = true;
      const bool ok = truePeak.feed(out.get());
      av_frame_unref(out.get());
      if (!ok) return false;
    }
    return true;
  };
  auto feed = [&](AVFrame* f) {
    if (!graph) {
      if (!buildChain(graph, &src, &sink, false, audioSourceArgs(f),
                      QStringLiteral("ebur128=metadata=1")))
        return false;
    }
    settleLayout(f);
    if (f->pts != AV_NOPTS_VALUE)
      f->pts = av_rescale_q(f->pts, input->streams[stream]->time_base, kMicroseconds);
    if (av_buffersrc_add_frame(src, f) < 0) return false;
    return drain();
  };
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0)
      if (!feed(frame.get())) return false;
    return true;
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      avcodec_send_packet(dec.get(), packet.get());
      if (!receive()) return std::nullopt;
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  if (!receive()) return std::nullopt;
  if (graph && av_buffersrc_add_frame(src, nullptr) >= 0 && !drain()) return std::nullopt;
  if (!measured) return std::nullopt;
  // Shorter than one block: ebur128's own figure for too little sound.
  return FileLoudness{integrated.value_or(-70.0), truePeak.peakDb()};
}

}  // namespace quorvi::media
