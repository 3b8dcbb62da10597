/*
 * Builds the live outputs for each recording from a snapshot of the settings. In Direct mode an
 * AsfLiveServer gets the recorder's encoded packets through the packet tap. In Push mode an
 * RtmpPusher gets the recorder's pictures and sound through its hooks, and the overlay is drawn on
 * every picture in either mode. attach installs the hooks before it publishes server_ and pusher_
 * under m_, and detach takes them out under m_ and stops them outside it. The hooks hold their own
 * shared_ptr copies, so a stopped server or pusher stays alive while a hook still refers to it.
 */
#include "media/stream/LiveOutputs.h"

#include "media/stream/AsfLiveServer.h"
#include "media/stream/RtmpPusher.h"

namespace quorvi::media {

LiveOutputs::LiveOutputs(ReportFn report) : report_(std::move(report)) {}

LiveOutputs::~LiveOutputs() { detach(); }

void LiveOutputs::setSettings(const StreamingSettings& settings) {
  std::lock_guard lk(m_);
  settings_ = settings;
}

int LiveOutputs::viewers() const {
  std::lock_guard lk(m_);
  return server_ ? server_->viewers() : 0;
}

bool LiveOutputs::pushConnected() const {
  std::lock_guard lk(m_);
  return pusher_ && pusher_->connected();
}

void LiveOutputs::attach(SegmentRecorder& recorder) {
  // Running detach first makes a second attach stop the previous recording's outputs before new
  // ones replace them.
  detach();
  const RecorderFormat& fmt = recorder.format();
  overlay_.setReferenceHeight(recorder.videoEncoder()->height);
  std::shared_ptr<AsfLiveServer> server;
  std::shared_ptr<RtmpPusher> pusher;
  StreamingSettings s;
  {
    std::lock_guard lk(m_);
    // The settings are copied under the lock and the rest works on that copy without holding m_. A
    // setSettings call during attach therefore only affects the next recording.
    s = settings_;
  }
  if (s.mode == StreamMode::Direct && s.port > 0) {
    server = std::make_shared<AsfLiveServer>();
    AsfLiveServer::Limits limits;
    // A configured limit of 0 or less still lets one viewer in.
    limits.maxViewers = std::max(1, s.maxViewers);
    QString error;
    const AsfLiveServer::Access access{s.listenAddress, s.viewerPassword};
    if (!server->start(s.port, access, limits, recorder.videoEncoder(), recorder.audioEncoder(),
                       &error)) {
      // With no server, no packet tap is installed below.
      server.reset();
      report_(error);  // the recording goes on without a stream
    }
  } else if (s.mode == StreamMode::Push && !s.publishingPoint.trimmed().isEmpty()) {
    RtmpPusher::Config c;
    c.url = RtmpPusher::withCredentials(s.publishingPoint.trimmed(), s.user, s.password);
    const AVCodecContext* v = recorder.videoEncoder();
    c.width = v->width;
    c.height = v->height;
    c.fps = fmt.fps;
    // The bit rate has a floor: a format rate of 32000 is sent as 64000.
    c.videoBitRate = std::max<int64_t>(fmt.videoBitRate, 64000);
    c.audio = recorder.audioEncoder() != nullptr;
    c.sampleRate = fmt.sampleRate;
    c.channels = fmt.channels;
    // The check runs on the address after the credentials are inserted. The message shows only the
    // redacted form.
    if (!c.url.startsWith(QLatin1String("rtmp"), Qt::CaseInsensitive)) {
      report_(QStringLiteral("Streaming: endereço de publicação não suportado: %1 (use "
                             "rtmp://servidor/aplicação/nome)")
                  .arg(RtmpPusher::redacted(s.publishingPoint)));
    } else {
      pusher = std::make_shared<RtmpPusher>(c, report_);
      pusher->start();
    }
  }

  TextOverlay* overlay = &overlay_;
  // This hook is installed in every mode so the overlay is always drawn. When pushing is off,
  // pusher is null and the lambda skips it.
  recorder.setVideoHook([overlay, pusher](AVFrame* frame, int64_t index) {
    overlay->drawOnFrame(frame);
    if (pusher) pusher->pushVideo(frame, index);
  });
  if (pusher) recorder.setAudioHook([pusher](const AVFrame* frame) { pusher->pushAudio(frame); });
  if (server)
    recorder.setPacketTap(
        [server](const AVPacket* pkt, bool video, AVRational) { server->pushPacket(pkt, video); });
  // server_ and pusher_ are published only after the hooks are set.
  std::lock_guard lk(m_);
  server_ = std::move(server);
  pusher_ = std::move(pusher);
}

void LiveOutputs::detach() {
  std::shared_ptr<AsfLiveServer> server;
  std::shared_ptr<RtmpPusher> pusher;
  {
    std::lock_guard lk(m_);
    server.swap(server_);
    pusher.swap(pusher_);
  }
  // Stopped now; the recorder's hooks may still hold them and find them idle.
  if (server) server->stop();
  if (pusher) pusher->stop();
}

}  // namespace quorvi::media
