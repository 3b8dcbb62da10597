#include "media_widgets/DisplayWidgets.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace quorvi::media {

QRect centredRect(const QRect& box, QSize image) {
  return QRect(QPoint(box.x() + (box.width() - image.width()) / 2,
                      box.y() + (box.height() - image.height()) / 2),
               image);
}

void paintCentred(QWidget* w, const QRect& dirty, const QImage& image, const QColor& background) {
  QPainter p(w);
  const QRect picture = image.isNull() ? QRect() : centredRect(w->rect(), image.size());
  // Only the border around the picture is background; the picture covers the rest.
  for (const QRect& r : QRegion(dirty) - picture) p.fillRect(r, background);
  if (picture.intersects(dirty)) p.drawImage(picture.topLeft(), image);
}

void updatePicture(QWidget* w, QSize before, QSize after) {
  // A picture of the same size covers the same pixels: the border around it stays as drawn.
  if (before == after && !after.isEmpty())
    w->update(centredRect(w->rect(), after));
  else
    w->update();
}

namespace {
constexpr int kSegments = 24;
constexpr float kFloorDb = -48.f;
constexpr int kNeedleSteps = 2000;  // finer than a pixel of the largest needle's swing
}  // namespace

int VuMeterWidget::litSegments(float level) {
  if (level <= 0.f) return 0;
  const float db = 20.f * std::log10(level);
  return int(std::lround(std::clamp((db - kFloorDb) / -kFloorDb, 0.f, 1.f) * kSegments));
}

VuMeterWidget::VuMeterWidget(QWidget* target, std::function<float()> level, Style style)
    : QWidget(target), level_(std::move(level)), style_(style) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(target->rect());
  target->installEventFilter(this);
  connect(&timer_, &QTimer::timeout, this, &VuMeterWidget::tick);
  timer_.setInterval(40);
  show();
}

// The meter reads the level only while it is on screen: a meter on a hidden tab wakes nobody.
void VuMeterWidget::showEvent(QShowEvent*) { timer_.start(); }
void VuMeterWidget::hideEvent(QHideEvent*) { timer_.stop(); }

void VuMeterWidget::setStyle(Style style) {
  style_ = style;
  drawn_ = {};
  update();
}

bool VuMeterWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void VuMeterWidget::tick() {
  const float now = level_ ? level_() : 0.f;
  // Bars: fast attack, slow release, and a peak mark that lingers a second.
  shown_ = std::max(now, shown_ * 0.85f);
  if (now >= peak_ || ++peakAge_ > 25) {
    peak_ = now;
    peakAge_ = 0;
  }
  // Needle: a damped swing that takes about 300 ms to settle, like a VU meter's.
  needle_ += (std::clamp(now, 0.f, 1.f) - needle_) * 0.35f;
  // Repainted only when what it shows moves: a steady level costs nothing.
  const Shown shown = style_ == Style::Analog
                          ? Shown{-1, -1, int(std::lround(needle_ * kNeedleSteps))}
                          : Shown{litSegments(shown_), litSegments(peak_) - 1, -1};
  if (shown == drawn_) return;
  drawn_ = shown;
  update();
}

void VuMeterWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (style_ == Style::Analog)
    paintAnalog(p);
  else
    paintBargraph(p);
}

void VuMeterWidget::paintBargraph(QPainter& p) {
  p.fillRect(rect(), Qt::black);
  const int lit = litSegments(shown_);
  const int peakSeg = litSegments(peak_) - 1;
  const bool vertical = height() >= width();
  const int length = vertical ? height() : width();
  const double seg = double(length) / kSegments;
  for (int i = 0; i < kSegments; ++i) {
    const QColor on = i >= kSegments - 3 ? Qt::red : i >= kSegments - 8 ? Qt::yellow : Qt::green;
    const QColor color = (i < lit || i == peakSeg) ? on : on.darker(400);
    const int a = int(i * seg) + 1, b = int((i + 1) * seg) - 1;
    const QRect r = vertical ? QRect(2, height() - b, width() - 4, std::max(1, b - a))
                             : QRect(a, 2, std::max(1, b - a), height() - 4);
    p.fillRect(r, color);
  }
}

void VuMeterWidget::paintAnalog(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(238, 226, 186));
  // The needle pivots just below the face and swings through 90 degrees.
  const QPointF pivot(width() / 2.0, height() - 2.0);
  const double radius =
      std::max(4.0, std::min(height() - 6.0, (width() / 2.0 - 3.0) / std::cos(M_PI / 4)));
  auto pointAt = [&](double fraction, double r) {
    const double angle = M_PI * (0.75 - 0.5 * fraction);  // 135 degrees (left) to 45 (right)
    return QPointF(pivot.x() + r * std::cos(angle), pivot.y() - r * std::sin(angle));
  };
  auto fractionOfVu = [](double vu) { return std::pow(10.0, (vu - 3.0) / 20.0); };
  // Scale: the red zone from 0 to +3 VU, ticks at the usual marks.
  const QRectF arcBox(pivot.x() - radius, pivot.y() - radius, 2 * radius, 2 * radius);
  const double zeroDeg = 135.0 - 90.0 * fractionOfVu(0);
  p.setPen(QPen(QColor(200, 30, 30), std::max(2.0, radius / 10)));
  p.drawArc(arcBox, int(45 * 16), int((zeroDeg - 45) * 16));
  p.setPen(QPen(Qt::black, 1));
  p.drawArc(arcBox, int(45 * 16), int(90 * 16));
  for (double vu : {-20.0, -10.0, -7.0, -5.0, -3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 3.0}) {
    const double f = fractionOfVu(vu);
    const double inner = radius * (vu == 0.0 || vu == -20.0 || vu == 3.0 ? 0.78 : 0.88);
    p.setPen(QPen(vu > 0 ? QColor(200, 30, 30) : Qt::black, 1));
    p.drawLine(pointAt(f, inner), pointAt(f, radius));
  }
  QFont font = p.font();
  font.setPixelSize(std::max(6, int(radius / 4)));
  p.setFont(font);
  p.setPen(Qt::black);
  const QRectF label(pivot.x() - radius / 2, pivot.y() - radius * 0.55, radius, radius / 3);
  p.drawText(label, Qt::AlignCenter, QStringLiteral("VU"));
  // The needle.
  p.setPen(QPen(QColor(20, 20, 20), 1.5));
  p.drawLine(pivot, pointAt(std::clamp(double(needle_), 0.0, 1.0), radius * 1.02));
  p.setBrush(QColor(20, 20, 20));
  p.drawEllipse(pivot, 2.5, 2.5);
}

FullScreenView::FullScreenView() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::BlankCursor);
}

void FullScreenView::setImage(const QImage& image) {
  const QSize before = image_.size();
  image_ = image;
  updatePicture(this, before, image_.size());
}

void FullScreenView::paintEvent(QPaintEvent* event) {
  paintCentred(this, event->rect(), image_, Qt::black);
}

void FullScreenView::resizeEvent(QResizeEvent*) { emit boxChanged(); }

}  // namespace quorvi::media
