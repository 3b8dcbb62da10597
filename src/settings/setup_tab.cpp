// The SETUP tab: its controls and the handlers that act on the setup preview or the recorder.
#include "settings/setup_tab.h"

#include <QApplication>
#include <QLocale>

#include "app/TFrmPrincipal.h"
#include "app/TFrmSelecionaDir.h"
#include "app/controls.h"
#include "core/convert.h"
#include "core/formats.h"
#include "media_widgets/TVideoGrabber.h"
#include "station/channel.h"
#include "station/station.h"
#include "ui_setup_tab.h"

namespace quorvi {

namespace {

// Fills a list from a component's newline-separated text; selects the index when it exists.
void fill(QComboBox* list, const QString& entries, int index) {
  // Items come from the text split on newlines with empty pieces dropped, so "A\nB\n" gives two
  // items, not three. Clearing and selecting here emit no activated signal, so none of the list
  // handlers connected in the constructor runs.
  list->clear();
  list->addItems(entries.split(u'\n', Qt::SkipEmptyParts));
  // An index outside the new items leaves no selection. With items A and B, an index of 2 or -1
  // gives -1 rather than keeping an old pick.
  list->setCurrentIndex(list->count() > 0 && index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

// Defined here, where Ui::SetupTab is a complete type, because the header only declares it and the
// unique_ptr member must be able to delete it.
SetupTab::~SetupTab() = default;

SetupTab::SetupTab(TFrmPrincipal& window)
    : TabPage(window, QStringLiteral("TabSheet3")), ui_(std::make_unique<Ui::SetupTab>()) {
  setFont(uiFont(11, false));
  ui_->setupUi(this);
  fitText(this);
  // An engine factory in the window's options supplies the preview engine and is asked for it by
  // the name "VideoGrabber". Without a factory, a media::Grabber over the station's device lists
  // is built instead.
  const auto& factory = window.options().engineFactory;
  auto engine = factory ? factory(QStringLiteral("VideoGrabber"))
                        : std::make_unique<media::Grabber>(station_.deviceLists());
  engine->setObjectName(QStringLiteral("VideoGrabber"));
  // The engine is moved into the TVideoGrabber, which is created as a child of this tab.
  VideoGrabber_ = new TVideoGrabber(std::move(engine), this);
  takePlace(ui_->VideoGrabber, VideoGrabber_);
  VideoGrabber_->setVuMeter(vu_Analog);
  preview().setAudioRendering(true);  // the operator hears the source while setting it up

  // Typed letters become capitals, accented ones too.
  QLineEdit* ednome = ui_->ednome;
  // textEdited fires only for the operator's typing, not for setText, so rewriting the text here
  // does not call this lambda again. Text already in capitals returns early and leaves the cursor
  // alone. Otherwise the cursor position is saved before setText, which moves it, and put back
  // afterwards. QLocale() is the default locale, so letters such as é become É.
  connect(ednome, &QLineEdit::textEdited, this, [ednome](const QString& text) {
    const QString upper = QLocale().toUpper(text);
    if (upper == text) return;
    const int cursor = ednome->cursorPosition();
    ednome->setText(upper);
    ednome->setCursorPosition(cursor);
  });
  // These defaults are picked before any handler is connected below, so choosing them runs no
  // handler and sends nothing to the preview or the recorder.
  ui_->rdgTunerInputType->setItemIndex(0);
  ui_->RGaspecto->setItemIndex(0);
  ui_->rgformato->setItemIndex(0);
  ui_->rgosd->setItemIndex(0);
  ui_->RGArquivo->setItemIndex(0);

  on(ui_->rgcanal, &RadioGroup::changed, &SetupTab::rgcanalClick);
  on(ui_->btsalvar, &QPushButton::clicked, &SetupTab::btsalvarClick);
  on(ui_->cbcatalogo, &QComboBox::activated, &SetupTab::cbcatalogoChange);
  on(ui_->btsalvarcatalogo, &QPushButton::clicked, &SetupTab::btsalvarcatalogoClick);
  // The catalog list is read once while the tab is built, and lecatalogo runs inside guarded
  // rather than directly.
  guarded([this] { lecatalogo(); });
  on(ui_->RGArquivo, &RadioGroup::changed, &SetupTab::RGArquivoClick);
  on(ui_->rdgTunerInputType, &RadioGroup::changed, &SetupTab::rdgTunerInputTypeClick);
  on(ui_->rgosd, &RadioGroup::changed, &SetupTab::rgosdClick);
  on(ui_->rgformato, &RadioGroup::changed, &SetupTab::rgformatoClick);
  on(ui_->AsfBitRate, &QSpinBox::textChanged, &SetupTab::AsfBitRateChange);
  on(ui_->AsfLargura, &QSpinBox::textChanged, &SetupTab::AsfLarguraChange);
  on(ui_->SpinEdit1, &QSpinBox::textChanged, &SetupTab::SpinEdit1Change);
  // The segment length shares SpinEdit1's handler. Changing duracao therefore enables Salvar and
  // also sends SpinEdit1's channel to the preview again.
  on(ui_->duracao, &QSpinBox::textChanged, &SetupTab::SpinEdit1Change);
  on(ui_->chkAudioInputMono, &QCheckBox::toggled, &SetupTab::chkAudioInputMonoClick);
  on(ui_->tbrAudioInputLevel, &QSlider::valueChanged, &SetupTab::tbrAudioInputLevelChange);
  on(ui_->tbrAudioInputBalance, &QSlider::valueChanged, &SetupTab::tbrAudioInputBalanceChange);
  on(ui_->btpreview, &QPushButton::clicked, &SetupTab::btpreviewClick);
  on(ui_->btstop, &QPushButton::clicked, &SetupTab::btstopClick);
  on(ui_->SpeedButton9, &QPushButton::clicked, &SetupTab::SpeedButton9Click);
  // Lists run their handlers for the operator's picks only, never for code selections.
  on(ui_->cboVideoDevices, &QComboBox::activated, &SetupTab::cboVideoDevicesChange);
  on(ui_->cboVideoInputs, &QComboBox::activated, &SetupTab::cboVideoInputsChange);
  on(ui_->cboVideoSizes, &QComboBox::activated, &SetupTab::cboVideoSizesChange);
  on(ui_->cboVideoSubtypes, &QComboBox::activated, &SetupTab::cboVideoSubtypesChange);
  on(ui_->cboAnalogVideoStandard, &QComboBox::activated, &SetupTab::cboAnalogVideoStandardChange);
  on(ui_->cboAudioDevices, &QComboBox::activated, &SetupTab::cboAudioDevicesChange);
  on(ui_->cboAudioInputs, &QComboBox::activated, &SetupTab::cboAudioInputsChange);
  // Only these five video lists also enable Salvar on a pick. A pick in either audio list changes
  // the preview without enabling Salvar.
  for (QComboBox* list : {ui_->cboVideoDevices, ui_->cboVideoInputs, ui_->cboVideoSizes,
                          ui_->cboVideoSubtypes, ui_->cboAnalogVideoStandard})
    on(list, &QComboBox::activated, &SetupTab::enableSalvar);
  // Device changes on the tab's preview and on the station's recorder both redraw the device
  // lists, each from its own engine.
  on(&preview(), &media::Grabber::OnVideoDeviceSelected,
     &SetupTab::VideoGrabberVideoDeviceSelected);
  on(&preview(), &media::Grabber::OnAudioDeviceSelected,
     &SetupTab::VideoGrabberAudioDeviceSelected);
  on(&station_.recorder(), &media::Grabber::OnVideoDeviceSelected,
     &SetupTab::VideoGrabber1VideoDeviceSelected);
  on(&station_.recorder(), &media::Grabber::OnAudioDeviceSelected,
     &SetupTab::VideoGrabber1AudioDeviceSelected);
  on(ui_->SpeedButton7, &QPushButton::clicked, &SetupTab::SpeedButton7Click);
  on(ui_->Button2, &QPushButton::clicked, &SetupTab::Button2Click);
  on(ui_->Button4, &QPushButton::clicked, &SetupTab::Button4Click);
  on(ui_->btnDlgAudioDevice, &QPushButton::clicked, &SetupTab::btnDlgAudioDeviceClick);
  on(ui_->chkMultiplexedAutoSwitch, &QCheckBox::toggled, &SetupTab::chkMultiplexedAutoSwitchClick);
  on(ui_->chkMultiplexedInputEmulation, &QCheckBox::toggled,
     &SetupTab::chkMultiplexedInputEmulationClick);
  // Touching these only enables "Salvar": a click on the multiplexer, streaming or video group
  // or on the segment length, the focus entering the streaming group or the inner tabs, and a
  // change of inner tab.
  for (QWidget* w :
       std::initializer_list<QWidget*>{ui_->GroupBox1, ui_->GroupBox6, ui_->grbVsVideoCaptureDevice,
                                       ui_->duracao, ui_->duracao->findChild<QLineEdit*>()})
    if (w) w->installEventFilter(this);
  on(ui_->PageControl2, &QTabWidget::currentChanged, &SetupTab::enableSalvar);
  // focusChanged is application-wide. Salvar is enabled only when focus moves into GroupBox6 or
  // PageControl2 from outside it. Moving from edporta to eduser, both inside GroupBox6, enables
  // nothing more.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    for (QWidget* group :
         {static_cast<QWidget*>(ui_->GroupBox6), static_cast<QWidget*>(ui_->PageControl2)})
      if (now && group->isAncestorOf(now) && !(old && group->isAncestorOf(old))) enableSalvar();
  });
  // toggled fires for the button being unchecked as well as for the one being checked, so only
  // checked == true runs the handler. Going from Não to W.M.S. runs stwmsClick once and never
  // stnaoClick.
  auto onSelected = [this](QRadioButton* b, void (SetupTab::*handler)()) {
    connect(b, &QRadioButton::toggled, this, [this, handler](bool checked) {
      if (checked) guarded([&] { (this->*handler)(); });
    });
  };
  // Connected to clicked, not toggled. showProfile's setChecked therefore runs no handler here,
  // and showProfile calls previewNetworkSource itself.
  on(ui_->chkfonterede, &QCheckBox::clicked, &SetupTab::chkfonteredeClick);
  on(ui_->edfonterede, &QLineEdit::editingFinished, &SetupTab::edfonteredeExit);
  on(ui_->cbprograma, &QComboBox::activated, &SetupTab::cbprogramaChange);
  // A pick in the list and leaving its typed text both land in cbprogramaChange. That handler
  // returns early when the preview already has the programme, so the pair of signals does not
  // reload the source twice.
  on(ui_->cbprograma->lineEdit(), &QLineEdit::editingFinished, &SetupTab::cbprogramaChange);
  on(&preview(), &media::Grabber::OnNetworkProgrammes, &SetupTab::VideoGrabberNetworkProgrammes);
  onSelected(ui_->stnao, &SetupTab::stnaoClick);
  onSelected(ui_->stsim, &SetupTab::stsimClick);
  onSelected(ui_->stwms, &SetupTab::stwmsClick);
}

// The engine lives inside VideoGrabber_, a child of this tab, so the reference holds for as long
// as the tab does.
media::Grabber& SetupTab::preview() const { return VideoGrabber_->engine(); }

void SetupTab::enableSalvar() { ui_->btsalvar->setEnabled(true); }

// Each list is refilled from the engine's newline-separated text and selects the engine's current
// index. The standard list is enabled only when the engine reports an analog decoder, and the
// input list only when it reports a crossbar.
void SetupTab::refreshDeviceControlsFrom(const media::Grabber& g) {
  fill(ui_->cboVideoSizes, g.VideoSizes(), g.VideoSize());
  fill(ui_->cboVideoSubtypes, g.VideoSubtypes(), g.VideoSubtype());
  fill(ui_->cboVideoInputs, g.VideoInputs(), g.VideoInput());
  fill(ui_->cboAnalogVideoStandard, g.AnalogVideoStandards(), g.AnalogVideoStandard());
  fill(ui_->cboVideoDevices, g.VideoDevices(), g.VideoDevice());
  fill(ui_->cboAudioDevices, g.AudioDevices(), g.AudioDevice());
  fill(ui_->cboAudioInputs, g.AudioInputs(), g.AudioInput());
  ui_->cboAnalogVideoStandard->setEnabled(g.IsAnalogVideoDecoderAvailable());
  ui_->cboVideoInputs->setEnabled(g.IsVideoCrossbarAvailable());
}

void SetupTab::RefreshDeviceControls() { refreshDeviceControlsFrom(preview()); }
void SetupTab::RefreshDeviceControls1() { refreshDeviceControlsFrom(station_.recorder()); }

// The preview's new device is shown at once. Every list is then rebuilt from the preview, the
// device list included.
void SetupTab::VideoGrabberVideoDeviceSelected() {
  ui_->cboVideoDevices->setCurrentIndex(preview().VideoDevice());
  RefreshDeviceControls();
}

// The recorder's video settings fill the form, so what is shown follows the recorder, not the
// tab's preview. RefreshDeviceControls1 then rebuilds all seven lists from the recorder as well.
void SetupTab::VideoGrabber1VideoDeviceSelected() {
  const media::Grabber& g = station_.recorder();
  fill(ui_->cboAnalogVideoStandard, g.AnalogVideoStandards(), g.AnalogVideoStandard());
  fill(ui_->cboVideoSizes, g.VideoSizes(), g.VideoSize());
  fill(ui_->cboVideoSubtypes, g.VideoSubtypes(), g.VideoSubtype());
  fill(ui_->cboVideoInputs, g.VideoInputs(), g.VideoInput());
  RefreshDeviceControls1();
}

void SetupTab::audioDeviceSelectedOn(const media::Grabber& g) {
  QComboBox* devices = ui_->cboAudioDevices;
  // Only the upper bound is checked, so an index past the list's end shows no selection.
  devices->setCurrentIndex(g.AudioDevice() < devices->count() ? g.AudioDevice() : -1);
  fill(ui_->cboAudioInputs, g.AudioInputs(), g.AudioInput());
  // The track bars and the box run their own handlers: the preview takes these values over.
  ui_->tbrAudioInputLevel->setValue(g.AudioInputLevel());
  ui_->tbrAudioInputBalance->setValue(g.AudioInputBalance());
  ui_->chkAudioInputMono->setChecked(g.AudioInputMono());
}

void SetupTab::VideoGrabberAudioDeviceSelected() { audioDeviceSelectedOn(preview()); }
void SetupTab::VideoGrabber1AudioDeviceSelected() { audioDeviceSelectedOn(station_.recorder()); }

// VU meter 0 draws on Panel2 and meter 1 on Panel3, both set before the preview starts. Afterwards
// only Stop is enabled, and btstopClick reverses that.
void SetupTab::btpreviewClick() {
  VideoGrabber_->SetVUMeterSetting(0, vu_Handle, ui_->Panel2);
  VideoGrabber_->SetVUMeterSetting(1, vu_Handle, ui_->Panel3);
  preview().StartPreview();
  ui_->btstop->setEnabled(true);
  ui_->btpreview->setEnabled(false);
}

void SetupTab::btstopClick() {
  preview().StopPreview();
  ui_->btstop->setEnabled(false);
  ui_->btpreview->setEnabled(true);
}

// Stops the preview without touching the buttons, unlike btstopClick.
void SetupTab::stopPreview() { preview().StopPreview(); }

void SetupTab::cboVideoDevicesChange() {
  preview().setVideoDevice(ui_->cboVideoDevices->currentIndex());
}
void SetupTab::cboVideoInputsChange() {
  preview().setVideoInput(ui_->cboVideoInputs->currentIndex());
}
void SetupTab::cboVideoSizesChange() { preview().setVideoSize(ui_->cboVideoSizes->currentIndex()); }
void SetupTab::cboVideoSubtypesChange() {
  preview().setVideoSubtype(ui_->cboVideoSubtypes->currentIndex());
}
void SetupTab::cboAnalogVideoStandardChange() {
  preview().setAnalogVideoStandard(ui_->cboAnalogVideoStandard->currentIndex());
}

// The preview may settle on a device other than the one picked, so the list is set back from
// AudioDevice(). The inputs are refilled because they belong to the device now in use.
void SetupTab::cboAudioDevicesChange() {
  preview().setAudioDevice(ui_->cboAudioDevices->currentIndex());
  ui_->cboAudioDevices->setCurrentIndex(preview().AudioDevice());
  fill(ui_->cboAudioInputs, preview().AudioInputs(), preview().AudioInput());
}

void SetupTab::cboAudioInputsChange() {
  preview().setAudioInput(ui_->cboAudioInputs->currentIndex());
}

// The tuner dialog acts on the preview, so every list is rebuilt from it once ShowDialog returns.
void SetupTab::SpeedButton7Click() {
  VideoGrabber_->ShowDialog(dlg_TVTuner);
  RefreshDeviceControls();
}

void SetupTab::Button2Click() { preview().TVStartAutoScan(); }
void SetupTab::Button4Click() { preview().TVStopAutoScan(); }

// The inputs list is refreshed from the preview before its audio device dialog opens.
void SetupTab::btnDlgAudioDeviceClick() {
  fill(ui_->cboAudioInputs, preview().AudioInputs(), preview().AudioInput());
  VideoGrabber_->ShowDialog(dlg_AudioDevice);
}

// Checked makes the preview a four-picture mosaic; unchecked ends multiplexing.
void SetupTab::chkMultiplexedAutoSwitchClick() {
  preview().setMultiplexedRole(ui_->chkMultiplexedAutoSwitch->isChecked() ? mr_MultiplexedMosaic4
                                                                          : mr_NotMultiplexed);
}

void SetupTab::chkMultiplexedInputEmulationClick() {
  preview().setMultiplexedInputEmulation(ui_->chkMultiplexedInputEmulation->isChecked());
}

// The event is never consumed. After any mouse press Salvar is enabled, and the base class still
// receives the event.
bool SetupTab::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) enableSalvar();  // only the setup groups watched
  return TabPage::eventFilter(watched, event);
}

