// An answer-to-reset explained byte by byte (ISO/IEC 7816-3, 8.2), as people
// read it next to the library's analysis: what each byte says, values the
// standard leaves reserved named as such, the check byte's verdict and any
// bytes beyond the answer.
//
// The breakdown goes as far as the bytes go: a cut-short answer is explained
// up to where it stops.
#pragma once

#include <string>
#include <vector>

#include "tools/hex.h"

namespace vx7 {

struct AtrByte {
  std::size_t offset;
  std::string name;  // "TS", "T0", "TA1", "TD2", "T1" (historical), "TCK", "extra"
  std::uint8_t value;
  std::string meaning;
};

struct AtrBreakdown {
  std::vector<AtrByte> bytes;
  bool rawInverse = false;   // TS read 03: undecoded inverse convention, shown decoded
  std::string tck;           // the check byte's verdict
  bool tckFine = true;       // present and right where needed; absent where not
  std::size_t trailing = 0;  // bytes beyond the answer-to-reset
  std::string historical;    // what the historical bytes say
  std::string problem;       // the first fault of form ("cut short in TD2"), empty when none
};

AtrBreakdown BreakDownAtr(const Bytes& atr);

// The transmission parameters an answer's own bytes give (TA1, TC1, the
// TDi), the standard's defaults where a byte is absent: what an answer the
// library refuses says, as far as its bytes go.
struct AtrParameters {
  unsigned fi = 1, di = 1;     // FI and DI
  unsigned f = 372, d = 1;     // Fi and Di, 0 where reserved
  unsigned n = 0;              // extra guard time
  std::vector<int> protocols;  // T=0 when no TD1
  Bytes historical;            // those present
};
AtrParameters ParametersOf(const AtrBreakdown& breakdown);

}  // namespace vx7
