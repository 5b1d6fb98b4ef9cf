/*
 * Narrows a failing seed to Limits that still fail the same checker, and builds the command that
 * replays them. Shrink keeps a trial only when firstFailure reports that exact checker name.
 */
#include "tools/explore/shrink.h"

#include <algorithm>
#include <cstdio>

#include "tools/explore/run.h"

namespace vx7::explore {

Limits Shrink(std::uint64_t seed, const Limits& start, const std::string& checker, const FirstFailure& firstFailure) {
  Scenario s = Draw(seed);
  Limits best = start;
  auto fails = [&](const Limits& l) { return firstFailure(seed, l) == checker; };
  int steps = std::max(s.steps, s.operations);
  // Step caps 1, 2, 4, ... below the longer of the two counts; the first cap that fails wins. With
  // 20 steps and 10 operations: 1, 2, 4, 8, 16. If none fails, the start's cap stays.
  for (int n = 1; n < steps; n *= 2) {
    Limits l = best;
    l.steps = n;
    if (fails(l)) {
      best = l;
      break;
    }
  }
  // One greedy pass: a family that is not needed stays off for every later try.
  for (unsigned f = 0; f < kFamilies; ++f) {
    if (!(s.families & best.families & (1ull << f))) continue;
    Limits l = best;
    l.families &= ~(1ull << f);
    if (fails(l)) best = l;
  }
  return best;
}

std::string ReplayCommand(std::uint64_t seed, const Limits& l) {
  std::string command = "vx7 explore --seed " + std::to_string(seed);
  if (l.steps != Limits{}.steps) command += " --steps " + std::to_string(l.steps);
  if (l.families != Limits{}.families) {
    char hex[24];
    // Clears bits at and above kFamilies, so the mask names only real families.
    std::uint64_t all = kFamilies < 64 ? (1ull << kFamilies) - 1 : ~0ull;
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(l.families & all));
    command += std::string(" --faults 0x") + hex;
  }
  if (l.slice >= 0) command += " --preempt-slice " + std::to_string(l.slice);
  if (DriverReplaced()) command += " --driver " + Drivers().reader;
  if (SamDriverReplaced()) command += " --sam-driver " + Drivers().sam;
  return command + " --log";
}

}  // namespace vx7::explore
