/*
 * Provides the two capture sources the engine starts: a test generator built from FFmpeg filter
 * graphs, and a device source that reads an FFmpeg input device. Each start opens its inputs and
 * then spawns one thread that delivers frames to the CaptureSink, with times in microseconds; stop
 * sets a flag and joins that thread. The test source merges a picture graph and a tone graph by
 * timestamp and paces them to real time when asked. It also applies the faults and file pieces
 * that TestDeviceFaults makes due, and rebuilds its picture graph mid-run when its control
 * changes. The device source decodes the first audio or video stream it finds and reports read
 * errors through onSourceFailed.
 */
#include "media/CaptureSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "media/FfmpegPtr.h"
#include "media/TestDeviceFaults.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/buffersink.h>
#include <libavutil/time.h>
}

namespace quorvi::media {

// The picture graph's pixel format follows the config: packed yuyv422 when yuy2 is set, planar
// yuv420p otherwise.
QString testVideoGraph(const TestSourceConfig& c) {
  return testPictureGraph(c.input, c.size, c.fps, c.picture) +
         (c.yuy2 ? QLatin1String(",format=yuyv422") : QLatin1String(",format=yuv420p"));
}

QString testAudioGraph(const TestSourceConfig& c) {
  // One audio frame per video frame; the two channels differ so each meter shows its own level.
  // The first input, what a new profile gets, sits on the EBU R128 target (-23 LUFS), so a
  // first recording raises no loudness alarm; the others are 9 LU louder (peaks 0.25 / 0.125),
  // for trying the loudness and peak alarms.
  const bool loud = c.audioInput == 1 || c.audioInput == 2;
  // Input 1 plays 440 Hz; every other input plays 1000 Hz.
  const int freq = c.audioInput == 1 ? 440 : 1000;
  // The left channel gets twice the sine of the right, both scaled by the same gain: 0.72 and 0.36
  // for the quiet input.
  const double gain = loud ? 1.0 : 0.36;
  // samples_per_frame is the sample rate over fps: 48000 / 25 = 1920 samples, one audio frame per
  // picture.
  return QStringLiteral(
             "sine=frequency=%1:sample_rate=%2:samples_per_frame=%3,"
             "pan=stereo|c0=%4*c0|c1=%5*c0,aformat=sample_fmts=s16:channel_layouts=stereo")
      .arg(freq)
      .arg(c.sampleRate)
      .arg(c.sampleRate / c.fps)
      .arg(2.0 * gain)
      .arg(1.0 * gain);
}

namespace {

// A source-only filter graph ending in one buffer sink.
struct Generator {
  FilterGraphPtr graph;
  AVFilterContext* sink = nullptr;
  // Read from the sink once the graph is configured; us() uses it to turn pts into microseconds.
  AVRational timeBase{1, 1};
  int64_t offsetUs = 0;  // a graph rebuilt mid-capture continues the timeline

