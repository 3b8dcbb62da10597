/*
 * Reads one network source on a thread of its own, reconnects after each loss, and hands the
 * packets to the decoder, the recorder and the live outputs. start parses the address, creates the
 * decoder, the stream analyzer and the health alarms, and launches run. run calls attempt again
 * and again; each attempt opens a Connection, chooses the programme, and passes packets to handle
 * until the source fails or stop is set. For transport streams the bytes pass through a
 * NetworkTap, which feeds the analyzer and notes when each byte offset arrived, so handle can date
 * packets and map the source's clock onto the wall clock. Calls from other threads meet the reader
 * thread under writerMutex_ and infoMutex_.
 */
#include "media/network/NetworkSource.h"

#include <QFileInfo>
#include <chrono>
#include <mutex>

#include "media/network/NetworkDecoder.h"
#include "media/network/TsSegmentWriter.h"

extern "C" {
#include <libavutil/time.h>
}

namespace quorvi::media {

namespace {

constexpr AVRational kMicro{1, 1000000};
constexpr int kIoBuffer = 64 * 1024;
constexpr int64_t kArrivalKeepUs = 10000000;  // pieces remembered for dating packets
// A picture this far from where its arrival puts it: the source's clock jumped.
constexpr int64_t kJumpUs = 3000000;
// For HLS a packet is dated when the demuxer returns it, not when its bytes came, so the jump
// limit is 60 s instead of 3 s.
constexpr int64_t kHlsJumpUs = 60000000;
// A replayed playlist's lead timestamp that is no newer than the last one, and within 600 s of it,
// counts as already recorded. A timestamp further back is taken as a clock restart.
constexpr int64_t kReplayUs = 600000000;

// The steady clock keeps arrival gaps and stall limits unaffected by changes to the wall clock.
int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Converts milliseconds to seconds with 3 significant digits: 5000 gives "5" and 1500 gives "1.5".
QString seconds(int ms) { return QString::number(ms / 1000.0, 'g', 3); }

QString kindName(const AVCodecParameters* p) {
  switch (p->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      return QStringLiteral("vídeo");
    case AVMEDIA_TYPE_AUDIO:
      return QStringLiteral("áudio");
    case AVMEDIA_TYPE_SUBTITLE:
      return QStringLiteral("legenda");
    default:
      return QStringLiteral("dados");
  }
}

QString metadata(AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
  return e ? QString::fromUtf8(e->value) : QString();
}

// RTP around MPEG-TS: the header (with its CSRCs and extension) and padding go.
int stripRtp(uint8_t* buf, int n) {
  // A datagram that is too short, or not RTP version 2, gives 0, and the tap drops it and reads
  // the next one.
  if (n < 12 || (buf[0] >> 6) != 2) return 0;
  // The fixed header is 12 bytes plus 4 per CSRC. The extension's length word counts 32-bit words
  // after its own 4-byte header.
  int header = 12 + 4 * (buf[0] & 0x0F);
  if (buf[0] & 0x10) {
    if (n < header + 4) return 0;
    header += 4 + 4 * (buf[header + 2] << 8 | buf[header + 3]);
  }
  int end = n;
  // When the padding bit is set, the last byte gives the number of padding bytes.
  if (buf[0] & 0x20) end -= buf[n - 1];
  if (end <= header) return 0;
  std::memmove(buf, buf + header, size_t(end - header));
  return end - header;
}

}  // namespace

// The bytes of the transport stream on their way from the protocol to the demuxer: each piece
// is checked, dated and counted here.
struct NetworkTap {
  NetworkSource* source = nullptr;
  AVIOContext* inner = nullptr;
  bool rtp = false;
  std::vector<uint8_t> first;  // read before the demuxer opens, so it never probes nothing

  // Blocking first read: a silent or refusing source fails here, with its own error, before the
  // demuxer opens.
  int prime() {
    std::vector<uint8_t> buf(kIoBuffer);
    const int n = read(this, buf.data(), kIoBuffer);
    if (n > 0) first.assign(buf.begin(), buf.begin() + n);
    return n;
  }

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* tap = static_cast<NetworkTap*>(opaque);
    // The primed bytes are served first; tapped() already dated and counted them during prime().
    if (!tap->first.empty()) {
      const int n = std::min(size, int(tap->first.size()));
      std::memcpy(buf, tap->first.data(), size_t(n));
      tap->first.erase(tap->first.begin(), tap->first.begin() + n);
      return n;
    }
    for (;;) {
      // Checked before every read, so stop and the stall limits end a blocking read loop.
      if (tap->source->interrupted()) return AVERROR_EXIT;
      int n = avio_read_partial(tap->inner, buf, size);
      if (n < 0) return n;
      // A read of zero bytes is taken as end of stream.
      if (n == 0) return AVERROR_EOF;
      if (tap->rtp) n = stripRtp(buf, n);
      // A datagram that strips to nothing is skipped, and the loop reads the next one.
      if (n <= 0) continue;
      // Only bytes on their way to the demuxer are dated and counted.
      tap->source->tapped(buf, n);
      return n;
    }
  }
};

// An HLS segment read through a tap of its own; playlists are read as they are.
struct HlsSegmentTap {
  NetworkTap tap;
  AVIOContext* io = nullptr;
};

// One attempt's state, freed when attempt returns: the demuxer, the taps and the I/O contexts
// wrapped around them, the chosen programme, and the anchor that maps the source's clock onto the
// wall clock.
struct NetworkSource::Connection {
  InputFormatPtr input;
  NetworkTap tap;
  std::vector<std::unique_ptr<HlsSegmentTap>> segments;
  int (*defaultOpen)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
  int (*defaultClose)(AVFormatContext*, AVIOContext*) = nullptr;
  NetworkSource* source = nullptr;
  AVIOContext* io = nullptr;  // ours, around tap.inner
  AVProgram* programme = nullptr;
  int serviceId = 0;
  CopiedProgramme copied;
  unsigned knownStreams = 0;
  int video = -1, audio = -1;  // input indexes
  // anchorPtsUs of INT64_MIN means no anchor yet.
  int64_t anchorPtsUs = INT64_MIN, anchorWallUs = 0;
  int64_t lastRefreshUs = 0;
  bool restoredPending = false;
  bool replaying = false;

