#pragma once

#include <memory>

#include "app/tabpage.h"
#include "core/channelprofile.h"

class TVideoGrabber;

namespace Ui {
class SetupTab;
}  // namespace Ui

namespace quorvi {

namespace media {
class Grabber;
}

// The SETUP tab: a channel's profile loaded into the form and saved back, the devices tried on
// the tab's own preview, and where the catalog lives.
class SetupTab : public TabPage {
  Q_OBJECT
 public:
  explicit SetupTab(TFrmPrincipal& window);
  ~SetupTab() override;

  void TabSheet3Show();
  void TabSheet3Hide();
  // Profiles.
  void rgcanalClick();
  void btsalvarClick();
  void SpinEdit1Change();
  void stnaoClick();
  void stsimClick();
  void stwmsClick();
  void RGArquivoClick();
  void AsfBitRateChange();
  void AsfLarguraChange();
  void rdgTunerInputTypeClick();
  void chkAudioInputMonoClick();
  void tbrAudioInputLevelChange();
  void tbrAudioInputBalanceChange();
  void rgosdClick();
  void rgformatoClick();
  void SpeedButton9Click();
  // Devices, on the tab's preview.
  void btpreviewClick();
  void btstopClick();
  void cboVideoDevicesChange();
  void cboVideoInputsChange();
  void cboVideoSizesChange();
  void cboVideoSubtypesChange();
  void cboAnalogVideoStandardChange();
  void cboAudioDevicesChange();
  void cboAudioInputsChange();
  void SpeedButton7Click();
  void Button2Click();
  void Button4Click();
  void btnDlgAudioDeviceClick();
  void chkMultiplexedAutoSwitchClick();
  void chkMultiplexedInputEmulationClick();
  void RefreshDeviceControls();
  void RefreshDeviceControls1();
  void VideoGrabberVideoDeviceSelected();
  void VideoGrabberAudioDeviceSelected();
  void VideoGrabber1VideoDeviceSelected();
  void VideoGrabber1AudioDeviceSelected();
  // The network source box: a profile with an address records it instead of the devices.
  void chkfonteredeClick();
  void edfonteredeExit();
  void cbprogramaChange();
  void VideoGrabberNetworkProgrammes();
  // The catalog box.
  void lecatalogo();
  void cbcatalogoChange();
  void btsalvarcatalogoClick();

  // What reading the settings sets here, running each control's handler as a change does.
  void selectFileNaming(int index);
  int fileNamingIndex() const;
  void selectStreamingButton(int mode);
  void selectChannel(int channel);  // 1..4; 0 and others: none
  void stopPreview();
  TVideoGrabber* VideoGrabber() const { return VideoGrabber_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  media::Grabber& preview() const;
  void enableSalvar();
  void refreshDeviceControlsFrom(const media::Grabber& g);
  void audioDeviceSelectedOn(const media::Grabber& g);
  // The profile as the form shows it, and the form from a profile.
  ChannelProfile formProfile() const;
  void showProfile(const ChannelProfile& p);
  // The network box's address and programme (a listed programme by its id); empty when off.
  QString networkAddress() const;
  QString networkProgramme() const;
  // The preview follows the box: the address when it can be recorded, else the devices.
  void previewNetworkSource();

  std::unique_ptr<Ui::SetupTab> ui_;
  TVideoGrabber* VideoGrabber_ = nullptr;
};

}  // namespace quorvi
