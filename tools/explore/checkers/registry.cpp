// The explorer's checkers, one per file beside this one. Within each hook
// they are told in this order, which is the order of their failures: the
// leftovers, the verifier's reports and the pool come first at the
// teardown; a request's status comes before its time, its data, its
// repetitions and the model's judgement; the liveness checker's verdict on
// the time to recover comes last.
#include "tools/explore/checker.h"

namespace vx7::explore {

std::unique_ptr<Checker> MakeLeftoverChecker();
std::unique_ptr<Checker> MakeVerifierChecker();
std::unique_ptr<Checker> MakePoolChecker();
std::unique_ptr<Checker> MakeStatusChecker();
std::unique_ptr<Checker> MakeCompletionChecker();
std::unique_ptr<Checker> MakeTransmitChecker();
std::unique_ptr<Checker> MakeAtMostOnceChecker();
std::unique_ptr<Checker> MakeModelChecker();
std::unique_ptr<Checker> MakeLivenessChecker();

std::vector<std::unique_ptr<Checker>> MakeCheckers() {
  std::vector<std::unique_ptr<Checker>> checkers;
  for (auto make : {MakeLeftoverChecker, MakeVerifierChecker, MakePoolChecker, MakeStatusChecker, MakeCompletionChecker,
                    MakeTransmitChecker, MakeAtMostOnceChecker, MakeModelChecker, MakeLivenessChecker})
    checkers.push_back(make());
  return checkers;
}

}  // namespace vx7::explore
