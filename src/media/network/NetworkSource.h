#pragma once

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/alarms.h"
#include "core/tshealth.h"
#include "media/FileNamer.h"
#include "media/SegmentRecorder.h"
#include "media/alarms/SignalDetector.h"
#include "media/network/NetworkAddress.h"
#include "media/network/TsAnalyzer.h"
#include "media/stream/AsfLiveServer.h"
#include "media/stream/RtmpPusher.h"

namespace quorvi::media {

class NetworkDecoder;
class TsSegmentWriter;
struct CopiedProgramme;

// What a network source reports; called on its threads, never on the GUI thread. Times are on
// the wall clock, µs since the epoch.
class NetworkEvents : public RecorderEvents {
 public:
  virtual void previewFrame(QImage image) { (void)image; }
  virtual bool previewWanted() const { return true; }
  virtual void frameProgress(quint32 number, qint64 time100ns, int id) {
    (void)number, (void)time100ns, (void)id;
  }
  // A signal alarm (picture, sound, or a transport-stream check) began or ended.
  virtual void signalAlarm(const SignalAlarm& alarm) { (void)alarm; }
  // The source stopped delivering: since the end of its last picture (or when it was wanted);
  // cause "sem sinal" (nothing for the stall time) or "dispositivo ausente" (it cannot be
  // reached or ended its stream). `why` says it in a sentence.
  virtual void sourceLost(int64_t sinceWallUs, const QString& cause, const QString& why) {
    (void)sinceWallUs, (void)cause, (void)why;
  }
  // Pictures again: the recording goes on in a new file that starts at this picture.
  virtual void sourceRestored(int64_t atWallUs) { (void)atWallUs; }
  // The first picture a recording holds.
  virtual void firstRecordedPicture(int64_t atWallUs) { (void)atWallUs; }
  // The source cannot be opened (a clear sentence in Portuguese); it is tried again.
  virtual void sourceError(const QString& why) { (void)why; }
  // One second of transport-stream health (transport streams only).
  virtual void healthBin(const quorvi::TsHealthBin& bin) { (void)bin; }
  virtual void programmesChanged() {}
};

// A programme of a multi-programme stream, from its tables (PAT, PMT, SDT).
struct ProgrammeInfo {
  int id = 0;  // service id (program_number)
  QString name, provider;
  QStringList streams;  // "0x0100 vídeo h264", "0x0101 áudio aac por", ...
};

struct NetworkSourceConfig {
  QString address;
  QString programme;            // service id or name; empty: the first programme
  int stallMs = 1500;           // nothing of the programme this long: lost (noticed within 2 s)
  int hlsStallMs = 15000;       // HLS arrives a segment at a time
  int retryMs = 500;            // between attempts to reach it again
  int connectTimeoutMs = 5000;  // a caller that gets no answer
  int analyzeMs = 1500;         // at most this long reading the streams' parameters
  // false: nothing decoded (no picture, meters, loudness or signal alarms): the copy and the
  // health checks alone.
  bool decode = true;
  quorvi::TsHealthSettings health;
  quorvi::AlarmSettings alarms;
};

struct NetworkStats {
  int64_t bytes = 0;
  int64_t programmePackets = 0;
  int64_t connections = 0;  // times the source was reached
  int64_t decoderDropped = 0;
  TsAnalyzer::Totals health;
  RecorderStats recorder;
  int64_t packetsLeftOut = 0;  // by the recording: the muxer could not take them
  bool connected = false;
};

// One network source: reads it with libavformat on a thread of its own (reaching it again
// whenever it is lost), checks the transport stream's health on the bytes as they arrive,
// copies the chosen programme into segment files while recording, and decodes for the live
// picture, meters and alarms on another thread that never holds up the copy. A dead input never
// looks like a normal end: every end is a loss, told and retried.
class NetworkSource {
 public:
  explicit NetworkSource(NetworkEvents* events);
  ~NetworkSource();

  // Starts reading; false (with the reason) only for an address that cannot be right.
  bool start(const NetworkSourceConfig& config, QString* error);
  void stop();  // also ends a recording
  bool running() const { return thread_.joinable(); }

  // Files are named, foldered and cut by the policy, read at every file open (extension .ts).
  bool startRecording(SegmentRecorder::PolicyFn policy, QString* error);
  void stopRecording();  // the open file is closed at once and reported by the finaliser
  bool recording() const;
  void setNamingClock(FileNamer::Clock clock) { namer_.setClock(std::move(clock)); }
  void waitFinalised();

