// A multi-programme stream: its programmes listed from its tables, the one asked for (by service
// id or name) recorded alone, and kept when its PMT changes version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "eventsink.h"
#include "media/network/NetworkSource.h"
#include "tsfiles.h"
#include "tsinjector.h"

extern "C" {
#include <libavutil/crc.h>
}

using namespace quorvi;
using namespace quorvi::media;
using namespace tstest;

namespace {

// Two programmes, "Um" (service 1) and "Dois" (service 2), each a picture and a sound track.
QStringList twoProgrammes(int seconds, const QString& target) {
  // Builds a full FFmpeg command line, including its own -hide_banner, -nostdin and -v error. It
  // uses four lavfi inputs, and -re paces output at real time for the given seconds. Inputs 0 and
  // 1 become programme 1, titled Um. Inputs 2 and 3 become programme 2, titled Dois. -g 10 puts a
  // key picture every 10 frames, 0.4 s at 25 fps, so a recording can begin almost anywhere.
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
          "sine=frequency=1000",
          "-f",
          "lavfi",
          "-i",
          "smptebars=size=320x240:rate=25",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=400",
          "-t",
          QString::number(seconds),
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:v",
          "-map",
          "3:a",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-g",
          "10",
          "-c:a",
          "aac",
          "-program",
          "program_num=1:title=Um:st=0:st=1",
          "-program",
          "program_num=2:title=Dois:st=2:st=3",
          "-f",
          "mpegts",
          target};
}

// Prefixes -y so existing outputs are overwritten, and waits up to 60 s. It succeeds only if
// FFmpeg finished in time and exited with code 0.
bool runFfmpeg(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(QStringLiteral("ffmpeg"),
          QStringList{"-hide_banner", "-nostdin", "-v", "error", "-y"} + args);
  return p.waitForFinished(60000) && p.exitCode() == 0;
}

