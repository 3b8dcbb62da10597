// The grabber with a network source: what Grabber does when fonte_rede names one. The local
// capture's paths are not taken; the signals are the same.
#include "media/network/GrabberNetwork.h"

namespace quorvi::media {

namespace {

// Microseconds since the epoch become a date to the millisecond; the integer division drops the
// rest, so 1'500'999 µs gives 1'500 ms.
QDateTime wallTime(int64_t us) { return QDateTime::fromMSecsSinceEpoch(us / 1000); }

}  // namespace

// Called on the decoder thread, so the date stamp is drawn there. The picture replaces any one not
// yet shown, so only the newest reaches the GUI.
void Grabber::NetworkSide::previewFrame(QImage image) {
  overlay.drawOnImage(image);
  {
    std::lock_guard lk(m_);
    pendingImage_ = std::move(image);
    // imagePending_ also answers previewWanted(): while it is set, the decoder does not scale
    // further pictures.
    imagePending_ = true;
  }
  post();
}

// Likewise only the latest frame's numbers are kept.
void Grabber::NetworkSide::frameProgress(quint32 number, qint64 time100ns, int id) {
  {
    std::lock_guard lk(m_);
    progress_ = Progress{number, time100ns, id};
  }
  post();
}

// The exchange lets one queued deliver() stand for any number of pictures and progress reports
// that arrive before the GUI thread runs it. The first caller queues it; the rest return.
void Grabber::NetworkSide::post() {
  if (posted_.exchange(true)) return;
  queue([this] { deliver(); });
}

// Runs on the GUI thread. posted_ is cleared before the pending data is taken, so an event
// arriving after the swap queues a fresh deliver() instead of being lost.
void Grabber::NetworkSide::deliver() {
  posted_ = false;
  QImage img;
  std::optional<Progress> progress;
  {
    std::lock_guard lk(m_);
    img.swap(pendingImage_);
    imagePending_ = false;
    progress.swap(progress_);
  }
  // A null image means only progress changed since the last delivery.
  if (!img.isNull()) owner_->showPreviewImage(img);
  if (progress) emit owner_->OnFrameProgress(progress->number, progress->time100ns, progress->id);
}

// The measure is turned into segment info on the calling thread and copied into the lambda. Unlike
// pictures, every completed file is reported.
void Grabber::NetworkSide::fileCompleted(const QString& path, bool ok, const SegmentMeasure& m) {
  const TSegmentInfo info = segmentInfo(m);
  queue([o = owner_, path, ok, info] { o->reportFileCompleted(path, ok, info); });
}

void Grabber::NetworkSide::diskFull() {
  queue([this] {
    // wantRecording_ is cleared before the recording stops, so a signal loss that follows is not
    // taken as a gap.
    owner_->wantRecording_ = false;
    source.stopRecording();
    emit owner_->OnDiskFull();
  });
}

void Grabber::NetworkSide::recordingFailed(const QString& why) {
  queue([this, why] {
    // Handled the same way as a full disk, but reported as an error with its reason.
    owner_->wantRecording_ = false;
    source.stopRecording();
    emit owner_->OnError(why);
  });
}

void Grabber::NetworkSide::signalAlarm(const SignalAlarm& a) {
  TAlarm alarm;
  alarm.kind = a.kind;
  alarm.started = a.started;
  alarm.inicio = wallTime(a.startUs);
  if (a.endUs >= 0) alarm.fim = wallTime(a.endUs);
  alarm.valor = a.value;
  queue([o = owner_, alarm] { emit o->OnAlarm(alarm); });
}

// The third argument is unused. A cause text that is not recognised counts as DeviceMissing.
void Grabber::NetworkSide::sourceLost(int64_t sinceWallUs, const QString& cause, const QString&) {
  const GapCause why = gapCauseFromText(cause).value_or(GapCause::DeviceMissing);
  queue([o = owner_, since = wallTime(sinceWallUs), why] {
    if (!o->wantRecording_) return;  // only a recording's loss is a gap
    o->signalLost_ = true;
    o->lostSince_ = since;
    o->lostCause_ = why;
    emit o->OnSignalLost(since, why);
  });
}

void Grabber::NetworkSide::sourceRestored(int64_t atWallUs) {
  queue([o = owner_, at = wallTime(atWallUs)] {
    // A restore is emitted only after a loss that was itself emitted. A restore while only
    // previewing therefore gives nothing.
    if (!o->signalLost_) return;
    o->signalLost_ = false;
    emit o->OnSignalRestored(at);
  });
}

void Grabber::NetworkSide::firstRecordedPicture(int64_t atWallUs) {
  queue([o = owner_, at = wallTime(atWallUs)] {
    // networkStartRecording clears firstPictureSeen_, so each recording reports its first picture
    // once.
    if (o->firstPictureSeen_) return;
    o->firstPictureSeen_ = true;
    emit o->OnFirstRecordedPicture(at);
  });
}

void Grabber::NetworkSide::sourceError(const QString& why) {
  queue([o = owner_, why] { emit o->OnError(why); });
}

void Grabber::NetworkSide::healthBin(const quorvi::TsHealthBin& bin) {
  queue([o = owner_, bin] { emit o->OnTsHealth(bin); });
}

void Grabber::NetworkSide::programmesChanged() {
  queue([o = owner_] { emit o->OnNetworkProgrammes(); });
}

// --- the grabber's network branch ------------------------------------------------------------

Grabber::NetworkSide& Grabber::networkSide() {
  // Created on first use with the grabber's current overlay text, naming clock and preview box, so
  // settings made before any network source existed still apply.
  if (!network_) {
    network_ = std::make_unique<NetworkSide>(this);
    network_->overlay.setText(textOverlayString_);
    network_->overlay.setEnabled(textOverlayEnabled_);
    if (namingClock_) network_->source.setNamingClock(namingClock_);
    network_->source.setPreviewBox(previewBox_);
  }
  return *network_;
}

void Grabber::setNetworkSource(const QString& address, const QString& programme) {
  const bool kindChanged = networkAddress_.trimmed().isEmpty() != address.trimmed().isEmpty();
  const bool changed = networkAddress_ != address || networkProgramme_ != programme;
  // Only a preview without a recording is restarted. During a recording the new address is stored
  // and taken at the next start.
  const bool running = IsPreviewing() && !IsRecording();
  if (kindChanged && running) StopPreview();
  networkAddress_ = address.trimmed();
  networkProgramme_ = programme.trimmed();
  // Only previewing: the new source shows at once. A recording is never cut for it.
  if (changed && !kindChanged && running) {
    StopPreview();
    StartPreview();
  } else if (kindChanged && running) {
    StartPreview();
  }
}

QList<ProgrammeInfo> Grabber::NetworkProgrammes() const {
  return network_ ? network_->source.programmes() : QList<ProgrammeInfo>{};
}

NetworkStats Grabber::NetworkStatistics() const {
  return network_ ? network_->source.stats() : NetworkStats{};
}

bool Grabber::networkStartPreview() {
  NetworkSide& n = networkSide();
  // A source already running keeps the address, alarm and health settings it started with.
  if (n.source.running()) return true;
  NetworkSourceConfig c;
  c.address = networkAddress_;
  c.programme = networkProgramme_;
  if (alarmSettings_) c.alarms = *alarmSettings_;
  c.health = tsHealthSettings_;
  QString error;
  if (!n.source.start(c, &error)) {
    emit OnError(error);
    return false;
  }
  return true;
}

bool Grabber::networkStartRecording() {
  NetworkSide& n = networkSide();
  if (n.source.recording()) return true;
  // Recording needs the source open, so it is opened first when it is not.
  if (!n.source.running() && !networkStartPreview()) return false;
  syncRecorderPolicy();
  // The streams carry the programme as received, never encoded again.
  const bool direct = networkStreaming_ == ns_ASFDirectNetworkStreaming && asfNetworkPort_ > 0;
  n.source.setLiveStream(direct ? asfNetworkPort_ : 0, {streamingListenAddress_, viewerPassword_},
                         asfNetworkMaxUsers_);
  // push stays empty, and setLivePush clears any earlier target, unless the address starts with
  // rtmp. Any other publishing address is reported, but the recording still starts.
  QString push;
  if (networkStreaming_ == ns_ASFStreamingToPublishingPoint &&
      !publishingPoint_.trimmed().isEmpty()) {
    if (publishingPoint_.trimmed().startsWith(QLatin1String("rtmp"), Qt::CaseInsensitive))
      push = RtmpPusher::withCredentials(publishingPoint_.trimmed(), authUser_, authPassword_);
    else
      emit OnError(QStringLiteral("Streaming: endereço de publicação não suportado: %1 (use "
                                  "rtmp://servidor/aplicação/nome)")
                       .arg(RtmpPusher::redacted(publishingPoint_)));
  }
  n.source.setLivePush(push);
  QString error;
  if (!n.source.startRecording([this] { return policy(); }, &error)) {
    emit OnError(error);
    return false;
  }
  // Set only after the source accepted the recording, so a loss before then is not a gap.
  wantRecording_ = true;
  firstPictureSeen_ = false;
  signalLost_ = false;
  return true;
}

}  // namespace quorvi::media
