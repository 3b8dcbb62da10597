/*
 * Reads a transport-stream file back through libavformat into a ReadFile: its streams as sorted
 * text lines, the first programme's service id and name, and every packet with its PID, kind, 90
 * kHz times, key flag and payload MD5, which of() then filters. senderArgs builds the ffmpeg
 * command line whose tee muxer sends one test programme to several targets at once.
 */
#include "tsfiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>

#include "media/FfmpegPtr.h"

using namespace quorvi::media;

namespace tstest {

// A negative pid matches every PID, so of("audio") returns the packets of all audio PIDs in file
// order.
QVector<ReadPacket> ReadFile::of(const QString& kind, int pid) const {
  QVector<ReadPacket> out;
  for (const ReadPacket& p : packets)
    if (p.kind == kind && (pid < 0 || p.pid == pid)) out << p;
  return out;
}

ReadFile readTs(const QString& path) {
  ReadFile out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return out;
  InputFormatPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return out;
  out.opened = true;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    out.streams << QStringLiteral("0x%1 %2 %3")
                       .arg(st->id, 4, 16, QLatin1Char('0'))
                       .arg(QLatin1String(av_get_media_type_string(st->codecpar->codec_type)))
                       .arg(QLatin1String(avcodec_get_name(st->codecpar->codec_id)));
  }
  // The PID is printed as four zero-padded hex digits, so sorting the text sorts by PID: "0x0100
  // ..." comes before "0x0101 ...".
  std::sort(out.streams.begin(), out.streams.end());
  if (in->nb_programs > 0) {
    out.serviceId = in->programs[0]->id;
    if (const AVDictionaryEntry* e =
            av_dict_get(in->programs[0]->metadata, "service_name", nullptr, 0))
      out.serviceName = QString::fromUtf8(e->value);
  }
  PacketPtr pkt = makePacket();
  // One packet is reused for every read; av_packet_unref at the end of the loop releases its
  // payload before the next av_read_frame fills it.
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVStream* st = in->streams[pkt->stream_index];
    ReadPacket r;
    r.pid = st->id;
    r.kind = QLatin1String(av_get_media_type_string(st->codecpar->codec_type));
    const AVRational tb{1, 90000};
    // Times are rescaled from the stream's own time base to 90 kHz, with -1 for a missing value;
    // e.g. pts 1000 in a 1/1000 base (1 s) becomes 90000.
    r.pts = pkt->pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pkt->pts, st->time_base, tb);
    r.dts = pkt->dts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pkt->dts, st->time_base, tb);
    r.key = pkt->flags & AV_PKT_FLAG_KEY;
    r.digest = QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char*>(pkt->data), pkt->size),
        QCryptographicHash::Md5);
    out.packets << r;
    av_packet_unref(pkt.get());
  }
  return out;
}

QStringList senderArgs(int seconds, int gop, const QStringList& targets, int serviceId,
                       const QString& serviceName, const QString& muxOptions) {
  QStringList slaves;
  // e.g. service 7, muxOptions "muxrate=4000000" and target "out.ts" give
  // "[f=mpegts:mpegts_service_id=7:muxrate=4000000]out.ts".
  const QString extra = muxOptions.isEmpty() ? QString() : u':' + muxOptions;
  for (const QString& t : targets) {
    if (t.startsWith(u'['))
      slaves << t;  // a muxer of its own
    else
      slaves << QStringLiteral("[f=mpegts:mpegts_service_id=%1%2]%3").arg(serviceId).arg(extra, t);
  }
  // Inputs 1 and 2, the 1000 Hz and 500 Hz tones, are mapped in that order as the first and second
  // sound tracks. -bf 2 adds B-frames, so video pts and dts differ. keyint equal to min-keyint
  // with scenecut off keeps key frames exactly every gop pictures.
  return {"-hide_banner",
          "-nostdin",
          "-v",
          "error",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "testsrc=size=320x240:rate=25",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=1000:sample_rate=48000",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=500:sample_rate=48000",
          "-t",
          QString::number(seconds),
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:a",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-bf",
          "2",
          "-x264-params",
          QStringLiteral("keyint=%1:min-keyint=%1:scenecut=0").arg(gop),
          "-c:a",
          "aac",
          "-b:a",
          "96k",
          "-metadata:s:a:0",
          "language=por",
          "-metadata:s:a:1",
          "language=eng",
          "-metadata",
          "service_name=" + serviceName,
          "-f",
          "tee",
          slaves.join(u'|')};
}

}  // namespace tstest
