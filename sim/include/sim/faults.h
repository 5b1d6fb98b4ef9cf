// The simulated reader's faults: their kinds and names (the one table every
// program and test spells them by), a fault with its parameters, and the
// rates at which the reader commits them on its own (ReaderConfig::faults).
//
// Adding a kind: a line in FaultKind and in kFaultKinds (at the end of
// both: `vx7 explore` makes each kind after lost-head a family of its own,
// its bit in a --faults mask following this order), and what it does in
// src/reader_faults.cpp. See docs/testing.md, "Adding a fault kind".
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/line.h"

namespace sim {

enum class FaultKind {
  kNak,          // the NAK frame instead of the reply; the command is not carried out
  kBadCheck,     // the command is carried out, its reply goes out with a wrong check byte
  kNoise,        // `count` bytes of noise (never 0x10) ahead of the reply frame
  kSplit,        // the reply leaves in chunks `time` apart (cuts: see Fault)
  kDelay,        // the reply's first byte is held back by `time`
  kSilence,      // no reply; the command is not carried out
  kEndless,      // DLE STX and then `count` data bytes with no DLE ETX
  kOversize,     // a good data reply whose payload has `count` bytes (> 1048 frame bytes)
  kWrongLength,  // the length at reply offsets 2..3 is off by `delta`
  kLongAtr,      // an answer-to-reset reply whose ATR is padded to `count` bytes
  kUnplug,       // the reader is unplugged (DSR drops) instead of answering
  kLoseHead,     // the reply's first `count` bytes are lost on the line (0: up to its
                 // DLE STX): the host sees a frame's end with no start
  kShortReply,   // the reply's data comes `count` bytes short (0: one), its stated length
                 // and check byte made to agree, as a firmware that miscounts its reply
  kBusySpell,    // the reader NAKs this command and every one for `time` (0: 200 ms), as
                 // one busy with work of its own: every try of an exchange may meet it
  kOddReply,     // a well-formed reply of the wrong kind instead of the command's own; the
                 // command is not carried out. `count` 1: a short reply with another letter
                 // (ACK, or the status letter where ACK is the right one), 2: a data reply
                 // holding no data, 3: a data reply of its letter and slot byte alone (no
                 // length), 0: one of the three, drawn
  kRestart,      // DLE STX and `count` bytes (0: 16; none of them DLE) of a reply broken off,
                 // then the reply frame whole, as a reader that starts its reply again
  kStrayDle,     // `count` (0: two) lone DLEs inside the reply frame, each before a byte that
                 // is neither DLE, STX nor ETX: escaping gone wrong
};

struct FaultKindName {
  FaultKind kind;
  const char* name;   // as programs print it and take it
  const char* alias;  // an older spelling the simulator program still takes ("": none)
};

// Every kind, in the order of FaultKind.
inline constexpr FaultKindName kFaultKinds[] = {
    {FaultKind::kNak, "nak", ""},
    {FaultKind::kBadCheck, "bad-check", "badcheck"},
    {FaultKind::kNoise, "noise", ""},
    {FaultKind::kSplit, "split", ""},
    {FaultKind::kDelay, "late-reply", "delay"},
    {FaultKind::kSilence, "silence", ""},
    {FaultKind::kEndless, "no-dle-etx", "endless"},
    {FaultKind::kOversize, "oversize", ""},
    {FaultKind::kWrongLength, "wrong-length", "wronglength"},
    {FaultKind::kLongAtr, "long-atr", "longatr"},
    {FaultKind::kUnplug, "unplug-reply", "unplug"},
    {FaultKind::kLoseHead, "lost-head", "losehead"},
    {FaultKind::kShortReply, "short-reply", ""},
    {FaultKind::kBusySpell, "busy-spell", ""},
    {FaultKind::kOddReply, "odd-reply", ""},
    {FaultKind::kRestart, "restart", ""},
    {FaultKind::kStrayDle, "stray-dle", ""},
};
inline constexpr std::size_t kFaultKindCount = std::size(kFaultKinds);

constexpr bool FaultKindsInOrder() {
  for (std::size_t i = 0; i < kFaultKindCount; ++i)
    if (static_cast<std::size_t>(kFaultKinds[i].kind) != i) return false;
  return true;
}
static_assert(FaultKindsInOrder(), "kFaultKinds lists every FaultKind in its order");

constexpr const char* FaultName(FaultKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kFaultKindCount ? kFaultKinds[i].name : "?";
}
// The kind by its name or its older spelling.
std::optional<FaultKind> FaultKindNamed(std::string_view name);

struct Fault {
  FaultKind kind = FaultKind::kNak;
  vk::Nanos time = 0;
  std::size_t count = 0;
  int delta = 1;
  // kSplit: byte offsets of the reply frame where a new chunk starts. Empty
  // with `count` set: chunks of `count` bytes. Both empty: a cut after every
  // DLE of the frame (so also between DLE and STX, DLE and ETX).
  std::vector<std::size_t> cuts;
  int letter = -1;  // only the reply to this command letter (-1: any)
  int slot = -1;    // only commands for this slot byte (-1: any)
};

// One kind of fault committed at random: its chance on each reply and its
// parameters (the kind is the one it is kept for).
struct FaultRate {
  double probability = 0;  // 0: never
  Fault fault;
};

// Every fault the reader commits on its own, one rate per kind. Before each
// reply the reader draws one chance for each kind whose probability lies
// between 0 and 1 (none for 0, nor for 1: that always hits), in the order
// of the kinds, from its own seeded generator, and stops at the first that
// hits and whose letter and slot match the command.
struct FaultRates {
  std::array<FaultRate, kFaultKindCount> kinds;

  FaultRate& operator[](FaultKind kind) { return kinds[static_cast<std::size_t>(kind)]; }
  const FaultRate& operator[](FaultKind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
  // `fault` at `probability`, in place of what its kind had.
  FaultRates& Set(const Fault& fault, double probability) {
    (*this)[fault.kind] = FaultRate{probability, fault};
    return *this;
  }
};

}  // namespace sim
