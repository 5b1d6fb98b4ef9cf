#include "tools/explore/scenario.h"

#include <algorithm>
#include <random>

namespace vx7::explore {

namespace {

// When a family is drawn, in the order of the draws: families drawn later
// were added later, and every seed keeps its scenario only if each family
// keeps its place. Within one draw the families go in the order of their
// bits.
enum class Drawn {
  kFirst,         // before the environment's steps, the clients' operations and the SAM client
  kAfterClients,  // after them
  kLast,          // after the choice of a calm line and of the clients' misuse
  kLater,         // after all of those: the reader faults added since (a calm line has none)
};

// The families before the later reader faults, in the order of their bits:
// the environment's by name, the reader faults by their kind; when each is
// drawn, the chance that a scenario has it, and whether it is a fault of the
// line (a calm scenario has none; the model expects less while one may
// strike).
struct FamilyRow {
  const char* name;                      // the environment's families
  std::optional<sim::FaultKind> reader;  // the reader faults
  Drawn drawn;
  double chance;
  bool line;
};
constexpr FamilyRow Environment(const char* name, Drawn drawn, double chance, bool line = false) {
  return {name, std::nullopt, drawn, chance, line};
}
constexpr FamilyRow Reader(sim::FaultKind kind, Drawn drawn = Drawn::kFirst) {
  return {nullptr, kind, drawn, 0.35, true};
}
using K = sim::FaultKind;
using D = Drawn;
// clang-format off
constexpr FamilyRow kRows[kLaterReaderFaults] = {
    //          name or kind         drawn             chance  line (reader faults: 0.35, line)
    Environment("cards",             D::kFirst,        0.8),         // 0
    Environment("plug",              D::kFirst,        0.35),        // 1
    Environment("stop-start",        D::kFirst,        0.35),        // 2
    Environment("surprise-removal",  D::kFirst,        0.35),        // 3
    Environment("sleep",             D::kFirst,        0.35),        // 4
    Environment("resources",         D::kFirst,        0.35),        // 5
    Environment("cancel",            D::kFirst,        0.35),        // 6
    Reader(K::kNak),                                                 // 7
    Reader(K::kBadCheck),                                            // 8
    Reader(K::kNoise),                                               // 9
    Reader(K::kSplit),                                               // 10
    Reader(K::kDelay),                                               // 11
    Reader(K::kSilence),                                             // 12
    Reader(K::kEndless),                                             // 13
    Reader(K::kOversize),                                            // 14
    Reader(K::kWrongLength),                                         // 15
    Reader(K::kLongAtr),                                             // 16
    Reader(K::kUnplug),                                              // 17
    Environment("port-fail",         D::kFirst,        0.35,   true), // 18
    Environment("port-delay",        D::kFirst,        0.35,   true), // 19
    Environment("garble",            D::kFirst,        0.35,   true), // 20
    Reader(K::kLoseHead,             D::kAfterClients),              // 21
    Environment("preempt",           D::kAfterClients, 0.35),        // 22
    Environment("remove",            D::kLast,         0.3),         // 23
    Environment("cancel-stop",       D::kLast,         0.3),         // 24
    Environment("hibernate",         D::kLast,         0.3),         // 25
    Environment("sam-driver",        D::kLast,         0.3),         // 26
    Environment("close-pending",     D::kLast,         0.3),         // 27
    Environment("fifth-reader",      D::kLast,         0.3),         // 28
};
// clang-format on
// The reader faults after lost-head in the simulator's table: drawn after
// everything else, each in half the scenarios, each a fault of the line.
constexpr FamilyRow kLaterReaderFaultRow = {nullptr, std::nullopt, D::kLater, 0.5, true};
constexpr bool EveryRowFilled() {
  for (const FamilyRow& row : kRows)
    if (!row.name && !row.reader) return false;
  return true;
}
static_assert(EveryRowFilled(), "a row for every family before the later reader faults");
static_assert(kRows[kNak].reader == K::kNak && kRows[kUnplugReply].reader == K::kUnplug &&
                  kRows[kLoseHead].reader == K::kLoseHead,
              "the rows in the order of Family");

const FamilyRow& Row(unsigned f) { return f < kLaterReaderFaults ? kRows[f] : kLaterReaderFaultRow; }

}  // namespace

bool LineFault(unsigned f) { return f < kFamilies && Row(f).line; }

std::optional<sim::FaultKind> ReaderFault(unsigned f) {
  if (f < kLaterReaderFaults) return kRows[f].reader;
  if (f < kFamilies) return sim::FaultKind(unsigned(sim::FaultKind::kLoseHead) + 1 + (f - kLaterReaderFaults));
  return std::nullopt;
}

const char* FamilyName(unsigned f) {
  if (auto kind = ReaderFault(f)) return sim::FaultName(*kind);
  return f < kLaterReaderFaults ? kRows[f].name : "?";
}

unsigned FamilyNamed(std::string_view name) {
  std::optional<sim::FaultKind> kind = sim::FaultKindNamed(name);
  for (unsigned f = 0; f < kFamilies; ++f)
    if (name == FamilyName(f) || (kind && ReaderFault(f) == kind)) return f;
  return kFamilies;
}

const char* CardName(CardKind k) {
  switch (k) {
    case CardKind::None: return "none";
    case CardKind::T0: return "t0";
    case CardKind::T1: return "t1";
    case CardKind::Dual: return "dual";
    case CardKind::Memory: return "memory";
  }
  return "?";
}

// A fifth of the scenarios put some of their readers behind a network
// serial port; its server breaks only where the line may fail anyway.
static void DrawNetwork(Scenario* s) {
  std::mt19937_64 rng(s->seed * 0xD1B54A32D192ED03ull + 0x2217);
  if (rng() % 5 != 0) return;
  NetworkPlan& n = s->network;
  for (int i = 0; i < s->readers; ++i)
    if (rng() % 3) n.readers |= 1u << i;
  if (!n.readers) n.readers = 1u << (rng() % unsigned(s->readers));
  n.timed = rng() % 4 != 0;
  static const Nanos latencies[] = {50 * vk::kMicrosecond, 200 * vk::kMicrosecond, 2 * kMillisecond};
  n.latency = latencies[rng() % 3];
  std::uint32_t faults = std::uint32_t(rng()) & ((1u << kNetFaults) - 1);
  static const double rates[] = {0.05, 0.15, 0.4};
  n.rate = rates[rng() % 3];
  bool lineMayFail = false;
  for (unsigned f = 0; f < kFamilies; ++f) lineMayFail = lineMayFail || (LineFault(f) && (s->families >> f & 1));
  if (lineMayFail) n.faults = faults ? faults : 1u << (rng() % kNetFaults);
}

Scenario Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 0x5CE7A710);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Scenario s;
  s.seed = seed;
  s.readers = 1 + (chance(0.6) ? 0 : pick(4));
  // Older firmware (no card-type byte below 0004, one rate and the T=0
  // length fix below 0010) now and then, each side of every boundary.
  static const char* const firmware[] = {"0010", "0011", "0012", "0011", "0003", "0004", "000F"};
  for (int i = 0; i < 4; ++i) {
    s.reader[i].firmware = firmware[pick(7)];
    s.reader[i].card = CardKind(pick(5));
    s.reader[i].sam = !chance(0.1);
  }
  // The families of one draw, each on by its chance, and at a rate.
  auto families = [&](Drawn drawn) {
    static const double rates[] = {0.003, 0.02, 0.08};
    for (unsigned f = 0; f < kFamilies; ++f) {
      if (Row(f).drawn != drawn) continue;
      if (chance(Row(f).chance)) s.families |= 1ull << f;
      s.rate[f] = rates[pick(3)];
    }
  };
  families(Drawn::kFirst);
  s.steps = 4 + pick(30);
  s.operations = 4 + pick(24);
  s.samClient = !chance(0.2);
  s.samIndex = pick(s.readers);
  families(Drawn::kAfterClients);
  // A third of the scenarios keep the line calm, so that every request that
  // talks to the reader has one right outcome.
  const bool calm = chance(0.33);
  auto calmed = [&] {
    for (unsigned f = 0; f < kFamilies; ++f)
      if (LineFault(f) || f == kResources) s.families &= ~(1ull << f);
  };
  if (calm) calmed();
  static const double misuses[] = {0.0, 0.03, 0.1, 0.25};
  s.misuse = misuses[pick(4)];
  families(Drawn::kLast);
  families(Drawn::kLater);
  if (calm) calmed();
  // From a generator of its own, so that every other draw stays as it was.
  s.tracking = std::mt19937_64(seed * 0xA24BAED4963EE407ull + 0x7AC)() % 2 == 0;
  DrawNetwork(&s);
  return s;
}

