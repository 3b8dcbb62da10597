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

TVideoGrabber::TVideoGrabber(QWidget* parent, std::shared_ptr<DeviceLists> devices)
    : QWidget(parent), core_(std::make_unique<Grabber>(std::move(devices))) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  Grabber* g = core_.get();
  connect(g, &Grabber::OnSignalLost, this, &TVideoGrabber::OnSignalLost);
  connect(g, &Grabber::OnSignalRestored, this, &TVideoGrabber::OnSignalRestored);
  connect(g, &Grabber::OnFirstRecordedPicture, this, &TVideoGrabber::OnFirstRecordedPicture);
  connect(g, &Grabber::OnAlarm, this, &TVideoGrabber::OnAlarm);
  connect(g, &Grabber::OnFrameProgress, this, &TVideoGrabber::OnFrameProgress);
  connect(g, &Grabber::OnRecordingCompleted, this, [this](const QString& name, bool ok) {
    lastRecordingFileName_ = core_->Last_Recording_FileName();
    lastRecordingSegment_ = core_->Last_Recording_Segment();
    emit OnRecordingCompleted(name, ok);
  });
  connect(g, &Grabber::OnDiskFull, this, &TVideoGrabber::OnDiskFull);
  connect(g, &Grabber::OnVideoDeviceSelected, this, &TVideoGrabber::OnVideoDeviceSelected);
  connect(g, &Grabber::OnAudioDeviceSelected, this, &TVideoGrabber::OnAudioDeviceSelected);
  connect(g, &Grabber::OnError, this, &TVideoGrabber::OnError);
  connect(g, &Grabber::OnReencodingProgress, this, &TVideoGrabber::OnReencodingProgress);
  connect(g, &Grabber::OnReencodingCompleted, this, &TVideoGrabber::OnReencodingCompleted);
  connect(g, &Grabber::OnTVAutoScanProgress, this, &TVideoGrabber::OnTVAutoScanProgress);
  connect(g, &Grabber::OnTVAutoScanCompleted, this, &TVideoGrabber::OnTVAutoScanCompleted);
  connect(g, &Grabber::previewImageChanged, this, &TVideoGrabber::showPreviewImage);
  connect(g, &Grabber::playerFrameShown, this, [this](qint64 frame) {
    if (!trackBar_) return;
    const QSignalBlocker block(trackBar_);
    trackBar_->setValue(int(frame));
  });
}

TVideoGrabber::~TVideoGrabber() {
  // Meters live in the window's panels and read levels from the engine.
  for (auto& m : meters_) delete m.data();
  playerDisplay_.reset();
  // Threads next: every open file is finalised before the widget goes away.
  core_.reset();
}

bool TVideoGrabber::ShowDialog(TDialog dialog) {
  switch (dialog) {
    case dlg_TVTuner: {
      TunerDialog d(this, window());
      d.exec();
      return true;
    }
    case dlg_AudioDevice: {
      AudioDeviceDialog d(this, window());
      d.exec();
      return true;
    }
  }
  return false;
}

// --- live picture ----------------------------------------------------------------------------

bool TVideoGrabber::StartPreview() {
  updatePreviewBox();
  return core_->StartPreview();
}

bool TVideoGrabber::StartRecording() {
  updatePreviewBox();
  return core_->StartRecording();
}

void TVideoGrabber::SetVUMeterSetting(int channel, TVUMeterSetting, QWidget* target) {
  if (channel < 0 || channel > 1) return;
  auto& meter = meters_[size_t(channel)];
  if (meter && meter->parentWidget() == target) return;
  delete meter.data();
  if (!target) return;
  Grabber* g = core_.get();
  meter = new VuMeterWidget(
      target, [g, channel] { return g->AudioLevel(channel); }, meterStyle(vuMeter_));
}

void TVideoGrabber::setVuMeter(TVuMeter style) {
  vuMeter_ = style;
  for (auto& m : meters_)
    if (m) m->setStyle(meterStyle(style));
}

void TVideoGrabber::setDisplay_FullScreen(bool on) {
  fullScreen_ = on;
  if (on) {
    if (!fullScreenView_) {
      fullScreenView_ = std::make_unique<FullScreenView>();
      connect(fullScreenView_.get(), &FullScreenView::boxChanged, this,
              [this] { updatePreviewBox(); });
    }
    fullScreenView_->showFullScreen();
  } else if (fullScreenView_) {
    fullScreenView_.reset();
  }
  updatePreviewBox();
  update();
}

void TVideoGrabber::updatePreviewBox() {
  if (fullScreenView_)
    core_->setPreviewBox(fullScreenView_->size());
  else
    core_->setPreviewBox(isVisible() ? size() : QSize());
}

void TVideoGrabber::showPreviewImage(const QImage& image) {
  const QSize before = std::exchange(shownPreviewSize_, image.size());
  if (fullScreenView_)
    fullScreenView_->setImage(image);
  else if (image.isNull())
    update();
  else
    updatePicture(this, before, image.size());
}

void TVideoGrabber::paintEvent(QPaintEvent* event) {
  paintCentred(this, event->rect(), fullScreenView_ ? QImage() : core_->PreviewImage(),
               QColor(128, 128, 128));
}

void TVideoGrabber::resizeEvent(QResizeEvent*) { updatePreviewBox(); }
void TVideoGrabber::showEvent(QShowEvent*) { updatePreviewBox(); }
void TVideoGrabber::hideEvent(QHideEvent*) { updatePreviewBox(); }

// --- player ----------------------------------------------------------------------------------

PlayerDisplay& TVideoGrabber::playerDisplay() {
  if (!playerDisplay_) {
    playerDisplay_ = std::make_unique<PlayerDisplay>(&core_->clipPlayer());
    playerDisplay_->setHost(this);
  }
  return *playerDisplay_;
}

bool TVideoGrabber::OpenPlayer() {
  playerDisplay();
  if (!core_->OpenPlayer()) return false;
  if (trackBar_) {
    const QSignalBlocker block(trackBar_);
    trackBar_->setRange(0, int(qMax<qint64>(0, core_->PlayerFrameCount() - 1)));
    trackBar_->setValue(0);
  }
  return true;
}

bool TVideoGrabber::ClosePlayer() {
  core_->ClosePlayer();
  if (playerDisplay_) playerDisplay_->setFullScreen(false);
  return true;
}

void TVideoGrabber::setPlayerTrackBar(QSlider* bar) {
  playerDisplay();
  trackBar_ = bar;
  if (!bar) return;
  // Dragging or clicking the bar seeks; the player's own moves are made with signals blocked.
  connect(bar, &QSlider::valueChanged, this, [this](int frame) { core_->SeekPlayer(frame); });
}

void TVideoGrabber::setPlayerFullScreen(bool on) { playerDisplay().setFullScreen(on); }

bool TVideoGrabber::StartReencoding() {
  playerDisplay();
  Grabber& g = *core_;
  g.Reencoding_SourceVideoClip = Reencoding_SourceVideoClip;
  g.Reencoding_NewVideoClip = Reencoding_NewVideoClip;
  g.Reencoding_StartTime = Reencoding_StartTime;
  g.Reencoding_StopTime = Reencoding_StopTime;
  g.Reencoding_Pieces = Reencoding_Pieces;
  g.Reencoding_BurnInText = Reencoding_BurnInText;
  return g.StartReencoding();
}
