/*
 * Converts between hex text and bytes, classifies command APDUs by the length rules of ISO/IEC
 * 7816-4, reads APDU scripts and describes status words. ParseHex and Hex2 underlie the rest:
 * ReadApduScript sends each line through ParseHex, and CheckApdu and DescribeStatusWord use Hex2
 * to show bytes in their messages.
 */
#include "tools/hex.h"

#include <charconv>
#include <cstdio>

namespace vx7 {

namespace {

// Value of one hex digit in either case, or -1 so the caller can reject the character.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex2(unsigned v) {
  char text[8];
  // Only the low byte is printed, as two uppercase digits, so the text always fits the buffer.
  std::snprintf(text, sizeof text, "%02X", v & 0xFF);
  return text;
}

}  // namespace

std::optional<Bytes> ParseHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    // Separators are skipped anywhere, even inside a pair: "0 8" gives 08, and "3B:96" gives 3B
    // 96.
    if (c == ' ' || c == '\t' || c == ':' || c == '\r') continue;
    int v = Nibble(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(std::uint8_t(high << 4 | v));
      high = -1;
    }
  }
  // A leftover high digit means an odd count, as in "ABC"; text with no digits at all also fails.
  if (high >= 0 || out.empty()) return std::nullopt;
  return out;
}

std::string HexText(const std::uint8_t* data, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) out += ' ';
    out += Hex2(data[i]);
  }
  return out;
}

std::string HexCompact(const Bytes& data) {
  std::string out;
  for (auto b : data) out += Hex2(b);
  return out;
}

ApduForm CheckApdu(const Bytes& a) {
  ApduForm f;
  const std::size_t n = a.size();
  // Records the reason and returns a copy of the form, with valid as the caller last set it.
  auto fail = [&](std::string why) {
    f.error = std::move(why);
    return f;
  };
  if (n < 4)
    return fail("too short: " + std::to_string(n) + " byte" + (n == 1 ? "" : "s") +
                ", a command has CLA INS P1 P2 at least");
  f.valid = true;
  if (n == 4) {
    f.kind = "case 1";
    return f;
  }
  // A lone fifth byte is Le: 00 84 00 00 08 expects 8 bytes, and a zero Le means 256.
  if (n == 5) {
    f.kind = "case 2 short";
    f.ne = a[4] ? a[4] : 256;
    return f;
  }
  // A nonzero fifth byte is a short Lc, and the total length picks the case. For 00 A4 04 00 02 3F
  // 00, Lc 2 and 7 bytes = 5 + 2 give case 3 short; one more byte would be its Le.
  if (a[4] != 0) {  // short Lc
    std::size_t lc = a[4];
    f.nc = lc;
    if (n == 5 + lc) {
      f.kind = "case 3 short";
      return f;
    }
    if (n == 6 + lc) {
      f.kind = "case 4 short";
      f.ne = a[n - 1] ? a[n - 1] : 256;
      return f;
    }
    f.valid = false;
    return fail("Lc " + Hex2(a[4]) + " announces " + std::to_string(lc) + " data bytes but " + std::to_string(n - 5) +
                " bytes follow it");
  }
  // Extended length: a zero byte then two bytes.
  if (n == 7) {
    // A zero fifth byte with seven bytes in all leaves the last two as Le: 00 B0 00 00 00 01 00
    // expects 256 bytes, and 00 00 means 65536.
    f.kind = "case 2 extended";
    std::size_t le = std::size_t(a[5]) << 8 | a[6];
    f.ne = le ? le : 65536;
    return f;
  }
  // Cleared here, and set again only for the two extended shapes that match.
  f.valid = false;
  if (n == 6) return fail("a zero fifth byte starts an extended length, which needs two more bytes");
  std::size_t lc = std::size_t(a[5]) << 8 | a[6];
  if (lc == 0) return fail("extended Lc 0000 is not allowed");
  f.nc = lc;
  if (n == 7 + lc) {
    f.valid = true;
    f.kind = "case 3 extended";
    return f;
  }
  // Case 4 extended puts a two-byte Le after the data, hence 7 + Lc + 2 bytes.
  if (n == 9 + lc) {
    f.valid = true;
    f.kind = "case 4 extended";
    std::size_t le = std::size_t(a[n - 2]) << 8 | a[n - 1];
    f.ne = le ? le : 65536;
    return f;
  }
  return fail("extended Lc " + Hex2(a[5]) + Hex2(a[6]) + " announces " + std::to_string(lc) + " data bytes but " +
              std::to_string(n - 7) + " bytes follow it");
}

bool ReadApduScript(std::istream& in, std::vector<ScriptLine>* commands, std::string* error) {
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // The comment is cut before the blank check, so a line holding only a comment is skipped; the
    // line numbers still count it.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto apdu = ParseHex(line);
    // Stops at the first bad line, and commands read before it stay in the vector. A line of only
    // colons parses to no bytes and fails here too.
    if (!apdu) {
      *error = "line " + std::to_string(number) + ": not hex: " + line;
      return false;
    }
    commands->push_back({number, std::move(*apdu)});
  }
  return true;
}

const char* KindName(StatusWord::Kind kind) {
  switch (kind) {
    case StatusWord::Kind::kNormal: return "normal";
    case StatusWord::Kind::kWarning: return "warning";
    case StatusWord::Kind::kError: return "error";
    case StatusWord::Kind::kProprietary: return "proprietary";
  }
  // Reached only for a value outside the enum's four.
  return "";
}

