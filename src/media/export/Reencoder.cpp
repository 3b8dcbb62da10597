/*
 * Exports one or more stretches of recorded files as a single ASF file with WMV2 video and WMA2
 * sound, written under a temporary name and renamed into place at the end. exportClip first opens
 * and measures every piece, then reads each one in turn through ClipReader. Along the way it
 * scales pictures to the output size, can burn in a timestamp and resamples sound, feeding all of
 * it to AsfWriter, which owns the encoders, an audio FIFO and the muxer. Picture ticks and sample
 * counts are reckoned from the export's start, so pieces join without drift. Reencoder runs
 * exportClip on a worker thread and posts progress and the result back to its own thread through
 * queued calls.
 */
#include "media/export/Reencoder.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryFile>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "core/filemodes.h"
#include "media/FfmpegPtr.h"
#include "media/overlay/TextOverlay.h"
#include "media/player/ClipReader.h"

namespace quorvi::media {

namespace {

// Tolerance for comparing picture times with the marks; request frame numbers count 30 per second,
// so this is half of one such frame.
constexpr double kHalfFrame = 0.5 / 30.0;

// The encoding half: two encoders and the ASF muxer writing to an open file name.
class AsfWriter {
 public:
  QString error;

  // Order matters: every stream must exist before avformat_write_header, and each stream's
  // parameters are copied only after avcodec_open2, so they carry the encoder's extradata. On any
  // failure, error is set and false is returned; whatever was already allocated is held by the
  // smart pointers.
  bool open(const QString& path, QSize size, AVRational rate, const AVCodecContext* audioIn,
            const ExportRequest& req) {
    AVFormatContext* raw = nullptr;
    const QByteArray name = QFile::encodeName(path);
    int r = avformat_alloc_output_context2(&raw, nullptr, "asf", name.constData());
    if (r < 0) return fail(r);
    mux_.reset(raw);
    // Audio may start just before the picture (the codec's priming); ASF stores that as is.
    raw->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

    const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_WMV2);
    if (!vc) return fail(QStringLiteral("codificador WMV2 indisponível"));
    venc_.reset(avcodec_alloc_context3(vc));
    venc_->width = size.width();
    venc_->height = size.height();
    venc_->pix_fmt = AV_PIX_FMT_YUV420P;
    venc_->time_base = av_inv_q(rate);
    venc_->framerate = rate;
    venc_->bit_rate = req.videoBitRate;
    // A keyframe every two seconds of pictures, e.g. 60 at 30 fps; at least 1 for rates below half
    // a picture per second.
    venc_->gop_size = std::max(1, int(std::lround(av_q2d(rate))) * 2);
    // Without B-frames, pictures leave the encoder in the order they go in.
    venc_->max_b_frames = 0;
    venc_->sample_aspect_ratio = AVRational{1, 1};
    if (raw->oformat->flags & AVFMT_GLOBALHEADER) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(venc_.get(), vc, nullptr)) < 0) return fail(r);
    vst_ = avformat_new_stream(raw, nullptr);
    avcodec_parameters_from_context(vst_->codecpar, venc_.get());
    vst_->time_base = venc_->time_base;
    vst_->avg_frame_rate = rate;

