#pragma once

#include <QPointer>
#include <QSlider>

#include "media/TVideoGrabber.h"
#include "media/export/Reencoder.h"
#include "media/player/ClipPlayer.h"

// The player half of the component: a clip player and a re-encoder behind TVideoGrabber.
class TVideoGrabber::PlayerSide {
 public:
  explicit PlayerSide(TVideoGrabber* owner);

  quorvi::media::ClipPlayer clip;
  quorvi::media::Reencoder reencoder;
  QPointer<QSlider> trackBar;
};