void SetupTab::SpeedButton9Click() {
  window_.FrmSelecionaDir()->exec();
  enableSalvar();  // however the chooser was closed
}

void SetupTab::TabSheet3Show() {
  // The one place the machine is looked at again: devices plugged in since show up here.
  media::Grabber& g = preview();
  // RefreshDevices re-reads the machine's devices before the lists are built. The audio device is
  // then set from the list's own selection and read back, so the list shows the device the preview
  // accepted, and the inputs follow it.
  g.RefreshDevices();
  g.setTVCountryCode(55);
  RefreshDeviceControls();
  fill(ui_->cboVideoDevices, g.VideoDevices(), g.VideoDevice());
  fill(ui_->cboAnalogVideoStandard, g.AnalogVideoStandards(), g.AnalogVideoStandard());
  fill(ui_->cboVideoSubtypes, g.VideoSubtypes(), g.VideoSubtype());
  fill(ui_->cboVideoInputs, g.VideoInputs(), g.VideoInput());
  fill(ui_->cboVideoSizes, g.VideoSizes(), g.VideoSize());
  g.setAudioDevice(ui_->cboAudioDevices->currentIndex());
  ui_->cboAudioDevices->setCurrentIndex(g.AudioDevice());
  fill(ui_->cboAudioInputs, g.AudioInputs(), g.AudioInput());
  // The current channel, then its stored profile.
  static const QStringList channels = {"CANAL1", "CANAL2", "CANAL3", "CANAL4"};
  // canal_atual is matched against CANAL1 to CANAL4. A name outside these leaves the radio group
  // as it was, and rgcanalClick then throws ListIndexError if nothing is selected.
  const int item = channels.indexOf(station_.channel().canal_atual());
  if (item >= 0) ui_->rgcanal->setItemIndex(item);
  // Loads the stored profile of whichever channel is selected into the form and enables Salvar and
  // Preview.
  rgcanalClick();
}

