#include "media/alarms/SignalDetector.h"

#include <algorithm>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace quorvi::media {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Pictures are judged at this width: the detectors' figures hardly change, their cost does.
constexpr int kDetectWidth = 160;
// A frame queue this deep means the detector is far behind: drop rather than grow.
constexpr size_t kMaxQueued = 300;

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

QString num(double v) { return QString::number(v, 'f', 4); }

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

bool SignalDetector::buildVideo(const AVFrame* f) {
  const QString key = QStringLiteral("%1x%2/%3").arg(f->width).arg(f->height).arg(f->format);
  if (video_.key == key && video_.graph) return true;
  video_ = {};
  const QString src =
      QStringLiteral("video_size=%1x%2:pix_fmt=%3:time_base=1/1000000:pixel_aspect=1/1")
          .arg(f->width)
          .arg(f->height)
          .arg(f->format);
  const QString chain =
      QStringLiteral(
          "scale=%1:-2:flags=fast_bilinear,format=yuv420p,blackdetect=d=0:pic_th=%2:pix_th=%3,"
          "freezedetect=n=%4dB:d=%5")
          .arg(kDetectWidth)
          .arg(num(s_.blackPicturePercent / 100.0), num(s_.blackLumaPercent / 100.0),
               num(s_.frozenNoiseDb), num(s_.frozenSeconds));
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
  if (!buildVideo(frame)) {
    broken_ = true;
    return;
  }
  if (lastUs_ >= 0 && t_us > lastUs_) videoPeriodUs_ = std::min<int64_t>(t_us - lastUs_, 200000);
  FramePtr f = cloneFrame(frame);
  if (!f) return;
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
  for (Graph* g : {&audio_, &peak_}) {
    FramePtr f = cloneFrame(in.get());
    if (!f) return;
    if (av_buffersrc_add_frame(g->src, f.get()) < 0) continue;
    drain(*g, false);
  }
  audioEndUs_ = t_us + int64_t(frame->nb_samples) * 1000000 / frame->sample_rate;
  lastUs_ = std::max(lastUs_, audioEndUs_);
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
  if (const auto v = metaValue(meta, "lavfi.freezedetect.freeze_start")) {
    if (blackSince_)
      freezeDuringBlack_ = true;
    else
      raise(AlarmKind::Frozen, secondsToUs(*v));
  }
  if (const auto v = metaValue(meta, "lavfi.freezedetect.freeze_end")) {
    if (active(AlarmKind::Frozen)) end(AlarmKind::Frozen, secondsToUs(*v));
    freezeDuringBlack_ = false;
  }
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
      return;
    }
  }
  if (active(AlarmKind::TruePeak) && t_us - lastOverUs_ >= int64_t(s_.loudnessSeconds * 1e6)) {
    end(AlarmKind::TruePeak, lastOverUs_ + 100000);
    peakMax_ = -120;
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
  {
    std::lock_guard lk(m_);
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back({std::move(ref), t_us, video});
  }
  cv_.notify_one();
}

void SignalMonitor::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping with nothing left
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.video)
      detector_.video(item.frame.get(), item.t_us);
    else
      detector_.audio(item.frame.get(), item.t_us);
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
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return std::nullopt;
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0)
    return std::nullopt;

  FilterGraphPtr graph;
  AVFilterContext *src = nullptr, *sink = nullptr;
  std::optional<FileLoudness> result;
  FramePtr frame = makeFrame(), out = makeFrame();
  PacketPtr packet = makePacket();
  auto drain = [&] {
    while (av_buffersink_get_frame(sink, out.get()) >= 0) {
      FileLoudness l = result.value_or(FileLoudness{});
      if (const auto i = metaValue(out->metadata, "lavfi.r128.I")) l.integrated = *i;
      if (const auto p = metaValue(out->metadata, "lavfi.r128.true_peak"))
        l.truePeakDbtp = toDb(*p);
      result = l;
      av_frame_unref(out.get());
    }
  };
  auto feed = [&](AVFrame* f) {
    if (!graph) {
      if (!buildChain(graph, &src, &sink, false, audioSourceArgs(f),
                      QStringLiteral("ebur128=metadata=1:peak=true")))
        return false;
    }
    settleLayout(f);
    if (f->pts != AV_NOPTS_VALUE)
      f->pts = av_rescale_q(f->pts, input->streams[stream]->time_base, kMicroseconds);
    if (av_buffersrc_add_frame(src, f) < 0) return false;
    drain();
    return true;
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
  if (graph) {
    if (av_buffersrc_add_frame(src, nullptr) >= 0) drain();  // the last block
  }
  return result;
}

}  // namespace quorvi::media
