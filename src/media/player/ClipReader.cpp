/*
 * Opens a clip with FFmpeg, picks its best video stream and optionally one audio stream, and turns
 * their packets into decoded frames timed in seconds from the first video frame. open fixes the
 * origin, the frame rate and a duration measured from packets on a second handle. next then pulls
 * frames from both decoders, draining each before it reads another packet. seekBefore resets the
 * demuxer and both decoders and must come before next after any jump; seekExact builds on both to
 * reach the frame shown at a given time, stepping further back until its seek lands before that
 * time.
 */
#include "media/player/ClipReader.h"

#include <QFileInfo>
#include <cmath>

namespace quorvi::media {

namespace {

// An empty path gives a message without a reason, which is how open reports a missing path: it
// passes an empty reason.
QString openError(const QString& path, const QString& reason) {
  if (path.isEmpty())
    return QStringLiteral("Não foi possível abrir o clipe: nenhum arquivo indicado.");
  return QStringLiteral("Não foi possível abrir o clipe %1: %2").arg(path, reason);
}

// Only the codes a user can act on get fixed wording; any other code is shown with FFmpeg's own
// text for it.
QString reasonOf(int err) {
  switch (err) {
    case AVERROR(ENOENT):
      return QStringLiteral("o arquivo não existe.");
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return QStringLiteral("sem permissão de leitura.");
    case AVERROR_INVALIDDATA:
      return QStringLiteral("formato de arquivo não reconhecido ou arquivo danificado.");
    default:
      return QStringLiteral("erro de leitura (%1).").arg(avErrorText(err));
  }
}

// Returns an empty pointer on any failure. pkt_timebase lets the decoder time frames in the
// stream's own units; a thread_count of 0 lets FFmpeg choose how many threads to use, and only
// video asks for that.
CodecContextPtr openDecoder(const AVStream* st, bool threads) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return {};
  CodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return {};
  c->pkt_timebase = st->time_base;
  if (threads) c->thread_count = 0;
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return {};
  return c;
}

// Stream timestamp to seconds: 90000 in a 1/90000 time base gives 1.0.
double seconds(int64_t ts, AVRational tb) { return double(ts) * tb.num / tb.den; }

}  // namespace

// Closes first so that any failure leaves the reader closed; fail closes again because a format
// context or decoders may already be set by then.
bool ClipReader::open(const QString& path, bool withAudio, QString* error) {
  close();
  auto fail = [&](const QString& reason) {
    close();
    if (error) *error = openError(path, reason);
    return false;
  };
  if (path.isEmpty()) return fail({});
  const QFileInfo info(path);
  if (!info.exists()) return fail(reasonOf(AVERROR(ENOENT)));
  if (!info.isFile()) return fail(QStringLiteral("não é um arquivo."));
  if (!info.isReadable()) return fail(reasonOf(AVERROR(EACCES)));

  // avformat_open_input frees the context itself when it fails, so fmt_ takes ownership only after
  // success.
  AVFormatContext* raw = nullptr;
  const QByteArray file = QFile::encodeName(path);
  int r = avformat_open_input(&raw, file.constData(), nullptr, nullptr);
  if (r < 0) return fail(reasonOf(r));
  fmt_.reset(raw);
  if ((r = avformat_find_stream_info(fmt_.get(), nullptr)) < 0) return fail(reasonOf(r));

  const int v = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (v < 0) return fail(QStringLiteral("o arquivo não tem vídeo."));
  vst_ = fmt_->streams[v];
  vdec_ = openDecoder(vst_, true);
  if (!vdec_)
    return fail(QStringLiteral("não há decodificador para o vídeo (%1).")
                    .arg(QString::fromLatin1(avcodec_get_name(vst_->codecpar->codec_id))));
  if (withAudio) {
    // Passing v as the related stream prefers the audio that belongs with the chosen video.
    const int a = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, v, nullptr, 0);
    if (a >= 0) {
      ast_ = fmt_->streams[a];
      adec_ = openDecoder(ast_, false);
      if (!adec_) ast_ = nullptr;  // play the picture without sound rather than not at all
    }
  }
  // With AVDISCARD_ALL, av_read_frame skips the packets of every other stream.
  for (unsigned i = 0; i < fmt_->nb_streams; ++i)
    if (fmt_->streams[i] != vst_ && fmt_->streams[i] != ast_)
      fmt_->streams[i]->discard = AVDISCARD_ALL;

  // The average rate is preferred and r_frame_rate is the fallback; a rate of 1000 fps or more is
  // ignored and fps_ keeps the 30 that close set. 30000/1001 gives 29.97.
  AVRational rate = vst_->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = vst_->r_frame_rate;
  if (rate.num > 0 && rate.den > 0 && av_q2d(rate) < 1000) fps_ = av_q2d(rate);
  // The origin is the video stream's start, else the container's start, which is in AV_TIME_BASE
  // units.
  if (vst_->start_time != AV_NOPTS_VALUE)
    originSec_ = seconds(vst_->start_time, vst_->time_base);
  else if (fmt_->start_time != AV_NOPTS_VALUE)
    originSec_ = double(fmt_->start_time) / AV_TIME_BASE;

  // scanEnd reads vst_, fps_ and originSec_, so it must run after they are set. It returns an
  // absolute end time; header durations are used only when it fails.
  double end = scanEnd(path);
  if (end <= 0) {
    // Containers disagree on whether a duration counts from zero or from the first frame.
    if (vst_->duration != AV_NOPTS_VALUE)
      end = seconds(vst_->duration, vst_->time_base);
    else if (fmt_->duration != AV_NOPTS_VALUE)
      end = double(fmt_->duration) / AV_TIME_BASE;
  }
  // Origin 1.5 s and end 61.5 s give 60.0 s.
  durationSec_ = std::max(0.0, end - originSec_);
  pkt_ = makePacket();
  eof_ = false;
  // A fresh open waits for a keyframe, just as after a seek.
  needKey_ = true;
  vPending_ = aPending_ = false;
  return true;
}

