#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <mutex>

struct AVFrame;

namespace quorvi::media {

// The date stamp: yellow text at the picture's top-left corner, no shadow, no background box.
// The text is set from the GUI thread (every frame) and drawn on engine threads; it is rendered
// into an alpha mask only when it or the picture size changes (about once a second), and each
// frame only blends that mask, which costs a few thousand pixel operations.
class TextOverlay {
 public:
  void setText(const QString& text);
  void setEnabled(bool enabled);
  bool enabled() const;
  // Height of the recorded picture; the preview draws the text at the same share of its height.
  void setReferenceHeight(int height);

  // Into a planar YUV 4:2:0 encoder picture; made writable first if its buffer is shared.
  void drawOnFrame(AVFrame* frame);
  // Into an RGB32 preview picture.
  void drawOnImage(QImage& image);

  // Text height in pixels for a picture of this height: 8 points on a 240-line picture, scaled.
  static int pixelSizeFor(int pictureHeight);

 private:
  struct Mask {
    uint64_t generation = UINT64_MAX;
    int pixelSize = 0;
    QImage alpha;  // Format_Alpha8, the text's coverage
  };
  // A mask that matches the current text and size; empty when nothing is drawn.
  bool currentMask(Mask& cache, int pixelSize);

  mutable std::mutex m_;
  QString text_;
  bool enabled_ = false;
  uint64_t generation_ = 0;
  int referenceHeight_ = 240;

  std::mutex frameMaskMutex_, imageMaskMutex_;  // one engine thread at a time per cache
  Mask frameMask_, imageMask_;
};

}  // namespace quorvi::media
