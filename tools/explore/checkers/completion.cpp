// completion: every request ends, and one that nothing holds up (the device
// started, awake and plugged) within kRequestBound; the run never stalls.
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class CompletionChecker : public Checker {
 public:
  CompletionChecker() : Checker("completion") {}

  void RequestEnded(const Tracked& t) override {
    if (t.bounded && stack().Now() - t.start > kRequestBound)
      Fail(t.what + " took " + std::to_string((stack().Now() - t.start) / kSecond) + " s");
  }

  void PendingOverdue(const std::string& what) override { Fail(what); }

  void Stalled(Stall how, const std::string& action) override {
    switch (how) {
      case Stall::kEveryThreadBlocked: {
        // The threads still inside the drivers can never be taken out safely.
        std::string blocked;
        for (auto& t : stack().Requests())
          if (!t.request->done) blocked += (blocked.empty() ? "" : ", ") + t.what;
        Fail("every thread blocked" + (blocked.empty() ? std::string() : " (waiting: " + blocked + ")"));
        break;
      }
      case Stall::kEnvironment: Fail("environment: " + action + " never returned"); break;
      case Stall::kClients: NeverCompleted(); break;
    }
  }

  void TornDown() override { NeverCompleted(); }

 private:
  void NeverCompleted() {
    for (auto& t : stack().Requests())
      if (!t.request->done) Fail(t.what + " never completed");
  }
};

}  // namespace

std::unique_ptr<Checker> MakeCompletionChecker() { return std::make_unique<CompletionChecker>(); }

}  // namespace vx7::explore
