// Live streams and the date stamp of the real recorder on the test device, checked with real
// clients on loopback: libavformat decoding the direct stream, and reading the push back from a
// local nginx with its RTMP module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <future>
#include <mutex>

#include "live_client.h"
#include "media/FfmpegPtr.h"
#include "media/stream/AsfLiveServer.h"
#include "media/stream/RtmpPusher.h"
#include "media_widgets/TVideoGrabber.h"
#include "nginx_rtmp.h"
#include "probe.h"

using quorvi::media::AsfLiveServer;
using quorvi::media::CodecContextPtr;
using quorvi::media::FramePtr;
using quorvi::media::makeFrame;
using quorvi::media::makePacket;
using quorvi::media::PacketPtr;
using quorvi::media::RtmpPusher;

namespace {

int testDeviceIndex(const QString& list) {
  return int(list.split(QLatin1Char('\n')).indexOf(QStringLiteral("Gerador de teste")));
}

// The recorder on the test device, set up as the window does, with its reports collected.
struct Recording : QObject {
  explicit Recording(int intervalSec, bool avi = false) {
    g.setVideoDevice(testDeviceIndex(g.VideoDevices()));
    g.setAudioDevice(testDeviceIndex(g.AudioDevices()));
    g.setStoragePath(dir.path() + QLatin1Char('/'));
    g.setRecordingMethod(avi ? rm_AVI : rm_ASF);
    g.setCaptureFileExt(avi ? QStringLiteral("avi") : QStringLiteral("asf"));
    g.setAutoFileName(fn_Counter);
    g.setRecordingTimer(intervalSec > 0 ? rt_RecordToNewFile : rt_Disabled);
    g.setRecordingTimerInterval(intervalSec);
    g.setDiskReserveBytes(0);
    g.setASFVideoBitRate(128000);
    connect(&g, &quorvi::media::Grabber::OnRecordingCompleted, this,
            [this](const QString& f, bool) { files << f; });
    connect(&g, &quorvi::media::Grabber::OnError, this,
            [this](const QString& why) { errors << why; });
  }
  void stop() {
    g.StopRecording();
    g.StopPreview();
    g.WaitForFinalisedFiles();
    QTRY_COMPARE_WITH_TIMEOUT(files.size(), int(g.RecordingStatistics().filesOpened), 5000);
  }
  QTemporaryDir dir;
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  QStringList files, errors;
};

// Every file starts at frame 0 with a keyframe and runs on one frame per packet; together they
// hold every picture the recorder took, with the sound that belongs to them.
void verifyGapless(const QStringList& files, const TRecordingStatistics& stats) {
  QVERIFY(!files.isEmpty());
  int64_t frames = 0;
  for (const QString& f : files) {
    const FileProbe p = probeFile(f);
    // Files closed at a boundary hold their sound to within one audio frame; the last one, cut
    // by the stop, may miss the sound still on its way from the capture (seen under ASan load).
    const int slack = f == files.last() ? 4096 : 2048;
    QVERIFY2(p.opened && p.video.firstIsKey, qPrintable(f));
    for (int k = 0; k < p.video.frameIndex.size(); ++k)
      QVERIFY2(p.video.frameIndex[k] == k, qPrintable(QStringLiteral("%1: packet %2 at frame %3")
                                                          .arg(f)
                                                          .arg(k)
                                                          .arg(p.video.frameIndex[k])));
    QVERIFY2(qAbs(p.audio.samples - p.video.packets * 1600) <= slack,
             qPrintable(QStringLiteral("%1: %2 samples for %3 frames")
                            .arg(f)
                            .arg(p.audio.samples)
                            .arg(p.video.packets)));
    frames += p.video.packets;
  }
  QCOMPARE(frames, stats.framesIn);
  QCOMPARE(stats.framesDropped, 0);
}

template <class F>
auto whileEventsRun(F&& work) {
  auto f = std::async(std::launch::async, std::forward<F>(work));
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(50);
  return f.get();
}

QString directUrl(int port) { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }

// Stamp pixels: pure yellow after compression and conversion.
int yellowPixels(const QImage& img, QRect area) {
  int n = 0;
  area &= img.rect();
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb c = img.pixel(x, y);
      if (qRed(c) > 170 && qGreen(c) > 170 && qBlue(c) < 110) ++n;
    }
  return n;
}