void SetupTab::TabSheet3Hide() {
  preview().StopPreview();
  ui_->btpreview->setEnabled(false);
  ui_->btstop->setEnabled(false);
  ui_->btsalvar->setEnabled(false);
  // The blocker keeps rgcanalClick, which throws ListIndexError on -1, from running while the
  // selection is cleared. With no channel selected, the next show's setItemIndex is a real change.
  const QSignalBlocker block(ui_->rgcanal);
  ui_->rgcanal->setItemIndex(-1);
}

// Channels 1 to 4 map to items 0 to 3; 0 gives -1, meaning no channel is selected.
void SetupTab::selectChannel(int channel) { ui_->rgcanal->setItemIndex(channel - 1); }

void SetupTab::selectFileNaming(int index) { ui_->RGArquivo->setItemIndex(index); }
int SetupTab::fileNamingIndex() const { return ui_->RGArquivo->ItemIndex(); }

// 0 "Não", 1 "Sim", 2 "W.M.S."; any other value selects none. Selecting runs the button's
// handler when its state changes.
void SetupTab::selectStreamingButton(int mode) {
  if (mode == 0) ui_->stnao->setChecked(true);
  if (mode == 1) ui_->stsim->setChecked(true);
  if (mode == 2) ui_->stwms->setChecked(true);
}

