#pragma once

#include <QDate>
#include <QString>

#include "core/timeline.h"

namespace quorvi {

class Station;

// The continuity report of a day from the ledger: `csvPath` (semicolon separated, UTF-8: time
// covered, every gap with its cause and length, every alarm, loudness per hour, the highest
// true peak) and beside it the same name in .pdf (one landscape page with the timeline drawn).
// stationName: one station of a shared catalog (empty: every row). An empty string, or why not,
// in Portuguese; store errors raise Error.
QString writeContinuityReport(Station& station, const QDate& day, const QString& csvPath,
                              const QString& stationName = {});
// The report's PDF page alone (the web service draws it for a stretch it computed itself). An
// empty string, or why not, in Portuguese.
QString writeReportPdf(const QString& path, const ContinuityReport& r, const Timeline& timeline);
// The PDF beside a report's CSV (a name ending in .csv).
QString reportPdfPath(const QString& csvPath);

}  // namespace quorvi