StatusWord DescribeStatusWord(std::uint8_t sw1, std::uint8_t sw2) {
  using K = StatusWord::Kind;
  const unsigned sw = unsigned(sw1) << 8 | sw2;
  struct Entry {
    unsigned sw;
    const char* meaning;
  };
  // Exact values first, then the meaning of SW1 alone.
  static const Entry kExact[] = {
      {0x9000, "normal processing"},
      {0x6281, "part of returned data may be corrupted"},
      {0x6282, "end of file or record reached before reading Ne bytes"},
      {0x6283, "selected file deactivated"},
      {0x6284, "file control information not formatted"},
      {0x6285, "selected file in termination state"},
      {0x6286, "no input data available from a sensor on the card"},
      {0x6381, "file filled up by the last write"},
      {0x6401, "immediate response required by the card"},
      {0x6581, "memory failure"},
      {0x6700, "wrong length"},
      {0x6881, "logical channel not supported"},
      {0x6882, "secure messaging not supported"},
      {0x6883, "last command of the chain expected"},
      {0x6884, "command chaining not supported"},
      {0x6981, "command incompatible with file structure"},
      {0x6982, "security status not satisfied"},
      {0x6983, "authentication method blocked"},
      {0x6984, "reference data not usable"},
      {0x6985, "conditions of use not satisfied"},
      {0x6986, "command not allowed (no current EF)"},
      {0x6987, "expected secure messaging data objects missing"},
      {0x6988, "incorrect secure messaging data objects"},
      {0x6A80, "incorrect parameters in the command data field"},
      {0x6A81, "function not supported"},
      {0x6A82, "file or application not found"},
      {0x6A83, "record not found"},
      {0x6A84, "not enough memory space in the file"},
      {0x6A85, "Nc inconsistent with TLV structure"},
      {0x6A86, "incorrect parameters P1-P2"},
      {0x6A87, "Nc inconsistent with parameters P1-P2"},
      {0x6A88, "referenced data or reference data not found"},
      {0x6A89, "file already exists"},
      {0x6A8A, "DF name already exists"},
      {0x6B00, "wrong parameters P1-P2"},
      {0x6D00, "instruction code not supported or invalid"},
      {0x6E00, "class not supported"},
      {0x6F00, "no precise diagnosis"},
  };
  // The kind of an exact match follows SW1: 90 is normal, 63 and below are warnings, the rest are
  // errors. So 6283 is a warning.
  for (const Entry& e : kExact)
    if (e.sw == sw) return {sw1 == 0x90 ? K::kNormal : sw1 <= 0x63 ? K::kWarning : K::kError, e.meaning};
  const std::string x = Hex2(sw2);
  switch (sw1) {
    case 0x61:
      return {K::kNormal,
              "normal processing, " + std::to_string(sw2 ? sw2 : 256) + " bytes still available (GET RESPONSE)"};
    case 0x62:
      if (sw2 == 0x00) return {K::kWarning, "warning, state unchanged: no information given"};
      if (sw2 >= 0x02 && sw2 <= 0x80)
        return {K::kWarning, "warning, state unchanged: triggering by the card (" + x + ")"};
      return {K::kWarning, "warning, state unchanged (" + x + ")"};
    case 0x63:
      if (sw2 == 0x00) return {K::kWarning, "warning, state changed: no information given"};
      // 63Cx carries a counter in its low nibble: 63C2 reports counter 2.
      if ((sw2 & 0xF0) == 0xC0) return {K::kWarning, "warning, state changed: counter " + std::to_string(sw2 & 0x0F)};
      return {K::kWarning, "warning, state changed (" + x + ")"};
    case 0x64:
      if (sw2 == 0x00) return {K::kError, "execution error, state unchanged"};
      return {K::kError, "execution error, state unchanged (" + x + ")"};
    case 0x65:
      if (sw2 == 0x00) return {K::kError, "execution error, state changed"};
      return {K::kError, "execution error, state changed (" + x + ")"};
    case 0x66: return {K::kError, "security-related issue (" + x + ")"};
    case 0x67: return {K::kError, "wrong length (" + x + ")"};
    case 0x68:
      if (sw2 == 0x00) return {K::kError, "functions in CLA not supported"};
      return {K::kError, "functions in CLA not supported (" + x + ")"};
    case 0x69:
      if (sw2 == 0x00) return {K::kError, "command not allowed"};
      return {K::kError, "command not allowed (" + x + ")"};
    case 0x6A:
      if (sw2 == 0x00) return {K::kError, "wrong parameters P1-P2"};
      return {K::kError, "wrong parameters P1-P2 (" + x + ")"};
    // SW2 is the Le the card wants, with 00 again meaning 256.
    case 0x6C: return {K::kError, "wrong Le field: " + std::to_string(sw2 ? sw2 : 256) + " bytes available"};
    case 0x6B:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      return {K::kError, std::string(sw1 == 0x6B   ? "wrong parameters P1-P2"
                                     : sw1 == 0x6D ? "instruction code not supported or invalid"
                                     : sw1 == 0x6E ? "class not supported"
                                                   : "no precise diagnosis") +
                             " (" + x + ")"};
    default: break;
  }
  // Any 9X word other than the exact 9000 is proprietary; anything else not matched above is an
  // error.
  if ((sw1 & 0xF0) == 0x90) return {K::kProprietary, "proprietary"};
  return {K::kError, "not a status word ISO/IEC 7816-4 defines"};
}

}  // namespace vx7