  ~Connection() {
    // The demuxer goes first, because its I/O and the HLS callbacks' opaque point into this
    // struct. The wrapping contexts and their buffers follow, and the protocol context goes last.
    input.reset();
    for (auto& seg : segments) {
      if (seg->io) {
        av_freep(&seg->io->buffer);
        avio_context_free(&seg->io);
      }
    }
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (tap.inner) avio_closep(&tap.inner);
  }
};

namespace {

int hlsOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
            AVDictionary** options) {
  auto* c = static_cast<NetworkSource::Connection*>(s->opaque);
  const int r = c->defaultOpen(s, pb, url, flags, options);
  // Failed opens and playlists are returned untouched; only segments are wrapped.
  if (r < 0 || QByteArray(url).contains(".m3u8")) return r;
  auto seg = std::make_unique<HlsSegmentTap>();
  seg->tap.source = c->source;
  seg->tap.inner = *pb;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  seg->io =
      avio_alloc_context(buffer, kIoBuffer, 0, &seg->tap, &NetworkTap::read, nullptr, nullptr);
  seg->io->seekable = 0;
  *pb = seg->io;
  c->segments.push_back(std::move(seg));
  return r;
}

// A context found among the segment taps closes the protocol context underneath and frees its
// wrapper. Any other context goes to FFmpeg's default close.
int hlsClose(AVFormatContext* s, AVIOContext* pb) {
  auto* c = static_cast<NetworkSource::Connection*>(s->opaque);
  for (auto it = c->segments.begin(); it != c->segments.end(); ++it) {
    if ((*it)->io != pb) continue;
    const int r = c->defaultClose(s, (*it)->tap.inner);
    av_freep(&(*it)->io->buffer);
    avio_context_free(&(*it)->io);
    c->segments.erase(it);
    return r;
  }
  return c->defaultClose(s, pb);
}

}  // namespace

NetworkSource::NetworkSource(NetworkEvents* events) : events_(events), finaliser_(events) {}

NetworkSource::~NetworkSource() { stop(); }

bool NetworkSource::start(const NetworkSourceConfig& config, QString* error) {
  // Calling start again restarts the source: a running one is stopped first, and if the address
  // does not parse the source stays stopped.
  stop();
  // FFmpeg's own log keeps warnings and errors only: a reconnecting source would fill it.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    // Done once per process, and only when the level is set above warnings.
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
  });
  const auto address = NetworkAddress::parse(config.address, error);
  if (!address) return false;
  config_ = config;
  address_ = *address;
  // The wall and steady origins are taken together; steadyToWall and the analyzer's origin rely on
  // the pair.
  originWallUs_ = av_gettime();
  originSteadyUs_ = steadyUs();
  stop_ = false;
  lost_ = false;
  lostReported_ = false;
  everConnected_ = false;
  lastError_.clear();
  lastLeadTsUs_ = INT64_MIN;
  decoder_ = std::make_unique<NetworkDecoder>(events_, originWallUs_);
  decoder_->setPreviewBox(previewBox_);
  TsAnalyzer::Options o;
  // The analyzer's times are steady µs, and adding this offset turns them into wall-clock µs.
  o.originWallUs = originWallUs_ - originSteadyUs_;  // the analyzer is fed steady times
  o.pidTimeoutUs = int64_t(config.health.pidSeconds) * 1000000;
  o.timed = !address_.hls;
  // healthAlarms_ is assigned just below, before the reader thread starts feeding the analyzer, so
  // the callback always finds it.
  analyzer_ = std::make_unique<TsAnalyzer>(o, [this](const TsHealthBin& bin) {
    if (!config_.health.enabled) return;
    events_->healthBin(bin);
    for (const TsHealthAlarm& a : healthAlarms_->add(bin)) {
      // Health alarm times in ms become µs; an alarm still open keeps its end at -1.
      SignalAlarm alarm{tsCheckAlarm(a.check), a.started, a.startMs * 1000,
                        a.endMs < 0 ? -1 : a.endMs * 1000, double(a.count)};
      events_->signalAlarm(alarm);
    }
  });
  healthAlarms_ = std::make_unique<TsHealthAlarms>(config.health);
  {
    std::lock_guard lk(infoMutex_);
    programmes_.clear();
    stats_ = {};
  }
  bytes_ = 0;
  programmePackets_ = 0;
  thread_ = std::thread([this] { run(); });
  return true;
}

void NetworkSource::stop() {
  // Nothing to do when not started or already stopped, so both start and the destructor may call
  // it.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(stopMutex_);
    // stop_ is set under stopMutex_ so the wait between attempts in run wakes at once.
    stop_ = true;
  }
  stopCv_.notify_all();
  thread_.join();
  // After the join the reader thread no longer touches the writer or the programme, so both are
  // dropped without a race.
  stopRecording();
  {
    std::lock_guard lk(writerMutex_);
    current_.reset();
  }
  if (healthAlarms_) {
    // Health alarms still open are ended and reported.
    for (const TsHealthAlarm& a : healthAlarms_->finish())
      events_->signalAlarm(
          {tsCheckAlarm(a.check), false, a.startMs * 1000, a.endMs * 1000, double(a.count)});
  }
  {
    std::lock_guard lk(infoMutex_);
    // The totals are kept in stats_ so stats() still has them once the analyzer and decoder are
    // gone.
    stats_.health = analyzer_->totals();
    stats_.decoderDropped = decoder_->dropped();
  }
  decoder_.reset();  // open signal alarms end here
  analyzer_.reset();
  healthAlarms_.reset();
  std::lock_guard lk(infoMutex_);
  stats_.connected = false;
}

bool NetworkSource::startRecording(SegmentRecorder::PolicyFn policy, QString* error) {
  if (!running()) {
    if (error) *error = QStringLiteral("A fonte de rede não está aberta.");
    return false;
  }
  std::lock_guard lk(writerMutex_);
  // Called while already recording, it keeps the current writer.
  if (writer_) return true;
  writer_ = std::make_unique<TsSegmentWriter>(std::move(policy), &namer_, &finaliser_, events_,
                                              originWallUs_, config_.alarms.enabled);
  recordingFirstWallUs_ = -1;
  firstReported_ = false;
  // With a programme already chosen, the writer gets it at once; otherwise refreshProgramme hands
  // it over later.
  if (current_) writer_->setProgramme(*current_);
  startLive();
  // While the source is lost or still opening, the wait counts from now, and attempt reports the
  // wait as a loss if opening fails.
  if (lost_ || phase_ != Phase::Connected) wantedSinceSteadyUs_ = steadyUs();
  return true;
}

