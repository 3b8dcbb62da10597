/*
 * Streams recorded file pieces, or one live source, to a browser as fragmented MP4 through a byte
 * sink. Input opens and demuxes a source. Pipeline builds the muxer from the first input and then
 * either copies H.264/AAC packets or decodes, scales, resamples and re-encodes them with libx264
 * and AAC. Pieces are laid back to back on one stream clock: video is timed in 90 kHz ticks and
 * audio in 48 kHz samples that pass through a FIFO. Output is paced so it stays a bounded lead
 * ahead of real time. Each call follows the same order: start, then for each piece accepts,
 * newPiece and piece (or skip), then finish.
 */
#include "media/browser/BrowserStream.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "media/FfmpegPtr.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace quorvi::media {

namespace {

// The 90 kHz clock for output video timestamps; at 30 fps, one frame is 3000 ticks.
constexpr AVRational kVideoTb{1, 90000};
constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
// Half a frame at 30 fps, about 16.7 ms. This is the tolerance used to decide whether a picture
// lies inside a piece.
constexpr double kHalfFrame = 0.5 / 30.0;
using Clock = std::chrono::steady_clock;

// Maps the common open errors to short Portuguese reasons for the user; any other code falls back
// to the library's error text.
QString reasonOf(int err) {
  switch (err) {
    case AVERROR(ENOENT):
      return QStringLiteral("o arquivo não existe");
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return QStringLiteral("sem permissão de leitura");
    case AVERROR_INVALIDDATA:
      return QStringLiteral("formato não reconhecido ou arquivo danificado");
    default:
      return avErrorText(err);
  }
}

// One recorded file or live source, demuxed.
struct Input {
  InputFormatPtr fmt;
  // v is set whenever open succeeds. a stays null when the source has no audio stream.
  AVStream* v = nullptr;
  AVStream* a = nullptr;
  double origin = 0;  // seconds of the first picture on the container's clock
  QString error;

  // probe: false reads only the container's header (enough to tell a codec), not its packets.
  bool open(const QString& url, bool live, int timeoutMs, bool probe = true) {
    // Live sources get read and connect timeouts in microseconds and a small probe window, so
    // playback begins quickly. A file is checked on disk first, so a missing path reports ENOENT.
    AVDictionary* opts = nullptr;
    QByteArray name;
    if (live) {
      name = url.toUtf8();
      av_dict_set_int(&opts, "rw_timeout", int64_t(timeoutMs) * 1000, 0);
      av_dict_set_int(&opts, "timeout", int64_t(timeoutMs) * 1000, 0);
      av_dict_set(&opts, "probesize", "262144", 0);
      av_dict_set(&opts, "analyzeduration", "1000000", 0);
    } else {
      const QFileInfo info(url);
      if (!info.isFile()) return fail(reasonOf(AVERROR(ENOENT)));
      name = QFile::encodeName(url);
    }
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, name.constData(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) return fail(reasonOf(r));
    fmt.reset(raw);
    // With probe false, find_stream_info is skipped, so codec parameters come only from the
    // container header.
    if (probe && (r = avformat_find_stream_info(fmt.get(), nullptr)) < 0) return fail(reasonOf(r));
    const int vi = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) return fail(QStringLiteral("não há vídeo"));
    v = fmt->streams[vi];
    // The audio stream is chosen as the best one related to the chosen video stream.
    const int ai = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, vi, nullptr, 0);
    if (ai >= 0) a = fmt->streams[ai];
    // Every other stream is discarded, so the demuxer drops its packets before they reach run().
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (fmt->streams[i] != v && fmt->streams[i] != a) fmt->streams[i]->discard = AVDISCARD_ALL;
    // Live sources keep origin 0; run() takes the time origin from their first picture instead.
    if (!live) {
      if (v->start_time != AV_NOPTS_VALUE)
        origin = double(v->start_time) * av_q2d(v->time_base);
      else if (fmt->start_time != AV_NOPTS_VALUE)
        origin = double(fmt->start_time) / AV_TIME_BASE;
    }
    return true;
  }

  bool fail(const QString& why) {
    error = why;
    // Dropping the context leaves this Input unusable; every caller checks open's result first.
    fmt.reset();
    return false;
  }

  double sec(int64_t ts, const AVStream* st) const {
    // Gives seconds relative to the first picture. For example, with origin 10 and a 1/90000 time
    // base, ts 990000 gives 1.0 s.
    return double(ts) * av_q2d(st->time_base) - origin;
  }

  // The demuxer on a keyframe at or before t.
  bool seek(double t) {
    // Without an index (MPEG-TS) the start is found by its bytes, not by a search on times.
    if (t <= 0 && !std::strcmp(fmt->iformat->name, "mpegts"))
      return av_seek_frame(fmt.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0;
    // Adding origin converts t back to the container clock. The BACKWARD flag asks for a keyframe
    // at or before that time.
    const int64_t ts = std::llround((t + origin) / av_q2d(v->time_base));
    int r = av_seek_frame(fmt.get(), v->index, ts, AVSEEK_FLAG_BACKWARD);
    // Near the start, a failed timed seek falls back to byte 0.
    if (r < 0 && t <= 0.5) r = av_seek_frame(fmt.get(), -1, 0, AVSEEK_FLAG_BYTE);
    return r >= 0;
  }

  // Copied video needs H.264 with extradata and known dimensions, because the output header is
  // written from these parameters.
  bool videoRemuxable() const {
    return v && v->codecpar->codec_id == AV_CODEC_ID_H264 && v->codecpar->extradata_size > 0 &&
           v->codecpar->width > 0 && v->codecpar->height > 0;
  }
  // Copied audio must be AAC with extradata at 48 kHz, the rate the output audio clock counts in.
  bool audioRemuxable() const {
    return a && a->codecpar->codec_id == AV_CODEC_ID_AAC && a->codecpar->extradata_size > 0 &&
           a->codecpar->sample_rate == kAudioRate;
  }
};

