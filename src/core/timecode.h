#pragma once

#include <QString>

namespace quorvi {

// "HH:MM:SS:FF" at a plain 30 frames per second. Counts of 24 hours or more give "".
QString FrameToHMSF30(qint64 V);
// Reads the text by fixed positions (fields at 1-2, 4-5, 7-8, 10-11); raises ConvertError.
qint64 HMSFToFrame30(const QString& X);

}  // namespace quorvi
