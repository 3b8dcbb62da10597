// What the browser gets from the recordings, read back with FFmpeg: WMV2 transcoded, H.264
// MPEG-TS remuxed from its keyframe, and a stream that cannot change its codec midway stops
// there so the page can go on with a new one.
#include <QtTest>

#include "clipkit.h"
#include "media/FfmpegPtr.h"
#include "media/browser/BrowserStream.h"
#include "webkit.h"

using namespace quorvi::media;

class TstWebStream : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void transcodesOrRemuxes_data();
  void transcodesOrRemuxes();
  void stopsWhereTheFormatChanges();
  void viewerLeavingEndsTheStream();

 private:
  QString play(const QList<BrowserPiece>& pieces, BrowserStreamReport* report);
  QTemporaryDir dir_;
  QString asf_, ts_;
};

void TstWebStream::initTestCase() {
  av_log_set_level(AV_LOG_ERROR);
  QString error;
  asf_ = clipkit::makeNumberedClip(dir_.path(), QStringLiteral("asf"), 6, &error);
  QVERIFY2(!asf_.isEmpty(), qPrintable(error));
  // As a network source is recorded: H.264 with a keyframe a second, AAC, MPEG-TS.
  ts_ = dir_.filePath(QStringLiteral("rede.ts"));
  QVERIFY2(clipkit::runFfmpeg({"-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=320x240:rate=30",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440:sample_rate=48000",
                               "-t",
                               "6",
                               "-c:v",
                               "libx264",
                               "-g",
                               "30",
                               "-keyint_min",
                               "30",
                               "-pix_fmt",
                               "yuv420p",
                               "-c:a",
                               "aac",
                               "-f",
                               "mpegts",
                               ts_},
                              &error),
           qPrintable(error));
}

QString TstWebStream::play(const QList<BrowserPiece>& pieces, BrowserStreamReport* report) {
  static int n = 0;
  const QString path = dir_.filePath(QStringLiteral("saida%1.mp4").arg(++n));
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return {};
  BrowserStreamOptions options;
  options.leadMs = 60000;  // no waiting for real time here
  BrowserStream stream(options);
  std::atomic<bool> cancel{false};
  QString error;
  const bool ok = stream.playPieces(
      pieces, [&](const char* d, size_t n) { return out.write(d, qint64(n)) == qint64(n); }, cancel,
      &error);
  out.close();
  *report = stream.report();
  return ok ? path : QString();
}

void TstWebStream::transcodesOrRemuxes_data() {
  QTest::addColumn<bool>("remuxed");
  QTest::addColumn<double>("asked");     // where the viewer asked to start
  QTest::addColumn<double>("expected");  // where the stream really starts
  QTest::newRow("WMV2 transcoded, any picture") << false << 2.5 << 2.5;
  QTest::newRow("H.264 remuxed, from the keyframe before") << true << 2.5 << 2.0;
  QTest::newRow("H.264 remuxed, on a keyframe") << true << 3.0 << 3.0;
}

void TstWebStream::transcodesOrRemuxes() {
  QFETCH(bool, remuxed);
  QFETCH(double, asked);
  QFETCH(double, expected);
  const QString source = remuxed ? ts_ : asf_;
  QCOMPARE(BrowserStream::remuxable(source), remuxed);
  const double start = BrowserStream::actualStart(source, asked);
  QCOMPARE(start, expected);
  BrowserStreamReport report;
  const QString out = play({{source, start, 2.0}}, &report);
  QVERIFY(!out.isEmpty());
  QCOMPARE(report.videoCopied, remuxed);
  QCOMPARE(report.piecesDone, 1);
  QVERIFY(report.stoppedBecause.isEmpty());
  const QList<webkit::Picture> got = webkit::pictures(out);
  const QList<webkit::Picture> src = webkit::pictures(source);
  // A remuxed piece is cut in decoding order: pictures shown after the cut that decode before
  // it (two, with B-frames) come along.
  const int extra = int(got.size()) - 60;
  QVERIFY2(extra >= -1 && extra <= (remuxed ? 2 : 1), qPrintable(QString::number(got.size())));
  // Each picture sent is the source's at the same distance from the start.
  auto at = [](const QList<webkit::Picture>& pictures, double sec) {
    const webkit::Picture* best = nullptr;
    for (const webkit::Picture& p : pictures)
      if (!best || std::abs(p.sec - sec) < std::abs(best->sec - sec)) best = &p;
    return best->grid;
  };
  for (double t : {0.0, 0.5, 1.0, 1.9})
    QVERIFY2(webkit::distance(at(got, t), at(src, start + t)) < 4, qPrintable(QString::number(t)));
}

void TstWebStream::stopsWhereTheFormatChanges() {
  BrowserStreamReport report;
  const QString out = play({{ts_, 0, 2.0}, {asf_, 0, 2.0}}, &report);
  QVERIFY(!out.isEmpty());
  QCOMPARE(report.piecesDone, 1);
  QVERIFY(report.stoppedBecause.contains(QStringLiteral("formato")));
  // Started transcoded, anything may follow.
  const QString both = play({{asf_, 0, 2.0}, {ts_, 0, 2.0}}, &report);
  QCOMPARE(report.piecesDone, 2);
  const qsizetype pictures = webkit::pictures(both).size();
  QVERIFY2(std::abs(pictures - 120) <= 2, qPrintable(QString::number(pictures)));
}

void TstWebStream::viewerLeavingEndsTheStream() {
  BrowserStream stream;
  std::atomic<bool> cancel{false};
  qint64 bytes = 0;
  QString error;
  QElapsedTimer t;
  t.start();
  // The viewer goes after the first fragments: the stream ends at once, not after its 6 s.
  QVERIFY(stream.playPieces(
      {{asf_, 0, 6.0}}, [&](const char*, size_t n) { return (bytes += qint64(n)) < 20000; }, cancel,
      &error));
  QVERIFY(t.elapsed() < 3000);
  QCOMPARE(stream.report().stoppedBecause, QStringLiteral("o navegador fechou a conexão"));
}

QTEST_MAIN(TstWebStream)
#include "tst_web_stream.moc"
