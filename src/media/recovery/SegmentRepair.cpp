#include "media/recovery/SegmentRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/filemodes.h"
#include "media/FfmpegPtr.h"

namespace quorvi::media {
namespace {

// ---------------------------------------------------------------------------------------------
// Layout checks: a muxer rewrites the header and appends the index only when the file is closed,
// so a header that does not describe the bytes on disk marks a file that never was.

quint32 le32(const QByteArray& b, int at) {
  quint32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
  return v;
}

quint64 le64(const QByteArray& b, int at) {
  return quint64(le32(b, at)) | (quint64(le32(b, at + 4)) << 32);
}

QByteArray readAt(QFile& f, qint64 pos, qint64 n) {
  if (n < 0 || !f.seek(pos)) return {};
  return f.read(n);
}

const QByteArray kAsfHeaderGuid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C",
                                16);
const QByteArray kAsfFilePropertiesGuid(
    "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
const QByteArray kAsfDataGuid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C",
                              16);

const QString kInterrupted =
    QStringLiteral("gravação interrompida: o cabeçalho não descreve o arquivo");

QString asfLayoutProblem(QFile& f, qint64 size, qint64* readable) {
  const QByteArray top = readAt(f, 0, 30);
  if (top.size() < 30 || !top.startsWith(kAsfHeaderGuid))
    return QStringLiteral("cabeçalho ASF ausente");
  const quint64 headerSize = le64(top, 16);
  if (headerSize < 30 || headerSize > quint64(std::min<qint64>(size, 1 << 20)))
    return QStringLiteral("cabeçalho ASF incompleto");
  const QByteArray header = readAt(f, 0, qint64(headerSize));
  if (header.size() != int(headerSize)) return QStringLiteral("cabeçalho ASF incompleto");
  QByteArray props;
  for (int pos = 30; pos + 24 <= header.size();) {
    const quint64 len = le64(header, pos + 16);
    if (len < 24 || len > quint64(header.size() - pos)) break;
    if (header.mid(pos, 16) == kAsfFilePropertiesGuid && len >= 104)
      props = header.mid(pos, int(len));
    pos += int(len);
  }
  if (props.isEmpty()) return QStringLiteral("cabeçalho ASF sem propriedades do arquivo");
  // Data packets all have one size: one cut short (a full disk, a power cut) holds torn payloads
  // the demuxer would hand out as whole, so only whole packets are worth reading.
  const quint32 packetSize = le32(props, 92);
  const qint64 dataStart = qint64(headerSize) + 50;
  if (packetSize > 0 && packetSize == le32(props, 96) && size > dataStart)
    *readable = dataStart + (size - dataStart) / packetSize * packetSize;
  const bool broadcast = le32(props, 88) & 1;  // sizes and durations not filled in
  if (broadcast || le64(props, 40) != quint64(size)) return kInterrupted;
  const QByteArray data = readAt(f, qint64(headerSize), 50);
  if (data.size() < 50 || !data.startsWith(kAsfDataGuid)) return kInterrupted;
  const quint64 dataSize = le64(data, 16);
  const quint64 packets = le64(data, 40);
  if (dataSize < 50 || headerSize + dataSize > quint64(size) || packets == 0 ||
      packets != le64(props, 56))
    return kInterrupted;
  // Whatever follows the data (the index) must end exactly at the end of the file.
  for (qint64 pos = qint64(headerSize + dataSize); pos < size;) {
    const QByteArray obj = readAt(f, pos, 24);
    if (obj.size() < 24) return QStringLiteral("índice incompleto");
    const quint64 len = le64(obj, 16);
    if (len < 24 || len > quint64(size - pos)) return QStringLiteral("índice incompleto");
    pos += qint64(len);
  }
  return {};
}

QString aviLayoutProblem(QFile& f, qint64 size) {
  const QByteArray top = readAt(f, 0, 12);
  if (top.size() < 12 || !top.startsWith("RIFF") || top.mid(8, 4) != "AVI ")
    return QStringLiteral("cabeçalho AVI ausente");
  // The RIFF chunks (one, or more for a file past 1 GB) must end exactly at the end of the file.
  qint64 firstEnd = 0;
  int riffs = 0;
  for (qint64 pos = 0; pos < size; ++riffs) {
    const QByteArray c = readAt(f, pos, 8);
    if (c.size() < 8) return kInterrupted;
    const qint64 len = le32(c, 4);
    if (riffs == 0) firstEnd = pos + 8 + len;
    pos += 8 + len + (len & 1);
    if (pos > size) return kInterrupted;
  }
  if (riffs > 1) return {};  // such files carry their index in each part
  for (qint64 pos = 12; pos + 8 <= firstEnd;) {
    const QByteArray c = readAt(f, pos, 8);
    if (c.size() < 8) break;
    if (c.startsWith("idx1")) return {};
    const qint64 len = le32(c, 4);
    pos += 8 + len + (len & 1);
  }
  return QStringLiteral("índice ausente");
}

struct Layout {
  QString problem;       // empty: the file was closed properly
  qint64 readable = -1;  // bytes worth reading when it was not; -1: all
};

Layout inspect(const QString& path) {
  Layout l;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    l.problem = QStringLiteral("não foi possível abrir: %1").arg(f.errorString());
  else if (f.size() == 0)
    l.problem = QStringLiteral("arquivo vazio");
  else if (readAt(f, 0, 4) == "RIFF")
    l.problem = aviLayoutProblem(f, f.size());
  else
    l.problem = asfLayoutProblem(f, f.size(), &l.readable);
  return l;
}

// ---------------------------------------------------------------------------------------------
// Reading packets.

// Samples per packet for codecs whose packet size does not tell (WMA): every packet of such a
// stream holds the same number, so the first few are decoded (with the decoder's own delay, as a
// player meets it) and the rest counted at that rate. Decoding them all would cost more than the
// whole copy.
class SampleCounter {
 public:
  void add(const AVCodecParameters* par, const AVPacket* pkt) {
    const int bits = av_get_exact_bits_per_sample(par->codec_id);
    if (bits > 0 && par->ch_layout.nb_channels > 0) {  // PCM: the size tells
      counted_ += int64_t(pkt->size) * 8 / (bits * par->ch_layout.nb_channels);
      return;
    }
    ++fixedPackets_;
    if (learned_) return;
    if (!dec_) {
      const AVCodec* codec = avcodec_find_decoder(par->codec_id);
      dec_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
      if (!dec_ || avcodec_parameters_to_context(dec_.get(), par) < 0 ||
          avcodec_open2(dec_.get(), codec, nullptr) < 0) {
        dec_.reset();
        learned_ = true;
        return;
      }
      frame_ = makeFrame();
    }
    ++decoded_;
    if (avcodec_send_packet(dec_.get(), pkt) >= 0) drain();
    if (decoded_ == kLearnPackets) finishLearning();
  }

