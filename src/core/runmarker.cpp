/*
 * Keeps RunMarker::State as a seven-line UTF-8 text file: canal, since, ended, gapSince, gapCause,
 * gapEnd, then firstPicture, with the date-times in their stored form. set writes a whole new file
 * and swaps it into place, read parses it back, and clear deletes it. A missing file, or an empty
 * canal, reads as no marker.
 */
#include "core/runmarker.h"

#include <unistd.h>

#include <QFile>
#include <QSaveFile>

#include "core/filemodes.h"
#include "core/filter.h"

namespace quorvi {

std::optional<RunMarker::State> RunMarker::read() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // value() gives an empty line for any line past the end, so a file with fewer lines still reads,
  // and its missing date-times come back invalid.
  const QList<QByteArray> lines = file.readAll().split('\n');
  State state;
  state.canal = QString::fromUtf8(lines.value(0)).trimmed();
  state.since = fromStoredDateTime(QString::fromUtf8(lines.value(1)).trimmed());
  state.ended = fromStoredDateTime(QString::fromUtf8(lines.value(2)).trimmed());
  state.gapSince = fromStoredDateTime(QString::fromUtf8(lines.value(3)).trimmed());
  state.gapCause = QString::fromUtf8(lines.value(4)).trimmed();
  state.gapEnd = fromStoredDateTime(QString::fromUtf8(lines.value(5)).trimmed());
  state.firstPicture = fromStoredDateTime(QString::fromUtf8(lines.value(6)).trimmed());
  if (state.canal.isEmpty()) return std::nullopt;
  return state;
}

bool RunMarker::set(const State& state) const {
  QSaveFile file(path_);
  // When the file mode cannot be set, set() stops before anything is written.
  if (!file.open(QIODevice::WriteOnly) || !setFileMode(file)) return false;
  file.write(state.canal.toUtf8() + '\n' + toStoredDateTime(state.since).toUtf8() + '\n' +
             toStoredDateTime(state.ended).toUtf8() + '\n' +
             toStoredDateTime(state.gapSince).toUtf8() + '\n' + state.gapCause.toUtf8() + '\n' +
             toStoredDateTime(state.gapEnd).toUtf8() + '\n' +
             toStoredDateTime(state.firstPicture).toUtf8() + '\n');
  // On disk before the recording it stands for can be lost to a power cut.
  if (!file.flush() || ::fsync(file.handle()) != 0) return false;
  return file.commit();
}

// A missing file, or a failed removal, is not reported.
void RunMarker::clear() const { QFile::remove(path_); }

}  // namespace quorvi