void NetworkSource::stopRecording() {
  std::lock_guard lk(writerMutex_);
  if (!writer_) return;
  lastRecorderStats_ = writer_->stats();
  lastLeftOut_ = writer_->packetsLeftOut();
  writer_.reset();
  wantedSinceSteadyUs_ = -1;
  // The live outputs run only with a recording.
  stopLive();
}

void NetworkSource::setLiveStream(int port, const AsfLiveServer::Access& access, int maxViewers) {
  std::lock_guard lk(writerMutex_);
  livePort_ = port;
  liveAccess_ = access;
  // At least one viewer is always allowed.
  liveMaxViewers_ = std::max(1, maxViewers);
}

int NetworkSource::liveViewers() const {
  std::lock_guard lk(writerMutex_);
  return live_ ? live_->viewers() : 0;
}

void NetworkSource::setLivePush(const QString& url) {
  std::lock_guard lk(writerMutex_);
  pushUrl_ = url;
}

bool NetworkSource::livePushConnected() const {
  std::lock_guard lk(writerMutex_);
  return pusher_ && pusher_->connected();
}

// Its callers hold writerMutex_.
void NetworkSource::stopLive() {
  if (live_) live_->stop();
  live_.reset();
  if (pusher_) pusher_->stop();
  pusher_.reset();
  liveIndex_.clear();
  pushIndex_.clear();
  liveSignature_.clear();
}

void NetworkSource::startLive() {
  // The programme's tables come again and again: the viewers stay while its streams do.
  QString signature;
  // The signature lists each stream's input index, PID and codec, so a table repeated unchanged
  // gives the same text.
  if (current_)
    for (const CopiedStream& cs : current_->streams)
      signature +=
          QStringLiteral("%1:%2:%3;").arg(cs.inputIndex).arg(cs.pid).arg(int(cs.par->codec_id));
  // With outputs running, a recording on and the same streams, nothing restarts and the viewers
  // stay connected.
  if ((live_ || pusher_) && writer_ && signature == liveSignature_) return;
  stopLive();
  liveSignature_ = signature;
  if (!writer_ || !current_ || current_->streams.empty()) return;
  // Each index maps an input stream index to an output stream index, with -1 for none, and grows
  // as needed.
  auto slot = [](std::vector<int>& index, int input, int to) {
    if (input >= int(index.size())) index.resize(size_t(input) + 1, -1);
    index[size_t(input)] = to;
  };
  // Every stream on the wall clock (µs): a source reached again, whose own clock started over,
  // goes on without a jump back.
  const AVRational micro{1, 1'000'000};
  if (livePort_ > 0) {
    std::vector<AsfLiveServer::Stream> streams;
    // The output index of the video stream, or -1 when there is none.
    int key = -1;
    for (size_t i = 0; i < current_->streams.size(); ++i) {
      const CopiedStream& cs = current_->streams[i];
      if (cs.inputIndex < 0) continue;
      slot(liveIndex_, cs.inputIndex, int(streams.size()));
      if (int(i) == current_->video) key = int(streams.size());
      streams.push_back({cs.par.get(), micro, cs.language});
    }
    auto server = std::make_shared<AsfLiveServer>();
    AsfLiveServer::Limits limits;
    limits.maxViewers = liveMaxViewers_;
    QString error;
    if (server->start(livePort_, liveAccess_, limits, streams, key, AsfLiveServer::kTransportStream,
                      &error))
      live_ = std::move(server);
    else
      events_->sourceError(error);
  }
  if (!pushUrl_.isEmpty()) {
    const CopiedStream* video =
        current_->video >= 0 ? &current_->streams[size_t(current_->video)] : nullptr;
    const CopiedStream* audio =
        current_->audio >= 0 ? &current_->streams[size_t(current_->audio)] : nullptr;
    const auto name = [](const CopiedStream* cs) {
      return QString::fromLatin1(avcodec_get_name(cs->par->codec_id));
    };
    // Only H.264 video can be published, since it is copied into FLV. Without it nothing is pushed
    // at all.
    if (!video || video->par->codec_id != AV_CODEC_ID_H264) {
      events_->sourceError(
          QStringLiteral("Streaming: a publicação leva a imagem como recebida, e o FLV só leva "
                         "H.264; esta fonte traz %1. Use o streaming direto")
              .arg(video ? name(video) : QStringLiteral("nenhuma imagem")));
      return;
    }
    RtmpPusher::Config c;
    c.url = pushUrl_;
    c.copy.push_back({video->par.get(), micro});
    slot(pushIndex_, video->inputIndex, 0);
    // Audio goes out as output stream 1 only when it is AAC or MP3; otherwise only the video is
    // pushed and the reason is reported.
    if (audio &&
        (audio->par->codec_id == AV_CODEC_ID_AAC || audio->par->codec_id == AV_CODEC_ID_MP3)) {
      c.copy.push_back({audio->par.get(), micro});
      slot(pushIndex_, audio->inputIndex, 1);
    } else if (audio) {
      events_->sourceError(QStringLiteral("Streaming: o som desta fonte (%1) não vai na "
                                          "publicação: o FLV só leva AAC ou MP3")
                               .arg(name(audio)));
    }
    pusher_ = std::make_shared<RtmpPusher>(
        c, [events = events_](const QString& why) { events->sourceError(why); });
    pusher_->start();
  }
}

