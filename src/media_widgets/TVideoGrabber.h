#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "media/Grabber.h"
#include "media/GrabberTypes.h"

class QSlider;

namespace quorvi::media {
class DeviceLists;
class FullScreenView;
class PlayerDisplay;
class VuMeterWidget;
}  // namespace quorvi::media

enum TVUMeterSetting { vu_Handle };
enum TVuMeter { vu_Bargraph, vu_Analog };
enum TDialog { dlg_TVTuner, dlg_AudioDevice };

// The capture / playback / re-encoding component as the window knows it: a widget showing the
// live picture (or the played clip) over quorvi::media::Grabber, which does the work without
// any widget. Names follow the component the window layer was written against. Actions are
// virtual so tests can put a recording fake at this seam; the engine behind starts nothing and
// scans no device until it is used (the device lists can be given, see the constructor).
class TVideoGrabber : public QWidget {
  Q_OBJECT
 public:
  // devices: where the device lists come from, shared with other grabbers if they should see
  // the same refresh; empty looks at the machine, for this grabber alone.
  explicit TVideoGrabber(QWidget* parent = nullptr,
                         std::shared_ptr<quorvi::media::DeviceLists> devices = {});
  ~TVideoGrabber() override;

  // The engine behind this face.
  quorvi::media::Grabber& engine() { return *core_; }

  // --- devices (raise OnVideoDeviceSelected / OnAudioDeviceSelected when set). A change while
  // only previewing restarts the capture with it; a running recording is never cut for it:
  // it takes effect at the next start. Lists are read once and again on RefreshDevices. ---
  virtual QString VideoDevices() const { return core_->VideoDevices(); }
  int VideoDevice() const { return core_->VideoDevice(); }
  virtual void setVideoDevice(int index) { core_->setVideoDevice(index); }
  virtual QString VideoInputs() const { return core_->VideoInputs(); }
  int VideoInput() const { return core_->VideoInput(); }
  void setVideoInput(int index) { core_->setVideoInput(index); }
  virtual QString VideoSizes() const { return core_->VideoSizes(); }
  int VideoSize() const { return core_->VideoSize(); }
  void setVideoSize(int index) { core_->setVideoSize(index); }
  virtual QString VideoSubtypes() const { return core_->VideoSubtypes(); }
  int VideoSubtype() const { return core_->VideoSubtype(); }
  void setVideoSubtype(int index) { core_->setVideoSubtype(index); }
  virtual QString AnalogVideoStandards() const { return core_->AnalogVideoStandards(); }
  int AnalogVideoStandard() const { return core_->AnalogVideoStandard(); }
  void setAnalogVideoStandard(int index) { core_->setAnalogVideoStandard(index); }
  virtual QString AudioDevices() const { return core_->AudioDevices(); }
  int AudioDevice() const { return core_->AudioDevice(); }
  virtual void setAudioDevice(int index) { core_->setAudioDevice(index); }
  virtual QString AudioInputs() const { return core_->AudioInputs(); }
  int AudioInput() const { return core_->AudioInput(); }
  void setAudioInput(int index) { core_->setAudioInput(index); }
  // Looks at the machine again (devices plugged or gone since the last look).
  void RefreshDevices() { core_->RefreshDevices(); }
  bool AudioInputMono() const { return core_->AudioInputMono(); }
  void setAudioInputMono(bool mono) { core_->setAudioInputMono(mono); }
  int AudioInputLevel() const { return core_->AudioInputLevel(); }
  void setAudioInputLevel(int level) { core_->setAudioInputLevel(level); }
  int AudioInputBalance() const { return core_->AudioInputBalance(); }
  void setAudioInputBalance(int balance) { core_->setAudioInputBalance(balance); }
  bool AudioRendering() const { return core_->AudioRendering(); }
  void setAudioRendering(bool on) { core_->setAudioRendering(on); }
  bool IsAudioRendered() const { return core_->IsAudioRendered(); }
  // How the level meters attached with SetVUMeterSetting are drawn; applies at once.
  TVuMeter VuMeter() const { return vuMeter_; }
  void setVuMeter(TVuMeter style);
  virtual bool IsAnalogVideoDecoderAvailable() const {
    return core_->IsAnalogVideoDecoderAvailable();
  }
  virtual bool IsVideoCrossbarAvailable() const { return core_->IsVideoCrossbarAvailable(); }

