/*
 * Widget front end of a Grabber engine that is either owned through owned_ or borrowed, with
 * engine_ pointing to it in both cases. It shows the engine's live preview centred on gray, or
 * hands it to a full-screen window. It can attach VU meters to other widgets and host a clip
 * player through a lazily made PlayerDisplay with a track bar. It keeps the engine's preview box
 * at the size the picture is shown at: the full-screen window's size, its own size while visible,
 * or empty while hidden.
 */
#include "media_widgets/TVideoGrabber.h"

#include <QPaintEvent>
#include <QSignalBlocker>
#include <QSlider>

#include "media/DeviceSource.h"
#include "media/player/ClipPlayer.h"
#include "media_widgets/DisplayWidgets.h"
#include "media_widgets/PlayerDisplay.h"
#include "media_widgets/dialogs/AudioDeviceDialog.h"
#include "media_widgets/dialogs/TunerDialog.h"

using namespace quorvi::media;

namespace {

VuMeterWidget::Style meterStyle(TVuMeter style) {
  return style == vu_Analog ? VuMeterWidget::Style::Analog : VuMeterWidget::Style::Bargraph;
}

}  // namespace

TVideoGrabber::TVideoGrabber(std::unique_ptr<Grabber> engine, QWidget* parent)
    : QWidget(parent), owned_(std::move(engine)), engine_(owned_.get()) {
  attach();
}

TVideoGrabber::TVideoGrabber(Grabber* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  attach();
}

// Builds an engine of its own from the device lists and delegates to the owning constructor.
TVideoGrabber::TVideoGrabber(QWidget* parent, std::shared_ptr<DeviceLists> devices)
    : TVideoGrabber(std::make_unique<Grabber>(std::move(devices)), parent) {}

TVideoGrabber::~TVideoGrabber() {
  // Meters live in the window's panels and read levels from the engine.
  for (auto& m : meters_) delete m.data();
  // The player display holds the engine's clip player, so it goes before any owned engine.
  playerDisplay_.reset();
  // An engine of its own next: every open file is finalised before the widget goes away. One
  // that lives elsewhere no longer shows here.
  if (!owned_) engine_->setPreviewBox({});
  owned_.reset();
}

void TVideoGrabber::attach() {
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(engine_, &Grabber::previewImageChanged, this, &TVideoGrabber::showPreviewImage);
  // Signals are blocked so that moving the bar here does not come back as a seek through
  // valueChanged.
  connect(engine_, &Grabber::playerFrameShown, this, [this](qint64 frame) {
    if (!trackBar_) return;
    const QSignalBlocker block(trackBar_);
    trackBar_->setValue(int(frame));
  });
  connect(engine_, &Grabber::playerOpened, this, [this](qint64 frames) {
    if (!trackBar_) return;
    const QSignalBlocker block(trackBar_);
    // Example: 100 frames give the range 0..99, and 0 frames give 0..0.
    trackBar_->setRange(0, int(qMax<qint64>(0, frames - 1)));
    trackBar_->setValue(0);
  });
}

// Each known dialog runs modally and returns true, and any other value returns false.
bool TVideoGrabber::ShowDialog(TDialog dialog) {
  switch (dialog) {
    case dlg_TVTuner: {
      TunerDialog d(engine_, window());
      d.exec();
      return true;
    }
    case dlg_AudioDevice: {
      AudioDeviceDialog d(engine_, window());
      d.exec();
      return true;
    }
  }
  return false;
}

// --- live picture ----------------------------------------------------------------------------

void TVideoGrabber::SetVUMeterSetting(int channel, TVUMeterSetting, QWidget* target) {
  // Only two meters exist, for channels 0 and 1.
  if (channel < 0 || channel > 1) return;
  auto& meter = meters_[size_t(channel)];
  // The same target keeps its meter, so a repeated call does not rebuild it.
  if (meter && meter->parentWidget() == target) return;
  delete meter.data();
  // A null target only removes the meter.
  if (!target) return;
  // The level function captures the engine pointer and the channel rather than this widget.
  Grabber* g = engine_;
  meter = new VuMeterWidget(
      target, [g, channel] { return g->AudioLevel(channel); }, meterStyle(vuMeter_));
}

void TVideoGrabber::setVuMeter(TVuMeter style) {
  vuMeter_ = style;
  // The style change is passed to each meter that still exists.
  for (auto& m : meters_)
    if (m) m->setStyle(meterStyle(style));
}

void TVideoGrabber::setDisplay_FullScreen(bool on) {
  fullScreen_ = on;
  if (on) {
    // The window is made once and reused while full screen stays on.
    if (!fullScreenView_) {
      fullScreenView_ = std::make_unique<FullScreenView>();
      connect(fullScreenView_.get(), &FullScreenView::boxChanged, this,
              [this] { updatePreviewBox(); });
    }
    fullScreenView_->showFullScreen();
  } else if (fullScreenView_) {
    fullScreenView_.reset();
  }
  // The preview box and the widget's own paint follow every switch.
  updatePreviewBox();
  update();
}

// The engine converts its pictures to the size they are shown at, and to none while hidden.
void TVideoGrabber::updatePreviewBox() {
  if (fullScreenView_)
    engine_->setPreviewBox(fullScreenView_->size());
  else
    engine_->setPreviewBox(isVisible() ? size() : QSize());
}

void TVideoGrabber::showPreviewImage(const QImage& image) {
  // The previous size decides whether only the picture's rectangle needs a repaint.
  const QSize before = std::exchange(shownPreviewSize_, image.size());
  if (fullScreenView_)
    fullScreenView_->setImage(image);
  else if (image.isNull())
    update();
  else
    updatePicture(this, before, image.size());
}

void TVideoGrabber::paintEvent(QPaintEvent* event) {
  // While full screen is on, this widget paints only its gray background.
  paintCentred(this, event->rect(), fullScreenView_ ? QImage() : engine_->PreviewImage(),
               QColor(128, 128, 128));
}

// Resize, show and hide all change the preview box. A hidden widget asks for an empty box, so the
// engine converts nothing.
void TVideoGrabber::resizeEvent(QResizeEvent*) { updatePreviewBox(); }
void TVideoGrabber::showEvent(QShowEvent*) { updatePreviewBox(); }
void TVideoGrabber::hideEvent(QHideEvent*) { updatePreviewBox(); }

// --- player ----------------------------------------------------------------------------------

PlayerDisplay& TVideoGrabber::playerDisplay() {
  // The display is made on first use, with its view filling this widget over the live picture.
  if (!playerDisplay_) {
    playerDisplay_ = std::make_unique<PlayerDisplay>(&engine_->clipPlayer());
    playerDisplay_->setHost(this);
  }
  return *playerDisplay_;
}

void TVideoGrabber::setPlayerTrackBar(QSlider* bar) {
  // The display is made first, so that the player's signals have a view to drive.
  playerDisplay();
  // The engine's player signals in attach check this pointer before moving the bar.
  trackBar_ = bar;
  if (!bar) return;
  // Dragging or clicking the bar seeks; the player's own moves are made with signals blocked.
  connect(bar, &QSlider::valueChanged, this, [this](int frame) { engine_->SeekPlayer(frame); });
}

// This goes through playerDisplay(), so the display is created if it does not exist yet.
void TVideoGrabber::setPlayerFullScreen(bool on) { playerDisplay().setFullScreen(on); }