// Pixels of the area whose green differs clearly: on the red stripe only the stamp has any.
int greenChanges(const QImage& a, const QImage& b, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      n += qAbs(qGreen(a.pixel(x, y)) - qGreen(b.pixel(x, y))) > 60;
  return n;
}

// Every FFmpeg log line, at the most verbose level, searched for a secret.
class LogWatch {
 public:
  explicit LogWatch(QList<QByteArray> secrets) {
    std::lock_guard lk(m_);
    secrets_ = std::move(secrets);
    leaks_.clear();
    lines_ = 0;
    av_log_set_level(AV_LOG_DEBUG);
    av_log_set_callback(&LogWatch::line);
  }
  ~LogWatch() {
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
  }
  QList<QByteArray> leaks() const {
    std::lock_guard lk(m_);
    return leaks_;
  }
  int lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  static void line(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_DEBUG) return;
    char text[2048];
    int prefix = 1;
    va_list copy;
    va_copy(copy, vl);
    av_log_format_line(avcl, level, fmt, copy, text, sizeof text, &prefix);
    va_end(copy);
    std::lock_guard lk(m_);
    ++lines_;
    for (const QByteArray& s : secrets_)
      if (std::strstr(text, s.constData())) leaks_ << QByteArray(text);
  }
  static inline std::mutex m_;
  static inline QList<QByteArray> secrets_, leaks_;
  static inline int lines_ = 0;
};

// What an HTTP client (Qt's own) got for a GET: the status, the challenge of a 401, the first
// bytes of the body. A live stream never ends: it is read until those bytes are in.
struct HttpAnswer {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  int status = 0;
  QByteArray challenge, body;
};

HttpAnswer httpGet(const QString& host, int port, const QByteArray& authorization = {}) {
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2/").arg(host).arg(port)));
  if (!authorization.isEmpty()) request.setRawHeader("Authorization", authorization);
  QNetworkReply* reply = nam.get(request);
  QElapsedTimer clock;
  clock.start();
  while (!reply->isFinished() && reply->bytesAvailable() < 16 && clock.elapsed() < 8000)
    QTest::qWait(10);
  HttpAnswer a;
  a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  a.challenge = reply->rawHeader("WWW-Authenticate");
  a.body = reply->read(16);
  a.error = reply->error();
  reply->abort();
  delete reply;
  return a;
}

QByteArray basic(const QString& user, const QString& password) {
  return "Basic " + (user + u':' + password).toUtf8().toBase64();
}

// The ASF header object's GUID: what a stream starts with.
const QByteArray kAsfHeader = QByteArray::fromHex("3026b2758e66cf11a6d900aa0062ce6c");

// This machine has IPv6 on loopback.
bool hasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The recorder's side of the direct stream, paced by the test: a WMV2 encoder whose keyframes
// come only when asked for, each packet handed to the server as the recorder hands it.
class PacketSource {
 public:
  PacketSource() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMV2);
    enc_.reset(avcodec_alloc_context3(codec));
    enc_->width = 320;
    enc_->height = 240;
    enc_->pix_fmt = AV_PIX_FMT_YUV420P;
    enc_->time_base = {1, 30};
    enc_->bit_rate = 256000;
    enc_->gop_size = 100000;  // never by itself
    ok_ = avcodec_open2(enc_.get(), codec, nullptr) >= 0;
  }
  bool ok() const { return ok_; }
  const AVCodecContext* encoder() const { return enc_.get(); }
  // Encodes the next picture and hands its packets to the server.
  void push(AsfLiveServer& server, bool key) {
    FramePtr f = makeFrame();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 320;
    f->height = 240;
    if (av_frame_get_buffer(f.get(), 0) < 0) return;
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < (plane ? 120 : 240); ++y)
        std::memset(f->data[plane] + y * f->linesize[plane], (n_ * 3 + y + plane * 64) & 0xff,
                    plane ? 160 : 320);
    f->pts = n_++;
    f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(enc_.get(), f.get()) < 0) return;
    PacketPtr pkt = makePacket();
    while (avcodec_receive_packet(enc_.get(), pkt.get()) >= 0) {
      server.pushPacket(pkt.get(), true);
      av_packet_unref(pkt.get());
    }
  }

 private:
  CodecContextPtr enc_;
  bool ok_ = false;
  int64_t n_ = 0;
};

}  // namespace