  // --- tuner ---
  int TVChannel() const { return core_->TVChannel(); }
  void setTVChannel(int channel) { core_->setTVChannel(channel); }
  TTunerInputType TVTunerInputType() const { return core_->TVTunerInputType(); }
  void setTVTunerInputType(TTunerInputType type) { core_->setTVTunerInputType(type); }
  int TVCountryCode() const { return core_->TVCountryCode(); }
  void setTVCountryCode(int code) { core_->setTVCountryCode(code); }
  virtual bool TVStartAutoScan() { return core_->TVStartAutoScan(); }
  virtual bool TVStopAutoScan() { return core_->TVStopAutoScan(); }
  bool TVAutoScanRunning() const { return core_->TVAutoScanRunning(); }
  QVector<int> TVAutoScanChannels() const { return core_->TVAutoScanChannels(); }
  int TVSignalStrength() const { return core_->TVSignalStrength(); }
  int TVFrequencyKHz() const { return core_->TVFrequencyKHz(); }

  // --- dialogs: modal, acting on this grabber ---
  virtual bool ShowDialog(TDialog dialog);

  // --- multiplexed inputs ---
  TMultiplexedRole MultiplexedRole() const { return core_->MultiplexedRole(); }
  virtual void setMultiplexedRole(TMultiplexedRole role) { core_->setMultiplexedRole(role); }
  bool MultiplexedInputEmulation() const { return core_->MultiplexedInputEmulation(); }
  virtual void setMultiplexedInputEmulation(bool on) { core_->setMultiplexedInputEmulation(on); }

  // --- overlay ---
  QString TextOverlay_String() const { return core_->TextOverlay_String(); }
  void setTextOverlay_String(const QString& text) { core_->setTextOverlay_String(text); }
  bool TextOverlay_Enabled() const { return core_->TextOverlay_Enabled(); }
  void setTextOverlay_Enabled(bool enabled) { core_->setTextOverlay_Enabled(enabled); }

  // --- recording ---
  TRecordingMethod RecordingMethod() const { return core_->RecordingMethod(); }
  void setRecordingMethod(TRecordingMethod method) { core_->setRecordingMethod(method); }
  QString CaptureFileExt() const { return core_->CaptureFileExt(); }
  void setCaptureFileExt(const QString& ext) { core_->setCaptureFileExt(ext); }
  bool RecordingInNativeFormat() const { return core_->RecordingInNativeFormat(); }
  void setRecordingInNativeFormat(bool native) { core_->setRecordingInNativeFormat(native); }
  TAutoFileName AutoFileName() const { return core_->AutoFileName(); }
  void setAutoFileName(TAutoFileName naming) { core_->setAutoFileName(naming); }
  QString AutoFilePrefix() const { return core_->AutoFilePrefix(); }
  void setAutoFilePrefix(const QString& prefix) { core_->setAutoFilePrefix(prefix); }
  TRecordingTimer RecordingTimer() const { return core_->RecordingTimer(); }
  void setRecordingTimer(TRecordingTimer timer) { core_->setRecordingTimer(timer); }
  int RecordingTimerInterval() const { return core_->RecordingTimerInterval(); }
  void setRecordingTimerInterval(int seconds) { core_->setRecordingTimerInterval(seconds); }
  bool HoldRecording() const { return core_->HoldRecording(); }
  void setHoldRecording(bool hold) { core_->setHoldRecording(hold); }
  QString StoragePath() const { return core_->StoragePath(); }
  void setStoragePath(const QString& path) { core_->setStoragePath(path); }
  QString Last_Recording_FileName() const { return lastRecordingFileName_; }
  // Inside OnRecordingCompleted: what that file holds, as measured.
  const TSegmentInfo& Last_Recording_Segment() const { return lastRecordingSegment_; }
  int FrameRate() const { return core_->FrameRate(); }
  qint64 DiskReserveBytes() const { return core_->DiskReserveBytes(); }
  void setDiskReserveBytes(qint64 bytes) { core_->setDiskReserveBytes(bytes); }
  qint64 AutoDiskReserveBytes() const { return core_->AutoDiskReserveBytes(); }
  void setFileNamingClock(std::function<QDateTime()> clock) {
    core_->setFileNamingClock(std::move(clock));
  }
  int ASFVideoBitRate() const { return core_->ASFVideoBitRate(); }
  void setASFVideoBitRate(int bitsPerSecond) { core_->setASFVideoBitRate(bitsPerSecond); }
  int ASFVideoWidth() const { return core_->ASFVideoWidth(); }
  void setASFVideoWidth(int width) { core_->setASFVideoWidth(width); }
  int ASFVideoHeight() const { return core_->ASFVideoHeight(); }
  void setASFVideoHeight(int height) { core_->setASFVideoHeight(height); }

