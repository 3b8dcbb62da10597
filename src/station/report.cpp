/*
 * Writes a day's continuity report from the catalog: writeContinuityReport loads the timeline from
 * that day's midnight to the next, turns it into the report's figures, writes the CSV and, only if
 * that worked, the PDF beside it under the name reportPdfPath gives. writeReportPdf draws a single
 * landscape A4 page through QPdfWriter into a QSaveFile, so the file at the path is replaced only
 * when the whole page was written. Each writer returns an error text, and an empty text means it
 * succeeded.
 */
#include "station/report.h"

#include <QDir>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>

#include "core/alarms.h"
#include "core/filemodes.h"
#include "core/gapcause.h"
#include "station/station.h"
#include "station/timelinepaint.h"

namespace quorvi {

namespace {

// Milliseconds are kept so that stretches a fraction of a second apart still read as different
// times.
QString stamp(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz")); }

// A code with no known alarm kind is shown as it was stored, not dropped.
QString alarmName(const QString& code) {
  const auto kind = alarmKindFromCode(code);
  return kind ? alarmTitle(*kind) : code;
}

}  // namespace

// One landscape page: the figures, the day's timeline, the gaps, the alarms and the loudness
// per hour. Lists longer than the page ends with how many more the CSV holds.
QString writeReportPdf(const QString& path, const ContinuityReport& r, const Timeline& timeline) {
  // Written whole under a temporary name, with the program's file mode, then put in place.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || !setFileMode(out))
    return QStringLiteral("Não foi possível gravar o relatório %1.").arg(path);
  QPdfWriter pdf(&out);
  pdf.setPageSize(QPageSize(QPageSize::A4));
  pdf.setPageOrientation(QPageLayout::Landscape);
  // With 96 dpi here and in paintRectPixels(96), every pixel size below is a page pixel, and
  // page.width() is the width those sizes are laid out against.
  pdf.setResolution(96);
  pdf.setTitle(QStringLiteral("Relatório de continuidade"));
  pdf.setCreator(QStringLiteral("Quorvi"));
  QPainter p;
  if (!p.begin(&pdf)) return QStringLiteral("Não foi possível gravar o relatório %1.").arg(path);
  const QRect page = pdf.pageLayout().paintRectPixels(96);
  const int w = page.width();
  QFont font(QStringLiteral("DejaVu Sans"));
  auto text = [&](int x, int y, const QString& s, int px, bool bold = false) {
    font.setPixelSize(px);
    font.setBold(bold);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QPoint(x, y), s);
  };
  // With an empty or inverted range, coverage reads 0 instead of dividing by zero; 21 600 000 ms
  // covered of a 86 400 000 ms day prints 25.00 %.
  const qint64 range = r.from.msecsTo(r.to);
  text(0, 18,
       QStringLiteral("Relatório de continuidade — %1 — %2")
           .arg(r.canal.isEmpty() ? QStringLiteral("canal") : r.canal,
                r.from.date().toString(QStringLiteral("dd/MM/yyyy"))),
       18, true);
  text(0, 40,
       QStringLiteral("De %1 a %2   Tempo coberto: %3 (%4 %)   Segmentos: %5   Lacunas: %6   "
                      "Alarmes: %7   Pico máximo: %8 dBTP")
           .arg(stamp(r.from), stamp(r.to), lengthText(r.coveredMs))
           .arg(range > 0 ? 100.0 * double(r.coveredMs) / double(range) : 0.0, 0, 'f', 2)
           .arg(r.segments)
           .arg(r.gaps.size())
           .arg(r.alarms.size())
           .arg(r.maxPeak ? QString::number(*r.maxPeak, 'f', 1) : QStringLiteral("-")),
       11);
  paintTimeline(p, QRect(0, 52, w, 150), timeline, r.from.toMSecsSinceEpoch(),
                r.to.toMSecsSinceEpoch());
  // Legend of the colours.
  int lx = 0;
  font.setPixelSize(10);
  // The four causes sit 150 px apart, so "gravado" starts at lx = 600 and "alarme" 90 px after it.
  for (const GapCause cause : {GapCause::NoSignal, GapCause::DeviceMissing,
                               GapCause::ProgramFailure, GapCause::ProgramEnded}) {
    const QString c = gapCauseText(cause);
    p.fillRect(QRect(lx, 208, 10, 10), gapColor(c));
    text(lx + 14, 217, c, 10);
    lx += 150;
  }
  p.fillRect(QRect(lx, 208, 10, 10), QColor(0x2f, 0x9e, 0x44));
  text(lx + 14, 217, QStringLiteral("gravado"), 10);
  p.fillRect(QRect(lx + 90, 208, 10, 10), QColor(0xff, 0xb0, 0x00));
  text(lx + 104, 217, QStringLiteral("alarme"), 10);

