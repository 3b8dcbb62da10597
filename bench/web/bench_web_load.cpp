// Five viewers watching different moments of the archive at once, while a station records the
// test device beside them (720x480 WMV2 at 2 Mbit/s, 10-s files): the CPU of the real quorvi-web
// program (a child process) as a share of the machine, and the pictures the recorder lost.
// Beside it, the reference: five ffmpeg command lines making the same five streams (libx264
// veryfast, AAC, fragmented MP4) at real time, beside the same recording.
// Target: the viewers take at most half of the machine, and the recorder loses no picture.
//
//   bench_web_load [seconds=60] [viewers=5]
#include <QGuiApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "core/inifile.h"
#include "media/FfmpegPtr.h"
#include "webbench.h"
#include "webkit.h"

using namespace quorvi;

namespace {

// The length of the archive's one recording, and of each slot that the built ledger names it by.
constexpr int kSlotSec = 30;

struct Phase {
  double cpuSeconds = 0, wallSeconds = 0;
  qint64 framesIn = 0, framesEncoded = 0, framesDropped = 0;
  qint64 bytes = 0;
};

// Of the machine over the viewing time asked (a command line late to start runs longer).
double share(const Phase& p, int seconds) {
  // CPU seconds over the asked seconds times the core count. For example, 120 CPU s over 60 s on 8
  // cores gives 25 %. The wall time is not used, so a late start counts against the share.
  return 100.0 * p.cpuSeconds / (double(seconds) * double(QThread::idealThreadCount()));
}

void report(const char* what, const Phase& p, int seconds) {
  std::printf(
      "%-28s CPU %6.1f s for %d s of viewing (done in %.1f s) = %5.1f %% of the machine "
      "(%d cores); recorder: %lld pictures in, %lld written, %lld lost\n",
      what, p.cpuSeconds, seconds, p.wallSeconds, share(p, seconds), QThread::idealThreadCount(),
      p.framesIn, p.framesEncoded, p.framesDropped);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  av_log_set_level(AV_LOG_ERROR);
  const QStringList args = app.arguments();
  const int seconds = args.size() > 1 ? args[1].toInt() : 60;
  const int viewers = args.size() > 2 ? args[2].toInt() : 5;

  // The archive: one real recording named by two days of ledger rows.
  QTemporaryDir dir;
  const QString archive = dir.filePath(QStringLiteral("arquivo"));
  QDir().mkpath(archive);
  // Listening on port 0 gets a free port from the system. The probe is then closed so quorvi-web
  // can bind it through system.ini.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  const int port = probe.serverPort();
  probe.close();
  {
    IniFile ini(archive + QStringLiteral("/system.ini"));
    ini.WriteString(QStringLiteral("CATALOGO"), QStringLiteral("estacao"),
                    QStringLiteral("arquivo"));
    ini.WriteString(QStringLiteral("WEB"), QStringLiteral("porta"), QString::number(port));
  }
  const CatalogStore store =
      CatalogStore::sqlite(archive + QStringLiteral("/data.db"), QStringLiteral("arquivo"));
  const webkit::Recorder::Format format{720, 480, 2'000'000, kSlotSec};
  QString error;
  QString file;
  {
    webkit::Recorder first(archive, store, QStringLiteral("ARQUIVO"));
    first.setFormat(format);
    std::printf("bench_web_load: recording %d s of 720x480 for the archive...\n", kSlotSec);
    std::fflush(stdout);
    // The recording asks for kSlotSec×1000+500 = 30,500 ms, and both record and finish must
    // succeed before the file is used.
    if (!first.record(kSlotSec * 1000 + 500, 0, {}, &error) || !first.finish(&error)) {
      std::printf("recording failed: %s\n", qPrintable(error));
      return 1;
    }
    // This one file is what buildArchive names for every slot and what the ffmpeg lists repeat.
    file = first.files.first().path;
  }
  QDateTime from, to;
  if (!webbench::buildArchive(store, 2, kSlotSec, file, &from, &to)) return 1;

  // The real program, as installed, with its first administrator.
  QProcess make;
  // The password is written followed by a newline, then the write channel is closed, so the
  // command sees the end of its input.
  make.start(QStringLiteral(QUORVI_WEB_BINARY),
             {QStringLiteral("--pasta"), archive, QStringLiteral("--criar-admin"),
              QStringLiteral("medida")});
  make.write(webbench::kPassword.toUtf8() + '\n');
  make.closeWriteChannel();
  make.waitForFinished();
  QProcess web;
  web.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  web.start(QStringLiteral(QUORVI_WEB_BINARY), {QStringLiteral("--pasta"), archive});
  bool up = false;
  // Up to 100 tries, each a 100-ms connect plus a 50-ms pause, so about 15 s at most before giving
  // up.
  for (int i = 0; i < 100 && !up; ++i) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    up = s.waitForConnected(100);
    if (!up) QThread::msleep(50);
  }
  webbench::Client client(port);
  if (!up || !client.ok()) {
    std::printf("quorvi-web did not start\n");
    return 1;
  }

