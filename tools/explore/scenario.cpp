#include "tools/explore/scenario.h"

#include <algorithm>
#include <random>

namespace vx7::explore {

const char* FamilyName(unsigned f) {
  static const char* const names[kFamilies] = {"cards",     "plug",         "stop-start", "surprise-removal",
                                               "sleep",     "resources",    "cancel",     "nak",
                                               "bad-check", "noise",        "split",      "late-reply",
                                               "silence",   "no-dle-etx",   "oversize",   "wrong-length",
                                               "long-atr",  "unplug-reply", "port-fail",  "port-delay",
                                               "garble",    "lost-head"};
  return f < kFamilies ? names[f] : "?";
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
  static const char* const firmware[] = {"0010", "0011", "0012"};
  for (int i = 0; i < 4; ++i) {
    s.reader[i].firmware = firmware[pick(3)];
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
  for (unsigned f = kLoseHead; f < kFamilies; ++f) {
    if (chance(0.35)) s.families |= 1u << f;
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