  // The direct live stream: while recording, the programme as received (every stream of it) is
  // served over HTTP as MPEG-TS on this port (0: none), from the next recording on. A port that
  // cannot be opened is said through sourceError; the recording goes on without the stream.
  void setLiveStream(int port, const AsfLiveServer::Access& access, int maxViewers);
  int liveViewers() const;
  // The push: while recording, the programme's picture (H.264) and first sound (AAC or MP3) are
  // sent as received to this rtmp:// address (empty: none); another codec is said through
  // sourceError, for FLV carries no other.
  void setLivePush(const QString& url);
  bool livePushConnected() const;

  void setPreviewBox(QSize box);
  float level(int channel) const;
  LoudnessReading loudness() const;
  // The programmes the stream's tables list now (empty before the first connection).
  QList<ProgrammeInfo> programmes() const;
  NetworkStats stats() const;
  bool signalLost() const { return lost_; }
  int64_t lastPictureEndWallUs() const { return lastPictureEndWallUs_; }
  int64_t recordingFirstPictureWallUs() const;

  struct FrameStamp {
    int id = -1;
    int64_t t_us = 0;  // since the source started
  };
  FrameStamp frameStamp(int frameId) const;

  // Opens the address and lists its programmes, waiting at most timeoutMs.
  static QList<ProgrammeInfo> probeProgrammes(const QString& address, int timeoutMs,
                                              QString* error);

 private:
  friend struct NetworkTap;

 public:
  struct Connection;  // one reach of the source, from open to loss

 private:
  void run();
  void attempt();
  bool open(Connection& c, QString* why);
  bool choose(Connection& c, QString* why);
  void refreshProgramme(Connection& c);
  void handle(Connection& c, AVPacket* pkt);
  bool learnAudio(AVStream* st, const AVPacket* pkt);
  void lose(const QString& cause, const QString& why, bool wasConnected);
  int64_t steadyToWall(int64_t steadyUs) const {
    return originWallUs_ + steadyUs - originSteadyUs_;
  }
  bool interrupted();
  bool datagrams() const;
  void tapped(const uint8_t* data, int size);
  void startLive();  // with writerMutex_ held
  void stopLive();   // the same
  void pushLive(const AVPacket* pkt, AVRational timeBase, int64_t wallUs);  // the same
  static int interruptCallback(void* opaque);

  NetworkEvents* events_;
  NetworkSourceConfig config_;
  NetworkAddress address_;
  int64_t originWallUs_ = 0, originSteadyUs_ = 0;

  Finaliser finaliser_;
  FileNamer namer_;
  std::unique_ptr<NetworkDecoder> decoder_;
  QSize previewBox_;

  std::thread thread_;
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::atomic<bool> stop_{false};

  // Reader thread.
  enum class Phase { Opening, Connected };
  std::atomic<Phase> phase_{Phase::Opening};
  std::atomic<int64_t> openSteadyUs_{0}, activitySteadyUs_{0};
  std::atomic<bool> stalled_{false};
  std::unique_ptr<TsAnalyzer> analyzer_;
  std::unique_ptr<quorvi::TsHealthAlarms> healthAlarms_;
  std::deque<std::pair<int64_t, int64_t>> arrivals_;  // (byte offset, steady µs) of each piece
  int64_t tapPos_ = 0;
  QString lastError_;
  uint32_t frameCount_ = 0;
  std::atomic<bool> lost_{false};
  bool lostReported_ = false, everConnected_ = false;
  int64_t wantedSinceSteadyUs_ = -1;  // recording asked for while nothing comes
  std::atomic<int64_t> lastPictureEndWallUs_{-1};
  std::atomic<int64_t> bytes_{0}, programmePackets_{0};
  int64_t lastLeadTsUs_ = INT64_MIN;  // timestamp of the last picture read, any connection

  mutable std::mutex writerMutex_;  // the writer, its programme and recording state
  std::unique_ptr<TsSegmentWriter> writer_;
  std::shared_ptr<CopiedProgramme> current_;  // the chosen programme's streams now
  bool measureLoudness_ = true;
  int64_t recordingFirstWallUs_ = -1;
  bool firstReported_ = false;
  RecorderStats lastRecorderStats_;
  int64_t lastLeftOut_ = 0;
  // The live stream (under writerMutex_): its settings, server and where each input stream goes.
  int livePort_ = 0, liveMaxViewers_ = 5;
  AsfLiveServer::Access liveAccess_;
  std::shared_ptr<AsfLiveServer> live_;
  std::vector<int> liveIndex_;
  QString liveSignature_;  // the streams it serves
  QString pushUrl_;
  std::shared_ptr<RtmpPusher> pusher_;
  std::vector<int> pushIndex_;
  PacketPtr livePacket_ = makePacket();

  mutable std::mutex infoMutex_;
  QList<ProgrammeInfo> programmes_;
  NetworkStats stats_;
  std::array<FrameStamp, 64> ring_{};
};

}  // namespace quorvi::media
