// Moving one channel profile between system.ini and the SETUP tab.
#include "app/TFrmPrincipal.h"
#include "core/channelprofile.h"
#include "core/convert.h"
#include "core/error.h"

namespace quorvi {

namespace {

// Code selection of a list runs no handler; an index the list lacks leaves no selection.
void select(QComboBox* list, int index) {
  list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

// The form's defaults for a missing key; the recorder's are in leconfig.
void TFrmPrincipal::rgcanalClick() {
  if (rgcanal->ItemIndex() < 0) throw ListIndexError(rgcanal->ItemIndex());
  const QString s = QStringLiteral("CANAL") + rgcanal->itemText(rgcanal->ItemIndex());
  const IniFile ini = systemIni();
  const ChannelProfileReader p(ini, s);
  using K = ChannelKey;
  cboVideoDevices->setCurrentIndex(-1);
  select(cboVideoDevices, p.integer(K::VideoDevice, 0));
  select(cboAudioDevices, p.integer(K::AudioDevice, 0));
  select(cboAudioInputs, p.integer(K::AudioInput, 0));
  tbrAudioInputLevel->setValue(p.integer(K::AudioLevel, 32000));
  tbrAudioInputBalance->setValue(p.integer(K::AudioBalance, 0));
  chkAudioInputMono->setChecked(p.flag(K::AudioMono, false));
  ednome->setText(p.text(K::Descritor, QStringLiteral("Nome do canal")));
  select(cboVideoInputs, p.integer(K::VideoInput, 0));
  select(cboVideoSizes, p.integer(K::VideoSize, 0));
  select(cboVideoSubtypes, p.integer(K::VideoSubtype, 0));
  select(cboAnalogVideoStandard, p.integer(K::VideoStandard, 0));
  SpinEdit1->setValue(p.integer(K::TvChannel, 10));
  lblcaminho->setText(p.text(K::Caminho, dir_gravacoes));
  duracao->setValue(strToIntDef(p.text(K::Duracao, QStringLiteral("3600")), duracao->minimum()));
  rgosd->setItemIndex(p.integer(K::Osd, 0));
  rdgTunerInputType->setItemIndex(p.integer(K::InputType, 0));
  rgformato->setItemIndex(p.text(K::Formato, QStringLiteral("ASF")) == QLatin1String("AVI") ? 1
                                                                                            : 0);
  selectStreamingButton(p.integer(K::Streaming, 0));
  edporta->setText(p.text(K::StreamingPorta, QStringLiteral("5555")));
  eduser->setText(p.text(K::StreamingUser, {}));
  edpassword->setText(p.text(K::StreamingPassword, {}));
  edurl->setText(p.text(K::StreamingUrl, {}));
  AsfBitRate->setValue(p.integer(K::Bitrate, 128));
  RGaspecto->setItemIndex(p.integer(K::Aspecto, 0));
  AsfLargura->setValue(p.integer(K::Largura, 320));
  AsfAltura->setText(p.text(K::Altura, QStringLiteral("240")));
  btsalvar->setEnabled(true);
  btpreview->setEnabled(true);
}

void TFrmPrincipal::btsalvarClick() {
  if (rgcanal->ItemIndex() < 0) throw ListIndexError(rgcanal->ItemIndex());
  const QString s = QStringLiteral("CANAL") + rgcanal->itemText(rgcanal->ItemIndex());
  IniFile ini = systemIni();
  // Each key's value before and after, for the operations log (a password by name only).
  QMap<QString, QString> before, after;
  const QString kCanal = QStringLiteral("CANAL"), kCanalKey = QStringLiteral("canal");
  rememberIniValue(ini, kCanal, kCanalKey, before);
  ini.WriteString(kCanal, kCanalKey, s);
  rememberIniValue(ini, kCanal, kCanalKey, after);
  using K = ChannelKey;
  const ChannelProfileValues values = {
      {K::VideoDevice, cboVideoDevices->currentIndex()},
      {K::AudioDevice, cboAudioDevices->currentIndex()},
      {K::AudioInput, cboAudioInputs->currentIndex()},
      {K::AudioMono, chkAudioInputMono->isChecked()},
      {K::AudioLevel, tbrAudioInputLevel->value()},
      {K::AudioBalance, tbrAudioInputBalance->value()},
      {K::Descritor, ednome->text()},
      {K::VideoInput, cboVideoInputs->currentIndex()},
      {K::VideoSize, cboVideoSizes->currentIndex()},
      {K::VideoSubtype, cboVideoSubtypes->currentIndex()},
      {K::VideoStandard, cboAnalogVideoStandard->currentIndex()},
      {K::Caminho, lblcaminho->text()},
      {K::NomeArquivo, RGArquivo->ItemIndex()},
      {K::Formato, rgformato->itemText(rgformato->ItemIndex())},
      {K::Duracao, duracao->value()},
      {K::Osd, rgosd->ItemIndex()},
      {K::InputType, rdgTunerInputType->ItemIndex()},
      {K::TvChannel, SpinEdit1->value()},
      {K::Streaming, stwms->isChecked()   ? 2
                     : stsim->isChecked() ? 1
                                          : 0},
      {K::StreamingPorta, edporta->text()},
      {K::StreamingUser, eduser->text()},
      {K::StreamingPassword, edpassword->text()},
      {K::StreamingUrl, edurl->text()},
      {K::Bitrate, AsfBitRate->value()},
      {K::Aspecto, RGaspecto->ItemIndex()},
      {K::Largura, AsfLargura->value()},
      {K::Altura, AsfAltura->text()},
  };
  writeChannelProfile(ini, s, values, &before, &after);
  btsalvar->setEnabled(false);
  const QString changes = settingsChanges(before, after);
  logAction(QStringLiteral("Perfil salvo"),
            QStringLiteral("%1 %2 — %3")
                .arg(s, by(), changes.isEmpty() ? QStringLiteral("nada mudou") : changes));
}

}  // namespace quorvi
