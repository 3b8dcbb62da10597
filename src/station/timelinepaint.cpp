/*
 * Paints one station's recording timeline into a rectangle with QPainter, in stacked rows: a clock
 * axis at the top, then a band of recorded spans, then a thin alarm row, then a loudness curve,
 * with the play position and selection drawn last over everything. Gaps, alarm starts, stream
 * errors and aired pieces are drawn over the recorded band. One Scale maps epoch milliseconds to x
 * for the axis, the spans and the marks. Every row height comes from the area at the start of
 * paintTimeline. Later layers cover earlier ones, so the drawing order decides what stays visible.
 */
#include "station/timelinepaint.h"

#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/gapcause.h"

namespace quorvi {

namespace {

// The loudness row runs from 0 LUFS at its top to -40 at its bottom. kTarget is drawn across it as
// a dashed reference line.
constexpr double kLoudTop = 0, kLoudBottom = -40;  // LUFS shown by the curve
constexpr double kTarget = -23;

const QColor kBackground(0x20, 0x20, 0x24);
const QColor kRecorded(0x2f, 0x9e, 0x44);
const QColor kAlarm(0xff, 0xb0, 0x00);
const QColor kTsError(0xff, 0x2d, 0x55);
const QColor kAiring(0x74, 0xc0, 0xfc);
const QColor kAiringCut(0xe6, 0x49, 0x80);
const QColor kLoudness(0x4d, 0xab, 0xf7);
const QColor kText(0xd0, 0xd0, 0xd0);

// Maps wall-clock ms to x within area.
struct Scale {
  // Holds the view window in epoch ms and the pixel columns it fills. x() is linear and returns
  // values past either edge for times outside the view, which callers clamp. Example: from 0, to
  // 1000, left 10, width 100 gives x(500) = 10 + 500*100/1000 = 60.
  qint64 from, to;
  int left, width;
  double x(qint64 ms) const { return left + double(ms - from) * width / double(to - from); }
};

}  // namespace

QColor timelineBackground() { return kBackground; }

// Text that gapCauseFromText cannot parse falls into the DiskFull case, so an unknown cause shares
// the colour of DiskFull and RecordingError.
QColor gapColor(const QString& causa) {
  switch (gapCauseFromText(causa).value_or(GapCause::DiskFull)) {
    case GapCause::NoSignal:
      return QColor(0xe0, 0x31, 0x31);
    case GapCause::DeviceMissing:
      return QColor(0xf0, 0x8c, 0x00);
    case GapCause::ProgramFailure:
      return QColor(0xc2, 0x25, 0xc2);
    case GapCause::ProgramEnded:
      return QColor(0x86, 0x8e, 0x96);
    case GapCause::DiskFull:
    case GapCause::RecordingError:
      break;
  }
  return QColor(0xfa, 0xe0, 0x3c);
}

void paintTimeline(QPainter& p, const QRect& area, const Timeline& t, qint64 viewFrom,
                   qint64 viewTo, const TimelineMarks& marks) {
  // An empty or reversed view would divide by zero in Scale and msPerPx.
  if (viewTo <= viewFrom || area.width() < 2) return;
  const Scale s{viewFrom, viewTo, area.left(), area.width()};
  const int axisH = 16, top = area.top();
  const int spanTop = top + axisH + 2;
  // The recorded band takes 35% of the height below the axis, at least 10 px; an area 200 px high
  // gives (200-16)*35/100 = 64 px. The loudness row gets whatever is left down to the bottom, at
  // least 8 px.
  const int spanH = std::max(10, (area.height() - axisH) * 35 / 100);
  const int alarmTop = spanTop + spanH + 2, alarmH = 10;
  const int loudTop = alarmTop + alarmH + 4;
  const int loudH = std::max(8, area.bottom() - loudTop);
  p.fillRect(area, kBackground);

  // Time axis: the largest step that leaves room for its labels.
  static const qint64 steps[] = {1000,    5000,     10'000,    30'000,    60'000,     300'000,
                                 600'000, 1800'000, 3'600'000, 7'200'000, 10'800'000, 21'600'000};
  // This value is used when even the largest step would put ticks closer than 64 px apart.
  // Otherwise the smallest step whose spacing reaches 64 px wins. For a one-hour view 800 px wide,
  // 60000 ms gives 13 px and 300000 ms gives 67 px, so ticks come every five minutes.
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
  // Rounds up from viewFrom to the next multiple of step counted from local midnight, so ticks
  // fall on round clock times. With five-minute steps and a view starting 7.5 minutes past the
  // hour, the first tick is at 10 past.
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
    // Floors the left edge, ceils the right and forces at least one pixel, so a span far shorter
    // than a pixel still shows.
    const int xa = int(std::floor(a)), xb = std::max(xa + 1, int(std::ceil(b)));
    p.fillRect(QRect(xa, y, xb - xa, h), c);
  };
  // runB starts far to the left, so the first segment never merges and the first runB > runA check
  // draws nothing.
  double runA = 0, runB = -1e9;
  for (int i = first; i < segs.size() && segs[i].startMs < viewTo; ++i) {
    const double a = std::max<double>(area.left(), s.x(segs[i].startMs));
    const double b = std::min<double>(area.right() + 1, s.x(segs[i].endMs));
    // A segment starting within half a pixel of the current run's end extends that run. Thousands
    // of abutting files at a wide zoom therefore become one fillRect.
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
    // An alarm still open runs to viewTo or the timeline's end, whichever is earlier.
    const qint64 end = a.endMs.value_or(std::min(viewTo, t.toMs()));
    if (end <= viewFrom || a.startMs >= viewTo) continue;
    const double xa = std::max<double>(area.left(), s.x(a.startMs));
    band(xa, std::min<double>(area.right() + 1, s.x(end)), alarmTop, alarmH, kAlarm);
    p.fillRect(QRect(int(xa), spanTop, 2, spanH), kAlarm);
  }

