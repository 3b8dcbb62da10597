#include "catalog/timelineview.h"

#include <QMouseEvent>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvi {

namespace {

constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kDayMs = 24 * 3'600'000LL;
constexpr double kLoudTop = 0, kLoudBottom = -40;  // LUFS shown by the curve
constexpr double kTarget = -23;

const QColor kBackground(0x20, 0x20, 0x24);
const QColor kRecorded(0x2f, 0x9e, 0x44);
const QColor kAlarm(0xff, 0xb0, 0x00);
const QColor kLoudness(0x4d, 0xab, 0xf7);
const QColor kText(0xd0, 0xd0, 0xd0);

// Maps wall-clock ms to x within area.
struct Scale {
  qint64 from, to;
  int left, width;
  double x(qint64 ms) const { return left + double(ms - from) * width / double(to - from); }
};

}  // namespace

QColor gapColor(const QString& causa) {
  if (causa == QLatin1String("sem sinal")) return QColor(0xe0, 0x31, 0x31);
  if (causa == QLatin1String("dispositivo ausente")) return QColor(0xf0, 0x8c, 0x00);
  if (causa == QLatin1String("falha do programa")) return QColor(0xc2, 0x25, 0xc2);
  if (causa == QLatin1String("programa encerrado")) return QColor(0x86, 0x8e, 0x96);
  return QColor(0xfa, 0xe0, 0x3c);
}