  // There are three columns, each a third of the width less 8 px, with their left edges colW + 12
  // apart.
  const int colW = w / 3 - 8, listTop = 240, line = 13;
  // This is the number of 13 px lines that fit below the list titles, leaving 20 px at the foot of
  // the page.
  const int rows = (page.height() - listTop - 20) / line;
  auto list = [&](int x, const QString& title, const QStringList& lines) {
    text(x, listTop, title, 12, true);
    // A list too long for the page gives up one line for the "e mais" note: with rows = 40 and 55
    // gaps, 39 are shown and the note says 16 more.
    const int shown = lines.size() > rows ? rows - 1 : int(lines.size());
    for (int i = 0; i < shown; ++i) text(x, listTop + (i + 1) * line + 2, lines[i], 10);
    if (shown < lines.size())
      text(x, listTop + (shown + 1) * line + 2,
           QStringLiteral("… e mais %1 (ver o CSV)").arg(lines.size() - shown), 10);
  };
  QStringList gaps;
  for (const TimelineGap& g : r.gaps)
    gaps.append(QStringLiteral("%1 – %2  %3  %4")
                    .arg(QDateTime::fromMSecsSinceEpoch(g.startMs).toString("HH:mm:ss.zzz"),
                         QDateTime::fromMSecsSinceEpoch(g.endMs).toString("HH:mm:ss.zzz"),
                         lengthText(g.endMs - g.startMs), g.causa));
  QStringList alarms;
  for (const TimelineAlarm& a : r.alarms)
    alarms.append(QStringLiteral("%1 – %2  %3")
                      .arg(QDateTime::fromMSecsSinceEpoch(a.startMs).toString("HH:mm:ss.zzz"),
                           a.endMs
                               ? QDateTime::fromMSecsSinceEpoch(*a.endMs).toString("HH:mm:ss.zzz")
                               : QStringLiteral("…"),
                           alarmName(a.tipo)));
  QStringList hours;
  for (const HourLoudness& h : r.hours)
    hours.append(QStringLiteral("%1  %2  %3 LUFS  %4 dBTP")
                     .arg(h.hour.toString(QStringLiteral("HH:mm")), lengthText(h.coveredMs),
                          h.lufs ? QString::number(*h.lufs, 'f', 1) : QStringLiteral("-"),
                          h.peak ? QString::number(*h.peak, 'f', 1) : QStringLiteral("-")));
  list(0, QStringLiteral("Lacunas"), gaps);
  list(colW + 12, QStringLiteral("Alarmes"), alarms);
  list(2 * (colW + 12), QStringLiteral("Loudness por hora"), hours);
  // The painter must finish the page before commit moves the temporary file into place; if either
  // fails, whatever file was at the path before is left as it was.
  if (!p.end() || !out.commit())
    return QStringLiteral("Não foi possível gravar o relatório %1.").arg(path);
  return {};
}

QString writeContinuityReport(Station& station, const QDate& day, const QString& csvPath,
                              const QString& stationName) {
  // The day runs from local midnight to the next midnight, so its length follows the calendar.
  const QDateTime from(day, QTime(0, 0)), to(day.addDays(1), QTime(0, 0));
  const Timeline timeline = Timeline::load(station.catalogConnection(), from, to, stationName);
  const ContinuityReport report = continuityReport(timeline, from, to);
  QString error = writeReportCsv(csvPath, report);
  // The PDF is attempted only after the CSV succeeded, and the first error is the one returned.
  if (error.isEmpty()) error = writeReportPdf(reportPdfPath(csvPath), report, timeline);
  return error;
}

QString reportPdfPath(const QString& csvPath) {
  // The last four characters, the ".csv" of the name, give way to ".pdf", so "dia.csv" becomes
  // "dia.pdf".
  return csvPath.chopped(4) + QStringLiteral(".pdf");
}

}  // namespace quorvi
