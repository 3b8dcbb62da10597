// The SETUP tab: its controls and the handlers that act on the setup preview or the recorder.
#include <QApplication>
#include <QLabel>
#include <QLocale>

#include "app/TFrmPrincipal.h"
#include "core/convert.h"
#include "core/formats.h"

namespace quorvi {

namespace {

QSpinBox* numberBox(QWidget* parent, int min, int max, int value, const QRect& geometry) {
  auto* box = new QSpinBox(parent);
  box->setRange(min, max);
  box->setValue(value);
  box->setGeometry(geometry);
  return box;
}

QComboBox* deviceList(QWidget* parent, const QString& label, int x, int y, int width = 500) {
  makeLabel(label, parent, x, y);
  auto* combo = new QComboBox(parent);
  combo->setGeometry(x, y + 15, width, 22);
  return combo;
}

template <typename T>
T* named(T* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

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

  VideoGrabber = named(makeGrabber(t), "VideoGrabber");
  VideoGrabber->setGeometry(16, 8, 409, 289);
  VideoGrabber->setVuMeter(vu_Analog);
  VideoGrabber->setAudioRendering(true);  // the operator hears the source while setting it up
  btpreview = named(new QPushButton(QStringLiteral("Preview"), t), "btpreview");
  btpreview->setGeometry(16, 303, 80, 26);
  btpreview->setEnabled(false);
  btstop = named(new QPushButton(QStringLiteral("Stop"), t), "btstop");
  btstop->setGeometry(100, 303, 80, 26);
  btstop->setEnabled(false);
  Panel2 = named(new QFrame(t), "Panel2");
  Panel2->setGeometry(190, 300, 79, 44);
  Panel2->setFrameShape(QFrame::StyledPanel);
  Panel3 = named(new QFrame(t), "Panel3");
  Panel3->setGeometry(275, 300, 80, 44);
  Panel3->setFrameShape(QFrame::StyledPanel);

  named(makeLabel(QStringLiteral("Nome do canal"), t, 16, 350), "Descritor");
  ednome = named(new QLineEdit(QStringLiteral("NOME DO CANAL "), t), "ednome");
  ednome->setGeometry(16, 366, 300, 22);
  // Typed letters become capitals, accented ones too.
  connect(ednome, &QLineEdit::textEdited, this, [this](const QString& text) {
    const QString upper = QLocale().toUpper(text);
    if (upper == text) return;
    const int cursor = ednome->cursorPosition();
    ednome->setText(upper);
    ednome->setCursorPosition(cursor);
  });
  rgcanal = named(new RadioGroup(QStringLiteral("Canal"), {"1", "2", "3", "4"}, 4, t), "rgcanal");
  rgcanal->setGeometry(16, 392, 300, 44);
  rdgTunerInputType =
      named(new RadioGroup(QStringLiteral("Tipo de tuner"), {"cable", "antenna"}, 2, t),
            "rdgTunerInputType");
  rdgTunerInputType->setGeometry(16, 440, 200, 44);
  rdgTunerInputType->setItemIndex(0);
  SpeedButton7 = named(new QPushButton(QStringLiteral("Tuner setup"), t), "SpeedButton7");
  SpeedButton7->setGeometry(225, 452, 100, 26);
  GroupBox7 = named(new QGroupBox(QStringLiteral("Scan "), t), "GroupBox7");
  GroupBox7->setGeometry(16, 488, 200, 50);
  Button2 = named(new QPushButton(QStringLiteral("Start"), GroupBox7), "Button2");
  Button2->setGeometry(8, 18, 80, 24);
  Button4 = named(new QPushButton(QStringLiteral("Stop "), GroupBox7), "Button4");
  Button4->setGeometry(100, 18, 80, 24);
  named(makeLabel(QStringLiteral("Canal"), t, 230, 494), "Label11");
  SpinEdit1 = named(numberBox(t, 1, 200, 1, {230, 510, 80, 22}), "SpinEdit1");

  PageControl2 = named(new QTabWidget(t), "PageControl2");
  PageControl2->setGeometry(440, 8, 540, 205);
  auto* video = new QWidget;
  auto* grb = named(new QGroupBox(QStringLiteral("Dispositivo de captura de video"), video),
                    "grbVsVideoCaptureDevice");
  grb->setGeometry(4, 2, 525, 172);
  cboVideoDevices = named(deviceList(grb, QString(), 10, 5), "cboVideoDevices");
  cboVideoDevices->setPlaceholderText(QStringLiteral("Selecione o dispositivo de captura"));
  cboVideoInputs = named(deviceList(grb, QStringLiteral("video input"), 10, 46), "cboVideoInputs");
  cboVideoSizes =
      named(deviceList(grb, QStringLiteral("video size"), 10, 86, 245), "cboVideoSizes");
  cboVideoSubtypes =
      named(deviceList(grb, QStringLiteral("video subtype"), 265, 86, 245), "cboVideoSubtypes");
  cboAnalogVideoStandard = named(deviceList(grb, QStringLiteral("analog video standard"), 10, 126),
                                 "cboAnalogVideoStandard");
  PageControl2->addTab(video, QStringLiteral("Video"));

  auto* audio = new QWidget;
  auto* grbAudio = named(new QGroupBox(QStringLiteral("Audio"), audio), "grbAudioCaptureDevice");
  grbAudio->setGeometry(4, 2, 525, 172);
  cboAudioDevices =
      named(deviceList(grbAudio, QStringLiteral("Placa de captura"), 10, 14), "cboAudioDevices");
  cboAudioDevices->setPlaceholderText(QStringLiteral("Selecione o dispositivo de audio"));
  cboAudioInputs =
      named(deviceList(grbAudio, QStringLiteral("Audio input"), 10, 50, 270), "cboAudioInputs");
  chkAudioInputMono = named(new QCheckBox(QStringLiteral("Mono"), grbAudio), "chkAudioInputMono");
  chkAudioInputMono->move(290, 67);
  btnDlgAudioDevice = named(new QPushButton(QStringLiteral("Dispositivo de captura"), grbAudio),
                            "btnDlgAudioDevice");
  btnDlgAudioDevice->setGeometry(355, 63, 160, 24);
  makeLabel(QStringLiteral("Audio level"), grbAudio, 10, 95);
  tbrAudioInputLevel = named(new QSlider(Qt::Horizontal, grbAudio), "tbrAudioInputLevel");
  tbrAudioInputLevel->setGeometry(10, 110, 240, 24);
  tbrAudioInputLevel->setRange(0, 65535);
  tbrAudioInputLevel->setTickInterval(900);
  tbrAudioInputLevel->setTickPosition(QSlider::TicksBelow);
  tbrAudioInputLevel->setValue(32000);
  makeLabel(QStringLiteral("Balance"), grbAudio, 270, 95);
  tbrAudioInputBalance = named(new QSlider(Qt::Horizontal, grbAudio), "tbrAudioInputBalance");
  tbrAudioInputBalance->setGeometry(270, 110, 240, 24);
  tbrAudioInputBalance->setRange(-32768, 32767);
  tbrAudioInputBalance->setTickInterval(900);
  tbrAudioInputBalance->setTickPosition(QSlider::TicksBelow);
  tbrAudioInputBalance->setValue(0);
  PageControl2->addTab(audio, QStringLiteral("Audio"));

  auto* quality = new QWidget;
  makeLabel(QStringLiteral("Video bit rate"), quality, 10, 10);
  AsfBitRate = named(numberBox(quality, 10, 20000, 128, {10, 26, 90, 22}), "AsfBitRate");
  makeLabel(QStringLiteral("Kbp/s"), quality, 105, 30);
  RGaspecto =
      named(new RadioGroup(QStringLiteral("Relação de aspecto"), {"4:3", "16:9"}, 2, quality),
            "RGaspecto");
  RGaspecto->setGeometry(170, 8, 200, 44);
  RGaspecto->setItemIndex(0);
  makeLabel(QStringLiteral("Largura"), quality, 10, 60);
  AsfLargura = named(numberBox(quality, 100, 1920, 320, {10, 76, 90, 22}), "AsfLargura");
  makeLabel(QStringLiteral("Altura"), quality, 120, 60);
  AsfAltura = named(new QLineEdit(QStringLiteral("240"), quality), "AsfAltura");
  AsfAltura->setGeometry(120, 76, 90, 22);
  PageControl2->addTab(quality, QStringLiteral("Qualidade"));

  GroupBox1 = named(new QGroupBox(QStringLiteral("Multiplexar entradas"), t), "GroupBox1");
  GroupBox1->setGeometry(440, 218, 260, 66);
  chkMultiplexedAutoSwitch = named(new QCheckBox(QStringLiteral("Layout 4 entradas"), GroupBox1),
                                   "chkMultiplexedAutoSwitch");
  chkMultiplexedAutoSwitch->move(10, 20);
  chkMultiplexedInputEmulation = named(new QCheckBox(QStringLiteral("Emula 4 canais"), GroupBox1),
                                       "chkMultiplexedInputEmulation");
  chkMultiplexedInputEmulation->move(10, 40);
  rgformato = named(new RadioGroup(QStringLiteral("Formato"), {"ASF", "AVI"}, 2, t), "rgformato");
  rgformato->setGeometry(710, 218, 130, 44);
  rgformato->setItemIndex(0);
  rgosd = named(new RadioGroup(QStringLiteral("Data "), {"Não", "Sim"}, 2, t), "rgosd");
  rgosd->setGeometry(850, 218, 130, 44);
  rgosd->setItemIndex(0);

  GroupBox6 = named(new QGroupBox(QStringLiteral("Streaming"), t), "GroupBox6");
  GroupBox6->setGeometry(440, 288, 540, 112);
  stnao = named(new QRadioButton(QStringLiteral("Não"), GroupBox6), "stnao");
  stnao->move(10, 20);
  stnao->setChecked(true);
  stsim = named(new QRadioButton(QStringLiteral("Sim"), GroupBox6), "stsim");
  stsim->move(80, 20);
  stwms = named(new QRadioButton(QStringLiteral("W.M.S."), GroupBox6), "stwms");
  stwms->move(150, 20);
  makeLabel(QStringLiteral("Porta:"), GroupBox6, 10, 46);
  edporta = named(new QLineEdit(QStringLiteral("5555"), GroupBox6), "edporta");
  edporta->setGeometry(50, 43, 70, 22);
  makeLabel(QStringLiteral("User:"), GroupBox6, 135, 46);
  eduser = named(new QLineEdit(GroupBox6), "eduser");
  eduser->setGeometry(170, 43, 130, 22);
  makeLabel(QStringLiteral("Password:"), GroupBox6, 315, 46);
  edpassword = named(new QLineEdit(GroupBox6), "edpassword");
  edpassword->setGeometry(380, 43, 140, 22);
  edpassword->setEchoMode(QLineEdit::Password);  // the file keeps it; the screen does not
  makeLabel(QStringLiteral("URL"), GroupBox6, 10, 78);
  edurl = named(new QLineEdit(GroupBox6), "edurl");
  edurl->setGeometry(50, 75, 460, 22);

  auto* frame = new QFrame(t);
  frame->setGeometry(440, 404, 540, 136);
  frame->setFrameShape(QFrame::StyledPanel);
  makeLabel(QStringLiteral("Duração dos arquivos"), frame, 10, 8);
  duracao = named(numberBox(frame, 0, 86400, 3600, {10, 24, 90, 22}), "duracao");
  makeLabel(QStringLiteral("segundos"), frame, 105, 28);
  RGArquivo = named(new RadioGroup(QStringLiteral("Nomeação de arquivos"),
                                   {"Contador", "Data_Time", "Sequencial"}, 3, frame),
                    "RGArquivo");
  RGArquivo->setGeometry(180, 6, 350, 44);
  RGArquivo->setItemIndex(0);
  makeLabel(QStringLiteral("Caminho da gravação"), frame, 10, 60);
  SpeedButton9 = named(new QPushButton(QStringLiteral("Selecionar"), frame), "SpeedButton9");
  SpeedButton9->setGeometry(10, 76, 100, 26);
  btsalvar = named(new QPushButton(QStringLiteral("Salvar"), frame), "btsalvar");
  btsalvar->setGeometry(430, 100, 100, 28);
  btsalvar->setEnabled(false);

  on(rgcanal, &RadioGroup::changed, &TFrmPrincipal::rgcanalClick);
  on(btsalvar, &QPushButton::clicked, &TFrmPrincipal::btsalvarClick);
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
  for (QWidget* w : std::initializer_list<QWidget*>{GroupBox1, GroupBox6, grb, duracao,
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
