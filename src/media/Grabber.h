#pragma once

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QVector>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/alarms.h"
#include "core/gapcause.h"
#include "core/tshealth.h"
#include "media/GrabberTypes.h"
#include "media/SegmentRecorder.h"
#include "media/tuner/TunerControl.h"

namespace quorvi::media {

class ClipPlayer;
class SoundTap;
class DeviceLists;
struct ProgrammeInfo;
struct NetworkStats;
struct SegmentMeasure;

// The recorder, player and re-encoder of one source, without any widget: it publishes pictures
// (QImage) and values through signals, so it runs with or without a window. TVideoGrabber is
// the window's face over it. Names follow the component the window layer was written against.
// The capture machinery (threads, encoders, streams) is made on the first capture; until then
// settings are only kept. Device lists come from the DeviceLists given, scanned only when asked.
class Grabber : public QObject {
  Q_OBJECT
 public:
  // devices: empty looks at the machine, for this grabber alone.
  explicit Grabber(std::shared_ptr<DeviceLists> devices = {}, QObject* parent = nullptr);
  ~Grabber() override;

  // --- devices (raise OnVideoDeviceSelected / OnAudioDeviceSelected when set). A change while
  // only previewing restarts the capture with it; a running recording is never cut for it:
  // it takes effect at the next start. ---
  QString VideoDevices() const;
  int VideoDevice() const { return videoDevice_; }
  virtual void setVideoDevice(int index);
  QString VideoInputs() const;
  int VideoInput() const { return videoInput_; }
  void setVideoInput(int index);
  QString VideoSizes() const;
  int VideoSize() const { return videoSize_; }
  void setVideoSize(int index);
  QString VideoSubtypes() const;
  int VideoSubtype() const { return videoSubtype_; }
  void setVideoSubtype(int index);
  QString AnalogVideoStandards() const;
  int AnalogVideoStandard() const { return analogVideoStandard_; }
  void setAnalogVideoStandard(int index);
  QString AudioDevices() const;
  int AudioDevice() const { return audioDevice_; }
  virtual void setAudioDevice(int index);
  QString AudioInputs() const;
  int AudioInput() const { return audioInput_; }
  void setAudioInput(int index);
  // Looks at the machine again (devices plugged or gone since the last look).
  void RefreshDevices();
  // Level, balance and mono act on the captured sound at once (meters, recording, stream).
  // Level: gain = level / 32768, and 0 (a profile without the key) counts as unity, so a fresh
  // install records audible sound. Balance: -32768 silences the right, 32767 the left.
  bool AudioInputMono() const { return audioInputMono_; }
  void setAudioInputMono(bool mono);
  int AudioInputLevel() const { return audioInputLevel_; }
  void setAudioInputLevel(int level);
  int AudioInputBalance() const { return audioInputBalance_; }
  void setAudioInputBalance(int balance);
  // Plays the captured sound on the default sound output while capturing (off by default); read
  // by StartPreview. Without a usable sound device the capture runs unheard.
  bool AudioRendering() const { return audioRendering_; }
  void setAudioRendering(bool on) { audioRendering_ = on; }
  bool IsAudioRendered() const;  // the running capture's sound is going to a device
  // For the selected video device: analog standards to choose from / more than one input.
  bool IsAnalogVideoDecoderAvailable() const;
  bool IsVideoCrossbarAvailable() const;

  // --- tuner ---
  // Tuned at once: a V4L2 tuner through VIDIOC_S_FREQUENCY, the test device's emulated tuner
  // by changing its picture. Channels outside the country's plan leave the tuner alone.
  int TVChannel() const { return tvChannel_; }
  void setTVChannel(int channel);
  TTunerInputType TVTunerInputType() const { return tvTunerInputType_; }
  void setTVTunerInputType(TTunerInputType type);
  int TVCountryCode() const { return tvCountryCode_; }
  void setTVCountryCode(int code);
  // Steps through the plan's channels, keeping those with a station; runs on the GUI thread's
  // event loop and ends with OnTVAutoScanCompleted (also when stopped).
  bool TVStartAutoScan();
  bool TVStopAutoScan();
  bool TVAutoScanRunning() const;
  QVector<int> TVAutoScanChannels() const;  // found by the last scan
  int TVSignalStrength() const;             // 0..100 for the tuned channel
  int TVFrequencyKHz() const;               // video carrier of the tuned channel; 0 if none