void SetupTab::stnaoClick() {
  // Setting duracao runs its textChanged handler only when the value actually differs, and that
  // handler enables Salvar.
  ui_->duracao->setValue(3600);
  ui_->duracao->setEnabled(true);
}

void SetupTab::stsimClick() {}

void SetupTab::stwmsClick() {
  // In showProfile this runs after duracao is set from the file, so a profile newly switched to
  // W.M.S. shows 0 whatever its stored length. A button already checked runs no handler and keeps
  // the stored value.
  ui_->duracao->setValue(0);
  ui_->duracao->setEnabled(false);
}

void SetupTab::RGArquivoClick() {
  // The naming choice goes to the channel at once, before the profile is saved.
  station_.channel().applyFileNaming(ui_->RGArquivo->ItemIndex());
  enableSalvar();
}

void SetupTab::AsfBitRateChange() {
  // The box's value is multiplied by 1000 for the recorder, so 500 becomes 500000.
  station_.recorder().setASFVideoBitRate(ui_->AsfBitRate->value() * 1000);
}

void SetupTab::AsfLarguraChange() {
  const int w = ui_->AsfLargura->value();
  // Height follows the aspect group: item 0 is 4:3 and any other item is 16:9, using integer
  // division. A width of 640 gives 480 or 360, and 854 gives 640 or 480. The recorder's height is
  // then read back from that text.
  ui_->AsfAltura->setText(
      QString::number(ui_->RGaspecto->ItemIndex() == 0 ? w * 3 / 4 : w * 9 / 16));
  station_.recorder().setASFVideoWidth(w);
  station_.recorder().setASFVideoHeight(strToInt(ui_->AsfAltura->text()));
}