// Returns null if no decoder exists or it fails to open. pkt_timebase lets the decoder fill
// best_effort_timestamp in stream units.
CodecContextPtr openDecoder(const AVStream* st, int threads) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return {};
  CodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return {};
  c->pkt_timebase = st->time_base;
  c->thread_count = threads;
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return {};
  return c;
}

// The whole way from decoded (or copied) media to the browser's bytes.
class Pipeline {
 public:
  // Done means the piece or source ended normally. Stopped means cancel was set or the sink went
  // away. Failed means error holds the reason.
  enum class Result { Done, Stopped, Failed };

  // Keeps references to the options, sink, cancel flag and report, so all of them must outlive the
  // pipeline. started_ anchors pacing and the first-bytes time.
  Pipeline(const BrowserStreamOptions& options, const BrowserStream::Sink& sink,
           const std::atomic<bool>& cancel, BrowserStreamReport& report)
      : o_(options), sink_(sink), cancel_(cancel), report_(report), started_(Clock::now()) {}
  // swrLayout_ may own channel-map memory after a layout copy, so it is released here.
  ~Pipeline() { av_channel_layout_uninit(&swrLayout_); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  QString error;

  // The output, shaped by the first input.
  bool start(const Input& in, bool allowCopy) {
    // Audio is copied only when video is copied as well, so a re-encoded stream always re-encodes
    // its audio too.
    copyVideo_ = allowCopy && in.videoRemuxable();
    copyAudio_ = allowCopy && copyVideo_ && in.audioRemuxable();
    report_.videoCopied = copyVideo_;
    report_.audioCopied = copyAudio_;

    AVFormatContext* raw = nullptr;
    // The mp4 muxer writes through a custom AVIO context whose write callback is writeBytes, so no
    // file is ever opened.
    int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (r < 0) return fail(r);
    mux_.reset(raw);
    constexpr int kIoBuffer = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    raw->pb =
        avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &Pipeline::writeBytes, nullptr);
    // If no context took the buffer, it is freed here before failing.
    if (!raw->pb) {
      av_free(buffer);
      return fail(AVERROR(ENOMEM));
    }
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;

    vst_ = avformat_new_stream(raw, nullptr);
    if (copyVideo_) {
      avcodec_parameters_copy(vst_->codecpar, in.v->codecpar);
      // codec_tag is cleared so that the mp4 muxer picks its own tag for the copied codec.
      vst_->codecpar->codec_tag = 0;
      width_ = in.v->codecpar->width;
      height_ = in.v->codecpar->height;
    } else {
      // The encoder wants even sizes for 4:2:0.
      width_ = std::max(2, in.v->codecpar->width & ~1);
      height_ = std::max(2, in.v->codecpar->height & ~1);
      const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
      if (!codec) return fail(QStringLiteral("codificador H.264 (libx264) indisponível"));
      venc_.reset(avcodec_alloc_context3(codec));
      venc_->width = width_;
      venc_->height = height_;
      venc_->pix_fmt = AV_PIX_FMT_YUV420P;
      venc_->time_base = kVideoTb;
      venc_->framerate = AVRational{30, 1};
      // Equal gop_size and keyint_min give keyframes at a fixed interval, and each keyframe starts
      // a fragment. With no B-frames, decode order equals display order.
      venc_->gop_size = o_.gopFrames;
      venc_->keyint_min = o_.gopFrames;
      venc_->max_b_frames = 0;
      venc_->thread_count = o_.threads;
      venc_->sample_aspect_ratio = in.v->codecpar->sample_aspect_ratio;
      // The global header puts the parameter sets in extradata, which the empty initial header
      // needs.
      venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      AVDictionary* opts = nullptr;
      av_dict_set(&opts, "preset", o_.preset.toLatin1().constData(), 0);
      // No look-ahead: a picture leaves the encoder as soon as it went in.
      av_dict_set(&opts, "tune", "zerolatency", 0);
      av_dict_set_int(&opts, "crf", o_.crf, 0);
      r = avcodec_open2(venc_.get(), codec, &opts);
      av_dict_free(&opts);
      if (r < 0) return fail(r);
      avcodec_parameters_from_context(vst_->codecpar, venc_.get());
      // scaled_ is the target picture whenever a decoded frame differs in size or pixel format.
      scaled_ = makeFrame();
      scaled_->format = AV_PIX_FMT_YUV420P;
      scaled_->width = width_;
      scaled_->height = height_;
      if (av_frame_get_buffer(scaled_.get(), 0) < 0) return fail(AVERROR(ENOMEM));
    }
    vst_->time_base = kVideoTb;

    // Sound always, silent when a file has none: the tracks never change along the stream.
    ast_ = avformat_new_stream(raw, nullptr);
    // In copy mode there is no audio encoder, FIFO or aframe_, so padAudio does nothing and gaps
    // stay empty.
    if (copyAudio_) {
      avcodec_parameters_copy(ast_->codecpar, in.a->codecpar);
      ast_->codecpar->codec_tag = 0;
      ast_->time_base = AVRational{1, kAudioRate};
    } else {
      const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
      if (!codec) return fail(QStringLiteral("codificador AAC indisponível"));
      aenc_.reset(avcodec_alloc_context3(codec));
      aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
      aenc_->sample_rate = kAudioRate;
      av_channel_layout_default(&aenc_->ch_layout, kAudioChannels);
      aenc_->bit_rate = 128'000;
      aenc_->time_base = AVRational{1, kAudioRate};
      aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if ((r = avcodec_open2(aenc_.get(), codec, nullptr)) < 0) return fail(r);
      avcodec_parameters_from_context(ast_->codecpar, aenc_.get());
      ast_->time_base = aenc_->time_base;
      // The FIFO collects resampled planar float samples until a full encoder frame is ready. 8192
      // is only its starting size.
      fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kAudioChannels, 8192));
      aframe_ = makeFrame();
    }

    AVDictionary* opts = nullptr;
    // A fragment at every keyframe and at least every half second, the first header empty:
    // the browser plays as the bytes arrive, with no index at the end to wait for.
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    // The fragment duration in microseconds.
    av_dict_set(&opts, "frag_duration", "500000", 0);
    r = avformat_write_header(raw, &opts);
    av_dict_free(&opts);
    if (r < 0) return fail(r);
    // The header bytes go out at once. headerSent_ is set only afterwards, so firstBytesMs
    // measures the first media bytes.
    avio_flush(raw->pb);
    headerSent_ = true;
    pkt_ = makePacket();
    // Returns false if the viewer left while the header was being written.
    return !stopped();
  }

  // Makes run() re-anchor copied video on the next keyframe it keeps.
  void newPiece() { firstOfPiece_ = true; }

  // Whether this input can follow in the same stream.
  bool accepts(const Input& in) const {
    // Re-encoded output accepts any input, since every picture is decoded and scaled to the same
    // size.
    if (!copyVideo_) return true;
    const AVCodecParameters* p = vst_->codecpar;
    const AVCodecParameters* q = in.v->codecpar;
    // Copied pictures must match the dimensions and the exact extradata already sent in the
    // header.
    return in.videoRemuxable() && q->width == p->width && q->height == p->height &&
           q->extradata_size == p->extradata_size &&
           std::equal(q->extradata, q->extradata + q->extradata_size, p->extradata) &&
           (!copyAudio_ || in.audioRemuxable());
  }

  // [fromSec, fromSec + lengthSec) of the input at mediaSec of the stream.
  Result piece(Input& in, double fromSec, double lengthSec, double mediaSec) {
    const double endSec = fromSec + lengthSec;
    // The audio window in 48 kHz samples on the stream clock; for example, mediaSec 10 and
    // lengthSec 5 give lo 480000 and hi 720000.
    const int64_t lo = std::llround(mediaSec * kAudioRate);
    const int64_t hi = std::llround((mediaSec + lengthSec) * kAudioRate);
    // Without an index (MPEG-TS) a seek lands only near the time: start a little before.
    const bool indexless = !std::strcmp(in.fmt->iformat->name, "mpegts");
    // For MPEG-TS the seek goes one second earlier; run() drops whatever comes before fromSec.
    if (!in.seek(std::max(0.0, fromSec - (indexless ? 1.0 : 0.0)))) {
      // Unseekable: read from the start and let the times sort it out.
      av_seek_frame(in.fmt.get(), -1, 0, AVSEEK_FLAG_BYTE);
    }
    Result result = run(in, fromSec, endSec, mediaSec, lo, hi, false);
    // Pads with silence up to hi, so the next piece's sound starts at its own place even when this
    // piece's sound ended early or was missing.
    if (result == Result::Done && !copyAudio_ && !padAudio(hi)) result = Result::Failed;
    // The stream clock advances by the planned length, whatever was actually written.
    mediaSec_ = mediaSec + lengthSec;
    report_.mediaSec = mediaSec_;
    return result;
  }

  // A piece that could not be read: its time passes in silence (the picture stays).
  Result skip(double mediaSec, double lengthSec) {
    // With re-encoded audio the gap becomes silence. With copied audio nothing is written for it.
    if (!copyAudio_ && !padAudio(std::llround((mediaSec + lengthSec) * kAudioRate)))
      return Result::Failed;
    mediaSec_ = mediaSec + lengthSec;
    report_.mediaSec = mediaSec_;
    return Result::Done;
  }

  Result live(Input& in) {
    // The NaN fromSec is replaced at the first picture by onVideoTime. endSec and hi are
    // unbounded, so only a read error or a stop ends the loop.
    return run(in, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max(), 0,
               0, std::numeric_limits<int64_t>::max(), true);
  }

  // Flushes the encoders and closes the stream; nothing when the viewer is gone.
  void finish() {
    // Skipped after a stop, since writes would fail anyway. Otherwise the encoders are flushed
    // with a null frame, and the FIFO tail is encoded padded with silence before the trailer.
    if (stopped() || !headerSent_) return;
    if (venc_) encode(venc_.get(), nullptr, vst_);
    if (aenc_) {
      drainAudio(true);
      encode(aenc_.get(), nullptr, ast_);
    }
    av_write_trailer(mux_.get());
    avio_flush(mux_->pb);
  }

  bool stopped() const { return sinkGone_ || cancel_.load(); }
  bool failed() const { return !error.isEmpty(); }

 private:
  bool fail(int err) { return fail(avErrorText(err)); }
  bool fail(const QString& why) {
    // Only the first reason is kept, so later failures that follow from it do not replace it.
    if (error.isEmpty()) error = why;
    return false;
  }

  // The AVIO write callback. Returning EPIPE makes the muxer's write fail, and write() then
  // reports that as a stop rather than a failure.
  static int writeBytes(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Pipeline*>(opaque);
    if (self->sinkGone_ || self->cancel_.load()) return AVERROR(EPIPE);
    if (!self->sink_(reinterpret_cast<const char*>(buf), size_t(size))) {
      self->sinkGone_ = true;
      return AVERROR(EPIPE);
    }
    // firstBytesMs is the time from construction to the first bytes written after the header.
    if (self->headerSent_ && self->report_.firstBytesMs < 0)
      self->report_.firstBytesMs = elapsedMs(self->started_);
    self->report_.bytes += size;
    return size;
  }

  static double elapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  }

  // The read loop of a piece (or of a live source, which has no end and sets its origin at
  // its first picture).
  Result run(Input& in, double fromSec, double endSec, double mediaSec, int64_t lo, int64_t hi,
             bool live) {
    CodecContextPtr vdec, adec;
    // Decoders are opened for each input with one thread each. Re-encoded video without a decoder
    // fails the piece.
    if (!copyVideo_ && !(vdec = openDecoder(in.v, 1))) {
      fail(QStringLiteral("não há decodificador para o vídeo (%1)")
               .arg(QString::fromLatin1(avcodec_get_name(in.v->codecpar->codec_id))));
      return Result::Failed;
    }
    if (in.a && !copyAudio_) adec = openDecoder(in.a, 1);  // none: the piece plays silent
    // The resampler is rebuilt for each input, because formats may differ between files.
    swr_.reset();
    FramePtr frame = makeFrame();
    // needKey drops packets until the first keyframe, so decoding starts clean. audioDone starts
    // true when there is no audio, so video alone can end the loop.
    bool needKey = true, videoDone = false, audioDone = !in.a;
    // For example, source second 30 placed at stream second 100 gives a shift of 70.
    double shift = mediaSec - fromSec;  // source seconds to stream seconds
    bool haveOrigin = !live;
    const bool audioDecoded = adec != nullptr;

    // For live sources, the first picture's time becomes fromSec and the shift becomes -t, so that
    // picture lands at stream time 0.
    auto onVideoTime = [&](double t) {
      if (!haveOrigin) {
        fromSec = t;
        shift = -t;
        haveOrigin = true;
      }
    };
    auto handleVideoFrame = [&]() -> bool {
      int64_t ts = frame->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE) ts = frame->pts;
      if (ts == AV_NOPTS_VALUE) return true;
      const double t = in.sec(ts, in.v);
      onVideoTime(t);
      // Pictures more than half a frame before fromSec are decoded but dropped. A picture at or
      // past endSec minus half a frame ends the video.
      if (t < fromSec - kHalfFrame) return true;
      if (t >= endSec - kHalfFrame) {
        videoDone = true;
        return true;
      }
      return sendVideo(frame.get(), t + shift, live);
    };
    auto handleAudioFrame = [&]() -> bool {
      int64_t ts = frame->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE) ts = frame->pts;
      // Sound that arrives before a live source's first picture is dropped, since there is no
      // origin yet.
      if (ts == AV_NOPTS_VALUE || !haveOrigin) return true;
      const double t = in.sec(ts, in.a);
      if (t >= endSec) {
        audioDone = true;
        return true;
      }
      return sendAudio(frame.get(), t + shift, lo, hi);
    };
    // Pulls every ready frame. Any receive result below zero, EAGAIN included, ends the drain
    // successfully; only a failed handler returns false.
    auto drain = [&](AVCodecContext* dec, bool video) -> bool {
      for (;;) {
        const int r = avcodec_receive_frame(dec, frame.get());
        if (r < 0) return true;
        const bool ok = video ? handleVideoFrame() : handleAudioFrame();
        av_frame_unref(frame.get());
        if (!ok) return false;
      }
    };

    // Stop, failure and completion are checked before each packet is read.
    for (;;) {
      if (stopped()) return Result::Stopped;
      if (failed()) return Result::Failed;
      if (videoDone && audioDone) return Result::Done;
      const int r = av_read_frame(in.fmt.get(), pkt_.get());
      if (r < 0) {
        // EOF on a live source is a normal end, while other read errors record a reason. In both
        // cases the decoders are flushed, so buffered pictures and sound still go out.
        if (live && r != AVERROR_EOF && !stopped())
          report_.stoppedBecause =
              QStringLiteral("a transmissão ao vivo parou (%1)").arg(avErrorText(r));
        if (vdec) {
          avcodec_send_packet(vdec.get(), nullptr);
          if (!drain(vdec.get(), true)) return stopped() ? Result::Stopped : Result::Failed;
        }
        if (adec) {
          avcodec_send_packet(adec.get(), nullptr);
          if (!drain(adec.get(), false)) return stopped() ? Result::Stopped : Result::Failed;
        }
        return stopped() ? Result::Stopped : Result::Done;
      }
      // Releases the packet at every exit from this iteration, including each continue.
      struct Unref {
        AVPacket* p;
        ~Unref() { av_packet_unref(p); }
      } unref{pkt_.get()};
      if (pkt_->stream_index == in.v->index) {
        if (videoDone) continue;
        // Packets before the first keyframe are skipped in both the copy and the decode paths.
        if (needKey && !(pkt_->flags & AV_PKT_FLAG_KEY)) continue;
        if (copyVideo_) {
          const int64_t pts = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
          if (pts == AV_NOPTS_VALUE) continue;
          const double t = in.sec(pts, in.v);
          // A copied picture can only start on a keyframe: the one at the piece's start.
          if (needKey && t < fromSec - kHalfFrame) continue;
          needKey = false;
          if (firstOfPiece_) {
            // A copied picture can only start on a keyframe: the piece starts there, as long.
            const double length = endSec - fromSec;
            // For example, a piece asked from 60 s for 10 s with its keyframe at 58.2 s is played
            // from 58.2 s to 68.2 s.
            fromSec = t;
            endSec = t + length;
            shift = mediaSec - fromSec;
            firstOfPiece_ = false;
          }
          // Cut in decoding order: every picture kept has what it refers to.
          const int64_t dts = pkt_->dts != AV_NOPTS_VALUE ? pkt_->dts : pts;
          // A packet whose decode time reaches endSec minus half a frame ends the video, even when
          // its display time would still fit.
          if (in.sec(dts, in.v) >= endSec - kHalfFrame) {
            videoDone = true;
            continue;
          }
          // The output pts is t plus shift; copyPacket shifts the dts the same way.
          if (!copyPacket(in, t + shift, shift))
            return stopped() ? Result::Stopped : Result::Failed;
        } else {
          needKey = false;
          if (avcodec_send_packet(vdec.get(), pkt_.get()) < 0) continue;  // a damaged picture
          if (!drain(vdec.get(), true)) return stopped() ? Result::Stopped : Result::Failed;
        }
      } else if (in.a && pkt_->stream_index == in.a->index) {
        if (audioDone) continue;
        if (copyAudio_) {
          // Copied audio is cut by pts only. Packets before fromSec, or at or after endSec, are
          // not written.
          if (pkt_->pts == AV_NOPTS_VALUE || !haveOrigin) continue;
          const double t = in.sec(pkt_->pts, in.a);
          if (t >= endSec) {
            audioDone = true;
            continue;
          }
          if (t < fromSec) continue;
          if (!copyAudioPacket(in, t + shift)) return stopped() ? Result::Stopped : Result::Failed;
        } else if (audioDecoded) {
          if (avcodec_send_packet(adec.get(), pkt_.get()) < 0) continue;
          if (!drain(adec.get(), false)) return stopped() ? Result::Stopped : Result::Failed;
        }
      }
    }
  }

  bool sendVideo(AVFrame* f, double outSec, bool live) {
    // For example, 1.5 s gives pts 135000. Pictures at or before the last pts sent, as with
    // overlapping pieces, are dropped.
    const int64_t pts = std::llround(outSec * 90000.0);
    if (pts <= lastVideoPts_) return true;  // overlaps what was sent
    lastVideoPts_ = pts;
    AVFrame* out = f;
    if (f->width != width_ || f->height != height_ || f->format != AV_PIX_FMT_YUV420P) {
      // The cached context is reused while size and format stay the same. scaled_ is made writable
      // because the encoder may still hold a reference to it.
      sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, AVPixelFormat(f->format),
                                      width_, height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                      nullptr, nullptr));
      if (!sws_ || av_frame_make_writable(scaled_.get()) < 0)
        return fail(QStringLiteral("conversão da imagem"));
      sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, scaled_->data, scaled_->linesize);
      out = scaled_.get();
    }
    out->pts = pts;
    // Clearing the decoder's picture type lets the encoder place keyframes by its own GOP.
    out->pict_type = AV_PICTURE_TYPE_NONE;
    if (!encode(venc_.get(), out, vst_)) return false;
    ++frameCount_;
    ++report_.videoFrames;
    // Live sources are not paced, because they already arrive in real time.
    if (!live) pace(outSec);
    return !stopped();
  }

  bool copyPacket(const Input& in, double outSec, double shift) {
    const int64_t dtsIn = pkt_->dts != AV_NOPTS_VALUE ? pkt_->dts : pkt_->pts;
    int64_t pts = std::llround(outSec * 90000.0);
    int64_t dts = std::llround((in.sec(dtsIn, in.v) + shift) * 90000.0);
    // The muxer needs strictly increasing dts, so a repeat is raised by one tick and pts is raised
    // to at least dts.
    if (dts <= lastVideoDts_) dts = lastVideoDts_ + 1;
    if (pts < dts) pts = dts;
    lastVideoDts_ = dts;
    lastVideoPts_ = std::max(lastVideoPts_, pts);
    pkt_->pts = pts;
    pkt_->dts = dts;
    pkt_->duration =
        pkt_->duration > 0 ? av_rescale_q(pkt_->duration, in.v->time_base, kVideoTb) : 3000;
    pkt_->pos = -1;
    pkt_->stream_index = vst_->index;
    // Converts from 90 kHz to the stream's time base, which the muxer may have changed while
    // writing the header.
    av_packet_rescale_ts(pkt_.get(), kVideoTb, vst_->time_base);
    if (!write(pkt_.get())) return false;
    ++frameCount_;
    ++report_.videoFrames;
    pace(outSec);
    return !stopped();
  }

  bool copyAudioPacket(const Input& in, double outSec) {
    const int64_t pts = std::llround(outSec * kAudioRate);
    // Packets at or before the last pts sent are dropped, so overlapping pieces do not repeat
    // sound.
    if (pts <= lastAudioPts_) return true;
    lastAudioPts_ = pts;
    pkt_->pts = pkt_->dts = pts;
    pkt_->duration = av_rescale_q(pkt_->duration, in.a->time_base, AVRational{1, kAudioRate});
    pkt_->pos = -1;
    pkt_->stream_index = ast_->index;
    av_packet_rescale_ts(pkt_.get(), AVRational{1, kAudioRate}, ast_->time_base);
    return write(pkt_.get());
  }

  // Decoded sound resampled and laid at its place on the stream's clock, between lo and hi.
  bool sendAudio(AVFrame* f, double outSec, int64_t lo, int64_t hi) {
    // The resampler is rebuilt whenever the format, rate or layout changes, even within one input.
    if (!swr_ || f->format != swrFormat_ || f->sample_rate != swrRate_ ||
        av_channel_layout_compare(&f->ch_layout, &swrLayout_) != 0) {
      SwrContext* s = nullptr;
      AVChannelLayout outLayout;
      av_channel_layout_default(&outLayout, kAudioChannels);
      if (swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_FLTP, kAudioRate, &f->ch_layout,
                              AVSampleFormat(f->format), f->sample_rate, 0, nullptr) < 0 ||
          swr_init(s) < 0) {
        swr_free(&s);
        return true;  // a sound we cannot convert: silence
      }
      swr_.reset(s);
      swrFormat_ = f->format;
      swrRate_ = f->sample_rate;
      av_channel_layout_uninit(&swrLayout_);
      av_channel_layout_copy(&swrLayout_, &f->ch_layout);
    }
    // The output bound in samples, including buffered ones; both planes are sized to it.
    const int room = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (room <= 0) return true;
    for (auto& plane : planes_) plane.resize(size_t(room));
    uint8_t* out[kAudioChannels] = {reinterpret_cast<uint8_t*>(planes_[0].data()),
                                    reinterpret_cast<uint8_t*>(planes_[1].data())};
    const int got = swr_convert(swr_.get(), out, room,
                                const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got <= 0) return true;
    // For example, outSec 2.0 places the frame at sample 96000.
    return place(std::llround(outSec * kAudioRate), got, lo, hi);
  }

  // Samples [at, at + n) of planes_ onto the stream: what lies before what was written or
  // outside [lo, hi) is dropped, a hole is filled with silence, a few ms of jitter ignored.
  bool place(int64_t at, int n, int64_t lo, int64_t hi) {
    // 960 samples, which is 20 ms at 48 kHz.
    constexpr int64_t kJitter = kAudioRate / 50;
    // A frame starting within 20 ms of the written end is snapped onto it, so small timestamp
    // jitter adds no gap or overlap.
    if (std::abs(at - written_) <= kJitter) at = written_;
    // For example, with written_ 1000, lo 0, at 900 and n 500: skip is 100, and 400 samples are
    // written starting at 1000.
    int64_t skip = std::max<int64_t>(0, std::max(lo, written_) - at);
    if (skip >= n) return true;
    at += skip;
    // Clipped at hi, so a frame running past the end of the piece is cut there.
    int64_t count = std::min<int64_t>(n - skip, hi - at);
    if (count <= 0) return true;
    // A gap before at is filled with silence first, keeping written_ equal to the sample position.
    if (at > written_ && !padAudio(at)) return false;
    const float* in[kAudioChannels] = {planes_[0].data() + skip, planes_[1].data() + skip};
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(const_cast<float**>(in)),
                            int(count)) < count)
      return fail(AVERROR(ENOMEM));
    written_ += count;
    return drainAudio(false);
  }

  // Writes silence in blocks of up to 4096 samples and drains after each one, so the FIFO stays
  // small. It does nothing in copy mode.
  bool padAudio(int64_t until) {
    if (!fifo_) return true;
    static const std::vector<float> zeros(4096, 0.0f);
    while (written_ < until) {
      const int n = int(std::min<int64_t>(until - written_, int64_t(zeros.size())));
      const float* in[kAudioChannels] = {zeros.data(), zeros.data()};
      if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(const_cast<float**>(in)), n) <
          n)
        return fail(AVERROR(ENOMEM));
      written_ += n;
      if (!drainAudio(false)) return false;
    }
    return true;
  }

  bool drainAudio(bool last) {
    // The AAC encoder reports its frame size; 1024 is used if it reports none.
    const int size = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
    for (;;) {
      const int have = av_audio_fifo_size(fifo_.get());
      // Without last, the loop waits for a full frame. With last, it also sends the remaining
      // tail.
      if (have == 0 || (have < size && !last)) return true;
      const int n = std::min(have, size);
      av_frame_unref(aframe_.get());
      aframe_->format = AV_SAMPLE_FMT_FLTP;
      av_channel_layout_copy(&aframe_->ch_layout, &aenc_->ch_layout);
      aframe_->sample_rate = kAudioRate;
      // Frames are always full size, so audioPts_ advances by size each time and the timestamps
      // stay contiguous.
      aframe_->nb_samples = size;
      if (av_frame_get_buffer(aframe_.get(), 0) < 0) return fail(AVERROR(ENOMEM));
      // For example, 300 remaining samples with size 1024 are followed by 724 samples of silence.
      if (n < size)
        av_samples_set_silence(aframe_->extended_data, n, size - n, kAudioChannels,
                               AV_SAMPLE_FMT_FLTP);
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(aframe_->extended_data), n);
      aframe_->pts = audioPts_;
      audioPts_ += size;
      if (!encode(aenc_.get(), aframe_.get(), ast_)) return false;
    }
  }

  bool encode(AVCodecContext* enc, AVFrame* f, AVStream* st) {
    int r = avcodec_send_frame(enc, f);
    // A null frame flushes the encoder; EOF on a repeated flush is not treated as an error.
    if (r < 0 && !(r == AVERROR_EOF && !f)) return fail(r);
    for (;;) {
      r = avcodec_receive_packet(enc, pkt_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(r);
      pkt_->stream_index = st->index;
      av_packet_rescale_ts(pkt_.get(), enc->time_base, st->time_base);
      if (!write(pkt_.get())) return false;
    }
  }

  bool write(AVPacket* pkt) {
    const int r = av_interleaved_write_frame(mux_.get(), pkt);
    // A write error after the viewer left counts as a stop, not a failure, so error stays empty.
    if (r < 0) return stopped() ? false : fail(r);
    // Pushes whatever the muxer emitted to the sink at once, without waiting for the AVIO buffer
    // to fill.
    avio_flush(mux_->pb);
    return !stopped();
  }

  // Runs at most leadMs ahead of the time the viewer has been watching.
  void pace(double outSec) {
    for (;;) {
      if (stopped()) return;
      // For example, outSec 10 with leadMs 2000 after 7000 ms gives ahead 1000 ms. That is slept
      // in steps of at most 101 ms, with cancel rechecked between steps.
      const double ahead = outSec * 1000.0 - o_.leadMs - elapsedMs(started_);
      if (ahead <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(int(std::min(ahead, 100.0)) + 1));
    }
  }

  const BrowserStreamOptions& o_;
  const BrowserStream::Sink& sink_;
  const std::atomic<bool>& cancel_;
  BrowserStreamReport& report_;
  Clock::time_point started_;

  CustomIoMuxerPtr mux_;
  AVStream* vst_ = nullptr;
  AVStream* ast_ = nullptr;
  // sinkGone_ is set once the sink refuses bytes; every later write then gets EPIPE.
  bool copyVideo_ = false, copyAudio_ = false, headerSent_ = false, sinkGone_ = false;
  bool firstOfPiece_ = true;
  int width_ = 0, height_ = 0;
  CodecContextPtr venc_, aenc_;
  SwsPtr sws_;
  FramePtr scaled_, aframe_;
  PacketPtr pkt_;
  SwrPtr swr_;
  int swrFormat_ = -1, swrRate_ = 0;
  AVChannelLayout swrLayout_{};
  std::vector<float> planes_[kAudioChannels];
  AudioFifoPtr fifo_;
  int64_t written_ = 0;   // samples laid on the stream so far
  int64_t audioPts_ = 0;  // samples handed to the encoder
  // Starting at the minimum lets the first timestamp pass every monotonic check.
  int64_t lastVideoPts_ = std::numeric_limits<int64_t>::min();
  int64_t lastVideoDts_ = std::numeric_limits<int64_t>::min();
  int64_t lastAudioPts_ = std::numeric_limits<int64_t>::min();
  int64_t frameCount_ = 0;
  double mediaSec_ = 0;
};

}  // namespace