  // --- multiplexed inputs (test device): a 2x2 mosaic of the inputs, or one after another ---
  TMultiplexedRole MultiplexedRole() const { return multiplexedRole_; }
  void setMultiplexedRole(TMultiplexedRole role);
  bool MultiplexedInputEmulation() const { return multiplexedInputEmulation_; }
  void setMultiplexedInputEmulation(bool on);

  // --- overlay ---
  QString TextOverlay_String() const { return textOverlayString_; }
  // Drawn into the recorded, streamed and previewed picture from the next frame on.
  void setTextOverlay_String(const QString& text);
  bool TextOverlay_Enabled() const { return textOverlayEnabled_; }
  void setTextOverlay_Enabled(bool enabled);

  // --- recording ---
  TRecordingMethod RecordingMethod() const { return recordingMethod_; }
  void setRecordingMethod(TRecordingMethod method) { recordingMethod_ = method; }
  QString CaptureFileExt() const { return captureFileExt_; }
  void setCaptureFileExt(const QString& ext);
  bool RecordingInNativeFormat() const { return recordingInNativeFormat_; }
  void setRecordingInNativeFormat(bool native) { recordingInNativeFormat_ = native; }
  TAutoFileName AutoFileName() const { return autoFileName_; }
  void setAutoFileName(TAutoFileName naming);
  QString AutoFilePrefix() const { return autoFilePrefix_; }
  void setAutoFilePrefix(const QString& prefix);
  TRecordingTimer RecordingTimer() const { return recordingTimer_; }
  void setRecordingTimer(TRecordingTimer timer);
  int RecordingTimerInterval() const { return recordingTimerInterval_; }
  void setRecordingTimerInterval(int seconds);  // values below 3 are ignored
  bool HoldRecording() const { return holdRecording_; }
  void setHoldRecording(bool hold);
  QString StoragePath() const { return storagePath_; }
  // Read at every file open: the next segment of a running recording goes to the new folder.
  void setStoragePath(const QString& path);
  QString Last_Recording_FileName() const { return lastRecordingFileName_; }
  // Inside OnRecordingCompleted: what that file holds, as measured.
  const TSegmentInfo& Last_Recording_Segment() const { return lastRecordingSegment_; }
  int FrameRate() const { return 30; }
  // Free space kept on the storage volume; below it recording stops with OnDiskFull.
  // -1 (default): max(64 MB, 30 s of the stream at its bit rates).
  qint64 DiskReserveBytes() const { return diskReserveBytes_; }
  void setDiskReserveBytes(qint64 bytes);
  // What -1 stands for at the present bit rates and format.
  qint64 AutoDiskReserveBytes() const;
  // Clock used for fn_DateTime names; empty restores the system clock.
  void setFileNamingClock(std::function<QDateTime()> clock);

  int ASFVideoBitRate() const { return asfVideoBitRate_; }
  void setASFVideoBitRate(int bitsPerSecond) { asfVideoBitRate_ = bitsPerSecond; }
  int ASFVideoWidth() const { return asfVideoWidth_; }
  void setASFVideoWidth(int width) { asfVideoWidth_ = width; }
  int ASFVideoHeight() const { return asfVideoHeight_; }
  void setASFVideoHeight(int height) { asfVideoHeight_ = height; }