// Re-times a reference to the packet onto wall-clock µs from the origin and keeps its pts-dts
// distance. With pts-dts of 3600 ticks at 1/90000, dts ends up 40000 µs before pts.
void NetworkSource::pushLive(const AVPacket* pkt, AVRational timeBase, int64_t wallUs) {
  const auto target = [&](const std::vector<int>& index) {
    return pkt->stream_index >= 0 && pkt->stream_index < int(index.size())
               ? index[size_t(pkt->stream_index)]
               : -1;
  };
  const int toServer = live_ ? target(liveIndex_) : -1;
  const int toPusher = pusher_ ? target(pushIndex_) : -1;
  // A packet meant for neither output, or whose reference fails, is dropped.
  if ((toServer < 0 && toPusher < 0) || av_packet_ref(livePacket_.get(), pkt) < 0) return;
  AVPacket* p = livePacket_.get();
  const int64_t pts = wallUs - originWallUs_;
  const int64_t lead = pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE
                           ? av_rescale_q(pkt->pts - pkt->dts, timeBase, AVRational{1, 1'000'000})
                           : 0;
  p->pts = pts;
  p->dts = pts - lead;
  p->duration = av_rescale_q(pkt->duration, timeBase, AVRational{1, 1'000'000});
  if (toServer >= 0) live_->pushPacket(p, toServer);
  if (toPusher >= 0) pusher_->pushPacket(p, toPusher);
  av_packet_unref(p);
}

bool NetworkSource::recording() const {
  std::lock_guard lk(writerMutex_);
  return writer_ != nullptr;
}

int64_t NetworkSource::recordingFirstPictureWallUs() const {
  std::lock_guard lk(writerMutex_);
  return writer_ ? writer_->firstPictureWallUs() : -1;
}

// Waits until the finaliser has finished the files already handed to it.
void NetworkSource::waitFinalised() { finaliser_.waitIdle(); }

void NetworkSource::setPreviewBox(QSize box) {
  if (decoder_) decoder_->setPreviewBox(box);
  // Kept so that a decoder created by a later start gets it too.
  previewBox_ = box;
}

float NetworkSource::level(int channel) const { return decoder_ ? decoder_->level(channel) : 0.f; }

LoudnessReading NetworkSource::loudness() const {
  return decoder_ ? decoder_->loudness() : LoudnessReading{};
}

QList<ProgrammeInfo> NetworkSource::programmes() const {
  std::lock_guard lk(infoMutex_);
  return programmes_;
}

NetworkStats NetworkSource::stats() const {
  NetworkStats s;
  {
    std::lock_guard lk(infoMutex_);
    s = stats_;
  }
  s.bytes = bytes_;
  s.programmePackets = programmePackets_;
  if (analyzer_) s.health = analyzer_->totals();
  if (decoder_) s.decoderDropped = decoder_->dropped();
  std::lock_guard lk(writerMutex_);
  s.recorder = writer_ ? writer_->stats() : lastRecorderStats_;
  s.packetsLeftOut = writer_ ? writer_->packetsLeftOut() : lastLeftOut_;
  return s;
}

NetworkSource::FrameStamp NetworkSource::frameStamp(int frameId) const {
  std::lock_guard lk(infoMutex_);
  // The ring keeps recent frames under their number modulo its size. A frame already overwritten
  // by a newer one gives an empty stamp.
  const FrameStamp& s = ring_[uint32_t(frameId) % ring_.size()];
  return s.id == frameId ? s : FrameStamp{};
}

// --- reader thread -------------------------------------------------------------------------------

int NetworkSource::interruptCallback(void* opaque) {
  return static_cast<NetworkSource*>(opaque)->interrupted() ? 1 : 0;
}

// Called by FFmpeg during blocking I/O and by the tap before each read; true ends the operation
// with AVERROR_EXIT. stalled_ records that a time limit, not stop, was the reason.
bool NetworkSource::interrupted() {
  if (stop_) return true;
  const int64_t now = steadyUs();
  if (phase_ == Phase::Connected) {
    // Once connected, the limit counts from the last packet of the chosen programme, which handle
    // records; HLS has a limit of its own.
    const int stall = address_.hls ? config_.hlsStallMs : config_.stallMs;
    if (now - activitySteadyUs_ > int64_t(stall) * 1000) {
      stalled_ = true;
      return true;
    }
    return false;
  }
  // Opening: a listener waits as long as it takes for its caller; the others get an answer in
  // time, and once bytes flow they must keep flowing.
  const bool bytes = activitySteadyUs_ > openSteadyUs_;
  if (bytes) {
    if (now - activitySteadyUs_ > int64_t(config_.stallMs) * 1000) {
      stalled_ = true;
      return true;
    }
    return false;
  }
  // A listener has no time limit until its caller sends something.
  if (address_.listener) return false;
  // A datagram source has no answer to wait for, so its limit is the stall time; a connecting
  // protocol gets the connect timeout.
  const int limit = datagrams() ? config_.stallMs : config_.connectTimeoutMs;
  if (now - openSteadyUs_ > int64_t(limit) * 1000) {
    stalled_ = true;
    return true;
  }
  return false;
}

bool NetworkSource::datagrams() const {
  return address_.scheme == NetworkAddress::Scheme::Udp ||
         address_.scheme == NetworkAddress::Scheme::Rtp;
}

void NetworkSource::tapped(const uint8_t* data, int size) {
  const int64_t now = steadyUs();
  // Only while opening. Once connected, activity comes from the programme's packets in handle, so
  // bytes of other programmes do not keep a stalled one alive.
  if (phase_ == Phase::Opening) activitySteadyUs_ = now + 1;
  // Each read's starting offset is kept with its arrival time. At least two pieces stay; older
  // ones past 10 s are dropped.
  arrivals_.emplace_back(tapPos_, now);
  tapPos_ += size;
  while (arrivals_.size() > 2 && now - arrivals_.front().second > kArrivalKeepUs)
    arrivals_.pop_front();
  analyzer_->feed(data, size_t(size), now);
  // Relaxed ordering, since the count is read only for statistics.
  bytes_.fetch_add(size, std::memory_order_relaxed);
}

void NetworkSource::run() {
  while (!stop_) {
    attempt();
    if (stop_) break;
    // A datagram source is listened to again at once: each attempt waits for it anyway, and
    // what arrives while no socket is open is lost.
    if (datagrams()) continue;
    std::unique_lock lk(stopMutex_);
    // Other sources wait retryMs between attempts, and stop cuts the wait short.
    stopCv_.wait_for(lk, std::chrono::milliseconds(config_.retryMs),
                     [this] { return stop_.load(); });
  }
  // Health bins still pending are reported after the last attempt.
  analyzer_->flush();
}

