#pragma once

#include <QString>

namespace quorvi {

// What the system says in English, in the operator's words: a known system error ("No space
// left on device", "Read-only file system") is put in Portuguese where it stands, so the file
// or action before it stays. Any other text is returned unchanged. The raw text is for the log
// only.
QString operatorErrorText(const QString& raw);

// The same for what a catalog server, its driver or SQLite says: a known error becomes one
// Portuguese sentence in its place.
QString catalogErrorText(const QString& raw);

}  // namespace quorvi