  // --- streaming: read when a recording starts; the stream lives as long as the recording, whose
  // encoded packets it serves (direct mode) or whose pictures it re-encodes (push mode) ---
  int NetworkStreaming() const { return networkStreaming_; }
  void setNetworkStreaming(int mode) { networkStreaming_ = mode; }
  int ASFNetworkPort() const { return asfNetworkPort_; }
  void setASFNetworkPort(int port) { asfNetworkPort_ = port; }
  int ASFNetworkMaxUsers() const { return asfNetworkMaxUsers_; }
  void setASFNetworkMaxUsers(int users) { asfNetworkMaxUsers_ = users; }
  QString ASFMediaServerPublishingPoint() const { return publishingPoint_; }
  void setASFMediaServerPublishingPoint(const QString& url) { publishingPoint_ = url; }
  void SetAuthentication(TAuthenticationType type, const QString& user, const QString& password);
  QString AuthenticationUser() const { return authUser_; }
  // The password is kept for the push only; nothing logs or shows it.
  bool HasAuthenticationPassword() const { return !authPassword_.isEmpty(); }
  // Direct mode: the address it listens on (an IPv4 or IPv6 address of this machine, e.g. its
  // LAN address or 127.0.0.1); empty, the default: every address, IPv4 and IPv6.
  QString StreamingListenAddress() const { return streamingListenAddress_; }
  void setStreamingListenAddress(const QString& address) { streamingListenAddress_ = address; }
  // Direct mode: the password viewers must give (HTTP Basic, any user name); empty, the default:
  // none asked. Kept for the server only; nothing logs or shows it.
  void setStreamingViewerPassword(const QString& password) { viewerPassword_ = password; }
  bool HasStreamingViewerPassword() const { return !viewerPassword_.isEmpty(); }
  // Direct mode: "http://<host name or listen address>:<port>/"; empty in the other modes or
  // without a port.
  QString StreamingURL() const;
  int StreamingViewers() const;  // viewers of the direct stream now

  // --- actions ---
  virtual bool StartPreview();
  virtual bool StopPreview();
  virtual bool StartRecording();
  virtual bool StopRecording();
  quint32 GetFrameInfo(int frameId, TFrameInfoId item) const;

  // --- live picture: converted to fit this box (empty: no conversion at all) ---
  void setPreviewBox(QSize box);
  // The last live picture as converted (null before the first frame and after StopPreview).
  QImage PreviewImage() const { return previewImage_; }

  // --- state ---
  // The capture machinery exists (made by the first capture, it keeps a thread until the end).
  bool EngineStarted() const { return engine_ != nullptr; }
  bool IsPreviewing() const;
  virtual bool IsRecording() const;
  // Level of audio channel 0 or 1 in the last captured block, 0..1 of full scale.
  float AudioLevel(int channel) const;
  // Signal alarms (black, frozen, silence, loudness, true peak) on captures started after this.
  void setAlarmSettings(const quorvi::AlarmSettings& settings);
  TLoudness CurrentLoudness() const;
  TRecordingStatistics RecordingStatistics() const;
  // The captured sound for live matching (see SoundTap); the tap outlives every capture.
  void setSoundTap(SoundTap* tap);
  // Blocks until every closed file has its trailer written; the reports are queued already.
  void WaitForFinalisedFiles();

  // --- player (positions: frames at 30 per second, time in 100 ns units) ---
  QString PlayerFileName() const { return playerFileName_; }
  void setPlayerFileName(const QString& path) { playerFileName_ = path; }
  // Opens PlayerFileName, replacing any open clip, and starts playing it. A file that cannot be
  // opened is reported through OnError with a message naming it.
  virtual bool OpenPlayer();
  virtual bool RunPlayer();
  virtual bool PausePlayer();
  virtual bool StopPlayer();
  virtual bool ClosePlayer();
  // Ends whatever runs: playback, or a re-encoding (whose unfinished file is removed).
  virtual bool Stop();
  // Shows that frame of the open clip (also while paused).
  void SeekPlayer(qint64 frame);
  virtual qint64 PlayerFramePosition() const;
  virtual qint64 PlayerTimePosition() const;
  qint64 PlayerFrameCount() const;
  bool IsPlayerOpen() const;
  bool IsPlaying() const;
  // The clip player itself, made on first use; displays attach to its pictures.
  ClipPlayer& clipPlayer();

