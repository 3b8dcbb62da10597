/*
 * Reads the current channel's profile from the station settings and pushes it into the recorder.
 * apply reads the profile named by [CANAL] canal, then runs the apply steps one after another;
 * folder, segment length, retention days and descritor are kept in the Channel for other parts.
 * makeCurrent only rewrites [CANAL] canal, so the recorder gets the new channel at the next apply.
 * Free helpers check and display network addresses and list the network programmes the recorder
 * found.
 */
#include "station/channel.h"

#include <algorithm>

#include "core/convert.h"
#include "core/formats.h"
#include "core/opslog.h"
#include "media/Grabber.h"
#include "media/network/NetworkAddress.h"
#include "media/network/NetworkSource.h"
#include "station/station.h"

namespace quorvi {

QString networkAddressProblem(const QString& address) {
  QString error;
  // Empty when the address parses; otherwise the parser's error text.
  return media::NetworkAddress::parse(address, &error) ? QString() : error;
}

QString networkAddressShown(const QString& address) {
  QString error;
  const auto parsed = media::NetworkAddress::parse(address, &error);
  if (parsed) return parsed->shown;
  // Not an address: still never a passphrase in a line.
  const qsizetype query = address.indexOf(u'?');
  return query < 0 ? address : address.left(query) + QStringLiteral("?…");
}

QList<ProgrammeChoice> programmeChoices(const media::Grabber& engine) {
  QList<ProgrammeChoice> choices;
  for (const media::ProgrammeInfo& p : engine.NetworkProgrammes()) {
    // A programme with id 3, name "News" and provider "Net" is labelled "3 — News (Net)"; the
    // choice's value is the id alone.
    QString label = QString::number(p.id);
    if (!p.name.isEmpty()) label += QStringLiteral(" — ") + p.name;
    if (!p.provider.isEmpty()) label += QStringLiteral(" (%1)").arg(p.provider);
    choices.append({QString::number(p.id), label});
  }
  return choices;
}

namespace {
const QString kCanal = QStringLiteral("CANAL");
const QString kDeletar = QStringLiteral("DELETAR");
}  // namespace

QString Channel::name() const {
  const QString trimmed = descritor_.trimmed();
  // A blank or whitespace-only descritor falls back to the channel section's name.
  return trimmed.isEmpty() ? canal_atual_ : trimmed;
}

QStringList Channel::recordingRoots() const {
  QStringList roots;
  const IniFile ini = station_.settings();
  // Always four sections, each caminho defaulting to the station's recordings folder, so channels
  // without a folder of their own all give that same folder.
  for (int i = 1; i <= 4; ++i)
    roots << ini.ReadString(channelSection(i), QStringLiteral("caminho"), station_.recordingsDir());
  return roots;
}

ChannelProfile Channel::read() {
  const IniFile ini = station_.settings();
  // CANAL1 when the key is missing; canal_atual_ is set here, which is what name() falls back to.
  canal_atual_ = ini.ReadString(kCanal, QStringLiteral("canal"), QStringLiteral("CANAL1"));
  return readChannelProfile(ini, canal_atual_, ProfileReader::Recorder, station_.recordingsDir());
}

void Channel::applySources(const ChannelProfile& p) {
  media::Grabber& g = station_.recorder();
  g.setVideoDevice(p.videoDevice);
  g.setVideoInput(p.videoInput);
  g.setAudioDevice(p.audioDevice);
  g.setAudioInput(p.audioInput);
  g.setAudioInputMono(p.audioMono);
  g.setAudioInputLevel(p.audioLevel);
  g.setAudioInputBalance(p.audioBalance);
  // A network source, when the profile names one, in place of the devices above.
  g.setNetworkSource(p.fonteRede, p.programa);
}

void Channel::applyPicture(const ChannelProfile& p) {
  media::Grabber& g = station_.recorder();
  g.setVideoSize(p.videoSize);
  g.setVideoSubtype(p.videoSubtype);
  g.setAnalogVideoStandard(p.videoStandard);
  // 1 selects antenna; any other value selects cable.
  g.setTVTunerInputType(p.inputType == 1 ? ti_TunerInputAntenna : ti_TunerInputCable);
  g.setTVChannel(p.tvChannel);
}

// The date stamp drawn into the recorded picture; the recording keeps it current.
void Channel::applyOverlay(const ChannelProfile& p) {
  media::Grabber& g = station_.recorder();
  if (p.osd != 0) {
    g.setTextOverlay_String(QStringLiteral("Gravado em : ") + shortDateLongTime(station_.now()));
    g.setTextOverlay_Enabled(true);
  } else {
    g.setTextOverlay_Enabled(false);
  }
}

void Channel::applyFolder(const ChannelProfile& p) { caminho_gravacao_ = p.caminho; }

void Channel::applySegmentLength(const ChannelProfile& p) {
  duracao_segmento_ = strToInt(p.duracao);
}

// Container: AVI only when written so; anything else records ASF.
void Channel::applyFormat(const ChannelProfile& p) {
  media::Grabber& g = station_.recorder();
  // The comparison is case-sensitive: "avi" or "ts" in lower case fall to the ASF branch.
  if (p.formato == QLatin1String("AVI")) {
    g.setRecordingMethod(rm_AVI);
    g.setCaptureFileExt(QStringLiteral("avi"));
  } else if (p.formato == QLatin1String("TS")) {
    // H.264 and AAC in MPEG-TS, for players that take no WMV (browsers, after a remux).
    g.setRecordingMethod(rm_TS);
    g.setCaptureFileExt(QStringLiteral("ts"));
  } else {
    g.setCaptureFileExt(QStringLiteral("asf"));
    g.setRecordingMethod(rm_ASF);
    // Native format is switched off only for ASF; the AVI and TS branches leave it as it was.
    g.setRecordingInNativeFormat(false);
  }
}

void Channel::applyFileNaming(int index) {
  media::Grabber& g = station_.recorder();
  switch (index) {
    case 0:
      g.setAutoFileName(fn_Counter);
      break;
    case 1:
      g.setAutoFileName(fn_DateTime);
      break;
    case 2:
      g.setAutoFileName(fn_Sequential);
      break;
    default:
      break;  // no selection: naming left as it was
  }
}

void Channel::applyStreaming(const ChannelProfile& p) {
  media::Grabber& g = station_.recorder();
  g.setNetworkStreaming(p.streaming);
  // A port that is not a number becomes 0.
  g.setASFNetworkPort(strToIntDef(p.streamingPorta, 0));
  g.SetAuthentication(at_PublishingPoint, p.streamingUser, p.streamingPassword);
  g.setASFMediaServerPublishingPoint(p.streamingUrl);
  // Who may watch the direct stream: the address it listens on, a viewers' password.
  g.setStreamingListenAddress(p.streamingEndereco);
  g.setStreamingViewerPassword(p.streamingSenhaEspectador);
}

void Channel::readRetentionDays() {
  // Kept as text, "0" when the key is missing.
  dias_exclusao_ =
      station_.settings().ReadString(kDeletar, QStringLiteral("dias"), QStringLiteral("0"));
}

// Encoding quality: bit rate in kbit/s, picture width and height.
void Channel::applyQuality(const ChannelProfile& p) {
  media::Grabber& g = station_.recorder();
  // The profile's rate is in kbit/s and the recorder's in bit/s: 500 becomes 500000.
  g.setASFVideoBitRate(p.bitrate * 1000);
  g.setASFVideoWidth(p.largura);
  // A height that is not an integer gives 240.
  g.setASFVideoHeight(iniInteger(p.altura).value_or(240));
}

ChannelProfile Channel::apply() {
  // read also sets canal_atual_, so name() and the steps below follow the section just read.
  const ChannelProfile p = read();
  applySources(p);
  setDescritor(p.descritor);
  applyPicture(p);
  applyOverlay(p);
  applyFolder(p);
  applySegmentLength(p);
  applyFormat(p);
  // Clamped so that anything below 0 becomes -1, which leaves naming unchanged, and anything above
  // 2 becomes 2 (sequential): 7 selects fn_Sequential.
  applyFileNaming(std::clamp(p.nomeArquivo, -1, 2));
  applyStreaming(p);
  readRetentionDays();
  applyQuality(p);
  return p;
}

void Channel::makeCurrent(int channel) {
  IniFile ini = station_.settings();
  // Snapshots of the key before and after the write; the log line, with the changes and who made
  // them, is written only when the value really changed.
  QMap<QString, QString> before, after;
  const QString key = QStringLiteral("canal");
  rememberIniValue(ini, kCanal, key, before);
  ini.WriteString(kCanal, key, channelSection(channel));
  rememberIniValue(ini, kCanal, key, after);
  if (before != after)
    station_.log(
        QStringLiteral("Configuração alterada"),
        QStringLiteral("[%1] %2 — %3").arg(kCanal, settingsChanges(before, after), station_.by()));
}

}  // namespace quorvi
