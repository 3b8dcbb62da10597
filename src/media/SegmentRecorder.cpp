/*
 * Encodes captured pictures and sound into a run of fixed-length files and hands each finished
 * file to a background thread that closes it. Capture threads call pushVideo and pushAudio, which
 * queue items under qm_. The single thread started by start() pops them in run(), where each
 * picture's capture time becomes a frame index and each sound frame becomes a sample position on
 * one constant-rate timeline. Encoded packets are routed by timestamp to the file whose span
 * covers them; files are opened on demand and given to the Finaliser once both streams have passed
 * their end. Call prepare or start before pushing frames, and call requestStop then join to flush;
 * only the queue (qm_) and the statistics (sm_) are shared between threads.
 */
#include "media/SegmentRecorder.h"

#include <sys/statvfs.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "media/alarms/SignalDetector.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
}

namespace quorvi::media {
namespace {

// Checked in pushVideo. A frame offered while this many are already waiting is counted as dropped
// instead of queued, which keeps memory bounded. Audio has no such cap.
constexpr int kMaxQueuedVideo = 300;    // ~10 s; beyond that the encoder is hopelessly behind
// When a device's timing hole is longer than this many frames, nothing is repeated; nextVideo_
// simply jumps past it.
constexpr int64_t kMaxDuplicate = 300;  // a longer hole in a device's timing stays a hole
// Sound that arrives before the first picture is kept only while it is within 2 s of the newest
// such sound frame.
constexpr int64_t kEarlyAudioUs = 2000000;

// Both out-of-space and quota errors count as a full disk, so events_->diskFull fires instead of
// recordingFailed.
bool isDiskFullError(int err) { return err == AVERROR(ENOSPC) || err == AVERROR(EDQUOT); }

}  // namespace

// ---------------------------------------------------------------------------------------------
Finaliser::Finaliser(RecorderEvents* events) : events_(events), thread_([this] { run(); }) {}

// run() returns only once the queue is empty, so every file submitted before destruction still
// gets its trailer before join returns.
Finaliser::~Finaliser() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Takes ownership of the file. Files are finished one at a time, in the order they were submitted,
// on the single finaliser thread.
void Finaliser::submit(std::unique_ptr<SegmentFile> file) {
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(file));
  }
  cv_.notify_all();
}

void Finaliser::waitIdle() {
  std::unique_lock lk(m_);
  // busy_ covers a file that has been popped but is still being finished, so an empty queue alone
  // does not count as idle.
  idle_.wait(lk, [this] { return queue_.empty() && !busy_; });
}