  bool open(const QString& desc, bool video, QString* error) {
    graph.reset(avfilter_graph_alloc());
    // Limits the graph to a single filtering thread.
    graph->nb_threads = 1;
    const AVFilter* f = avfilter_get_by_name(video ? "buffersink" : "abuffersink");
    if (avfilter_graph_create_filter(&sink, f, "out", nullptr, nullptr, graph.get()) < 0) {
      *error = QStringLiteral("buffersink");
      return false;
    }
    // The sink's input is handed to the parser as the graph's open output labelled out, so the
    // trailing [out] in the description links into it. No inputs are passed, so the description
    // must consist of sources only.
    AVFilterInOut* in = avfilter_inout_alloc();
    in->name = av_strdup("out");
    in->filter_ctx = sink;
    in->pad_idx = 0;
    in->next = nullptr;
    const QByteArray d = (desc + QStringLiteral("[out]")).toUtf8();
    int r = avfilter_graph_parse_ptr(graph.get(), d.constData(), &in, nullptr, nullptr);
    // The parser may consume the list or leave it; freeing it here covers both cases.
    avfilter_inout_free(&in);
    if (r >= 0) r = avfilter_graph_config(graph.get(), nullptr);
    if (r < 0) {
      *error = QStringLiteral("filtro %1: %2").arg(desc, avErrorText(r));
      return false;
    }
    timeBase = av_buffersink_get_time_base(sink);
    return true;
  }
  FramePtr next() {
    FramePtr f = makeFrame();
    // Any failure, including the end of the stream, yields null, and null ends that stream in
    // run().
    if (av_buffersink_get_frame(sink, f.get()) < 0) return nullptr;
    return f;
  }
  int64_t us(const AVFrame* f) const {
    // pts 50 with time base 1/25 gives 2000000 µs, plus offsetUs when the graph was rebuilt.
    return offsetUs + av_rescale_q(f->pts, timeBase, AVRational{1, 1000000});
  }
};

const QString kTestDeviceGone = QStringLiteral("Gerador de teste: dispositivo ausente");

// A file played by the test device ("peca:S:ARQUIVO"): its sound resampled to the device's
// rate and layout, its pictures scaled to the device's size and format, from when it starts.
class PieceFeed {
 public:
  bool open(const QString& path) {
    AVFormatContext* raw = nullptr;
    // On failure FFmpeg frees the context itself and input_ stays unset.
    if (avformat_open_input(&raw, path.toUtf8().constData(), nullptr, nullptr) < 0) return false;
    input_.reset(raw);
    if (avformat_find_stream_info(input_.get(), nullptr) < 0) return false;
    audio_ = openDecoder(AVMEDIA_TYPE_AUDIO, &audioDec_);
    video_ = openDecoder(AVMEDIA_TYPE_VIDEO, &videoDec_);
    pkt_ = makePacket();
    frame_ = makeFrame();
    // The feed is usable when either stream has a decoder; packets of a stream without one are
    // dropped in readMore.
    return audio_ >= 0 || video_ >= 0;
  }
  bool hasVideo() const { return video_ >= 0; }

  // Replaces the tone in `f` (the device's frame) with the file's next samples; false once
  // the file's sound has ended.
  bool fillAudio(AVFrame* f) {
    if (audio_ < 0) return false;
    // The FIFO and resampler are made at the first call, when the device frame first gives the
    // target format, layout and rate. 4096 samples is only the initial capacity; readMore grows
    // it.
    if (!fifo_) {
      fifo_.reset(av_audio_fifo_alloc(AVSampleFormat(f->format), f->ch_layout.nb_channels, 4096));
      SwrContext* s = nullptr;
      swr_alloc_set_opts2(&s, &f->ch_layout, AVSampleFormat(f->format), f->sample_rate,
                          &audioDec_->ch_layout, audioDec_->sample_fmt, audioDec_->sample_rate, 0,
                          nullptr);
      if (!s || swr_init(s) < 0) {
        swr_free(&s);
        audio_ = -1;
        return false;
      }
      swr_.reset(s);
      rate_ = f->sample_rate;
    }
    // Decodes until one device frame's worth of samples is buffered or the file ends.
    while (av_audio_fifo_size(fifo_.get()) < f->nb_samples && readMore()) {
    }
    const int have = av_audio_fifo_size(fifo_.get());
    // A short last chunk is padded with silence: the frame is silenced first, then only the
    // available samples are copied over its start. With 700 samples left for a 1920-sample frame,
    // the last 1220 stay silent.
    if (have <= 0) return false;
    av_samples_set_silence(f->extended_data, 0, f->nb_samples, f->ch_layout.nb_channels,
                           AVSampleFormat(f->format));
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->extended_data),
                       std::min(have, f->nb_samples));
    return true;
  }

