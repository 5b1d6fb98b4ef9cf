// verifier: every rule the emulated kernel's verifier saw broken during the
// run or at its teardown, at the time it saw it.
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class VerifierChecker : public Checker {
 public:
  VerifierChecker() : Checker("verifier") {}

  void TornDown() override {
    for (auto& v : stack().System().Violations()) Fail(std::string(vk::RuleName(v.rule)) + ": " + v.message, v.time);
  }
};

}  // namespace

std::unique_ptr<Checker> MakeVerifierChecker() { return std::make_unique<VerifierChecker>(); }

}  // namespace vx7::explore