    if (audioIn) {
      const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
      if (!ac) return fail(QStringLiteral("codificador WMA2 indisponível"));
      aenc_.reset(avcodec_alloc_context3(ac));
      // The FIFO, the resampler in exportClip and writeSilence all use this same format and
      // layout.
      aenc_->sample_fmt = ac->sample_fmts ? ac->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
      // WMA takes up to 48 kHz and two channels.
      aenc_->sample_rate = audioIn->sample_rate > 48000 ? 48000 : audioIn->sample_rate;
      // Mono stays mono; anything above two channels, e.g. 5.1, is encoded as stereo.
      av_channel_layout_default(&aenc_->ch_layout,
                                std::clamp(audioIn->ch_layout.nb_channels, 1, 2));
      aenc_->bit_rate = req.audioBitRate;
      aenc_->time_base = AVRational{1, aenc_->sample_rate};
      if (raw->oformat->flags & AVFMT_GLOBALHEADER) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if ((r = avcodec_open2(aenc_.get(), ac, nullptr)) < 0) return fail(r);
      ast_ = avformat_new_stream(raw, nullptr);
      avcodec_parameters_from_context(ast_->codecpar, aenc_.get());
      ast_->time_base = aenc_->time_base;
      // Room for four encoder frames to start with; av_audio_fifo_write grows the FIFO when more
      // arrives.
      fifo_.reset(av_audio_fifo_alloc(aenc_->sample_fmt, aenc_->ch_layout.nb_channels,
                                      aenc_->frame_size > 0 ? aenc_->frame_size * 4 : 8192));
      aframe_ = makeFrame();
    }
    if ((r = avio_open(&raw->pb, name.constData(), AVIO_FLAG_WRITE)) < 0) return fail(r);
    if ((r = avformat_write_header(raw, nullptr)) < 0) return fail(r);
    pkt_ = makePacket();
    return true;
  }

  // Null when the first file has no sound; exportClip then skips every audio step.
  AVCodecContext* audioEncoder() const { return aenc_.get(); }
  QSize size() const { return {venc_->width, venc_->height}; }

  bool writeVideo(AVFrame* f) { return encode(venc_.get(), f, vst_); }

  // Planar samples in the encoder's format, appended at the end of the sound so far.
  bool writeAudio(uint8_t** data, int samples) {
    // A short write means the FIFO could not grow, so it is reported as out of memory.
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(data), samples) < samples)
      return fail(AVERROR(ENOMEM));
    return drainFifo(false);
  }

  bool finish() {
    // Flush order: the FIFO's tail (padded if needed), then the audio encoder, then the video
    // encoder, and only then the trailer and the file's close.
    if (aenc_ && (!drainFifo(true) || !encode(aenc_.get(), nullptr, ast_))) return false;
    if (!encode(venc_.get(), nullptr, vst_)) return false;
    int r = av_write_trailer(mux_.get());
    if (r >= 0) r = avio_closep(&mux_->pb);
    return r >= 0 || fail(r);
  }

  // Drops the muxer without writing a trailer; used on cancel.
  void abandon() { mux_.reset(); }

 private:
  bool fail(int err) { return fail(avErrorText(err)); }
  bool fail(const QString& why) {
    error = why;
    return false;
  }

  // Cuts the FIFO into encoder-sized frames; a frame_size of 0 means variable, and 1024 is used.
  // Example, size 2048 and 5000 samples held: two frames go out and 904 samples wait for more.
  // With last set, those 904 go as a short frame if the codec allows it, or padded with silence to
  // 2048 otherwise.
  bool drainFifo(bool last) {
    const int size = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
    const bool smallLast = aenc_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    for (;;) {
      const int have = av_audio_fifo_size(fifo_.get());
      if (have == 0 || (have < size && !last)) return true;
      const int n = std::min(have, size);
      av_frame_unref(aframe_.get());
      aframe_->format = aenc_->sample_fmt;
      av_channel_layout_copy(&aframe_->ch_layout, &aenc_->ch_layout);
      aframe_->sample_rate = aenc_->sample_rate;
      aframe_->nb_samples = (n < size && !smallLast) ? size : n;
      if (av_frame_get_buffer(aframe_.get(), 0) < 0) return fail(AVERROR(ENOMEM));
      if (aframe_->nb_samples > n)  // the codec wants whole frames: pad the tail with silence
        av_samples_set_silence(aframe_->extended_data, n, aframe_->nb_samples - n,
                               aenc_->ch_layout.nb_channels, aenc_->sample_fmt);
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(aframe_->extended_data), n);
      // The time base is 1/sample_rate, so pts counts samples; it advances only by real samples,
      // never by the padding.
      aframe_->pts = audioPts_;
      audioPts_ += n;
      if (!encode(aenc_.get(), aframe_.get(), ast_)) return false;
    }
  }

  // Sends one frame, or null to flush, then writes every packet the encoder has ready. EOF on
  // sending null is accepted, so flushing twice still succeeds.
  bool encode(AVCodecContext* enc, AVFrame* f, AVStream* st) {
    int r = avcodec_send_frame(enc, f);
    if (r < 0 && !(r == AVERROR_EOF && !f)) return fail(r);
    for (;;) {
      r = avcodec_receive_packet(enc, pkt_.get());
      // EAGAIN means the encoder wants more input, and EOF means it is fully drained; neither is
      // an error.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(r);
      pkt_->stream_index = st->index;
      // The stream's time base may differ from the encoder's, since the muxer is allowed to change
      // it while writing the header.
      av_packet_rescale_ts(pkt_.get(), enc->time_base, st->time_base);
      if ((r = av_interleaved_write_frame(mux_.get(), pkt_.get())) < 0) return fail(r);
    }
  }

  OutputFormatPtr mux_;
  CodecContextPtr venc_, aenc_;
  AVStream* vst_ = nullptr;
  AVStream* ast_ = nullptr;
  AudioFifoPtr fifo_;
  FramePtr aframe_;
  PacketPtr pkt_;
  int64_t audioPts_ = 0;
};