void paintTimeline(QPainter& p, const QRect& area, const Timeline& t, qint64 viewFrom,
                   qint64 viewTo, const TimelineMarks& marks) {
  if (viewTo <= viewFrom || area.width() < 2) return;
  const Scale s{viewFrom, viewTo, area.left(), area.width()};
  const int axisH = 16, top = area.top();
  const int spanTop = top + axisH + 2;
  const int spanH = std::max(10, (area.height() - axisH) * 35 / 100);
  const int alarmTop = spanTop + spanH + 2, alarmH = 10;
  const int loudTop = alarmTop + alarmH + 4;
  const int loudH = std::max(8, area.bottom() - loudTop);
  p.fillRect(area, kBackground);

  // Time axis: the largest step that leaves room for its labels.
  static const qint64 steps[] = {1000,    5000,     10'000,    30'000,    60'000,     300'000,
                                 600'000, 1800'000, 3'600'000, 7'200'000, 10'800'000, 21'600'000};
  qint64 step = steps[std::size(steps) - 1];
  for (qint64 candidate : steps)
    if (double(candidate) * area.width() / double(viewTo - viewFrom) >= 64) {
      step = candidate;
      break;
    }
  const bool seconds = step < 60'000;
  QFont small = p.font();
  small.setPixelSize(11);
  small.setBold(false);
  p.setFont(small);
  // Ticks on the local clock: the day starts at a local midnight.
  const QDateTime origin = QDateTime::fromMSecsSinceEpoch(viewFrom);
  const qint64 midnight = QDateTime(origin.date(), QTime(0, 0)).toMSecsSinceEpoch();
  for (qint64 tick = midnight + (viewFrom - midnight + step - 1) / step * step; tick <= viewTo;
       tick += step) {
    const int x = int(s.x(tick));
    p.setPen(QColor(0x55, 0x55, 0x5c));
    p.drawLine(x, spanTop, x, area.bottom());
    p.setPen(kText);
    const QString label = QDateTime::fromMSecsSinceEpoch(tick).toString(
        seconds ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
    p.drawText(QRect(x - 40, top, 80, axisH), Qt::AlignCenter, label);
  }

  // Recorded spans, one rectangle per run of files that touch on screen.
  const QList<TimelineSegment>& segs = t.segments();
  const int first = t.firstEndingAfter(viewFrom);
  auto band = [&](double a, double b, int y, int h, const QColor& c) {
    const int xa = int(std::floor(a)), xb = std::max(xa + 1, int(std::ceil(b)));
    p.fillRect(QRect(xa, y, xb - xa, h), c);
  };
  double runA = 0, runB = -1e9;
  for (int i = first; i < segs.size() && segs[i].startMs < viewTo; ++i) {
    const double a = std::max<double>(area.left(), s.x(segs[i].startMs));
    const double b = std::min<double>(area.right() + 1, s.x(segs[i].endMs));
    if (a <= runB + 0.5) {
      runB = std::max(runB, b);
      continue;
    }
    if (runB > runA) band(runA, runB, spanTop, spanH, kRecorded);
    runA = a;
    runB = b;
  }
  if (runB > runA) band(runA, runB, spanTop, spanH, kRecorded);
  for (const TimelineGap& g : t.gaps()) {
    if (g.endMs <= viewFrom || g.startMs >= viewTo) continue;
    band(std::max<double>(area.left(), s.x(g.startMs)),
         std::min<double>(area.right() + 1, s.x(g.endMs)), spanTop, spanH, gapColor(g.causa));
  }

  // Alarms: their stretch in the alarm row, and a tick through the spans where each began.
  for (const TimelineAlarm& a : t.alarms()) {
    const qint64 end = a.endMs.value_or(std::min(viewTo, t.toMs()));
    if (end <= viewFrom || a.startMs >= viewTo) continue;
    const double xa = std::max<double>(area.left(), s.x(a.startMs));
    band(xa, std::min<double>(area.right() + 1, s.x(end)), alarmTop, alarmH, kAlarm);
    p.fillRect(QRect(int(xa), spanTop, 2, spanH), kAlarm);
  }

  // Loudness: per column, the energy average of the files under it.
  const int width = area.width();
  std::vector<double> energy(size_t(width), 0.0), weight(size_t(width), 0.0);
  const double msPerPx = double(viewTo - viewFrom) / width;
  for (int i = first; i < segs.size() && segs[i].startMs < viewTo; ++i) {
    const TimelineSegment& seg = segs[i];
    if (!seg.loudness) continue;
    const double e = std::pow(10.0, *seg.loudness / 10.0);
    const int ca = std::clamp(int((seg.startMs - viewFrom) / msPerPx), 0, width - 1);
    const int cb = std::clamp(int((seg.endMs - viewFrom) / msPerPx), 0, width - 1);
    const double w = double(seg.endMs - seg.startMs) / (cb - ca + 1);
    for (int c = ca; c <= cb; ++c) {
      energy[size_t(c)] += e * w;
      weight[size_t(c)] += w;
    }
  }
  auto yOf = [&](double lufs) {
    const double f =
        (std::clamp(lufs, kLoudBottom, kLoudTop) - kLoudTop) / (kLoudBottom - kLoudTop);
    return loudTop + f * loudH;
  };
  p.setPen(QPen(QColor(0x88, 0x88, 0x88), 1, Qt::DashLine));
  p.drawLine(area.left(), int(yOf(kTarget)), area.right(), int(yOf(kTarget)));
  p.setPen(kText);
  p.drawText(QRect(area.left() + 2, loudTop, 120, 14), Qt::AlignLeft | Qt::AlignTop,
             QStringLiteral("loudness (LUFS)"));
  QPainterPath curve;
  bool open = false;
  for (int c = 0; c < width; ++c) {
    if (weight[size_t(c)] <= 0) {
      open = false;
      continue;
    }
    const QPointF pt(area.left() + c + 0.5,
                     yOf(10.0 * std::log10(energy[size_t(c)] / weight[size_t(c)])));
    if (open)
      curve.lineTo(pt);
    else
      curve.moveTo(pt);
    open = true;
  }
  p.setPen(QPen(kLoudness, 1.5));
  p.drawPath(curve);

  if (marks.selection) {
    const auto [a, b] = *marks.selection;
    if (b > viewFrom && a < viewTo) {
      const double xa = std::max<double>(area.left(), s.x(a));
      const double xb = std::min<double>(area.right() + 1, s.x(b));
      p.fillRect(QRectF(xa, spanTop, std::max(1.0, xb - xa), area.bottom() - spanTop),
                 QColor(0x4d, 0x8b, 0xff, 80));
      p.setPen(QColor(0x74, 0xa6, 0xff));
      p.drawLine(QPointF(xa, spanTop), QPointF(xa, area.bottom()));
      p.drawLine(QPointF(xb, spanTop), QPointF(xb, area.bottom()));
    }
  }
  if (marks.position && *marks.position >= viewFrom && *marks.position < viewTo) {
    // On a whole pixel, so the view knows when a new position moves it at all.
    const int x = int(s.x(*marks.position));
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPoint(x, top + axisH), QPoint(x, area.bottom()));
  }
}