void SetupTab::SpinEdit1Change() {
  enableSalvar();
  preview().setTVChannel(ui_->SpinEdit1->value());
}

void SetupTab::rdgTunerInputTypeClick() {
  // Item 1 selects antenna; item 0 and any other index, -1 included, select cable.
  preview().setTVTunerInputType(ui_->rdgTunerInputType->ItemIndex() == 1 ? ti_TunerInputAntenna
                                                                         : ti_TunerInputCable);
  enableSalvar();
}

void SetupTab::chkAudioInputMonoClick() {
  preview().setAudioInputMono(ui_->chkAudioInputMono->isChecked());
}

void SetupTab::tbrAudioInputLevelChange() {
  preview().setAudioInputLevel(ui_->tbrAudioInputLevel->value());
}

void SetupTab::tbrAudioInputBalanceChange() {
  preview().setAudioInputBalance(ui_->tbrAudioInputBalance->value());
}

void SetupTab::rgosdClick() {
  // The overlay text is the date and time at the click and is not kept current here. Item 0 of
  // rgosd turns the overlay off; every other item leaves it on.
  preview().setTextOverlay_String(shortDateLongTime(now()));
  preview().setTextOverlay_Enabled(true);
  preview().setTextOverlay_Enabled(ui_->rgosd->ItemIndex() != 0);
  enableSalvar();
}

