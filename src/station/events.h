#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>
#include <variant>

#include "core/alarms.h"

namespace quorvi {

// What a station tells whoever looks at it (the window, the service's journal, the web, tests),
// all on one path: Station::published. Each event carries plain values.

// The one status line: "PREVIEW", "GRAVANDO", "STOP", "SEM SINAL", or the schedule's countdown.
struct BannerChanged {
  QString text;
};

// A lasting condition under the banner (a catalog away, a lost signal, free space short ...):
// each source sets or clears (empty text) its own.
struct StatusChanged {
  QString source;
  QString text;
};

// A recording started or ended, whoever asked.
struct RecordingChanged {
  bool recording = false;
};

// An alarm active now, or one that ended today.
struct AlarmItem {
  AlarmKind kind = AlarmKind::Black;
  QDateTime inicio, fim;  // fim invalid while it lasts
  std::optional<double> valor;
};

// The alarms active now (oldest kind first) and the day's ended ones, oldest first.
struct AlarmsChanged {
  QList<AlarmItem> active;
  QList<AlarmItem> today;
};

// A row the station's catalog writer put into the catalog (a clip, a ledger row, an alarm).
struct RowWritten {
  QString tabela;
  qint64 id = 0;
};

// Clip rows (and their files) the station deleted by a rule.
struct ClipsDeleted {
  QList<qint64> ids;
};

// A message someone should read: a box in the window, a line in the service's journal.
struct Notice {
  enum class Level { Information, Warning, Error };
  QString text;
  QString title;
  Level level = Level::Information;
};

// An export the station runs.
struct ExportProgress {
  int percent = 0;
};
struct ExportFinished {
  bool ok = false;
  QString message;  // names the file written, or says why not
  QString title;
};

// The automatic mode: whether its timer runs, and when its next event is ("HH:MM:SS").
struct ScheduleChanged {
  bool timerEnabled = false;
  QString nextEventText;
};

using StationEvent =
    std::variant<BannerChanged, StatusChanged, RecordingChanged, AlarmsChanged, RowWritten,
                 ClipsDeleted, Notice, ExportProgress, ExportFinished, ScheduleChanged>;

// For std::visit over a StationEvent with one lambda per kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorvi

Q_DECLARE_METATYPE(quorvi::StationEvent)
