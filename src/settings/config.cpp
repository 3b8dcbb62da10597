// Reading the current channel's profile into the recorder, and the retention count.
#include <QScopedValueRollback>
#include <algorithm>

#include "app/TFrmPrincipal.h"
#include "core/channelprofile.h"
#include "core/convert.h"
#include "core/formats.h"

namespace quorvi {

namespace {
const QString kCanal = QStringLiteral("CANAL");
const QString kDeletar = QStringLiteral("DELETAR");
}  // namespace

IniFile TFrmPrincipal::systemIni() const { return IniFile(dir_aplicacao + "system.ini"); }

// The recorder's defaults for a missing key; the SETUP form's are in rgcanalClick.
void TFrmPrincipal::leconfig() {
  // The controls set below write back what was read (or its default): no change to log.
  const QScopedValueRollback<bool> reading(readingSettings_, true);
  const IniFile ini = systemIni();
  canal_atual = ini.ReadString(kCanal, QStringLiteral("canal"), QStringLiteral("CANAL1"));
  const ChannelProfileReader p(ini, canal_atual);
  using K = ChannelKey;
  // Sources: video and sound device, their inputs, the sound's level and balance.
  VideoGrabber1->setVideoDevice(p.integer(K::VideoDevice, 0));
  VideoGrabber1->setVideoInput(p.integer(K::VideoInput, 0));
  VideoGrabber1->setAudioDevice(p.integer(K::AudioDevice, 0));
  VideoGrabber1->setAudioInput(p.integer(K::AudioInput, 0));
  VideoGrabber1->setAudioInputMono(p.flag(K::AudioMono, false));
  VideoGrabber1->setAudioInputLevel(p.integer(K::AudioLevel, 0));
  VideoGrabber1->setAudioInputBalance(p.integer(K::AudioBalance, 0));
  // The channel's name on the REC tab.
  descritor1->setText(p.text(K::Descritor, QStringLiteral(" canal 1")));
  // Picture format, analog standard and tuner.
  VideoGrabber1->setVideoSize(p.integer(K::VideoSize, 0));
  VideoGrabber1->setVideoSubtype(p.integer(K::VideoSubtype, 0));
  VideoGrabber1->setAnalogVideoStandard(p.integer(K::VideoStandard, 0));
  VideoGrabber1->setTVTunerInputType(p.integer(K::InputType, 0) == 1 ? ti_TunerInputAntenna
                                                                     : ti_TunerInputCable);
  VideoGrabber1->setTVChannel(p.integer(K::TvChannel, 0));
  // The date stamp drawn into the recorded picture.
  if (p.integer(K::Osd, 0) != 0) {
    VideoGrabber1->setTextOverlay_String(QStringLiteral("Gravado em : ") +
                                         shortDateLongTime(now()));
    VideoGrabber1->setTextOverlay_Enabled(true);
  } else {
    VideoGrabber1->setTextOverlay_Enabled(false);
  }
  // Where the segments go and how long each is.
  caminho_gravacao = p.text(K::Caminho, dir_gravacoes);
  duracao_segmento = strToInt(p.text(K::Duracao, QStringLiteral("3600")));
  lbl_duracao->setText(segmentLengthText(duracao_segmento));
  // Container: AVI only when written so; anything else records ASF.
  if (p.text(K::Formato, QStringLiteral("ASF")) == QLatin1String("AVI")) {
    VideoGrabber1->setRecordingMethod(rm_AVI);
    VideoGrabber1->setCaptureFileExt(QStringLiteral("avi"));
  } else {
    VideoGrabber1->setCaptureFileExt(QStringLiteral("asf"));
    VideoGrabber1->setRecordingMethod(rm_ASF);
    VideoGrabber1->setRecordingInNativeFormat(false);
  }
  // How the segment files are named.
  RGArquivo->setItemIndex(std::clamp(p.integer(K::NomeArquivo, 0), -1, 2));
  applyFileNaming();
  // Streaming: the mode's button, then the mode, port, server and its credentials.
  selectStreamingButton(p.integer(K::Streaming, 0));
  const QString user = p.text(K::StreamingUser, {});
  const QString password = p.text(K::StreamingPassword, {});
  const QString url = p.text(K::StreamingUrl, {});
  const QString port = p.text(K::StreamingPorta, QStringLiteral("5555"));
  VideoGrabber1->setNetworkStreaming(p.integer(K::Streaming, 0));
  VideoGrabber1->setASFNetworkPort(strToIntDef(port, 0));
  VideoGrabber1->SetAuthentication(at_PublishingPoint, user, password);
  VideoGrabber1->setASFMediaServerPublishingPoint(url);
  // Only the direct stream can be watched from here.
  btvisualizastreaming->setEnabled(VideoGrabber1->NetworkStreaming() ==
                                   ns_ASFDirectNetworkStreaming);
  // The age rule of the automatic deletion ([DELETAR], not per channel).
  dias_exclusao = ini.ReadString(kDeletar, QStringLiteral("dias"), QStringLiteral("0"));
  if (dias_exclusao != QLatin1String("0")) {
    ChkExluir->setChecked(true);
    SpinExclusao->setValue(strToInt(dias_exclusao));
  } else {
    ChkExluir->setChecked(false);
    SpinExclusao->setValue(0);
  }
  // The folder the folder chooser starts from.
  lblcaminho->setText(p.text(K::Caminho, dir_gravacoes));
  // Encoding quality: bit rate in kbit/s, picture width and height.
  VideoGrabber1->setASFVideoBitRate(p.integer(K::Bitrate, 128) * 1000);
  VideoGrabber1->setASFVideoWidth(p.integer(K::Largura, 320));
  VideoGrabber1->setASFVideoHeight(p.integer(K::Altura, 240));
  // The SETUP tab's channel list back on the first channel.
  rgcanal->setItemIndex(0);
}

void TFrmPrincipal::applyFileNaming() {
  switch (RGArquivo->ItemIndex()) {
    case 0:
      VideoGrabber1->setAutoFileName(fn_Counter);
      break;
    case 1:
      VideoGrabber1->setAutoFileName(fn_DateTime);
      break;
    case 2:
      VideoGrabber1->setAutoFileName(fn_Sequential);
      break;
    default:
      break;  // no selection: naming left as it was
  }
}

// 0 "Não", 1 "Sim", 2 "W.M.S."; any other value selects none. Selecting runs the button's
// handler when its state changes.
void TFrmPrincipal::selectStreamingButton(int mode) {
  if (mode == 0) stnao->setChecked(true);
  if (mode == 1) stsim->setChecked(true);
  if (mode == 2) stwms->setChecked(true);
}

void TFrmPrincipal::SpinExclusaoChange() {
  IniFile ini = systemIni();
  const QString key = QStringLiteral("dias");
  const QString absent = QStringLiteral("\x01");
  const QString old = ini.ReadString(kDeletar, key, absent);
  const QString value = QString::number(strToIntDef(SpinExclusao->cleanText(), 0));
  ini.WriteString(kDeletar, key, value);
  if (old != value && !readingSettings_)
    logAction(QStringLiteral("Configuração alterada"),
              QStringLiteral("[%1] %2 — %3")
                  .arg(kDeletar,
                       settingsChanges(old == absent ? QMap<QString, QString>{}
                                                     : QMap<QString, QString>{{key, old}},
                                       {{key, value}}),
                       by()));
}

}  // namespace quorvi
