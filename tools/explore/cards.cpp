#include "tools/explore/cards.h"

namespace vx7::explore {

CardSet MakeCard(CardKind kind, vk::EventQueue& clock, std::uint64_t seed, bool sam) {
  CardSet set;
  if (kind == CardKind::None) return set;
  if (kind == CardKind::Memory) {
    set.card = sim::MakeMemoryCard(seed & 1);
    return set;
  }
  sim::ProcessorCardConfig c;
  c.seed = seed;
  c.atr.ta1 = sam ? 0x11 : 0x13;
  c.atr.t0 = kind != CardKind::T1;
  c.atr.t1 = kind != CardKind::T0;
  set.app = std::make_shared<RecordingApplication>(clock, seed);
  c.application = set.app;
  set.card = std::make_shared<sim::ProcessorCard>(c);
  return set;
}

}  // namespace vx7::explore
