/*
 * Builds a ProcessorCard's ATR once and parses it, so reset and the transport code read the parsed
 * info_. Reset returns every transport counter to its starting state and answers with that ATR.
 * The Make functions give ready-made T=0, T=1, dual-protocol, SAM and memory cards.
 */
#include "sim/card.h"

#include <algorithm>

#include "card_parts.h"

namespace sim {

using namespace cardparts;

ProcessorCard::ProcessorCard(ProcessorCardConfig config) : config_(std::move(config)), fs_(config_.seed) {
  // A non-empty rawAtr is used as given, bypassing the parameters.
  atr_ = config_.rawAtr.empty() ? BuildAtr(config_.atr) : config_.rawAtr;
  info_ = ParseAtr(atr_);
}

Bytes ProcessorCard::Reset(bool warm) {
  active_ = true;
  stuck_ = false;
  ptsAllowed_ = true;
  // A TA2 fixes the protocol; without one, the first protocol offered is used. TA1's rates apply
  // at once only in that fixed mode with the implicit bit clear and both factors known. Otherwise
  // F=372, D=1 apply until a PTS. For example, MakeT0Card's TA1 0x13 has no TA2, so it starts at
  // 372/1.
  protocol_ = info_.fixedMode ? info_.fixedProtocol : info_.firstProtocol;
  if (info_.fixedMode && !info_.fixedImplicit && info_.hasTa1 && FiToF(info_.fi) && DiToD(info_.di)) {
    f_ = FiToF(info_.fi);
    d_ = DiToD(info_.di);
  } else {
    f_ = 372;
    d_ = 1;
  }
  T0Begin();
  t0Pending_.clear();
  ns_ = nr_ = 0;
  ifsc_ = info_.ifsc;
  ifsd_ = 32;
  rxChain_.clear();
  txRemaining_.clear();
  txChaining_ = false;
  lastBlock_.clear();
  wtxPending_ = false;
  deferredValid_ = false;
  fs_.Reset();
  // A mute card still resets its state but gives no ATR and does not call the application's
  // PowerOn.
  if (config_.mute) return {};
  if (config_.application) config_.application->PowerOn(warm);
  return atr_;
}

void ProcessorCard::Deactivate() {
  // PowerOff reaches the application only when the card was active, so a second Deactivate does
  // nothing more.
  if (active_ && config_.application) config_.application->PowerOff();
  active_ = false;
  stuck_ = false;
}

// ---------------------------------------------------------------------------

std::shared_ptr<ProcessorCard> MakeT0Card(std::uint64_t seed) {
  ProcessorCardConfig c;
  // TA1 0x13 offers Fi 1 (F 372) with Di 3 (D 4) for a PTS. MakeSam's 0x11 keeps D at 1.
  c.atr.ta1 = 0x13;
  c.atr.historical = Text("SIM T0");
  c.seed = seed;
  return std::make_shared<ProcessorCard>(c);
}

std::shared_ptr<ProcessorCard> MakeT1Card(std::uint64_t seed) {
  ProcessorCardConfig c;
  c.atr.ta1 = 0x13;
  c.atr.t0 = false;
  c.atr.t1 = true;
  c.atr.historical = Text("SIM T1");
  c.seed = seed;
  return std::make_shared<ProcessorCard>(c);
}

std::shared_ptr<ProcessorCard> MakeDualCard(std::uint64_t seed) {
  ProcessorCardConfig c;
  c.atr.ta1 = 0x13;
  c.atr.t0 = true;
  c.atr.t1 = true;
  c.atr.historical = Text("SIM DUAL");
  c.seed = seed;
  return std::make_shared<ProcessorCard>(c);
}

std::shared_ptr<ProcessorCard> MakeSam(std::uint64_t seed) {
  ProcessorCardConfig c;
  c.atr.ta1 = 0x11;
  c.atr.historical = Text("SIM SAM");
  c.seed = seed;
  return std::make_shared<ProcessorCard>(c);
}

std::shared_ptr<MemoryCard> MakeMemoryCard(bool pinProtected) {
  MemoryCardConfig c;
  if (pinProtected) {
    c.cardType = 0x03;
    c.pin = {0x12, 0x34, 0x56};
  }
  return std::make_shared<MemoryCard>(c);
}
}  // namespace sim
