// vx7 explore: seeded simulation of the whole stack under faults, with
// invariant checkers that only observe.
#pragma once

#include "tools/commands.h"

namespace vx7 {

void AddExploreCommand(Program& program);

}  // namespace vx7