QString failure(const QString& source, const QString& why) {
  return QStringLiteral("Falha na exportação de %1: %2").arg(source, why);
}

}  // namespace

namespace {

// One source file's stretch, opened and measured.
struct OpenPiece {
  // Points into exportClip's local piece list, which stays unchanged while the pieces are in use.
  const ExportPiece* piece;
  ClipReader reader;
  double inSec = 0, outSec = 0;
};

// Sound converted to the encoder's format, in a buffer reused from block to block.
struct SampleBuffer {
  uint8_t** data = nullptr;
  int capacity = 0;
  ~SampleBuffer() { release(); }
  void release() {
    if (data) av_freep(&data[0]);
    av_freep(&data);
    capacity = 0;
  }
  bool reserve(int samples, const AVCodecContext* enc) {
    if (samples <= capacity) return true;
    release();
    if (av_samples_alloc_array_and_samples(&data, nullptr, enc->ch_layout.nb_channels, samples,
                                           enc->sample_fmt, 0) < 0)
      return false;
    capacity = samples;
    return true;
  }
};

// Sent in blocks of at most 48000 samples through the FIFO, so a long gap needs no huge frame and
// joins the sound sample for sample.
bool writeSilence(AsfWriter& writer, const AVCodecContext* enc, int64_t samples) {
  while (samples > 0) {
    const int n = int(std::min<int64_t>(samples, 48000));
    FramePtr silence = makeFrame();
    silence->format = enc->sample_fmt;
    av_channel_layout_copy(&silence->ch_layout, &enc->ch_layout);
    silence->nb_samples = n;
    if (av_frame_get_buffer(silence.get(), 0) < 0) return false;
    av_samples_set_silence(silence->extended_data, 0, n, enc->ch_layout.nb_channels,
                           enc->sample_fmt);
    if (!writer.writeAudio(silence->extended_data, n)) return false;
    samples -= n;
  }
  return true;
}

}  // namespace