std::string Describe(const Scenario& s, const Limits& l) {
  std::string text = std::to_string(s.readers) + " reader(s):";
  for (int i = 0; i < s.readers; ++i)
    text += std::string(" [fw ") + s.reader[i].firmware + ", card " + CardName(s.reader[i].card) +
            (s.reader[i].sam ? ", sam" : ", no sam") + "]";
  text += "; faults:";
  std::uint64_t on = s.families & l.families;
  if (!on) text += " none";
  for (unsigned f = 0; f < kFamilies; ++f)
    if (on & (1ull << f)) text += std::string(" ") + FamilyName(f);
  if (s.tracking) text += "; card tracking on every card slot";
  if (s.network.readers) {
    text += "; network serial port for reader(s)";
    for (int i = 0; i < s.readers; ++i)
      if (s.network.readers >> i & 1) text += " " + std::to_string(i);
    text += s.network.timed ? " (timed data)" : " (plain)";
    if (s.network.faults) {
      text += ", server faults:";
      for (unsigned f = 0; f < kNetFaults; ++f)
        if (s.network.faults >> f & 1) text += std::string(" ") + rig::NetFaultName(rig::NetFault(f));
    }
  }
  text += "; " + std::to_string(std::min(s.steps, l.steps)) + " environment steps, " +
          std::to_string(std::min(s.operations, l.steps)) + " operations per client";
  return text;
}

}  // namespace vx7::explore
