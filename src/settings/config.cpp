// Reading the current channel's profile into the recorder, and the retention count.
#include <QDateTime>
#include <QScopedValueRollback>
#include <algorithm>

#include "app/TFrmPrincipal.h"
#include "core/convert.h"
#include "core/formats.h"

namespace quorvi {

namespace {
const QString kCanal = QStringLiteral("CANAL");
const QString kDeletar = QStringLiteral("DELETAR");
}  // namespace

IniFile TFrmPrincipal::systemIni() const { return IniFile(dir_aplicacao + "system.ini"); }

void TFrmPrincipal::leconfig() {
  // The controls set below write back what was read (or its default): no change to log.
  const QScopedValueRollback<bool> reading(readingSettings_, true);
  const IniFile ini = systemIni();
  // 1
  canal_atual = ini.ReadString(kCanal, QStringLiteral("canal"), QStringLiteral("CANAL1"));
  const QString& ch = canal_atual;
  // 2
  VideoGrabber1->setVideoDevice(ini.ReadInteger(ch, QStringLiteral("video_device"), 0));
  VideoGrabber1->setVideoInput(ini.ReadInteger(ch, QStringLiteral("video_input"), 0));
  VideoGrabber1->setAudioDevice(ini.ReadInteger(ch, QStringLiteral("audio_device"), 0));
  VideoGrabber1->setAudioInput(ini.ReadInteger(ch, QStringLiteral("audioinput"), 0));
  VideoGrabber1->setAudioInputMono(ini.ReadBool(ch, QStringLiteral("audiomono"), false));
  VideoGrabber1->setAudioInputLevel(ini.ReadInteger(ch, QStringLiteral("audiolevel"), 0));
  VideoGrabber1->setAudioInputBalance(ini.ReadInteger(ch, QStringLiteral("audiobalance"), 0));
  // 3
  descritor1->setText(ini.ReadString(ch, QStringLiteral("descritor"), QStringLiteral(" canal 1")));
  // 4
  VideoGrabber1->setVideoSize(ini.ReadInteger(ch, QStringLiteral("video_size"), 0));
  VideoGrabber1->setVideoSubtype(ini.ReadInteger(ch, QStringLiteral("video_subtype"), 0));
  VideoGrabber1->setAnalogVideoStandard(ini.ReadInteger(ch, QStringLiteral("video_standard"), 0));
  VideoGrabber1->setTVTunerInputType(ini.ReadInteger(ch, QStringLiteral("input_type"), 0) == 1
                                         ? ti_TunerInputAntenna
                                         : ti_TunerInputCable);
  VideoGrabber1->setTVChannel(ini.ReadInteger(ch, QStringLiteral("tv_channel"), 0));
  // 5
  if (ini.ReadInteger(ch, QStringLiteral("osd"), 0) != 0) {
    VideoGrabber1->setTextOverlay_String(QStringLiteral("Gravado em : ") +
                                         shortDateLongTime(QDateTime::currentDateTime()));
    VideoGrabber1->setTextOverlay_Enabled(true);
  } else {
    VideoGrabber1->setTextOverlay_Enabled(false);
  }
  // 6
  caminho_gravacao = ini.ReadString(ch, QStringLiteral("caminho"), dir_gravacoes);
  // 7
  duracao_segmento =
      strToInt(ini.ReadString(ch, QStringLiteral("duracao"), QStringLiteral("3600")));
  lbl_duracao->setText(segmentLengthText(duracao_segmento));
  // 8
  if (ini.ReadString(ch, QStringLiteral("formato"), QStringLiteral("ASF")) ==
      QLatin1String("AVI")) {
    VideoGrabber1->setRecordingMethod(rm_AVI);
    VideoGrabber1->setCaptureFileExt(QStringLiteral("avi"));
  } else {
    VideoGrabber1->setCaptureFileExt(QStringLiteral("asf"));
    VideoGrabber1->setRecordingMethod(rm_ASF);
    VideoGrabber1->setRecordingInNativeFormat(false);
  }
  // 9
  RGArquivo->setItemIndex(
      std::clamp(ini.ReadInteger(ch, QStringLiteral("nome_arquivo"), 0), -1, 2));
  applyFileNaming();
  // 10
  selectStreamingButton(ini.ReadInteger(ch, QStringLiteral("streaming"), 0));
  // 11
  const QString user = ini.ReadString(ch, QStringLiteral("streaming_user"), {});
  const QString password = ini.ReadString(ch, QStringLiteral("streaming_password"), {});
  const QString url = ini.ReadString(ch, QStringLiteral("streaming_url"), {});
  const QString port =
      ini.ReadString(ch, QStringLiteral("streaming_porta"), QStringLiteral("5555"));
  VideoGrabber1->setNetworkStreaming(ini.ReadInteger(ch, QStringLiteral("streaming"), 0));
  VideoGrabber1->setASFNetworkPort(strToIntDef(port, 0));
  VideoGrabber1->SetAuthentication(at_PublishingPoint, user, password);
  VideoGrabber1->setASFMediaServerPublishingPoint(url);
  // 12
  btvisualizastreaming->setEnabled(VideoGrabber1->NetworkStreaming() ==
                                   ns_ASFDirectNetworkStreaming);
  // 13
  dias_exclusao = ini.ReadString(kDeletar, QStringLiteral("dias"), QStringLiteral("0"));
  if (dias_exclusao != QLatin1String("0")) {
    ChkExluir->setChecked(true);
    SpinExclusao->setValue(strToInt(dias_exclusao));
  } else {
    ChkExluir->setChecked(false);
    SpinExclusao->setValue(0);
  }
  // 14
  lblcaminho->setText(ini.ReadString(ch, QStringLiteral("caminho"), dir_gravacoes));
  // 15
  VideoGrabber1->setASFVideoBitRate(ini.ReadInteger(ch, QStringLiteral("bitrate"), 128) * 1000);
  VideoGrabber1->setASFVideoWidth(ini.ReadInteger(ch, QStringLiteral("largura"), 320));
  VideoGrabber1->setASFVideoHeight(ini.ReadInteger(ch, QStringLiteral("altura"), 240));
  // 16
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
