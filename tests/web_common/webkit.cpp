/*
 * Drives the real recording engine on the fixed test device and sends each finished file to a
 * background CatalogWriter as a clip row with one child segment row. It also checks that the
 * catalog's segment count matches the files reported. The constructor starts the writer, record()
 * fills `files` from the completion callback, and gap() and alarm() write more rows through the
 * same writer. finish() destroys the writer before querying, so it has to follow every other call.
 * pictures() decodes a file into per-frame brightness grids, and distance() compares two of them.
 */
#include "webkit.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <cmath>

#include "core/catalogwriter.h"
#include "media/DeviceSource.h"
#include "media/FfmpegPtr.h"
#include "media/Grabber.h"

using namespace quorvi;
using namespace quorvi::media;

namespace webkit {

Recorder::Recorder(QString dir, const CatalogStore& store, QString descritor)
    : dir_(std::move(dir)), store_(store), descritor_(std::move(descritor)) {
  // The writer runs from construction, so rows handed over during record() are processed while
  // recording goes on.
  writer_ = std::make_unique<CatalogWriter>(store_, dir_ + QStringLiteral("/pendentes"));
  writer_->setRetryInterval(100);
  writer_->start();
}

Recorder::~Recorder() = default;

bool Recorder::record(int ms, int streamPort, const std::function<void()>& during, QString* error) {
  // runs_ is pre-incremented, so the calls write to run1/, run2/ and so on, and files of different
  // calls never share a folder.
  const QString folder = dir_ + QStringLiteral("/gravacoes/run%1/").arg(++runs_);
  QDir().mkpath(folder);
  Grabber g(std::make_shared<DeviceLists>(FixedDeviceSource::testDeviceOnly()));
  g.setVideoDevice(0);
  g.setAudioDevice(0);
  g.setStoragePath(folder);
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  // A new file every segmentSec seconds: with the default 3, a 10 s recording opens about four
  // files.
  g.setRecordingTimerInterval(format_.segmentSec);
  g.setDiskReserveBytes(0);
  g.setASFVideoWidth(format_.width);
  g.setASFVideoHeight(format_.height);
  g.setASFVideoBitRate(format_.videoBitRate);
  if (streamPort > 0) {
    g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
    g.setASFNetworkPort(streamPort);
  }
  // Counts every completion, successful or not, so it can be compared with filesOpened below.
  int closed = 0;
  QStringList failures;
  QObject::connect(&g, &Grabber::OnError, [&](const QString& why) { failures << why; });
  QObject::connect(&g, &Grabber::OnRecordingCompleted, [&](const QString& path, bool ok) {
    ++closed;
    const TSegmentInfo& s = g.Last_Recording_Segment();
    // A failed or undated file still counts as closed but is neither listed nor cataloged, which
    // keeps the later ledger count equal to files.size().
    if (!ok || !s.inicio.isValid()) return;
    files.append({path, s.inicio, s.fim, s.frames});
    // As a recorder writes them: the clip row at the report, the ledger's row with it.
    const QDateTime now = QDateTime::currentDateTime();
    // The clip's times come from the wall clock at the report (midnight today, now, now plus one
    // segment), not from the segment's measured times.
    CatalogRow clip = CatalogRow::clip(QDateTime(now.date(), QTime(0, 0)), now,
                                       now.addSecs(format_.segmentSec), path);
    CatalogRow segment;
    segment.tabela = QStringLiteral("segmentos");
    segment.parentColumn = QStringLiteral("id_clip");
    segment.hashFile = path;
    segment.campos = {{QStringLiteral("arquivo"), path},
                      {QStringLiteral("canal"), QStringLiteral("CANAL1")},
                      {QStringLiteral("descritor"), descritor_},
                      {QStringLiteral("inicio"), CatalogRow::stored(s.inicio)},
                      {QStringLiteral("fim"), CatalogRow::stored(s.fim)},
                      {QStringLiteral("quadros"), s.frames},
                      {QStringLiteral("amostras"), s.samples},
                      {QStringLiteral("estado"), QStringLiteral("completo")},
                      {QStringLiteral("loudness"), s.loudness ? QVariant(*s.loudness) : QVariant()},
                      {QStringLiteral("pico"), s.truePeak ? QVariant(*s.truePeak) : QVariant()}};
    // The segment goes in as the clip's child through the id_clip column, so both rows are written
    // together.
    clip.children.append(segment);
    writer_->write(std::move(clip));
  });
  if (!g.StartRecording()) {
    *error = QStringLiteral("StartRecording failed: ") + failures.join(u';');
    return false;
  }
  if (during) {
    // With ms = 5000, the hook runs after 1200 ms and the wait below takes 3800 ms more. With ms =
    // 800, it runs after 800 ms and the second wait is max(0, -400) = 0.
    QTest::qWait(std::min(ms, 1200));
    during();
    ms -= 1200;
  }
  QTest::qWait(std::max(0, ms));
  g.StopRecording();
  g.StopPreview();
  // Files are finalised before the statistics are read, so filesOpened covers the whole run.
  g.WaitForFinalisedFiles();
  const TRecordingStatistics stats = g.RecordingStatistics();
  framesIn = stats.framesIn;
  framesEncoded = stats.framesEncoded;
  framesDropped = stats.framesDropped;
  const qint64 opened = stats.filesOpened;
  QElapsedTimer t;
  t.start();
  while (closed < opened && t.elapsed() < 10000) QTest::qWait(20);
  // Any OnError reported during the run fails it, even if every file closed.
  if (closed < opened || !failures.isEmpty()) {
    *error = QStringLiteral("%1 of %2 files reported; %3")
                 .arg(closed)
                 .arg(opened)
                 .arg(failures.join(u';'));
    return false;
  }
  return true;
}

void Recorder::gap(const QDateTime& from, const QDateTime& to, const QString& causa) {
  writer_->write(CatalogRow::gap(QStringLiteral("CANAL1"), descritor_, from, to, causa));
}

void Recorder::alarm(const QString& tipo, const QDateTime& from, const QDateTime& to,
                     double valor) {
  writer_->write(
      CatalogRow::event(QStringLiteral("teste-%1-%2").arg(tipo).arg(from.toMSecsSinceEpoch()), tipo,
                        QStringLiteral("CANAL1"), descritor_, from, to, valor));
}

bool Recorder::finish(QString* error) {
  writer_.reset();  // writes what is left, then stops
  const QString name = QStringLiteral("webkit-check");
  bool ok = false;
  {
    // The inner scope destroys the connection and query before removeDatabase, which needs them
    // gone.
    QSqlDatabase db = addCatalogConnection(store_, name, 5000);
    if (!db.open()) {
      *error = QStringLiteral("catalog does not open");
    } else {
      QSqlQuery q(db);
      q.exec(QStringLiteral("SELECT COUNT(*) FROM segmentos"));
      // -1 when no row comes back, which can never equal files.size().
      const int rows = q.next() ? q.value(0).toInt() : -1;
      ok = rows == files.size();
      if (!ok) *error = QStringLiteral("%1 ledger rows for %2 files").arg(rows).arg(files.size());
    }
  }
  QSqlDatabase::removeDatabase(name);
  return ok;
}

double distance(const Grid& a, const Grid& b) {
  // Grids of different size, or empty ones, get 255, the top of the range, so any "close enough"
  // check fails.
  if (a.size() != b.size() || a.isEmpty()) return 255;
  double sum = 0;
  for (int i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  // Two 48-cell grids that differ by 48 in a single cell give 1.0.
  return sum / a.size();
}

QList<Picture> pictures(const QString& path, int maxPictures) {
  QList<Picture> out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return out;
  // Once opening succeeds, the context is owned here and is closed on every return below.
  InputFormatPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return out;
  const int v = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (v < 0) return out;
  AVStream* st = fmt->streams[v];
  CodecContextPtr dec(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  dec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec.get(), dec->codec, nullptr) < 0) return out;
  // NaN until the first decoded picture, whose time becomes 0 for all later ones.
  double origin = std::nan("");
  PacketPtr pkt = makePacket();
  FramePtr frame = makeFrame();
  auto drain = [&] {
    while (out.size() < maxPictures && avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                             ? frame->best_effort_timestamp
                             : frame->pts;
      // A timestamp of 90000 in a 1/90000 time base gives 1.0 s.
      const double t = double(ts) * av_q2d(st->time_base);
      if (std::isnan(origin)) origin = t;
      Picture p;
      p.sec = t - origin;
      const int w = frame->width, h = frame->height;
      for (int gy = 0; gy < kGridH; ++gy)
        for (int gx = 0; gx < kGridW; ++gx) {
          double sum = 0;
          int n = 0;
          // Plane 0 is sampled at every second row and column. For w = 320 the first cell's
          // columns run 0..39 and the second's 40..79.
          for (int y = gy * h / kGridH; y < (gy + 1) * h / kGridH; y += 2)
            for (int x = gx * w / kGridW; x < (gx + 1) * w / kGridW; x += 2) {
              sum += frame->data[0][y * frame->linesize[0] + x];
              ++n;
            }
          // Limited-range luma to full range, as a browser's canvas gives it.
          p.grid.append(std::clamp((sum / std::max(1, n) - 16.0) * 255.0 / 219.0, 0.0, 255.0));
        }
      out.append(std::move(p));
      av_frame_unref(frame.get());
    }
  };
  // Reading stops as soon as maxPictures have been collected.
  while (out.size() < maxPictures && av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == v) {
      avcodec_send_packet(dec.get(), pkt.get());
      drain();
    }
    av_packet_unref(pkt.get());
  }
  // The null packet flushes the decoder, so pictures it still holds back are drained too.
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  return out;
}

}  // namespace webkit
