#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

namespace quorvi {

struct LedgerGap {
  QDateTime inicio, fim;
  QString causa;
};

// What the ledger says of a stretch of time: how much of it was captured, from how many
// segments, and every gap recorded in it.
struct LedgerCoverage {
  qint64 coveredMs = 0;
  int segments = 0;
  QList<LedgerGap> gaps;
};

// Measured times only (the segments' first and last captured pictures), never report times.
// Raises Error with the store's text.
LedgerCoverage ledgerCoverage(const QString& connectionName, const QDateTime& from,
                              const QDateTime& to);

}  // namespace quorvi
