// Faults on demand: which reply a queued or random fault hits, and what it
// does instead of the command or to the reply on its way out. The reply
// itself is built and framed in reader.cpp (Transmit), which hands it here
// before and after framing.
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
  nakUntil_ = 0;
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

bool Reader::FaultInsteadOfCommand(const std::vector<Fault>& faults, std::uint8_t letter, int slot) {
  for (const Fault& f : faults) {
    switch (f.kind) {
      case FaultKind::kOddReply: {
        // A short reply with another letter: the commands whose right reply
        // is ACK (or no card) get the status letter, every other one ACK; a
        // data reply with nothing in it; or one cut off after its slot byte.
        auto slotByte = static_cast<std::uint8_t>(slot < 0 ? 0 : slot);
        std::size_t variant = f.count >= 1 && f.count <= 3 ? f.count : 1 + rng_.Below(3);
        bool ackIsRight = letter == kPowerDown || letter == kSetParameters;
        Bytes reply = variant == 1   ? Short(ackIsRight ? kReplyStatus : kReplyAck, slotByte)
                      : variant == 2 ? Short(kReplyData, slotByte)
                                     : Bytes{kReplyData, slotByte};
        Transmit(letter, std::move(reply), config_.commandTime, faults, 0);
        return true;
      }
      case FaultKind::kNak: Transmit(kNakLetter, Bytes{kNakLetter}, config_.commandTime, faults, 0); return true;
      case FaultKind::kSilence: Event("FAULT", FaultName(f.kind)); return true;
      case FaultKind::kBusySpell:
        Event("FAULT", FaultName(f.kind));
        nakUntil_ = line_.Clock().Now() + (f.time ? f.time : 200 * vk::kMillisecond);
        Transmit(kNakLetter, Bytes{kNakLetter}, config_.commandTime, faults, 0);
        return true;
      case FaultKind::kUnplug:
        Event("FAULT", FaultName(f.kind));
        Unplug();
        return true;
      default: break;
    }
  }
  return false;
}

void Reader::SpoilPayload(std::uint8_t letter, Bytes* payload, const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    switch (f.kind) {
      case FaultKind::kOversize: {
        std::size_t total = f.count ? f.count : 1100;
        if (total < 4) total = 4;
        Bytes data(total - 4);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x20 + i % 0x50);
        std::uint8_t slot = payload->size() > 1 ? (*payload)[1] : 0;
        *payload = DataReply(kReplyData, slot, data);
        break;
      }
      case FaultKind::kLongAtr: {
        Bytes& p = *payload;
        if (p.size() < 4 || p[0] != kReplyData || (letter != kPowerUp && letter != kWarmReset)) break;
        std::size_t prefix = firmware_ >= 0x04 ? 1 : 0;
        std::size_t want = (f.count ? f.count : 80) + prefix;
        for (std::size_t i = p.size() - 4; i < want; ++i) p.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
        std::size_t n = p.size() - 4;
        p[2] = static_cast<std::uint8_t>(n >> 8);
        p[3] = static_cast<std::uint8_t>(n);
        break;
      }
      case FaultKind::kShortReply: {
        // Only a reply with data to lose; the length follows, and the check
        // byte is computed over what is sent.
        Bytes& p = *payload;
        std::size_t lost = std::min(f.count ? f.count : 1, p.size() > 4 ? p.size() - 4 : 0);
        p.resize(p.size() - lost);
        std::size_t n = p.size() - 4;
        if (lost) p[2] = static_cast<std::uint8_t>(n >> 8), p[3] = static_cast<std::uint8_t>(n);
        break;
      }
      default: break;
    }
  }
  // The length last, after every other change of the payload.
  for (const Fault& f : faults) {
    if (f.kind == FaultKind::kWrongLength && payload->size() >= 4) {
      Bytes& p = *payload;
      unsigned stated = static_cast<unsigned>(p[2] << 8 | p[3]);
      stated = (stated + static_cast<unsigned>(f.delta)) & 0xFFFF;
      p[2] = static_cast<std::uint8_t>(stated >> 8);
      p[3] = static_cast<std::uint8_t>(stated);
    }
  }
}

