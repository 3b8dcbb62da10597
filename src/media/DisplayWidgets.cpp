/*
 * Draws the level meter and the full-screen picture. VuMeterWidget is a child laid over its target
 * widget. It follows the target's resizes through an event filter, polls the level callback every
 * 40 ms and paints 24 segments. FullScreenView keeps the latest image and paints it centred on
 * black, and signals each resize through boxChanged.
 */
#include "media/DisplayWidgets.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

namespace quorvi::media {

void paintCentred(QWidget* w, const QImage& image, const QColor& background) {
  QPainter p(w);
  p.fillRect(w->rect(), background);
  if (image.isNull()) return;
  // The image is not scaled. One larger than the widget gets a negative offset and is cropped
  // equally on both sides.
  const QPoint at((w->width() - image.width()) / 2, (w->height() - image.height()) / 2);
  p.drawImage(at, image);
}

VuMeterWidget::VuMeterWidget(QWidget* target, std::function<float()> level)
    : QWidget(target), level_(std::move(level)) {
  // Mouse events pass through the meter to the target beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(target->rect());
  target->installEventFilter(this);
  connect(&timer_, &QTimer::timeout, this, &VuMeterWidget::tick);
  timer_.start(40);
  show();
}

bool VuMeterWidget::eventFilter(QObject* watched, QEvent* event) {
  // Returns false so the target still handles its own resize.
  if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void VuMeterWidget::tick() {
  const float now = level_ ? level_() : 0.f;
  // Fast attack, slow release, and a peak mark that lingers a second.
  shown_ = std::max(now, shown_ * 0.85f);
  // A new high replaces the peak at once. Otherwise the peak is held for 26 ticks (about 1 s) and
  // then drops to the current level.
  if (now >= peak_ || ++peakAge_ > 25) {
    peak_ = now;
    peakAge_ = 0;
  }
  update();
}

void VuMeterWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  constexpr int kSegments = 24;
  constexpr float kFloorDb = -48.f;
  // Converts amplitude to a fill fraction over -48..0 dB. A level of 0.1 is -20 dB, giving
  // (-20+48)/48 ≈ 0.583, and lround(0.583*24) = 14 lit segments.
  auto toFill = [](float level) {
    if (level <= 0.f) return 0.f;
    const float db = 20.f * std::log10(level);
    return std::clamp((db - kFloorDb) / -kFloorDb, 0.f, 1.f);
  };
  const int lit = int(std::lround(toFill(shown_) * kSegments));
  // Turns a segment count into an index. A peak below the floor gives -1, which matches no
  // segment, so no peak mark is drawn.
  const int peakSeg = int(std::lround(toFill(peak_) * kSegments)) - 1;
  const bool vertical = height() >= width();
  const int length = vertical ? height() : width();
  const double seg = double(length) / kSegments;
  for (int i = 0; i < kSegments; ++i) {
    // The top 3 segments are red, the 5 below them yellow, and the rest green.
    const QColor on = i >= kSegments - 3 ? Qt::red : i >= kSegments - 8 ? Qt::yellow : Qt::green;
    const QColor color = (i < lit || i == peakSeg) ? on : on.darker(400);
    // Trims a pixel from each end of the segment, which leaves gaps between segments.
    const int a = int(i * seg) + 1, b = int((i + 1) * seg) - 1;
    const QRect r = vertical ? QRect(2, height() - b, width() - 4, std::max(1, b - a))
                             : QRect(a, 2, std::max(1, b - a), height() - 4);
    p.fillRect(r, color);
  }
}

FullScreenView::FullScreenView() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::BlankCursor);
}

void FullScreenView::setImage(const QImage& image) {
  image_ = image;
  update();
}

void FullScreenView::paintEvent(QPaintEvent*) { paintCentred(this, image_, Qt::black); }

void FullScreenView::resizeEvent(QResizeEvent*) { emit boxChanged(); }

}  // namespace quorvi::media