  // --- re-encoding: one request (see TReencodingRequest) into a Windows Media file (ASF: WMV2 +
  // WMA2). False, and nothing starts, while another runs; OnReencodingCompleted tells the end.
  virtual bool StartReencoding(const TReencodingRequest& request);
  // The last request started.
  const TReencodingRequest& Reencoding() const { return reencoding_; }
  bool IsReencoding() const;

  // --- continuity: no picture for StallTimeout ms while recording is a lost signal; the
  // recording ends its open file, the source is reopened every ReopenInterval ms, and when
  // pictures come back the recording goes on in a new file. 0 turns the watch off.
  int StallTimeout() const { return stallTimeoutMs_; }
  void setStallTimeout(int ms) { stallTimeoutMs_ = ms; }
  int ReopenInterval() const { return reopenIntervalMs_; }
  void setReopenInterval(int ms) { reopenIntervalMs_ = ms; }
  bool SignalLost() const { return signalLost_; }

  // --- network source (a channel's fonte_rede and programa): set, preview and recording go
  // through it instead of the capture devices, recorded as received into .ts segments, with
  // the same signals; empty, the capture devices as before. A change while only previewing
  // shows at once; a running recording is never cut for it. ---
  QString NetworkSourceAddress() const { return networkAddress_; }
  QString NetworkSourceProgramme() const { return networkProgramme_; }
  void setNetworkSource(const QString& address, const QString& programme);
  // Thresholds of the transport-stream checks ([SAUDE_TS]), for sources started after this.
  void setTsHealthSettings(const quorvi::TsHealthSettings& settings) {
    tsHealthSettings_ = settings;
  }
  // The programmes of the running network source's stream (empty before its tables are read).
  virtual QList<ProgrammeInfo> NetworkProgrammes() const;
  NetworkStats NetworkStatistics() const;

 signals:
  // Since: the end of the last picture captured; Cause: NoSignal or DeviceMissing.
  void OnSignalLost(const QDateTime& Since, quorvi::GapCause Cause);
  // At: the start of the first picture captured again.
  void OnSignalRestored(const QDateTime& At);
  // The first picture a recording started with StartRecording holds, on the wall clock.
  void OnFirstRecordedPicture(const QDateTime& At);
  // A signal alarm began or ended (the watchdog's lost signal is reported apart, above).
  void OnAlarm(const TAlarm& Alarm);
  void OnFrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);
  void OnRecordingCompleted(const QString& FileName, bool Success);
  void OnDiskFull();
  void OnVideoDeviceSelected();
  void OnAudioDeviceSelected();
  // A capture or recording that could not go on, with the reason (the window may show it).
  void OnError(const QString& Reason);
  void OnReencodingProgress(int Percent);
  // ok: Message names the file written; otherwise it gives the reason.
  void OnReencodingCompleted(bool Ok, const QString& Message);
  void OnTVAutoScanProgress(int Channel, bool Found);
  void OnTVAutoScanCompleted();
  // PreviewImage changed: a new live picture, or none after StopPreview.
  void previewImageChanged(const QImage& image);
  // The player moved to this frame; sent just before its OnFrameProgress.
  void playerFrameShown(qint64 frame);
  // OpenPlayer opened a clip of that many frames.
  void playerOpened(qint64 frames);
  // Network source: one second of transport-stream health (a row of table saude_ts), and its
  // stream's programme list read anew.
  void OnTsHealth(const quorvi::TsHealthBin& Bin);
  void OnNetworkProgrammes();