  // --- streaming ---
  int NetworkStreaming() const { return core_->NetworkStreaming(); }
  void setNetworkStreaming(int mode) { core_->setNetworkStreaming(mode); }
  int ASFNetworkPort() const { return core_->ASFNetworkPort(); }
  void setASFNetworkPort(int port) { core_->setASFNetworkPort(port); }
  int ASFNetworkMaxUsers() const { return core_->ASFNetworkMaxUsers(); }
  void setASFNetworkMaxUsers(int users) { core_->setASFNetworkMaxUsers(users); }
  QString ASFMediaServerPublishingPoint() const { return core_->ASFMediaServerPublishingPoint(); }
  void setASFMediaServerPublishingPoint(const QString& url) {
    core_->setASFMediaServerPublishingPoint(url);
  }
  void SetAuthentication(TAuthenticationType type, const QString& user, const QString& password) {
    core_->SetAuthentication(type, user, password);
  }
  QString AuthenticationUser() const { return core_->AuthenticationUser(); }
  bool HasAuthenticationPassword() const { return core_->HasAuthenticationPassword(); }
  QString StreamingURL() const { return core_->StreamingURL(); }
  int StreamingViewers() const { return core_->StreamingViewers(); }

  // --- actions ---
  virtual bool StartPreview();
  virtual bool StopPreview() { return core_->StopPreview(); }
  virtual bool StartRecording();
  virtual bool StopRecording() { return core_->StopRecording(); }
  virtual bool ClosePlayer();
  virtual void SetVUMeterSetting(int channel, TVUMeterSetting setting, QWidget* target);
  virtual void setDisplay_FullScreen(bool on);
  bool Display_FullScreen() const { return fullScreen_; }
  virtual quint32 GetFrameInfo(int frameId, TFrameInfoId item) const {
    return core_->GetFrameInfo(frameId, item);
  }

  // --- state, for the window and for tests ---
  bool IsPreviewing() const { return core_->IsPreviewing(); }
  virtual bool IsRecording() const { return core_->IsRecording(); }
  float AudioLevel(int channel) const { return core_->AudioLevel(channel); }
  void setAlarmSettings(const quorvi::AlarmSettings& settings) {
    core_->setAlarmSettings(settings);
  }
  TLoudness CurrentLoudness() const { return core_->CurrentLoudness(); }
  // The last live picture as converted for the display (null before the first frame).
  QImage PreviewImage() const { return core_->PreviewImage(); }
  TRecordingStatistics RecordingStatistics() const { return core_->RecordingStatistics(); }
  void WaitForFinalisedFiles() { core_->WaitForFinalisedFiles(); }

