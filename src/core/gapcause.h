#pragma once

#include <QMetaType>
#include <QString>
#include <optional>

namespace quorvi {

// Why a stretch that was wanted was not recorded. The ledger (table lacunas, column causa)
// stores the text; everything else compares the value.
enum class GapCause {
  NoSignal,        // "sem sinal": the source gave no picture
  DeviceMissing,   // "dispositivo ausente": the source could not be opened
  ProgramFailure,  // "falha do programa": the program ended without closing its recording
  ProgramEnded,    // "programa encerrado": a shutdown ended it in good order
  DiskFull,        // "disco cheio"
  RecordingError,  // "erro de gravação": a file could not be written
};

QString gapCauseText(GapCause cause);
// Texts from the catalog; nullopt for one this program never writes.
std::optional<GapCause> gapCauseFromText(const QString& text);

}  // namespace quorvi

Q_DECLARE_METATYPE(quorvi::GapCause)
