#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace quorvi::media {

// A network source's address as the operator writes it, checked and turned into what FFmpeg
// opens:
//   udp://[source@]group:port[?options]   unicast or multicast; "source@" or ?sources= for a
//                                          source-specific multicast; udp://@:port listens on all
//   rtp://...                              the same, with RTP headers (MPEG-TS payload)
//   srt://host:port[?mode=caller|listener&passphrase=...&latency=ms]
//   rtsp://host[:port]/path                over TCP
//   http(s)://...                           MPEG-TS, or HLS when the path ends in .m3u8
struct NetworkAddress {
  enum class Scheme { Udp, Rtp, Srt, Rtsp, Http };
  Scheme scheme = Scheme::Udp;
  bool hls = false;
  bool listener = false;  // SRT listener: waits for the caller
  QString url;            // what FFmpeg opens (for RTP, the UDP port underneath)
  QMap<QString, QString> options;
  QString shown;  // the address for messages, without a passphrase

  static std::optional<NetworkAddress> parse(const QString& text, QString* error);
  bool transportStream() const { return scheme != Scheme::Rtsp && !hls; }
};

}  // namespace quorvi::media
