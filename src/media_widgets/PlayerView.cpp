/*
 * A widget that paints one image, fitted with its aspect ratio kept and centred on a plain
 * background. As a child it follows its host's size through an event filter. As a top-level
 * frameless window it takes keyboard focus and emits leaveRequested on Esc or a double-click. Each
 * resize emits sizeChanged so that its owner can have pictures converted to the new size.
 */
#include "media_widgets/PlayerView.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>

namespace quorvi::media {

PlayerView::PlayerView(QWidget* host)
    : QWidget(host, host ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint),
      background_(host ? QColor(Qt::lightGray) : QColor(Qt::black)) {
  // paintEvent fills every dirty pixel itself, so Qt does not need to clear the area first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (host) {
    setGeometry(host->rect());
    host->installEventFilter(this);
    show();
  } else {
    setFocusPolicy(Qt::StrongFocus);
  }
}

void PlayerView::setImage(const QImage& image) {
  const QRect before = pictureRect();
  image_ = image;
  const QRect after = pictureRect();
  // The same place on screen: the background around it stays as drawn.
  if (after == before && !after.isEmpty())
    update(after);
  else
    update();
}

QRect PlayerView::pictureRect() const {
  if (image_.isNull()) return {};
  // Example: a 640x480 image in a 1920x1080 view fits as 1440x1080 and is centred at x = 240.
  QRect box(QPoint(0, 0), image_.size().scaled(size(), Qt::KeepAspectRatio));
  box.moveCenter(rect().center());
  return box;
}

void PlayerView::setBackground(const QColor& color) {
  background_ = color;
  update();
}

bool PlayerView::eventFilter(QObject* watched, QEvent* event) {
  // Returning false lets the host handle its own resize as well.
  if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void PlayerView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // The picture was scaled for this size already; a stale one is scaled here until the next.
  const QRect box = pictureRect();
  for (const QRect& r : QRegion(event->rect()) - box) p.fillRect(r, background_);
  if (!box.intersects(event->rect())) return;
  // A picture already at the box's size is copied unscaled, and any other picture is scaled into
  // the box.
  if (box.size() == image_.size())
    p.drawImage(box.topLeft(), image_);
  else
    p.drawImage(box, image_);
}

void PlayerView::resizeEvent(QResizeEvent*) { emit sizeChanged(size()); }

void PlayerView::keyPressEvent(QKeyEvent* event) {
  // Only the full-screen window, which has no parent, reacts to Esc.
  if (!parent() && event->key() == Qt::Key_Escape)
    emit leaveRequested();
  else
    QWidget::keyPressEvent(event);
}

void PlayerView::mouseDoubleClickEvent(QMouseEvent*) {
  if (!parent()) emit leaveRequested();
}

}  // namespace quorvi::media
