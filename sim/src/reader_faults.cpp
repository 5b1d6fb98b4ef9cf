// Faults on demand: which reply a queued or random fault hits, and what it
// does to the reply on its way out.
#include <algorithm>

#include "reader_protocol.h"
#include "sim/reader.h"

namespace sim {

using namespace protocol;

std::optional<FaultKind> FaultKindNamed(std::string_view name) {
  for (const FaultKindName& k : kFaultKinds)
    if (name == k.name || (*k.alias && name == k.alias)) return k.kind;
  return std::nullopt;
}

void Reader::QueueFaults(std::vector<Fault> faults) {
  if (faults.empty()) return;
  queued_.push_back(FaultGroup{std::move(faults)});
}

void Reader::ClearFaults() {
  queued_.clear();
  rates_ = {};
}

std::vector<Fault> Reader::PickFaults(std::uint8_t letter, int slot) {
  auto matches = [&](const Fault& f) { return (f.letter < 0 || f.letter == letter) && (f.slot < 0 || f.slot == slot); };
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (matches(it->faults.front())) {
      std::vector<Fault> faults = std::move(it->faults);
      queued_.erase(it);
      return faults;
    }
  }
  for (std::size_t k = 0; k < kFaultKindCount; ++k) {
    const FaultRate& rate = rates_.kinds[k];
    bool hit = rng_.Chance(rate.probability);
    if (hit && matches(rate.fault)) {
      Fault fault = rate.fault;
      fault.kind = static_cast<FaultKind>(k);
      return {fault};
    }
  }
  return {};
}

void Reader::Transmit(std::uint8_t letter, Bytes payload, vk::Nanos delay, const std::vector<Fault>& faults,
                      std::uint32_t newRate) {
  bool badCheck = false;
  const Fault* split = nullptr;
  const Fault* endless = nullptr;
  const Fault* loseHead = nullptr;
  std::size_t noise = 0;
  std::string applied;
  for (const Fault& f : faults) {
    if (!applied.empty()) applied += ",";
    applied += FaultName(f.kind);
    switch (f.kind) {
      case FaultKind::kBadCheck: badCheck = true; break;
      case FaultKind::kNoise: noise = f.count ? f.count : 8; break;
      case FaultKind::kSplit: split = &f; break;
      case FaultKind::kDelay: delay += f.time; break;
      case FaultKind::kEndless: endless = &f; break;
      case FaultKind::kOversize: {
        std::size_t total = f.count ? f.count : 1100;
        if (total < 4) total = 4;
        Bytes data(total - 4);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x20 + i % 0x50);
        std::uint8_t slot = payload.size() > 1 ? payload[1] : 0;
        payload = DataReply(kReplyData, slot, data);
        break;
      }
      case FaultKind::kLongAtr: {
        if (payload.size() < 4 || payload[0] != kReplyData || (letter != kPowerUp && letter != kWarmReset)) break;
        std::size_t prefix = firmware_ >= 0x04 ? 1 : 0;
        std::size_t want = (f.count ? f.count : 80) + prefix;
        for (std::size_t i = payload.size() - 4; i < want; ++i)
          payload.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
        std::size_t n = payload.size() - 4;
        payload[2] = static_cast<std::uint8_t>(n >> 8);
        payload[3] = static_cast<std::uint8_t>(n);
        break;
      }
      case FaultKind::kWrongLength: break;  // below, after every other change of the payload
      case FaultKind::kLoseHead: loseHead = &f; break;
      case FaultKind::kNak:
      case FaultKind::kSilence:
      case FaultKind::kUnplug: break;
    }
  }
  for (const Fault& f : faults) {
    if (f.kind == FaultKind::kWrongLength && payload.size() >= 4) {
      unsigned stated = static_cast<unsigned>(payload[2] << 8 | payload[3]);
      stated = (stated + static_cast<unsigned>(f.delta)) & 0xFFFF;
      payload[2] = static_cast<std::uint8_t>(stated >> 8);
      payload[3] = static_cast<std::uint8_t>(stated);
    }
  }

  Bytes bytes;
  for (std::size_t i = 0; i < noise; ++i) {
    std::uint8_t b = rng_.Byte();
    bytes.push_back(b == kDle ? 0x11 : b);
  }
  if (endless) {
    std::size_t n = endless->count ? endless->count : 4096;
    bytes.push_back(kDle);
    bytes.push_back(kStx);
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
  } else {
    Bytes frame = EncodeFrame(payload, badCheck);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }

  // The lost bytes took their time on the line all the same.
  if (loseHead) {
    std::size_t lost = std::min(loseHead->count ? loseHead->count : noise + 2, bytes.size());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(lost));
    delay += static_cast<vk::Nanos>(lost) * vk::CharacterTime(line_.Rate());
    if (noise >= lost) noise -= lost;
    else noise = 0;
  }

  std::vector<std::size_t> cuts;
  vk::Nanos gap = 0;
  if (split) {
    gap = split->time ? split->time : 50 * vk::kMillisecond;
    if (!split->cuts.empty()) {
      cuts = split->cuts;
    } else if (split->count) {
      for (std::size_t c = split->count; c < bytes.size(); c += split->count) cuts.push_back(c);
    } else {
      // One cut between the frame's DLE and STX, and up to three anywhere.
      cuts.push_back(noise + 1);
      std::uint32_t extra = rng_.Below(4);
      for (std::uint32_t i = 0; i < extra && bytes.size() > 2; ++i)
        cuts.push_back(1 + rng_.Below(static_cast<std::uint32_t>(bytes.size() - 1)));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }

  vk::Nanos now = line_.Clock().Now();
  if (trace_.Wanted()) {
    TraceEntry e;
    e.time = now + delay;
    e.direction = Direction::kReaderToHost;
    e.raw = bytes;
    DescribeReply(payload, letter, &e.name, &e.fields);
    if (endless) e.name = "ENDLESS";
    if (!applied.empty()) e.fields += (e.fields.empty() ? "fault=" : " fault=") + applied;
    trace_.Record(std::move(e));
  }

  SendReply(std::move(bytes), std::move(cuts), now + delay, gap, newRate);
}
}  // namespace sim
