// What the two telnet COM port decoders of the fuzz targets report, as one
// comparable list.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {

constexpr std::uint8_t kIac = 0xFF, kSb = 0xFA, kSe = 0xF0, kWill = 0xFB, kDont = 0xFE, kNop = 0xF1;
constexpr std::uint8_t kComPort = 0x2C;

struct Event {
  enum Kind : std::uint8_t { kData, kNegotiation, kCommand };
  Kind kind;
  std::uint8_t a, b;
  std::vector<std::uint8_t> value;
  bool operator==(const Event&) const = default;
};
inline Event Data(std::uint8_t byte) { return {Event::kData, byte, 0, {}}; }
inline Event Negotiation(std::uint8_t verb, std::uint8_t option) { return {Event::kNegotiation, verb, option, {}}; }
inline Event Command(std::uint8_t command, std::vector<std::uint8_t> value) {
  return {Event::kCommand, command, 0, std::move(value)};
}
using Events = std::vector<Event>;

// A subnegotiation of the COM port option: IAC SB 2C command value IAC SE,
// every IAC of the value doubled.
inline std::vector<std::uint8_t> Subnegotiation(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> out = {kIac, kSb, kComPort, command};
  for (std::uint8_t b : value) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.insert(out.end(), {kIac, kSe});
  return out;
}

}  // namespace fuzz
