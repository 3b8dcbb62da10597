/*
 * Prepares the continuity report for download: the CSV through the shared writer and a temporary
 * file, and one process-wide PDF writer guarded by a mutex.
 */
#include "web/reports.h"

#include <QFile>
#include <QTemporaryDir>
#include <mutex>

#include "core/error.h"

namespace quorvi::web {

namespace {

std::mutex& writerMutex() {
  static std::mutex m;
  return m;
}

PdfReportWriter& installed() {
  static PdfReportWriter writer;
  return writer;
}

}  // namespace

QByteArray reportCsv(const ContinuityReport& report) {
  // The writer's own format, through a file of its own.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("relatorio.csv"));
  if (const QString error = writeReportCsv(path, report); !error.isEmpty()) throw Error(error);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw Error(QStringLiteral("Não foi possível ler o relatório gerado."));
  return file.readAll();
}

void setPdfReportWriter(PdfReportWriter writer) {
  const std::lock_guard lock(writerMutex());
  installed() = std::move(writer);
}

PdfReportWriter pdfReportWriter() {
  const std::lock_guard lock(writerMutex());
  // Returns a copy, so a caller can use it without holding the lock.
  return installed();
}

}  // namespace quorvi::web