  // The picture due `seconds` after the start, converted like `like`; null when none.
  const AVFrame* picture(double seconds, const AVFrame* like) {
    if (video_ < 0) return nullptr;
    while (!ended_ && (pictures_.empty() || pictures_.back().first < seconds)) readMore();
    while (pictures_.size() > 1 && pictures_[1].first <= seconds) pictures_.pop_front();
    // After the file ends, its last picture stays up for half a second past its time, and then
    // none is returned.
    if (pictures_.empty() ||
        (ended_ && pictures_.size() == 1 && pictures_[0].first + 0.5 < seconds))
      return nullptr;
    const AVFrame* src = pictures_.front().second.get();
    // The output frame is reallocated only when the device's size or format changes.
    if (!shown_ || shown_->width != like->width || shown_->height != like->height ||
        shown_->format != like->format) {
      shown_ = makeFrame();
      shown_->width = like->width;
      shown_->height = like->height;
      shown_->format = like->format;
      if (av_frame_get_buffer(shown_.get(), 0) < 0) return nullptr;
    }
    // Scales the file's picture to the device's size and format; the cached call reuses the
    // context while the parameters match.
    sws_.reset(sws_getCachedContext(
        sws_.release(), src->width, src->height, AVPixelFormat(src->format), like->width,
        like->height, AVPixelFormat(like->format), SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_) return nullptr;
    sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, shown_->data, shown_->linesize);
    return shown_.get();
  }

 private:
  // Returns the stream index, or -1 when there is no stream of that type or its decoder does not
  // open.
  int openDecoder(AVMediaType type, CodecContextPtr* dec) {
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input_.get(), type, -1, -1, &codec, 0);
    if (index < 0 || !codec) return -1;
    dec->reset(avcodec_alloc_context3(codec));
    if (avcodec_parameters_to_context(dec->get(), input_->streams[index]->codecpar) < 0 ||
        avcodec_open2(dec->get(), codec, nullptr) < 0)
      return -1;
    return index;
  }

  // Decodes one more packet of either stream; false at the end of the file.
  bool readMore() {
    if (ended_) return false;
    if (av_read_frame(input_.get(), pkt_.get()) < 0) {
      ended_ = true;
      return false;
    }
    const bool sound = pkt_->stream_index == audio_;
    AVCodecContext* dec = sound                          ? audioDec_.get()
                          : pkt_->stream_index == video_ ? videoDec_.get()
                                                         : nullptr;
    // Packets of other streams, and packets the decoder refuses, are only unreferenced.
    if (dec && avcodec_send_packet(dec, pkt_.get()) >= 0) {
      while (avcodec_receive_frame(dec, frame_.get()) >= 0) {
        // Sound decoded before fillAudio has set up the resampler is dropped.
        if (sound && fifo_ && swr_) {
          // The FIFO is grown to hold the resampler's worst case for this frame; if growing fails,
          // this frame is skipped.
          const int room = swr_get_out_samples(swr_.get(), frame_->nb_samples);
          if (av_audio_fifo_space(fifo_.get()) < room &&
              av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room) < 0)
            continue;
          FramePtr out = makeFrame();
          // outFormat_ and outLayout_ come from setOutput, which playPiece calls before every
          // fillAudio.
          out->format = int(outFormat_);
          av_channel_layout_copy(&out->ch_layout, &outLayout_);
          out->sample_rate = rate_;
          out->nb_samples = room;
          if (room > 0 && av_frame_get_buffer(out.get(), 0) >= 0) {
            const int made =
                swr_convert(swr_.get(), out->extended_data, room,
                            const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
            if (made > 0)
              av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out->extended_data), made);
          }
        } else if (!sound) {
          const AVRational tb = input_->streams[video_]->time_base;
          const int64_t pts = frame_->best_effort_timestamp;
          // Picture times are in seconds from the stream's time base; a missing timestamp counts
          // as 0.
          const double t = pts == AV_NOPTS_VALUE ? 0 : double(pts) * av_q2d(tb);
          // Cloned because frame_ is reused for the next decode.
          pictures_.emplace_back(t, cloneFrame(frame_.get()));
        }
        av_frame_unref(frame_.get());
      }
    }
    av_packet_unref(pkt_.get());
    return true;
  }

 public:
  // The device's sound format, known at its first frame.
  void setOutput(const AVFrame* f) {
    outFormat_ = AVSampleFormat(f->format);
    av_channel_layout_copy(&outLayout_, &f->ch_layout);
  }
  ~PieceFeed() { av_channel_layout_uninit(&outLayout_); }

 private:
  InputFormatPtr input_;
  CodecContextPtr audioDec_, videoDec_;
  int audio_ = -1, video_ = -1;
  PacketPtr pkt_;
  FramePtr frame_, shown_;
  SwrPtr swr_;
  SwsPtr sws_;
  AudioFifoPtr fifo_;
  int rate_ = 48000;
  AVSampleFormat outFormat_ = AV_SAMPLE_FMT_S16;
  AVChannelLayout outLayout_{};
  std::deque<std::pair<double, FramePtr>> pictures_;
  bool ended_ = false;
};