  int64_t samples() {
    finishLearning();
    return counted_ + learnedSamples_ + (fixedPackets_ - decoded_) * perPacket_;
  }

 private:
  static constexpr int kLearnPackets = 8;

  void drain() {
    while (avcodec_receive_frame(dec_.get(), frame_.get()) >= 0) {
      learnedSamples_ += frame_->nb_samples;
      perPacket_ = frame_->nb_samples;
      av_frame_unref(frame_.get());
    }
  }
  void finishLearning() {
    if (learned_) return;
    learned_ = true;
    if (!dec_) return;
    if (avcodec_send_packet(dec_.get(), nullptr) >= 0) drain();
    dec_.reset();
    frame_.reset();
  }

  CodecContextPtr dec_;
  FramePtr frame_;
  int64_t counted_ = 0, fixedPackets_ = 0, decoded_ = 0, learnedSamples_ = 0;
  int perPacket_ = 0;
  bool learned_ = false;
};

struct Tally {
  int64_t videoPackets = 0, audioPackets = 0;
  int64_t first_us = INT64_MAX, last_us = INT64_MIN, end_us = INT64_MIN;
  SampleCounter sound;

  void add(const AVStream* st, const AVPacket* pkt) {
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++videoPackets;
    } else {
      ++audioPackets;
      sound.add(par, pkt);
    }
    const int64_t at = av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q);
    first_us = std::min(first_us, at);
    last_us = std::max(last_us, at);
    end_us = std::max(end_us, at + av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q));
  }
  int64_t packets() const { return videoPackets + audioPackets; }
};

bool isAudioOrVideo(const AVStream* st) {
  return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ||
         st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Only the two containers the recorder writes. With a limit, the demuxer sees the file as if it
// ended there (FFmpeg's subfile protocol).
InputFormatPtr openSegment(const QString& path, QString* why, qint64 limit = -1) {
  QByteArray url = QFile::encodeName(path);
  if (limit >= 0) url = "subfile,,start,0,end," + QByteArray::number(limit) + ",,:file:" + url;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, url.constData(), nullptr, nullptr) < 0) {
    *why = QStringLiteral("cabeçalho ilegível");
    return nullptr;
  }
  InputFormatPtr in(raw);
  const QByteArray name(in->iformat->name);
  if (name != "asf" && name != "avi") {
    *why = QStringLiteral("não é um arquivo ASF nem AVI");
    return nullptr;
  }
  return in;
}

