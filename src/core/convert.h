#pragma once

#include <QString>
#include <optional>

namespace quorvi {

// Whole-number text as the settings file and the number boxes understand it: optional leading
// blanks, an optional sign, decimal digits, or "0x"/"$" followed by hex digits. Nothing else.
std::optional<qint64> parseInteger(const QString& text);

// parseInteger that must fit 32 bits; raises ConvertError with the text otherwise.
int strToInt(const QString& text);

// parseInteger with a fallback for text that is no whole number.
int strToIntDef(const QString& text, int fallback);

}  // namespace quorvi
