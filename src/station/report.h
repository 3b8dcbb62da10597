#pragma once

#include <QDate>
#include <QString>

namespace quorvi {

class Station;

// The continuity report of a day from the ledger: `csvPath` (semicolon separated, UTF-8: time
// covered, every gap with its cause and length, every alarm, loudness per hour, the highest
// true peak) and beside it the same name in .pdf (one landscape page with the timeline drawn).
// stationName: one station of a shared catalog (empty: every row). An empty string, or why not,
// in Portuguese; store errors raise Error.
QString writeContinuityReport(Station& station, const QDate& day, const QString& csvPath,
                              const QString& stationName = {});
// The PDF beside a report's CSV (a name ending in .csv).
QString reportPdfPath(const QString& csvPath);

}  // namespace quorvi
