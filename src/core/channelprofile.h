#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <variant>

#include "core/inifile.h"

namespace quorvi {

// One channel's profile, a section [CANAL1] .. [CANAL4] of system.ini, with each value as the
// file holds it: numbers for the numeric keys, texts for the keys kept as typed (duracao and
// altura are read as text and converted by whoever uses them).
struct ChannelProfile {
  int videoDevice = 0;
  int audioDevice = 0;
  int audioInput = 0;
  bool audioMono = false;
  int audioLevel = 0;
  int audioBalance = 0;
  QString descritor;
  int videoInput = 0;
  int videoSize = 0;
  int videoSubtype = 0;
  int videoStandard = 0;
  QString caminho;
  int nomeArquivo = 0;
  QString formato;
  QString duracao;
  int osd = 0;
  int inputType = 0;
  int tvChannel = 0;
  int streaming = 0;
  QString streamingPorta;
  QString streamingUser;
  QString streamingPassword;
  QString streamingUrl;
  int bitrate = 0;
  int aspecto = 0;
  int largura = 0;
  QString altura;
  // Beyond the SETUP tab's keys: who may reach the direct stream.
  QString streamingEndereco;         // address it listens on; empty: every address
  QString streamingSenhaEspectador;  // viewers' password (HTTP Basic); empty: none asked
  // A network source instead of the capture devices: its address, and the programme of a
  // multi-programme stream (service id or name; empty: the first).
  QString fonteRede;
  QString programa;

  bool operator==(const ChannelProfile&) const = default;
};

// Who reads a profile: a missing key means something different to the recorder (what it
// assumes) and to the SETUP form (what it offers to fill in).
enum class ProfileReader { Recorder, Form };

// One key of the profile: its name in the file, where its value lives in ChannelProfile, and
// each reader's value for a missing key. The table lists the keys in the order the SETUP tab
// saves them, so a new section comes out in that order.
struct ProfileField {
  QString name;
  std::variant<int ChannelProfile::*, bool ChannelProfile::*, QString ChannelProfile::*> member;
  QString recorderDefault;  // as the file would hold it
  QString formDefault;
  bool saved = true;  // written by the SETUP tab's "Salvar"; else kept as the file has it
};
const QList<ProfileField>& channelProfileFields();

// Reads one channel's section; `folder` stands in for a missing caminho (the default recording
// folder). A number key holding no number reads as its default, as a missing one does.
ChannelProfile readChannelProfile(const IniFile& ini, const QString& section, ProfileReader reader,
                                  const QString& folder);

// Writes the keys "Salvar" saves, in the table's order. `before` and `after` receive what each key
// held in the file before and after (absent keys left out), for the operations log.
void writeChannelProfile(IniFile& ini, const QString& section, const ChannelProfile& profile,
                         QMap<QString, QString>* before = nullptr,
                         QMap<QString, QString>* after = nullptr);

// A key's value as the file holds it; an absent key is left out of `values`.
void rememberIniValue(const IniFile& ini, const QString& section, const QString& key,
                      QMap<QString, QString>& values);

// "CANAL1" .. "CANAL4" for 1 .. 4.
QString channelSection(int channel);

}  // namespace quorvi
