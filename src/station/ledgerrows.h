#pragma once

#include <QDateTime>
#include <QString>

#include "core/catalogwriter.h"
#include "core/gapcause.h"
#include "media/GrabberTypes.h"

namespace quorvi {

// Every row the station writes into the ledger is made here: a clip and its segment, a gap, an
// alarm, and what the recovery learns of a file left open.

// The channel a row belongs to.
struct RowChannel {
  QString canal;      // the profile section, "CANAL1"
  QString descritor;  // its name as the REC tab shows it, trimmed
};

enum class SegmentState {
  Complete,    // "completo"
  Partial,     // "parcial": the recorder said the file did not end well
  Recovered,   // "recuperado": left open by a run that ended, made whole at the next start
  Unrepaired,  // "parcial", not hashed: left open and could not be made whole; kept untouched
};

// The clip row of a closed segment file (data = inicio's day), with its ledger row and the
// stretches inside it that were not captured.
CatalogRow clipRow(const QDateTime& inicio, const QDateTime& fim, const QString& arquivo,
                   const RowChannel& channel, SegmentState state, const TSegmentInfo& measured);

// The ledger row of a segment alone (its clip row exists already, or it gets none).
CatalogRow segmentRow(const QString& arquivo, const RowChannel& channel, SegmentState state,
                      const TSegmentInfo& measured);

// A stretch that was wanted and not recorded; its key is the channel and its start, so the
// same stretch handed over twice is one row.
CatalogRow gapRow(const RowChannel& channel, const QDateTime& inicio, const QDateTime& fim,
                  GapCause cause);

// An alarm: written when it begins (fim invalid) and again when it ends, matched by evento.
CatalogRow alarmRow(const QString& evento, AlarmKind kind, const RowChannel& channel,
                    const QDateTime& inicio, const QDateTime& fim, std::optional<double> valor);

}  // namespace quorvi
