/*
 * Encodes each reader device control as a Call (code, input bytes, room for output) and reads the
 * outputs that come back, keeping no state between calls. Ulong and TransmitInput build the inputs
 * that the ioctl:: factories wrap, SamInput puts a reader index in front for the SAM device, and
 * UlongOf and ResponseOf decode the results.
 */
#include "tools/rig/ioctl.h"

#include <algorithm>
#include <cstring>

namespace rig {

// Copies the value's bytes as they sit in memory, so on a little-endian machine a ULONG of 1 comes
// out as 01 00 00 00.
Bytes Ulong(ULONG value) {
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

Bytes TransmitInput(ULONG protocol, const Bytes& apdu) {
  // The second header word is the header's own size, 2 * sizeof(ULONG); with a 4-byte ULONG, a
  // 5-byte command makes a 13-byte input.
  const ULONG header[2] = {protocol, ULONG(sizeof header)};
  Bytes in(sizeof header + apdu.size());
  std::memcpy(in.data(), header, sizeof header);
  std::copy(apdu.begin(), apdu.end(), in.begin() + sizeof header);
  return in;
}

Bytes SamInput(std::uint8_t index, const Bytes& input) {
  Bytes in;
  in.reserve(VX7_SAM_INDEX_BYTES + input.size());
  in.push_back(index);
  in.insert(in.end(), input.begin(), input.end());
  return in;
}

std::uint8_t RateCode(ULONG bitsPerSecond) {
  // A code is the 1-based position in Vx7RateOfCode: a match at entry 0 returns 1, which leaves 0
  // free to mean no match.
  for (int i = 0; i < VX7_RATE_CODES; ++i)
    if (Vx7RateOfCode[i] == bitsPerSecond) return std::uint8_t(i + 1);
  return 0;
}

std::optional<ULONG> UlongOf(const Bytes& output) {
  ULONG value;
  if (output.size() < sizeof value) return std::nullopt;
  std::memcpy(&value, output.data(), sizeof value);
  return value;
}

Bytes ResponseOf(const Bytes& transmitOutput) {
  constexpr std::size_t kHeader = 2 * sizeof(ULONG);
  // An output that holds only the header, or less, gives an empty response.
  if (transmitOutput.size() <= kHeader) return {};
  return Bytes(transmitOutput.begin() + kHeader, transmitOutput.end());
}

namespace ioctl {

Call Power(ULONG action, ULONG outputLength) { return {IOCTL_SMARTCARD_POWER, Ulong(action), outputLength}; }
Call SetProtocol(ULONG mask, ULONG outputLength) { return {IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), outputLength}; }
Call Transmit(ULONG protocol, const Bytes& apdu, ULONG outputLength) {
  return {IOCTL_SMARTCARD_TRANSMIT, TransmitInput(protocol, apdu), outputLength};
}
Call GetAttribute(ULONG tag, ULONG outputLength) { return {IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(tag), outputLength}; }
Call GetState(ULONG outputLength) { return {IOCTL_SMARTCARD_GET_STATE, {}, outputLength}; }
Call IsPresent() { return {IOCTL_SMARTCARD_IS_PRESENT, {}, 0}; }
Call IsAbsent() { return {IOCTL_SMARTCARD_IS_ABSENT, {}, 0}; }
Call MemTransmit(const Bytes& command, ULONG outputLength) {
  return {IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, command, outputLength};
}
Call GetReaderType(ULONG outputLength) { return {IOCTL_SMARTCARD_GET_READER_TYPE, {}, outputLength}; }
// The rate code byte sits right after the two command bytes, at VX7_RATE_CODE_OFFSET; for example,
// code 3 gives the input 80 00 03.
static_assert(sizeof kRateCommand == VX7_RATE_CODE_OFFSET, "the rate code follows the command");
Call SetBaudRate(std::uint8_t rateCode, ULONG outputLength) {
  return {IOCTL_SMARTCARD_SET_BAUD_RATE, {kRateCommand[0], kRateCommand[1], rateCode}, outputLength};
}
Call Raw(ULONG code, Bytes input, ULONG outputLength) { return {code, std::move(input), outputLength}; }

}  // namespace ioctl

}  // namespace rig
