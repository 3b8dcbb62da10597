#pragma once

#include <QString>
#include <cstdint>

namespace quorvi::media {

enum class RepairOutcome {
  Complete,      // closed properly: nothing to do, left as it is
  Repaired,      // rewritten in place with its index and true duration
  Unrepairable,  // no readable header or no packet: left as it is
  WriteFailed,   // the repaired copy could not be written (disk full, permissions): left as it is
};

struct SegmentRepair {
  RepairOutcome outcome = RepairOutcome::Unrepairable;
  QString why;                 // for the log and the user
  int64_t videoFrames = 0;     // packets of the picture stream
  int64_t audioSamples = 0;    // per channel, as the sound packets decode
  int64_t firstPacket_us = 0;  // earliest packet start (a sound primer may sit before 0)
  int64_t lastPacket_us = 0;   // latest packet start
  int64_t duration_us = 0;     // as the file's header says (after a repair: the new header)
  bool repaired() const { return outcome == RepairOutcome::Repaired; }
};

// Reads only the container's header and chunk layout, a few kilobytes: true when the file was not
// closed properly (its header does not describe the bytes on disk, or the index is missing), and
// for anything that is not an ASF or AVI file at all. why says what is wrong.
bool segmentNeedsRepair(const QString& path, QString* why = nullptr);

// Turns a segment left open by a crash, a kill, a power cut or a full disk into a complete file of
// its own format: every readable packet is copied as it is (no re-encoding) into a temporary file
// beside it, which replaces the original only once it is on disk and reads back with the same
// packets. Anything short of that leaves the original untouched. Blocks; call it off the GUI
// thread, and never on the file a running recording is still writing. The temporary file is
// ".<name>.reparo"; one left by a crash mid-repair is simply overwritten by the next attempt.
SegmentRepair repairSegment(const QString& path);

}  // namespace quorvi::media
