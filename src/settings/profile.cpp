// Moving one channel profile between system.ini and the SETUP tab.
#include "app/TFrmPrincipal.h"
#include "core/convert.h"
#include "core/error.h"

namespace quorvi {

namespace {

// Code selection of a list runs no handler; an index the list lacks leaves no selection.
void select(QComboBox* list, int index) {
  list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// A key's value as the file holds it; absent keys are not in the map.
void remember(const IniFile& ini, const QString& section, const QString& key,
              QMap<QString, QString>& values) {
  const QString absent = QStringLiteral("\x01");
  const QString value = ini.ReadString(section, key, absent);
  if (value != absent) values.insert(key, value);
}

}  // namespace

// Each name below is a key of the channel section.
void TFrmPrincipal::rgcanalClick() {
  if (rgcanal->ItemIndex() < 0) throw ListIndexError(rgcanal->ItemIndex());
  const QString s = QStringLiteral("CANAL") + rgcanal->itemText(rgcanal->ItemIndex());
  const IniFile ini = systemIni();
  auto num = [&](const char* key, int fallback) {
    return ini.ReadInteger(s, QString::fromLatin1(key), fallback);
  };
  auto text = [&](const char* key, const QString& fallback) {
    return ini.ReadString(s, QString::fromLatin1(key), fallback);
  };
  cboVideoDevices->setCurrentIndex(-1);
  select(cboVideoDevices, num("video_device", 0));
  select(cboAudioDevices, num("audio_device", 0));
  select(cboAudioInputs, num("audioinput", 0));
  tbrAudioInputLevel->setValue(num("audiolevel", 32000));
  tbrAudioInputBalance->setValue(num("audiobalance", 0));
  chkAudioInputMono->setChecked(ini.ReadBool(s, QStringLiteral("audiomono"), false));
  ednome->setText(text("descritor", QStringLiteral("Nome do canal")));
  select(cboVideoInputs, num("video_input", 0));
  select(cboVideoSizes, num("video_size", 0));
  select(cboVideoSubtypes, num("video_subtype", 0));
  select(cboAnalogVideoStandard, num("video_standard", 0));
  SpinEdit1->setValue(num("tv_channel", 10));
  lblcaminho->setText(text("caminho", dir_gravacoes));
  duracao->setValue(strToIntDef(text("duracao", QStringLiteral("3600")), duracao->minimum()));
  rgosd->setItemIndex(num("osd", 0));
  rdgTunerInputType->setItemIndex(num("input_type", 0));
  rgformato->setItemIndex(text("formato", QStringLiteral("ASF")) == QLatin1String("AVI") ? 1 : 0);
  selectStreamingButton(num("streaming", 0));
  edporta->setText(text("streaming_porta", QStringLiteral("5555")));
  eduser->setText(text("streaming_user", {}));
  edpassword->setText(text("streaming_password", {}));
  edurl->setText(text("streaming_url", {}));
  AsfBitRate->setValue(num("bitrate", 128));
  RGaspecto->setItemIndex(num("aspecto", 0));
  AsfLargura->setValue(num("largura", 320));
  AsfAltura->setText(text("altura", QStringLiteral("240")));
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
  remember(ini, kCanal, kCanalKey, before);
  ini.WriteString(kCanal, kCanalKey, s);
  remember(ini, kCanal, kCanalKey, after);
  auto saved = [&](const QString& key, const auto& write) {
    remember(ini, s, key, before);
    write();
    remember(ini, s, key, after);
  };
  auto num = [&](const char* key, int value) {
    const QString k = QString::fromLatin1(key);
    saved(k, [&] { ini.WriteInteger(s, k, value); });
  };
  auto text = [&](const char* key, const QString& value) {
    const QString k = QString::fromLatin1(key);
    saved(k, [&] { ini.WriteString(s, k, value); });
  };
  num("video_device", cboVideoDevices->currentIndex());
  num("audio_device", cboAudioDevices->currentIndex());
  num("audioinput", cboAudioInputs->currentIndex());
  saved(QStringLiteral("audiomono"),
        [&] { ini.WriteBool(s, QStringLiteral("audiomono"), chkAudioInputMono->isChecked()); });
  num("audiolevel", tbrAudioInputLevel->value());
  num("audiobalance", tbrAudioInputBalance->value());
  text("descritor", ednome->text());
  num("video_input", cboVideoInputs->currentIndex());
  num("video_size", cboVideoSizes->currentIndex());
  num("video_subtype", cboVideoSubtypes->currentIndex());
  num("video_standard", cboAnalogVideoStandard->currentIndex());
  text("caminho", lblcaminho->text());
  num("nome_arquivo", RGArquivo->ItemIndex());
  text("formato", rgformato->itemText(rgformato->ItemIndex()));
  num("duracao", duracao->value());
  num("osd", rgosd->ItemIndex());
  num("input_type", rdgTunerInputType->ItemIndex());
  num("tv_channel", SpinEdit1->value());
  num("streaming", stwms->isChecked() ? 2 : stsim->isChecked() ? 1 : 0);
  text("streaming_porta", edporta->text());
  text("streaming_user", eduser->text());
  text("streaming_password", edpassword->text());
  text("streaming_url", edurl->text());
  num("bitrate", AsfBitRate->value());
  num("aspecto", RGaspecto->ItemIndex());
  num("largura", AsfLargura->value());
  text("altura", AsfAltura->text());
  btsalvar->setEnabled(false);
  const QString changes = settingsChanges(before, after);
  logAction(QStringLiteral("Perfil salvo"),
            QStringLiteral("%1 %2 — %3")
                .arg(s, by(), changes.isEmpty() ? QStringLiteral("nada mudou") : changes));
}

}  // namespace quorvi
