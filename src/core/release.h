#pragma once

#include <QString>

namespace quorvi {

// The release the window's caption and the operations log name.
inline QString releaseText() { return QStringLiteral("7.0.03.09"); }

}  // namespace quorvi