// A first pass checks and measures every piece, and a second pass encodes them. The call returns
// false with *message set on any failure or on cancel, and true only after the finished file is in
// place.
bool Reencoder::exportClip(const ExportRequest& req, const std::atomic<bool>& cancel,
                           const std::function<void(int)>& progress, QString* message) {
  // One clip is an export of one piece.
  QList<ExportPiece> pieces = req.pieces;
  // With no piece list, the request's own source and marks form one piece with no first-picture
  // time.
  if (pieces.isEmpty()) pieces.append({req.source, req.startFrame, req.stopFrame, {}});
  QString current = pieces.front().path;
  // current follows the file being handled, so each message names the file that failed.
  auto fail = [&](const QString& why) {
    if (message) *message = failure(current, why);
    return false;
  };
  if (current.isEmpty()) return fail(QStringLiteral("nenhum clipe foi aberto."));
  if (req.output.isEmpty()) return fail(QStringLiteral("nenhum arquivo de saída foi escolhido."));

  std::vector<std::unique_ptr<OpenPiece>> open;
  double totalSec = 0;
  for (const ExportPiece& piece : pieces) {
    current = piece.path;
    // A negative frame means an open end; the stop frame is only checked against the start when
    // both are set.
    if (piece.startFrame >= 0 && piece.stopFrame >= 0 && piece.stopFrame <= piece.startFrame)
      return fail(QStringLiteral("o fim do trecho deve vir depois do início."));
    auto p = std::make_unique<OpenPiece>();
    p->piece = &piece;
    QString error;
    if (!p->reader.open(piece.path, true, &error)) {
      if (message) *message = failure(piece.path, error);
      return false;
    }
    // Frames count 30 per second: startFrame 90 is 3.0 s, and a negative stopFrame means the
    // file's duration, which also caps any later stop.
    p->inSec = piece.startFrame > 0 ? piece.startFrame / 30.0 : 0.0;
    p->outSec = std::min(
        piece.stopFrame >= 0 ? piece.stopFrame / 30.0 : std::numeric_limits<double>::infinity(),
        p->reader.durationSec());
    // After clamping, a piece must be longer than half a frame; e.g. an in mark at 10 s in a 9 s
    // file fails here.
    if (p->inSec >= p->outSec - kHalfFrame)
      return fail(QStringLiteral("o trecho está fora do clipe."));
    totalSec += p->outSec - p->inSec;
    // Only the file being read stays open: a long range has hundreds of them.
    if (!open.empty()) p->reader.close();
    open.push_back(std::move(p));
  }
  current = pieces.front().path;

  const QFileInfo target(req.output);
  if (!target.absoluteDir().exists())
    return fail(QStringLiteral("a pasta %1 não existe.").arg(target.absolutePath()));
  // A unique name next to the target: the rename at the end stays on one file system.
  QTemporaryFile temp(
      target.absoluteDir().filePath(QStringLiteral(".%1.XXXXXX.part").arg(target.fileName())));
  if (!temp.open())
    return fail(QStringLiteral("não foi possível gravar em %1 (%2).")
                    .arg(target.absolutePath(), temp.errorString()));
  // Closed again because the muxer opens the path by name; the object only keeps the name
  // reserved.
  temp.close();

  // The first file sets the picture size, the rate and the sound's format.
  ClipReader& first = open.front()->reader;
  AVCodecContext* vdec = first.videoCodec();
  QSize size = req.size.isEmpty() ? QSize(vdec->width, vdec->height) : req.size;
  // 4:2:0 pictures need even sides of at least 2, e.g. 721x481 becomes 720x480.
  size = QSize(std::max(2, size.width() & ~1), std::max(2, size.height() & ~1));
  AVRational rate = first.videoStream()->avg_frame_rate;
  // Falls back from the average rate to r_frame_rate and then to 30 fps; any rate that is not
  // positive or is above 120 is rejected.
  if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 120)
    rate = first.videoStream()->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 120) rate = AVRational{30, 1};

  AsfWriter writer;
  if (!writer.open(temp.fileName(), size, rate, first.audioCodec(), req)) return fail(writer.error);
  AVCodecContext* aenc = writer.audioEncoder();

  TextOverlay stamp;
  // The text is sized for the output height, not the source's.
  if (!req.burnInText.isEmpty()) {
    stamp.setEnabled(true);
    stamp.setReferenceHeight(size.height());
  }

  SwsPtr sws;
  FramePtr scaled;
  SampleBuffer buffer;
  FramePtr frame = makeFrame();
  // The last picture tick written; it stays -1 if no picture was written, which fails the export
  // after the loop.
  int64_t lastPts = -1;
  int percent = -1;
  double doneSec = 0;  // the export's length so far: where the current piece begins in it

  for (auto& opened : open) {
    OpenPiece& p = *opened;
    current = p.piece->path;
    ClipReader& reader = p.reader;
    // Every piece but the first was closed during measuring.
    if (!reader.isOpen()) {
      QString error;
      if (!reader.open(current, true, &error)) {
        if (message) *message = failure(current, error);
        return false;
      }
    }
    const double inSec = p.inSec, outSec = p.outSec;
    // Sample and picture counts from the export's start, rounded once, so pieces add up exactly.
    const int64_t sampleBase = aenc ? std::llround(doneSec * aenc->sample_rate) : 0;
    const int64_t totalSamples =
        aenc ? std::llround((doneSec + outSec - inSec) * aenc->sample_rate) - sampleBase : 0;
    // Same scheme for picture ticks, in units of the output rate.
    const int64_t frameBase = std::llround(doneSec * av_q2d(rate));
    int64_t samplesIn = 0;  // of this piece, from its in mark
    bool audioStarted = false;
    bool videoDone = false;
    SwrPtr swr;  // each file may carry its sound in another format
    auto report = [&](double at) {
      // Capped at 99; 100 is sent only after the rename. totalSec is positive, since each piece
      // was checked to be longer than half a frame.
      const int pc = std::clamp(int(100.0 * (doneSec + at - inSec) / totalSec), 0, 99);
      if (pc != percent && progress) progress(percent = pc);
    };

    // From the keyframe before the in mark; when the seek lands past it, from the start.
    double seekTo = inSec;
    // Probe seek: skip the sound and look at the first picture. If that picture is no later than
    // the in mark plus half a frame, the seek works; otherwise, or with no picture at all, reading
    // starts at the file's beginning.
    if (inSec > 0) {
      bool early = false;
      if (reader.seekBefore(inSec)) {
        double at = 0;
        ClipReader::Item item;
        while ((item = reader.next(frame.get(), &at)) == ClipReader::Item::Audio) {
        }
        early = item == ClipReader::Item::Video && !(at > inSec + kHalfFrame);
      }
      if (!early) seekTo = 0;
    }
    // The second seek repositions the reader after the probe consumed packets.
    if (!reader.seekBefore(seekTo))
      return fail(QStringLiteral("não foi possível posicionar o clipe."));
    for (;;) {
      if (cancel) {
        writer.abandon();
        if (message) *message = QStringLiteral("Exportação cancelada.");
        return false;
      }
      double at = 0;
      const ClipReader::Item item = reader.next(frame.get(), &at);
      if (item == ClipReader::Item::End) break;
      if (item == ClipReader::Item::Video) {
        // Pictures before the in mark are decoded, which a keyframe start requires, but not
        // written; pictures with no time are skipped.
        if (std::isnan(at) || at < inSec - kHalfFrame) continue;
        // Past the out mark the video is done, but reading goes on while the piece's sound is
        // still short.
        if (at >= outSec - kHalfFrame) {
          videoDone = true;
          if (!aenc || samplesIn >= totalSamples) break;
          continue;
        }
        // Example at 30 fps, frameBase 300, 1.5 s after the in mark: tick 345.
        const int64_t pts = frameBase + std::llround((at - inSec) * av_q2d(rate));
        if (pts <= lastPts) continue;  // never two pictures on one tick
        lastPts = pts;
        AVFrame* out = frame.get();
        // Converted only when the size or format differs. sws_getCachedContext reuses the context
        // while its parameters stay the same, and scaled is allocated once at the output size.
        if (frame->width != size.width() || frame->height != size.height() ||
            frame->format != AV_PIX_FMT_YUV420P) {
          sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                         AVPixelFormat(frame->format), size.width(), size.height(),
                                         AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr));
          if (!scaled) {
            scaled = makeFrame();
            scaled->format = AV_PIX_FMT_YUV420P;
            scaled->width = size.width();
            scaled->height = size.height();
            if (!sws || av_frame_get_buffer(scaled.get(), 0) < 0)
              return fail(QStringLiteral("sem memória para converter o vídeo."));
          }
          // The encoder may still hold a reference to the previous picture's buffer, so a writable
          // one is ensured before it is overwritten.
          if (av_frame_make_writable(scaled.get()) < 0)
            return fail(QStringLiteral("sem memória para converter o vídeo."));
          sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, scaled->data,
                    scaled->linesize);
          out = scaled.get();
        }
        if (!req.burnInText.isEmpty()) {
          // The picture's own time: the file's first picture on the wall clock plus its offset.
          const QDateTime shot = p.piece->firstPicture.addMSecs(std::llround(at * 1000));
          stamp.setText(req.burnInText + QStringLiteral("  ") +
                        (shot.isValid() ? shot.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"))
                                        : QString()));
          stamp.drawOnFrame(out);
        }
        out->pts = pts;
        // Clears the decoder's picture type so the encoder places keyframes by its own gop_size.
        out->pict_type = AV_PICTURE_TYPE_NONE;
        out->key_frame = 0;
        if (!writer.writeVideo(out)) return fail(writer.error);
        report(at);
        continue;
      }
      // Sound: cut at the sample that matches the in mark, and at the out mark.
      if (!aenc || std::isnan(at) || samplesIn >= totalSamples) {
        if (videoDone && (!aenc || samplesIn >= totalSamples)) break;
        continue;
      }
      // One resampler per file, built from the format of that file's first sound block.
      if (!swr) {
        SwrContext* sw = nullptr;
        if (swr_alloc_set_opts2(&sw, &aenc->ch_layout, aenc->sample_fmt, aenc->sample_rate,
                                &frame->ch_layout, AVSampleFormat(frame->format),
                                frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(sw) < 0) {
          swr_free(&sw);
          return fail(QStringLiteral("conversão de áudio não suportada."));
        }
        swr.reset(sw);
      }
      // Upper bound on what this block can produce, including samples the resampler holds back.
      const int maxOut = swr_get_out_samples(swr.get(), frame->nb_samples);
      if (!buffer.reserve(maxOut, aenc)) return fail(QStringLiteral("sem memória para o áudio."));
      int got = swr_convert(swr.get(), buffer.data, maxOut,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      // The resampler may return nothing while it buffers input.
      if (got <= 0) continue;
      int skip = 0;
      // Example at 48000 Hz: a block starting 0.01 s before the mark drops its first 480 samples,
      // and one starting 0.02 s after it is preceded by 960 silent samples. A block that ends
      // before the mark is dropped whole.
      if (!audioStarted) {
        // Where this block starts, in samples from the in mark; earlier samples are dropped.
        const int64_t firstSample = std::llround((at - inSec) * aenc->sample_rate);
        if (firstSample + got <= 0) continue;
        audioStarted = true;
        if (firstSample < 0) {
          skip = int(-firstSample);
        } else if (firstSample > 0) {  // the sound starts after the mark: silence up to it
          const int64_t pad = std::min<int64_t>(firstSample, totalSamples);
          if (!writeSilence(writer, aenc, pad)) return fail(writer.error);
          samplesIn += pad;
        }
      }
      // Never more than the piece's remaining quota.
      const int n = int(std::min<int64_t>(got - skip, totalSamples - samplesIn));
      if (n <= 0) continue;
      // Skipping samples: a planar layout moves each channel's plane, while an interleaved one
      // moves its single plane by skip samples times the channel count.
      std::vector<uint8_t*> from(size_t(aenc->ch_layout.nb_channels));
      const bool planar = av_sample_fmt_is_planar(aenc->sample_fmt);
      const int bytes = av_get_bytes_per_sample(aenc->sample_fmt);
      for (size_t c = 0; c < from.size(); ++c)
        from[c] = planar ? buffer.data[c] + size_t(skip) * bytes
                         : buffer.data[0] + size_t(skip) * bytes * from.size();
      if (!writer.writeAudio(from.data(), n)) return fail(writer.error);
      samplesIn += n;
      if (videoDone && samplesIn >= totalSamples) break;
    }
    // A file whose sound stops short is filled with silence, so the next one stays in step.
    if (aenc && open.size() > 1 && samplesIn < totalSamples &&
        !writeSilence(writer, aenc, totalSamples - samplesIn))
      return fail(writer.error);
    reader.close();
    // doneSec adds the measured length, not what was written, so the next piece's base stays
    // exact.
    doneSec += outSec - inSec;
  }
  // Fails if no picture fell inside any piece; the temporary file is then removed.
  if (lastPts < 0) return fail(QStringLiteral("nenhum quadro de vídeo no trecho."));
  if (!writer.finish()) return fail(writer.error);

  // Temporary files are private; the export is the owner's and the group's. Then replace in one
  // step.
  if (!setFileMode(temp))
    return fail(QStringLiteral("não foi possível gravar %1.").arg(req.output));
  const QByteArray from = QFile::encodeName(temp.fileName());
  const QByteArray to = QFile::encodeName(target.absoluteFilePath());
  // std::rename replaces the target in one step, since both names are in one directory.
  if (std::rename(from.constData(), to.constData()) != 0)
    return fail(QStringLiteral("não foi possível gravar %1.").arg(req.output));
  // The temporary name no longer exists, so the object must not try to remove it.
  temp.setAutoRemove(false);
  if (progress) progress(100);
  if (message) *message = QStringLiteral("Exportação concluída: %1").arg(req.output);
  return true;
}

