#pragma once

#include <QDateTime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/tabpage.h"
#include "core/timeline.h"
#include "station/events.h"

class TVideoGrabber;

namespace Ui {
class PlayerTab;
}  // namespace Ui

namespace quorvi {

class CatalogProbe;

namespace media {
class Grabber;
}

// The PLAYER tab: the clip list, the player with its IN and OUT marks, the search by day and
// hour, the export, and the day's timeline with its report.
class PlayerTab : public TabPage {
  Q_OBJECT
 public:
  explicit PlayerTab(TFrmPrincipal& window);
  ~PlayerTab() override;

  void TabSheet2Show();
  void TabSheet2Hide();
  void DbgridDblClick();
  void btnPlayerStartPlayingClick();
  void btnPlayerPauseClick();
  void btnPlayerStopClick();
  void SpeedButton2Click();
  void SpeedButton1Click();
  void CheckBox1Click();
  void SpeedButton3Click();
  void SpeedButton4Click();
  void SpeedButton5Click();
  void VideoGrabber2FrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);
  void cbestacaoChange();
  // The day's timeline.
  void carregaLinhaTempo();    // reads the ledger of edtInstante's day
  QDateTime instante() const;  // edtInstante's value; raises Error when it is no date and time
  void linhaTempoClick(const QDateTime& at);
  void linhaTempoSelect(const QDateTime& from, const QDateTime& to);
  void btnIrInstanteClick();
  void btnRelatorioClick();
  void btnVerificarManifestoClick();
  // "Verificar arquivo" on a clip of the list: its file against the ledger's hash, off this
  // thread; the answer comes in a box.
  void verificarArquivoClick();

  // What the station tells of the export it runs for this tab.
  void showExportProgress(int percent);
  void exportFinished(const ExportFinished& result);
  void closePlayer();
  TVideoGrabber* VideoGrabber2() const { return VideoGrabber2_; }

 private:
  media::Grabber& player() const;
  void listStations();
  QString shownStation() const;
  void showPlayerClips();
  QDateTime playerWallTime(qint64 frame);
  void showExportRange();
  // The catalog reads of showing the tab, filtering and choosing a station: on a server, run
  // when it answers within kCatalogWaitMs; else the list stays as it is, the status line says
  // so, and they run once the catalog answers.
  void whenCatalogAnswers(std::function<void()> reads);
  void runWaitingReads();

  std::unique_ptr<Ui::PlayerTab> ui_;
  TVideoGrabber* VideoGrabber2_ = nullptr;
  QString playerFilter_;  // the filter text "Filtrar" set on sql_clips2 ("" when off)
  // The timeline shown, and the ledger's place of the clip open in the player.
  std::shared_ptr<const Timeline> timeline_;
  int playerSegment_ = -1;
  QString playerSegmentPath_;
  // The IN mark on the wall clock when its clip is in the ledger, and the range to export when
  // the marks lie in different files or were dragged on the timeline.
  struct WallMark {
    QString path;
    qint64 frame = 0;
    QDateTime at;  // invalid: the clip is not on the timeline shown
  };
  WallMark markIn_;
  std::optional<std::pair<QDateTime, QDateTime>> exportRange_;
  std::unique_ptr<CatalogProbe> probe_;
  std::vector<std::function<void()>> waitingReads_;
};

}  // namespace quorvi
