#pragma once

namespace quorvi {

// Analog TV channel plans of system M (6 MHz channels), as used in Brazil: the video carrier of a
// channel in kHz, or 0 when the plan has no such channel.
enum class TvBand { Broadcast, Cable };

struct TvChannelRange {
  int first = 0, last = -1;
};

// Country codes are international dialling codes; 0 (never set) takes Brazil's plans. Countries
// without a known plan get an empty range and no frequencies.
TvChannelRange tvChannelRange(TvBand band, int countryCode = 55);
int tvVideoCarrierKHz(int channel, TvBand band, int countryCode = 55);

}  // namespace quorvi
