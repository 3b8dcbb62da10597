#pragma once

#include <QImage>
#include <QSize>
#include <array>

namespace quorvi::media {

// Pictures converted on an engine thread and handed to the GUI thread, reused once the GUI has
// let go of them, so converting a frame allocates nothing. Used by one thread at a time.
class ImagePool {
 public:
  // A picture of this size that nobody else holds; made anew only when the size changed or
  // every one is still held elsewhere.
  QImage& take(QSize size, QImage::Format format = QImage::Format_RGB32) {
    QImage* spare = nullptr;
    for (QImage& image : images_) {
      if (image.isNull()) {
        if (!spare) spare = &image;
      } else if (image.isDetached()) {
        if (image.size() == size && image.format() == format) return image;
        spare = &image;
      }
    }
    if (!spare) spare = &images_[next_++ % images_.size()];  // the holder keeps its copy
    *spare = QImage(size, format);
    return *spare;
  }
  void clear() { images_ = {}; }

 private:
  std::array<QImage, 3> images_;  // one written, one queued, one shown
  size_t next_ = 0;
};

}  // namespace quorvi::media