// Sends a constant-rate transport stream to a UDP port at its own pace.
void sendPaced(const QByteArray& ts, int port, int64_t bitsPerSecond) {
  // Sends to the loopback address only, from an unbound datagram socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // Each chunk's due time is measured from this single start, so late wake-ups do not add up over
  // the stream.
  const int64_t start = steadyNowUs();
  // Seven transport packets per datagram, matching the pkt_size=1316 the FFmpeg senders use.
  const qsizetype chunk = 7 * kPacket;
  for (qsizetype off = 0; off < ts.size(); off += chunk) {
    // Byte offset turned into microseconds at the given rate. For example, offset 250000 at
    // 2000000 bit/s is 2000000 bits, so that chunk is due 1 s after start.
    const int64_t due = start + off * 8 * 1000000 / bitsPerSecond;
    while (steadyNowUs() < due) QThread::usleep(500);
    ::sendto(fd, ts.constData() + off, size_t(std::min(chunk, ts.size() - off)), 0,
             reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
}

}  // namespace

// Each case starts the receiving side before the sender, so no early packet of the stream is
// missed.
class TstMediaNetworkProgrammes : public QObject {
  Q_OBJECT
 private slots:
  void programmesListed();
  void chosenProgrammeRecordedAlone_data();
  void chosenProgrammeRecordedAlone();
  void keptAcrossANewPmtVersion();
};

// FFmpeg sends the two-programme stream for 5 s while probeProgrammes reads its tables with a 4000
// ms limit. The sender is killed as soon as the probe returns.
void TstMediaNetworkProgrammes::programmesListed() {
  const int port = freeUdpPort();
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(QStringLiteral("ffmpeg"),
               twoProgrammes(5, QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(port)));
  QString error;
  const QList<ProgrammeInfo> list =
      NetworkSource::probeProgrammes(QStringLiteral("udp://127.0.0.1:%1").arg(port), 4000, &error);
  sender.kill();
  sender.waitForFinished();
  QVERIFY2(list.size() == 2, qPrintable(error));
  QCOMPARE(list[0].id, 1);
  QCOMPARE(list[0].name, QStringLiteral("Um"));
  QCOMPARE(list[1].id, 2);
  QCOMPARE(list[1].name, QStringLiteral("Dois"));
  // The second programme's streams follow the first's PIDs 0x0100 and 0x0101.
  QCOMPARE(list[1].streams, QStringList({"0x0102 vídeo h264", "0x0103 áudio aac"}));

  // Nothing there: said, in time.
  QElapsedTimer t;
  // An unused port carries nothing, so the probe must give up on its own 2000 ms limit. It must
  // return an empty list well before 4000 ms and name the address in the error.
  t.start();
  QVERIFY(NetworkSource::probeProgrammes(QStringLiteral("udp://127.0.0.1:%1").arg(freeUdpPort()),
                                         2000, &error)
              .isEmpty());
  QVERIFY(t.elapsed() < 4000);
  QVERIFY2(error.startsWith(QStringLiteral("Fonte de rede udp://127.0.0.1:")), qPrintable(error));
}

// A service of 0 marks a refused choice. The name column then holds the expected error, with %1
// standing for the source address.
void TstMediaNetworkProgrammes::chosenProgrammeRecordedAlone_data() {
  QTest::addColumn<QString>("programme");
  QTest::addColumn<int>("service");  // 0: refused
  QTest::addColumn<QString>("name");
  QTest::addColumn<QStringList>("streams");
  const QStringList one{"0x0100 video h264", "0x0101 audio aac"};
  const QStringList two{"0x0102 video h264", "0x0103 audio aac"};
  QTest::newRow("by name") << "Dois" << 2 << "Dois" << two;
  // Surrounding spaces and letter case are ignored when matching a name.
  QTest::newRow("by name, any case") << " dois " << 2 << "Dois" << two;
  QTest::newRow("by service id") << "1" << 1 << "Um" << one;
  // An empty programme picks the first one listed.
  QTest::newRow("none given: the first") << "" << 1 << "Um" << one;
  QTest::newRow("absent") << "Três" << 0
                          << "Fonte de rede %1: programa \"Três\" não encontrado; "
                             "há 1 (Um), 2 (Dois)."
                          << QStringList();
}

// Recording is already on when the sender starts. waitForFinished returns after the 5 paced
// seconds, so everything sent has arrived before recording stops.
void TstMediaNetworkProgrammes::chosenProgrammeRecordedAlone() {
  QFETCH(QString, programme);
  QFETCH(int, service);
  QFETCH(QString, name);
  QFETCH(QStringList, streams);
  QTemporaryDir dir;
  const int port = freeUdpPort();
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  config.programme = programme;
  config.alarms.enabled = false;
  QString error;
  QVERIFY(source.start(config, &error));
  QVERIFY(source.startRecording(testPolicy(dir.path(), 60), &error));
  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender.start(QStringLiteral("ffmpeg"),
               twoProgrammes(5, QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(port)));
  QVERIFY(sender.waitForFinished(30000));
  source.stopRecording();
  source.waitFinalised();
  source.stop();
  // Both programmes are known even when the choice was refused.
  QCOMPARE(source.programmes().size(), 2);
  const QList<Closed> files = sink.with([&] { return sink.files; });
  // A refused choice records nothing and reports exactly one message, listing the programmes there
  // are.
  if (service == 0) {
    QVERIFY(files.isEmpty());
    QCOMPARE(sink.with([&] { return sink.errors.value(0); }), name.arg(config.address));
    return;
  }
  QCOMPARE(files.size(), 1);
  const ReadFile r = readTs(files[0].path);
  // The file keeps the chosen programme's service id, name and original PIDs.
  QCOMPARE(r.serviceId, service);
  QCOMPARE(r.serviceName, name);
  QCOMPARE(r.streams, streams);
  // More than 50 of the roughly 125 pictures sent in 5 s at 25 fps.
  QVERIFY(r.of("video").size() > 50);
}

// A PMT whose new version adds a sound track: the same programme goes on, the next file holds
// the new track too.
void TstMediaNetworkProgrammes::keptAcrossANewPmtVersion() {
  // Two 4-s files with the same service id 5 and a constant 2000000 bit/s mux rate, the rate
  // sendPaced uses below. The second file adds a second sound track. -output_ts_offset 4 makes its
  // timestamps continue from the first file's end.
  QTemporaryDir dir;
  const QString a = dir.filePath("a.ts"), b = dir.filePath("b.ts");
  const QStringList common{"-f",
                           "lavfi",
                           "-i",
                           "testsrc=size=320x240:rate=25",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=1000",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=500",
                           "-t",
                           "4",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-g",
                           "10",
                           "-c:a",
                           "aac",
                           "-muxrate",
                           "2000000",
                           "-mpegts_service_id",
                           "5"};
  QVERIFY(runFfmpeg(common + QStringList{"-map", "0:v", "-map", "1:a", a}));
  QVERIFY(runFfmpeg(common + QStringList{"-map", "0:v", "-map", "1:a", "-map", "2:a",
                                         "-output_ts_offset", "4", b}));
  QFile fa(a), fb(b);
  QVERIFY(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
  // Patching the second file's PMT makes the joined stream read as one programme whose PMT changes
  // version.
  QByteArray second = fb.readAll();
  // The second part's PMT becomes version 1 of the first part's.
  int patched = 0;
  // Only packets on PID 0x1000 with payload_unit_start_indicator (0x40) set are rewritten, that
  // is, those where a PMT section begins.
  for (qsizetype off = 0; off + kPacket <= second.size(); off += kPacket) {
    auto* p = reinterpret_cast<uint8_t*>(second.data() + off);
    if (((p[1] & 0x1F) << 8 | p[2]) != 0x1000 || !(p[1] & 0x40)) continue;
    // Skips the 4-byte header and the pointer_field byte, then the pointer_field's count of bytes,
    // to reach the section.
    uint8_t* sec = p + 5 + p[4];
    // section_length, 12 bits, counts the bytes after itself; adding the 3 header bytes gives the
    // whole section including its CRC.
    const int length = 3 + ((sec[1] & 0x0F) << 8 | sec[2]);
    // Mask 0xC1 keeps the two reserved bits and current_next_indicator, while version_number in
    // bits 1 to 5 becomes 1.
    sec[5] = uint8_t((sec[5] & 0xC1) | (1 << 1));
    // The CRC over everything but its own four bytes must be recomputed, or a demuxer would drop
    // the changed section.
    const uint32_t crc =
        av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX, sec, size_t(length - 4));
    sec[length - 4] = uint8_t(crc);
    sec[length - 3] = uint8_t(crc >> 8);
    sec[length - 2] = uint8_t(crc >> 16);
    sec[length - 1] = uint8_t(crc >> 24);
    ++patched;
  }
  // The PMT repeats throughout the 4 s, so many copies must have been patched.
  QVERIFY(patched > 10);

  const int port = freeUdpPort();
  EventSink sink;
  NetworkSource source(&sink);
  NetworkSourceConfig config;
  config.address = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  config.programme = QStringLiteral("5");
  config.alarms.enabled = false;
  QString error;
  QVERIFY(source.start(config, &error));
  QVERIFY(source.startRecording(testPolicy(dir.filePath("g"), 60), &error));
  // Blocks for about the 8 s of the two files at their own rate.
  sendPaced(fa.readAll() + second, port, 2000000);
  source.stopRecording();
  source.waitFinalised();
  source.stop();
  const QList<Closed> files = sink.with([&] { return sink.files; });
  // The PMT change closes the first file and starts the next one.
  QCOMPARE(files.size(), 2);
  QCOMPARE(sink.with([&] { return sink.lost.size(); }), 0);  // never lost meanwhile
  const ReadFile first = readTs(files[0].path), next = readTs(files[1].path);
  QCOMPARE(first.streams, QStringList({"0x0100 video h264", "0x0101 audio aac"}));
  QCOMPARE(next.streams,
           QStringList({"0x0100 video h264", "0x0101 audio aac", "0x0102 audio aac"}));
  QCOMPARE(first.serviceId, 5);
  QCOMPARE(next.serviceId, 5);
  QVERIFY(sink.with([&] { return sink.failures.isEmpty(); }));
  // The new track in the next file, from within a picture group of its start.
  const int added = next.of("audio", 0x102).size(), kept = next.of("audio", 0x101).size();
  // The added track may start up to 25 packets late, within one picture group of the new file's
  // start.
  QVERIFY2(added >= kept - 25, qPrintable(QStringLiteral("%1 of %2").arg(added).arg(kept)));
  QVERIFY(next.of("audio", 0x101).size() > 100);
  QCOMPARE(source.stats().packetsLeftOut, 0);
  QVERIFY(next.of("video").first().key);
}

QTEST_GUILESS_MAIN(TstMediaNetworkProgrammes)
#include "tst_programmes.moc"
