#pragma once

#include "media/Grabber.h"
#include "media/export/Reencoder.h"
#include "media/player/ClipPlayer.h"

namespace quorvi::media {

// The player half of the grabber (private to it): a clip player and a re-encoder.
class Grabber::PlayerSide {
 public:
  explicit PlayerSide(Grabber* owner);

  ClipPlayer clip;
  Reencoder reencoder;
};

}  // namespace quorvi::media
