// The reader's command set as the simulator's parts share it: command and
// reply letters, the memory-card command set, and the reply payloads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/line.h"
#include "sim/bytes.h"

namespace sim::protocol {

constexpr std::uint8_t kReaderType = 0x60;
constexpr std::uint8_t kSetParameters = 0x61;
constexpr std::uint8_t kPowerUp = 0x62;
constexpr std::uint8_t kPowerDown = 0x63;
constexpr std::uint8_t kWarmReset = 0x64;
constexpr std::uint8_t kReaderStatus = 0x65;
constexpr std::uint8_t kCardExchange = 0x67;
constexpr std::uint8_t kMemTransmit = 0x6B;

constexpr std::uint8_t kReplyType = 0x60;
constexpr std::uint8_t kReplyStatus = 0x61;
constexpr std::uint8_t kReplyAck = 0x62;
constexpr std::uint8_t kReplyData = 0x64;
constexpr std::uint8_t kReplyNoCard = 0x67;

// Status bytes of the reader's memory-card command set, beyond the card's own.
constexpr std::uint8_t kMemNoCard = 0x01;
constexpr std::uint8_t kMemNotPowered = 0x06;
constexpr std::uint8_t kMemNotMemoryCard = 0x07;
constexpr std::uint8_t kMemMalformed = 0x0E;
constexpr std::uint8_t kMemUnknown = 0x0F;

// Commands of the memory-card command set (first byte of the block).
constexpr std::uint8_t kMemRead = 0x01;
constexpr std::uint8_t kMemWrite = 0x02;
constexpr std::uint8_t kMemVerify = 0x03;
constexpr std::uint8_t kMemInfo = 0x04;
constexpr std::uint8_t kMemSetRate = 0x80;

constexpr std::uint32_t kRateByCode[7] = {0, 38400, 19200, 9600, 4800, 2400, 1200};

// Time a card takes from reset to its first ATR character (about 40000 clocks).
constexpr vk::Nanos kResetTime = 12 * vk::kMillisecond;

inline Bytes DataReply(std::uint8_t letter, std::uint8_t slot, const Bytes& data) {
  Bytes p(4 + data.size());
  p[0] = letter;
  p[1] = slot;
  p[2] = static_cast<std::uint8_t>(data.size() >> 8);
  p[3] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), p.begin() + 4);
  return p;
}

inline Bytes Short(std::uint8_t letter, std::uint8_t slot) { return {letter, slot, 0x00, 0x00}; }

}  // namespace sim::protocol
