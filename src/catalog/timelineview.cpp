/*
 * Shows one day's timeline through a visible window, viewFrom_ to viewTo_ in epoch milliseconds,
 * that setView keeps inside the day and at least a minute long; zoom, centerOn, showWholeDay and
 * the wheel all go through setView. timeAt and xOf convert between pixel columns and times across
 * that window. The mouse handlers use them to turn a press and release into either a clicked
 * moment or a selected range. Painting is handed to paintTimeline with the current marks, and
 * setPosition repaints only the narrow strips the marker leaves and lands on.
 */
#include "catalog/timelineview.h"

#include <QMouseEvent>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvi {

namespace {
// The shortest span setView allows.
constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kDayMs = 24 * 3'600'000LL;
}  // namespace

TimelineView::TimelineView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(false);
  setCursor(Qt::CrossCursor);
  setToolTip(QStringLiteral(
      "Clique: abre o clipe daquele momento. Arraste: marca o trecho. Roda do mouse: zoom "
      "(com Shift: desloca)."));
}

void TimelineView::setTimeline(std::shared_ptr<const Timeline> timeline, const QDate& day) {
  // The view goes back to the whole day only when the day changes, so reloading the same day's
  // timeline keeps the current zoom and pan.
  const bool sameDay = day == day_;
  timeline_ = std::move(timeline);
  day_ = day;
  if (!sameDay) showWholeDay();
  update();
}

// Local midnight of day_ in epoch ms; dayEnd is the next day's local midnight, so a day with a
// clock change is 23 or 25 hours long rather than kDayMs.
qint64 TimelineView::dayStart() const { return QDateTime(day_, QTime(0, 0)).toMSecsSinceEpoch(); }
qint64 TimelineView::dayEnd() const {
  return QDateTime(day_.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
}

void TimelineView::setView(qint64 from, qint64 to) {
  // Before any day is set there is nothing to clamp to, and the view stays as it was (0 to 0 at
  // first).
  if (!day_.isValid()) return;
  const qint64 lo = dayStart(), hi = dayEnd();
  // The span is clamped first, then the start: a requested 30 s span becomes 60 000 ms, and a
  // start of 23:59:30 is pulled back to 23:59 so that minute still ends at midnight.
  qint64 span = std::clamp<qint64>(to - from, kMinuteMs, hi - lo);
  from = std::clamp<qint64>(from, lo, hi - span);
  viewFrom_ = from;
  viewTo_ = from + span;
  update();
}

void TimelineView::zoom(double factor, std::optional<qint64> around) {
  // Without a place given, the moment shown by the marker when it is on screen: the zoom closes
  // in on what was just jumped to or is playing.
  const std::optional<qint64> marker = marks_.position;
  const bool markerShown = marker && *marker >= viewFrom_ && *marker < viewTo_;
  const qint64 centre = around.value_or(markerShown ? *marker : (viewFrom_ + viewTo_) / 2);
  const double span = double(viewTo_ - viewFrom_) * factor;
  // share is the centre's fraction of the old view and stays the same in the new one: with a view
  // of 10:00 to 12:00, centre 11:30 (share 0.75) and factor 0.5, the new one-hour span runs 10:45
  // to 11:45, then setView clamps it.
  const double share = double(centre - viewFrom_) / double(viewTo_ - viewFrom_);
  const qint64 from = centre - qint64(span * share);
  setView(from, from + qint64(span));
}

void TimelineView::showWholeDay() { setView(dayStart(), dayEnd()); }

void TimelineView::centerOn(qint64 ms) {
  const qint64 span = viewTo_ - viewFrom_;
  // span - span / 2 instead of span / 2 keeps an odd span's length exact.
  setView(ms - span / 2, ms + span - span / 2);
}

void TimelineView::setPosition(std::optional<qint64> ms) {
  if (marks_.position == ms) return;
  // Playing moves the marker a pixel every minute or so of a whole day: the view is repainted
  // only where and when the marker really moves, not for every frame.
  auto column = [this](std::optional<qint64> at) -> std::optional<int> {
    if (!at || *at < viewFrom_ || *at >= viewTo_) return std::nullopt;
    return xOf(*at);
  };
  const std::optional<int> before = column(marks_.position);
  marks_.position = ms;
  const std::optional<int> after = column(ms);
  // The same column, or off screen both times, needs no repaint.
  if (before == after) return;
  // Each strip is 5 pixels wide, from two left of the column to two right.
  for (const std::optional<int>& x : {before, after})
    if (x) update(QRect(*x - 2, 0, 5, height()));
}

void TimelineView::setSelection(std::optional<std::pair<qint64, qint64>> range) {
  marks_.selection = range;
  update();
}

qint64 TimelineView::timeAt(int x) const {
  // A widget with no width yet maps every x to the view's start.
  if (width() <= 0) return viewFrom_;
  // x is clamped to 0..width, so a drag past either edge gives the view's ends; with width 1000
  // over a 24-hour view, x 500 is twelve hours in.
  return viewFrom_ +
         qint64(double(std::clamp(x, 0, width())) * double(viewTo_ - viewFrom_) / double(width()));
}

int TimelineView::xOf(qint64 ms) const {
  // No clamping: times outside the view give columns outside 0..width. The max avoids dividing by
  // zero on an empty 0 to 0 view.
  return int(double(ms - viewFrom_) * width() / double(std::max<qint64>(1, viewTo_ - viewFrom_)));
}

void TimelineView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!timeline_) {
    p.fillRect(rect(), timelineBackground());
    return;
  }
  paintTimeline(p, rect(), *timeline_, viewFrom_, viewTo_, marks_);
}

