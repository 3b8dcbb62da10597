/*
 * Formats dates, times and segment lengths for display, with dates and times in a Portuguese
 * locale; a length becomes a timecode at 30 frames per second.
 */
#include "core/formats.h"

#include <QLocale>

#include "core/timecode.h"

namespace quorvi {

QLocale displayLocale() {
  const QLocale system;
  if (system.language() == QLocale::Portuguese) return system;
  return QLocale(QLocale::Portuguese, QLocale::Brazil);
}

QString shortDateLongTime(const QDateTime& moment) {
  const QLocale locale = displayLocale();
  return locale.toString(moment.date(), QLocale::ShortFormat) + u' ' +
         locale.toString(moment.time(), QLocale::LongFormat);
}

QString shortDate(const QDate& day) { return QLocale().toString(day, QLocale::ShortFormat); }

QString segmentLengthText(int seconds) {
  // 90 seconds gives 2700 frames.
  return seconds > 0 ? FrameToHMSF30(qint64(seconds) * 30) : QStringLiteral("00:00:00:00");
}

}  // namespace quorvi
