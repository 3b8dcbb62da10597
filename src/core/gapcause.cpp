/*
 * Maps each GapCause to its Portuguese catalog text and back, using one table for both directions
 * so the two stay in step.
 */
#include "core/gapcause.h"

#include <array>
#include <utility>

namespace quorvi {

namespace {
const std::array<std::pair<GapCause, const char*>, 6> kTexts = {{
    {GapCause::NoSignal, "sem sinal"},
    {GapCause::DeviceMissing, "dispositivo ausente"},
    {GapCause::ProgramFailure, "falha do programa"},
    {GapCause::ProgramEnded, "programa encerrado"},
    {GapCause::DiskFull, "disco cheio"},
    {GapCause::RecordingError, "erro de gravação"},
}};
}  // namespace

QString gapCauseText(GapCause cause) {
  for (const auto& [value, text] : kTexts)
    if (value == cause) return QString::fromUtf8(text);
  // Only for a value outside the table.
  return {};
}

// Exact, case-sensitive match.
std::optional<GapCause> gapCauseFromText(const QString& text) {
  for (const auto& [value, stored] : kTexts)
    if (text == QString::fromUtf8(stored)) return value;
  return std::nullopt;
}

}  // namespace quorvi
