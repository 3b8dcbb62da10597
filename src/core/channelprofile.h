#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include "core/inifile.h"

namespace quorvi {

// One key of a channel's section of system.ini ([CANAL1] .. [CANAL4]).
enum class ChannelKey {
  VideoDevice,
  AudioDevice,
  AudioInput,
  AudioMono,
  AudioLevel,
  AudioBalance,
  Descritor,
  VideoInput,
  VideoSize,
  VideoSubtype,
  VideoStandard,
  Caminho,
  NomeArquivo,
  Formato,
  Duracao,
  Osd,
  InputType,
  TvChannel,
  Streaming,
  StreamingPorta,
  StreamingUser,
  StreamingPassword,
  StreamingUrl,
  Bitrate,
  Aspecto,
  Largura,
  Altura,
  // A network source: its address (udp://, rtp://, srt://, rtsp://, http(s)://); set, the
  // channel records it instead of a capture device.
  FonteRede,
  // The programme of a multi-programme stream: its service id or its service name.
  Programa,
};

// How a key is written: a number, a text as typed, or 0/1.
enum class ProfileKind { Integer, Text, Flag };

struct ProfileKey {
  ChannelKey id;
  QString name;
  ProfileKind kind;
};

// Every key of a channel profile that the SETUP tab saves, in the order it saves them (a new
// section comes out in this order).
const QList<ProfileKey>& channelProfileKeys();
// The network source's keys (fonte_rede, programa): read by the recorder, written after the
// others when a save passes them.
const QList<ProfileKey>& networkSourceProfileKeys();
const ProfileKey& profileKey(ChannelKey id);

// Reads one channel's section. Each reader passes its own default: the form shows a missing key
// differently from what the recorder assumes for it.
class ChannelProfileReader {
 public:
  ChannelProfileReader(const IniFile& ini, QString section)
      : ini_(ini), section_(std::move(section)) {}
  int integer(ChannelKey key, int fallback) const;
  QString text(ChannelKey key, const QString& fallback) const;
  bool flag(ChannelKey key, bool fallback) const;

 private:
  const IniFile& ini_;
  QString section_;
};

// The values a save writes, one per key (int for Integer and Flag keys, text for Text keys).
using ChannelProfileValues = QMap<ChannelKey, QVariant>;

// Writes the values given in the table's order, each as its kind says. `before` and `after`
// receive what each key held in the file before and after (absent keys left out), for the
// operations log.
void writeChannelProfile(IniFile& ini, const QString& section, const ChannelProfileValues& values,
                         QMap<QString, QString>* before = nullptr,
                         QMap<QString, QString>* after = nullptr);

// A key's value as the file holds it; an absent key is left out of `values`.
void rememberIniValue(const IniFile& ini, const QString& section, const QString& key,
                      QMap<QString, QString>& values);

}  // namespace quorvi