// Reads every packet as a player would (stream parameters first), counting what it finds.
bool readBack(const QString& path, Tally* t, int64_t* duration_us, QString* why) {
  InputFormatPtr in = openSegment(path, why);
  if (!in) return false;
  if (avformat_find_stream_info(in.get(), nullptr) < 0) {
    *why = QStringLiteral("fluxos ilegíveis");
    return false;
  }
  *duration_us = in->duration > 0 ? in->duration : 0;
  PacketPtr pkt = makePacket();
  int r;
  while ((r = av_read_frame(in.get(), pkt.get())) >= 0) {
    const AVStream* st = in->streams[pkt->stream_index];
    if (isAudioOrVideo(st) && !(pkt->flags & AV_PKT_FLAG_CORRUPT)) t->add(st, pkt.get());
    av_packet_unref(pkt.get());
  }
  if (r != AVERROR_EOF) {
    *why = QStringLiteral("erro de leitura: %1").arg(avErrorText(r));
    return false;
  }
  return true;
}

void fillCounts(SegmentRepair* r, Tally& t, int64_t duration_us) {
  r->videoFrames = t.videoPackets;
  r->audioSamples = t.sound.samples();
  r->firstPacket_us = t.packets() ? t.first_us : 0;
  r->lastPacket_us = t.packets() ? t.last_us : 0;
  r->duration_us = duration_us;
}

// ---------------------------------------------------------------------------------------------
// Copying packets into a new file of the same format.

struct CopyResult {
  Tally written;
  int64_t frame_us = 40000;  // one video frame, the duration's tolerance
  int error = 0;             // a write error (AVERROR), 0 when the copy is complete
};

CopyResult copyPackets(AVFormatContext* in, const QString& target) {
  CopyResult res;
  AVFormatContext* raw = nullptr;
  const QByteArray name = QFile::encodeName(target);
  res.error = avformat_alloc_output_context2(&raw, nullptr, in->iformat->name, name.constData());
  if (res.error < 0) return res;
  OutputFormatPtr out(raw);
  // Written as the recorder wrote them: a sound primer may sit just before 0.
  out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  std::vector<int> map(in->nb_streams, -1);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* is = in->streams[i];
    if (!isAudioOrVideo(is)) continue;
    AVStream* os = avformat_new_stream(out.get(), nullptr);
    if (!os || (res.error = avcodec_parameters_copy(os->codecpar, is->codecpar)) < 0) {
      if (!os) res.error = AVERROR(ENOMEM);
      return res;
    }
    os->time_base = is->time_base;
    os->avg_frame_rate = is->avg_frame_rate;
    os->r_frame_rate = is->r_frame_rate;
    map[i] = os->index;
    if (is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && is->avg_frame_rate.num > 0)
      res.frame_us = av_rescale_q(1, av_inv_q(is->avg_frame_rate), AV_TIME_BASE_Q);
  }
  if ((res.error = avio_open(&out->pb, name.constData(), AVIO_FLAG_WRITE)) < 0) return res;
  if ((res.error = avformat_write_header(out.get(), nullptr)) < 0) return res;

  // One packet per stream waits for the next, whose start gives its duration when the file
  // does not store one; the last keeps the step before it.
  std::vector<PacketPtr> held(in->nb_streams);
  std::vector<int64_t> step(in->nb_streams, 0), lastDts(in->nb_streams, INT64_MIN);
  auto write = [&](unsigned s) -> bool {
    AVPacket* p = held[s].get();
    const AVStream* is = in->streams[s];
    if (p->duration <= 0) p->duration = step[s];
    res.written.add(is, p);
    p->stream_index = map[s];
    p->pos = -1;
    av_packet_rescale_ts(p, is->time_base, out->streams[map[s]]->time_base);
    res.error = av_interleaved_write_frame(out.get(), p);
    held[s].reset();
    return res.error >= 0;
  };

  PacketPtr pkt = makePacket();
  for (int failures = 0;;) {
    const int r = av_read_frame(in, pkt.get());
    if (r < 0) {
      // A damaged stretch: the demuxer may find its footing again further on.
      if (r == AVERROR_EOF || avio_feof(in->pb) || ++failures > 64) break;
      continue;
    }
    const unsigned s = unsigned(pkt->stream_index);
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
    // Cut short (a full disk, a power cut) or out of order: not a packet a player could use.
    if (s >= map.size() || map[s] < 0 || pkt->size <= 0 || (pkt->flags & AV_PKT_FLAG_CORRUPT) ||
        pkt->pts == AV_NOPTS_VALUE || pkt->dts <= lastDts[s]) {
      av_packet_unref(pkt.get());
      continue;
    }
    lastDts[s] = pkt->dts;
    if (held[s]) {
      if (pkt->pts > held[s]->pts) step[s] = pkt->pts - held[s]->pts;
      if (!write(s)) return res;
    }
    held[s] = makePacket();
    av_packet_move_ref(held[s].get(), pkt.get());
  }
  for (unsigned s = 0; s < held.size(); ++s) {
    if (held[s] && !write(s)) return res;
    if (map[s] >= 0 && step[s] > 0 && in->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      res.frame_us = av_rescale_q(step[s], in->streams[s]->time_base, AV_TIME_BASE_Q);
  }
  if ((res.error = av_write_trailer(out.get())) < 0) return res;
  res.error = avio_closep(&out->pb);
  return res;
}