// Transport streams open the protocol directly and wrap it in the tap. HLS lets the demuxer open
// its own I/O, with io_open and io_close2 hooked. Other sources are opened by the demuxer alone.
bool NetworkSource::open(Connection& c, QString* why) {
  AVDictionary* opts = nullptr;
  for (auto it = address_.options.cbegin(); it != address_.options.cend(); ++it)
    av_dict_set(&opts, it.key().toUtf8().constData(), it.value().toUtf8().constData(), 0);
  const AVIOInterruptCB cb{&NetworkSource::interruptCallback, this};
  const QByteArray url = address_.url.toUtf8();
  AVFormatContext* ic = avformat_alloc_context();
  ic->interrupt_callback = cb;
  // Back after a loss, what the streams are is known: a short look, the recording waits on it.
  ic->max_analyze_duration =
      int64_t(everConnected_ ? std::min(config_.analyzeMs, 500) : config_.analyzeMs) * 1000;
  ic->probesize = 8 << 20;
  int r = 0;
  const AVInputFormat* format = nullptr;
  if (address_.transportStream()) {
    // The bytes pass through the tap on their way to the demuxer.
    r = avio_open2(&c.tap.inner, url.constData(), AVIO_FLAG_READ, &cb, &opts);
    if (r >= 0) {
      c.tap.source = this;
      c.tap.rtp = address_.scheme == NetworkAddress::Scheme::Rtp;
      // prime() does the first read now, so a silent source fails here with a reason of its own.
      r = c.tap.prime();
    }
    if (r >= 0) {
      auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
      c.io = avio_alloc_context(buffer, kIoBuffer, 0, &c.tap, &NetworkTap::read, nullptr, nullptr);
      c.io->seekable = 0;
      ic->pb = c.io;
      ic->flags |= AVFMT_FLAG_CUSTOM_IO;
      // The demuxer is told the format is MPEG-TS, so no format probing takes place.
      format = av_find_input_format("mpegts");
    }
  }
  if (address_.hls) {
    // Segments pass through taps of their own; a kept-alive connection would bypass them.
    c.source = this;
    c.defaultOpen = ic->io_open;
    c.defaultClose = ic->io_close2;
    // The hooks find the Connection through opaque; ~Connection frees the demuxer before anything
    // they use.
    ic->opaque = &c;
    ic->io_open = &hlsOpen;
    ic->io_close2 = &hlsClose;
    av_dict_set(&opts, "http_persistent", "0", 0);
    av_dict_set(&opts, "http_multiple", "0", 0);
  }
  if (r >= 0) {
    // Every programme's tables are read while probing, so choose sees them all.
    av_dict_set(&opts, "scan_all_pmts", "1", 0);
    if (address_.scheme == NetworkAddress::Scheme::Rtsp)
      av_dict_set_int(&opts, "timeout", int64_t(config_.connectTimeoutMs) * 1000, 0);
    r = avformat_open_input(&ic, url.constData(), format, &opts);  // frees ic on failure
    if (r >= 0) c.input.reset(ic);
  } else {
    avformat_free_context(ic);
  }
  av_dict_free(&opts);
  if (r >= 0 && !c.input) r = AVERROR_EXIT;
  if (r >= 0) {
    r = avformat_find_stream_info(c.input.get(), nullptr);
    // A source with no streams after probing is treated as invalid data.
    if (r >= 0 && c.input->nb_streams == 0) r = AVERROR_INVALIDDATA;
  }
  if (r >= 0) return true;

  QString reason;
  // A stall is reported over the error code, naming the time limit that ran out.
  if (r == AVERROR_EXIT && stalled_)
    reason = datagrams()
                 ? QStringLiteral("nenhum dado recebido em %1 s").arg(seconds(config_.stallMs))
                 : QStringLiteral("sem resposta em %1 s").arg(seconds(config_.connectTimeoutMs));
  else if (r == AVERROR(ECONNREFUSED))
    reason = QStringLiteral("conexão recusada");
  else if (r == AVERROR(ETIMEDOUT))
    reason = QStringLiteral("sem resposta");
  else if (r == AVERROR(EHOSTUNREACH) || r == AVERROR(ENETUNREACH))
    reason = QStringLiteral("rede inacessível");
  else if (r == AVERROR(EADDRINUSE))
    reason = QStringLiteral("a porta já está em uso");
  else if (r == AVERROR_HTTP_NOT_FOUND)
    reason = QStringLiteral("endereço não encontrado no servidor (HTTP 404)");
  else if (r == AVERROR_HTTP_UNAUTHORIZED || r == AVERROR_HTTP_FORBIDDEN)
    reason = QStringLiteral("acesso negado pelo servidor");
  else if (r == AVERROR_HTTP_SERVER_ERROR || r == AVERROR_HTTP_OTHER_4XX ||
           r == AVERROR_HTTP_BAD_REQUEST)
    reason = QStringLiteral("o servidor recusou o pedido");
  else if (r == AVERROR_EOF)
    reason = QStringLiteral("a fonte encerrou a conexão");
  else if (r == AVERROR_INVALIDDATA)
    reason = QStringLiteral("o que chega não é um fluxo de vídeo reconhecível");
  else
    reason = QStringLiteral("falha ao abrir (%1)").arg(avErrorText(r));
  *why = QStringLiteral("Fonte de rede %1: %2.").arg(address_.shown, reason);
  return false;
}