Reencoder::Reencoder(QObject* parent) : QObject(parent) {}

// The worker sees cancel_ at its next read and abandons, so the join waits at most about one block
// of work.
Reencoder::~Reencoder() {
  cancel_ = true;
  join();
}

void Reencoder::join() {
  if (worker_.joinable()) worker_.join();
}

// Refuses while an export runs, and joins any worker that has already finished. The request is
// copied into the thread, so the caller's copy may change freely.
bool Reencoder::start(const ExportRequest& request) {
  if (running_) return false;
  join();
  running_ = true;
  cancel_ = false;
  worker_ = std::thread([this, request] {
    // Called only when the percentage changes: at most 101 reports.
    auto onProgress = [this](int p) {
      // Posted as a queued call so the signal is emitted on the object's own thread, not the
      // worker's.
      QMetaObject::invokeMethod(
          this, [this, p] { emit progress(p); }, Qt::QueuedConnection);
    };
    QString message;
    const bool ok = exportClip(request, cancel_, onProgress, &message);
    QMetaObject::invokeMethod(
        this,
        [this, ok, message] {
          // Runs as the worker's last posted step, so this join only waits for the thread to
          // return.
          join();
          running_ = false;
          emit finished(ok, message);
        },
        Qt::QueuedConnection);
  });
  return true;
}

// Only sets the flag; the export stops at its next read and reports a cancellation through
// finished.
void Reencoder::cancel() { cancel_ = true; }

}  // namespace quorvi::media
