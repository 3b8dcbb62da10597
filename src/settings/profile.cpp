// Moving one channel profile between system.ini and the SETUP tab.
#include "app/TFrmPrincipal.h"
#include "core/channelprofile.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/opslog.h"
#include "settings/setup_tab.h"
#include "station/channel.h"
#include "station/station.h"
#include "ui_setup_tab.h"

namespace quorvi {

namespace {

// Code selection of a list runs no handler; an index the list lacks leaves no selection.
void select(QComboBox* list, int index) {
  list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

// The form shows a profile read with the form's defaults for missing keys; setting each
// control runs its own handler, in this order.
void SetupTab::showProfile(const ChannelProfile& p) {
  ui_->cboVideoDevices->setCurrentIndex(-1);
  select(ui_->cboVideoDevices, p.videoDevice);
  select(ui_->cboAudioDevices, p.audioDevice);
  select(ui_->cboAudioInputs, p.audioInput);
  ui_->tbrAudioInputLevel->setValue(p.audioLevel);
  ui_->tbrAudioInputBalance->setValue(p.audioBalance);
  ui_->chkAudioInputMono->setChecked(p.audioMono);
  ui_->ednome->setText(p.descritor);
  select(ui_->cboVideoInputs, p.videoInput);
  select(ui_->cboVideoSizes, p.videoSize);
  select(ui_->cboVideoSubtypes, p.videoSubtype);
  select(ui_->cboAnalogVideoStandard, p.videoStandard);
  ui_->SpinEdit1->setValue(p.tvChannel);
  window_.lblcaminho()->setText(p.caminho);
  ui_->duracao->setValue(strToIntDef(p.duracao, ui_->duracao->minimum()));
  ui_->rgosd->setItemIndex(p.osd);
  ui_->rdgTunerInputType->setItemIndex(p.inputType);
  // TS is set in the file by hand: neither button, and kept until one is picked.
  ui_->rgformato->setItemIndex(p.formato == QLatin1String("AVI")  ? 1
                               : p.formato == QLatin1String("TS") ? -1
                                                                  : 0);
  selectStreamingButton(p.streaming);
  ui_->edporta->setText(p.streamingPorta);
  ui_->eduser->setText(p.streamingUser);
  ui_->edpassword->setText(p.streamingPassword);
  ui_->edurl->setText(p.streamingUrl);
  ui_->AsfBitRate->setValue(p.bitrate);
  ui_->RGaspecto->setItemIndex(p.aspecto);
  ui_->AsfLargura->setValue(p.largura);
  ui_->AsfAltura->setText(p.altura);
  ui_->chkfonterede->setChecked(!p.fonteRede.trimmed().isEmpty());
  ui_->edfonterede->setText(p.fonteRede);
  ui_->edfonterede->setModified(false);
  ui_->cbprograma->clear();
  ui_->cbprograma->setEditText(p.programa);
  previewNetworkSource();
}

ChannelProfile SetupTab::formProfile() const {
  ChannelProfile p;
  p.videoDevice = ui_->cboVideoDevices->currentIndex();
  p.audioDevice = ui_->cboAudioDevices->currentIndex();
  p.audioInput = ui_->cboAudioInputs->currentIndex();
  p.audioMono = ui_->chkAudioInputMono->isChecked();
  p.audioLevel = ui_->tbrAudioInputLevel->value();
  p.audioBalance = ui_->tbrAudioInputBalance->value();
  p.descritor = ui_->ednome->text();
  p.videoInput = ui_->cboVideoInputs->currentIndex();
  p.videoSize = ui_->cboVideoSizes->currentIndex();
  p.videoSubtype = ui_->cboVideoSubtypes->currentIndex();
  p.videoStandard = ui_->cboAnalogVideoStandard->currentIndex();
  p.caminho = window_.lblcaminho()->text();
  p.nomeArquivo = ui_->RGArquivo->ItemIndex();
  p.formato = ui_->rgformato->ItemIndex() < 0
                  ? QStringLiteral("TS")
                  : ui_->rgformato->itemText(ui_->rgformato->ItemIndex());
  p.duracao = QString::number(ui_->duracao->value());
  p.osd = ui_->rgosd->ItemIndex();
  p.inputType = ui_->rdgTunerInputType->ItemIndex();
  p.tvChannel = ui_->SpinEdit1->value();
  p.streaming = ui_->stwms->isChecked() ? 2 : ui_->stsim->isChecked() ? 1 : 0;
  p.streamingPorta = ui_->edporta->text();
  p.streamingUser = ui_->eduser->text();
  p.streamingPassword = ui_->edpassword->text();
  p.streamingUrl = ui_->edurl->text();
  p.bitrate = ui_->AsfBitRate->value();
  p.aspecto = ui_->RGaspecto->ItemIndex();
  p.largura = ui_->AsfLargura->value();
  p.altura = ui_->AsfAltura->text();
  p.fonteRede = networkAddress();
  p.programa = networkProgramme();
  return p;
}

void SetupTab::rgcanalClick() {
  if (ui_->rgcanal->ItemIndex() < 0) throw ListIndexError(ui_->rgcanal->ItemIndex());
  const QString s = QStringLiteral("CANAL") + ui_->rgcanal->itemText(ui_->rgcanal->ItemIndex());
  showProfile(
      readChannelProfile(station_.settings(), s, ProfileReader::Form, station_.recordingsDir()));
  ui_->btsalvar->setEnabled(true);
  ui_->btpreview->setEnabled(true);
}

void SetupTab::btsalvarClick() {
  if (ui_->rgcanal->ItemIndex() < 0) throw ListIndexError(ui_->rgcanal->ItemIndex());
  const QString s = QStringLiteral("CANAL") + ui_->rgcanal->itemText(ui_->rgcanal->ItemIndex());
  const ChannelProfile form = formProfile();
  IniFile ini = station_.settings();
  // A new address that cannot be recorded is refused; one the file already holds (set by hand)
  // is the recorder's to report, and never stops a profile from being saved.
  if (ui_->chkfonterede->isChecked() &&
      form.fonteRede != ini.ReadString(s, QStringLiteral("fonte_rede"), {}).trimmed()) {
    if (const QString problem = networkAddressProblem(form.fonteRede); !problem.isEmpty())
      throw Error(QStringLiteral("Fonte de rede: %1 O perfil não foi salvo.").arg(problem));
  }
  // Each key's value before and after, for the operations log (a password by name only).
  QMap<QString, QString> before, after;
  const QString kCanal = QStringLiteral("CANAL"), kCanalKey = QStringLiteral("canal");
  rememberIniValue(ini, kCanal, kCanalKey, before);
  ini.WriteString(kCanal, kCanalKey, s);
  rememberIniValue(ini, kCanal, kCanalKey, after);
  writeChannelProfile(ini, s, form, &before, &after);
  // The network source's keys only where one is or was set; the log never shows a passphrase.
  for (const auto& [key, value] : {std::pair{QStringLiteral("fonte_rede"), form.fonteRede},
                                   std::pair{QStringLiteral("programa"), form.programa}}) {
    const QString absent = QStringLiteral("\x01");
    const QString was = ini.ReadString(s, key, absent);
    if (was == absent && value.isEmpty()) continue;
    const bool address = key == QLatin1String("fonte_rede");
    if (was != absent) before.insert(key, address ? networkAddressShown(was) : was);
    ini.WriteString(s, key, value);
    after.insert(key, address ? networkAddressShown(value) : value);
  }
  ui_->btsalvar->setEnabled(false);
  const QString changes = settingsChanges(before, after);
  station_.log(
      QStringLiteral("Perfil salvo"),
      QStringLiteral("%1 %2 — %3")
          .arg(s, station_.by(), changes.isEmpty() ? QStringLiteral("nada mudou") : changes));
}

}  // namespace quorvi
