#pragma once

// Transport-stream files read back with libavformat, packet by packet, and the senders the tests
// start: the ffmpeg command line making a test programme.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

namespace tstest {

struct ReadPacket {
  int pid = 0;
  QString kind;              // "video", "audio", ...
  int64_t pts = 0, dts = 0;  // 90 kHz, as in the stream
  bool key = false;
  QByteArray digest;  // of the payload
};

struct ReadFile {
  bool opened = false;
  QVector<ReadPacket> packets;
  QStringList streams;  // "0x0100 video h264", in PID order
  int serviceId = 0;
  QString serviceName;
  QVector<ReadPacket> of(const QString& kind, int pid = -1) const;
};

ReadFile readTs(const QString& path);

// An ffmpeg test programme: 320x240 pictures at 25 per second (H.264, a key frame every
// `gop` pictures), two sound tracks (AAC, Portuguese and English), PIDs 0x100.., sent paced to
// real time to every target (an address or a file) as MPEG-TS with that service id and name.
// muxOptions go to each target's muxer ("muxrate=4000000:pat_period=0.02").
QStringList senderArgs(int seconds, int gop, const QStringList& targets, int serviceId = 7,
                       const QString& serviceName = QStringLiteral("Canal Teste"),
                       const QString& muxOptions = {});

}  // namespace tstest
