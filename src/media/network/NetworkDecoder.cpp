/*
 * Decodes a network source's packets on a thread of its own, for the live picture, the level
 * meters and the signal monitor. The reader thread calls configure, pushVideo, pushAudio and
 * reset. These only queue items under m_ and wake the thread; run takes the items in order, and
 * apply opens or drops decoders, swaps the monitor, or decodes. Video is thinned before it is
 * queued: to key frames when there is no preview box or more than kBehind pictures wait, and not
 * at all past kMaxVideo until a key frame is accepted. Pictures are scaled into a pooled image
 * only while the events side still wants one.
 */
#include "media/network/NetworkDecoder.h"

#include <cmath>

#include "media/network/NetworkSource.h"

namespace quorvi::media {

namespace {

constexpr int kMaxVideo = 250;  // ~10 s of pictures, or minutes of key frames
constexpr int kMaxAudio = 500;
constexpr int kBehind = 50;  // more pictures waiting than this: key frames only until caught up

// Gives the peak absolute sample of one channel in this frame, clamped to 0..1. A mono frame
// answers channel 1 with channel 0, and an unsupported sample format gives 0.
float channelPeak(const AVFrame* f, int ch) {
  const int channels = f->ch_layout.nb_channels;
  if (ch >= channels) ch = channels - 1;
  if (ch < 0) return 0.f;
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  // Planar formats keep each channel in its own plane. Packed formats interleave the channels, so
  // sample i of channel ch sits at i*channels+ch; for stereo, channel 1 sample 3 is at index 7.
  const uint8_t* base = planar ? f->extended_data[ch] : f->extended_data[0];
  const int step = planar ? 1 : channels;
  const int offset = planar ? 0 : ch;
  float peak = 0.f;
  for (int i = 0; i < f->nb_samples; ++i) {
    const int k = i * step + offset;
    float v = 0.f;
    // av_get_packed_sample_fmt folds each planar format onto its packed one, so one switch reads
    // both layouts.
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_S16:
        // Integer samples are divided by their full range, so -32768 becomes -1.0, a peak of 1.
        v = reinterpret_cast<const int16_t*>(base)[k] / 32768.f;
        break;
      case AV_SAMPLE_FMT_S32:
        v = float(reinterpret_cast<const int32_t*>(base)[k] / 2147483648.0);
        break;
      case AV_SAMPLE_FMT_FLT:
        v = reinterpret_cast<const float*>(base)[k];
        break;
      case AV_SAMPLE_FMT_DBL:
        v = float(reinterpret_cast<const double*>(base)[k]);
        break;
      default:
        return 0.f;
    }
    peak = std::max(peak, std::fabs(v));
  }
  return std::min(peak, 1.f);
}

// Any failure yields null, and the decode functions then do nothing until the next configure.
CodecContextPtr openDecoder(const AVCodecParameters* par, int threads) {
  if (!par) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return nullptr;
  CodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c || avcodec_parameters_to_context(c.get(), par) < 0) return nullptr;
  c->thread_count = threads;
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return nullptr;
  return c;
}

}  // namespace

NetworkDecoder::NetworkDecoder(NetworkEvents* events, int64_t originWallUs)
    : events_(events),
      originWallUs_(originWallUs),
      frame_(makeFrame()),
      thread_([this] { run(); }) {}

// stop_ is set under m_ so the thread cannot miss it between checking its condition and starting
// to wait.
NetworkDecoder::~NetworkDecoder() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void NetworkDecoder::configure(const AVCodecParameters* video, AVRational videoTb,
                               const AVCodecParameters* audio, AVRational audioTb,
                               const AlarmSettings& alarms) {
  // The codec parameters are copied, because the caller's streams may be gone by the time the
  // thread applies this item.
  Item item{Kind::Config, nullptr};
  if (video) {
    item.video.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(item.video.get(), video);
  }
  if (audio) {
    item.audio.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(item.audio.get(), audio);
  }
  item.videoTb = videoTb;
  item.audioTb = audioTb;
  item.alarms = alarms;
  {
    std::lock_guard lk(m_);
    // needKey_ makes pushVideo drop everything up to the next key frame, since the new decoder
    // cannot start in the middle of a group.
    needKey_ = true;
    queue_.push_back(std::move(item));
  }
  cv_.notify_one();
}

