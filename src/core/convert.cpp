/*
 * Parses whole-number text by hand and offers it as a 64-bit optional and as two 32-bit helpers.
 * strToInt throws and strToIntDef falls back when the text is not a number or does not fit an int.
 */
#include "core/convert.h"

#include <limits>

#include "core/error.h"

namespace quorvi {

// Empty or blank text, a lone sign, "$" or "0x" with no digits, and trailing blanks all give
// nullopt. " -$1F" gives -31.
std::optional<qint64> parseInteger(const QString& text) {
  int i = 0;
  const int n = text.size();
  while (i < n && text[i].isSpace()) ++i;
  bool negative = false;
  if (i < n && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i < n && text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= n) return std::nullopt;
  qint64 value = 0;
  for (; i < n; ++i) {
    // Only ASCII 0-9 count as decimal digits: other Unicode digits that isDigit accepts make the
    // text invalid.
    const int digit = QChar(text[i]).isDigit() && text[i].unicode() < 128 ? text[i].unicode() - '0'
                      : (base == 16 && text[i].toLower() >= u'a' && text[i].toLower() <= u'f')
                          ? text[i].toLower().unicode() - 'a' + 10
                          : -1;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Stopping past 2^40 keeps value * base from overflowing qint64. The bound is still far beyond
    // int's range, so strToInt's range check rejects the rest.
    if (value > (qint64(1) << 40)) return std::nullopt;
  }
  return negative ? -value : value;
}

int strToInt(const QString& text) {
  const auto v = parseInteger(text);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    throw ConvertError(text);
  return int(*v);
}

int strToIntDef(const QString& text, int fallback) {
  const auto v = parseInteger(text);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return fallback;
  return int(*v);
}

}  // namespace quorvi
