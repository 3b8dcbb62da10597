// The SETUP tab: its controls and the handlers that act on the setup preview or the recorder.
#include <QApplication>
#include <QLabel>
#include <QLocale>

#include "app/TFrmPrincipal.h"
#include "core/convert.h"
#include "core/formats.h"
#include "ui_setup_tab.h"

namespace quorvi {

namespace {

// Fills a list from a component's newline-separated text; selects the index when it exists.
void fill(QComboBox* list, const QString& entries, int index) {
  list->clear();
  list->addItems(entries.split(u'\n', Qt::SkipEmptyParts));
  list->setCurrentIndex(list->count() > 0 && index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

void TFrmPrincipal::buildSetupTab() {
  QWidget* t = TabSheet3;
  t->setFont(uiFont(11, false));

  Ui::SetupTab ui;
  ui.setupUi(t);
  fitText(t);
  VideoGrabber = makeGrabber(t);
  takePlace(ui.VideoGrabber, VideoGrabber);
  VideoGrabber->setVuMeter(vu_Analog);
  VideoGrabber->setAudioRendering(true);  // the operator hears the source while setting it up
  btpreview = ui.btpreview;
  btstop = ui.btstop;
  Panel2 = ui.Panel2;
  Panel3 = ui.Panel3;

  ednome = ui.ednome;
  // Typed letters become capitals, accented ones too.
  connect(ednome, &QLineEdit::textEdited, this, [this](const QString& text) {
    const QString upper = QLocale().toUpper(text);
    if (upper == text) return;
    const int cursor = ednome->cursorPosition();
    ednome->setText(upper);
    ednome->setCursorPosition(cursor);
  });
  rgcanal = ui.rgcanal;
  rdgTunerInputType = ui.rdgTunerInputType;
  rdgTunerInputType->setItemIndex(0);
  SpeedButton7 = ui.SpeedButton7;
  GroupBox7 = ui.GroupBox7;
  Button2 = ui.Button2;
  Button4 = ui.Button4;
  SpinEdit1 = ui.SpinEdit1;

  PageControl2 = ui.PageControl2;
  cboVideoDevices = ui.cboVideoDevices;
  cboVideoInputs = ui.cboVideoInputs;
  cboVideoSizes = ui.cboVideoSizes;
  cboVideoSubtypes = ui.cboVideoSubtypes;
  cboAnalogVideoStandard = ui.cboAnalogVideoStandard;
  cboAudioDevices = ui.cboAudioDevices;
  cboAudioInputs = ui.cboAudioInputs;
  chkAudioInputMono = ui.chkAudioInputMono;
  btnDlgAudioDevice = ui.btnDlgAudioDevice;
  tbrAudioInputLevel = ui.tbrAudioInputLevel;
  tbrAudioInputBalance = ui.tbrAudioInputBalance;
  AsfBitRate = ui.AsfBitRate;
  RGaspecto = ui.RGaspecto;
  RGaspecto->setItemIndex(0);
  AsfLargura = ui.AsfLargura;
  AsfAltura = ui.AsfAltura;

  GroupBox1 = ui.GroupBox1;
  chkMultiplexedAutoSwitch = ui.chkMultiplexedAutoSwitch;
  chkMultiplexedInputEmulation = ui.chkMultiplexedInputEmulation;
  rgformato = ui.rgformato;
  rgformato->setItemIndex(0);
  rgosd = ui.rgosd;
  rgosd->setItemIndex(0);

  GroupBox6 = ui.GroupBox6;
  stnao = ui.stnao;
  stsim = ui.stsim;
  stwms = ui.stwms;
  edporta = ui.edporta;
  eduser = ui.eduser;
  edpassword = ui.edpassword;  // the file keeps it; the screen does not
  edurl = ui.edurl;

  duracao = ui.duracao;
  RGArquivo = ui.RGArquivo;
  RGArquivo->setItemIndex(0);
  SpeedButton9 = ui.SpeedButton9;
  btsalvar = ui.btsalvar;

  on(rgcanal, &RadioGroup::changed, &TFrmPrincipal::rgcanalClick);
  on(btsalvar, &QPushButton::clicked, &TFrmPrincipal::btsalvarClick);
  cbcatalogo = ui.cbcatalogo;
  edservidor = ui.edservidor;
  edportacatalogo = ui.edportacatalogo;
  edbanco = ui.edbanco;
  edusuario = ui.edusuario;
  edsenha = ui.edsenha;
  edestacao = ui.edestacao;
  btsalvarcatalogo = ui.btsalvarcatalogo;
  lblcatalogo = ui.lblcatalogo;
  on(cbcatalogo, &QComboBox::activated, &TFrmPrincipal::cbcatalogoChange);
  on(btsalvarcatalogo, &QPushButton::clicked, &TFrmPrincipal::btsalvarcatalogoClick);
  runGuarded(&TFrmPrincipal::lecatalogo);
  on(RGArquivo, &RadioGroup::changed, &TFrmPrincipal::RGArquivoClick);
  on(rdgTunerInputType, &RadioGroup::changed, &TFrmPrincipal::rdgTunerInputTypeClick);
  on(rgosd, &RadioGroup::changed, &TFrmPrincipal::rgosdClick);
  on(rgformato, &RadioGroup::changed, &TFrmPrincipal::rgformatoClick);
  on(AsfBitRate, &QSpinBox::textChanged, &TFrmPrincipal::AsfBitRateChange);
  on(AsfLargura, &QSpinBox::textChanged, &TFrmPrincipal::AsfLarguraChange);
  on(SpinEdit1, &QSpinBox::textChanged, &TFrmPrincipal::SpinEdit1Change);
  on(duracao, &QSpinBox::textChanged, &TFrmPrincipal::SpinEdit1Change);
  on(chkAudioInputMono, &QCheckBox::toggled, &TFrmPrincipal::chkAudioInputMonoClick);
  on(tbrAudioInputLevel, &QSlider::valueChanged, &TFrmPrincipal::tbrAudioInputLevelChange);
  on(tbrAudioInputBalance, &QSlider::valueChanged, &TFrmPrincipal::tbrAudioInputBalanceChange);
  on(btpreview, &QPushButton::clicked, &TFrmPrincipal::btpreviewClick);
  on(btstop, &QPushButton::clicked, &TFrmPrincipal::btstopClick);
  on(SpeedButton9, &QPushButton::clicked, &TFrmPrincipal::SpeedButton9Click);
  // Lists run their handlers for the operator's picks only, never for code selections.
  on(cboVideoDevices, &QComboBox::activated, &TFrmPrincipal::cboVideoDevicesChange);
  on(cboVideoInputs, &QComboBox::activated, &TFrmPrincipal::cboVideoInputsChange);
  on(cboVideoSizes, &QComboBox::activated, &TFrmPrincipal::cboVideoSizesChange);
  on(cboVideoSubtypes, &QComboBox::activated, &TFrmPrincipal::cboVideoSubtypesChange);
  on(cboAnalogVideoStandard, &QComboBox::activated, &TFrmPrincipal::cboAnalogVideoStandardChange);
  on(cboAudioDevices, &QComboBox::activated, &TFrmPrincipal::cboAudioDevicesChange);
  on(cboAudioInputs, &QComboBox::activated, &TFrmPrincipal::cboAudioInputsChange);
  for (QComboBox* list :
       {cboVideoDevices, cboVideoInputs, cboVideoSizes, cboVideoSubtypes, cboAnalogVideoStandard})
    on(list, &QComboBox::activated, &TFrmPrincipal::enableSalvar);
  on(VideoGrabber, &TVideoGrabber::OnVideoDeviceSelected,
     &TFrmPrincipal::VideoGrabberVideoDeviceSelected);
  on(VideoGrabber, &TVideoGrabber::OnAudioDeviceSelected,
     &TFrmPrincipal::VideoGrabberAudioDeviceSelected);
  on(VideoGrabber1, &TVideoGrabber::OnVideoDeviceSelected,
     &TFrmPrincipal::VideoGrabber1VideoDeviceSelected);
  on(VideoGrabber1, &TVideoGrabber::OnAudioDeviceSelected,
     &TFrmPrincipal::VideoGrabber1AudioDeviceSelected);
  on(SpeedButton7, &QPushButton::clicked, &TFrmPrincipal::SpeedButton7Click);
  on(Button2, &QPushButton::clicked, &TFrmPrincipal::Button2Click);
  on(Button4, &QPushButton::clicked, &TFrmPrincipal::Button4Click);
  on(btnDlgAudioDevice, &QPushButton::clicked, &TFrmPrincipal::btnDlgAudioDeviceClick);
  on(chkMultiplexedAutoSwitch, &QCheckBox::toggled, &TFrmPrincipal::chkMultiplexedAutoSwitchClick);
  on(chkMultiplexedInputEmulation, &QCheckBox::toggled,
     &TFrmPrincipal::chkMultiplexedInputEmulationClick);
  // Touching these only enables "Salvar": a click on the multiplexer, streaming or video group
  // or on the segment length, the focus entering the streaming group or the inner tabs, and a
  // change of inner tab.
  for (QWidget* w :
       std::initializer_list<QWidget*>{GroupBox1, GroupBox6, ui.grbVsVideoCaptureDevice, duracao,
                                       duracao->findChild<QLineEdit*>()})
    if (w) w->installEventFilter(this);
  on(PageControl2, &QTabWidget::currentChanged, &TFrmPrincipal::enableSalvar);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    for (QWidget* group : {static_cast<QWidget*>(GroupBox6), static_cast<QWidget*>(PageControl2)})
      if (now && group->isAncestorOf(now) && !(old && group->isAncestorOf(old))) enableSalvar();
  });
  auto onSelected = [this](QRadioButton* b, void (TFrmPrincipal::*handler)()) {
    connect(b, &QRadioButton::toggled, this, [this, handler](bool checked) {
      if (checked) guarded([&] { (this->*handler)(); });
    });
  };
  onSelected(stnao, &TFrmPrincipal::stnaoClick);
  onSelected(stsim, &TFrmPrincipal::stsimClick);
  onSelected(stwms, &TFrmPrincipal::stwmsClick);
}

void TFrmPrincipal::enableSalvar() { btsalvar->setEnabled(true); }

void TFrmPrincipal::refreshDeviceControlsFrom(TVideoGrabber* g) {
  if (destroying_) return;
  fill(cboVideoSizes, g->VideoSizes(), g->VideoSize());
  fill(cboVideoSubtypes, g->VideoSubtypes(), g->VideoSubtype());
  fill(cboVideoInputs, g->VideoInputs(), g->VideoInput());
  fill(cboAnalogVideoStandard, g->AnalogVideoStandards(), g->AnalogVideoStandard());
  fill(cboVideoDevices, g->VideoDevices(), g->VideoDevice());
  fill(cboAudioDevices, g->AudioDevices(), g->AudioDevice());
  fill(cboAudioInputs, g->AudioInputs(), g->AudioInput());
  cboAnalogVideoStandard->setEnabled(g->IsAnalogVideoDecoderAvailable());
  cboVideoInputs->setEnabled(g->IsVideoCrossbarAvailable());
}

void TFrmPrincipal::RefreshDeviceControls() { refreshDeviceControlsFrom(VideoGrabber); }
void TFrmPrincipal::RefreshDeviceControls1() { refreshDeviceControlsFrom(VideoGrabber1); }

void TFrmPrincipal::VideoGrabberVideoDeviceSelected() {
  cboVideoDevices->setCurrentIndex(VideoGrabber->VideoDevice());
  RefreshDeviceControls();
}

void TFrmPrincipal::VideoGrabber1VideoDeviceSelected() {
  TVideoGrabber* g = VideoGrabber1;
  fill(cboAnalogVideoStandard, g->AnalogVideoStandards(), g->AnalogVideoStandard());
  fill(cboVideoSizes, g->VideoSizes(), g->VideoSize());
  fill(cboVideoSubtypes, g->VideoSubtypes(), g->VideoSubtype());
  fill(cboVideoInputs, g->VideoInputs(), g->VideoInput());
  RefreshDeviceControls1();
}

void TFrmPrincipal::audioDeviceSelectedOn(TVideoGrabber* g) {
  cboAudioDevices->setCurrentIndex(g->AudioDevice() < cboAudioDevices->count() ? g->AudioDevice()
                                                                               : -1);
  fill(cboAudioInputs, g->AudioInputs(), g->AudioInput());
  // The track bars and the box run their own handlers: the preview takes these values over.
  tbrAudioInputLevel->setValue(g->AudioInputLevel());
  tbrAudioInputBalance->setValue(g->AudioInputBalance());
  chkAudioInputMono->setChecked(g->AudioInputMono());
}

void TFrmPrincipal::VideoGrabberAudioDeviceSelected() { audioDeviceSelectedOn(VideoGrabber); }
void TFrmPrincipal::VideoGrabber1AudioDeviceSelected() { audioDeviceSelectedOn(VideoGrabber1); }

void TFrmPrincipal::btpreviewClick() {
  VideoGrabber->SetVUMeterSetting(0, vu_Handle, Panel2);
  VideoGrabber->SetVUMeterSetting(1, vu_Handle, Panel3);
  VideoGrabber->StartPreview();
  btstop->setEnabled(true);
  btpreview->setEnabled(false);
}

void TFrmPrincipal::btstopClick() {
  VideoGrabber->StopPreview();
  btstop->setEnabled(false);
  btpreview->setEnabled(true);
}

void TFrmPrincipal::cboVideoDevicesChange() {
  VideoGrabber->setVideoDevice(cboVideoDevices->currentIndex());
}
void TFrmPrincipal::cboVideoInputsChange() {
  VideoGrabber->setVideoInput(cboVideoInputs->currentIndex());
}
void TFrmPrincipal::cboVideoSizesChange() {
  VideoGrabber->setVideoSize(cboVideoSizes->currentIndex());
}
void TFrmPrincipal::cboVideoSubtypesChange() {
  VideoGrabber->setVideoSubtype(cboVideoSubtypes->currentIndex());
}
void TFrmPrincipal::cboAnalogVideoStandardChange() {
  VideoGrabber->setAnalogVideoStandard(cboAnalogVideoStandard->currentIndex());
}

void TFrmPrincipal::cboAudioDevicesChange() {
  VideoGrabber->setAudioDevice(cboAudioDevices->currentIndex());
  cboAudioDevices->setCurrentIndex(VideoGrabber->AudioDevice());
  fill(cboAudioInputs, VideoGrabber->AudioInputs(), VideoGrabber->AudioInput());
}

void TFrmPrincipal::cboAudioInputsChange() {
  VideoGrabber->setAudioInput(cboAudioInputs->currentIndex());
}

void TFrmPrincipal::SpeedButton7Click() {
  VideoGrabber->ShowDialog(dlg_TVTuner);
  RefreshDeviceControls();
}

void TFrmPrincipal::Button2Click() { VideoGrabber->TVStartAutoScan(); }
void TFrmPrincipal::Button4Click() { VideoGrabber->TVStopAutoScan(); }

void TFrmPrincipal::btnDlgAudioDeviceClick() {
  fill(cboAudioInputs, VideoGrabber->AudioInputs(), VideoGrabber->AudioInput());
  VideoGrabber->ShowDialog(dlg_AudioDevice);
}

void TFrmPrincipal::chkMultiplexedAutoSwitchClick() {
  VideoGrabber->setMultiplexedRole(chkMultiplexedAutoSwitch->isChecked() ? mr_MultiplexedMosaic4
                                                                         : mr_NotMultiplexed);
}

void TFrmPrincipal::chkMultiplexedInputEmulationClick() {
  VideoGrabber->setMultiplexedInputEmulation(chkMultiplexedInputEmulation->isChecked());
}

bool TFrmPrincipal::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) enableSalvar();  // only the setup groups watched
  return QWidget::eventFilter(watched, event);
}

