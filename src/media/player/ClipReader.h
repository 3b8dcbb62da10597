#pragma once

#include <QString>
#include <functional>

#include "media/FfmpegPtr.h"

namespace quorvi::media {

// Demuxes and decodes one clip for playback and export. Times are seconds counted from the
// clip's first video frame, whatever the container's own origin.
class ClipReader {
 public:
  enum class Item { Video, Audio, End };

  // withAudio: decode the first audio stream too (when there is one).
  bool open(const QString& path, bool withAudio, QString* error);
  void close();
  bool isOpen() const { return fmt_ != nullptr; }

  AVCodecContext* videoCodec() const { return vdec_.get(); }
  AVCodecContext* audioCodec() const { return adec_.get(); }
  AVStream* videoStream() const { return vst_; }
  AVStream* audioStream() const { return ast_; }
  double frameRate() const { return fps_; }
  // Length of the video: from the first frame to the end of the last one.
  double durationSec() const { return durationSec_; }
  // The length in 30 fps frames.
  qint64 frameCount30() const;

  // Puts the demuxer on a keyframe at or before t and empties the decoders.
  bool seekBefore(double t);
  // The next decoded frame of either stream; *t is its start time.
  Item next(AVFrame* frame, double* t);

  // Decodes forward to the video frame shown at t: the last one starting no later than half a
  // 30 fps frame after t (or the first frame when t lies before it). Audio decoded on the way
  // that ends after t goes to onAudio; *after receives the video frame that follows, if read.
  FramePtr seekExact(double t, double* shownAt,
                     const std::function<void(AVFrame*, double)>& onAudio, FramePtr* after,
                     double* afterAt);

 private:
  double timeOf(const AVFrame* f, const AVStream* st) const;
  double scanEnd(const QString& path) const;

  InputFormatPtr fmt_;
  CodecContextPtr vdec_, adec_;
  AVStream* vst_ = nullptr;
  AVStream* ast_ = nullptr;
  PacketPtr pkt_;
  double originSec_ = 0, fps_ = 30, durationSec_ = 0;
  bool eof_ = false, needKey_ = true, vPending_ = false, aPending_ = false;
};

}  // namespace quorvi::media
