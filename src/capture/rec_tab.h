#pragma once

#include <QTimer>
#include <memory>

#include "app/tabpage.h"
#include "core/tshealth.h"
#include "station/events.h"

class TVideoGrabber;

namespace Ui {
class RecTab;
class AlarmControls;
}  // namespace Ui

namespace quorvi {

// The REC tab: the recorder's picture and meters, Preview / Rec / Stop, the segment length and
// captured time, the channel's name, the alarms and the loudness of the sound.
class RecTab : public TabPage {
  Q_OBJECT
 public:
  explicit RecTab(TFrmPrincipal& window);
  ~RecTab() override;

  void SpeedButton6Click();
  void recClick();
  void stopClick();
  void CheckBox2Click();
  void btvisualizastreamingClick();
  void VideoGrabber1FrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);

  // What reading the settings shows here.
  void showChannelName(const QString& descritor);
  void showSegmentLength(int seconds);
  void enableStreamingView(bool on);
  // The alarms active now in the red strip, and the day's in the list beside the meters.
  void showAlarms(const AlarmsChanged& alarms);
  TVideoGrabber* VideoGrabber1() const { return VideoGrabber1_; }
  void VideoGrabber1TsHealth(const TsHealthBin& Bin);

 private:
  void attachMeters(bool on);
  void showLoudness();

  std::unique_ptr<Ui::RecTab> ui_;
  std::unique_ptr<Ui::AlarmControls> alarmsUi_;
  TVideoGrabber* VideoGrabber1_ = nullptr;
  QTimer loudnessTimer_;
  TsHealthTotals tsHealth_;
};

}  // namespace quorvi