 protected:
  TReencodingRequest reencoding_;
  // A closed file becomes Last_Recording_* and is reported (OnRecordingCompleted).
  void reportFileCompleted(const QString& fileName, bool success, const TSegmentInfo& segment);
  // A closed file's measures on the wall clock, as its catalog rows take them.
  static TSegmentInfo segmentInfo(const SegmentMeasure& m);

 private:
  class Engine;       // capture + recording machinery, made on the first capture
  class PlayerSide;   // clip player + re-encoder, made on first use
  class NetworkSide;  // a network source, made when one is used
  Engine& engine();
  PlayerSide& player();
  NetworkSide& networkSide();
  bool networkStartPreview();
  bool networkStartRecording();
  quint32 playerFrameInfo(TFrameInfoId item) const;

  void watchdogTick();
  void endWatch();
  void loseSignal(quorvi::GapCause cause);
  void reopenSource();
  void sourceLost(const QString& why);
  void syncRecorderPolicy();
  SegmentPolicy policy() const;
  void restartPreviewIf(bool changed);
  void showPreviewImage(const QImage& image);

  std::shared_ptr<DeviceLists> devices_;
  TunerControl tuner_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<PlayerSide> player_;
  std::unique_ptr<NetworkSide> network_;
  QString networkAddress_, networkProgramme_;
  quorvi::TsHealthSettings tsHealthSettings_;

  mutable std::mutex policyMutex_;  // the recorder reads the policy at every file open
  SegmentPolicy policy_;
  std::function<QDateTime()> namingClock_;
  std::unique_ptr<quorvi::AlarmSettings> alarmSettings_;  // set: handed to the engine
  SoundTap* soundTap_ = nullptr;
  QSize previewBox_;

  int stallTimeoutMs_ = 3000;
  int reopenIntervalMs_ = 2000;
  bool wantRecording_ = false;  // StartRecording succeeded and nothing has ended it
  bool signalLost_ = false;
  bool firstPictureSeen_ = false;
  quorvi::GapCause lostCause_ = quorvi::GapCause::NoSignal;
  QDateTime lostSince_;
  qint64 recordingStartedUs_ = 0, nextReopenUs_ = 0;  // steady clock
  QTimer* watchdog_ = nullptr;

  QString authPassword_;
  QString lastRecordingFileName_;
  TSegmentInfo lastRecordingSegment_;
  QString playerFileName_;
  QImage previewImage_;
  qint64 diskReserveBytes_ = -1;

  int videoDevice_ = 0, videoInput_ = 0, videoSize_ = 0, videoSubtype_ = 0;
  int analogVideoStandard_ = 0, audioDevice_ = 0, audioInput_ = 0;
  bool audioInputMono_ = false, audioRendering_ = false;
  int audioInputLevel_ = 0, audioInputBalance_ = 0;
  int tvChannel_ = 0, tvCountryCode_ = 0;
  TTunerInputType tvTunerInputType_ = ti_TunerInputCable;
  QString textOverlayString_;
  bool textOverlayEnabled_ = false;
  TRecordingMethod recordingMethod_ = rm_ASF;
  QString captureFileExt_ = QStringLiteral("asf");
  bool recordingInNativeFormat_ = false;
  TAutoFileName autoFileName_ = fn_DateTime;
  QString autoFilePrefix_ = QStringLiteral("qrv");
  TRecordingTimer recordingTimer_ = rt_Disabled;
  int recordingTimerInterval_ = 0;  // 0: never set, one file until stopped
  bool holdRecording_ = false;
  QString storagePath_;
  int asfVideoBitRate_ = 28000, asfVideoWidth_ = 320, asfVideoHeight_ = 240;
  int networkStreaming_ = ns_Disabled, asfNetworkPort_ = 5555, asfNetworkMaxUsers_ = 5;
  QString streamingListenAddress_, viewerPassword_;
  QString publishingPoint_, authUser_;
  TMultiplexedRole multiplexedRole_ = mr_NotMultiplexed;
  bool multiplexedInputEmulation_ = false;
};

}  // namespace quorvi::media
