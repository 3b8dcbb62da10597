/*
 * Runs one worker thread that connects to the RTMP address, writes FLV, and on any failed write
 * drops the session and retries after retryMs. The recorder-side calls only clone or reference
 * their input into queue_ under m_, with a cap per kind, and return at once. The worker pops one
 * item at a time and routes it to sendPacket (copying) or to sendVideo/sendAudio (encoding). Each
 * session rebases time so that its first picture, or first key picture when copying, is time 0,
 * and sound follows in samples. Blocking library I/O is bounded by deadlineMs_, which
 * interruptCallback checks along with stop_.
 */
#include "media/stream/RtmpPusher.h"

#include <QUrl>
#include <chrono>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace quorvi::media {
namespace {

constexpr int kMaxQueuedVideo = 60;   // 2 s at 30 fps
constexpr int kMaxQueuedAudio = 120;  // a little more than 2 s of WMA-sized frames
// The bit rate given to the AAC encoder of every encoding session.
constexpr int64_t kAacBitRate = 96000;
// The bound on writing the trailer and closing the connection in disconnect.
constexpr int kCloseTimeoutMs = 1000;

int64_t nowMs() {
  using namespace std::chrono;
  // A steady clock keeps deadlines from jumping when the wall clock is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Holds the state of one connection; destroying it closes the connection.
struct RtmpPusher::Session {
  OutputFormatPtr oc;
  CodecContextPtr venc, aenc;
  SwrPtr swr;
  AudioFifoPtr fifo;
  // Reused for every packet the encoders return.
  PacketPtr pkt = makePacket();
  int videoStream = 0, audioStream = -1;
  int64_t videoBase = -1;         // first picture sent: time 0 of this session
  int64_t audioBase = 0;          // the same moment in samples
  int64_t fifoStart = 0;          // sample number of the fifo's first sample
  int64_t fifoEnd = -1;           // sample number just after its last; -1 when empty and unset
  std::vector<int64_t> copyBase;  // copying: per stream, the time that is 0 in this session
};

RtmpPusher::RtmpPusher(Config config, ErrorFn onError)
    : cfg_(std::move(config)), onError_(std::move(onError)) {
  // The parameters are copied into copied_, in the order of cfg_.copy, and connect builds each
  // copying session's streams from these copies.
  for (const Config::Copied& c : cfg_.copy) {
    copied_.emplace_back(avcodec_parameters_alloc());
    avcodec_parameters_copy(copied_.back().get(), c.par);
  }
}

RtmpPusher::~RtmpPusher() { stop(); }

QString RtmpPusher::withCredentials(const QString& url, const QString& user,
                                    const QString& password) {
  if (user.isEmpty() && password.isEmpty()) return url;
  QUrl u(url);
  if (!u.isValid() || u.host().isEmpty()) return url;
  u.setUserName(user);
  if (!password.isEmpty()) u.setPassword(password);
  return u.toString(QUrl::FullyEncoded);
}

QString RtmpPusher::redacted(const QString& url) {
  QUrl u(url);
  // An address that does not parse is replaced by a fixed text instead of being echoed back. The
  // user name is kept; only the password is removed.
  if (!u.isValid()) return QStringLiteral("(endereço inválido)");
  return u.toDisplayString(QUrl::RemovePassword);
}

void RtmpPusher::start() {
  // Calling start again while the thread runs does nothing. stop_ is cleared so a pusher that was
  // stopped can start again.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void RtmpPusher::stop() {
  if (!thread_.joinable()) return;
  {
    // stop_ is set under m_ so the worker cannot check its wait predicate and then sleep past the
    // notification.
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // After the join, the queue and counters are cleared so leftover items do not count against the
  // caps of a later start.
  accepting_ = false;
  std::lock_guard lk(m_);
  queue_.clear();
  queuedVideo_ = queuedAudio_ = 0;
}

void RtmpPusher::pushVideo(const AVFrame* frame, int64_t frameIndex) {
  if (!accepting_) return;  // disconnected: dropped, not kept for later
  {
    std::lock_guard lk(m_);
    // When 60 pictures are already waiting, the newest one is dropped rather than making the
    // recorder wait.
    if (queuedVideo_ >= kMaxQueuedVideo) return;
    queue_.push_back({cloneFrame(frame), frameIndex, true});
    ++queuedVideo_;
  }
  cv_.notify_one();
}

void RtmpPusher::pushAudio(const AVFrame* frame) {
  // Sound is also ignored when Config::audio is false.
  if (!accepting_ || !cfg_.audio) return;
  {
    std::lock_guard lk(m_);
    if (queuedAudio_ >= kMaxQueuedAudio) return;
    queue_.push_back({cloneFrame(frame), 0, false});
    ++queuedAudio_;
  }
  cv_.notify_one();
}

void RtmpPusher::pushPacket(const AVPacket* pkt, int stream) {
  if (!accepting_ || stream < 0 || stream >= int(cfg_.copy.size())) return;
  // Stream 0 is the picture and counts against the video cap; every other stream counts against
  // the audio cap.
  const bool video = stream == 0;
  {
    std::lock_guard lk(m_);
    if ((video ? queuedVideo_ : queuedAudio_) >= (video ? kMaxQueuedVideo : kMaxQueuedAudio))
      return;
    PacketPtr ref = makePacket();
    if (av_packet_ref(ref.get(), pkt) < 0) return;
    // The packet's stream number travels in index.
    queue_.push_back({nullptr, stream, video, std::move(ref)});
    ++(video ? queuedVideo_ : queuedAudio_);
  }
  cv_.notify_one();
}

// The deadline is an absolute time in milliseconds; 0 means none, because the callback only checks
// deadlines above 0.
void RtmpPusher::armDeadline(int ms) { deadlineMs_ = nowMs() + ms; }

int RtmpPusher::interruptCallback(void* opaque) {
  auto* self = static_cast<RtmpPusher*>(opaque);
  // Returning 1 aborts the blocking library call. A stop aborts at once, except during a clean
  // close, so the trailer can still go out within kCloseTimeoutMs.
  if (self->stop_ && !self->finalClose_) return 1;
  const int64_t deadline = self->deadlineMs_;
  return deadline > 0 && nowMs() > deadline ? 1 : 0;
}

void RtmpPusher::run() {
  const QString where = redacted(cfg_.url);
  // This value is only for messages: retryMs 3000 gives 3, and 500 gives 1.
  const int retrySec = std::max(1, cfg_.retryMs / 1000);
  int64_t nextAttempt = 0;
  bool reported = false;  // one message per outage
  while (!stop_) {
    if (!session_) {
      // nextAttempt starts at 0, so the first connection is tried at once.
      const int64_t wait = nextAttempt - nowMs();
      if (wait > 0) {
        std::unique_lock lk(m_);
        // The wait ends early on stop; continue then rechecks the loop condition.
        cv_.wait_for(lk, std::chrono::milliseconds(wait), [this] { return stop_.load(); });
        continue;
      }
      QString why;
      if (connect(&why)) {
        ++connections_;
        // Clearing reported lets the next outage produce its own message. accepting_ turns on only
        // now, so items pushed during the outage were discarded.
        reported = false;
        accepting_ = true;
      } else {
        session_.reset();
        nextAttempt = nowMs() + cfg_.retryMs;
        if (!reported && !stop_) {
          reported = true;
          onError_(QStringLiteral("Streaming: sem conexão com %1 (%2); nova tentativa a cada %3 s")
                       .arg(where, why)
                       .arg(retrySec));
        }
        continue;
      }
    }
    Item item;
    {
      std::unique_lock lk(m_);
      // The 200 ms timeout makes the loop recheck stop_ even when nothing arrives.
      cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return stop_ || !queue_.empty(); });
      if (stop_ || queue_.empty()) continue;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Counters drop as items are popped, so the caps cover only items still waiting.
      --(item.video ? queuedVideo_ : queuedAudio_);
    }
    QString why;
    if (!(item.pkt     ? sendPacket(item, &why)
          : item.video ? sendVideo(item, &why)
                       : sendAudio(item, &why))) {
      // accepting_ is turned off first so no new items queue. The queue is then cleared, so its
      // items are dropped rather than sent in the next session. The connection closes without a
      // trailer, and the next try comes after retryMs.
      accepting_ = false;
      {
        std::lock_guard lk(m_);
        queue_.clear();
        queuedVideo_ = queuedAudio_ = 0;
      }
      disconnect(false);
      nextAttempt = nowMs() + cfg_.retryMs;
      if (!reported && !stop_) {
        reported = true;
        onError_(QStringLiteral("Streaming: a conexão com %1 caiu (%2); nova tentativa a cada %3 s")
                     .arg(where, why)
                     .arg(retrySec));
      }
    }
  }
  accepting_ = false;
  // On stop the close is clean: the trailer tells the server the stream ended.
  disconnect(true);
}

bool RtmpPusher::connect(QString* why) {
  // Builds the FLV context and its streams, copied or encoded, then opens the connection and
  // writes the header, each step bounded by ioTimeoutMs. On failure it returns false with *why
  // set, and leaves no session.
  auto s = std::make_unique<Session>();
  const QByteArray url = cfg_.url.toUtf8();
  AVFormatContext* raw = nullptr;
  int r = avformat_alloc_output_context2(&raw, nullptr, "flv", url.constData());
  if (r < 0) {
    *why = avErrorText(r);
    return false;
  }
  s->oc.reset(raw);
  // The callback is installed before any I/O. avio_open2 gets the same callback, so opening,
  // writing and closing can all be aborted.
  raw->interrupt_callback = {&RtmpPusher::interruptCallback, this};

  if (!cfg_.copy.empty()) {
    for (size_t i = 0; i < copied_.size(); ++i) {
      AVStream* st = avformat_new_stream(raw, nullptr);
      avcodec_parameters_copy(st->codecpar, copied_[i].get());
      st->codecpar->codec_tag = 0;  // FLV's own
      st->time_base = cfg_.copy[i].timeBase;
    }
    // Every base stays unset until the first key picture arrives in sendPacket.
    s->copyBase.assign(cfg_.copy.size(), AV_NOPTS_VALUE);
  } else if (!openEncoders(*s, raw, why)) {
    return false;
  }

  // The deadline is armed separately for opening and for the header, so each step gets the full
  // ioTimeoutMs.
  armDeadline(cfg_.ioTimeoutMs);
  r = avio_open2(&raw->pb, url.constData(), AVIO_FLAG_WRITE, &raw->interrupt_callback, nullptr);
  if (r >= 0) {
    armDeadline(cfg_.ioTimeoutMs);
    r = avformat_write_header(raw, nullptr);
  }
  // The deadline is disarmed so idle time later is not mistaken for a stalled call.
  deadlineMs_ = 0;
  if (r < 0) {
    *why = avErrorText(r);
    // The session is installed only so disconnect(false) can tear it down; it writes no trailer.
    session_ = std::move(s);
    disconnect(false);
    return false;
  }
  session_ = std::move(s);
  return true;
}

bool RtmpPusher::openEncoders(Session& session, AVFormatContext* raw, QString* why) {
  Session* s = &session;
  int r = 0;
  // When the muxer wants global headers, each encoder is asked to put its headers in extradata.
  const bool globalHeader = raw->oformat->flags & AVFMT_GLOBALHEADER;
  // H.264 where the library has it; FLV's own old codec otherwise.
  const AVCodec* vc = avcodec_find_encoder_by_name("libx264");
  const bool h264 = vc != nullptr;
  if (!vc) vc = avcodec_find_encoder(AV_CODEC_ID_FLV1);
  if (!vc) {
    *why = QStringLiteral("codificador de vídeo ausente");
    return false;
  }
  s->venc.reset(avcodec_alloc_context3(vc));
  AVCodecContext* v = s->venc.get();
  v->width = cfg_.width;
  v->height = cfg_.height;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  // Video pts count frames: sendVideo sets pts to the frame number minus videoBase.
  v->time_base = AVRational{1, cfg_.fps};
  v->framerate = AVRational{cfg_.fps, 1};
  v->bit_rate = cfg_.videoBitRate;
  // For example, at 30 fps a key frame comes every 60 pictures.
  v->gop_size = 2 * cfg_.fps;  // a player joining on the server waits at most 2 s for a picture
  // With no B-frames, frames leave the encoder in the order they were sent.
  v->max_b_frames = 0;
  v->thread_count = 1;  // a small picture: one thread is plenty and leaves the cores to recording
  if (globalHeader) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  if (h264) {
    // These options apply only to H.264; the FLV1 encoder gets none.
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
  }
  r = avcodec_open2(v, vc, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    *why = QStringLiteral("codificador de vídeo: %1").arg(avErrorText(r));
    return false;
  }
  AVStream* vs = avformat_new_stream(raw, nullptr);
  avcodec_parameters_from_context(vs->codecpar, v);
  vs->time_base = v->time_base;
  s->videoStream = vs->index;

  if (cfg_.audio) {
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!ac) {
      *why = QStringLiteral("codificador de áudio ausente");
      return false;
    }
    s->aenc.reset(avcodec_alloc_context3(ac));
    AVCodecContext* a = s->aenc.get();
    // FLTP is the encoder's format; incoming sound in other formats is converted in sendAudio.
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = cfg_.sampleRate;
    av_channel_layout_default(&a->ch_layout, cfg_.channels);
    a->bit_rate = kAacBitRate;
    // Audio pts count samples, so the fifo's sample numbers map directly onto them.
    a->time_base = AVRational{1, cfg_.sampleRate};
    if (globalHeader) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(a, ac, nullptr);
    if (r < 0) {
      *why = QStringLiteral("codificador de áudio: %1").arg(avErrorText(r));
      return false;
    }
    AVStream* as = avformat_new_stream(raw, nullptr);
    avcodec_parameters_from_context(as->codecpar, a);
    as->time_base = a->time_base;
    s->audioStream = as->index;
    // The fifo starts with room for one second of samples and grows when written past that.
    s->fifo.reset(av_audio_fifo_alloc(a->sample_fmt, cfg_.channels, cfg_.sampleRate));
  }
  return true;
}