class TstMediaStream : public QObject {
  Q_OBJECT
 private slots:
  void streamingUrl_data();
  void streamingUrl();
  void fiveViewersDecodeTheSixthIsRefused_data();
  void fiveViewersDecodeTheSixthIsRefused();
  void portInUseIsReportedRecordingGoesOn_data();
  void portInUseIsReportedRecordingGoesOn();
  void stalledViewerIsDroppedRecordingStaysGapless();
  void requestlessConnectionsAreClosedViewerGetsIn_data();
  void requestlessConnectionsAreClosedViewerGetsIn();
  void listenAddressAndViewerPassword_data();
  void listenAddressAndViewerPassword();
  void viewerStartsAtTheLastKeyframeBesideIdleConnections_data();
  void viewerStartsAtTheLastKeyframeBesideIdleConnections();
  void overlayIsRecordedAndFollowsTheClock_data();
  void overlayIsRecordedAndFollowsTheClock();
  void pushAddress_data();
  void pushAddress();
  void pushReachesTheServerAndSurvivesItsRestart_data();
  void pushReachesTheServerAndSurvivesItsRestart();
};

void TstMediaStream::streamingUrl_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<int>("port");
  QTest::addColumn<bool>("served");
  QTest::newRow("direct") << int(ns_ASFDirectNetworkStreaming) << 5555 << true;
  QTest::newRow("direct, port 0") << int(ns_ASFDirectNetworkStreaming) << 0 << false;
  QTest::newRow("publishing point") << int(ns_ASFStreamingToPublishingPoint) << 5555 << false;
  QTest::newRow("disabled") << int(ns_Disabled) << 5555 << false;
}

void TstMediaStream::streamingUrl() {
  QFETCH(int, mode);
  QFETCH(int, port);
  QFETCH(bool, served);
  TVideoGrabber gView;
  quorvi::media::Grabber& g = gView.engine();
  g.setNetworkStreaming(mode);
  g.setASFNetworkPort(port);
  QCOMPARE(g.StreamingURL(),
           served ? QStringLiteral("http://%1:%2/").arg(QSysInfo::machineHostName()).arg(port)
                  : QString());
}

void TstMediaStream::fiveViewersDecodeTheSixthIsRefused_data() {
  QTest::addColumn<bool>("avi");
  QTest::addColumn<QString>("videoCodec");
  QTest::addColumn<QString>("audioCodec");
  QTest::newRow("asf recording") << false << "wmv2"
                                 << "wmav2";
  QTest::newRow("avi recording") << true << "mpeg4"
                                 << "pcm_s16le";
}