BrowserStream::BrowserStream(BrowserStreamOptions options) : options_(std::move(options)) {}

bool BrowserStream::playPieces(const QList<BrowserPiece>& pieces, const Sink& sink,
                               const std::atomic<bool>& cancel, QString* error) {
  // The report is reset on each call, and the pipeline writes into it by reference.
  report_ = {};
  Pipeline pipe(options_, sink, cancel, report_);
  bool started = false;
  double media = 0;
  QString firstError;
  // Pieces are placed back to back on the stream clock, in list order.
  for (const BrowserPiece& p : pieces) {
    if (pipe.stopped()) break;
    Input in;
    if (!in.open(p.path, false, 0)) {
      if (firstError.isEmpty())
        firstError = QStringLiteral("%1: %2").arg(QFileInfo(p.path).fileName(), in.error);
      // Before output has started there is nothing to pad. The unreadable piece's time still
      // counts, so the first readable piece is placed after it.
      if (started && pipe.skip(media, p.lengthSec) == Pipeline::Result::Failed) break;
      if (started) ++report_.piecesSkipped;
      media += p.lengthSec;  // the stream's clock keeps the plan, whatever could be read
      continue;
    }
    if (!started) {
      // The first readable piece decides copy or re-encode for the whole stream.
      if (!pipe.start(in, true)) break;
      started = true;
    } else if (!pipe.accepts(in)) {
      report_.stoppedBecause =
          QStringLiteral("o formato da gravação muda em %1").arg(QFileInfo(p.path).fileName());
      break;
    }
    pipe.newPiece();
    const Pipeline::Result r = pipe.piece(in, p.fromSec, p.lengthSec, media);
    media += p.lengthSec;
    if (r != Pipeline::Result::Done) break;
    ++report_.piecesDone;
  }
  if (!started) {
    // Precedence: a pipeline error first, then a message for nothing recorded when no open failed,
    // then the first open error.
    if (error)
      *error = pipe.failed() ? pipe.error
               : firstError.isEmpty()
                   ? QStringLiteral("Nada gravado neste trecho.")
                   : QStringLiteral("Não foi possível ler a gravação (%1).").arg(firstError);
    return false;
  }
  // A stop with no reason is explained by the cancel flag or by the browser closing the
  // connection.
  if (pipe.stopped() && report_.stoppedBecause.isEmpty())
    report_.stoppedBecause = cancel.load() ? QStringLiteral("interrompido")
                                           : QStringLiteral("o navegador fechou a conexão");
  if (pipe.failed() && report_.stoppedBecause.isEmpty()) report_.stoppedBecause = pipe.error;
  // Returns true once output has started, even after an early stop; the report says why it
  // stopped.
  pipe.finish();
  return true;
}