void Finaliser::run() {
  for (;;) {
    std::unique_ptr<SegmentFile> f;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      f = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // A file that had a packet write error is reported as failed even if its trailer and close
    // succeed.
    bool ok = !f->writeError;
    if (av_write_trailer(f->mux.get()) < 0) ok = false;
    if (f->mux->pb && avio_closep(&f->mux->pb) < 0) ok = false;
    const QString path = f->path;
    SegmentMeasure measure = std::move(f->measure);
    // Destroys the SegmentFile, including its lock and muxer context, before the file is read back
    // for measurement and before it is reported.
    f.reset();
    // Loudness is measured only for files that closed without error, were asked to be measured and
    // hold sound. If the measurement yields nothing, the measure is reported without loudness
    // values.
    if (ok && measure.measureLoudness && measure.samples > 0) {
      if (const auto loudness = measureFileLoudness(path)) {
        measure.loudnessLufs = loudness->integrated;
        measure.truePeakDbtp = loudness->truePeakDbtp;
      }
    }
    // Called on the finaliser thread, not on the recorder's thread.
    events_->fileCompleted(path, ok, measure);
    {
      std::lock_guard lk(m_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
SegmentRecorder::SegmentRecorder(const RecorderFormat& format, PolicyFn policy, FileNamer* namer,
                                 Finaliser* finaliser, RecorderEvents* events)
    : fmt_(format),
      policy_(std::move(policy)),
      namer_(namer),
      finaliser_(finaliser),
      events_(events) {}

// Queues a Stop and waits, so finish() flushes the encoders and hands over every open file. The
// Finaliser passed in must therefore outlive the recorder.
SegmentRecorder::~SegmentRecorder() {
  requestStop();
  join();
}

bool SegmentRecorder::openEncoders(QString* error) {
  const bool asf = fmt_.container == Container::Asf;
  const bool ts = fmt_.container == Container::Ts;
  // The container picks the codecs: TS uses libx264 with AAC, ASF uses WMV2 with WMA2, and
  // anything else uses MPEG-4 with 16-bit little-endian PCM.
  const AVCodec* vc = ts    ? avcodec_find_encoder_by_name("libx264")
                      : asf ? avcodec_find_encoder(AV_CODEC_ID_WMV2)
                            : avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!vc) {
    *error = QStringLiteral("codificador de vídeo ausente");
    return false;
  }
  venc_.reset(avcodec_alloc_context3(vc));
  // The size is made even and at least 16, as YUV 4:2:0 halves both dimensions. For example, 641
  // becomes 640 and 10 becomes 16.
  venc_->width = std::max(16, fmt_.width & ~1);
  venc_->height = std::max(16, fmt_.height & ~1);
  venc_->pix_fmt = AV_PIX_FMT_YUV420P;
  // With a time base of 1/fps, a frame's pts equals its index on the recording's timeline.
  venc_->time_base = AVRational{1, fmt_.fps};
  venc_->framerate = AVRational{fmt_.fps, 1};
  venc_->bit_rate = fmt_.videoBitRate;
  venc_->gop_size = fmt_.gopFrames;
  venc_->max_b_frames = 0;  // packets leave in capture order, one per frame
  AVDictionary* vopts = nullptr;
  if (ts) {
    // A file's first picture, forced, must be one a decoder can start from.
    av_dict_set(&vopts, "forced-idr", "1", 0);
    av_dict_set(&vopts, "preset", "veryfast", 0);
  }
  int r = avcodec_open2(venc_.get(), vc, &vopts);
  av_dict_free(&vopts);
  if (r < 0) {
    *error = QStringLiteral("codificador de vídeo: %1").arg(avErrorText(r));
    return false;
  }
  // One packet is shared by both encoders; each use unreferences it after it has been routed.
  pkt_ = makePacket();
  if (!fmt_.audio) return true;

  const AVCodec* ac = avcodec_find_encoder(ts    ? AV_CODEC_ID_AAC
                                           : asf ? AV_CODEC_ID_WMAV2
                                                 : AV_CODEC_ID_PCM_S16LE);
  if (!ac) {
    *error = QStringLiteral("codificador de áudio ausente");
    return false;
  }
  aenc_.reset(avcodec_alloc_context3(ac));
  // Takes the first sample format the codec lists, or S16 when it lists none.
  aenc_->sample_fmt = ac->sample_fmts ? ac->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  aenc_->sample_rate = fmt_.sampleRate;
  av_channel_layout_default(&aenc_->ch_layout, fmt_.channels);
  aenc_->time_base = AVRational{1, fmt_.sampleRate};
  // PCM has no bit rate to set; its rate follows from its format.
  if (asf || ts) aenc_->bit_rate = fmt_.audioBitRate;
  r = avcodec_open2(aenc_.get(), ac, nullptr);
  if (r < 0) {
    *error = QStringLiteral("codificador de áudio: %1").arg(avErrorText(r));
    return false;
  }
  // The FIFO starts sized for one second of sound and grows on write as needed.
  fifo_.reset(av_audio_fifo_alloc(aenc_->sample_fmt, fmt_.channels, fmt_.sampleRate));
  return true;
}

// Opens the encoders only while venc_ is unset, so start() after prepare() does not open them
// again.
bool SegmentRecorder::prepare(QString* error) { return venc_ || openEncoders(error); }

bool SegmentRecorder::start(QString* error) {
  if (!prepare(error)) return false;
  // The thread is started only after the encoders are ready. start() must be called at most once.
  thread_ = std::thread([this] { run(); });
  return true;
}

void SegmentRecorder::pushVideo(const AVFrame* frame, int64_t t_us) {
  {
    std::lock_guard lk(qm_);
    // Frames offered after the Stop has been taken are ignored and not counted.
    if (finished_) return;
    {
      std::lock_guard sl(sm_);
      // Every frame offered before the stop is counted in framesIn, including those refused
      // because the queue is full.
      ++stats_.framesIn;
      if (queuedVideo_ >= kMaxQueuedVideo) {
        ++stats_.framesDropped;
        return;
      }
    }
    // queuedVideo_ counts the video items waiting in queue_; run() decrements it as it pops them.
    ++queuedVideo_;
    queue_.push_back({Kind::Video, cloneFrame(frame), t_us});
  }
  qcv_.notify_one();
}

void SegmentRecorder::pushAudio(const AVFrame* frame, int64_t t_us) {
  // Without audio in the format, sound is dropped here and never queued.
  if (!fmt_.audio) return;
  {
    std::lock_guard lk(qm_);
    if (finished_) return;
    queue_.push_back({Kind::Audio, cloneFrame(frame), t_us});
  }
  qcv_.notify_one();
}

void SegmentRecorder::requestStop() {
  {
    std::lock_guard lk(qm_);
    // Does nothing when the thread never started or a Stop is already last in the queue, so an
    // explicit requestStop followed by destruction queues only one Stop. Items queued before the
    // Stop are still encoded.
    if (!thread_.joinable() || (!queue_.empty() && queue_.back().kind == Kind::Stop)) return;
    queue_.push_back({Kind::Stop, nullptr, 0});
  }
  qcv_.notify_one();
}

void SegmentRecorder::join() {
  if (thread_.joinable()) thread_.join();
}

RecorderStats SegmentRecorder::stats() const {
  std::lock_guard lk(sm_);
  return stats_;
}

// Only this thread touches the encoders, segment files and timeline state, so those need no lock.
void SegmentRecorder::run() {
  for (;;) {
    Item it;
    {
      std::unique_lock lk(qm_);
      qcv_.wait(lk, [this] { return !queue_.empty(); });
      it = std::move(queue_.front());
      queue_.pop_front();
      if (it.kind == Kind::Video) --queuedVideo_;
      // Any items queued after the Stop are discarded.
      if (it.kind == Kind::Stop) {
        finished_ = true;  // later pushes are refused
        queue_.clear();
        queuedVideo_ = 0;
      }
    }
    switch (it.kind) {
      case Kind::Video:
        handleVideo(std::move(it.frame), it.t_us);
        break;
      case Kind::Audio:
        handleAudio(std::move(it.frame), it.t_us);
        break;
      case Kind::Stop:
        finish();
        done_ = true;
        return;
    }
  }
}

int64_t SegmentRecorder::framesToSamples(int64_t frames) const {
  // INT64_MAX, meaning a file with no end, passes through unscaled. Otherwise, at 48,000 Hz and 30
  // fps, 90 frames give 144,000 samples.
  if (frames == INT64_MAX) return INT64_MAX;
  return av_rescale(frames, fmt_.sampleRate, fmt_.fps);
}

void SegmentRecorder::handleVideo(FramePtr frame, int64_t t_us) {
  if (failed_) return;
  // The policy is read for every picture, so a hold takes effect on the next frame.
  const SegmentPolicy policy = policy_();
  if (!haveT0_) {
    // Pictures that arrive during a hold before recording has begun are discarded and do not set
    // t0_.
    if (policy.hold) return;
    haveT0_ = true;
    t0_ = t_us;
    // Audio that arrived ahead of the first picture is placed against it now.
    std::deque<Item> early;
    early.swap(earlyAudio_);
    // With haveT0_ now set, each buffered sound frame goes through the normal path and is placed
    // relative to t0_.
    for (Item& a : early) handleAudio(std::move(a.frame), a.t_us);
  }
  if (policy.hold) {
    // The hold's start is remembered; its length is later added to heldUs_, so the timeline
    // resumes without a hole.
    if (!holding_) holdStartUs_ = t_us;
    holding_ = true;
    return;
  }
  if (holding_) {
    heldUs_ += t_us - holdStartUs_;
    holding_ = false;
    lastRealUs_ = -1;  // a hold is asked for, not a gap
  }

  // For example, at 30 fps, 2,000,000 µs after t0_ with 500,000 µs held gives 1,500,000 µs, which
  // is index 45.
  const int64_t index = av_rescale_rnd(t_us - t0_ - heldUs_, fmt_.fps, 1000000, AV_ROUND_NEAR_INF);
  // A picture whose slot is already written, because it is late or a second one in the same slot,
  // is dropped.
  if (index < nextVideo_) {
    std::lock_guard sl(sm_);
    ++stats_.framesDropped;
    return;
  }
  // A device that skipped frames: repeat the last picture so the timeline stays constant-rate.
  if (lastPicture_ && index > nextVideo_ && index - nextVideo_ <= kMaxDuplicate) {
    while (nextVideo_ < index && !failed_) {
      {
        std::lock_guard sl(sm_);
        ++stats_.framesDuplicated;
      }
      encodeVideo(cloneFrame(lastPicture_.get()), nextVideo_++);
    }
  }
  // After a gap wider than kMaxDuplicate, this jump leaves the skipped slots without pictures.
  nextVideo_ = index;
  if (failed_) return;

  FramePtr pic = toEncoderPicture(std::move(frame));
  if (!pic) {
    fail(QStringLiteral("conversão de imagem"), false);
    return;
  }
  // The hook receives the converted picture and its timeline index before the picture is encoded.
  if (videoHook_) videoHook_(pic.get(), nextVideo_);
  // Kept so that later gaps can be filled with this picture.
  lastPicture_ = cloneFrame(pic.get());
  const int64_t written = nextVideo_++;
  encodeVideo(std::move(pic), written);
  // Only real pictures are measured, never repeats, so gaps reflect actual captures.
  if (!failed_) measurePicture(written, t_us);

  // True once per fps frames, that is, once per second of timeline: at 30 fps, after frame 29 has
  // been written.
  if (!failed_ && nextVideo_ % fmt_.fps == 0) {
    // Once a second: hand written data to the kernel, so a crash loses at most a second of the
    // open file, and look at the free space.
    for (auto& seg : segments_) avio_flush(seg->mux->pb);
    // Uses the folder and reserve of the most recently opened file.
    if (spaceLow(currentFolder_, reserve_)) fail(QStringLiteral("disco cheio"), true);
  }
}

// Finds the newest file whose frame span contains the index, then records its first and end times
// and any holes.
void SegmentRecorder::measurePicture(int64_t index, int64_t t_us) {
  SegmentFile* seg = nullptr;
  for (auto it = segments_.rbegin(); it != segments_.rend() && !seg; ++it)
    if (index >= (*it)->startFrame && index < (*it)->endFrame) seg = it->get();
  if (!seg) return;
  const int64_t periodUs = 1000000 / std::max(1, fmt_.fps);
  SegmentMeasure& m = seg->measure;
  // No picture between the last one and this: the time in between was not captured.
  if (lastRealUs_ >= 0 && t_us - (lastRealUs_ + periodUs) >= SegmentMeasure::kGapUs)
    m.gapsUs.emplace_back(lastRealUs_ + periodUs, t_us);
  if (m.firstUs < 0) m.firstUs = t_us;
  if (firstPictureUs_ < 0) firstPictureUs_ = t_us;
  m.endUs = t_us + periodUs;
  lastRealUs_ = t_us;
}

FramePtr SegmentRecorder::toEncoderPicture(FramePtr src) {
  // A picture that already matches the encoder's size and format goes through unconverted.
  // Otherwise the cached scaler is reused while the input geometry stays the same.
  if (src->width == venc_->width && src->height == venc_->height && src->format == venc_->pix_fmt)
    return src;
  sws_.reset(sws_getCachedContext(sws_.release(), src->width, src->height,
                                  AVPixelFormat(src->format), venc_->width, venc_->height,
                                  venc_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws_) return nullptr;
  // A fresh buffer each time: the encoder may still hold a reference to the previous one.
  FramePtr dst = makeFrame();
  dst->format = venc_->pix_fmt;
  dst->width = venc_->width;
  dst->height = venc_->height;
  if (av_frame_get_buffer(dst.get(), 0) < 0) return nullptr;
  sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  return dst;
}

void SegmentRecorder::encodeVideo(FramePtr frame, int64_t index) {
  // A null frame flushes the encoder; finish() uses this. For a real frame, files are opened up to
  // its index first, so every packet has a file to go to.
  if (frame) {
    if (!ensureSegmentUpTo(index)) return;
    // The first frame of every file is a keyframe, so each file decodes on its own.
    const bool first = index == segments_.back()->startFrame;
    frame->pts = index;
    frame->pict_type = first ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->key_frame = first ? 1 : 0;
  }
  int r = avcodec_send_frame(venc_.get(), frame.get());
  // AVERROR_EOF means the encoder was already flushed and is not treated as a failure.
  if (r < 0 && r != AVERROR_EOF) {
    fail(QStringLiteral("codificação de vídeo: %1").arg(avErrorText(r)), false);
    return;
  }
  // Every packet that is ready is drained after each send. With no B-frames, each packet's pts is
  // its frame index.
  while ((r = avcodec_receive_packet(venc_.get(), pkt_.get())) >= 0) {
    {
      std::lock_guard sl(sm_);
      ++stats_.framesEncoded;
    }
    routePacket(pkt_.get(), true);
    av_packet_unref(pkt_.get());
    if (failed_) return;
  }
}

void SegmentRecorder::handleAudio(FramePtr frame, int64_t t_us) {
  if (failed_) return;
  // Before the first picture, sound is buffered. For example, with frames at 0 s, 1.0 s and 2.5 s,
  // the one at 0 s is dropped when the one at 2.5 s arrives.
  if (!haveT0_) {
    earlyAudio_.push_back({Kind::Audio, std::move(frame), t_us});
    while (!earlyAudio_.empty() && t_us - earlyAudio_.front().t_us > kEarlyAudioUs)
      earlyAudio_.pop_front();
    return;
  }
  // Sound captured during a hold is discarded, just as the pictures are.
  if (holding_) return;

  // Any input layout, format or rate becomes the encoder's.
  const int inChannels = frame->ch_layout.nb_channels;
  // The resampler is rebuilt whenever the input's format, rate or channel count changes.
  if (!swr_ || frame->format != swrInFormat_ || frame->sample_rate != swrInRate_ ||
      inChannels != swrInChannels_) {
    SwrContext* s = nullptr;
    AVChannelLayout inLayout{};
    // An unspecified layout gets the default layout for its channel count, with at least one
    // channel.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || inChannels == 0)
      av_channel_layout_default(&inLayout, std::max(1, inChannels));
    else
      av_channel_layout_copy(&inLayout, &frame->ch_layout);
    const int r =
        swr_alloc_set_opts2(&s, &aenc_->ch_layout, aenc_->sample_fmt, aenc_->sample_rate, &inLayout,
                            AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    swr_.reset(s);
    if (r < 0 || swr_init(swr_.get()) < 0) {
      fail(QStringLiteral("conversão de áudio"), false);
      return;
    }
    swrInFormat_ = frame->format;
    swrInRate_ = frame->sample_rate;
    swrInChannels_ = inChannels;
  }
  FramePtr out = makeFrame();
  out->format = aenc_->sample_fmt;
  out->sample_rate = aenc_->sample_rate;
  av_channel_layout_copy(&out->ch_layout, &aenc_->ch_layout);
  // An upper bound on the output, which includes samples the resampler holds back.
  out->nb_samples = int(swr_get_out_samples(swr_.get(), frame->nb_samples));
  // The frame is skipped without failing when nothing comes out or the buffer cannot be allocated.
  if (out->nb_samples <= 0 || av_frame_get_buffer(out.get(), 0) < 0) return;
  const int n = swr_convert(swr_.get(), out->data, out->nb_samples,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (n <= 0) return;
  out->nb_samples = n;

  // Where these samples belong on the recording's timeline.
  const int64_t expected =
      av_rescale_rnd(t_us - t0_ - heldUs_, fmt_.sampleRate, 1000000, AV_ROUND_NEAR_INF);
  int64_t skip = 0, silence = 0;
  // For the first sound, a negative position (sound began before the first picture) skips that
  // many leading samples, and a positive one is preceded by that much silence.
  if (!audioStarted_) {
    if (expected < 0)
      skip = -expected;
    else
      silence = expected;
  } else {
    // Corrections are made only beyond a tenth of a second: 4,800 samples at 48 kHz. Smaller drift
    // is left alone.
    const int64_t drift = expected - audioIn_;
    if (drift > fmt_.sampleRate / 10)
      silence = drift;  // a device lost samples
    else if (drift < -fmt_.sampleRate / 10)
      skip = -drift;
  }
  // A frame that lies wholly before the timeline is dropped, and audioStarted_ stays unset.
  if (skip >= n) return;
  writeSilence(silence);
  const int written = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out->data), n);
  audioIn_ += written;
  // Skipped samples are drained from the front of the FIFO, limited to what it holds.
  if (skip > 0) {
    const int drop = int(std::min<int64_t>(skip, av_audio_fifo_size(fifo_.get())));
    av_audio_fifo_drain(fifo_.get(), drop);
    audioIn_ -= drop;
  }
  audioStarted_ = true;
  drainAudio(false);
}

void SegmentRecorder::writeSilence(int64_t samples) {
  // Silence goes into the FIFO and is counted in audioIn_, just like captured samples.
  if (samples <= 0) return;
  uint8_t** data = nullptr;
  int lines = 0;
  if (av_samples_alloc_array_and_samples(&data, &lines, fmt_.channels, int(samples),
                                         aenc_->sample_fmt, 0) < 0)
    return;
  av_samples_set_silence(data, 0, int(samples), fmt_.channels, aenc_->sample_fmt);
  audioIn_ += av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(data), int(samples));
  av_freep(&data[0]);
  av_freep(&data);
}

bool SegmentRecorder::fixedAudioFrames() const {
  // True for codecs that take only frames of exactly frame_size samples; PCM reports no frame size
  // and is not affected.
  return aenc_->frame_size > 0 && !(aenc_->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
}

FramePtr SegmentRecorder::silentAudioFrame(int samples) {
  FramePtr f = makeFrame();
  f->format = aenc_->sample_fmt;
  f->sample_rate = aenc_->sample_rate;
  av_channel_layout_copy(&f->ch_layout, &aenc_->ch_layout);
  f->nb_samples = samples;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  // The frame is pre-filled with silence, so any part that a short FIFO read leaves empty plays as
  // silence.
  av_samples_set_silence(f->extended_data, 0, samples, fmt_.channels, aenc_->sample_fmt);
  return f;
}

void SegmentRecorder::drainAudio(bool flushing) {
  // PCM takes any frame size; one video frame's worth keeps every boundary on a frame edge.
  const int frameSize = aenc_->frame_size > 0 ? aenc_->frame_size : fmt_.sampleRate / fmt_.fps;
  // audioLimit_ caps the samples sent; finish() lowers it to where the pictures end.
  while (!failed_ && audioOut_ < audioLimit_) {
    const int avail = av_audio_fifo_size(fifo_.get());
    // Outside a flush, a partial frame waits in the FIFO for more samples.
    if (avail <= 0 || (avail < frameSize && !flushing)) break;
    // n is the smallest of one frame, what is available, and what remains before the limit.
    const int n = int(std::min<int64_t>({frameSize, avail, audioLimit_ - audioOut_}));
    // A fixed-size codec gets its last frame completed with silence here, not by libavcodec,
    // which would refuse the frames still needed to flush its delay.
    FramePtr f = silentAudioFrame(fixedAudioFrames() ? frameSize : n);
    if (!f) break;
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->data), n);
    // The pts is counted in samples, since the time base is 1/sampleRate. audioOut_ advances by
    // the whole frame, so padding silence takes its place on the timeline.
    f->pts = audioOut_;
    audioOut_ += f->nb_samples;
    sendAudio(f.get());
  }
}

void SegmentRecorder::sendAudio(AVFrame* frame) {
  if (frame && audioHook_) audioHook_(frame);
  int r = avcodec_send_frame(aenc_.get(), frame);
  if (r < 0 && r != AVERROR_EOF) {
    fail(QStringLiteral("codificação de áudio: %1").arg(avErrorText(r)), false);
    return;
  }
  while ((r = avcodec_receive_packet(aenc_.get(), pkt_.get())) >= 0) {
    {
      std::lock_guard sl(sm_);
      // Packet durations are in samples; a missing duration adds nothing.
      stats_.samplesEncoded += pkt_->duration > 0 ? pkt_->duration : 0;
    }
    routePacket(pkt_.get(), false);
    av_packet_unref(pkt_.get());
    if (failed_) return;
  }
}

bool SegmentRecorder::ensureSegmentUpTo(int64_t frameIndex) {
  // Files are opened back to back, each starting where the previous one ends. For example, with
  // 1,800-frame files, the last ending at 1,800 and index 4,000, files 1,800–3,600 and 3,600–5,400
  // are opened.
  if (segments_.empty()) return openSegment(0);
  while (!failed_ && frameIndex >= segments_.back()->endFrame) {
    if (!openSegment(segments_.back()->endFrame)) return false;
  }
  return !failed_;
}

bool SegmentRecorder::spaceLow(const QString& folder, int64_t reserve) const {
  // With no reserve, no folder, or a failed statvfs, the space is not reported as low, so the
  // check never stops a recording by itself.
  if (reserve <= 0 || folder.isEmpty()) return false;
  struct statvfs s {};
  if (::statvfs(QFile::encodeName(folder).constData(), &s) != 0) return false;
  // f_bavail times f_frsize is the number of bytes available to an unprivileged writer.
  return int64_t(s.f_bavail) * int64_t(s.f_frsize) < reserve;
}

bool SegmentRecorder::openSegment(int64_t startFrame) {
  // The policy is read again for each file, so folder, naming and interval changes apply from the
  // next file on.
  const SegmentPolicy policy = policy_();
  currentFolder_ = policy.folder;
  reserve_ = policy.reserveBytes;
  if (!QFileInfo::exists(policy.folder)) {
    // The free space of a folder that is still to be made is that of its nearest ancestor.
    QString probe = policy.folder;
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) probe = QFileInfo(probe).path();
    if (spaceLow(probe, reserve_)) {
      fail(QStringLiteral("disco cheio"), true);
      return false;
    }
  } else if (spaceLow(policy.folder, reserve_)) {
    fail(QStringLiteral("disco cheio"), true);
    return false;
  }
  int err = 0;
  const QString path =
      namer_->reserve(policy.folder, policy.naming, policy.prefix, policy.ext, &err);
  if (path.isEmpty()) {
    fail(QStringLiteral("não foi possível criar arquivo em %1").arg(policy.folder),
         err == ENOSPC || err == EDQUOT);
    return false;
  }

  auto seg = std::make_unique<SegmentFile>();
  seg->path = path;
  seg->lock = std::make_unique<SegmentLock>(path);
  seg->measure.originWallUs = fmt_.originWallUs;
  seg->measure.measureLoudness = fmt_.measureLoudness;
  seg->startFrame = startFrame;
  seg->endFrame =
      policy.intervalSec > 0 ? startFrame + int64_t(policy.intervalSec) * fmt_.fps : INT64_MAX;
  // Sample bounds come from the frame bounds, so both streams split at the same instant: 9,000
  // frames at 48 kHz and 30 fps give 14,400,000 samples.
  seg->startSample = framesToSamples(seg->startFrame);
  seg->endSample = framesToSamples(seg->endFrame);

  const QByteArray name = QFile::encodeName(path);
  AVFormatContext* raw = nullptr;
  const char* muxer = fmt_.container == Container::Asf  ? "asf"
                      : fmt_.container == Container::Ts ? "mpegts"
                                                        : "avi";
  int r = avformat_alloc_output_context2(&raw, nullptr, muxer, name.constData());
  if (r >= 0) {
    seg->mux.reset(raw);
    // Timestamps are written as given: video starts at 0, an audio primer may sit just before.
    raw->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    AVStream* vs = avformat_new_stream(raw, nullptr);
    avcodec_parameters_from_context(vs->codecpar, venc_.get());
    vs->time_base = venc_->time_base;
    vs->avg_frame_rate = venc_->framerate;
    seg->videoStream = vs->index;
    if (aenc_) {
      AVStream* as = avformat_new_stream(raw, nullptr);
      avcodec_parameters_from_context(as->codecpar, aenc_.get());
      as->time_base = aenc_->time_base;
      seg->audioStream = as->index;
    }
    r = avio_open(&raw->pb, name.constData(), AVIO_FLAG_WRITE);
    if (r >= 0) r = avformat_write_header(raw, nullptr);
    // Flushes the header to disk right after opening the file.
    if (r >= 0) avio_flush(raw->pb);
  }
  if (r < 0) {
    // A file that could not be opened or given its header is removed before the failure is
    // reported.
    seg.reset();
    QFile::remove(path);
    fail(QStringLiteral("%1: %2").arg(path, avErrorText(r)), isDiskFullError(r));
    return false;
  }
  {
    std::lock_guard sl(sm_);
    ++stats_.filesOpened;
  }
  segments_.push_back(std::move(seg));
  return true;
}

void SegmentRecorder::routePacket(AVPacket* pkt, bool video) {
  const int64_t pos = pkt->pts;
  // Video packets never open files, because encodeVideo has already opened the file for their
  // index.
  if (video && segments_.empty()) return;
  if (!video) {
    // Audio may run ahead of the pictures into the next file's span: open it now.
    if (segments_.empty() && !openSegment(0)) return;
    // Opens the following files while the audio pts lies beyond the last file's end.
    while (!failed_ && pos >= segments_.back()->startSample && pos >= segments_.back()->endSample)
      if (!openSegment(segments_.back()->endFrame)) return;
    if (failed_) return;
  }
  // Searches from the newest file for the first one that starts at or before the packet. The
  // oldest file is the fallback.
  SegmentFile* seg = segments_.front().get();
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (video ? pos >= (*it)->startFrame : pos >= (*it)->startSample) {
      seg = it->get();
      break;
    }
  }
  if (!video && aenc_->initial_padding > 0) {
    // A transform codec's decoder turns its first packet into silence: each file after the
    // first starts with the packet before its span again (at a negative time), so every file
    // decodes its own samples completely and with the right overlap.
    if (seg->audioPackets == 0 && audioPrimer_ && audioPrimer_->data) {
      PacketPtr primer = makePacket();
      av_packet_ref(primer.get(), audioPrimer_.get());
      if (!writePacket(seg, primer.get(), false, false)) return;
    }
    // The current packet becomes the primer for the next file.
    if (!audioPrimer_) audioPrimer_ = makePacket();
    av_packet_unref(audioPrimer_.get());
    av_packet_ref(audioPrimer_.get(), pkt);
  }
  if (video) {
    ++seg->measure.frames;
  } else {
    ++seg->audioPackets;
    seg->measure.samples += pkt->duration;  // in samples: the encoder counts in 1/rate
  }
  if (!writePacket(seg, pkt, video, true)) return;
  // The highest pts routed for each stream decides when files are complete.
  if (video)
    maxVideoRouted_ = std::max(maxVideoRouted_, pos);
  else
    maxAudioRouted_ = std::max(maxAudioRouted_, pos);
  finishCompleteSegments();
}

