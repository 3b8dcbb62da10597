// The first picture after a click, for moments anywhere in a long archive (90 days of 30-s
// files by default, 720x480 WMV2 at 2 Mbit/s recorded by the engine from the test device):
//  - at the service: a click's two requests (the plan, then the pictures) until the first
//    fragment of H.264 arrives; beside it the ffmpeg command line doing the same job from the
//    same file (seek, transcode with libx264 veryfast, fragmented MP4) until its first fragment;
//  - in headless Chromium on the real page: from the click's call to the picture moving.
// Target: within 1.5 s.
//
//   bench_web_playback [days=90] [clicks=40]
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "core/inifile.h"
#include "media/FfmpegPtr.h"
#include "webbench.h"
#include "webkit.h"

using namespace quorvi;

namespace {

constexpr int kSlotSec = 30;

// ffmpeg's time from its start to the first fragment on its output.
double ffmpegFirstFragmentMs(const QString& file, double offsetSec) {
  // The timer starts before the process so the time includes ffmpeg's own start, opening and
  // seeking, not just transcoding.
  QProcess p;
  QElapsedTimer t;
  t.start();
  p.start(QStringLiteral("ffmpeg"), {"-hide_banner",
                                     "-v",
                                     "error",
                                     "-ss",
                                     QString::number(offsetSec, 'f', 3),
                                     "-i",
                                     file,
                                     "-t",
                                     "10",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "veryfast",
                                     "-tune",
                                     "zerolatency",
                                     "-threads",
                                     "1",
                                     "-c:a",
                                     "aac",
                                     "-f",
                                     "mp4",
                                     "-movflags",
                                     "frag_keyframe+empty_moov+default_base_moof",
                                     "-frag_duration",
                                     "500000",
                                     "pipe:1"});
  QByteArray out;
  // Stays -1 when the output ends without any 'moof'; that value is returned as is.
  double at = -1;
  // Keeps reading until the process has ended and no output is left, so bytes written just before
  // exit are still searched.
  while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
    p.waitForReadyRead(50);
    out += p.readAllStandardOutput();
    // The bytes "moof" are searched for anywhere in all the output so far, so a box that arrives
    // split across two reads is still found.
    if (at < 0 && out.contains("moof")) {
      at = double(t.nsecsElapsed()) / 1e6;
      // Once the first fragment is timed the rest of the 10-s job is not needed; killing the
      // process ends the loop once its output is read.
      p.kill();
    }
  }
  p.waitForFinished();
  return at;
}