void TFrmPrincipal::SpeedButton9Click() {
  FrmSelecionaDir->exec();
  enableSalvar();  // however the chooser was closed
}

void TFrmPrincipal::TabSheet3Show() {
  // The one place the machine is looked at again: devices plugged in since show up here.
  VideoGrabber->RefreshDevices();
  VideoGrabber->setTVCountryCode(55);
  RefreshDeviceControls();
  fill(cboVideoDevices, VideoGrabber->VideoDevices(), VideoGrabber->VideoDevice());
  fill(cboAnalogVideoStandard, VideoGrabber->AnalogVideoStandards(),
       VideoGrabber->AnalogVideoStandard());
  fill(cboVideoSubtypes, VideoGrabber->VideoSubtypes(), VideoGrabber->VideoSubtype());
  fill(cboVideoInputs, VideoGrabber->VideoInputs(), VideoGrabber->VideoInput());
  fill(cboVideoSizes, VideoGrabber->VideoSizes(), VideoGrabber->VideoSize());
  VideoGrabber->setAudioDevice(cboAudioDevices->currentIndex());
  cboAudioDevices->setCurrentIndex(VideoGrabber->AudioDevice());
  fill(cboAudioInputs, VideoGrabber->AudioInputs(), VideoGrabber->AudioInput());
  // The current channel, then its stored profile.
  static const QStringList channels = {"CANAL1", "CANAL2", "CANAL3", "CANAL4"};
  const int item = channels.indexOf(canal_atual);
  if (item >= 0) rgcanal->setItemIndex(item);
  rgcanalClick();
}

