// Hex text as people type it, APDUs as ISO/IEC 7816-4 shapes them, and the
// meaning of a status word.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/numbers.h"

namespace vx7 {

using Bytes = std::vector<std::uint8_t>;

// "00 84 00 00 08", "0084000008", "3B:96:13": pairs of hex digits, blanks
// and colons between them ignored. Nothing when a character is not a hex
// digit or the digits are odd in number or there are none.
std::optional<Bytes> ParseHex(std::string_view text);

// A seed or count as typed: decimal, or hexadecimal after 0x. Nothing for a
// sign, a blank, trailing text or a value beyond 64 bits.
using vx7cli::ParseUnsigned;

// "00 84 00 00 08".
std::string HexText(const std::uint8_t* data, std::size_t length);
inline std::string HexText(const Bytes& data) { return HexText(data.data(), data.size()); }
// "0084000008".
std::string HexCompact(const Bytes& data);

// The shape of a command APDU (ISO/IEC 7816-4, 5.1): which case it is, or
// why it is none.
struct ApduForm {
  bool valid = false;
  const char* kind = "";  // "case 1", "case 2 short", ... "case 4 extended"
  std::string error;      // why it is not an APDU
  std::size_t nc = 0;     // command data length
  std::size_t ne = 0;     // expected response length (0: none; 256 or 65536 for a zero Le)
};
ApduForm CheckApdu(const Bytes& apdu);

// One command of an APDU script: hex on one line, "#" starts a comment.
struct ScriptLine {
  int line = 0;  // 1-based line in the file
  Bytes apdu;
};
// Reads a script; false with `error` ("line 3: ...") at the first line that is
// not hex.
bool ReadApduScript(std::istream& in, std::vector<ScriptLine>* commands, std::string* error);

// The meaning of SW1 SW2 per ISO/IEC 7816-4, 5.6.
struct StatusWord {
  enum class Kind { kNormal, kWarning, kError, kProprietary };
  Kind kind;
  std::string meaning;
};
StatusWord DescribeStatusWord(std::uint8_t sw1, std::uint8_t sw2);
const char* KindName(StatusWord::Kind kind);  // "normal", "warning", "error", "proprietary"

}  // namespace vx7