// vst_ and ast_ point into fmt_'s streams, so they are cleared with it.
void ClipReader::close() {
  vdec_.reset();
  adec_.reset();
  fmt_.reset();
  pkt_.reset();
  vst_ = ast_ = nullptr;
  originSec_ = 0;
  fps_ = 30;
  durationSec_ = 0;
}

// Rounded, not truncated: 59.99 s gives 1800 frames.
qint64 ClipReader::frameCount30() const { return std::llround(durationSec_ * 30.0); }

// End of the last video packet, read from the clip's tail on a second handle so the main one
// keeps its place. Headers state durations inconsistently; the packets do not.
double ClipReader::scanEnd(const QString& path) const {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return -1;
  InputFormatPtr f(raw);
  // The second handle is assumed to number its streams as the main one does; only the stream count
  // is checked.
  const int v = vst_->index;
  if (int(f->nb_streams) <= v) return -1;
  AVStream* st = f->streams[v];
  for (unsigned i = 0; i < f->nb_streams; ++i)
    if (int(i) != v) f->streams[i]->discard = AVDISCARD_ALL;
  const double frame = 1.0 / fps_;
  double total = fmt_->duration != AV_NOPTS_VALUE ? double(fmt_->duration) / AV_TIME_BASE : 0;
  PacketPtr pkt = makePacket();
  // Tries the last 3 s, then the last 30 s, then the whole clip (1e9 clamps the start to 0),
  // stopping at the first pass that finds a timed video packet.
  for (double back : {3.0, 30.0, 1e9}) {
    const double from = std::max(0.0, originSec_ + total - back);
    const int64_t ts = int64_t(from / av_q2d(st->time_base));
    if (from > 0 && av_seek_frame(f.get(), v, ts, AVSEEK_FLAG_BACKWARD) < 0) continue;
    if (from <= 0 &&
        av_seek_frame(f.get(), v, st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time,
                      AVSEEK_FLAG_BACKWARD) < 0)
      return -1;
    double end = -1;
    // The end is the largest pts plus duration over all video packets, since packets can arrive
    // out of presentation order. A packet at 10.0 s without a duration, at 30 fps, gives 10.033 s.
    while (av_read_frame(f.get(), pkt.get()) >= 0) {
      if (pkt->stream_index == v) {
        const int64_t ts2 = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts2 != AV_NOPTS_VALUE) {
          const double d = pkt->duration > 0 ? seconds(pkt->duration, st->time_base) : frame;
          end = std::max(end, seconds(ts2, st->time_base) + d);
        }
      }
      av_packet_unref(pkt.get());
    }
    if (end > 0) return end;
  }
  return -1;
}

// The result is NaN when neither timestamp is known; callers test for that with isnan.
double ClipReader::timeOf(const AVFrame* f, const AVStream* st) const {
  int64_t ts = f->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = f->pts;
  if (ts == AV_NOPTS_VALUE) return NAN;
  return seconds(ts, st->time_base) - originSec_;
}

bool ClipReader::seekBefore(double t) {
  if (!fmt_) return false;
  // Clip seconds back to stream units: t 2 s, origin 1.5 s and time base 1/1000 give 3500.
  const int64_t ts = std::llround((t + originSec_) / av_q2d(vst_->time_base));
  int r = av_seek_frame(fmt_.get(), vst_->index, ts, AVSEEK_FLAG_BACKWARD);
  // When a timestamp seek to the start fails, a byte seek to offset 0 is tried instead.
  if (r < 0 && t <= 0) r = av_seek_frame(fmt_.get(), -1, 0, AVSEEK_FLAG_BYTE);
  if (r < 0) return false;
  // Flushing drops frames still queued from before the jump.
  avcodec_flush_buffers(vdec_.get());
  if (adec_) avcodec_flush_buffers(adec_.get());
  eof_ = false;
  needKey_ = true;
  vPending_ = aPending_ = false;
  return true;
}