bool SegmentRecorder::writePacket(SegmentFile* seg, AVPacket* pkt, bool video, bool tap) {
  const AVRational encTb = video ? venc_->time_base : aenc_->time_base;
  if (tap && packetTap_) packetTap_(pkt, video, encTb);
  const int64_t start = video ? seg->startFrame : seg->startSample;
  // Timestamps become relative to the file's start. For example, with a start of 9,000, pts 9,005
  // becomes 5. They are then rescaled from the encoder's time base to the stream's. The tap sees
  // the packet before this shift.
  pkt->pts -= start;
  pkt->dts = (pkt->dts == AV_NOPTS_VALUE ? pkt->pts : pkt->dts - start);
  pkt->stream_index = video ? seg->videoStream : seg->audioStream;
  av_packet_rescale_ts(pkt, encTb, seg->mux->streams[pkt->stream_index]->time_base);
  const int r = av_interleaved_write_frame(seg->mux.get(), pkt);
  if (r < 0) {
    seg->writeError = true;
    fail(QStringLiteral("%1: %2").arg(seg->path, avErrorText(r)), isDiskFullError(r));
    return false;
  }
  return true;
}

void SegmentRecorder::finishCompleteSegments() {
  // A file is complete once both streams have moved past its end.
  while (segments_.size() > 1) {
    SegmentFile* s = segments_.front().get();
    const bool videoDone = maxVideoRouted_ >= s->endFrame;
    const bool audioDone = !aenc_ || maxAudioRouted_ >= s->endSample;
    if (!videoDone || !audioDone) break;
    // Ownership passes to the Finaliser, which writes the trailer.
    finaliser_->submit(std::move(segments_.front()));
    segments_.pop_front();
  }
}

