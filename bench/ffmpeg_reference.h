#pragma once

#include <QDir>
#include <QSize>
#include <QStringList>

#include "media/CaptureSource.h"

// The ffmpeg command line's input: the test device's lavfi source paced to real time, for as long.
inline QStringList ffmpegSourceArgs(QSize size, int seconds) {
  quorvi::media::TestSourceConfig t;
  t.size = size;
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-re",
          "-f",
          "lavfi",
          "-i",
          quorvi::media::testVideoGraph(t),
          "-re",
          "-f",
          "lavfi",
          "-i",
          quorvi::media::testAudioGraph(t),
          "-t",
          QString::number(seconds)};
}

// The ffmpeg command line doing what the recorder does with the test device: the same source,
// the same codecs and bit rates, the same segment length.
inline QStringList ffmpegRecordingArgs(QSize size, int bitRate, int seconds, int segment,
                                       const QString& folder) {
  return ffmpegSourceArgs(size, seconds) +
         QStringList{"-c:v",
                     "wmv2",
                     "-b:v",
                     QString::number(bitRate),
                     "-g",
                     "60",
                     "-bf",
                     "0",
                     "-force_key_frames",
                     QStringLiteral("expr:gte(t,n_forced*%1)").arg(segment),
                     "-c:a",
                     "wmav2",
                     "-b:a",
                     "128k",
                     "-ar",
                     "48000",
                     "-ac",
                     "2",
                     "-f",
                     "segment",
                     "-segment_time",
                     QString::number(segment),
                     "-reset_timestamps",
                     "1",
                     "-segment_format",
                     "asf",
                     QDir(folder).filePath("ff%06d.asf")};
}

// The same source decoded and thrown away: the floor under anything that captures it.
inline QStringList ffmpegSourceOnlyArgs(QSize size, int seconds) {
  return ffmpegSourceArgs(size, seconds) + QStringList{"-f", "null", "-"};
}