void TimelineView::mousePressEvent(QMouseEvent* event) {
  // Only the left button starts a click or drag; pressX_ stays set until the matching release.
  if (event->button() == Qt::LeftButton) pressX_ = event->position().toPoint().x();
}

void TimelineView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressX_) return;
  const int x = event->position().toPoint().x();
  // A move of under 4 pixels from the press counts as click jitter and leaves the selection alone.
  if (std::abs(x - *pressX_) < 4) return;
  // The selection follows the drag live, but rangeSelected is emitted only on release.
  const qint64 a = timeAt(std::min(x, *pressX_)), b = timeAt(std::max(x, *pressX_));
  setSelection(std::make_pair(a, b));
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event) {
  // pressX_ is cleared before either signal is emitted, so a handler sees no drag in progress.
  if (!pressX_ || event->button() != Qt::LeftButton) return;
  const int x = event->position().toPoint().x(), start = *pressX_;
  pressX_.reset();
  // The same 4-pixel threshold as mouseMoveEvent; under it the press point, not the release point,
  // is the moment clicked.
  if (std::abs(x - start) < 4) {
    emit clicked(timeAt(start));
    return;
  }
  const qint64 a = timeAt(std::min(x, start)), b = timeAt(std::max(x, start));
  setSelection(std::make_pair(a, b));
  emit rangeSelected(a, b);
}

void TimelineView::wheelEvent(QWheelEvent* event) {
  // The vertical wheel step is used when there is one, otherwise the horizontal one.
  const int delta =
      event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
  if (delta == 0) return;
  // Shift, or a purely horizontal scroll, pans by a tenth of the view, towards earlier times for a
  // positive delta. Otherwise a positive delta halves the span and a negative one doubles it,
  // around the time under the cursor.
  if (event->modifiers() & Qt::ShiftModifier || event->angleDelta().y() == 0) {
    const qint64 shift = (viewTo_ - viewFrom_) / 10 * (delta > 0 ? -1 : 1);
    setView(viewFrom_ + shift, viewTo_ + shift);
  } else {
    zoom(delta > 0 ? 0.5 : 2.0, timeAt(int(event->position().x())));
  }
  event->accept();
}

}  // namespace quorvi
