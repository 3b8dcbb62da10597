/*
 * Measures how much of a time range the segments table covers. It reads the segments that overlap
 * the range in start order, clips each one to the range, and merges overlapping or touching ones
 * into disjoint stretches. It sums those stretches, then subtracts each recorded gap's overlap
 * with every stretch, and returns the gaps as well.
 */
#include "core/ledger.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <vector>

#include "core/catalogschema.h"
#include "core/error.h"
#include "core/filter.h"

namespace quorvi {

namespace {

// Prepares a forward-only query, binds from and to to its two placeholders in that order, and runs
// it; a failed prepare or exec throws Error with the store's text.
QSqlQuery spans(const QString& connectionName, const QString& sql, const QDateTime& from,
                const QDateTime& to) {
  // The false argument takes the named connection as it is, without opening it here.
  QSqlQuery query(QSqlDatabase::database(connectionName, false));
  query.setForwardOnly(true);
  if (!query.prepare(sql)) throw Error(storeErrorText(query.lastError()));
  query.addBindValue(toStoredDateTime(from));
  query.addBindValue(toStoredDateTime(to));
  if (!query.exec()) throw Error(storeErrorText(query.lastError()));
  return query;
}

}  // namespace

LedgerCoverage ledgerCoverage(const QString& connectionName, const QDateTime& from,
                              const QDateTime& to) {
  LedgerCoverage result;
  const qint64 lo = from.toMSecsSinceEpoch(), hi = to.toMSecsSinceEpoch();
  // Stored date-times sort as text, so the range test runs on the index.
  QSqlQuery segments = spans(connectionName,
                             QStringLiteral("SELECT inicio, fim FROM segmentos WHERE fim > ? AND "
                                            "inicio < ? AND inicio IS NOT NULL ORDER BY inicio"),
                             from, to);
  // Covered stretches, merged: segments may overlap (two recordings of one channel).
  std::vector<std::pair<qint64, qint64>> covered;
  while (segments.next()) {
    const QDateTime a = fromStoredDateTime(segments.value(0));
    const QDateTime b = fromStoredDateTime(segments.value(1));
    if (!a.isValid() || !b.isValid()) continue;
    ++result.segments;
    // Clipping to the range: with lo = 100 and a segment running 50–150, the stretch kept is
    // 100–150. A segment wholly outside gives end <= start and is skipped, but it was already
    // counted in segments.
    const qint64 start = std::max(lo, a.toMSecsSinceEpoch());
    const qint64 end = std::min(hi, b.toMSecsSinceEpoch());
    if (end <= start) continue;
    // Merging depends on ORDER BY inicio. A stretch that starts at or before the last one's end
    // extends it, so 0–10 followed by 5–20 becomes 0–20.
    if (!covered.empty() && start <= covered.back().second)
      covered.back().second = std::max(covered.back().second, end);
    else
      covered.emplace_back(start, end);
  }
  for (const auto& [a, b] : covered) result.coveredMs += b - a;
  QSqlQuery gaps = spans(connectionName,
                         QStringLiteral("SELECT inicio, fim, causa FROM lacunas WHERE fim > ? AND "
                                        "inicio < ? ORDER BY inicio"),
                         from, to);
  while (gaps.next()) {
    LedgerGap gap{fromStoredDateTime(gaps.value(0)), fromStoredDateTime(gaps.value(1)),
                  gaps.value(2).toString()};
    // A stretch inside a segment that was not captured (its pictures are repeats).
    const qint64 ga = gap.inicio.toMSecsSinceEpoch(), gb = gap.fim.toMSecsSinceEpoch();
    // Gaps are not clipped to the range on their own. Their overlap with the already clipped
    // stretches does that, so a gap is subtracted only where it lies inside both the range and a
    // captured stretch.
    for (const auto& [a, b] : covered)
      result.coveredMs -= std::max<qint64>(0, std::min(b, gb) - std::max(a, ga));
    result.gaps.append(gap);
  }
  return result;
}

}  // namespace quorvi
