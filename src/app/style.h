#pragma once

#include <QString>

class QApplication;

namespace quorvi {

inline const QString kStyleName = QStringLiteral("Charcoal Dark Slate");

// Registers the program's resources (style, images); safe to call more than once.
void initResources();

// Applies the named style carried as a resource (":/styles/<name>.qss") over Fusion with a dark
// palette. A missing style shows "Style '<name>' not found" with a Close button and leaves the
// standard look. Returns whether the style was applied.
bool applyStyle(QApplication& app, const QString& name);

}  // namespace quorvi
