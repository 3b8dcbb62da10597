// Local sources in the H.264/AAC MPEG-TS format: the test device recorded in 3-s segments, each
// file read back whole and on its own (it starts with a picture a decoder can begin at), the
// pictures and the sound of the files adding up to the recording without a gap.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "media/DeviceSource.h"
#include "media/Grabber.h"
#include "tsfiles.h"

using namespace quorvi::media;
using namespace tstest;

namespace {

// Sound samples a file decodes to.
int64_t decodedSamples(const QString& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
    return -1;
  InputFormatPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return -1;
  const int s = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (s < 0) return -1;
  const AVCodec* codec = avcodec_find_decoder(in->streams[s]->codecpar->codec_id);
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), in->streams[s]->codecpar);
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return -1;
  PacketPtr pkt = makePacket();
  FramePtr frame = makeFrame();
  int64_t samples = 0;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == s && avcodec_send_packet(dec.get(), pkt.get()) >= 0)
      while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) samples += frame->nb_samples;
    av_packet_unref(pkt.get());
  }
  return samples;
}

}  // namespace

class TstMediaNetworkLocalTs : public QObject {
  Q_OBJECT
 private slots:
  void testDeviceRecordedAsH264Aac();
};

void TstMediaNetworkLocalTs::testDeviceRecordedAsH264Aac() {
  QTemporaryDir dir;
  Grabber g(std::make_shared<DeviceLists>(FixedDeviceSource::testDeviceOnly()));
  g.setVideoDevice(0);
  g.setAudioDevice(0);
  g.setRecordingMethod(rm_TS);
  g.setCaptureFileExt(QStringLiteral("ts"));
  g.setASFVideoBitRate(400000);
  g.setStoragePath(dir.path() + QLatin1Char('/'));
  g.setAutoFileName(fn_Counter);
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setRecordingTimerInterval(3);
  g.setDiskReserveBytes(0);
  QStringList files;
  QList<TSegmentInfo> segments;
  connect(&g, &Grabber::OnRecordingCompleted, this, [&](const QString& name, bool ok) {
    QVERIFY(ok);
    files << name;
    segments << g.Last_Recording_Segment();
  });
  QSignalSpy errors(&g, &Grabber::OnError);
  QVERIFY(g.StartRecording());
  QTest::qWait(7500);
  g.StopRecording();
  g.StopPreview();
  g.WaitForFinalisedFiles();
  QTRY_COMPARE_WITH_TIMEOUT(files.size(), int(g.RecordingStatistics().filesOpened), 5000);
  QVERIFY2(errors.isEmpty(), errors.isEmpty() ? "" : qPrintable(errors.first().first().toString()));
  QCOMPARE(files.size(), 3);
  int64_t frames = 0;
  for (int i = 0; i < files.size(); ++i) {
    QVERIFY(files[i].endsWith(QStringLiteral(".ts")));
    const ReadFile r = readTs(files[i]);
    QVERIFY2(r.opened, qPrintable(files[i]));
    QCOMPARE(r.streams.filter("video h264").size(), 1);
    QCOMPARE(r.streams.filter("audio aac").size(), 1);
    const QVector<ReadPacket> video = r.of("video");
    QVERIFY(video.first().key);
    QCOMPARE(segments[i].frames, int64_t(video.size()));
    if (i < 2) {
      QCOMPARE(video.size(), 90);
      // 3 s of sound, give or take the codec's frame of 1024 samples at each end.
      const int64_t samples = decodedSamples(files[i]);
      QVERIFY2(std::llabs(samples - 144000) <= 2048, qPrintable(QString::number(samples)));
    }
    frames += video.size();
  }
  QCOMPARE(frames, g.RecordingStatistics().framesEncoded);
}

QTEST_GUILESS_MAIN(TstMediaNetworkLocalTs)
#include "tst_local_ts.moc"
