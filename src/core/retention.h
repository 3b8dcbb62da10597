#pragma once

#include <QDate>
#include <QStringList>

#include "core/dataset.h"

namespace quorvi {

class OperationsLog;

// Clips dated before this day go: today minus the number of days to keep.
inline QDate retentionCutoff(const QDate& today, int days) { return today.addDays(-days); }

struct ClipDeletion {
  int deleted = 0;       // rows removed (their file deleted or already gone)
  QStringList failures;  // "<file>: <reason>" for files that stayed; their rows stay too
};

// Deletes every visible row of the dataset and its segment file, the file first. A missing
// file lets the row go; a file that cannot be deleted (or is not a regular file) keeps its
// row, so the next run tries again and no disk space leaks unseen. Each clip that goes is
// written to the operations log (when given) with its file and who or which rule deleted it.
ClipDeletion deleteVisibleClips(Dataset& clips, OperationsLog* log = nullptr,
                                const QString& deletedBy = {});

// One message for the files that could not be deleted, or "" when there were none.
QString deletionFailureMessage(const ClipDeletion& result);

}  // namespace quorvi