void RtmpPusher::disconnect(bool clean) {
  if (!session_) return;
  // finalClose_ lets a clean close run while stop_ is set. kCloseTimeoutMs bounds both the trailer
  // and the close.
  finalClose_ = clean;
  armDeadline(kCloseTimeoutMs);
  // The trailer is written only if the connection was opened, since a failed open leaves pb null.
  if (clean && session_->oc->pb) av_write_trailer(session_->oc.get());
  session_.reset();  // closes the connection, bounded by the same deadline
  deadlineMs_ = 0;
  finalClose_ = false;
}

bool RtmpPusher::encode(AVCodecContext* enc, AVFrame* frame, int streamIndex, QString* why) {
  Session& s = *session_;
  // Sends one frame, then writes every packet the encoder returns. The loop ends when the encoder
  // needs more input, and that counts as success.
  int r = avcodec_send_frame(enc, frame);
  if (r < 0) {
    *why = avErrorText(r);
    return false;
  }
  while ((r = avcodec_receive_packet(enc, s.pkt.get())) >= 0) {
    s.pkt->stream_index = streamIndex;
    // Packet times are rescaled from the encoder's time base to the stream's, which the muxer may
    // have changed when writing the header.
    av_packet_rescale_ts(s.pkt.get(), enc->time_base, s.oc->streams[streamIndex]->time_base);
    armDeadline(cfg_.ioTimeoutMs);
    r = av_interleaved_write_frame(s.oc.get(), s.pkt.get());
    deadlineMs_ = 0;
    if (r < 0) {
      *why = avErrorText(r);
      return false;
    }
  }
  return true;
}