  // --- player ---
  QString PlayerFileName() const { return core_->PlayerFileName(); }
  void setPlayerFileName(const QString& path) { core_->setPlayerFileName(path); }
  virtual bool OpenPlayer();
  virtual bool RunPlayer() { return core_->RunPlayer(); }
  virtual bool PausePlayer() { return core_->PausePlayer(); }
  virtual bool StopPlayer() { return core_->StopPlayer(); }
  virtual bool Stop() { return core_->Stop(); }
  virtual qint64 PlayerFramePosition() const { return core_->PlayerFramePosition(); }
  virtual qint64 PlayerTimePosition() const { return core_->PlayerTimePosition(); }
  qint64 PlayerFrameCount() const { return core_->PlayerFrameCount(); }
  bool IsPlayerOpen() const { return core_->IsPlayerOpen(); }
  bool IsPlaying() const { return core_->IsPlaying(); }
  // The player drives the bar: range = the clip's frames, the thumb follows playback, and
  // moving it seeks to that frame (also while paused).
  void setPlayerTrackBar(QSlider* bar);
  void setPlayerFullScreen(bool on);

  // --- re-encoding (see Grabber); copied to the engine by StartReencoding ---
  QString Reencoding_SourceVideoClip;
  QString Reencoding_NewVideoClip;
  TRecordingMethod Reencoding_Method = rm_ASF;
  bool Reencoding_WMVOutput = true;
  bool Reencoding_UseFrameGrabber = false;
  bool Reencoding_UseVideoCompressor = false;
  bool Reencoding_UseAudioCompressor = false;
  bool Reencoding_IncludeVideoStream = true;
  bool Reencoding_IncludeAudioStream = true;
  qint64 Reencoding_StartTime = -1;
  qint64 Reencoding_StopTime = -1;
  QList<TReencodingPiece> Reencoding_Pieces;
  QString Reencoding_BurnInText;
  virtual bool StartReencoding();
  bool IsReencoding() const { return core_->IsReencoding(); }

  // --- continuity ---
  int StallTimeout() const { return core_->StallTimeout(); }
  void setStallTimeout(int ms) { core_->setStallTimeout(ms); }
  int ReopenInterval() const { return core_->ReopenInterval(); }
  void setReopenInterval(int ms) { core_->setReopenInterval(ms); }
  bool SignalLost() const { return core_->SignalLost(); }

 signals:
  // The engine's events, as Grabber describes them.
  void OnSignalLost(const QDateTime& Since, const QString& Cause);
  void OnSignalRestored(const QDateTime& At);
  void OnFirstRecordedPicture(const QDateTime& At);
  void OnAlarm(const TAlarm& Alarm);
  void OnFrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);
  void OnRecordingCompleted(const QString& FileName, bool Success);
  void OnDiskFull();
  void OnVideoDeviceSelected();
  void OnAudioDeviceSelected();
  void OnError(const QString& Reason);
  void OnReencodingProgress(int Percent);
  void OnReencodingCompleted(bool Ok, const QString& Message);
  void OnTVAutoScanProgress(int Channel, bool Found);
  void OnTVAutoScanCompleted();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

  QString lastRecordingFileName_;
  TSegmentInfo lastRecordingSegment_;

 private:
  void updatePreviewBox();
  void showPreviewImage(const QImage& image);
  quorvi::media::PlayerDisplay& playerDisplay();

  std::unique_ptr<quorvi::media::Grabber> core_;
  std::unique_ptr<quorvi::media::PlayerDisplay> playerDisplay_;  // made on first player use
  std::unique_ptr<quorvi::media::FullScreenView> fullScreenView_;
  std::array<QPointer<quorvi::media::VuMeterWidget>, 2> meters_;
  QPointer<QSlider> trackBar_;
  QSize shownPreviewSize_;
  TVuMeter vuMeter_ = vu_Bargraph;
  bool fullScreen_ = false;
};
