#pragma once

#include <QColor>
#include <QDate>
#include <QPainter>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/timeline.h"
#include "station/timelinepaint.h"

namespace quorvi {

// A day's timeline on the PLAYER tab: a 24-hour bar that zooms down to a minute (wheel or the
// tab's buttons; shift+wheel pans), a click names a moment, a drag a range.
class TimelineView : public QWidget {
  Q_OBJECT
 public:
  explicit TimelineView(QWidget* parent = nullptr);

  void setTimeline(std::shared_ptr<const Timeline> timeline, const QDate& day);
  std::shared_ptr<const Timeline> timeline() const { return timeline_; }
  QDate day() const { return day_; }
  qint64 viewFrom() const { return viewFrom_; }
  qint64 viewTo() const { return viewTo_; }
  void setView(qint64 from, qint64 to);  // kept within the day and to at least a minute
  // By factor, keeping `around` (or the marker when it is on screen, else the centre) in place.
  void zoom(double factor, std::optional<qint64> around = std::nullopt);
  void showWholeDay();
  void centerOn(qint64 ms);
  void setPosition(std::optional<qint64> ms);
  void setSelection(std::optional<std::pair<qint64, qint64>> range);
  const TimelineMarks& marks() const { return marks_; }

  qint64 timeAt(int x) const;
  int xOf(qint64 ms) const;

 signals:
  void clicked(qint64 ms);
  void rangeSelected(qint64 fromMs, qint64 toMs);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  qint64 dayStart() const;
  qint64 dayEnd() const;
  std::shared_ptr<const Timeline> timeline_;
  QDate day_;
  qint64 viewFrom_ = 0, viewTo_ = 0;
  TimelineMarks marks_;
  std::optional<int> pressX_;
};

}  // namespace quorvi