bool RtmpPusher::sendVideo(Item& item, QString* why) {
  Session& s = *session_;
  AVFrame* f = item.frame.get();
  // A picture of the wrong size or format is skipped and the session goes on.
  if (f->width != s.venc->width || f->height != s.venc->height || f->format != s.venc->pix_fmt)
    return true;
  // The first picture fixes time 0 for both streams. For example, frame 300 at 30 fps with 48000
  // Hz sound gives audioBase = 300*48000/30 = 480000.
  if (s.videoBase < 0) {
    s.videoBase = item.index;
    s.audioBase = av_rescale(item.index, cfg_.sampleRate, cfg_.fps);
  }
  f->pts = item.index - s.videoBase;
  // The recorder's picture type is cleared so this encoder places key frames by its own gop size.
  f->pict_type = AV_PICTURE_TYPE_NONE;
  f->key_frame = 0;
  return encode(s.venc.get(), f, s.videoStream, why);
}

bool RtmpPusher::sendAudio(Item& item, QString* why) {
  Session& s = *session_;
  // Sound that arrives before the first picture is dropped.
  if (!s.aenc || s.videoBase < 0) return true;  // sound starts with the first picture
  AVCodecContext* a = s.aenc.get();
  AVFrame* in = item.frame.get();
  FramePtr converted;
  if (in->format != a->sample_fmt || in->ch_layout.nb_channels != a->ch_layout.nb_channels ||
      in->sample_rate != a->sample_rate) {
    if (!s.swr) {
      SwrContext* raw = nullptr;
      if (swr_alloc_set_opts2(&raw, &a->ch_layout, a->sample_fmt, a->sample_rate, &in->ch_layout,
                              AVSampleFormat(in->format), in->sample_rate, 0, nullptr) < 0 ||
          swr_init(raw) < 0) {
        swr_free(&raw);
        return true;  // sound this session cannot convert is left out, the picture goes on
      }
      s.swr.reset(raw);
    }
    converted = makeFrame();
    converted->format = a->sample_fmt;
    converted->sample_rate = a->sample_rate;
    av_channel_layout_copy(&converted->ch_layout, &a->ch_layout);
    // This is the converter's upper bound on the output for this input; the real count replaces it
    // below.
    converted->nb_samples = int(swr_get_out_samples(s.swr.get(), in->nb_samples));
    if (converted->nb_samples <= 0 || av_frame_get_buffer(converted.get(), 0) < 0) return true;
    const int n = swr_convert(s.swr.get(), converted->data, converted->nb_samples,
                              const_cast<const uint8_t**>(in->extended_data), in->nb_samples);
    if (n <= 0) return true;
    converted->nb_samples = n;
    converted->pts = in->pts;
    in = converted.get();
  }
  // A hole (frames dropped on the way) restarts the fifo at the new position.
  if (s.fifoEnd != in->pts) {
    av_audio_fifo_reset(s.fifo.get());
    s.fifoStart = in->pts;
  }
  av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(in->data), in->nb_samples);
  s.fifoEnd = in->pts + in->nb_samples;
  // Samples before the first picture are drained. For example, fifoStart 479000 with audioBase
  // 480000 drains 1000 samples, or fewer if the fifo holds fewer.
  if (s.fifoStart < s.audioBase) {
    const int drop =
        int(std::min<int64_t>(s.audioBase - s.fifoStart, av_audio_fifo_size(s.fifo.get())));
    av_audio_fifo_drain(s.fifo.get(), drop);
    s.fifoStart += drop;
  }
  // Sound is encoded in whole encoder-sized frames. Each frame's pts is its first sample minus
  // audioBase, so sample audioBase plays with picture 0.
  while (av_audio_fifo_size(s.fifo.get()) >= a->frame_size) {
    FramePtr f = makeFrame();
    f->format = a->sample_fmt;
    f->sample_rate = a->sample_rate;
    av_channel_layout_copy(&f->ch_layout, &a->ch_layout);
    f->nb_samples = a->frame_size;
    // If allocation fails, the remaining samples stay in the fifo for the next call.
    if (av_frame_get_buffer(f.get(), 0) < 0) return true;
    av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(f->data), a->frame_size);
    f->pts = s.fifoStart - s.audioBase;
    s.fifoStart += a->frame_size;
    if (!encode(a, f.get(), s.audioStream, why)) return false;
  }
  return true;
}