void SetupTab::rgformatoClick() { enableSalvar(); }

QString SetupTab::networkAddress() const {
  // Trimmed, and empty whenever the box is unchecked, so formProfile saves no address for a
  // profile with the box off.
  return ui_->chkfonterede->isChecked() ? ui_->edfonterede->text().trimmed() : QString();
}

QString SetupTab::networkProgramme() const {
  if (!ui_->chkfonterede->isChecked()) return {};
  const QComboBox* list = ui_->cbprograma;
  const QString typed = list->currentText().trimmed();
  // findText matches the whole label exactly and with case, so only a label typed or picked
  // exactly as listed gives its id from the item data. Any other text is returned as typed.
  const int listed = list->findText(typed);
  return listed >= 0 ? list->itemData(listed).toString() : typed;
}

void SetupTab::previewNetworkSource() {
  const bool on = ui_->chkfonterede->isChecked();
  ui_->edfonterede->setEnabled(on);
  ui_->cbprograma->setEnabled(on);
  // An address with a problem is shown as that problem and is not given to the preview, which gets
  // an empty address instead. The programme goes through either way and is empty when the box is
  // off.
  const QString problem = on ? networkAddressProblem(networkAddress()) : QString();
  ui_->lblfonterede->setText(
      !on ? QString()
      : problem.isEmpty()
          ? QStringLiteral("A pré-visualização mostra esta fonte; os programas do fluxo entram "
                           "na lista quando ela é lida.")
          : problem);
  preview().setNetworkSource(on && problem.isEmpty() ? networkAddress() : QString(),
                             networkProgramme());
}

