#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/FfmpegPtr.h"
#include "media/SegmentRecorder.h"

namespace quorvi::media {

// What a programme is made of, as the writer copies it: one entry per input stream kept.
struct CopiedStream {
  int inputIndex = -1;
  int pid = 0;  // kept in the files
  CodecParametersPtr par;
  AVRational timeBase{1, 90000};
  QString language;
  AVRational frameRate{0, 1};  // pictures
};

struct CopiedProgramme {
  int serviceId = 1;
  QString name, provider;
  std::vector<CopiedStream> streams;
  int video = -1, audio = -1;  // positions in streams of the first picture and sound streams
};

// Copies the packets of one programme, unchanged, into MPEG-TS segment files named and foldered
// by the policy (read again at every file open, extension .ts). A file begins with a key frame,
// and the next one begins with the first key frame at or after each boundary of the policy's
// interval, so the files chain without a gap; packets keep the source's timestamps, PIDs,
// service id and name. Each closed file goes to the finaliser with what it really holds.
// Not thread-safe: one thread writes, the owner serialises close().
class TsSegmentWriter {
 public:
  TsSegmentWriter(SegmentRecorder::PolicyFn policy, FileNamer* namer, Finaliser* finaliser,
                  RecorderEvents* events, int64_t originWallUs, bool measureLoudness);
  ~TsSegmentWriter();  // the open file is closed

  // The programme as it is now; a different set of streams starts a new file at the next key
  // frame.
  void setProgramme(const CopiedProgramme& programme);
  // A timestamp discontinuity or a source that came back: the next file starts at the next key
  // frame (the open one is closed at once).
  void closeFile();
  // A packet of the programme (stream_index: the input's), its picture or sound time on the
  // wall clock (µs since the epoch) and its timestamp in µs. Returns false once failed.
  bool write(const AVPacket* pkt, int64_t wallUs, int64_t ptsUs);

  bool failed() const { return failed_; }
  bool fileOpen() const { return file_ != nullptr; }
  // Wall clock of the first picture of the first file and of the file open now; -1: none yet.
  int64_t firstPictureWallUs() const { return firstPictureWallUs_; }
  int64_t lastPictureEndWallUs() const { return lastPictureEndWallUs_; }
  RecorderStats stats() const;
  // Packets the muxer could not take (no timestamp, or refused): left out, counted.
  int64_t packetsLeftOut() const { return packetsLeftOut_; }

 private:
  bool open(int64_t ptsUs);
  void finish();
  void fail(const QString& why, bool diskFull);
  bool spaceLow(const QString& folder, int64_t reserve) const;
  int outputIndex(int inputIndex) const;

  SegmentRecorder::PolicyFn policy_;
  FileNamer* namer_;
  Finaliser* finaliser_;
  RecorderEvents* events_;
  const int64_t originWallUs_;
  const bool measureLoudness_;

  CopiedProgramme programme_;
  std::unique_ptr<SegmentFile> file_;
  bool failed_ = false, restart_ = false, holding_ = false;
  std::vector<int64_t> lastDts_;                    // per stream of the open file
  std::vector<std::pair<int64_t, int64_t>> spans_;  // its pictures, wall relative to the origin
  int64_t boundaryUs_ = INT64_MAX;  // pts at or after which the next key frame starts a file
  int64_t lastBoundaryUs_ = 0;
  int64_t lastPictureEndUs_ = -1;  // wall, relative to originWallUs_
  int64_t firstPictureWallUs_ = -1, lastPictureEndWallUs_ = -1;
  int64_t frameUs_ = 40000;
  QString folder_;
  int64_t reserve_ = 0;
  int64_t nextSpaceCheckUs_ = 0;
  int policyCountdown_ = 0;
  bool hold_ = false;

  mutable std::mutex sm_;
  RecorderStats stats_;
  std::atomic<int64_t> packetsLeftOut_{0};
};

}  // namespace quorvi::media
