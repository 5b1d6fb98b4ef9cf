// The reader's device controls as bytes: what goes into each request's input
// buffer and how its output reads. Every caller that talks to the reader
// driver (vx7, the explorer, the stack tests, the benchmarks, the fuzzer, the
// IFD handler) encodes and decodes here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/smclib.h"
#include "reader/interface.h"

namespace rig {

using Bytes = std::vector<std::uint8_t>;

// One device control, encoded: its code, its input as the slot's own device
// takes it (the SAM access device's index byte goes in front when sent there:
// see SamInput) and the room given for its output.
struct Call {
  ULONG code = 0;
  Bytes input;
  ULONG outputLength = 0;
};

// ---- the input buffers
// A ULONG as the driver reads it (the machine's byte order).
Bytes Ulong(ULONG value);
// IOCTL_SMARTCARD_TRANSMIT: the SCARD_IO_REQUEST header (the protocol and the
// header's own length, 8), then the command.
Bytes TransmitInput(ULONG protocol, const Bytes& apdu);
// A request to the SAM access device: the reader's index (the n-th reader it
// found) in front of the reader's own input.
Bytes SamInput(std::uint8_t index, const Bytes& input);
// The rate code (1 to VX7_RATE_CODES) of a line rate in bit/s; 0 for a rate
// the reader does not offer.
std::uint8_t RateCode(ULONG bitsPerSecond);

// ---- the outputs
// The ULONG at the start of an output (a protocol, a state, an attribute),
// or nothing when the output is shorter.
std::optional<ULONG> UlongOf(const Bytes& output);
// A transmit's response (data and status word) without its SCARD_IO_REQUEST
// header; empty when the output holds no more than the header.
Bytes ResponseOf(const Bytes& transmitOutput);

// ---- each control
namespace ioctl {

constexpr ULONG kSetProtocolOutput = 4;
constexpr ULONG kGetStateOutput = 4;
// Room for a short command's longest response behind the header.
constexpr ULONG kTransmitOutput = 8 + 256 + 2;
// The reader's rate-change command: 80 00, then the rate code.
constexpr std::uint8_t kRateCommand[2] = {0x80, 0x00};

// SCARD_COLD_RESET, SCARD_WARM_RESET (the answer-to-reset comes back) or
// SCARD_POWER_DOWN.
Call Power(ULONG action, ULONG outputLength = 64);
// A mask of SCARD_PROTOCOL_* bits; the protocol selected comes back.
Call SetProtocol(ULONG mask, ULONG outputLength = kSetProtocolOutput);
Call Transmit(ULONG protocol, const Bytes& apdu, ULONG outputLength = kTransmitOutput);
Call GetAttribute(ULONG tag, ULONG outputLength = 64);
Call GetState(ULONG outputLength = kGetStateOutput);
// Complete when a card is in the slot (IS_PRESENT) or out of it (IS_ABSENT).
Call IsPresent();
Call IsAbsent();
// Vendor controls (reader/interface.h).
Call MemTransmit(const Bytes& command, ULONG outputLength);
Call GetReaderType(ULONG outputLength = VX7_READER_ID_LENGTH);
Call SetBaudRate(std::uint8_t rateCode, ULONG outputLength = 16);
// Any control with an input as given.
Call Raw(ULONG code, Bytes input, ULONG outputLength);

}  // namespace ioctl

}  // namespace rig
