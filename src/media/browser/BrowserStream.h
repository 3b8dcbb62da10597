#pragma once

#include <QList>
#include <QString>
#include <atomic>
#include <cstddef>
#include <functional>

namespace quorvi::media {

// A stretch of one recorded file to play in a browser.
struct BrowserPiece {
  QString path;
  double fromSec = 0;    // from the file's first picture
  double lengthSec = 0;  // how long it plays; the stream's clock moves on by exactly this
};

struct BrowserStreamOptions {
  // How far the stream may run ahead of real time: a viewer gets a few seconds at once, then
  // pictures as fast as they play, so an idle tab costs nothing once its buffer is full.
  int leadMs = 8000;
  int gopFrames = 60;
  int crf = 23;
  int threads = 1;  // per viewer: several viewers share the machine's cores
  QString preset = QStringLiteral("veryfast");
  int liveTimeoutMs = 5000;  // a live source that says nothing for this long has ended
};

// What a stream sent.
struct BrowserStreamReport {
  bool videoCopied = false, audioCopied = false;  // remuxed rather than transcoded
  int piecesDone = 0;
  int piecesSkipped = 0;  // files that could not be read: their time passes in silence
  qint64 videoFrames = 0;
  double mediaSec = 0;
  qint64 bytes = 0;
  double firstBytesMs = -1;  // from the start of the run to the first picture handed to the sink
  // Why the stream ended before its last piece (format change, the viewer left); empty when
  // it played to its end.
  QString stoppedBecause;
};

// Turns recordings into what a browser plays: one fragmented MP4 (H.264 + AAC) written to a
// sink as it is made, from any moment, across files, the stream's clock running on without the
// gaps between pieces. H.264 recordings are remuxed (video copied); everything else (WMV2,
// MPEG-4 Part 2, WMA2, PCM) is transcoded with libx264 and FFmpeg's AAC encoder.
class BrowserStream {
 public:
  // Gets the stream's bytes in order; false when the viewer is gone.
  using Sink = std::function<bool(const char* data, size_t size)>;

  explicit BrowserStream(BrowserStreamOptions options = {});

  // Plays the pieces in order. False with *error (Portuguese) when nothing could be played;
  // true otherwise, also when the viewer left or cancel was set (see report()).
  bool playPieces(const QList<BrowserPiece>& pieces, const Sink& sink,
                  const std::atomic<bool>& cancel, QString* error);
  // Relays a live source (a recorder's direct stream, http://host:port/) until it ends, the
  // viewer leaves or cancel is set.
  bool playLive(const QString& url, const Sink& sink, const std::atomic<bool>& cancel,
                QString* error);

  const BrowserStreamReport& report() const { return report_; }

  // Where a stream of this file starting at fromSec really begins: fromSec when the picture is
  // transcoded, the keyframe at or before it when it is remuxed.
  static double actualStart(const QString& path, double fromSec);
  // Whether the file's picture would be remuxed (H.264 with its parameters in the header).
  static bool remuxable(const QString& path);

 private:
  BrowserStreamOptions options_;
  BrowserStreamReport report_;
};

}  // namespace quorvi::media