// A pending flag means a packet was sent and its decoder may hold frames; any nonzero receive
// result clears the flag. Video is drained before audio, and both are drained before the next
// read.
ClipReader::Item ClipReader::next(AVFrame* frame, double* t) {
  for (;;) {
    if (vPending_) {
      const int r = avcodec_receive_frame(vdec_.get(), frame);
      if (r == 0) {
        *t = timeOf(frame, vst_);
        return Item::Video;
      }
      vPending_ = false;
    }
    if (aPending_) {
      const int r = avcodec_receive_frame(adec_.get(), frame);
      if (r == 0) {
        *t = timeOf(frame, ast_);
        return Item::Audio;
      }
      aPending_ = false;
    }
    if (eof_) return Item::End;
    if (av_read_frame(fmt_.get(), pkt_.get()) < 0) {
      // A damaged tail ends the clip where reading stops.
      eof_ = true;
      // Null packets put the decoders into draining, so frames they still buffer come out before
      // End. End then repeats until seekBefore.
      avcodec_send_packet(vdec_.get(), nullptr);
      if (adec_) avcodec_send_packet(adec_.get(), nullptr);
      vPending_ = true;
      aPending_ = adec_ != nullptr;
      continue;
    }
    if (pkt_->stream_index == vst_->index) {
      // Pictures before the first keyframe after a seek would decode to garbage.
      if (!needKey_ || (pkt_->flags & AV_PKT_FLAG_KEY)) {
        needKey_ = false;
        avcodec_send_packet(vdec_.get(), pkt_.get());
        vPending_ = true;
      }
    } else if (ast_ && pkt_->stream_index == ast_->index) {
      avcodec_send_packet(adec_.get(), pkt_.get());
      aPending_ = true;
    }
    // avcodec_send_packet keeps its own reference, so the packet can be released here.
    av_packet_unref(pkt_.get());
  }
}

FramePtr ClipReader::seekExact(double t, double* shownAt,
                               const std::function<void(AVFrame*, double)>& onAudio,
                               FramePtr* after, double* afterAt) {
  // Half a 30 fps frame is 1/60 s.
  constexpr double kHalf = 0.5 / 30.0;
  FramePtr frame = makeFrame();
  double back = 0;
  for (;;) {
    const double from = std::max(0.0, t - back);
    // The first try seeks straight to t; later tries start 1, 4, 16 s… earlier. For t = 10 that
    // gives 10, 9, 6, then 0.
    back = back > 0 ? back * 4 : 1.0;
    if (!seekBefore(from)) {
      if (from <= 0) return {};
      continue;
    }
    FramePtr best, next;
    double bestAt = 0, nextAt = 0;
    std::vector<std::pair<FramePtr, double>> audio;
    bool tooLate = false;
    for (;;) {
      double at = 0;
      const Item item = this->next(frame.get(), &at);
      if (item == Item::End) break;
      if (item == Item::Audio) {
        // max(1, …) avoids dividing by zero. 1024 samples at 48 kHz starting at 9.98 s end at
        // 10.0013 s, after t = 10, so they are kept.
        const double end = at + double(frame->nb_samples) / std::max(1, frame->sample_rate);
        if (std::isnan(at) || end > t) audio.emplace_back(cloneFrame(frame.get()), at);
        av_frame_unref(frame.get());
        continue;
      }
      // For t = 10 the cutoff is 10.0167 s: a frame at 10.02 s stops decoding, while one at 10.01
      // s becomes best.
      if (!std::isnan(at) && at > t + kHalf) {
        if (!best && from > 0) {
          tooLate = true;  // the seek landed past t: go further back
          break;
        }
        next = cloneFrame(frame.get());
        nextAt = at;
        break;
      }
      best = cloneFrame(frame.get());
      // A frame without a time still becomes best but keeps the previous time.
      bestAt = std::isnan(at) ? bestAt : at;
      av_frame_unref(frame.get());
    }
    // Also retries when nothing was decoded after a seek to a positive offset.
    if (tooLate || (!best && !next && from > 0)) continue;
    if (!best && next) {  // t lies before the first frame
      best = std::move(next);
      bestAt = nextAt;
    }
    // Audio goes out only for the attempt that is kept, so a retry never delivers it twice.
    if (onAudio)
      for (auto& [f, at] : audio) onAudio(f.get(), at);
    if (after) *after = std::move(next);
    if (afterAt) *afterAt = nextAt;
    if (shownAt) *shownAt = bestAt;
    return best;
  }
}

}  // namespace quorvi::media
