#pragma once

#include <QColor>
#include <QPainter>
#include <optional>
#include <utility>

#include "core/timeline.h"

namespace quorvi {

// What is drawn over the ledger: the play position and the selected range (epoch ms).
struct TimelineMarks {
  std::optional<qint64> position;
  std::optional<std::pair<qint64, qint64>> selection;
};

// What an empty timeline is painted with.
QColor timelineBackground();

// The colour a gap is drawn with, by its cause.
QColor gapColor(const QString& causa);

// Draws the ledger's view [viewFrom, viewTo) into area: time axis, recorded spans, gaps by
// cause, alarms, the loudness curve, then the marks. Work grows with the files in view plus the
// width, never with the zoom: adjacent files are merged per pixel.
void paintTimeline(QPainter& p, const QRect& area, const Timeline& timeline, qint64 viewFrom,
                   qint64 viewTo, const TimelineMarks& marks = {});

}  // namespace quorvi
