#pragma once

#include <QString>
#include <functional>

#include "core/timeline.h"

namespace quorvi::web {

// The continuity report of a stretch as the browser downloads it.

// CSV (semicolon separated, UTF-8), the same file the window writes.
QByteArray reportCsv(const ContinuityReport& report);

// The PDF page is drawn by the window today. Whoever can draw it without a window (the station
// library) installs its writer here: it writes `path` and returns an empty string, or the
// reason in Portuguese. Until then the service answers that the PDF is not available and
// offers the CSV.
using PdfReportWriter = std::function<QString(const QString& path, const ContinuityReport& report,
                                              const Timeline& timeline)>;
void setPdfReportWriter(PdfReportWriter writer);
// The writer installed, or an empty function.
PdfReportWriter pdfReportWriter();

}  // namespace quorvi::web
