// leftover: what the kernel still holds when it should hold nothing: at
// rest (a timer still set, a DPC or work item still queued would run into a
// driver with nothing to do), after the readers' removal (a thread still
// inside a driver is stuck there) and after the drivers' unload.
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class LeftoverChecker : public Checker {
 public:
  LeftoverChecker() : Checker("leftover") {}

  void AtRest() override {
    for (auto& left : stack().Left().Left(false, {})) Fail("at rest: " + left);
  }

  void ReadersRemoved(const std::vector<std::string>& stuck) override {
    for (auto& left : stuck) Fail("after removal: " + left);
  }

  void TornDown() override {
    for (auto& left : stack().Left().Left(true, {"system worker"})) Fail("after teardown: " + left);
  }
};

}  // namespace

std::unique_ptr<Checker> MakeLeftoverChecker() { return std::make_unique<LeftoverChecker>(); }

}  // namespace vx7::explore
