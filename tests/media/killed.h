#pragma once

#include <QString>
#include <QStringList>

// Recordings cut off the way a crash cuts them: the real engine on the test device records in a
// child process (this same executable) that is killed with SIGKILL.

namespace quorvi::media {
class Grabber;
}

// The test device recorded into folder in segments of interval seconds (0: one file), ASF or AVI,
// counter naming, no disk reserve.
void setUpTestRecording(quorvi::media::Grabber& g, const QString& folder, bool avi, int interval);

// The same, recording 640x480 at 4 Mbit/s so a small volume fills within seconds.
void setUpFillingRecording(quorvi::media::Grabber& g, const QString& folder, bool avi);

// A 6-MB tmpfs mounted over folder, about 2 MB of it left free by the file filler(); unmounted
// when it goes. skipped() says why it could not be made (it needs root and CAP_SYS_ADMIN).
class SmallVolume {
 public:
  explicit SmallVolume(const QString& folder);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  const QString& skipped() const { return skipped_; }
  QString filler() const { return folder_ + QStringLiteral("/filler"); }

 private:
  QString folder_, skipped_;
  bool mounted_ = false;
};

// Call first thing in main(): runs the child and returns its exit code when this process is one,
// -1 otherwise.
int runKilledRecordingChild(int argc, char** argv);

// Records into folder in segments of segmentSec and kills the recorder once the file after
// closedSegments closed ones holds openBytes. Returns the files, oldest first; the last is the open
// one. Empty when the child did not get that far within timeoutMs.
QStringList recordAndKill(const QString& folder, bool avi, int segmentSec, int closedSegments,
                          qint64 openBytes, int timeoutMs = 60000);