// Publishes the programme list, then picks one. For HLS with nothing wanted, it takes the variant
// with the highest bitrate. Otherwise it takes the first programme with streams, the one whose id
// equals a numeric wanted value, or the one whose service name matches without regard to case.
bool NetworkSource::choose(Connection& c, QString* why) {
  AVFormatContext* ic = c.input.get();
  QList<ProgrammeInfo> list;
  for (unsigned i = 0; i < ic->nb_programs; ++i) {
    const AVProgram* p = ic->programs[i];
    ProgrammeInfo info;
    info.id = p->id;
    info.name = metadata(p->metadata, "service_name");
    info.provider = metadata(p->metadata, "service_provider");
    for (unsigned k = 0; k < p->nb_stream_indexes; ++k) {
      const AVStream* st = ic->streams[p->stream_index[k]];
      const AVCodecDescriptor* d = avcodec_descriptor_get(st->codecpar->codec_id);
      // A stream on PID 256 with H.264 video reads "0x0100 vídeo h264", with its language appended
      // when one is given.
      QString text =
          QStringLiteral("0x%1 %2 %3")
              .arg(st->id, 4, 16, QLatin1Char('0'))
              .arg(kindName(st->codecpar), d ? QLatin1String(d->name) : QLatin1String("?"));
      if (const QString lang = metadata(st->metadata, "language"); !lang.isEmpty())
        text += u' ' + lang;
      info.streams << text;
    }
    list << info;
  }
  {
    std::lock_guard lk(infoMutex_);
    programmes_ = list;
  }
  // Sent whether or not the wanted programme is then found; probeProgrammes waits for it.
  events_->programmesChanged();

  c.programme = nullptr;
  const QString wanted = config_.programme.trimmed();
  if (address_.hls && wanted.isEmpty()) {
    // The best of the variants a playlist offers.
    int64_t best = -1;
    for (unsigned i = 0; i < ic->nb_programs; ++i) {
      // A missing bitrate reads as 0, which still beats -1, so a variant with streams is always
      // picked when one exists.
      const int64_t rate = metadata(ic->programs[i]->metadata, "variant_bitrate").toLongLong();
      if (ic->programs[i]->nb_stream_indexes > 0 && rate > best) {
        best = rate;
        c.programme = ic->programs[i];
      }
    }
  }
  if (ic->nb_programs > 0 && !c.programme) {
    bool numeric = false;
    // "1234" is taken as an id; anything that is not a number is taken as a service name.
    const int id = wanted.toInt(&numeric);
    for (unsigned i = 0; i < ic->nb_programs && !c.programme; ++i) {
      AVProgram* p = ic->programs[i];
      if (wanted.isEmpty() ? p->nb_stream_indexes > 0
          : numeric        ? p->id == id
                           : metadata(p->metadata, "service_name")
                              .trimmed()
                              .compare(wanted, Qt::CaseInsensitive) == 0)
        c.programme = p;
    }
    if (!c.programme) {
      QStringList names;
      for (const ProgrammeInfo& p : list)
        names << (p.name.isEmpty() ? QString::number(p.id)
                                   : QStringLiteral("%1 (%2)").arg(p.id).arg(p.name));
      *why = QStringLiteral("Fonte de rede %1: programa \"%2\" não encontrado; há %3.")
                 .arg(address_.shown, wanted, names.join(QStringLiteral(", ")));
      return false;
    }
    c.serviceId = c.programme->id;  // kept by its id across table versions
  }
  // A source without programmes leaves c.programme null, and refreshProgramme then takes all its
  // streams.
  refreshProgramme(c);
  return true;
}

void NetworkSource::refreshProgramme(Connection& c) {
  AVFormatContext* ic = c.input.get();
  // The programme's streams now: a new table version may have added or dropped some.
  if (c.programme) {
    c.programme = nullptr;
    for (unsigned i = 0; i < ic->nb_programs; ++i)
      if (ic->programs[i]->id == c.serviceId) c.programme = ic->programs[i];
  }
  std::vector<int> members;
  if (c.programme) {
    for (unsigned k = 0; k < c.programme->nb_stream_indexes; ++k)
      members.push_back(int(c.programme->stream_index[k]));
  } else if (ic->nb_programs == 0) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) members.push_back(int(i));
  }
  std::sort(members.begin(), members.end());
  // Streams outside the programme are discarded by the demuxer. knownStreams remembers how many
  // streams existed, so handle notices new ones.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    ic->streams[i]->discard = std::binary_search(members.begin(), members.end(), int(i))
                                  ? AVDISCARD_DEFAULT
                                  : AVDISCARD_ALL;
  c.knownStreams = ic->nb_streams;

  CopiedProgramme p;
  // An HLS variant is numbered from 0: the files then get a service id of their own.
  p.serviceId =
      c.programme && c.programme->id > 0 && c.programme->id < 0xFFFF ? c.programme->id : 1;
  if (c.programme) {
    p.name = metadata(c.programme->metadata, "service_name");
    p.provider = metadata(c.programme->metadata, "service_provider");
  }
  c.video = c.audio = -1;
  for (int index : members) {
    const AVStream* st = ic->streams[index];
    if (st->codecpar->codec_id == AV_CODEC_ID_NONE) continue;  // nothing a file could say of it
    CopiedStream s;
    s.inputIndex = index;
    s.pid = st->id;
    s.timeBase = st->time_base;
    s.language = metadata(st->metadata, "language");
    s.par.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(s.par.get(), st->codecpar);
    // The first video and the first audio stream of the programme lead; later ones are copied but
    // not decoded.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && c.video < 0) {
      c.video = index;
      p.video = int(p.streams.size());
      s.frameRate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    }
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && c.audio < 0) {
      c.audio = index;
      p.audio = int(p.streams.size());
    }
    p.streams.push_back(std::move(s));
  }
  c.copied = std::move(p);
  std::lock_guard lk(writerMutex_);
  // current_ is replaced by a new object under writerMutex_, with its own copies of the codec
  // parameters.
  current_ = std::make_shared<CopiedProgramme>();
  current_->serviceId = c.copied.serviceId;
  current_->name = c.copied.name;
  current_->provider = c.copied.provider;
  current_->video = c.copied.video;
  current_->audio = c.copied.audio;
  for (const CopiedStream& s : c.copied.streams) {
    CopiedStream k;
    k.inputIndex = s.inputIndex;
    k.pid = s.pid;
    k.timeBase = s.timeBase;
    k.language = s.language;
    k.frameRate = s.frameRate;
    k.par.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(k.par.get(), s.par.get());
    current_->streams.push_back(std::move(k));
  }
  if (writer_) writer_->setProgramme(*current_);
  if (writer_) startLive();  // the viewers start again with the streams as they are now
}

