// What the simulated cards' parts share.
#pragma once

#include <cstdint>

#include "sim/card.h"

namespace sim::cardparts {

inline ApduResult Sw(std::uint8_t sw1, std::uint8_t sw2) {
  ApduResult r;
  r.sw1 = sw1;
  r.sw2 = sw2;
  return r;
}

inline Bytes Text(const char* s) {
  Bytes b;
  while (*s) b.push_back(static_cast<std::uint8_t>(*s++));
  return b;
}

}  // namespace sim::cardparts
