// Wire timing: when the reader's callbacks run, when a reply's characters
// leave (in chunks, behind what is still queued), and the rate switch once
// the last stop bit is out.
#include <algorithm>

#include "reader_protocol.h"
#include "sim/reader.h"

namespace sim {

using namespace protocol;

void Reader::At(vk::Nanos at, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  vk::Nanos now = line_.Clock().Now();
  line_.Clock().Schedule(at > now ? at : now, [alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

void Reader::SendReply(Bytes bytes, std::vector<std::size_t> cuts, vk::Nanos at, vk::Nanos gap, std::uint32_t newRate) {
  std::vector<std::pair<vk::Nanos, Bytes>> chunks;
  vk::Nanos t = at;
  std::size_t from = 0;
  vk::Nanos charTime = vk::CharacterTime(line_.Rate());
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    if (cut <= from || cut > bytes.size()) continue;
    chunks.emplace_back(t, Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut)));
    t += static_cast<vk::Nanos>(cut - from) * charTime + gap;
    from = cut;
  }
  SendChunks(std::move(chunks), newRate);
}

void Reader::SendChunks(std::vector<std::pair<vk::Nanos, Bytes>> chunks, std::uint32_t newRate) {
  if (chunks.empty()) return;
  busy_ = true;
  std::uint64_t generation = generation_;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    bool last = i + 1 == chunks.size();
    At(chunks[i].first, [this, generation, last, newRate, bytes = std::move(chunks[i].second)] {
      if (generation != generation_) return;
      line_.Send(bytes.data(), bytes.size());
      if (!last) return;
      busy_ = false;
      if (newRate) SwitchRateWhenSent(newRate);
    });
  }
}

void Reader::SwitchRateWhenSent(std::uint32_t rate) {
  std::uint64_t generation = generation_;
  vk::Nanos charTime = vk::CharacterTime(line_.Rate());
  std::size_t unsent = line_.Unsent();
  // One character time more than the queue holds, so that the last stop bit
  // has left before the UART changes its clock.
  vk::Nanos wait = static_cast<vk::Nanos>(unsent + 1) * charTime;
  At(line_.Clock().Now() + wait, [this, generation, rate] {
    if (generation != generation_) return;
    if (line_.Unsent() != 0) {
      SwitchRateWhenSent(rate);
      return;
    }
    line_.SetRate(rate);
    Event("RATE", std::to_string(rate));
  });
}
}  // namespace sim
