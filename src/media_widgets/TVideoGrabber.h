#pragma once

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <array>
#include <memory>

#include "media/Grabber.h"
#include "media/GrabberTypes.h"

class QSlider;

namespace quorvi::media {
class FullScreenView;
class PlayerDisplay;
class VuMeterWidget;
}  // namespace quorvi::media

enum TVUMeterSetting { vu_Handle };
enum TVuMeter { vu_Bargraph, vu_Analog };
enum TDialog { dlg_TVTuner, dlg_AudioDevice };

// The capture / playback / re-encoding component on a form: a view of an engine
// (quorvi::media::Grabber, which does all the work without any widget). It shows the engine's
// live picture or played clip, its level meters and its full-screen picture, drives a player's
// track bar and opens the engine's dialogs; everything else is asked of engine(). The engine is
// its own, or one that lives elsewhere (the station's recorder) and outlives it.
class TVideoGrabber : public QWidget {
  Q_OBJECT
 public:
  // An engine of its own.
  explicit TVideoGrabber(std::unique_ptr<quorvi::media::Grabber> engine, QWidget* parent = nullptr);
  // A view of an engine that lives elsewhere.
  explicit TVideoGrabber(quorvi::media::Grabber* engine, QWidget* parent = nullptr);
  // A real engine of its own over the machine's devices (or the lists given).
  explicit TVideoGrabber(QWidget* parent = nullptr,
                         std::shared_ptr<quorvi::media::DeviceLists> devices = {});
  ~TVideoGrabber() override;

  quorvi::media::Grabber& engine() const { return *engine_; }

  // How the level meters attached with SetVUMeterSetting are drawn; applies at once.
  TVuMeter VuMeter() const { return vuMeter_; }
  void setVuMeter(TVuMeter style);
  // A meter of the engine's channel 0 or 1 fills target; nullptr takes it away.
  void SetVUMeterSetting(int channel, TVUMeterSetting setting, QWidget* target);
  void setDisplay_FullScreen(bool on);
  bool Display_FullScreen() const { return fullScreen_; }
  // Modal, acting on the engine.
  bool ShowDialog(TDialog dialog);

  // The player drives the bar: range = the clip's frames, the thumb follows playback, and
  // moving it seeks to that frame (also while paused).
  void setPlayerTrackBar(QSlider* bar);
  void setPlayerFullScreen(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void attach();
  void updatePreviewBox();
  void showPreviewImage(const QImage& image);
  quorvi::media::PlayerDisplay& playerDisplay();

  std::unique_ptr<quorvi::media::Grabber> owned_;
  quorvi::media::Grabber* engine_;
  std::unique_ptr<quorvi::media::PlayerDisplay> playerDisplay_;  // made on first player use
  std::unique_ptr<quorvi::media::FullScreenView> fullScreenView_;
  std::array<QPointer<quorvi::media::VuMeterWidget>, 2> meters_;
  QPointer<QSlider> trackBar_;
  QSize shownPreviewSize_;
  TVuMeter vuMeter_ = vu_Bargraph;
  bool fullScreen_ = false;
};