QString writeErrorText(int err) {
  if (err == AVERROR(ENOSPC) || err == AVERROR(EDQUOT)) return QStringLiteral("disco cheio");
  if (err == AVERROR(EACCES) || err == AVERROR(EPERM) || err == AVERROR(EROFS))
    return QStringLiteral("sem permissão de escrita");
  return avErrorText(err);
}

// The copy replaces the original: same permissions, same modification time, on disk before.
// Returns 0 or the errno.
int makeDurable(const QString& tmp, const QString& original) {
  struct stat st {};
  if (::stat(QFile::encodeName(original).constData(), &st) != 0) return errno;
  UniqueFd fd(::open(QFile::encodeName(tmp).constData(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::fchmod(fd.get(), st.st_mode & 07777);
  ::futimens(fd.get(), times);
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

void syncFolder(const QString& folder) {
  UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

bool segmentNeedsRepair(const QString& path, QString* why) {
  const Layout l = inspect(path);
  if (why) *why = l.problem;
  return !l.problem.isEmpty();
}

SegmentRepair repairSegment(const QString& path) {
  SegmentRepair r;
  const Layout layout = inspect(path);
  InputFormatPtr in = openSegment(path, &r.why, layout.problem.isEmpty() ? -1 : layout.readable);
  if (!in) return r;

  if (layout.problem.isEmpty()) {
    Tally t;
    int64_t duration_us = 0;
    if (!readBack(path, &t, &duration_us, &r.why)) return r;
    fillCounts(&r, t, duration_us);
    r.outcome = RepairOutcome::Complete;
    r.why = QStringLiteral("arquivo completo");
    return r;
  }

  const QFileInfo info(path);
  const QString tmp =
      info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".reparo"));
  struct RemoveTmp {
    QString path;
    ~RemoveTmp() {
      if (!path.isEmpty()) QFile::remove(path);
    }
  } removeTmp{tmp};

  // Made here so FFmpeg finds it with the recordings' mode; set again before it takes the
  // original's place, in case one was left behind.
  createFile(tmp);
  const CopyResult copy = copyPackets(in.get(), tmp);
  in.reset();
  if (copy.error < 0) {
    r.outcome = RepairOutcome::WriteFailed;
    r.why = QStringLiteral("não foi possível gravar a cópia reparada: %1")
                .arg(writeErrorText(copy.error));
    return r;
  }
  if (copy.written.packets() == 0) {
    r.why = QStringLiteral("%1; nenhum pacote legível").arg(layout.problem);
    return r;
  }
  if (const int err = makeDurable(tmp, path)) {
    r.outcome = RepairOutcome::WriteFailed;
    r.why = QStringLiteral("não foi possível gravar a cópia reparada: %1")
                .arg(writeErrorText(AVERROR(err)));
    return r;
  }

  // The copy must be complete and hold exactly what was written, with a duration that matches.
  Tally back;
  int64_t duration_us = 0;
  QString problem;
  const Tally& w = copy.written;
  if (segmentNeedsRepair(tmp, &problem) || !readBack(tmp, &back, &duration_us, &problem)) {
    r.why = QStringLiteral("a cópia reparada não confere: %1").arg(problem);
  } else if (back.videoPackets != w.videoPackets || back.audioPackets != w.audioPackets) {
    r.why = QStringLiteral("a cópia reparada não confere: %1 de %2 pacotes")
                .arg(back.packets())
                .arg(w.packets());
  } else if (qAbs(duration_us - (w.end_us - w.first_us)) > copy.frame_us) {
    r.why = QStringLiteral("a cópia reparada não confere: duração %1 s")
                .arg(duration_us / 1e6, 0, 'f', 3);
  }
  if (!r.why.isEmpty()) return r;

  if (!setFileMode(tmp) ||
      ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
    r.outcome = RepairOutcome::WriteFailed;
    r.why = QStringLiteral("não foi possível substituir o original: %1")
                .arg(writeErrorText(AVERROR(errno)));
    return r;
  }
  removeTmp.path.clear();
  syncFolder(info.absolutePath());
  fillCounts(&r, back, duration_us);
  r.outcome = RepairOutcome::Repaired;
  r.why = layout.problem;
  return r;
}

}  // namespace quorvi::media
