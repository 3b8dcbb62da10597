#include "core/tvfrequencies.h"

#include <cstddef>

namespace quorvi {
namespace {

bool usesSystemM(int countryCode) {
  // Brazil, and the Americas that share its 6 MHz plans (USA/Canada, Mexico).
  return countryCode == 0 || countryCode == 55 || countryCode == 1 || countryCode == 52;
}

// Runs of channels 6 MHz apart: first channel, last channel, carrier of the first in kHz.
struct Run {
  int first, last, carrierKHz;
};

constexpr Run kBroadcast[] = {
    {2, 4, 55250},     // VHF low
    {5, 6, 77250},     // after the 72-76 MHz gap
    {7, 13, 175250},   // VHF high
    {14, 69, 471250},  // UHF
};

// Standard cable plan: channels 2-13 as on air, the mid and super bands packed in between.
constexpr Run kCable[] = {
    {1, 1, 73250},    {2, 4, 55250},    {5, 6, 77250},   {7, 13, 175250},
    {14, 22, 121250}, {23, 94, 217250}, {95, 99, 91250}, {100, 158, 649250},
};

template <std::size_t N>
int carrier(const Run (&runs)[N], int channel) {
  for (const Run& r : runs)
    if (channel >= r.first && channel <= r.last) return r.carrierKHz + 6000 * (channel - r.first);
  return 0;
}

}  // namespace

TvChannelRange tvChannelRange(TvBand band, int countryCode) {
  if (!usesSystemM(countryCode)) return {};
  return band == TvBand::Cable ? TvChannelRange{1, 158} : TvChannelRange{2, 69};
}

int tvVideoCarrierKHz(int channel, TvBand band, int countryCode) {
  if (!usesSystemM(countryCode)) return 0;
  return band == TvBand::Cable ? carrier(kCable, channel) : carrier(kBroadcast, channel);
}

}  // namespace quorvi