void NetworkDecoder::reset() {
  {
    std::lock_guard lk(m_);
    queue_.push_back({Kind::Reset, nullptr});
  }
  cv_.notify_one();
}

void NetworkDecoder::pushVideo(const AVPacket* pkt, int64_t wallUs) {
  const bool key = pkt->flags & AV_PKT_FLAG_KEY;
  {
    std::lock_guard lk(m_);
    // keysOnly applies with no preview box, or with more than kBehind (50) pictures waiting. With
    // 60 waiting, a non-key packet is dropped and a key one is queued.
    const bool keysOnly = previewBox_ == 0 || queuedVideo_ > kBehind;
    if ((!key && (keysOnly || needKey_)) || queuedVideo_ >= kMaxVideo) {
      // A non-key packet dropped under keysOnly is the intended thinning and is not counted. A key
      // frame lost to a full queue, or a packet skipped while waiting for a key frame, is counted.
      if (key || !keysOnly) ++dropped_;
      // A full queue (250 pictures) loses a packet the decoder needed, so the next accepted packet
      // must be a key frame.
      if (queuedVideo_ >= kMaxVideo) needKey_ = true;
      return;
    }
    needKey_ = false;
    PacketPtr ref = makePacket();
    av_packet_ref(ref.get(), pkt);
    ++queuedVideo_;
    queue_.push_back({Kind::Video, std::move(ref), wallUs});
  }
  cv_.notify_one();
}

void NetworkDecoder::pushAudio(const AVPacket* pkt, int64_t wallUs) {
  {
    std::lock_guard lk(m_);
    if (queuedAudio_ >= kMaxAudio) {
      ++dropped_;
      return;
    }
    PacketPtr ref = makePacket();
    av_packet_ref(ref.get(), pkt);
    ++queuedAudio_;
    queue_.push_back({Kind::Audio, std::move(ref), wallUs});
  }
  cv_.notify_one();
}

void NetworkDecoder::setPreviewBox(QSize box) {
  // Width and height are packed into one 64-bit atomic so the decoder thread reads a matching
  // pair. 640x360 gives (640<<32)|360; an invalid or empty size gives 0, which turns the preview
  // off.
  previewBox_ = box.isValid() && !box.isEmpty()
                    ? (uint64_t(uint32_t(box.width())) << 32) | uint32_t(box.height())
                    : 0;
}

float NetworkDecoder::level(int channel) const {
  // Only channels 0 and 1 are kept; any other channel reads 0.
  return channel >= 0 && channel < 2 ? levels_[size_t(channel)].load() : 0.f;
}

LoudnessReading NetworkDecoder::loudness() const {
  std::lock_guard lk(monitorMutex_);
  return monitor_ ? monitor_->loudness() : LoudnessReading{};
}

void NetworkDecoder::run() {
  for (;;) {
    Item item{Kind::Reset, nullptr};
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      // Items still queued at stop are dropped without being applied.
      if (stop_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.kind == Kind::Video) --queuedVideo_;
      if (item.kind == Kind::Audio) --queuedAudio_;
    }
    apply(item);
  }
  // The monitor is taken out under the lock and destroyed after the lock is released, so
  // loudness() callers never wait on its teardown.
  std::unique_ptr<SignalMonitor> ending;
  {
    std::lock_guard lk(monitorMutex_);
    ending.swap(monitor_);
  }
}