TimelineView::TimelineView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(false);
  setCursor(Qt::CrossCursor);
  setToolTip(QStringLiteral(
      "Clique: abre o clipe daquele momento. Arraste: marca o trecho. Roda do mouse: zoom "
      "(com Shift: desloca)."));
}

void TimelineView::setTimeline(std::shared_ptr<const Timeline> timeline, const QDate& day) {
  const bool sameDay = day == day_;
  timeline_ = std::move(timeline);
  day_ = day;
  if (!sameDay) showWholeDay();
  update();
}

qint64 TimelineView::dayStart() const { return QDateTime(day_, QTime(0, 0)).toMSecsSinceEpoch(); }
qint64 TimelineView::dayEnd() const {
  return QDateTime(day_.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
}

void TimelineView::setView(qint64 from, qint64 to) {
  if (!day_.isValid()) return;
  const qint64 lo = dayStart(), hi = dayEnd();
  qint64 span = std::clamp<qint64>(to - from, kMinuteMs, hi - lo);
  from = std::clamp<qint64>(from, lo, hi - span);
  viewFrom_ = from;
  viewTo_ = from + span;
  update();
}

void TimelineView::zoom(double factor, std::optional<qint64> around) {
  const qint64 centre = around.value_or((viewFrom_ + viewTo_) / 2);
  const double span = double(viewTo_ - viewFrom_) * factor;
  const double share = double(centre - viewFrom_) / double(viewTo_ - viewFrom_);
  const qint64 from = centre - qint64(span * share);
  setView(from, from + qint64(span));
}

void TimelineView::showWholeDay() { setView(dayStart(), dayEnd()); }

void TimelineView::centerOn(qint64 ms) {
  const qint64 span = viewTo_ - viewFrom_;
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
  if (before == after) return;
  for (const std::optional<int>& x : {before, after})
    if (x) update(QRect(*x - 2, 0, 5, height()));
}

void TimelineView::setSelection(std::optional<std::pair<qint64, qint64>> range) {
  marks_.selection = range;
  update();
}

qint64 TimelineView::timeAt(int x) const {
  if (width() <= 0) return viewFrom_;
  return viewFrom_ +
         qint64(double(std::clamp(x, 0, width())) * double(viewTo_ - viewFrom_) / double(width()));
}

int TimelineView::xOf(qint64 ms) const {
  return int(double(ms - viewFrom_) * width() / double(std::max<qint64>(1, viewTo_ - viewFrom_)));
}

void TimelineView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!timeline_) {
    p.fillRect(rect(), kBackground);
    return;
  }
  paintTimeline(p, rect(), *timeline_, viewFrom_, viewTo_, marks_);
}

void TimelineView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressX_ = event->position().toPoint().x();
}

void TimelineView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressX_) return;
  const int x = event->position().toPoint().x();
  if (std::abs(x - *pressX_) < 4) return;
  const qint64 a = timeAt(std::min(x, *pressX_)), b = timeAt(std::max(x, *pressX_));
  setSelection(std::make_pair(a, b));
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressX_ || event->button() != Qt::LeftButton) return;
  const int x = event->position().toPoint().x(), start = *pressX_;
  pressX_.reset();
  if (std::abs(x - start) < 4) {
    emit clicked(timeAt(start));
    return;
  }
  const qint64 a = timeAt(std::min(x, start)), b = timeAt(std::max(x, start));
  setSelection(std::make_pair(a, b));
  emit rangeSelected(a, b);
}

void TimelineView::wheelEvent(QWheelEvent* event) {
  const int delta =
      event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
  if (delta == 0) return;
  if (event->modifiers() & Qt::ShiftModifier || event->angleDelta().y() == 0) {
    const qint64 shift = (viewTo_ - viewFrom_) / 10 * (delta > 0 ? -1 : 1);
    setView(viewFrom_ + shift, viewTo_ + shift);
  } else {
    zoom(delta > 0 ? 0.5 : 2.0, timeAt(int(event->position().x())));
  }
  event->accept();
}

}  // namespace quorvi