void SetupTab::chkfonteredeClick() {
  previewNetworkSource();
  enableSalvar();
}

void SetupTab::edfonteredeExit() {
  // editingFinished also fires on a focus change with nothing typed. The modified flag, cleared by
  // showProfile and here, limits the reload to real edits.
  if (!ui_->edfonterede->isModified()) return;
  ui_->edfonterede->setModified(false);
  ui_->cbprograma->clear();  // another stream, other programmes
  previewNetworkSource();
  enableSalvar();
}

void SetupTab::cbprogramaChange() {
  // Nothing happens when the programme matches what the preview already uses, so a pick followed
  // by the edit finishing reloads the source only once.
  if (networkProgramme() == preview().NetworkSourceProgramme()) return;
  previewNetworkSource();
  enableSalvar();
}

// The stream's tables were read: its programmes fill the list, the chosen one kept.
void SetupTab::VideoGrabberNetworkProgrammes() {
  QComboBox* list = ui_->cbprograma;
  // Read before the list is cleared, because networkProgramme reads the list's current text.
  const QString chosen = networkProgramme();
  // Blocked so that clearing and refilling the list emit no signals.
  const QSignalBlocker block(list);
  list->clear();
  for (const ProgrammeChoice& c : programmeChoices(preview())) list->addItem(c.label, c.id);
  // A listed id is found by its item data. Failing that, the first label containing the chosen
  // text, ignoring case, is used, so a typed "news" finds "World News". With no match the text is
  // put back as typed, so the operator's choice is not lost.
  int index = list->findData(chosen);
  for (int i = 0; index < 0 && !chosen.isEmpty() && i < list->count(); ++i)
    if (list->itemText(i).contains(chosen, Qt::CaseInsensitive)) index = i;
  if (index >= 0)
    list->setCurrentIndex(index);
  else
    list->setEditText(chosen);
}

}  // namespace quorvi