void TstMediaStream::fiveViewersDecodeTheSixthIsRefused() {
  QFETCH(bool, avi);
  QFETCH(QString, videoCodec);
  QFETCH(QString, audioCodec);
  Recording rec(3, avi);
  const int port = freeTcpPort();
  rec.g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  rec.g.setASFNetworkPort(port);
  QVERIFY(rec.g.StartRecording());
  std::vector<std::future<LiveRead>> viewers;
  for (int i = 0; i < 5; ++i)
    viewers.push_back(std::async(std::launch::async, readLive, directUrl(port), 4.0, 10000));
  QTRY_COMPARE_WITH_TIMEOUT(rec.g.StreamingViewers(), 5, 10000);
  const int sixth = connectLoopback(port);
  QVERIFY(sixth >= 0 && sendGet(sixth));
  QCOMPARE(readStatus(sixth, 5000), 503);
  ::close(sixth);

  for (auto& v : viewers) {
    while (v.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(50);
    const LiveRead r = v.get();
    QVERIFY2(r.opened, qPrintable(r.error));
    QCOMPARE(r.videoCodec, videoCodec);  // the recorder's own packets
    QCOMPARE(r.audioCodec, audioCodec);
    QVERIFY(r.firstVideoIsKey);  // a viewer starts at a keyframe
    QVERIFY2(r.videoFrames >= 90, qPrintable(QString::number(r.videoFrames)));  // 4 s at 30 fps
    QVERIFY2(r.audioSamples >= 3 * 48000, qPrintable(QString::number(r.audioSamples)));
  }
  // Places free up as viewers leave.
  QTRY_COMPARE_WITH_TIMEOUT(rec.g.StreamingViewers(), 0, 5000);
  const int later = connectLoopback(port);
  QVERIFY(later >= 0 && sendGet(later));
  QCOMPARE(readStatus(later, 5000), 200);
  ::close(later);

  rec.stop();
  verifyGapless(rec.files, rec.g.RecordingStatistics());
  QVERIFY2(rec.errors.isEmpty(), qPrintable(rec.errors.join('\n')));
  // The stream ends with the recording.
  QTRY_VERIFY_WITH_TIMEOUT(connectLoopback(port) < 0, 2000);
}

void TstMediaStream::portInUseIsReportedRecordingGoesOn_data() {
  QTest::addColumn<QString>("address");  // to listen on
  QTest::addColumn<bool>("taken");       // the port is in use
  QTest::addColumn<QString>("said");     // in the report (empty: the port)
  QTest::newRow("port in use") << QString() << true << QString();
  QTest::newRow("an address this machine does not have") << "192.0.2.1" << false << "192.0.2.1";
  QTest::newRow("no address at all") << "rede local" << false << "endereço de escuta inválido";
}

// The stream cannot start: the reason is reported once and the recording goes on without it.
void TstMediaStream::portInUseIsReportedRecordingGoesOn() {
  QFETCH(QString, address);
  QFETCH(bool, taken);
  QFETCH(QString, said);
  const int port = freeTcpPort();
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  if (taken)
    QVERIFY(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(blocker, 1) == 0);
  Recording rec(3);
  rec.g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  rec.g.setASFNetworkPort(port);
  rec.g.setStreamingListenAddress(address);
  QVERIFY(rec.g.StartRecording());
  QTRY_COMPARE_WITH_TIMEOUT(rec.errors.size(), 1, 5000);
  const QString want = said.isEmpty() ? QString::number(port) : said;
  QVERIFY2(rec.errors.first().contains(want), qPrintable(rec.errors.first()));
  QTest::qWait(1500);
  QVERIFY(rec.g.IsRecording());
  rec.stop();
  ::close(blocker);
  verifyGapless(rec.files, rec.g.RecordingStatistics());
}

void TstMediaStream::stalledViewerIsDroppedRecordingStaysGapless() {
  Recording rec(3);
  const int port = freeTcpPort();
  rec.g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  rec.g.setASFNetworkPort(port);
  QVERIFY(rec.g.StartRecording());
  const int stalled = connectLoopback(port, 4096);  // asks, then never reads
  QVERIFY(stalled >= 0 && sendGet(stalled));
  auto reader = std::async(std::launch::async, readLive, directUrl(port), 12.0, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(rec.g.StreamingViewers(), 2, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(rec.g.StreamingViewers(), 1, 20000);
  while (reader.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QTest::qWait(50);
  const LiveRead r = reader.get();
  ::close(stalled);
  QVERIFY2(r.opened, qPrintable(r.error));
  // The viewer that kept reading lost nothing to the one that did not.
  QVERIFY2(r.videoFrames >= 12 * 30 - 75, qPrintable(QString::number(r.videoFrames)));
  rec.stop();
  verifyGapless(rec.files, rec.g.RecordingStatistics());
}

void TstMediaStream::requestlessConnectionsAreClosedViewerGetsIn_data() {
  QTest::addColumn<bool>("trickle");
  QTest::newRow("never send anything") << false;
  QTest::newRow("trickle a request that never ends") << true;
}

void TstMediaStream::requestlessConnectionsAreClosedViewerGetsIn() {
  QFETCH(bool, trickle);
  Recording rec(3);
  const int port = freeTcpPort();
  rec.g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  rec.g.setASFNetworkPort(port);
  QVERIFY(rec.g.StartRecording());

  // Connections that never complete their request, then a real viewer right behind them.
  struct Conn {
    int fd = -1;
    QElapsedTimer since;  // connect
    int sent = 0;
    qint64 closedAfterMs = -1;
  };
  static const char partial[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  std::vector<Conn> conns(30);
  for (Conn& c : conns) {
    c.fd = connectLoopback(port);
    QVERIFY(c.fd >= 0);
    c.since.start();
  }
  auto viewer = std::async(std::launch::async, readLive, directUrl(port), 3.0, 10000);

  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 6000 && std::any_of(conns.begin(), conns.end(),
                                               [](const Conn& c) { return c.closedAfterMs < 0; })) {
    for (Conn& c : conns) {
      if (c.closedAfterMs >= 0) continue;
      // The request starts at once, then one more byte every 200 ms.
      if (trickle && (c.sent == 0 || c.since.elapsed() / 200 >= c.sent)) {
        const char* bytes = c.sent == 0 ? partial : "x";
        const size_t size = c.sent == 0 ? sizeof partial - 1 : 1;
        if (::send(c.fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(size)) ++c.sent;
      }
      pollfd p{c.fd, POLLIN, 0};
      char b;
      if (::poll(&p, 1, 0) == 1 && ::recv(c.fd, &b, 1, MSG_DONTWAIT) <= 0)
        c.closedAfterMs = c.since.elapsed();  // EOF or reset
    }
    QTest::qWait(20);
  }
  for (const Conn& c : conns) ::close(c.fd);

  while (viewer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QTest::qWait(50);
  const LiveRead r = viewer.get();
  QVERIFY2(r.opened, qPrintable(r.error));
  QCOMPARE(r.videoCodec, QStringLiteral("wmv2"));
  QVERIFY(r.firstVideoIsKey);
  QVERIFY2(r.videoFrames >= 60, qPrintable(QString::number(r.videoFrames)));  // 3 s at 30 fps
  QVERIFY2(r.audioSamples >= 2 * 48000, qPrintable(QString::number(r.audioSamples)));
  // Each one closed by the server about 2 s after its connect at the latest.
  for (const Conn& c : conns)
    QVERIFY2(c.closedAfterMs >= 0 && c.closedAfterMs <= 3000,
             qPrintable(QStringLiteral("closed after %1 ms").arg(c.closedAfterMs)));
  QTRY_COMPARE_WITH_TIMEOUT(rec.g.StreamingViewers(), 0, 5000);
  rec.stop();
  verifyGapless(rec.files, rec.g.RecordingStatistics());
  QVERIFY2(rec.errors.isEmpty(), qPrintable(rec.errors.join('\n')));
}

void TstMediaStream::listenAddressAndViewerPassword_data() {
  QTest::addColumn<QString>("address");
  QTest::addColumn<QString>("password");
  const QString secret = QStringLiteral("s3nh@ çã:o");
  QTest::newRow("every address, no password (the default)") << QString() << QString();
  QTest::newRow("loopback only, no password") << "127.0.0.1" << QString();
  QTest::newRow("every address, viewers' password") << QString() << secret;
  QTest::newRow("loopback only, viewers' password") << "127.0.0.1" << secret;
}

// The direct stream of the real recorder on the test device, asked for by Qt's HTTP client and
// by a player's (libavformat): it answers on the address it listens on only (127.0.0.2 and ::1
// are this machine's too, elsewhere on loopback), and with a viewers' password only to who gives
// it; the others get 401 and a challenge a player answers.
void TstMediaStream::listenAddressAndViewerPassword() {
  QFETCH(QString, address);
  QFETCH(QString, password);
  Recording rec(3);
  const int port = freeTcpPort();
  rec.g.setNetworkStreaming(ns_ASFDirectNetworkStreaming);
  rec.g.setASFNetworkPort(port);
  rec.g.setStreamingListenAddress(address);
  rec.g.setStreamingViewerPassword(password);
  QVERIFY(rec.g.HasStreamingViewerPassword() == !password.isEmpty());
  QVERIFY(rec.g.StartRecording());
  QTRY_VERIFY_WITH_TIMEOUT(
      rec.g.StreamingViewers() == 0 &&
          [port] {
            const int fd = connectLoopback(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
          }(),
      5000);
  if (!address.isEmpty())
    QCOMPARE(rec.g.StreamingURL(), QStringLiteral("http://%1:%2/").arg(address).arg(port));

  QStringList hosts{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
  if (hasIpv6Loopback()) hosts << QStringLiteral("[::1]");
  for (const QString& host : hosts) {
    const bool reachable = address.isEmpty() || host == address;
    const HttpAnswer plain = httpGet(host, port);
    if (!reachable) {
      QVERIFY2(plain.error == QNetworkReply::ConnectionRefusedError,
               qPrintable(host + QStringLiteral(": %1").arg(plain.error)));
      continue;
    }
    if (password.isEmpty()) {
      QVERIFY2(plain.status == 200 && plain.body == kAsfHeader,
               qPrintable(host + QStringLiteral(": %1").arg(plain.status)));
      continue;
    }
    QCOMPARE(plain.status, 401);
    QVERIFY2(plain.challenge.startsWith("Basic realm="), plain.challenge.constData());
    QVERIFY(plain.body.isEmpty() || !plain.body.startsWith(kAsfHeader.left(4)));
    for (const QString& wrong :
         {QString(), password.left(password.size() - 1), password + u'x', password.toUpper()}) {
      const HttpAnswer refused = httpGet(host, port, basic(QStringLiteral("espectador"), wrong));
      QVERIFY2(refused.status == 401, qPrintable(wrong));
    }
    const HttpAnswer right = httpGet(host, port, basic(QStringLiteral("qualquer"), password));
    QCOMPARE(right.status, 200);
    QCOMPARE(right.body, kAsfHeader);
  }
  // A player given the address with the user and password in it answers the challenge.
  QUrl url(directUrl(port));
  if (!password.isEmpty()) {
    url.setUserName(QStringLiteral("espectador"));
    url.setPassword(password);
  }
  const LiveRead r = readLive(url.toString(QUrl::FullyEncoded), 1.0, 10000);
  QVERIFY2(r.opened, qPrintable(r.error));
  QVERIFY(r.videoFrames > 0);
  rec.stop();
  QVERIFY2(rec.errors.isEmpty(), qPrintable(rec.errors.join('\n')));
}

void TstMediaStream::viewerStartsAtTheLastKeyframeBesideIdleConnections_data() {
  QTest::addColumn<int>("idle");
  QTest::newRow("alone") << 0;
  QTest::newRow("30 idle connections beside it") << 30;
}

// A viewer whose request is complete is served at once, from the last keyframe before it asked,
// whatever is connected beside it and however long the next keyframe is in coming (here it
// never comes): the real server on loopback, real sockets, a player's demuxer and decoder.
void TstMediaStream::viewerStartsAtTheLastKeyframeBesideIdleConnections() {
  QFETCH(int, idle);
  PacketSource source;
  QVERIFY(source.ok());
  AsfLiveServer server;
  QString error;
  QVERIFY2(server.start(freeTcpPort(), {}, {}, source.encoder(), nullptr, &error),
           qPrintable(error));
  source.push(server, true);
  for (int i = 0; i < 20; ++i) source.push(server, false);
  std::vector<int> idleFds;
  for (int i = 0; i < idle; ++i) {
    idleFds.push_back(connectLoopback(server.port()));
    QVERIFY(idleFds.back() >= 0);
  }
  auto viewer = std::async(std::launch::async, readLive, directUrl(server.port()), 1.0, 5000);
  // The picture goes on, 30 a second, without another keyframe.
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; viewer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    while (clock.elapsed() < i * 33) QTest::qWait(5);
    source.push(server, false);
  }
  const LiveRead r = viewer.get();
  for (int fd : idleFds) ::close(fd);
  QVERIFY2(r.opened, qPrintable(r.error));
  QCOMPARE(r.videoCodec, QStringLiteral("wmv2"));
  QVERIFY(r.firstVideoIsKey);
  // The 21 pictures held and what came during a second of reading.
  QVERIFY2(r.videoFrames >= 40, qPrintable(QString::number(r.videoFrames)));
  server.stop();
}

void TstMediaStream::overlayIsRecordedAndFollowsTheClock_data() {
  QTest::addColumn<bool>("avi");
  QTest::newRow("asf") << false;
  QTest::newRow("avi") << true;
}

void TstMediaStream::overlayIsRecordedAndFollowsTheClock() {
  QFETCH(bool, avi);
  Recording rec(0, avi);
  quorvi::media::Grabber& g = rec.g;
  g.setVideoInput(3);  // stripes, red at the top: only the stamp is yellow there
  // Refreshed on every frame, as the window does, whether shown or not.
  connect(&g, &quorvi::media::Grabber::OnFrameProgress, &g, [&g] {
    g.setTextOverlay_String(
        QStringLiteral(" Gravado em : ") +
        QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
  });
  g.setTextOverlay_String(QStringLiteral("Gravado em : ") +
                          QDateTime::currentDateTime().toString());
  g.setTextOverlay_Enabled(false);
  rec.gView.resize(320, 240);
  rec.gView.show();
  QVERIFY(g.StartRecording());
  QTest::qWait(1500);
  const QImage previewOff = g.PreviewImage();
  g.setTextOverlay_Enabled(true);
  QTest::qWait(5000);
  const QImage previewOn = g.PreviewImage();
  rec.stop();
  QCOMPARE(rec.files.size(), 1);

  // Frames at 0.5 s (no stamp), 2 s and 6 s (stamped, the clock moved on). The later two are
  // keyframes, so a starved bit rate cannot leave an older stamp standing in them.
  const QVector<QImage> pics = decodePictures(rec.files.first(), {15, 60, 180});
  for (const QImage& p : pics) QVERIFY(!p.isNull());
  const QRect stamp(0, 0, 200, 14);
  const int off = yellowPixels(pics[0], stamp), on1 = yellowPixels(pics[1], stamp),
            on2 = yellowPixels(pics[2], stamp);
  QVERIFY2(off < 10 && on1 > 80 && on2 > 80,
           qPrintable(QStringLiteral("%1 %2 %3").arg(off).arg(on1).arg(on2)));
  // Only the corner carries it.
  const QRect below(0, 40, 200, 14);
  QCOMPARE(yellowPixels(pics[1], below), 0);
  // A different second: some glyphs changed (4 s apart, often a single digit).
  const int changed = greenChanges(pics[1], pics[2], stamp);
  QVERIFY2(changed >= 4, qPrintable(QString::number(changed)));

  // The preview shows what is recorded.
  QVERIFY(!previewOff.isNull() && !previewOn.isNull());
  const QRect previewStamp(0, 0, previewOn.width() * 200 / 320, previewOn.height() * 14 / 240);
  QVERIFY2(
      yellowPixels(previewOff, previewStamp) < 10 && yellowPixels(previewOn, previewStamp) > 80,
      qPrintable(QStringLiteral("%1 %2")
                     .arg(yellowPixels(previewOff, previewStamp))
                     .arg(yellowPixels(previewOn, previewStamp))));
}

void TstMediaStream::pushAddress_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("pushed");
  QTest::addColumn<QString>("shown");
  QTest::newRow("no credentials") << "rtmp://media.example/live/tv"
                                  << ""
                                  << ""
                                  << "rtmp://media.example/live/tv"
                                  << "rtmp://media.example/live/tv";
  QTest::newRow("user and password") << "rtmp://media.example:1935/live/tv"
                                     << "ana"
                                     << "pw"
                                     << "rtmp://ana:pw@media.example:1935/live/tv"
                                     << "rtmp://ana@media.example:1935/live/tv";
  QTest::newRow("characters of the address syntax in the password")
      << "rtmp://media.example/live/tv"
      << "ana"
      << "a@b:c/d"
      << "rtmp://ana:a%40b:c%2Fd@media.example/live/tv"
      << "rtmp://ana@media.example/live/tv";
  QTest::newRow("credentials given only in the address") << "rtmp://bob:old@media.example/live/tv"
                                                         << ""
                                                         << ""
                                                         << "rtmp://bob:old@media.example/live/tv"
                                                         << "rtmp://bob@media.example/live/tv";
}

void TstMediaStream::pushAddress() {
  QFETCH(QString, url);
  QFETCH(QString, user);
  QFETCH(QString, password);
  QFETCH(QString, pushed);
  QFETCH(QString, shown);
  const QString withCredentials = RtmpPusher::withCredentials(url, user, password);
  QCOMPARE(withCredentials, pushed);
  QCOMPARE(RtmpPusher::redacted(withCredentials), shown);
}

void TstMediaStream::pushReachesTheServerAndSurvivesItsRestart_data() {
  QTest::addColumn<bool>("avi");
  QTest::addColumn<bool>("restart");
  QTest::newRow("asf recording, server restarted") << false << true;
  QTest::newRow("avi recording") << true << false;  // other sample format on the way in
}

void TstMediaStream::pushReachesTheServerAndSurvivesItsRestart() {
  QFETCH(bool, avi);
  QFETCH(bool, restart);
  if (Nginx::binary().isEmpty() || Nginx::module().isEmpty())
    QSKIP(
        "nginx with its RTMP module is not installed (Debian packages nginx and "
        "libnginx-mod-rtmp)");
  const int port = freeTcpPort();
  Nginx server(port);
  QVERIFY(server.start());
  const QString password = QStringLiteral("s3cr3t:pw@x");
  LogWatch logs({password.toUtf8(), QUrl::toPercentEncoding(password)});

  Recording rec(3, avi);
  rec.g.setNetworkStreaming(ns_ASFStreamingToPublishingPoint);
  rec.g.setASFMediaServerPublishingPoint(QStringLiteral("rtmp://127.0.0.1:%1/live/cam").arg(port));
  rec.g.SetAuthentication(at_PublishingPoint, QStringLiteral("quorvi"), password);
  QVERIFY(rec.g.StartRecording());
  const QString playUrl = QStringLiteral("rtmp://127.0.0.1:%1/live/cam").arg(port);
  const LiveRead first = whileEventsRun([&] { return readLive(playUrl, 3.0, 15000); });
  QVERIFY2(first.opened, qPrintable(first.error));
  QCOMPARE(first.videoCodec, QStringLiteral("h264"));
  QCOMPARE(first.audioCodec, QStringLiteral("aac"));
  QVERIFY2(first.videoFrames >= 45, qPrintable(QString::number(first.videoFrames)));
  QVERIFY2(first.audioSamples >= 48000, qPrintable(QString::number(first.audioSamples)));

  if (!restart) {
    rec.stop();
    verifyGapless(rec.files, rec.g.RecordingStatistics());
    QVERIFY2(rec.errors.isEmpty(), qPrintable(rec.errors.join('\n')));
    return;
  }

  // The server goes away mid-stream: reported once, the recording does not notice.
  server.stop();
  QTRY_VERIFY_WITH_TIMEOUT(!rec.errors.isEmpty(), 10000);
  QTest::qWait(3500);
  QCOMPARE(rec.errors.size(), 1);
  QVERIFY(rec.g.IsRecording());

  // Back again: the push resumes by itself.
  QVERIFY(server.start());
  const LiveRead second = whileEventsRun([&] { return readLive(playUrl, 3.0, 20000); });
  QVERIFY2(second.opened, qPrintable(second.error));
  QVERIFY2(second.videoFrames >= 45, qPrintable(QString::number(second.videoFrames)));

  rec.stop();
  verifyGapless(rec.files, rec.g.RecordingStatistics());
  for (const QString& e : rec.errors) {
    QVERIFY2(!e.contains(password) &&
                 !e.contains(QString::fromLatin1(QUrl::toPercentEncoding(password))),
             "a message shows the password");
    QVERIFY2(e.contains(QStringLiteral("127.0.0.1:%1").arg(port)), qPrintable(e));
  }
  QVERIFY(logs.lines() > 0);  // the watch saw the libraries talk
  QVERIFY2(logs.leaks().isEmpty(), logs.leaks().value(0).constData());
  qInfo("outage reported as: %s", qPrintable(rec.errors.value(0)));
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TstMediaStream test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_streaming.moc"
