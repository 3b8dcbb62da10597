#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "airing/fingerprint.h"
#include "core/retention.h"

namespace quorvi::airing {

// The sound's peaks kept beside the recordings while a station records, so that a piece added
// later is searched for in the archive without decoding it again.
//
// One append-only file per day folder and channel, "<canal>.picos" (the day of a record's first
// frame, local time, as the recorder names its folders: <root>/yyyy/MM/dd). A file is a run of
// records, little-endian:
//   u32 'QPK1', u32 peak count n, i64 wall clock of the record's frame 0 (µs since the epoch),
//   u32 frames covered (32 ms each), n x {i16 frame from frame 0, u16 bin in 1/64}, u32 FNV-1a
//   of all before it.
// A crash leaves at most a torn last record, which the reader leaves out. Retention removes a
// day folder's peak files with its last recording (kPeakFileSuffix, core/retention.h).

struct PeakRecord {
  int64_t wallUs = 0;       // wall clock of frame 0
  int32_t frames = 0;       // frames covered from frame 0
  std::vector<Peak> peaks;  // frames from frame 0 (a late one may fall a little before it)
  int64_t endWallUs() const { return wallUs + int64_t(frames) * kFrameUs; }
  static constexpr int64_t kFrameUs = int64_t(kHop) * 1'000'000 / kSampleRate;  // 32 ms
};

QString peakFileName(const QString& canal);
// <root>/yyyy/MM/dd of the wall clock, local time.
QString peakDayFolder(const QString& root, int64_t wallUs);
// The folder of the day after a yyyy/MM/dd day folder; "" for any other folder.
QString nextDayFolder(const QString& dayFolder);

QByteArray encodePeakRecord(const PeakRecord& record);
// The whole records of a file, in order; a torn or damaged tail is left out. A missing file is
// no records and no error.
bool readPeakFile(const QString& path, std::vector<PeakRecord>* records, QString* error);

// Cuts one stream's peaks into records and appends them to the day's file. Used on one thread
// (the live matcher's worker); a record is written every few seconds of sound.
class PeakWriter {
 public:
  using WallOf = std::function<int64_t(int64_t frame)>;  // a stream frame on the wall clock
  explicit PeakWriter(int recordFrames = kDefaultRecordFrames) : recordFrames_(recordFrames) {}
  ~PeakWriter() = default;  // what is pending and not written is lost with a stream's end
  PeakWriter(const PeakWriter&) = delete;
  PeakWriter& operator=(const PeakWriter&) = delete;

  // Where records go from now on (the recordings' root folder and the channel); an empty root
  // keeps nothing. What is pending is written where it was going; kept from nothing, the next
  // record starts at the stream's frame framesDone.
  void setTarget(const QString& root, const QString& canal, int64_t framesDone,
                 const WallOf& wallOf);
  bool active() const { return !root_.isEmpty(); }
  // Peaks of the stream in frame order (stream frames), every frame before framesDone computed.
  void add(const std::vector<Peak>& peaks, int64_t framesDone, const WallOf& wallOf);
  // The stream ends (or starts again at frame 0): the rest is written.
  void endStream(int64_t framesDone, const WallOf& wallOf);
  uint64_t failures() const { return failures_; }
  // Why the last record was not written; empty once one is written again.
  const QString& problem() const { return problem_; }

  static constexpr int kDefaultRecordFrames = 156;  // about 5 s

 private:
  void writeRecord(int64_t upTo, const WallOf& wallOf);

  int recordFrames_;
  QString root_, canal_;
  std::vector<Peak> pending_;
  int64_t start_ = 0;  // stream frame of the pending record's frame 0
  int64_t done_ = 0;
  QString problem_;
  std::unique_ptr<QFile> file_;  // the day's file, open for appending
  uint64_t failures_ = 0;
};

}  // namespace quorvi::airing
