#include "tools/explore/cards.h"

#include <random>

namespace vx7::explore {

namespace {

std::map<const sim::Card*, CardTraits>& Registry() {
  static std::map<const sim::Card*, CardTraits> registry;
  return registry;
}

}  // namespace

const CardTraits& Traits(const sim::Card* card) {
  static const CardTraits none;
  auto it = Registry().find(card);
  return it == Registry().end() ? none : it->second;
}

CardSet MakeCard(CardKind kind, vk::EventQueue& clock, std::uint64_t seed, bool sam) {
  CardSet set;
  if (kind == CardKind::None) return set;
  CardTraits traits;
  if (kind == CardKind::Memory) {
    auto memory = sim::MakeMemoryCard(seed & 1);
    // What it answers to a reset, read off a copy of it (the card in the
    // slot stays untouched).
    traits.atr = sim::MakeMemoryCard(seed & 1)->Reset(false);
    traits.text = seed & 1 ? "memory card with a PIN" : "memory card";
    set.card = memory;
    Registry()[set.card.get()] = traits;
    return set;
  }
  std::mt19937_64 rng(seed * 0xA24BAED4963EE407ull + 0xCA7D);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  sim::ProcessorCardConfig c;
  c.seed = seed;
  c.atr.t0 = kind != CardKind::T1;
  c.atr.t1 = kind != CardKind::T0;
  if (sam) {
    c.atr.ta1 = 0x11;
  } else {
    static const std::uint8_t ta1s[] = {0x11, 0x12, 0x13, 0x18, 0x94, 0x95, 0x96, 0x13};
    c.atr.ta1 = ta1s[pick(8)];
    c.atr.inverse = pick(10) == 0;
    // The card fixes its mode (TA2): its first protocol, at TA1's rate.
    if (pick(10) == 0) c.atr.ta2 = std::uint8_t(kind == CardKind::T1 ? 0x01 : 0x00);
    if (pick(4) == 0) c.atr.tc1 = std::uint8_t(std::array<int, 4>{0, 2, 5, 0xFF}[size_t(pick(4))]);
    if (c.atr.t0 && pick(5) == 0) c.atr.tc2 = std::uint8_t(std::array<int, 3>{5, 10, 40}[size_t(pick(3))]);
    if (c.atr.t1) {
      c.atr.crc = pick(4) == 0;
      c.atr.ifsc = std::uint8_t(std::array<int, 4>{16, 32, 32, 254}[size_t(pick(4))]);
      c.atr.bwi = std::uint8_t(2 + 2 * pick(3));
    }
    // Up to the fifteen historical bytes that make the longest answers-to-reset.
    for (int n = pick(5) ? pick(9) : 15; n > 0; --n) c.atr.historical.push_back(std::uint8_t(rng()));
    static const sim::PtsMode modes[] = {sim::PtsMode::kSilent, sim::PtsMode::kBadCheck, sim::PtsMode::kWrongEcho};
    if (pick(7) == 0) c.pts = modes[pick(3)];
    if (c.atr.t0) {
      static const sim::T0Procedure procedures[] = {sim::T0Procedure::kAllAtOnce, sim::T0Procedure::kByteByByte,
                                                    sim::T0Procedure::kMixed};
      c.t0Procedure = procedures[pick(4) == 0 ? 1 + pick(2) : 0];
      if (pick(8) == 0) c.t0NullBytes = unsigned(1 + pick(3));
    }
    // A T=1 card that thinks longer than its block waiting time asks for
    // more time.
    if (kind == CardKind::T1 && pick(6) == 0) c.processingTime = (1 + pick(3)) * sim::BlockWaitingTime(c.atr.bwi);
    c.mute = pick(40) == 0;
    // Now and then the longest answer-to-reset ISO/IEC 7816-3 allows, 33
    // bytes: every interface byte (TB1 and TB2 as older cards give them,
    // TA2 fixing the first protocol, a T=15 level with clock stop and
    // class) and fifteen historical bytes.
    if (c.atr.t1 && c.atr.historical.size() == 15 && pick(3) == 0) {
      c.atr.tb1 = 0x00;
      c.atr.tb2 = 0x00;
      c.atr.ta2 = std::uint8_t(kind == CardKind::T1 ? 0x01 : 0x00);
      if (!c.atr.tc1) c.atr.tc1 = 0x00;
      if (!c.atr.tc2) c.atr.tc2 = 10;
      c.atr.t15 = {0x03, 0x00, 0x00};
    }
  }
  set.app = std::make_shared<RecordingApplication>(clock, seed);
  c.application = set.app;
  auto card = std::make_shared<sim::ProcessorCard>(c);
  traits.atr = card->Atr();
  traits.mute = c.mute;
  traits.behaves = !c.mute && c.pts == sim::PtsMode::kAccept;
  traits.text = std::string(CardName(kind)) + " card " + vk::Hex(traits.atr) + (c.mute ? ", mute" : "") +
                (c.pts != sim::PtsMode::kAccept ? ", PTS mode " + std::to_string(int(c.pts)) : "");
  set.card = card;
  Registry()[set.card.get()] = traits;
  return set;
}

}  // namespace vx7::explore