void SegmentRecorder::fail(const QString& why, bool diskFull) {
  // Only the first failure is reported. failed_ then makes every later picture, sound frame and
  // packet return early.
  if (failed_) return;
  failed_ = true;
  // Whatever was written stays playable: every open file still gets its trailer.
  for (auto& s : segments_) finaliser_->submit(std::move(s));
  segments_.clear();
  if (diskFull)
    events_->diskFull();
  else
    events_->recordingFailed(why);
}

void SegmentRecorder::finish() {
  // After a failure, or with no file ever opened, nothing is flushed.
  if (failed_ || segments_.empty()) {
    for (auto& s : segments_) finaliser_->submit(std::move(s));
    segments_.clear();
    return;
  }
  encodeVideo(nullptr, 0);
  if (aenc_ && !failed_) {
    // Sound stops where the pictures stop.
    audioLimit_ = framesToSamples(nextVideo_);
    drainAudio(true);
    // Push silence through the codec's delay so the last real samples come out; the codec
    // would otherwise keep them.
    if (fixedAudioFrames()) {
      // This is the codec delay rounded up to whole frames: a padding of 2,112 with frames of
      // 1,024 gives (2,112 + 1,023) / 1,024 = 3 silent frames. These frames go beyond audioLimit_.
      const int64_t delayFrames =
          (aenc_->initial_padding + aenc_->frame_size - 1) / aenc_->frame_size;
      for (int64_t k = 0; k < delayFrames && !failed_; ++k) {
        FramePtr f = silentAudioFrame(aenc_->frame_size);
        if (!f) break;
        f->pts = audioOut_;
        audioOut_ += f->nb_samples;
        sendAudio(f.get());
      }
    }
    if (!failed_) sendAudio(nullptr);
  }
  // The last, partly filled file is handed over together with any others still open.
  for (auto& s : segments_) finaliser_->submit(std::move(s));
  segments_.clear();
}

}  // namespace quorvi::media