void NetworkDecoder::apply(Item& item) {
  switch (item.kind) {
    case Kind::Config: {
      // Every configure replaces both decoders, even when the streams are the same.
      vdec_ = openDecoder(item.video.get(), 1);
      adec_ = openDecoder(item.audio.get(), 1);
      videoTb_ = item.videoTb;
      audioTb_ = item.audioTb;
      std::unique_ptr<SignalMonitor> next;
      if (item.alarms.enabled) {
        const int64_t origin = originWallUs_;
        NetworkEvents* events = events_;
        // The monitor works in times relative to the origin. Its alarms are moved back to
        // wall-clock microseconds before they reach the events; an alarm still open keeps its end
        // at -1.
        next = std::make_unique<SignalMonitor>(item.alarms, [events, origin](const SignalAlarm& a) {
          SignalAlarm wall = a;
          wall.startUs += origin;
          if (wall.endUs >= 0) wall.endUs += origin;
          events->signalAlarm(wall);
        });
      }
      std::unique_ptr<SignalMonitor> old;
      {
        std::lock_guard lk(monitorMutex_);
        // The old monitor is destroyed outside the lock when old leaves scope.
        old = std::exchange(monitor_, std::move(next));
      }
      return;  // the old monitor ends its alarms as it goes
    }
    case Kind::Reset: {
      vdec_.reset();
      adec_.reset();
      // The meters fall to zero on a loss instead of holding the last level.
      levels_[0] = 0.f;
      levels_[1] = 0.f;
      std::unique_ptr<SignalMonitor> old;
      {
        std::lock_guard lk(monitorMutex_);
        old.swap(monitor_);
      }
      return;
    }
    case Kind::Video:
      return decodeVideo(item);
    case Kind::Audio:
      return decodeAudio(item);
  }
}

void NetworkDecoder::decodeVideo(Item& item) {
  if (!vdec_) return;
  // A packet the decoder refuses is skipped. One packet may yield several frames, and each is
  // handled and unreferenced before the next receive reuses frame_.
  if (avcodec_send_packet(vdec_.get(), item.pkt.get()) < 0) return;
  while (avcodec_receive_frame(vdec_.get(), frame_.get()) >= 0) {
    // Decoded in packet order; the picture's own time is near enough for the detectors.
    const int64_t t = item.wallUs - originWallUs_;
    {
      std::lock_guard lk(monitorMutex_);
      if (monitor_) monitor_->pushVideo(frame_.get(), t);
    }
    preview(frame_.get());
    av_frame_unref(frame_.get());
  }
}

void NetworkDecoder::decodeAudio(Item& item) {
  if (!adec_) return;
  if (avcodec_send_packet(adec_.get(), item.pkt.get()) < 0) return;
  while (avcodec_receive_frame(adec_.get(), frame_.get()) >= 0) {
    // The meters show each decoded frame's own peak, not a held maximum.
    levels_[0] = channelPeak(frame_.get(), 0);
    levels_[1] = channelPeak(frame_.get(), 1);
    const int64_t t = item.wallUs - originWallUs_;
    {
      std::lock_guard lk(monitorMutex_);
      if (monitor_) monitor_->pushAudio(frame_.get(), t);
    }
    av_frame_unref(frame_.get());
  }
}

void NetworkDecoder::preview(const AVFrame* frame) {
  // A single atomic load, so the width and height come from the same setPreviewBox call.
  const uint64_t box = previewBox_;
  const int bw = int(box >> 32), bh = int(box & 0xffffffffu);
  if (bw <= 0 || bh <= 0 || frame->width <= 0 || frame->height <= 0) return;
  // The events side declines while its last picture still waits to be shown, and the scaling is
  // then skipped.
  if (!events_->previewWanted()) return;
  // The picture is fitted inside the box with its aspect kept. 1920x1080 in 640x480 gives 640x360.
  // 1440x1080 in 640x360 first gives 640x480, which is too tall, so it becomes 480x360.
  int w = bw, h = int(int64_t(bw) * frame->height / frame->width);
  if (h > bh) {
    h = bh;
    w = int(int64_t(bh) * frame->width / frame->height);
  }
  // Both sides are rounded down to even and kept at least 2.
  w = std::max(2, w & ~1);
  h = std::max(2, h & ~1);
  // The cached context is reused while the source size and format and the target size stay the
  // same.
  sws_.reset(sws_getCachedContext(sws_.release(), frame->width, frame->height,
                                  AVPixelFormat(frame->format), w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr));
  if (!sws_) return;
  // The image comes from a pool keyed by size, and previewFrame receives it by value.
  QImage& img = images_.take(QSize(w, h));
  uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(img.bytesPerLine()), 0, 0, 0};
  sws_scale(sws_.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  events_->previewFrame(img);
}

}  // namespace quorvi::media
