// What a UART at one rate samples of a character sent at another, for the
// simulator's real-time lines.
#pragma once

#include <cstdint>

namespace sim {

// Some other byte, never the one sent, the same for the same character and
// rates.
inline std::uint8_t Missampled(std::uint8_t byte, std::uint32_t sentAt, std::uint32_t sampledAt) {
  std::uint32_t h = (byte + 1u) * 0x9E3779B1u ^ (sentAt * 31u + sampledAt);
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  auto out = static_cast<std::uint8_t>(h);
  return out == byte ? static_cast<std::uint8_t>(~byte) : out;
}

}  // namespace sim
