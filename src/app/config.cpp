// Reading the current channel's profile into the recorder and into the tabs that show it.
#include <QScopedValueRollback>
#include <algorithm>

#include "app/TFrmPrincipal.h"
#include "capture/rec_tab.h"
#include "maintenance/util_tab.h"
#include "media/Grabber.h"
#include "settings/setup_tab.h"
#include "station/channel.h"

namespace quorvi {

// The station applies the recorder's half, step by step; between the steps the tabs show theirs.
// A step that raises (a segment length that is no number) leaves the later ones undone.
void TFrmPrincipal::leconfig() {
  // The controls set below write back what was read (or its default): no change to log.
  const QScopedValueRollback<bool> reading(readingSettings_, true);
  Channel& channel = station_->channel();
  const ChannelProfile p = channel.read();
  // Sources: video and sound device, their inputs, the sound's level and balance.
  channel.applySources(p);
  // The channel's name on the REC tab.
  channel.setDescritor(p.descritor);
  recTab_->showChannelName(p.descritor);
  // Picture format, analog standard and tuner; the date stamp.
  channel.applyPicture(p);
  channel.applyOverlay(p);
  // Where the segments go and how long each is.
  channel.applyFolder(p);
  channel.applySegmentLength(p);
  recTab_->showSegmentLength(channel.duracao_segmento());
  channel.applyFormat(p);
  // How the segment files are named.
  setupTab_->selectFileNaming(std::clamp(p.nomeArquivo, -1, 2));
  channel.applyFileNaming(setupTab_->fileNamingIndex());
  // Streaming: the mode's button, then the mode, port, server and its credentials.
  setupTab_->selectStreamingButton(p.streaming);
  channel.applyStreaming(p);
  // Only the direct stream can be watched from here.
  recTab_->enableStreamingView(station_->recorder().NetworkStreaming() ==
                               ns_ASFDirectNetworkStreaming);
  // The age rule of the automatic deletion ([DELETAR], not per channel).
  channel.readRetentionDays();
  utilTab_->showRetentionDays(channel.dias_exclusao());
  // The folder the folder chooser starts from.
  lblcaminho_->setText(p.caminho);
  // Encoding quality: bit rate in kbit/s, picture width and height.
  channel.applyQuality(p);
  // The SETUP tab's channel list back on the first channel.
  setupTab_->selectChannel(1);
}

}  // namespace quorvi
