#pragma once

// What the network benchmarks share: streams made once with ffmpeg (MPEG-2 pictures and MP2
// sound, as a broadcast headend sends them), senders paced to real time, and a network source
// with its events counted.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_common.h"
#include "eventsink.h"
#include "media/network/NetworkSource.h"
#include "tsinjector.h"

// A constant-rate transport stream of `programmes` programmes (each 720x576 pictures at 25 per
// second and a sound track), `seconds` long, into path; kept if it is already there.
inline bool makeStream(const QString& path, int programmes, int muxrate, int seconds) {
  if (QFile::exists(path)) return true;
  QStringList args{"-f", "lavfi",
                   "-i", "testsrc2=size=720x576:rate=25",
                   "-f", "lavfi",
                   "-i", "sine=frequency=1000:sample_rate=48000",
                   "-t", QString::number(seconds)};
  const int videoRate = std::max(500000, muxrate / programmes - 600000);
  for (int p = 0; p < programmes; ++p)
    args << "-map"
         << "0:v"
         << "-map"
         << "1:a";
  args << "-c:v"
       << "mpeg2video"
       << "-b:v" << QString::number(videoRate) << "-maxrate" << QString::number(videoRate)
       << "-bufsize" << QString::number(videoRate / 2) << "-g"
       << "12"
       << "-c:a"
       << "mp2"
       << "-b:a"
       << "192k";
  for (int p = 0; p < programmes; ++p)
    args << "-program"
         << QStringLiteral("program_num=%1:title=Programa %1:st=%2:st=%3")
                .arg(p + 1)
                .arg(2 * p)
                .arg(2 * p + 1);
  args << "-muxrate" << QString::number(muxrate) << "-f"
       << "mpegts" << path;
  return ffmpeg(args);
}

// Sends the stream again and again, paced to real time, to every UDP port (ffmpeg, copying: its
// counters run on across the loops).
inline QStringList loopSenderArgs(const QString& file, int programmes, int muxrate,
                                  const QList<int>& ports) {
  QStringList args{"-hide_banner", "-nostdin", "-v",   "error", "-re", "-stream_loop", "-1",
                   "-i",           file,       "-map", "0",     "-c",  "copy"};
  for (int p = 0; p < programmes; ++p)
    args << "-program"
         << QStringLiteral("program_num=%1:title=Programa %1:st=%2:st=%3")
                .arg(p + 1)
                .arg(2 * p)
                .arg(2 * p + 1);
  if (ports.size() == 1)  // the tee muxer would merge the programmes into one
    return args << "-muxrate" << QString::number(muxrate) << "-f"
                << "mpegts"
                << QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(ports.first());
  QStringList slaves;
  for (int port : ports)
    slaves << QStringLiteral("[f=mpegts:muxrate=%1]udp://127.0.0.1:%2?pkt_size=1316")
                  .arg(muxrate)
                  .arg(port);
  args << "-f"
       << "tee" << slaves.join(u'|');
  return args;
}

inline QString streamCache(const QString& name) {
  const QString dir = QDir::temp().filePath(QStringLiteral("quorvi-bench-rede"));
  QDir().mkpath(dir);
  return QDir(dir).filePath(name);
}

// A network source's policy for a benchmark: counter names, one folder.
inline quorvi::media::SegmentRecorder::PolicyFn benchPolicy(const QString& folder, int seconds) {
  return tstest::testPolicy(folder, seconds);
}
