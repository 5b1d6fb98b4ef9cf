// The shrinking of a failing seed, and the command that replays it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/explore/scenario.h"

namespace vx7::explore {

// The first checker that fails in a run of `seed` under `limits` (empty
// when none does); the command runs each try in a process of its own.
using FirstFailure = std::function<std::string(std::uint64_t seed, const Limits& limits)>;

// A shorter run that fails the same checker: fewer steps first, then fault
// families switched off one at a time.
Limits Shrink(std::uint64_t seed, const Limits& start, const std::string& checker, const FirstFailure& firstFailure);

// "vx7 explore --seed N ..." with what `limits` keeps and the driver modules
// that replaced the built ones.
std::string ReplayCommand(std::uint64_t seed, const Limits& limits);

}  // namespace vx7::explore