// Prints the median, p90 and maximum of one series and flags it when its maximum passes target; a
// target of 0 turns the flag off.
void line(const char* what, std::vector<double> v, double target) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // The p90 index is size*9/10, clamped to the last element: 40 values give index 36, while 10
  // values give 9, which is the maximum.
  std::printf("%-46s median %7.0f ms  p90 %7.0f  max %7.0f%s\n", what, median(v),
              v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back(),
              target > 0 && v.back() > target ? "  ** over the 1.5 s target **" : "");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  av_log_set_level(AV_LOG_ERROR);
  const QStringList args = app.arguments();
  // A missing argument keeps the default; an argument that is not a number reads as 0.
  const int days = args.size() > 1 ? args[1].toInt() : 90;
  const int clicks = args.size() > 2 ? args[2].toInt() : 40;

  QTemporaryDir dir;
  const CatalogStore store =
      CatalogStore::sqlite(dir.filePath(QStringLiteral("data.db")), QStringLiteral("estacao"));
  {
    // The braces end the IniFile before the recorder and the service are made in the same folder.
    IniFile ini(dir.filePath(QStringLiteral("system.ini")));
    ini.WriteString(QStringLiteral("CATALOGO"), QStringLiteral("estacao"),
                    QStringLiteral("estacao"));
  }
  webkit::Recorder recorder(dir.path(), store, QStringLiteral("ARQUIVO"));
  recorder.setFormat({720, 480, 2'000'000, kSlotSec});
  QString error;
  std::printf("bench_web_playback: recording %d s of 720x480 from the test device...\n", kSlotSec);
  std::fflush(stdout);
  // Records half a second past one slot, then finishes the recording; either failure stops the
  // bench with the reason.
  if (!recorder.record(kSlotSec * 1000 + 500, 0, {}, &error) || !recorder.finish(&error)) {
    std::printf("recording failed: %s\n", qPrintable(error));
    return 1;
  }
  // Only this one recorded file is used: every ledger row of the archive names it.
  const QString file = recorder.files.first().path;
  QDateTime from, to;
  if (!webbench::buildArchive(store, days, kSlotSec, file, &from, &to)) return 1;
  // The row count is days*86400/slotSec, for example 90 days of 30-s files give 259200.
  std::printf("archive: %d days of %d-s files (%lld ledger rows)\n\n", days, kSlotSec,
              qint64(days) * 86400 / kSlotSec);

  webbench::Service service(dir.path(), store);
  webbench::Client client(service.port());
  if (!client.ok()) return 1;
  // A fixed seed gives the same click moments on every run, so runs can be compared.
  QRandomGenerator random(27);
  std::vector<qint64> moments;
  // Moments fall in [from, to − 10 s), so each click has at least 10 s of archive after it.
  for (int i = 0; i < clicks; ++i)
    moments.push_back(from.toMSecsSinceEpoch() +
                      qint64(random.bounded(double(from.msecsTo(to) - 10'000))));

  // The service: plan, then pictures, as the page asks.
  std::vector<double> service_ms, reference_ms;
  for (size_t i = 0; i < moments.size(); ++i) {
    const QList<QPair<QString, QString>> params{
        {QStringLiteral("estacao"), QStringLiteral("estacao")},
        {QStringLiteral("inicio"), QString::number(moments[i])}};
    double planMs = 0;
    // Only the plan request's time is kept; its body is discarded.
    client.get(webbench::query(QStringLiteral("/api/trecho"), params), nullptr, &planMs);
    const double streamMs =
        client.firstFragmentMs(webbench::query(QStringLiteral("/api/video"), params));
    // The click's time is the two requests one after the other, as the page makes them.
    service_ms.push_back(planMs + streamMs);
    // Only the first ten clicks get the ffmpeg reference, since each one starts a separate
    // process.
    if (i < 10) {
      // Every slot is the same file, so the seek into it is the moment's distance from `from`
      // modulo one slot: a moment 95 250 ms after `from` gives 95250 % 30000 = 5250 ms, so 5.250
      // s.
      const double offset =
          double((moments[i] - from.toMSecsSinceEpoch()) % (kSlotSec * 1000)) / 1000.0;
      reference_ms.push_back(ffmpegFirstFragmentMs(file, offset));
    }
  }
  line("service, click to first fragment", service_ms, 1500);
  line("ffmpeg command line, start to first fragment", reference_ms, 0);
  std::printf("%-46s %7.2f\n\n", "ratio (medians)", median(service_ms) / median(reference_ms));

  // A browser on the real page.
  QJsonArray list;
  for (qint64 m : moments) list.append(m);
  // The job the script reads: the page's address on this service's port, the login password, a
  // profile folder inside the temporary folder, and the click moments.
  const QJsonObject job{
      {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/").arg(service.port())},
      {QStringLiteral("password"), webbench::kPassword},
      {QStringLiteral("profile"), dir.filePath(QStringLiteral("perfil"))},
      {QStringLiteral("moments"), list}};
  QFile jobFile(dir.filePath(QStringLiteral("job.json")));
  jobFile.open(QIODevice::WriteOnly);
  jobFile.write(QJsonDocument(job).toJson());
  jobFile.close();
  QProcess browser;
  browser.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(QUORVI_FIRST_PICTURE_SCRIPT), jobFile.fileName()});
  // Waits at most 600000 ms, ten minutes, for the browser script to finish.
  browser.waitForFinished(600000);
  // The script's whole standard output is read as a single JSON object; a reply with an "error"
  // key stops the bench.
  const QJsonObject r = QJsonDocument::fromJson(browser.readAllStandardOutput()).object();
  if (r.contains(QStringLiteral("error"))) {
    std::printf("browser: %s\n", qPrintable(r.value(QStringLiteral("error")).toString()));
    return 1;
  }
  std::vector<double> browser_ms;
  const QJsonArray times = r.value(QStringLiteral("ms")).toArray();
  // Starts at index 1: the first click is reported on its own line because it includes the start
  // of a fresh browser.
  for (int i = 1; i < times.size(); ++i) browser_ms.push_back(times[i].toDouble());
  std::printf("%-46s %7.0f ms (a fresh headless Chromium starts its media and sound services)\n",
              "browser, first click", times.isEmpty() ? -1 : times[0].toDouble());
  line("browser, click to the picture moving", browser_ms, 1500);
  return 0;
}
