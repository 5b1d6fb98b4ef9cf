// What one seed of the explorer draws: the readers, their firmware and
// cards, which fault families are on and how often, how long the environment
// and the clients go on; and what a shrunk replay keeps of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vk/system.h"

namespace vx7::explore {

using Bytes = std::vector<std::uint8_t>;
using vk::kMillisecond;
using vk::kSecond;
using vk::Nanos;

// What the environment and the clients may do; each seed switches a random
// subset of these on (swarm testing), so that rare combinations get runs
// where they are not drowned by every other fault.
enum Family : unsigned {
  kCards,      // cards inserted and removed at any moment
  kPlug,       // the reader unplugged and plugged back in (DSR)
  kStopStart,  // query-stop, stop, start
  kSurprise,   // surprise removal, then the reader enumerated again
  kSleep,      // system sleep and wake
  kResources,  // kernel resource requests fail by chance
  kCancel,     // clients cancel their requests
  kNak,        // simulated reader faults, each at its own rate
  kBadCheck,
  kNoise,
  kSplit,
  kLate,
  kSilence,
  kEndless,
  kOversize,
  kWrongLength,
  kLongAtr,
  kUnplugReply,
  kPortFail,   // the serial port fails a request
  kPortDelay,  // the serial port carries a request out late
  kGarble,     // the reader sends at a rate the port does not expect
  kLoseHead,   // a reply's head is lost on the line (drawn last: older seeds keep their scenarios)
  kFamilies
};

const char* FamilyName(unsigned f);

enum class CardKind { None, T0, T1, Dual, Memory };
const char* CardName(CardKind k);

struct ReaderPlan {
  std::string firmware;
  CardKind card = CardKind::None;
  bool sam = true;
};

struct Scenario {
  std::uint64_t seed = 1;
  int readers = 1;
  ReaderPlan reader[4];
  std::uint32_t families = 0;
  double rate[kFamilies] = {};
  int steps = 0;       // environment actions
  int operations = 0;  // per client
  bool samClient = true;
  int samIndex = 0;
};

// What a shrunk run keeps of its scenario.
struct Limits {
  int steps = 1 << 30;
  std::uint32_t families = ~0u;
};

Scenario Draw(std::uint64_t seed);
// One line: the readers, the fault families on, the steps.
std::string Describe(const Scenario& s, const Limits& l);

}  // namespace vx7::explore
