/*
 * Routes a clip player's images to the active view, which is the full-screen window when one
 * exists, else the view embedded in the host. It also tells the player that view's size as the
 * target size. setHost and setFullScreen change the active view, then call updateTarget so the
 * player's conversion follows.
 */
#include "media_widgets/PlayerDisplay.h"

#include <QMetaObject>

#include "media/player/ClipPlayer.h"
#include "media_widgets/PlayerView.h"

namespace quorvi::media {

PlayerDisplay::PlayerDisplay(ClipPlayer* player, QObject* parent)
    : QObject(parent), player_(player) {
  connect(player_, &ClipPlayer::imageChanged, this, [this](const QImage& image) {
    if (PlayerView* v = activeView()) v->setImage(image);
  });
}

PlayerDisplay::~PlayerDisplay() = default;  // the embedded view stays with its host

// The full-screen window takes the pictures while it exists, and the embedded view keeps its last
// one.
PlayerView* PlayerDisplay::activeView() const { return fullView_ ? fullView_.get() : view_.data(); }

void PlayerDisplay::updateTarget() {
  PlayerView* v = activeView();
  player_->setTargetSize(v ? v->size() : QSize());
}

void PlayerDisplay::setHost(QWidget* host) {
  // The QPointer is null if the host already destroyed the old view.
  delete view_.data();
  view_ = host ? new PlayerView(host) : nullptr;
  if (view_) {
    connect(view_, &PlayerView::sizeChanged, this, [this] { updateTarget(); });
    // The new view shows the current picture at once instead of waiting for the next imageChanged.
    view_->setImage(player_->currentImage());
  }
  updateTarget();
}

void PlayerDisplay::setFullScreen(bool on) {
  if (on == isFullScreen()) return;
  if (on) {
    fullView_ = std::make_unique<PlayerView>(nullptr);
    connect(fullView_.get(), &PlayerView::sizeChanged, this, [this] { updateTarget(); });
    connect(fullView_.get(), &PlayerView::leaveRequested, this, [this] {
      // Not from inside the window's own event handler.
      QMetaObject::invokeMethod(
          this, [this] { setFullScreen(false); }, Qt::QueuedConnection);
    });
    fullView_->setImage(player_->currentImage());
    fullView_->showFullScreen();
    fullView_->activateWindow();
  } else {
    // Destroying the window ends full screen. The embedded view is then repainted with the current
    // picture, which is still sized for the screen until updateTarget takes effect.
    fullView_.reset();
    if (view_) view_->setImage(player_->currentImage());
  }
  // The player now converts to the new active view's size, or to an empty size without a view.
  updateTarget();
  emit fullScreenChanged(on);
}

}  // namespace quorvi::media
