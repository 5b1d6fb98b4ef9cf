// What one seed of the explorer draws: the readers, their firmware and
// cards, which fault families are on and how often, how long the environment
// and the clients go on; and what a shrunk replay keeps of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "tools/rig/net_faults.h"
#include "vk/system.h"

namespace vx7::explore {

using Bytes = std::vector<std::uint8_t>;
using vk::kMillisecond;
using vk::kSecond;
using vk::Nanos;

// What the environment and the clients may do; each seed switches a random
// subset of these on (swarm testing), so that rare combinations get runs
// where they are not drowned by every other fault. The order is that of the
// bits of a --faults mask; the table in scenario.cpp says when each is drawn
// (families are only ever added at the end, and drawn after all others, so
// that every seed keeps its scenario).
enum Family : unsigned {
  kCards,      // cards inserted and removed at any moment
  kPlug,       // the reader unplugged and plugged back in (DSR)
  kStopStart,  // query-stop, stop, start
  kSurprise,   // surprise removal, then the reader enumerated again
  kSleep,      // system sleep and wake
  kResources,  // kernel resource requests fail by chance
  kCancel,     // clients cancel their requests
  kNak,        // simulated reader faults, each at its own rate (ReaderFault)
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
  kPreempt,    // threads preempted at the kernel's preemption points, as on a multiprocessor
  // The whole environment, as a real system goes through it (drawn after
  // everything above, so that older seeds keep their scenarios):
  kRemove,        // orderly query-remove, then remove or cancel-remove; back by enumeration
  kCancelStop,    // query-stop granted, then cancel-stop
  kHibernate,     // system hibernation (S4) and wake
  kSamDriver,     // vx7sam stopped and loaded again while readers exist
  kClosePending,  // a client closes its handle while a request of it is pending
  kFifthReader,   // a fifth reader enumerated while four exist
  // Then every kind of simulated reader fault after lost-head in the
  // simulator's table, each a family of its own at its own rate.
  kLaterReaderFaults
};
constexpr unsigned kFamilies =
    kLaterReaderFaults + unsigned(sim::kFaultKindCount) - (unsigned(sim::FaultKind::kLoseHead) + 1);
static_assert(kFamilies <= 64, "a --faults mask holds 64 families");

// A family's name: the environment's own, or the simulator's name of its
// reader fault.
const char* FamilyName(unsigned f);
// The family of that name (or a reader fault's older spelling); kFamilies
// when there is none.
unsigned FamilyNamed(std::string_view name);
// The simulated reader fault a family stands for, if it is one.
std::optional<sim::FaultKind> ReaderFault(unsigned f);
// Whether a family is a fault of the line (every reader fault, the serial
// port's failures and delays, garbling): a calm scenario has none of them.
bool LineFault(unsigned f);

enum class CardKind { None, T0, T1, Dual, Memory };
const char* CardName(CardKind k);

struct ReaderPlan {
  std::string firmware;
  CardKind card = CardKind::None;
  bool sam = true;
};

// Readers behind a network serial port: a server of the rig's in the same
// process (rig::NetServer) between the port's line and the simulated
// reader. Drawn apart from everything else, so that every seed without it
// keeps its scenario.
constexpr unsigned kNetFaults = unsigned(rig::NetFault::kCount);
struct NetworkPlan {
  unsigned readers = 0;      // bit i: reader i is behind a server of its own
  bool timed = true;         // the servers agree to timed data
  std::uint32_t faults = 0;  // the rig::NetFault bits the servers commit (only where the line may fail)
  double rate = 0;           // the chance, at each environment step, of a fault on each such reader
  Nanos latency = 0;         // the network's
};

struct Scenario {
  std::uint64_t seed = 1;
  int readers = 1;
  ReaderPlan reader[4];
  std::uint64_t families = 0;
  double rate[kFamilies] = {};
  int steps = 0;       // environment actions
  int operations = 0;  // per client
  bool samClient = true;
  int samIndex = 0;
  double misuse = 0.05;  // the share of each client's requests drawn at random
  // The card clients keep a presence request parked on their card slot all
  // the time, as a resource manager's card tracking does (drawn apart from
  // everything above).
  bool tracking = false;
  NetworkPlan network;
};

// What a shrunk run keeps of its scenario.
struct Limits {
  int steps = 1 << 30;
  std::uint64_t families = ~0ull;
  // With the preempt family: the chance that a thread switched away stays
  // off for a time slice (vk::Preemption::slice; --preempt-slice), or below
  // 0 for the family's own draw.
  double slice = -1;
};

Scenario Draw(std::uint64_t seed);
// The simulated reader faults of the `families` on, each at the scenario's
// rate with its parameters from the seed; `fromPowerOn`: only those of the
// reader's own firmware, which it has from power-on.
sim::FaultRates ReaderFaultRates(const Scenario& sc, std::uint64_t families, bool fromPowerOn);
// One line: the readers, the fault families on, the steps.
std::string Describe(const Scenario& s, const Limits& l);

}  // namespace vx7::explore
