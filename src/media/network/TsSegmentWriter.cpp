/*
 * Copies the chosen programme's packets unchanged into a run of MPEG-TS files. setProgramme
 * records the streams to copy. write maps each input packet to an output stream and uses the lead
 * stream (the picture, or else the chosen sound) to decide where a file may begin. It opens files
 * through the namer and the policy, cuts them on a grid of the policy's interval, and measures
 * pictures, sound samples and gaps in each file. finish hands each file to the finaliser. fail
 * reports a full disk or another failure, after which write returns false at once. stats and sm_
 * let other threads read the counters.
 */
#include "media/network/TsSegmentWriter.h"

#include <sys/statvfs.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>

namespace quorvi::media {

namespace {

constexpr AVRational kMicro{1, 1000000};

// Out of space or out of quota: reported as a full disk rather than as a failure.
bool isDiskFullError(int err) { return err == AVERROR(ENOSPC) || err == AVERROR(EDQUOT); }

}  // namespace

TsSegmentWriter::TsSegmentWriter(SegmentRecorder::PolicyFn policy, FileNamer* namer,
                                 Finaliser* finaliser, RecorderEvents* events, int64_t originWallUs,
                                 bool measureLoudness)
    : policy_(std::move(policy)),
      namer_(namer),
      finaliser_(finaliser),
      events_(events),
      originWallUs_(originWallUs),
      measureLoudness_(measureLoudness) {}

// A file still open is closed and handed to the finaliser.
TsSegmentWriter::~TsSegmentWriter() { finish(); }

RecorderStats TsSegmentWriter::stats() const {
  std::lock_guard lk(sm_);
  return stats_;
}

void TsSegmentWriter::setProgramme(const CopiedProgramme& programme) {
  // Streams match by position, input index, PID and codec. Names and the chosen picture and sound
  // are taken even when the streams match.
  auto same = [&] {
    if (programme.streams.size() != programme_.streams.size()) return false;
    for (size_t i = 0; i < programme.streams.size(); ++i) {
      const CopiedStream& a = programme.streams[i];
      const CopiedStream& b = programme_.streams[i];
      if (a.inputIndex != b.inputIndex || a.pid != b.pid || a.par->codec_id != b.par->codec_id)
        return false;
    }
    return true;
  };
  const bool changed = !same();
  programme_.serviceId = programme.serviceId;
  programme_.name = programme.name;
  programme_.provider = programme.provider;
  programme_.video = programme.video;
  programme_.audio = programme.audio;
  if (!changed) return;
  programme_.streams.clear();
  for (const CopiedStream& s : programme.streams) {
    CopiedStream c;
    c.inputIndex = s.inputIndex;
    c.pid = s.pid;
    c.timeBase = s.timeBase;
    c.language = s.language;
    c.frameRate = s.frameRate;
    // The parameters are copied, so the writer keeps its own copy of each stream's parameters.
    c.par.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(c.par.get(), s.par.get());
    programme_.streams.push_back(std::move(c));
  }
  // 40,000 µs (25 pictures a second) when the picture's rate is unknown.
  frameUs_ = 40000;
  if (programme_.video >= 0) {
    const AVRational rate = programme_.streams[size_t(programme_.video)].frameRate;
    // A rate of 50/1 gives 1000000 × 1 / 50 = 20,000 µs per picture.
    if (rate.num > 0 && rate.den > 0) frameUs_ = av_rescale(1000000, rate.den, rate.num);
  }
  // The open file cannot take new streams: the next one starts at the next key frame.
  if (file_) restart_ = true;
}

// The hold and the last picture's end are forgotten, so the next file waits for a start.
void TsSegmentWriter::closeFile() {
  finish();
  restart_ = false;
  holding_ = false;
  lastPictureEndUs_ = -1;
}

// -1 for input streams outside the programme.
int TsSegmentWriter::outputIndex(int inputIndex) const {
  for (size_t i = 0; i < programme_.streams.size(); ++i)
    if (programme_.streams[i].inputIndex == inputIndex) return int(i);
  return -1;
}

// The folder may not exist yet: the nearest existing parent is measured. A failed statvfs counts
// as enough space.
bool TsSegmentWriter::spaceLow(const QString& folder, int64_t reserve) const {
  if (reserve <= 0 || folder.isEmpty()) return false;
  QString probe = folder;
  while (!probe.isEmpty() && !QFileInfo::exists(probe)) probe = QFileInfo(probe).path();
  struct statvfs s {};
  if (::statvfs(QFile::encodeName(probe).constData(), &s) != 0) return false;
  // f_bavail × f_frsize: the free space available to unprivileged writers.
  return int64_t(s.f_bavail) * int64_t(s.f_frsize) < reserve;
}

bool TsSegmentWriter::write(const AVPacket* in, int64_t wallUs, int64_t ptsUs) {
  if (failed_) return false;
  const int out = outputIndex(in->stream_index);
  // Packets of other streams are skipped, but this is not a failure.
  if (out < 0) return true;
  const bool video = out == programme_.video;
  // The picture leads when there is one. Without it the chosen sound leads, or every stream when
  // none is chosen.
  const bool lead =
      programme_.video >= 0 ? video : (programme_.audio < 0 || out == programme_.audio);
  const bool key = in->flags & AV_PKT_FLAG_KEY;
  // The policy is read at each picture, or every tenth lead packet when there is no picture.
  if (lead && --policyCountdown_ <= 0) {
    hold_ = policy_().hold;
    policyCountdown_ = video ? 1 : 10;
  }
  {
    std::lock_guard lk(sm_);
    if (video) ++stats_.framesIn;
  }
  // Nothing is written while held. holding_ remembers that a file was open, so writing resumes
  // only at a start.
  if (hold_) {
    holding_ = file_ != nullptr;
    return true;
  }
  // A file may begin only at a key picture, or at any lead packet when there is no picture.
  const bool startsHere = lead && (key || programme_.video < 0);
  if ((holding_ || !file_ || restart_) && !startsHere) {
    std::lock_guard lk(sm_);
    if (video) ++stats_.framesDropped;
    return true;
  }
  holding_ = false;  // a hold goes on in the same file, from a key frame
  // A first file, or one restarted for new streams, starts a new cut grid at this picture.
  if (!file_ || restart_) {
    finish();
    restart_ = false;
    lastBoundaryUs_ = ptsUs;  // a new grid from this picture
    if (!open(ptsUs)) return false;
  } else if (startsHere && ptsUs >= boundaryUs_) {
    finish();
    lastBoundaryUs_ = boundaryUs_;
    if (!open(ptsUs)) return false;
  }

  SegmentMeasure& m = file_->measure;
  const CopiedStream& cs = programme_.streams[size_t(out)];
  if (lead) {
    const int64_t durUs =
        in->duration > 0 ? av_rescale_q(in->duration, cs.timeBase, kMicro) : frameUs_;
    const int64_t rel = wallUs - originWallUs_;
    if (video) ++m.frames;
    spans_.emplace_back(rel, rel + durUs);
    if (m.firstUs < 0 || rel < m.firstUs) m.firstUs = rel;
    if (firstPictureWallUs_ < 0) firstPictureWallUs_ = wallUs;
    m.endUs = std::max(m.endUs, rel + durUs);
    lastPictureEndUs_ = std::max(lastPictureEndUs_, rel + durUs);
    lastPictureEndWallUs_ = originWallUs_ + lastPictureEndUs_;
  }
  // Sound samples come from the packet's duration: 1920 ticks of 1/90000 s at 48,000 Hz give 1024
  // samples.
  if (out == programme_.audio && cs.par->sample_rate > 0 && in->duration > 0) {
    const int64_t samples =
        av_rescale_q(in->duration, cs.timeBase, AVRational{1, cs.par->sample_rate});
    m.samples += samples;
    std::lock_guard lk(sm_);
    stats_.samplesEncoded += samples;
  }

  // A new reference, so the caller's packet keeps its own stream index and times.
  PacketPtr pkt = makePacket();
  av_packet_ref(pkt.get(), in);
  AVStream* st = file_->mux->streams[out];
  pkt->stream_index = out;
  pkt->pos = -1;
  av_packet_rescale_ts(pkt.get(), cs.timeBase, st->time_base);
  // The muxer refuses a stream going back in time; such a packet of a damaged source is left out
  // rather than ending the recording.
  int64_t& lastDts = lastDts_[size_t(out)];
  if (pkt->dts != AV_NOPTS_VALUE) {
    if (lastDts != AV_NOPTS_VALUE && pkt->dts <= lastDts) {
      std::lock_guard lk(sm_);
      if (video) ++stats_.framesDropped;
      return true;
    }
    lastDts = pkt->dts;
  }
  if (pkt->dts == AV_NOPTS_VALUE && pkt->pts == AV_NOPTS_VALUE && !lead) {
    // The muxer would make times up and then refuse them: such a packet is left out.
    ++packetsLeftOut_;
    return true;
  }
  const int r = av_write_frame(file_->mux.get(), pkt.get());
  if (r == AVERROR(EINVAL) || r == AVERROR_INVALIDDATA) {
    // One packet the muxer refuses (a damaged source) does not end the recording.
    ++packetsLeftOut_;
    return true;
  }
  // Any other muxer error marks the file and ends the recording.
  if (r < 0) {
    file_->writeError = true;
    fail(QStringLiteral("%1: %2").arg(file_->path, avErrorText(r)), isDiskFullError(r));
    return false;
  }
  if (video) {
    std::lock_guard lk(sm_);
    ++stats_.framesEncoded;
  }
  // Once a second: written data to the kernel, and a look at the free space.
  if (lead && wallUs >= nextSpaceCheckUs_) {
    nextSpaceCheckUs_ = wallUs + 1000000;
    avio_flush(file_->mux->pb);
    if (spaceLow(folder_, reserve_)) {
      fail(QStringLiteral("disco cheio"), true);
      return false;
    }
  }
  return true;
}

bool TsSegmentWriter::open(int64_t ptsUs) {
  const SegmentPolicy policy = policy_();
  hold_ = policy.hold;
  folder_ = policy.folder;
  reserve_ = policy.reserveBytes;
  // With no interval, files are never cut by time.
  boundaryUs_ = INT64_MAX;
  // Boundaries are whole steps from the grid's origin. With 60 s, a grid from 10 s and a picture
  // at 75 s: 70 is already passed, so the boundary is 130 s.
  if (policy.intervalSec > 0) {
    const int64_t step = int64_t(policy.intervalSec) * 1000000;
    boundaryUs_ = lastBoundaryUs_ + step;
    while (boundaryUs_ <= ptsUs) boundaryUs_ += step;  // a picture group longer than a file
  }
  // Space is checked before a name is reserved.
  if (spaceLow(folder_, reserve_)) {
    fail(QStringLiteral("disco cheio"), true);
    return false;
  }
  int err = 0;
  const QString path =
      namer_->reserve(policy.folder, policy.naming, policy.prefix, QStringLiteral("ts"), &err);
  if (path.isEmpty()) {
    fail(QStringLiteral("não foi possível criar arquivo em %1").arg(policy.folder),
         err == ENOSPC || err == EDQUOT);
    return false;
  }
  auto seg = std::make_unique<SegmentFile>();
  seg->path = path;
  seg->lock = std::make_unique<SegmentLock>(path);
  seg->measure.originWallUs = originWallUs_;
  seg->measure.measureLoudness = measureLoudness_;

  const QByteArray name = QFile::encodeName(path);
  AVFormatContext* raw = nullptr;
  int r = avformat_alloc_output_context2(&raw, nullptr, "mpegts", name.constData());
  AVDictionary* opts = nullptr;
  if (r >= 0) {
    seg->mux.reset(raw);
    for (const CopiedStream& s : programme_.streams) {
      AVStream* st = avformat_new_stream(raw, nullptr);
      avcodec_parameters_copy(st->codecpar, s.par.get());
      // Tag 0 leaves the muxer to choose its own.
      st->codecpar->codec_tag = 0;
      // A stream a new table version added has not been looked into yet; a transport stream
      // does not store its sound's rate, but the muxer wants one.
      if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->sample_rate <= 0)
        st->codecpar->sample_rate = 48000;
      // The muxer may change this in write_header; write rescales each packet to the stream's
      // final time base.
      st->time_base = s.timeBase;
      // The muxer uses the stream's id as its PID, keeping the source's PIDs.
      st->id = s.pid;
      if (!s.language.isEmpty())
        av_dict_set(&st->metadata, "language", s.language.toUtf8().constData(), 0);
    }
    if (!programme_.name.isEmpty())
      av_dict_set(&raw->metadata, "service_name", programme_.name.toUtf8().constData(), 0);
    if (!programme_.provider.isEmpty())
      av_dict_set(&raw->metadata, "service_provider", programme_.provider.toUtf8().constData(), 0);
    // The file carries the source's service id.
    av_dict_set_int(&opts, "mpegts_service_id", programme_.serviceId, 0);
    av_dict_set_int(&opts, "mpegts_copyts", 1, 0);  // the source's timestamps, unshifted
    r = avio_open(&raw->pb, name.constData(), AVIO_FLAG_WRITE);
    if (r >= 0) r = avformat_write_header(raw, &opts);
    av_dict_free(&opts);
  }
  // A file whose header could not be written is removed, and the failure is reported.
  if (r < 0) {
    seg.reset();
    QFile::remove(path);
    fail(QStringLiteral("%1: %2").arg(path, avErrorText(r)), isDiskFullError(r));
    return false;
  }
  file_ = std::move(seg);
  // Each file judges backward timestamps from scratch.
  lastDts_.assign(programme_.streams.size(), AV_NOPTS_VALUE);
  // The first lead packet of the file checks the free space.
  nextSpaceCheckUs_ = 0;
  std::lock_guard lk(sm_);
  ++stats_.filesOpened;
  return true;
}

void TsSegmentWriter::finish() {
  if (file_) {
    // Pictures come in decoding order: holes are looked for in the order they are shown.
    std::sort(spans_.begin(), spans_.end());
    int64_t end = -1;
    for (const auto& [from, to] : spans_) {
      // A gap is where a span starts at least kGapUs after the latest end seen so far. Overlapping
      // or touching pictures make none.
      if (end >= 0 && from - end >= SegmentMeasure::kGapUs)
        file_->measure.gapsUs.emplace_back(end, from);
      end = std::max(end, to);
    }
    // The finaliser takes ownership of the file.
    finaliser_->submit(std::move(file_));
  }
  file_.reset();
  spans_.clear();
}

// Only the first failure is reported; the file is closed before the event goes out.
void TsSegmentWriter::fail(const QString& why, bool diskFull) {
  if (failed_) return;
  failed_ = true;
  finish();
  if (diskFull)
    events_->diskFull();
  else
    events_->recordingFailed(why);
}

}  // namespace quorvi::media