void Reader::SpoilFrame(const Bytes& payload, const std::vector<Fault>& faults, Outgoing* out) {
  const Fault* split = nullptr;
  const Fault* loseHead = nullptr;
  std::size_t noise = 0;
  for (const Fault& f : faults) {
    if (!out->faults.empty()) out->faults += ",";
    out->faults += FaultName(f.kind);
    switch (f.kind) {
      case FaultKind::kBadCheck: out->bytes = EncodeFrame(payload, /*corruptCheck=*/true); break;
      case FaultKind::kNoise: noise = f.count ? f.count : 8; break;
      case FaultKind::kSplit: split = &f; break;
      case FaultKind::kDelay: out->delay += f.time; break;
      case FaultKind::kLoseHead: loseHead = &f; break;
      default: break;
    }
  }
  for (const Fault& f : faults) {
    if (f.kind != FaultKind::kStrayDle) continue;
    // Where a lone DLE can go: inside the frame, not behind a DLE (that
    // would pair with it), before a byte that does not end or start a frame.
    Bytes& b = out->bytes;
    std::vector<std::size_t> at;
    for (std::size_t i = 2; i + 2 < b.size(); ++i)
      if (b[i - 1] != kDle && b[i] != kDle && b[i] != kStx && b[i] != kEtx) at.push_back(i);
    std::vector<std::size_t> chosen;
    for (std::size_t n = f.count ? f.count : 2; n > 0 && !at.empty(); --n) {
      std::size_t k = rng_.Below(static_cast<std::uint32_t>(at.size()));
      chosen.push_back(at[k]);
      at.erase(at.begin() + static_cast<long>(k));
    }
    std::sort(chosen.rbegin(), chosen.rend());
    for (std::size_t i : chosen) b.insert(b.begin() + static_cast<long>(i), kDle);
    break;
  }
  for (const Fault& f : faults) {
    if (f.kind != FaultKind::kRestart) continue;
    Bytes broken = {kDle, kStx};
    for (std::size_t i = 0, n = f.count ? f.count : 16; i < n; ++i)
      broken.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
    out->bytes.insert(out->bytes.begin(), broken.begin(), broken.end());
    break;
  }
  for (const Fault& f : faults) {
    if (f.kind != FaultKind::kEndless) continue;
    std::size_t n = f.count ? f.count : 4096;
    out->bytes = {kDle, kStx};
    for (std::size_t i = 0; i < n; ++i) out->bytes.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
    out->traceName = "ENDLESS";
    break;
  }

  if (noise) {
    Bytes bytes;
    for (std::size_t i = 0; i < noise; ++i) {
      std::uint8_t b = rng_.Byte();
      bytes.push_back(b == kDle ? 0x11 : b);
    }
    out->bytes.insert(out->bytes.begin(), bytes.begin(), bytes.end());
  }

  // The lost bytes took their time on the line all the same.
  if (loseHead) {
    std::size_t lost = std::min(loseHead->count ? loseHead->count : noise + 2, out->bytes.size());
    out->bytes.erase(out->bytes.begin(), out->bytes.begin() + static_cast<long>(lost));
    out->delay += static_cast<vk::Nanos>(lost) * vk::CharacterTime(line_.Rate());
    if (noise >= lost) noise -= lost;
    else noise = 0;
  }

  if (split) {
    out->gap = split->time ? split->time : 50 * vk::kMillisecond;
    std::vector<std::size_t>& cuts = out->cuts;
    if (!split->cuts.empty()) {
      cuts = split->cuts;
    } else if (split->count) {
      for (std::size_t c = split->count; c < out->bytes.size(); c += split->count) cuts.push_back(c);
    } else {
      // One cut between the frame's DLE and STX, and up to three anywhere.
      cuts.push_back(noise + 1);
      std::uint32_t extra = rng_.Below(4);
      for (std::uint32_t i = 0; i < extra && out->bytes.size() > 2; ++i)
        cuts.push_back(1 + rng_.Below(static_cast<std::uint32_t>(out->bytes.size() - 1)));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }
}
}  // namespace sim