  // Different moments, hours apart.
  std::vector<QString> paths;
  std::vector<double> offsets;
  for (int v = 0; v < viewers; ++v) {
    // Viewer v starts v×7 h plus v×4,321 ms after the archive's start. For example, v=2 gives 14 h
    // 8.642 s.
    const qint64 moment = from.toMSecsSinceEpoch() + qint64(v) * 7 * 3600 * 1000 + v * 4321;
    paths.push_back(webbench::query(QStringLiteral("/api/video"),
                                    {{QStringLiteral("estacao"), QStringLiteral("arquivo")},
                                     {QStringLiteral("inicio"), QString::number(moment)}}));
    // 7 h is a whole number of 30-s slots, so the offset into the file is v×4.321 s while that
    // stays under 30 s. For example, v=2: 50,408,642 mod 30,000 gives 8.642 s.
    offsets.push_back(double((moment - from.toMSecsSinceEpoch()) % (kSlotSec * 1000)) / 1000.0);
  }

  const QString stationDir = dir.filePath(QStringLiteral("estacao"));
  QDir().mkpath(stationDir);
  // A second recorder with its own folder and catalog writes 10-s files during each phase. Its
  // frame counters give the pictures in, written and lost.
  webkit::Recorder station(
      stationDir,
      CatalogStore::sqlite(stationDir + QStringLiteral("/data.db"), QStringLiteral("estacao")),
      QStringLiteral("ESTACAO"));
  station.setFormat({720, 480, 2'000'000, 10});

  // Records for the viewing time plus 3 s and passes viewersRun to record. The recorder's counters
  // are copied after record returns.
  auto phase = [&](const std::function<void(Phase&)>& viewersRun) {
    Phase p;
    if (!station.record(
            seconds * 1000 + 3000, 0, [&] { viewersRun(p); }, &error))
      std::printf("recording failed: %s\n", qPrintable(error));
    p.framesIn = station.framesIn;
    p.framesEncoded = station.framesEncoded;
    p.framesDropped = station.framesDropped;
    return p;
  };

  std::printf("%d viewers for %d s beside a recording station\n\n", viewers, seconds);
  const Phase service = phase([&](Phase& p) {
    // Only the quorvi-web child's CPU is read, by its process id, around the viewing.
    const double cpu0 = processCpuSeconds(web.processId());
    QElapsedTimer t;
    t.start();
    std::vector<std::thread> threads;
    std::vector<qint64> bytes(size_t(viewers), 0);
    for (int v = 0; v < viewers; ++v)
      threads.emplace_back(
          [&, v] { bytes[size_t(v)] = client.watch(paths[size_t(v)], seconds * 1000); });
    for (std::thread& th : threads) th.join();
    p.cpuSeconds = processCpuSeconds(web.processId()) - cpu0;
    p.wallSeconds = double(t.elapsed()) / 1000;
    for (qint64 b : bytes) p.bytes += b;
  });
  report("quorvi-web:", service, seconds);

  const Phase reference = phase([&](Phase& p) {
    // RUSAGE_CHILDREN grows only as children are waited for, which waitForFinished(-1) does for
    // every ffmpeg before the second reading.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer t;
    t.start();
    std::vector<std::unique_ptr<QProcess>> procs;
    for (int v = 0; v < viewers; ++v) {
      // The same file one after another from the viewer's moment on, as the archive names it.
      const QString list = dir.filePath(QStringLiteral("lista%1.txt").arg(v));
      QFile f(list);
      f.open(QIODevice::WriteOnly);
      // seconds/kSlotSec+3 copies cover the offset plus the asked time. For example, 60 s gives 5
      // entries of the 30-s file.
      for (int n = 0; n < seconds / kSlotSec + 3; ++n)
        f.write(QStringLiteral("file '%1'\n").arg(file).toUtf8());
      f.close();
      auto proc = std::make_unique<QProcess>();
      // -ss jumps to the viewer's offset, -re reads at real time, and -t stops after the asked
      // seconds. x264 runs on one thread, and the fragmented MP4 output is discarded.
      proc->start(QStringLiteral("ffmpeg"), {"-hide_banner",
                                             "-v",
                                             "error",
                                             "-y",
                                             "-ss",
                                             QString::number(offsets[size_t(v)], 'f', 3),
                                             "-re",
                                             "-f",
                                             "concat",
                                             "-safe",
                                             "0",
                                             "-i",
                                             list,
                                             "-t",
                                             QString::number(seconds),
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-tune",
                                             "zerolatency",
                                             "-threads",
                                             "1",
                                             "-g",
                                             "60",
                                             "-c:a",
                                             "aac",
                                             "-ar",
                                             "48000",
                                             "-f",
                                             "mp4",
                                             "-movflags",
                                             "frag_keyframe+empty_moov+default_base_moof",
                                             "-frag_duration",
                                             "500000",
                                             "/dev/null"});
      procs.push_back(std::move(proc));
    }
    for (auto& proc : procs) proc->waitForFinished(-1);
    p.cpuSeconds = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    p.wallSeconds = double(t.elapsed()) / 1000;
  });
  report("ffmpeg command lines:", reference, seconds);
  std::printf(
      "\n%-28s %5.2f (target: the viewers at most 50 %% of the machine%s)\n",
      "CPU ratio quorvi-web / ffmpeg", service.cpuSeconds / reference.cpuSeconds,
      share(service, seconds) <= 50 && service.framesDropped == 0 ? ", met" : ", ** not met **");
  std::printf("%-28s %.1f Mbit/s per viewer\n", "sent",
              double(service.bytes) * 8 / 1e6 / std::max(1.0, service.wallSeconds) / viewers);
  // The child is asked to end and given up to 10 s to exit before the benchmark returns.
  web.terminate();
  web.waitForFinished(10000);
  return 0;
}