bool BrowserStream::playLive(const QString& url, const Sink& sink, const std::atomic<bool>& cancel,
                             QString* error) {
  report_ = {};
  Input in;
  // The live source is opened with the configured timeout, and copying is never allowed for it.
  if (!in.open(url, true, options_.liveTimeoutMs)) {
    if (error) *error = QStringLiteral("A transmissão ao vivo não respondeu (%1).").arg(in.error);
    return false;
  }
  Pipeline pipe(options_, sink, cancel, report_);
  if (!pipe.start(in, false)) {
    if (error) *error = pipe.error;
    return false;
  }
  // The result is not needed: failures and stops are recorded in error and in the report.
  pipe.live(in);
  if (pipe.failed() && report_.stoppedBecause.isEmpty()) report_.stoppedBecause = pipe.error;
  pipe.finish();
  return true;
}

bool BrowserStream::remuxable(const QString& path) {
  Input in;
  // A full open with probing, followed only by the copy check on the video parameters.
  return in.open(path, false, 0) && in.videoRemuxable();
}

double BrowserStream::actualStart(const QString& path, double fromSec) {
  if (fromSec <= 0) return fromSec;
  // The header tells the codec: only H.264 is worth reading packets for.
  {
    // This header-only open is cheap, and it is closed at the end of the block before the full
    // open.
    Input header;
    if (!header.open(path, false, 0, false) || header.v->codecpar->codec_id != AV_CODEC_ID_H264)
      return fromSec;
  }
  Input in;
  if (!in.open(path, false, 0) || !in.videoRemuxable()) return fromSec;
  PacketPtr pkt = makePacket();
  // A container without an index may land anywhere near the time asked: go back until a
  // keyframe at or before it is found.
  for (double back = 0;; back = back > 0 ? back * 2 : 1) {
    // The back-off grows 0, 1, 2, 4 s before fromSec and continues until a keyframe at or before
    // it is found or the search reaches the start.
    const double from = std::max(0.0, fromSec - back);
    if (!in.seek(from)) return fromSec;
    std::optional<double> last;
    while (av_read_frame(in.fmt.get(), pkt.get()) >= 0) {
      const bool key = pkt->stream_index == in.v->index && (pkt->flags & AV_PKT_FLAG_KEY) &&
                       pkt->pts != AV_NOPTS_VALUE;
      const double t = key ? in.sec(pkt->pts, in.v) : 0;
      av_packet_unref(pkt.get());
      if (!key) continue;
      // Reading stops at the first keyframe past fromSec plus half a frame. last then holds the
      // latest keyframe up to that point, which is where copied playback begins.
      if (t > fromSec + kHalfFrame) break;
      last = t;
    }
    if (last) return *last;
    // If the search from 0 found no keyframe, the requested time is returned unchanged.
    if (from <= 0) return fromSec;
  }
}

}  // namespace quorvi::media
