/*
 * Turns raw answer-to-reset bytes into a list of named, explained bytes with verdicts, and reads
 * transmission parameters back out of that list. BreakDownAtr undoes an inverse-convention read of
 * TS. It then walks T0 and each TDi's high nibble to name TAi to TDi in order, explains each with
 * the helpers above, and takes the K historical bytes before judging TCK. A byte announced but
 * missing from the input ends the walk with a problem and tckFine cleared. ParametersOf reads only
 * the names BreakDownAtr gives (TA1, TC1, TDi, T1...).
 */
#include "tools/atr_breakdown.h"

#include <algorithm>
#include <cstdio>

namespace vx7 {

namespace {

// ISO/IEC 7816-3, tables 7 and 8 (0: reserved).
constexpr unsigned kF[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr double kFmaxMhz[16] = {4, 5, 6, 8, 12, 16, 20, 0, 0, 5, 7.5, 10, 15, 20, 0, 0};
constexpr unsigned kD[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// Formats into a 256-byte buffer, so snprintf cuts any longer result to 255 characters.
std::string Format(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The low four bits of v, most significant first: 9 gives "1001".
std::string Bits4(unsigned v) {
  std::string s;
  for (int b = 3; b >= 0; --b) s += (v >> b & 1) ? '1' : '0';
  return s;
}

// Bits 0 to 3 of y announce TA, TB, TC and TD of `level`: y=5 at level 1 gives "Y1=0101 (TA1 TC1
// follow)". A single three-character name such as "TD2" takes the singular "follows".
std::string Follow(unsigned y, int level) {
  std::string list;
  const char* names[] = {"TA", "TB", "TC", "TD"};
  for (int b = 0; b < 4; ++b)
    if (y >> b & 1) list += (list.empty() ? "" : " ") + std::string(names[b]) + std::to_string(level);
  return "Y" + std::to_string(level) + "=" + Bits4(y) +
         (list.empty() ? " (no interface bytes follow)" : " (" + list + (list.size() == 3 ? " follows)" : " follow)"));
}

std::string Ta1(std::uint8_t v) {
  // The high nibble indexes the Fi table and the low one the Di table, where 0 marks a reserved
  // value. For 0x11, Fi=372 and Di=1, giving 372 cycles per etu; for 0x96, Fi=512 and Di=32,
  // giving 16.
  unsigned fi = v >> 4, di = v & 0x0F;
  std::string f = kF[fi] ? Format("Fi=%u (fmax %g MHz)", kF[fi], kFmaxMhz[fi]) : Format("FI=%u reserved", fi);
  std::string d = kD[di] ? Format("Di=%u", kD[di]) : Format("DI=%u reserved", di);
  std::string s = "FI=" + std::to_string(fi) + " DI=" + std::to_string(di) + ": " + f + ", " + d;
  // Shown only when both are defined, which also keeps a zero Di out of the division.
  if (kF[fi] && kD[di]) s += Format(", %g cycles per etu", double(kF[fi]) / kD[di]);
  return s;
}

std::string Ta2(std::uint8_t v) {
  // The low nibble is the specific mode's protocol. Bit 8 (0x80) says whether the card can leave
  // that mode, bit 5 (0x10) says where the parameters come from, and bits 7-6 (0x60) are flagged
  // when set.
  std::string s = Format("specific mode, protocol T=%u", v & 0x0F);
  s += (v & 0x80) ? ", unable to change mode" : ", able to change to the negotiable mode";
  s += (v & 0x10) ? ", implicit transmission parameters" : ", parameters defined by TA1";
  if (v & 0x60) s += ", bits 7-6 reserved (not 0)";
  return s;
}

std::string Tb(std::uint8_t v, int level) {
  if (level == 1) {
    if (v == 0) return "VPP not connected (deprecated byte)";
    // Bits 7-6 give II and bits 5-1 give PI1: 0x25 gives II=1 PI1=5.
    return Format("II=%u PI1=%u: programming voltage and current (deprecated byte)", v >> 5 & 3, v & 0x1F);
  }
  return Format("PI2=%u: programming voltage (deprecated byte)", v);
}

std::string Tc1(std::uint8_t v) {
  // 0xFF is treated as a special value, not as 255 etu of extra guard time.
  if (v == 0xFF) return "N=255: minimum guard time (12 etu in T=0, 11 etu in T=1)";
  return Format("N=%u: extra guard time of %u etu", v, v);
}

// `first` marks the first TA, TB or TC after a TD of this protocol. Only those of T=1 and T=15 are
// decoded; later ones and other protocols get the generic text.
std::string SpecificByte(char kind, std::uint8_t v, int protocol, bool first) {
  if (protocol == 1 && first) {
    // IFSC 0 and 255 are flagged as reserved; 0x20 reads as IFSC=32.
    if (kind == 'A') return v == 0x00 || v == 0xFF ? Format("IFSC=%u reserved", v) : Format("IFSC=%u", v);
    // 0x45 gives BWI=4 CWI=5; a BWI of 10 to 15 is flagged.
    if (kind == 'B') return Format("BWI=%u CWI=%u", v >> 4, v & 0x0F) + ((v >> 4) > 9 ? " (BWI above 9 reserved)" : "");
    // Only bit 1 chooses CRC or LRC, and any of the other seven bits set is flagged.
    if (kind == 'C')
      return std::string("error detection: ") + ((v & 1) ? "CRC" : "LRC") +
             ((v & 0xFE) ? " (bits 8-2 reserved, not 0)" : "");
  }
  if (protocol == 15 && first) {
    if (kind == 'A') {
      // Indexed by the top two bits, so v>>6 (0 to 3) always falls inside the four entries.
      static const char* kStop[] = {"clock stop not supported", "clock stop in state L", "clock stop in state H",
                                    "clock stop: no preference"};
      std::string classes;
      // Bits 1 to 3 each add a class, and bits 4 to 6 (0x38) are flagged as reserved.
      if (v & 1) classes += " A (5 V)";
      if (v & 2) classes += " B (3 V)";
      if (v & 4) classes += " C (1.8 V)";
      return std::string(kStop[v >> 6]) + ", class" + (classes.empty() ? " none given" : classes) +
             ((v & 0x38) ? " (classes above C reserved)" : "");
    }
    // 0 means unused; otherwise bit 8 separates proprietary use from standard use.
    if (kind == 'B') return v == 0 ? "SPU not used" : Format("SPU %s", (v & 0x80) ? "proprietary use" : "standard use");
  }
  return Format("T=%d specific interface byte", protocol);
}

std::string Historical(const Bytes& h) {
  if (h.empty()) return "none";
  std::string text;
  // Every non-printable byte becomes a dot, so the text keeps one character per byte.
  for (auto b : h) text += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
  std::string category;
  // The first historical byte is the category indicator; 81 to 8F are reserved, and any other
  // unlisted value is proprietary.
  switch (h[0]) {
    case 0x00: category = "category 00: COMPACT-TLV objects, status indicator in the last three bytes"; break;
    case 0x80: category = "category 80: COMPACT-TLV objects"; break;
    case 0x10: category = "category 10: DIR data reference"; break;
    default: category = (h[0] >= 0x81 && h[0] <= 0x8F) ? Format("category %02X reserved", h[0]) : "proprietary format";
  }
  return category + ", \"" + text + "\"";
}

}  // namespace

AtrBreakdown BreakDownAtr(const Bytes& input) {
  AtrBreakdown r;
  // Works on a copy, so the decoded values are what get recorded while input stays as given.
  Bytes b = input;
  // A first byte of 03 is an inverse-convention TS read as direct, so every byte is bit-reversed
  // and complemented. For example, 03 (00000011) reverses to C0, whose complement is 3F.
  if (!b.empty() && b[0] == 0x03) {
    r.rawInverse = true;
    for (auto& x : b) {
      std::uint8_t rev = 0;
      for (int i = 0; i < 8; ++i) rev |= ((x >> i) & 1) << (7 - i);
      x = std::uint8_t(~rev);
    }
  }
  // Records byte `at` of the decoded copy; every caller has already checked `at` against b.size().
  auto add = [&](std::size_t at, std::string name, std::string meaning) {
    r.bytes.push_back({at, std::move(name), b[at], std::move(meaning)});
  };
  if (b.empty()) {
    r.problem = "no bytes";
    r.tckFine = false;
    return r;
  }
  add(0, "TS",
      b[0] == 0x3B   ? "direct convention"
      : b[0] == 0x3F ? std::string("inverse convention") + (r.rawInverse ? " (read as 03, decoded here)" : "")
                     : "not an initial character (3B or 3F)");
  // A bad TS is recorded, but the walk goes on so the rest is still explained.
  if (b[0] != 0x3B && b[0] != 0x3F) r.problem = "TS is neither 3B nor 3F";
  if (b.size() < 2) {
    if (r.problem.empty()) r.problem = "cut short before T0";
    r.tckFine = false;
    return r;
  }
  // The low nibble of T0 is K, the historical byte count (0 to 15); its high nibble is Y1.
  const unsigned k = b[1] & 0x0F;
  add(1, "T0", Follow(b[1] >> 4, 1) + Format(", K=%u historical bytes", k));
  std::size_t pos = 2;
  unsigned y = b[1] >> 4;
  int protocol = 0;           // the T of the previous TD: which protocol the bytes of this level belong to
  bool offeredOther = false;  // a protocol other than T=0 indicated
  bool firstOf[16][3] = {};   // first TA/TB/TC seen for a protocol (levels 3 on)
  // Loops while Y has any bit set; a Y without TD (bit 4) ends the loop after that level's TA to
  // TC.
  for (int level = 1; y; ++level) {
    const char kinds[] = {'A', 'B', 'C'};
    for (int kind = 0; kind < 3; ++kind) {
      if (!(y >> kind & 1)) continue;
      std::string name = Format("T%c%d", kinds[kind], level);
      // An announced byte past the end stops the breakdown; the bytes already added are kept.
      if (pos >= b.size()) {
        r.problem = "cut short: " + name + " announced but missing";
        r.tckFine = false;
        return r;
      }
      std::uint8_t v = b[pos];
      std::string meaning;
      if (level == 1) {
        meaning = kind == 0 ? Ta1(v) : kind == 1 ? Tb(v, 1) : Tc1(v);
      } else if (level == 2) {
        if (kind == 0) meaning = Ta2(v);
        else if (kind == 1) meaning = Tb(v, 2);
        else if (protocol == 0)
          meaning = v == 0 ? "WI=0 reserved" : Format("WI=%u: waiting time 960 x %u x Fi/f", v, v);
        else meaning = Format("T=%d specific interface byte", protocol);
      } else {
        // From level 3 on, only the first TA, TB and TC after a TD of each protocol get that
        // protocol's meaning. For example, after TD2=0x31 come TA3 as IFSC and TB3 as BWI/CWI.
        bool first = !firstOf[protocol][kind];
        firstOf[protocol][kind] = true;
        meaning = SpecificByte(kinds[kind], v, protocol, first);
      }
      add(pos++, name, meaning);
    }
    if (!(y & 8)) break;
    std::string name = Format("TD%d", level);
    if (pos >= b.size()) {
      r.problem = "cut short: " + name + " announced but missing";
      r.tckFine = false;
      return r;
    }
    std::uint8_t td = b[pos];
    // Any nonzero protocol makes TCK required.
    protocol = td & 0x0F;
    if (protocol != 0) offeredOther = true;
    std::string what = protocol == 15                    ? "T=15: global interface bytes follow"
                       : protocol >= 2 && protocol <= 13 ? Format("protocol T=%d (reserved for future use)", protocol)
                       : protocol == 14                  ? "protocol T=14 (not standardised)"
                                                         : Format("protocol T=%d", protocol);
    add(pos++, name, Follow(td >> 4, level + 1) + ", " + what);
    // The high nibble of TD is the next level's Y, and 0 ends the loop.
    y = td >> 4;
  }
  // pos never passes b.size(), so this cannot wrap. If fewer than K bytes remain, those present
  // are still listed as T1, T2 and so on.
  if (b.size() - pos < k) {
    for (unsigned i = 1; pos < b.size(); ++pos, ++i) add(pos, Format("T%u", i), "historical byte");
    r.problem = Format("cut short in the historical bytes: %u announced", k);
    r.tckFine = false;
    return r;
  }
  Bytes historical(b.begin() + pos, b.begin() + pos + k);
  for (unsigned i = 0; i < k; ++i) add(pos + i, Format("T%u", i + 1), "historical byte");
  r.historical = Historical(historical);
  pos += k;

  // Expected TCK is the XOR of T0 through the last historical byte, TS excluded: for 3B 81 80 01
  // 80 it is 81^80^01^80 = 80.
  std::uint8_t x = 0;
  for (std::size_t i = 1; i < pos; ++i) x ^= b[i];
  const std::uint8_t expected = x;
  if (pos < b.size()) {
    const std::uint8_t tck = b[pos];
    bool right = tck == expected;
    // With a protocol besides T=0 offered, the next byte is always taken as TCK, right or wrong.
    if (offeredOther) {
      add(pos, "TCK", right ? "check byte, correct" : Format("check byte, wrong: %02X expected", expected));
      r.tck = right ? "correct" : Format("wrong: %02X, %02X expected", tck, expected);
      r.tckFine = right;
    } else {
      // T=0 alone: the answer ends with the historical bytes. A byte that
      // checks out is a check byte the card sends anyway.
      add(pos, right ? "TCK" : "extra",
          right ? "check byte, correct (not needed: only T=0 is indicated)" : "beyond the answer-to-reset");
      r.tck = right ? "present though only T=0 is indicated; correct" : "absent (only T=0 is indicated)";
      if (!right) r.trailing = 1;
    }
    ++pos;
  } else {
    // With no byte left, a missing TCK is a fault only when TCK is required.
    r.tck = offeredOther
                ? Format("missing: needed since a protocol other than T=0 is indicated (%02X expected)", expected)
                : "absent, not needed (only T=0 is indicated)";
    r.tckFine = !offeredOther;
  }
  for (; pos < b.size(); ++pos) {
    add(pos, "extra", "beyond the answer-to-reset");
    ++r.trailing;
  }
  // Trailing bytes are appended to the TCK verdict and become the problem only if none was
  // recorded earlier.
  if (r.trailing) {
    r.tck += Format("; %zu byte%s beyond the answer-to-reset", r.trailing, r.trailing == 1 ? "" : "s");
    if (r.problem.empty()) r.problem = "bytes beyond the answer-to-reset";
  }
  // problem keeps the first fault found, so a TCK fault shows only when nothing else went wrong.
  if (!r.tckFine && r.problem.empty()) r.problem = "TCK " + r.tck;
  return r;
}

AtrParameters ParametersOf(const AtrBreakdown& breakdown) {
  AtrParameters p;
  // Without TD1 the answer offers T=0 alone, which is added below.
  bool td1 = false;
  // Bytes are recognised by name alone: T followed by a digit is historical, a pattern that TA1,
  // TS and TCK never match.
  for (const AtrByte& x : breakdown.bytes) {
    if (x.name == "TA1") {
      p.fi = x.value >> 4;
      p.di = x.value & 0x0F;
    } else if (x.name == "TC1") {
      p.n = x.value;
    } else if (x.name.rfind("TD", 0) == 0) {
      td1 = td1 || x.name == "TD1";
      // Each TDi's protocol is listed once, however many TDi repeat it.
      int t = x.value & 0x0F;
      if (std::find(p.protocols.begin(), p.protocols.end(), t) == p.protocols.end()) p.protocols.push_back(t);
    } else if (x.name.size() > 1 && x.name[0] == 'T' && x.name[1] >= '1' && x.name[1] <= '9') {
      p.historical.push_back(x.value);  // T1, T2, ...: the historical bytes
    }
  }
  // With a TD1 present, T=0 appears only if some TDi names it.
  if (!td1) p.protocols.insert(p.protocols.begin(), 0);
  std::sort(p.protocols.begin(), p.protocols.end());
  // Without TA1, fi and di stay 1, which gives 372 and 1; a reserved index gives 0.
  p.f = kF[p.fi];
  p.d = kD[p.di];
  return p;
}

}  // namespace vx7