// Reports an opening failure once for as long as its text stays the same. While a recording waits,
// that failure also counts as a loss.
void NetworkSource::attempt() {
  Connection c;
  stalled_ = false;
  phase_ = Phase::Opening;
  openSteadyUs_ = steadyUs();
  // An activity time equal to the open time means no bytes have arrived yet; interrupted() relies
  // on this.
  activitySteadyUs_ = openSteadyUs_.load();
  arrivals_.clear();
  tapPos_ = 0;
  QString why;
  if (!open(c, &why) || !choose(c, &why)) {
    if (stop_) return;
    // Reported once for as long as it stays the same; a recording waiting for it is a loss.
    if (why != lastError_) {
      lastError_ = why;
      events_->sourceError(why);
    }
    bool waiting;
    {
      std::lock_guard lk(writerMutex_);
      waiting = writer_ != nullptr;
      // The wait for a recording counts from this attempt's start, unless an earlier moment was
      // already noted.
      if (waiting && wantedSinceSteadyUs_ < 0) wantedSinceSteadyUs_ = openSteadyUs_;
    }
    // The loss is reported once per outage, and only while a recording wants the source.
    if (waiting && !lostReported_) {
      lostReported_ = true;
      lost_ = true;
      events_->sourceLost(steadyToWall(wantedSinceSteadyUs_), QStringLiteral("dispositivo ausente"),
                          why);
    }
    return;
  }
  lastError_.clear();
  phase_ = Phase::Connected;
  activitySteadyUs_ = steadyUs();
  everConnected_ = true;
  {
    std::lock_guard lk(infoMutex_);
    ++stats_.connections;
    stats_.connected = true;
  }
  {
    AVFormatContext* ic = c.input.get();
    const AVStream* v = c.video >= 0 ? ic->streams[c.video] : nullptr;
    const AVStream* a = c.audio >= 0 ? ic->streams[c.audio] : nullptr;
    // The decoder gets this connection's lead streams and drops packets up to the next key frame.
    decoder_->configure(v ? v->codecpar : nullptr, v ? v->time_base : AVRational{1, 90000},
                        a ? a->codecpar : nullptr, a ? a->time_base : AVRational{1, 90000},
                        config_.alarms);
  }
  // A reported loss is restored only once this connection actually delivers; see the end of
  // handle.
  c.restoredPending = lostReported_;
  // After any earlier lead packet, an HLS reconnect first skips what was already taken.
  c.replaying = lastLeadTsUs_ != INT64_MIN;
  PacketPtr pkt = makePacket();
  int r = 0;
  while (!stop_ && (r = av_read_frame(c.input.get(), pkt.get())) >= 0) {
    handle(c, pkt.get());
    av_packet_unref(pkt.get());
  }
  {
    std::lock_guard lk(infoMutex_);
    stats_.connected = false;
  }
  if (stop_) return;
  const int stall = address_.hls ? config_.hlsStallMs : config_.stallMs;
  // AVERROR_EXIT comes from the interrupt callback, and stop was checked above, so it means a
  // stall.
  const bool stalled = stalled_ || r == AVERROR_EXIT;
  lose(stalled ? QStringLiteral("sem sinal") : QStringLiteral("dispositivo ausente"),
       QStringLiteral("Fonte de rede %1: %2.")
           .arg(address_.shown,
                stalled ? QStringLiteral("nenhum dado do programa há %1 s").arg(seconds(stall))
                : r == AVERROR_EOF
                    ? QStringLiteral("a fonte encerrou a transmissão")
                    : QStringLiteral("leitura interrompida (%1)").arg(avErrorText(r))),
       true);
}

