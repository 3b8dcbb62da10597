/*
 * Draws the text stamp by rendering the current text once into an 8-bit coverage mask and then
 * only blending that mask into each picture. setText bumps a generation counter under m_, and
 * currentMask re-renders a cache only when its generation or pixel size no longer matches.
 * drawOnFrame blends yellow into the luma and chroma planes of a 4:2:0 picture, averaging each 2×2
 * block of coverage for the chroma. drawOnImage blends yellow into 32-bit RGB at a text size
 * scaled from the reference height. Each drawing path has its own mask cache, guarded by its own
 * mutex.
 */
#include "media/overlay/TextOverlay.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace quorvi::media {
namespace {

struct Yuv {
  int y, u, v;
};
// Pure yellow in the two ranges a 4:2:0 encoder picture may use.
constexpr Yuv kYellowLimited{210, 16, 146};
constexpr Yuv kYellowFull{226, 1, 149};

// Moves base toward target by alpha/255, with rounding: base 100, target 210 and alpha 128 give
// 100 + (110·128 + 127)/255 = 100 + 55 = 155.
inline uint8_t mix(int base, int target, int alpha) {
  return uint8_t(base + ((target - base) * alpha + 127) / 255);
}

// Draws the text in white on a transparent canvas with its baseline one ascent below the top, then
// keeps only the alpha channel as coverage.
QImage renderMask(const QString& text, int pixelSize) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixelSize);
  font.setStyleHint(QFont::SansSerif);
  const QFontMetrics metrics(font);
  // Adds one column for the last glyph's overhang, and keeps both sides at least 1 so the image is
  // valid even when the text measures nothing.
  const int width = std::max(1, metrics.horizontalAdvance(text) + 1);
  QImage canvas(width, std::max(1, metrics.height()), QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter p(&canvas);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(0, metrics.ascent(), text);
  }
  return canvas.convertToFormat(QImage::Format_Alpha8);
}

}  // namespace

// Scales linearly with a floor of 11 px: 576 lines give round(26.4) = 26, and 120 lines give 5.5,
// which is raised to 11.
int TextOverlay::pixelSizeFor(int pictureHeight) {
  return std::max(11, int(std::lround(11.0 * pictureHeight / 240.0)));
}

void TextOverlay::setText(const QString& text) {
  std::lock_guard lk(m_);
  // When the text is unchanged the generation stays the same, so setting the text on every frame
  // does not force a re-render.
  if (text == text_) return;
  text_ = text;
  ++generation_;
}

void TextOverlay::setEnabled(bool enabled) {
  std::lock_guard lk(m_);
  enabled_ = enabled;
}

bool TextOverlay::enabled() const {
  std::lock_guard lk(m_);
  return enabled_;
}

void TextOverlay::setReferenceHeight(int height) {
  std::lock_guard lk(m_);
  // Heights of zero or less are ignored, which keeps the divisor in drawOnImage positive.
  if (height > 0) referenceHeight_ = height;
}

// The text and generation are read under m_, but rendering happens outside it, so setText is never
// blocked by font work. The caller's own mutex protects the cache.
bool TextOverlay::currentMask(Mask& cache, int pixelSize) {
  QString text;
  uint64_t generation;
  {
    std::lock_guard lk(m_);
    if (!enabled_ || text_.isEmpty()) return false;
    // The cache starts at generation UINT64_MAX and pixel size 0, so the first call always
    // renders.
    if (cache.generation == generation_ && cache.pixelSize == pixelSize)
      return !cache.alpha.isNull();
    text = text_;
    generation = generation_;
  }
  cache.alpha = renderMask(text, pixelSize);
  cache.generation = generation;
  cache.pixelSize = pixelSize;
  return !cache.alpha.isNull();
}

void TextOverlay::drawOnFrame(AVFrame* frame) {
  const auto format = AVPixelFormat(frame->format);
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) return;
  std::lock_guard lk(frameMaskMutex_);
  // The mask size follows the frame height, so a new picture height re-renders the mask.
  if (!currentMask(frameMask_, pixelSizeFor(frame->height))) return;
  // If a writable copy of a shared buffer cannot be made, the frame is left untouched.
  if (av_frame_make_writable(frame) < 0) return;
  const QImage& mask = frameMask_.alpha;
  const Yuv yellow = format == AV_PIX_FMT_YUVJ420P ? kYellowFull : kYellowLimited;
  // Both sides are rounded down to even numbers so that each chroma sample covers a full 2×2 block
  // of mask: a mask 101 wide gives 100 luma columns and 50 chroma columns.
  const int w = std::min(mask.width(), frame->width) & ~1;
  const int h = std::min(mask.height(), frame->height) & ~1;
  for (int y = 0; y < h; ++y) {
    const uchar* a = mask.constScanLine(y);
    uint8_t* luma = frame->data[0] + ptrdiff_t(y) * frame->linesize[0];
    for (int x = 0; x < w; ++x)
      if (a[x]) luma[x] = mix(luma[x], yellow.y, a[x]);
  }
  for (int cy = 0; cy < h / 2; ++cy) {
    const uchar* a0 = mask.constScanLine(2 * cy);
    const uchar* a1 = mask.constScanLine(2 * cy + 1);
    uint8_t* u = frame->data[1] + ptrdiff_t(cy) * frame->linesize[1];
    uint8_t* v = frame->data[2] + ptrdiff_t(cy) * frame->linesize[2];
    for (int cx = 0; cx < w / 2; ++cx) {
      // The rounded mean of the four coverages: 255, 255, 0 and 0 give (510 + 2)/4 = 128.
      const int alpha = (a0[2 * cx] + a0[2 * cx + 1] + a1[2 * cx] + a1[2 * cx + 1] + 2) / 4;
      if (!alpha) continue;
      u[cx] = mix(u[cx], yellow.u, alpha);
      v[cx] = mix(v[cx], yellow.v, alpha);
    }
  }
}

void TextOverlay::drawOnImage(QImage& image) {
  if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32) return;
  int reference;
  {
    std::lock_guard lk(m_);
    if (!enabled_) return;
    reference = referenceHeight_;
  }
  // The same share of the picture as in the recording, so the preview shows what is recorded.
  const int pixelSize =
      std::max(6, int(std::lround(double(pixelSizeFor(reference)) * image.height() / reference)));
  // The preview size above scales the recorded size by preview height over reference height, with
  // a minimum of 6. A reference of 576 (26 px) and a preview of 288 lines give 13.
  std::lock_guard lk(imageMaskMutex_);
  if (!currentMask(imageMask_, pixelSize)) return;
  const QImage& mask = imageMask_.alpha;
  // No rounding to even is needed here, because every RGB pixel has its own colour.
  const int w = std::min(mask.width(), image.width());
  const int h = std::min(mask.height(), image.height());
  for (int y = 0; y < h; ++y) {
    const uchar* a = mask.constScanLine(y);
    auto* px = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      if (!a[x]) continue;
      const QRgb c = px[x];
      // Red and green move toward 255 and blue toward 0, which gives yellow; the pixel's alpha is
      // kept.
      px[x] = qRgba(mix(qRed(c), 255, a[x]), mix(qGreen(c), 255, a[x]), mix(qBlue(c), 0, a[x]),
                    qAlpha(c));
    }
  }
}

}  // namespace quorvi::media
