#include "tools/explore/scenario.h"

#include <algorithm>
#include <random>

namespace vx7::explore {

namespace {

// The families before the later reader faults, in the order of their bits:
// the environment's by name, the reader faults by their kind.
struct FamilyRow {
  const char* name;                      // the environment's families
  std::optional<sim::FaultKind> reader;  // the reader faults
};
constexpr FamilyRow Environment(const char* name) { return {name, std::nullopt}; }
constexpr FamilyRow Reader(sim::FaultKind kind) { return {nullptr, kind}; }
using K = sim::FaultKind;
constexpr FamilyRow kRows[kLaterReaderFaults] = {
    Environment("cards"),             // 0
    Environment("plug"),              // 1
    Environment("stop-start"),        // 2
    Environment("surprise-removal"),  // 3
    Environment("sleep"),             // 4
    Environment("resources"),         // 5
    Environment("cancel"),            // 6
    Reader(K::kNak),                  // 7
    Reader(K::kBadCheck),             // 8
    Reader(K::kNoise),                // 9
    Reader(K::kSplit),                // 10
    Reader(K::kDelay),                // 11
    Reader(K::kSilence),              // 12
    Reader(K::kEndless),              // 13
    Reader(K::kOversize),             // 14
    Reader(K::kWrongLength),          // 15
    Reader(K::kLongAtr),              // 16
    Reader(K::kUnplug),               // 17
    Environment("port-fail"),         // 18
    Environment("port-delay"),        // 19
    Environment("garble"),            // 20
    Reader(K::kLoseHead),             // 21
    Environment("preempt"),           // 22
    Environment("remove"),            // 23
    Environment("cancel-stop"),       // 24
    Environment("hibernate"),         // 25
    Environment("sam-driver"),        // 26
    Environment("close-pending"),     // 27
    Environment("fifth-reader"),      // 28
};
constexpr bool EveryRowFilled() {
  for (const FamilyRow& row : kRows)
    if (!row.name && !row.reader) return false;
  return true;
}
static_assert(EveryRowFilled(), "a row for every family before the later reader faults");
static_assert(kRows[kNak].reader == K::kNak && kRows[kUnplugReply].reader == K::kUnplug &&
                  kRows[kLoseHead].reader == K::kLoseHead,
              "the rows in the order of Family");

}  // namespace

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
  static const double rates[] = {0.003, 0.02, 0.08};
  for (unsigned f = 0; f < kLoseHead; ++f) {
    if (chance(f == kCards ? 0.8 : 0.35)) s.families |= 1u << f;
    s.rate[f] = rates[pick(3)];
  }
  s.steps = 4 + pick(30);
  s.operations = 4 + pick(24);
  s.samClient = !chance(0.2);
  s.samIndex = pick(s.readers);
  for (unsigned f = kLoseHead; f < kRemove; ++f) {
    if (chance(0.35)) s.families |= 1u << f;
    s.rate[f] = rates[pick(3)];
  }
  // A third of the scenarios keep the line calm, so that every request that
  // talks to the reader has one right outcome.
  const bool calm = chance(0.33);
  auto calmed = [](unsigned f) {
    return ReaderFault(f) || f == kPortFail || f == kPortDelay || f == kGarble || f == kLoseHead || f == kResources;
  };
  if (calm)
    for (unsigned f = 0; f < kFamilies; ++f)
      if (calmed(f)) s.families &= ~(1u << f);
  static const double misuses[] = {0.0, 0.03, 0.1, 0.25};
  s.misuse = misuses[pick(4)];
  for (unsigned f = kRemove; f <= kFifthReader; ++f) {
    if (chance(0.3)) s.families |= 1u << f;
    s.rate[f] = rates[pick(3)];
  }
  // The reader faults added later, each drawn after everything above.
  for (unsigned f = kLaterReaderFaults; f < kFamilies; ++f) {
    if (chance(0.5) && !(calm && calmed(f))) s.families |= 1u << f;
    s.rate[f] = rates[pick(3)];
  }
  return s;
}

std::string Describe(const Scenario& s, const Limits& l) {
  std::string text = std::to_string(s.readers) + " reader(s):";
  for (int i = 0; i < s.readers; ++i)
    text += std::string(" [fw ") + s.reader[i].firmware + ", card " + CardName(s.reader[i].card) +
            (s.reader[i].sam ? ", sam" : ", no sam") + "]";
  text += "; faults:";
  std::uint32_t on = s.families & l.families;
  if (!on) text += " none";
  for (unsigned f = 0; f < kFamilies; ++f)
    if (on & (1u << f)) text += std::string(" ") + FamilyName(f);
  text += "; " + std::to_string(std::min(s.steps, l.steps)) + " environment steps, " +
          std::to_string(std::min(s.operations, l.steps)) + " operations per client";
  return text;
}

}  // namespace vx7::explore