void NetworkSource::handle(Connection& c, AVPacket* pkt) {
  AVFormatContext* ic = c.input.get();
  const int64_t now = steadyUs();
  // The programme is refreshed on an unknown stream index, and otherwise at most once a second, to
  // catch new table versions.
  if (unsigned(pkt->stream_index) >= c.knownStreams || now - c.lastRefreshUs > 1000000) {
    c.lastRefreshUs = now;
    refreshProgramme(c);
  }
  AVStream* st = ic->streams[pkt->stream_index];
  // Packets of other programmes stop here and do not count as activity.
  if (st->discard == AVDISCARD_ALL) return;
  activitySteadyUs_ = now;
  // A sound track a new table version added has not been looked into: one of its packets
  // decoded tells its rate and frame size, from which its packets get their times.
  if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->sample_rate <= 0) {
    // A packet that cannot be decoded is dropped, and the next one tries again.
    if (!learnAudio(st, pkt)) return;
    // The writer gets the learned parameters; this packet itself is not passed on.
    refreshProgramme(c);
    return;
  }

  // When its bytes arrived, from the tap; otherwise now.
  int64_t arrival = now;
  if (!address_.hls && pkt->pos >= 0 && !arrivals_.empty()) {
    // arrivals_ is sorted by offset, so the last piece starting at or before pkt->pos gives the
    // time the packet's bytes came. With pieces at 0 and 65536, a packet at 70000 gets the second
    // piece's time.
    auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), pkt->pos,
                               [](int64_t pos, const auto& e) { return pos < e.first; });
    if (it != arrivals_.begin()) arrival = std::prev(it)->second;
  }
  const int64_t arrivalWall = steadyToWall(arrival);
  const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const int64_t tsUs = ts != AV_NOPTS_VALUE ? av_rescale_q(ts, st->time_base, kMicro) : INT64_MIN;
  const bool video = pkt->stream_index == c.video;
  // The lead stream is the video, or the audio when there is no video. Only the lead drives the
  // anchor and the replay check.
  const bool lead = c.video >= 0 ? video : pkt->stream_index == c.audio;

  // A playlist read again after its end starts over from segments already recorded: what is
  // not newer than the last picture taken is left out (a source whose clock started again, far
  // behind, is taken as it comes).
  if (address_.hls && c.replaying) {
    if (!lead || tsUs == INT64_MIN) return;
    if (tsUs <= lastLeadTsUs_ && lastLeadTsUs_ - tsUs < kReplayUs) return;
    c.replaying = false;
  }
  if (lead && tsUs != INT64_MIN) lastLeadTsUs_ = tsUs;

  // The source's clock on the wall clock: anchored at the first picture, again when it jumps.
  bool jumped = false;
  if (tsUs != INT64_MIN && lead) {
    const int64_t limit = address_.hls ? kHlsJumpUs : kJumpUs;
    if (c.anchorPtsUs == INT64_MIN) {
      c.anchorPtsUs = tsUs;
      c.anchorWallUs = arrivalWall;
    } else if (std::llabs(c.anchorWallUs + (tsUs - c.anchorPtsUs) - arrivalWall) > limit) {
      c.anchorPtsUs = tsUs;
      c.anchorWallUs = arrivalWall;
      jumped = true;
    }
  }
  // A packet without a timestamp, or one before any lead anchor, takes its arrival time.
  const int64_t wall = tsUs != INT64_MIN && c.anchorPtsUs != INT64_MIN
                           ? c.anchorWallUs + (tsUs - c.anchorPtsUs)
                           : arrivalWall;
  programmePackets_.fetch_add(1, std::memory_order_relaxed);
  if (video) {
    // Frame numbers go on across connections, and the ring keeps each number's time for
    // frameStamp.
    const uint32_t number = frameCount_++;
    {
      std::lock_guard lk(infoMutex_);
      ring_[number % ring_.size()] = {int(number), wall - originWallUs_};
    }
    // Times are given in 100 ns units from the origin, which is µs times 10.
    events_->frameProgress(number, (wall - originWallUs_) * 10, int(number));
    if (config_.decode) decoder_->pushVideo(pkt, wall);
    lastPictureEndWallUs_ = wall;
  } else if (pkt->stream_index == c.audio && config_.decode) {
    decoder_->pushAudio(pkt, wall);
  }

  int64_t opened = -1;
  bool first = false;
  {
    std::lock_guard lk(writerMutex_);
    if (writer_) {
      // Any packet of the programme while recording ends the wait.
      if (wantedSinceSteadyUs_ >= 0) wantedSinceSteadyUs_ = -1;
      // A clock jump ends the current file, so no file spans it.
      if (jumped) writer_->closeFile();
      const bool wasOpen = writer_->fileOpen();
      // Packets without a timestamp are recorded but not sent live.
      if (tsUs != INT64_MIN) pushLive(pkt, st->time_base, wall);
      writer_->write(pkt, wall, tsUs == INT64_MIN ? 0 : tsUs);
      // The time of the packet that opened a file is reported; firstRecordedPicture goes out only
      // for the first file of this recording.
      if (!wasOpen && writer_->fileOpen()) {
        opened = wall;
        if (!firstReported_) {
          firstReported_ = true;
          first = true;
        }
      }
      if (writer_->lastPictureEndWallUs() >= 0)
        lastPictureEndWallUs_ = writer_->lastPictureEndWallUs();
    }
  }
  if (first) events_->firstRecordedPicture(opened);
  // The restore is reported when the recording has opened a file again, or at once when nothing is
  // recording.
  if (c.restoredPending && (opened >= 0 || !recording())) {
    c.restoredPending = false;
    lostReported_ = false;
    lost_ = false;
    events_->sourceRestored(opened >= 0 ? opened : wall);
  }
}

// Decodes one packet with a throwaway decoder and writes its rate, frame size, layout and format
// into the stream's parameters. Returns false when any step fails or the rate is still 0.
bool NetworkSource::learnAudio(AVStream* st, const AVPacket* pkt) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return false;
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0)
    return false;
  FramePtr frame = makeFrame();
  if (avcodec_send_packet(dec.get(), pkt) < 0 || avcodec_receive_frame(dec.get(), frame.get()) < 0)
    return false;
  st->codecpar->sample_rate = frame->sample_rate;
  st->codecpar->frame_size = frame->nb_samples;
  av_channel_layout_copy(&st->codecpar->ch_layout, &frame->ch_layout);
  st->codecpar->format = frame->format;
  return frame->sample_rate > 0;
}

void NetworkSource::lose(const QString& cause, const QString& why, bool wasConnected) {
  (void)wasConnected;
  analyzer_->flush();
  analyzer_->reset();
  decoder_->reset();
  {
    std::lock_guard lk(writerMutex_);
    if (writer_) writer_->closeFile();  // ends at its last picture, reported like any other
  }
  // The loss starts where the last picture ended, or else at the last activity.
  const int64_t since =
      lastPictureEndWallUs_ >= 0 ? lastPictureEndWallUs_.load() : steadyToWall(activitySteadyUs_);
  lastError_ = why;
  lost_ = true;
  lostReported_ = true;
  events_->sourceError(why);
  events_->sourceLost(since, cause, why);
}

// --- programme list ------------------------------------------------------------------------------

QList<ProgrammeInfo> NetworkSource::probeProgrammes(const QString& address, int timeoutMs,
                                                    QString* error) {
  // A sink that keeps only the programme list and errors; everything else is dropped.
  struct Sink : NetworkEvents {
    std::mutex m;
    std::condition_variable cv;
    bool listed = false;
    QString failure;
    void fileCompleted(const QString&, bool, const SegmentMeasure&) override {}
    void diskFull() override {}
    void recordingFailed(const QString&) override {}
    bool previewWanted() const override { return false; }
    void programmesChanged() override {
      std::lock_guard lk(m);
      listed = true;
      cv.notify_all();
    }
    void sourceError(const QString& why) override {
      std::lock_guard lk(m);
      failure = why;
      cv.notify_all();
    }
  } sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = address;
  config.alarms.enabled = false;
  config.health.enabled = false;
  // The connect timeout is cut to fit within the probe's time limit.
  config.connectTimeoutMs = std::min(config.connectTimeoutMs, timeoutMs);
  if (!source.start(config, error)) return {};
  {
    std::unique_lock lk(sink.m);
    // Waits until the list arrives, an error is reported, or timeoutMs has passed.
    sink.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                     [&] { return sink.listed || !sink.failure.isEmpty(); });
  }
  const QList<ProgrammeInfo> list = source.programmes();
  source.stop();
  // For an empty list, the error is the failure reported, or a note that no programme came in
  // time.
  if (list.isEmpty() && error) {
    std::lock_guard lk(sink.m);
    *error = sink.failure.isEmpty() ? QStringLiteral("Fonte de rede %1: nenhum programa em %2 s.")
                                          .arg(address.trimmed(), seconds(timeoutMs))
                                    : sink.failure;
  }
  return list;
}

}  // namespace quorvi::media
