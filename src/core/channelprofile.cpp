/*
 * Maps each key of a channel's INI section to a ChannelProfile member through one static table,
 * and reads or writes a whole section by walking that table. Each entry pairs a key name with a
 * pointer-to-member held in a variant of int, bool or QString, so one std::visit picks the
 * matching IniFile read or write call per key. Reading chooses the missing-key value by reader,
 * except for caminho, which takes the caller's folder. Writing skips entries marked unsaved and
 * can capture each key's file text before and after it is written.
 */
#include "core/channelprofile.h"

namespace quorvi {

namespace {

// Merges the lambdas into one callable whose operator() set is the union of theirs, so std::visit
// calls the lambda whose parameter matches the member pointer's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets Overloaded{...} take its base classes from the lambdas it is given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Built once on the first call and shared by every read and write after it.
const QList<ProfileField>& channelProfileFields() {
  using P = ChannelProfile;
  // name, member, the recorder's default, the form's default
  static const QList<ProfileField> fields = {
      {QStringLiteral("video_device"), &P::videoDevice, "0", "0"},
      {QStringLiteral("audio_device"), &P::audioDevice, "0", "0"},
      {QStringLiteral("audioinput"), &P::audioInput, "0", "0"},
      {QStringLiteral("audiomono"), &P::audioMono, "0", "0"},
      {QStringLiteral("audiolevel"), &P::audioLevel, "0", "32000"},
      {QStringLiteral("audiobalance"), &P::audioBalance, "0", "0"},
      {QStringLiteral("descritor"), &P::descritor, " canal 1", "Nome do canal"},
      {QStringLiteral("video_input"), &P::videoInput, "0", "0"},
      {QStringLiteral("video_size"), &P::videoSize, "0", "0"},
      {QStringLiteral("video_subtype"), &P::videoSubtype, "0", "0"},
      {QStringLiteral("video_standard"), &P::videoStandard, "0", "0"},
      {QStringLiteral("caminho"), &P::caminho, {}, {}},  // the default recording folder
      {QStringLiteral("nome_arquivo"), &P::nomeArquivo, "0", "0"},
      {QStringLiteral("formato"), &P::formato, "ASF", "ASF"},
      {QStringLiteral("duracao"), &P::duracao, "3600", "3600"},
      {QStringLiteral("osd"), &P::osd, "0", "0"},
      {QStringLiteral("input_type"), &P::inputType, "0", "0"},
      {QStringLiteral("tv_channel"), &P::tvChannel, "0", "10"},
      {QStringLiteral("streaming"), &P::streaming, "0", "0"},
      {QStringLiteral("streaming_porta"), &P::streamingPorta, "5555", "5555"},
      {QStringLiteral("streaming_user"), &P::streamingUser, {}, {}},
      {QStringLiteral("streaming_password"), &P::streamingPassword, {}, {}},
      {QStringLiteral("streaming_url"), &P::streamingUrl, {}, {}},
      {QStringLiteral("bitrate"), &P::bitrate, "128", "128"},
      {QStringLiteral("aspecto"), &P::aspecto, "0", "0"},
      {QStringLiteral("largura"), &P::largura, "320", "320"},
      // The height box is free text: what was typed is kept, numbers or not.
      {QStringLiteral("altura"), &P::altura, "240", "240"},
      // Set in the file by hand (see README): the form neither shows nor saves them.
      {QStringLiteral("streaming_endereco"), &P::streamingEndereco, {}, {}, false},
      {QStringLiteral("streaming_senha_espectador"), &P::streamingSenhaEspectador, {}, {}, false},
      {QStringLiteral("fonte_rede"), &P::fonteRede, {}, {}, false},
      {QStringLiteral("programa"), &P::programa, {}, {}, false},
  };
  return fields;
}

ChannelProfile readChannelProfile(const IniFile& ini, const QString& section, ProfileReader reader,
                                  const QString& folder) {
  ChannelProfile p;
  for (const ProfileField& f : channelProfileFields()) {
    // caminho ignores both table defaults and falls back to folder. Otherwise the reader decides:
    // a missing audiolevel reads 0 for the recorder and 32000 for the form, and a missing
    // tv_channel reads 0 and 10.
    const QString fallback = f.name == QLatin1String("caminho")  ? folder
                             : reader == ProfileReader::Recorder ? f.recorderDefault
                                                                 : f.formDefault;
    std::visit(
        Overloaded{
            [&](int ChannelProfile::*m) {
              // The fallback text goes through QString::toInt, so a default that is not a number
              // would give 0.
              p.*m = ini.ReadInteger(section, f.name, fallback.toInt());
            },
            [&](bool ChannelProfile::*m) {
              // Bool defaults are held as number text: "0" gives false, any other number true.
              p.*m = ini.ReadBool(section, f.name, fallback.toInt() != 0);
            },
            [&](QString ChannelProfile::*m) { p.*m = ini.ReadString(section, f.name, fallback); },
        },
        f.member);
  }
  return p;
}

void rememberIniValue(const IniFile& ini, const QString& section, const QString& key,
                      QMap<QString, QString>& values) {
  // The marker is passed as the read's fallback, so getting it back is taken to mean the key is
  // absent.
  const QString absent = QStringLiteral("\x01");
  const QString value = ini.ReadString(section, key, absent);
  if (value != absent) values.insert(key, value);
}

// Keys are written in table order, so a section that did not exist comes out in the SETUP tab's
// order.
void writeChannelProfile(IniFile& ini, const QString& section, const ChannelProfile& profile,
                         QMap<QString, QString>* before, QMap<QString, QString>* after) {
  for (const ProfileField& f : channelProfileFields()) {
    // Keys marked unsaved are neither written nor recorded in before or after, so values set in
    // the file by hand stay as they are.
    if (!f.saved) continue;
    if (before) rememberIniValue(ini, section, f.name, *before);
    std::visit(
        Overloaded{
            [&](int ChannelProfile::*m) { ini.WriteInteger(section, f.name, profile.*m); },
            [&](bool ChannelProfile::*m) { ini.WriteBool(section, f.name, profile.*m); },
            [&](QString ChannelProfile::*m) { ini.WriteString(section, f.name, profile.*m); },
        },
        f.member);
    // Read back from the file rather than taken from profile, so the log shows the text IniFile
    // actually stored.
    if (after) rememberIniValue(ini, section, f.name, *after);
  }
}

// channelSection(2) gives "CANAL2". The number is not range-checked: 0 gives "CANAL0".
QString channelSection(int channel) { return QStringLiteral("CANAL%1").arg(channel); }

}  // namespace quorvi
