#pragma once

#include <QString>
#include <QStringList>

// Recordings cut off the way a crash cuts them: the real engine on the test device records in a
// child process (this same executable) that is killed with SIGKILL.

class TVideoGrabber;

// The test device recorded into folder in segments of interval seconds (0: one file), ASF or AVI,
// counter naming, no disk reserve.
void setUpTestRecording(TVideoGrabber& g, const QString& folder, bool avi, int interval);

// Call first thing in main(): runs the child and returns its exit code when this process is one,
// -1 otherwise.
int runKilledRecordingChild(int argc, char** argv);

// Records into folder in segments of segmentSec and kills the recorder once the file after
// closedSegments closed ones holds openBytes. Returns the files, oldest first; the last is the open
// one. Empty when the child did not get that far within timeoutMs.
QStringList recordAndKill(const QString& folder, bool avi, int segmentSec, int closedSegments,
                          qint64 openBytes, int timeoutMs = 60000);