class TestSource final : public CaptureSource {
 public:
  explicit TestSource(const TestSourceConfig& c) : cfg_(c) {}
  ~TestSource() override { stop(); }

  bool start(CaptureSink* sink, QString* error) override {
    // A Vanish fault makes the start fail the way a missing device would.
    if (TestDeviceFaults::instance().active(TestDeviceFaults::Kind::Vanish)) {
      *error = kTestDeviceGone;
      return false;
    }
    // With a control, the picture comes from it, and its generation is noted so that followPicture
    // sees later changes.
    if (cfg_.control) {
      seenGeneration_ = cfg_.control->generation();
      cfg_.picture = cfg_.control->get();
    }
    // Kept so input cycling can return to the configured input.
    baseInput_ = cfg_.input;
    graph_ = testVideoGraph(cfg_);
    if (cfg_.video && !video_.open(graph_, true, error)) return false;
    if (cfg_.audio && !audio_.open(testAudioGraph(cfg_), false, error)) return false;
    sink_ = sink;
    // The thread starts last, once both graphs are open, so run() only ever sees a fully opened
    // source.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() override {
    {
      // stop_ is set under m_ before the notify, so a run() waiting on cv_ cannot miss the
      // wake-up. A second call finds the thread already joined.
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto origin = std::chrono::steady_clock::now();
    FramePtr v = cfg_.video ? video_.next() : nullptr;
    FramePtr a = cfg_.audio ? audio_.next() : nullptr;
    // Runs until both graphs are exhausted. Each turn emits whichever pending frame is earlier,
    // with video first on a tie.
    while (v || a) {
      const bool takeVideo = v && (!a || video_.us(v.get()) <= audio_.us(a.get()));
      const int64_t t = takeVideo ? video_.us(v.get()) : audio_.us(a.get());
      {
        // Real-time pacing; a late thread catches up at once rather than losing frames.
        std::unique_lock lk(m_);
        // Unpaced, only the flag is checked and frames go out as fast as they are made. Paced, the
        // wait ends at origin + t or on stop, and the predicate makes it return true only for
        // stop.
        if (!cfg_.paced ? stop_ : cv_.wait_until(lk, origin + std::chrono::microseconds(t), [this] {
              return stop_;
            }))
          return;
      }
      const TestDeviceFaults& faults = TestDeviceFaults::instance();
      if (faults.active(TestDeviceFaults::Kind::Vanish)) {
        sink_->onSourceFailed(kTestDeviceGone);
        return;
      }
      // A stalled device: time goes on, nothing arrives.
      const bool stalled = faults.active(TestDeviceFaults::Kind::Stall);
      // Pieces are followed even during a stall, so a piece that falls due during a stall still
      // starts.
      followPiece(faults);
      if (takeVideo) {
        // Faults apply to the frame first; a playing piece with pictures then replaces it.
        if (!stalled) sink_->onVideo(showPiece(showFaults(v.get(), faults), t), t);
        // Checked after each picture, using the next picture's time: t = 2000000 at 25 fps gives
        // 2040000.
        followPicture(t + 1000000 / std::max(1, cfg_.fps));
        v = video_.next();
      } else {
        if (!stalled) sink_->onAudio(playPiece(soundFaults(a.get(), faults)), t);
        a = audio_.next();
      }
    }
    // Reached only once both graphs have ended.
    sink_->onSourceFailed(QStringLiteral("gerador de teste terminou"));
  }

  // A black or still picture on demand, for the signal alarms.
  const AVFrame* showFaults(AVFrame* v, const TestDeviceFaults& faults) {
    if (faults.active(TestDeviceFaults::Kind::Still)) {
      // The first frame seen while Still is active is frozen, and it is released as soon as Still
      // ends.
      if (!still_) still_ = cloneFrame(v);
      return still_.get();
    }
    still_.reset();
    if (!faults.active(TestDeviceFaults::Kind::Black)) return v;
    // The black frame is built once per size and format and then reused.
    if (!black_ || black_->width != v->width || black_->height != v->height ||
        black_->format != v->format) {
      black_ = makeFrame();
      black_->width = v->width;
      black_->height = v->height;
      black_->format = v->format;
      // If the buffer cannot be allocated, the real picture passes through.
      if (av_frame_get_buffer(black_.get(), 0) < 0) return v;
      const bool packed = v->format == AV_PIX_FMT_YUYV422;
      for (int y = 0; y < v->height; ++y) {
        uint8_t* row = black_->data[0] + y * black_->linesize[0];
        if (packed) {
          // yuyv422 interleaves luma and chroma, two bytes per pixel: luma 16 on even bytes,
          // chroma 128 on odd ones.
          for (int x = 0; x < v->width * 2; ++x) row[x] = x % 2 ? 128 : 16;
        } else {
          std::fill(row, row + v->width, uint8_t(16));
        }
      }
      // yuv420p chroma planes are half size in each direction, rounded up, so 1280x720 gives
      // 640x360 planes filled with 128.
      for (int plane = 1; !packed && plane < 3; ++plane)
        for (int y = 0; y < (v->height + 1) / 2; ++y)
          std::fill_n(black_->data[plane] + y * black_->linesize[plane], (v->width + 1) / 2,
                      uint8_t(128));
    }
    return black_.get();
  }

  // Silence, or the tone 12 dB louder (clipped where it overflows), on demand.
  const AVFrame* soundFaults(AVFrame* a, const TestDeviceFaults& faults) {
    const bool silent = faults.active(TestDeviceFaults::Kind::Silence);
    const bool loud = faults.active(TestDeviceFaults::Kind::Loud);
    if (!silent && !loud) return a;
    // A fresh clone is made each frame, so the generator's own frame stays untouched.
    changedSound_ = cloneFrame(a);
    if (!changedSound_ || av_frame_make_writable(changedSound_.get()) < 0) return a;
    AVFrame* f = changedSound_.get();
    if (silent) {
      av_samples_set_silence(f->extended_data, 0, f->nb_samples, f->ch_layout.nb_channels,
                             AVSampleFormat(f->format));
    } else if (f->format == AV_SAMPLE_FMT_S16) {
      auto* s = reinterpret_cast<int16_t*>(f->data[0]);
      for (int i = 0; i < f->nb_samples * f->ch_layout.nb_channels; ++i)
        s[i] = int16_t(std::clamp(int(s[i]) * 4, -32768, 32767));
    }
    return f;
  }

  // "peca:S:ARQUIVO": the piece due now starts once, and plays to its end.
  void followPiece(const TestDeviceFaults& faults) {
    TestDeviceFaults::Piece due;
    // Nothing changes while no piece is due.
    if (!faults.pieceAt(TestDeviceFaults::Clock::now(), &due)) return;
    // The same file and start time means the piece has already started, so it is not restarted,
    // even after it ended.
    if (due.file == pieceFile_ && due.from == pieceFrom_) return;
    pieceFile_ = due.file;
    pieceFrom_ = due.from;
    piece_ = std::make_unique<PieceFeed>();
    // The piece's picture start is taken from the next device picture, in showPiece.
    pieceStartUs_ = -1;
    if (!piece_->open(due.file)) {
      std::fprintf(stderr, "Gerador de teste: peça %s não abre\n", qPrintable(due.file));
      // A file that does not open is reported once and not retried, because its file and time are
      // already recorded.
      piece_.reset();
    }
  }
  const AVFrame* playPiece(const AVFrame* a) {
    if (!piece_) return a;
    pieceSound_ = cloneFrame(a);
    if (!pieceSound_ || av_frame_make_writable(pieceSound_.get()) < 0) return a;
    // Set on every frame, but fillAudio fixes its resampler at the first call.
    piece_->setOutput(pieceSound_.get());
    // A sound-only piece ends with its sound. A piece with pictures stays; once its sound has
    // ended, the clone of the tone is passed on.
    if (!piece_->fillAudio(pieceSound_.get()) && !piece_->hasVideo()) {
      piece_.reset();  // over: the tone again
      return a;
    }
    return pieceSound_.get();
  }
  // On the device's own timeline, so an unpaced device shows it at the same pace as sound.
  const AVFrame* showPiece(const AVFrame* v, int64_t t) {
    if (!piece_ || !piece_->hasVideo()) return v;
    // The first device picture after the piece starts becomes the piece's time 0, so piece time
    // follows device timestamps.
    if (pieceStartUs_ < 0) pieceStartUs_ = t;
    const AVFrame* p = piece_->picture(double(t - pieceStartUs_) / 1e6, v);
    return p ? p : v;
  }

  // A new channel, layout or cycled input: the picture changes at the next frame, on time.
  void followPicture(int64_t nextUs) {
    if (!cfg_.control) return;
    TestSourceConfig want = cfg_;
    const bool retuned = cfg_.control->generation() != seenGeneration_;
    if (retuned) {
      seenGeneration_ = cfg_.control->generation();
      want.picture = cfg_.control->get();
    }
    // Cycling changes the input once a second: at nextUs 7500000 it picks 7 % kTestInputCount. A
    // mosaic keeps the base input.
    want.input = want.picture.cycleInputs && !want.picture.mosaic
                     ? int(nextUs / 1000000 % kTestInputCount)
                     : baseInput_;
    // The running graph is cfg_'s: nothing new, nothing to describe and compare every frame.
    if (!retuned && want.input == cfg_.input) return;
    const QString graph = testVideoGraph(want);
    // An identical description keeps the running graph.
    if (graph == graph_) return;
    Generator fresh;
    QString error;
    if (!fresh.open(graph, true, &error)) return;  // keep showing the old picture
    // The new graph's pts start again at 0, so its frames are shifted to continue at the next
    // picture's time.
    fresh.offsetUs = nextUs;
    // cfg_ and graph_ change only after the new graph has opened, so after a failure they still
    // describe the running graph.
    video_ = std::move(fresh);
    cfg_ = want;
    graph_ = graph;
  }

  TestSourceConfig cfg_;
  int baseInput_ = 0;
  uint32_t seenGeneration_ = 0;
  QString graph_;
  Generator video_, audio_;
  FramePtr black_, still_, changedSound_, pieceSound_;
  std::unique_ptr<PieceFeed> piece_;
  QString pieceFile_;
  TestDeviceFaults::Clock::time_point pieceFrom_{};
  int64_t pieceStartUs_ = -1;
  CaptureSink* sink_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class DeviceSource final : public CaptureSource {
 public:
  explicit DeviceSource(const DeviceSourceConfig& c) : cfg_(c) {}
  ~DeviceSource() override { stop(); }

  bool start(CaptureSink* sink, QString* error) override {
    // Registers the device input formats before one is looked up by name.
    avdevice_register_all();
    const AVInputFormat* fmt = av_find_input_format(cfg_.format.toUtf8().constData());
    if (!fmt) {
      *error = QStringLiteral("sem suporte a %1").arg(cfg_.format);
      return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    // FFmpeg polls interrupted() during blocking calls, so setting stop_ can end a read that is
    // waiting on the device.
    raw->interrupt_callback = {&DeviceSource::interrupted, this};
    AVDictionary* opts = nullptr;
    for (auto it = cfg_.options.cbegin(); it != cfg_.options.cend(); ++it)
      av_dict_set(&opts, it.key().toUtf8().constData(), it.value().toUtf8().constData(), 0);
    int r = avformat_open_input(&raw, cfg_.url.toUtf8().constData(), fmt, &opts);
    av_dict_free(&opts);
    if (r < 0) {  // raw was freed by the failed open
      *error = QStringLiteral("%1: %2").arg(cfg_.url, avErrorText(r));
      return false;
    }
    input_.reset(raw);
    streamIndex_ = -1;
    // Only the first audio or video stream is used; a device with both delivers just the first.
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      const auto type = input_->streams[i]->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
        streamIndex_ = int(i);
        break;
      }
    }
    if (streamIndex_ < 0) {
      *error = QStringLiteral("%1: sem fluxo").arg(cfg_.url);
      return false;
    }
    AVStream* st = input_->streams[streamIndex_];
    video_ = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    decoder_.reset(avcodec_alloc_context3(dec));
    // dec may be null; that is checked here, after the context has been allocated.
    if (!dec || avcodec_parameters_to_context(decoder_.get(), st->codecpar) < 0 ||
        avcodec_open2(decoder_.get(), dec, nullptr) < 0) {
      *error = QStringLiteral("%1: decodificador").arg(cfg_.url);
      return false;
    }
    sink_ = sink;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() override {
    // The interrupt callback sees the flag, so a blocked read returns and the loop exits.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int interrupted(void* self) { return static_cast<DeviceSource*>(self)->stop_.load(); }

  void run() {
    PacketPtr pkt = makePacket();
    FramePtr frame = makeFrame();
    const AVRational tb = input_->streams[streamIndex_]->time_base;
    while (!stop_) {
      const int r = av_read_frame(input_.get(), pkt.get());
      // No packet is ready: sleep 2 ms and retry instead of ending.
      if (r == AVERROR(EAGAIN)) {
        av_usleep(2000);
        continue;
      }
      if (r < 0) {
        // An error caused by stopping is not reported as a lost source.
        if (!stop_) sink_->onSourceFailed(QStringLiteral("%1: %2").arg(cfg_.url, avErrorText(r)));
        return;
      }
      const bool ours = pkt->stream_index == streamIndex_;
      if (ours && avcodec_send_packet(decoder_.get(), pkt.get()) >= 0) {
        while (avcodec_receive_frame(decoder_.get(), frame.get()) >= 0) {
          // best_effort_timestamp is used first, then pts, then the wall clock at decode time.
          const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                                 ? frame->best_effort_timestamp
                                 : frame->pts;
          // Subtracting cfg_.originWallUs puts the time on the capture's clock, which is 0 at the
          // origin; the wall-clock fallback is shifted the same way.
          const int64_t t =
              (ts == AV_NOPTS_VALUE ? av_gettime() : av_rescale_q(ts, tb, AVRational{1, 1000000})) -
              cfg_.originWallUs;
          if (video_)
            sink_->onVideo(frame.get(), t);
          else
            sink_->onAudio(frame.get(), t);
          av_frame_unref(frame.get());
        }
      }
      av_packet_unref(pkt.get());
    }
  }

  DeviceSourceConfig cfg_;
  InputFormatPtr input_;
  CodecContextPtr decoder_;
  int streamIndex_ = -1;
  bool video_ = false;
  CaptureSink* sink_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// The source does nothing until start is called.
std::unique_ptr<CaptureSource> makeTestSource(const TestSourceConfig& c) {
  return std::make_unique<TestSource>(c);
}

std::unique_ptr<CaptureSource> makeDeviceSource(const DeviceSourceConfig& c) {
  return std::make_unique<DeviceSource>(c);
}

}  // namespace quorvi::media
