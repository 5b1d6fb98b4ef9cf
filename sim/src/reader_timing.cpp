// Wire timing: when the reader's callbacks run, when a reply's characters
// leave (in chunks, behind what is still queued), and the rate switch once
// the last stop bit is out.
#include <algorithm>

#include "reader_protocol.h"
#include "sim/reader.h"

namespace sim {

using namespace protocol;

// The chunks end at each cut that moves forward within the reply (a cut at
// its end ends the cutting), and at its end; each is scheduled as it is cut
// off, the reply handed over whole when nothing cuts it.
void Reader::SendReply(Bytes bytes, std::vector<std::size_t> cuts, vk::Nanos at, vk::Nanos gap, std::uint32_t newRate) {
  const std::size_t size = bytes.size();
  if (size == 0) return;
  busy_ = true;
  vk::Nanos charTime = vk::CharacterTime(line_.Rate());
  vk::Nanos t = at;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut == size) break;  // the rest is the last chunk, below
    if (cut <= from || cut > size) continue;
    SendChunk(t, Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut)), false,
              newRate);
    t += static_cast<vk::Nanos>(cut - from) * charTime + gap;
    from = cut;
  }
  if (from > 0) bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(from));
  SendChunk(t, std::move(bytes), true, newRate);
}

void Reader::SendChunk(vk::Nanos at, Bytes bytes, bool last, std::uint32_t newRate) {
  At(at, [this, generation = generation_, last, newRate, bytes = std::move(bytes)] {
    if (generation != generation_) return;
    line_.Send(bytes.data(), bytes.size());
    if (!last) return;
    busy_ = false;
    if (newRate) SwitchRateWhenSent(newRate);
  });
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
