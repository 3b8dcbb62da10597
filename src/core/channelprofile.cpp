#include "core/channelprofile.h"

namespace quorvi {

namespace {

// Every key, in the enumeration's order: the SETUP tab's, then the network source's.
const QList<ProfileKey>& allProfileKeys() {
  using K = ChannelKey;
  using P = ProfileKind;
  static const QList<ProfileKey> keys = {
      {K::VideoDevice, QStringLiteral("video_device"), P::Integer},
      {K::AudioDevice, QStringLiteral("audio_device"), P::Integer},
      {K::AudioInput, QStringLiteral("audioinput"), P::Integer},
      {K::AudioMono, QStringLiteral("audiomono"), P::Flag},
      {K::AudioLevel, QStringLiteral("audiolevel"), P::Integer},
      {K::AudioBalance, QStringLiteral("audiobalance"), P::Integer},
      {K::Descritor, QStringLiteral("descritor"), P::Text},
      {K::VideoInput, QStringLiteral("video_input"), P::Integer},
      {K::VideoSize, QStringLiteral("video_size"), P::Integer},
      {K::VideoSubtype, QStringLiteral("video_subtype"), P::Integer},
      {K::VideoStandard, QStringLiteral("video_standard"), P::Integer},
      {K::Caminho, QStringLiteral("caminho"), P::Text},
      {K::NomeArquivo, QStringLiteral("nome_arquivo"), P::Integer},
      {K::Formato, QStringLiteral("formato"), P::Text},
      {K::Duracao, QStringLiteral("duracao"), P::Integer},
      {K::Osd, QStringLiteral("osd"), P::Integer},
      {K::InputType, QStringLiteral("input_type"), P::Integer},
      {K::TvChannel, QStringLiteral("tv_channel"), P::Integer},
      {K::Streaming, QStringLiteral("streaming"), P::Integer},
      {K::StreamingPorta, QStringLiteral("streaming_porta"), P::Text},
      {K::StreamingUser, QStringLiteral("streaming_user"), P::Text},
      {K::StreamingPassword, QStringLiteral("streaming_password"), P::Text},
      {K::StreamingUrl, QStringLiteral("streaming_url"), P::Text},
      {K::Bitrate, QStringLiteral("bitrate"), P::Integer},
      {K::Aspecto, QStringLiteral("aspecto"), P::Integer},
      {K::Largura, QStringLiteral("largura"), P::Integer},
      // The height box is free text: what was typed is kept, numbers or not.
      {K::Altura, QStringLiteral("altura"), P::Text},
      {K::FonteRede, QStringLiteral("fonte_rede"), P::Text},
      {K::Programa, QStringLiteral("programa"), P::Text},
  };
  return keys;
}

}  // namespace

const QList<ProfileKey>& channelProfileKeys() {
  static const QList<ProfileKey> keys =
      allProfileKeys().mid(0, static_cast<int>(ChannelKey::FonteRede));
  return keys;
}

const QList<ProfileKey>& networkSourceProfileKeys() {
  static const QList<ProfileKey> keys =
      allProfileKeys().mid(static_cast<int>(ChannelKey::FonteRede));
  return keys;
}

const ProfileKey& profileKey(ChannelKey id) {
  // The table lists the keys in the enumeration's order.
  return allProfileKeys()[static_cast<int>(id)];
}

int ChannelProfileReader::integer(ChannelKey key, int fallback) const {
  return ini_.ReadInteger(section_, profileKey(key).name, fallback);
}

QString ChannelProfileReader::text(ChannelKey key, const QString& fallback) const {
  return ini_.ReadString(section_, profileKey(key).name, fallback);
}

bool ChannelProfileReader::flag(ChannelKey key, bool fallback) const {
  return ini_.ReadBool(section_, profileKey(key).name, fallback);
}

void rememberIniValue(const IniFile& ini, const QString& section, const QString& key,
                      QMap<QString, QString>& values) {
  const QString absent = QStringLiteral("\x01");
  const QString value = ini.ReadString(section, key, absent);
  if (value != absent) values.insert(key, value);
}

void writeChannelProfile(IniFile& ini, const QString& section, const ChannelProfileValues& values,
                         QMap<QString, QString>* before, QMap<QString, QString>* after) {
  for (const ProfileKey& key : allProfileKeys()) {
    const auto value = values.constFind(key.id);
    if (value == values.cend()) continue;
    if (before) rememberIniValue(ini, section, key.name, *before);
    switch (key.kind) {
      case ProfileKind::Integer:
        ini.WriteInteger(section, key.name, value->toInt());
        break;
      case ProfileKind::Text:
        ini.WriteString(section, key.name, value->toString());
        break;
      case ProfileKind::Flag:
        ini.WriteBool(section, key.name, value->toBool());
        break;
    }
    if (after) rememberIniValue(ini, section, key.name, *after);
  }
}

}  // namespace quorvi
