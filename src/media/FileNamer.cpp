/*
 * Reserves segment file names. Each candidate is created with O_CREAT|O_EXCL, so the filesystem
 * decides any race between recordings. The mutex serialises calls on one namer. lastNumber_ keeps
 * numbers rising within a run even if files are deleted, and the folder scan carries numbering
 * over from earlier runs.
 */
#include "media/FileNamer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>

#include "core/filemodes.h"
#include "core/uniquefd.h"

namespace quorvi::media {
namespace {

// Zero-padded to at least six digits: 42 becomes "000042". Numbers above 999999 simply grow
// longer.
QString numbered(qint64 n) { return QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0')); }

// Creates path only if it does not exist yet.
bool createExclusive(const QString& path, int* err) {
  // The descriptor closes at scope end. The empty file exists only to claim the name.
  const UniqueFd fd(openFile(path, O_WRONLY | O_CREAT | O_EXCL));
  if (!fd.valid()) {
    *err = errno;
    return false;
  }
  return true;
}

}  // namespace

void FileNamer::setClock(Clock clock) {
  std::lock_guard lk(m_);
  clock_ = std::move(clock);
}

QDateTime FileNamer::now() const { return clock_ ? clock_() : QDateTime::currentDateTime(); }

qint64 FileNamer::highestNumber(const QString& folder, const QString& prefix,
                                const QString& ext) const {
  // Matches prefix, then 6 to 18 digits, then the extension. 18 digits always fit in a qint64, so
  // toLongLong cannot overflow.
  const QRegularExpression re(
      QStringLiteral("^%1(\\d{6,18})\\.%2$")
          .arg(QRegularExpression::escape(prefix), QRegularExpression::escape(ext)));
  qint64 best = 0;
  for (const QString& n : QDir(folder).entryList(QDir::Files)) {
    const auto m = re.match(n);
    if (m.hasMatch()) best = std::max(best, m.captured(1).toLongLong());
  }
  return best;
}

QString FileNamer::reserve(const QString& folder, Naming naming, const QString& prefix,
                           const QString& ext, int* errnoOut) {
  int err = 0;
  if (!makeFolders(folder)) {
    // Falls back to EACCES when makeFolders failed without setting errno, so the caller never gets
    // a zero code with an empty path.
    err = errno ? errno : EACCES;
    if (errnoOut) *errnoOut = err;
    return {};
  }
  std::lock_guard lk(m_);
  const QDir dir(folder);
  QString path;
  if (naming == Naming::DateTime) {
    // Names go down to the millisecond. A collision within the same millisecond tries "_1", "_2"
    // and so on before the extension.
    const QString core = now().toString(QStringLiteral("yyMMdd_HHmmss_zzz"));
    path = dir.filePath(prefix + core + QLatin1Char('.') + ext);
    for (int i = 1; i < 100000; ++i) {
      if (createExclusive(path, &err)) return path;
      // Only "already exists" leads to the next candidate. Any other error ends the attempt and is
      // reported.
      if (err != EEXIST) break;
      path = dir.filePath(prefix + core + QLatin1Char('_') + QString::number(i) + QLatin1Char('.') +
                          ext);
    }
  } else {
    // Both Counter and Sequential use this branch. For example, with rec000007.ts in the folder
    // and lastNumber_ at 3, the first try is rec000008.ts.
    qint64 n = std::max(lastNumber_, highestNumber(folder, prefix, ext)) + 1;
    for (int tries = 0; tries < 100000; ++tries, ++n) {
      path = dir.filePath(prefix + numbered(n) + QLatin1Char('.') + ext);
      if (createExclusive(path, &err)) {
        lastNumber_ = n;
        return path;
      }
      if (err != EEXIST) break;
    }
  }
  if (errnoOut) *errnoOut = err;
  return {};
}

}  // namespace quorvi::media