  // A network source's stream errors: a mark along the foot of the recorded span.
  for (const TimelineTsErrors& e : t.tsErrors()) {
    if (e.endMs <= viewFrom || e.startMs >= viewTo) continue;
    band(std::max<double>(area.left(), s.x(e.startMs)),
         std::min<double>(area.right() + 1, s.x(e.endMs)), spanTop + spanH - 4, 4, kTsError);
  }

  // Registered pieces that aired: a mark along the top of the recorded span (another colour
  // when cut short), named when there is room.
  for (const TimelineAiring& a : t.airings()) {
    if (a.endMs <= viewFrom || a.startMs >= viewTo) continue;
    const double xa = std::max<double>(area.left(), s.x(a.startMs));
    const double xb = std::min<double>(area.right() + 1, s.x(a.endMs));
    band(xa, xb, spanTop, 5, a.complete ? kAiring : kAiringCut);
    if (xb - xa >= 40) {
      p.setPen(Qt::black);
      p.drawText(QRectF(xa + 2, spanTop + 5, xb - xa - 4, 14), Qt::AlignLeft | Qt::AlignTop,
                 p.fontMetrics().elidedText(a.peca, Qt::ElideRight, int(xb - xa - 4)));
    }
  }

  // Loudness: per column, the energy average of the files under it.
  const int width = area.width();
  std::vector<double> energy(size_t(width), 0.0), weight(size_t(width), 0.0);
  const double msPerPx = double(viewTo - viewFrom) / width;
  for (int i = first; i < segs.size() && segs[i].startMs < viewTo; ++i) {
    const TimelineSegment& seg = segs[i];
    if (!seg.loudness) continue;
    // LUFS is logarithmic, so files are averaged as energy 10^(L/10) and converted back
    // afterwards. Two equal-weight files at -20 and -30 average to 10*log10((0.01+0.001)/2) ≈
    // -22.6, not -25.
    const double e = std::pow(10.0, *seg.loudness / 10.0);
    const int ca = std::clamp(int((seg.startMs - viewFrom) / msPerPx), 0, width - 1);
    const int cb = std::clamp(int((seg.endMs - viewFrom) / msPerPx), 0, width - 1);
    // A file's duration is split evenly over the columns it covers, so a column's weight is the
    // milliseconds of audio under it. Files reaching past an edge count only in the edge column.
    const double w = double(seg.endMs - seg.startMs) / (cb - ca + 1);
    for (int c = ca; c <= cb; ++c) {
      energy[size_t(c)] += e * w;
      weight[size_t(c)] += w;
    }
  }
  auto yOf = [&](double lufs) {
    // Maps LUFS to a fraction down the row, clamping values outside the range to its edges. -23
    // gives (-23-0)/(-40-0) = 0.575 of loudH below loudTop.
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
    // A column with no measured file breaks the curve. The next measured column starts a new
    // subpath with moveTo instead of joining across the hole.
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
    // Drawn only when the selection overlaps the view. Its fill is at least 1 px wide, so a
    // zero-length selection still shows.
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

}  // namespace quorvi