bool RtmpPusher::sendPacket(Item& item, QString* why) {
  Session& s = *session_;
  const int stream = int(item.index);
  AVPacket* p = item.pkt.get();
  // Packets without a pts are skipped.
  if (p->pts == AV_NOPTS_VALUE) return true;
  // A session starts at a key frame of the picture, every stream from that moment.
  if (s.copyBase[0] == AV_NOPTS_VALUE) {
    if (stream != 0 || !(p->flags & AV_PKT_FLAG_KEY)) return true;
    for (size_t i = 0; i < cfg_.copy.size(); ++i)
      s.copyBase[i] = av_rescale_q(p->pts, cfg_.copy[0].timeBase, cfg_.copy[i].timeBase);
  }
  const int64_t base = s.copyBase[size_t(stream)];
  // A non-picture packet from before the base is dropped.
  if (stream != 0 && p->pts < base) return true;
  p->pts -= base;
  // A packet with no dts takes its new pts as dts.
  p->dts = p->dts == AV_NOPTS_VALUE ? p->pts : p->dts - base;
  p->stream_index = stream;
  // Times are rescaled from the source stream's time base to the one the muxer chose for its
  // stream.
  av_packet_rescale_ts(p, cfg_.copy[size_t(stream)].timeBase, s.oc->streams[stream]->time_base);
  armDeadline(cfg_.ioTimeoutMs);
  const int r = av_interleaved_write_frame(s.oc.get(), p);
  deadlineMs_ = 0;
  if (r < 0) {
    *why = avErrorText(r);
    return false;
  }
  return true;
}

}  // namespace quorvi::media
