#include "media/TVideoGrabber.h"

#include <QSysInfo>

TVideoGrabber::TVideoGrabber(QWidget* parent) : QWidget(parent) {}
TVideoGrabber::~TVideoGrabber() = default;

QString TVideoGrabber::VideoDevices() const { return QStringLiteral("Gerador de teste"); }
void TVideoGrabber::setVideoDevice(int index) {
  videoDevice_ = index;
  emit OnVideoDeviceSelected();
}
QString TVideoGrabber::VideoInputs() const { return QStringLiteral("Entrada 1"); }
QString TVideoGrabber::VideoSizes() const { return QStringLiteral("320x240"); }
QString TVideoGrabber::VideoSubtypes() const { return QStringLiteral("I420"); }
QString TVideoGrabber::AnalogVideoStandards() const { return QStringLiteral("NTSC_M"); }
QString TVideoGrabber::AudioDevices() const { return QStringLiteral("Gerador de teste"); }
void TVideoGrabber::setAudioDevice(int index) {
  audioDevice_ = index;
  emit OnAudioDeviceSelected();
}
QString TVideoGrabber::AudioInputs() const { return QStringLiteral("Tom"); }

void TVideoGrabber::SetAuthentication(TAuthenticationType, const QString& user,
                                      const QString& password) {
  authUser_ = user;
  authPassword_ = password;
}

QString TVideoGrabber::StreamingURL() const {
  if (networkStreaming_ != ns_ASFDirectNetworkStreaming || asfNetworkPort_ <= 0) return {};
  return QStringLiteral("http://%1:%2/").arg(QSysInfo::machineHostName()).arg(asfNetworkPort_);
}

bool TVideoGrabber::StartPreview() { return true; }
bool TVideoGrabber::StopPreview() { return true; }
bool TVideoGrabber::StartRecording() { return true; }
bool TVideoGrabber::StopRecording() { return true; }
bool TVideoGrabber::ClosePlayer() { return true; }
void TVideoGrabber::SetVUMeterSetting(int, TVUMeterSetting, QWidget*) {}
void TVideoGrabber::setDisplay_FullScreen(bool on) { fullScreen_ = on; }
quint32 TVideoGrabber::GetFrameInfo(int, TFrameInfoId) const { return 0; }