void TFrmPrincipal::TabSheet3Hide() {
  VideoGrabber->StopPreview();
  btpreview->setEnabled(false);
  btstop->setEnabled(false);
  btsalvar->setEnabled(false);
  const QSignalBlocker block(rgcanal);
  rgcanal->setItemIndex(-1);
}

void TFrmPrincipal::stnaoClick() {
  duracao->setValue(3600);
  duracao->setEnabled(true);
}

void TFrmPrincipal::stsimClick() {}

void TFrmPrincipal::stwmsClick() {
  duracao->setValue(0);
  duracao->setEnabled(false);
}

void TFrmPrincipal::RGArquivoClick() {
  applyFileNaming();
  enableSalvar();
}

void TFrmPrincipal::AsfBitRateChange() {
  VideoGrabber1->setASFVideoBitRate(AsfBitRate->value() * 1000);
}

void TFrmPrincipal::AsfLarguraChange() {
  const int w = AsfLargura->value();
  AsfAltura->setText(QString::number(RGaspecto->ItemIndex() == 0 ? w * 3 / 4 : w * 9 / 16));
  VideoGrabber1->setASFVideoWidth(w);
  VideoGrabber1->setASFVideoHeight(strToInt(AsfAltura->text()));
}

void TFrmPrincipal::SpinEdit1Change() {
  enableSalvar();
  VideoGrabber->setTVChannel(SpinEdit1->value());
}

void TFrmPrincipal::rdgTunerInputTypeClick() {
  VideoGrabber->setTVTunerInputType(rdgTunerInputType->ItemIndex() == 1 ? ti_TunerInputAntenna
                                                                        : ti_TunerInputCable);
  enableSalvar();
}

void TFrmPrincipal::chkAudioInputMonoClick() {
  VideoGrabber->setAudioInputMono(chkAudioInputMono->isChecked());
}

void TFrmPrincipal::tbrAudioInputLevelChange() {
  VideoGrabber->setAudioInputLevel(tbrAudioInputLevel->value());
}

void TFrmPrincipal::tbrAudioInputBalanceChange() {
  VideoGrabber->setAudioInputBalance(tbrAudioInputBalance->value());
}

void TFrmPrincipal::rgosdClick() {
  VideoGrabber->setTextOverlay_String(shortDateLongTime(now()));
  VideoGrabber->setTextOverlay_Enabled(true);
  VideoGrabber->setTextOverlay_Enabled(rgosd->ItemIndex() != 0);
  enableSalvar();
}

void TFrmPrincipal::rgformatoClick() { enableSalvar(); }

}  // namespace quorvi
