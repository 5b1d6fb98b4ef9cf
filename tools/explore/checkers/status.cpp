// status: every status a caller gets is a defined one: a request's, and
// what the Plug and Play and power managers hand the environment. The
// reader's internal exchange codes must never come out.
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class StatusChecker : public Checker {
 public:
  StatusChecker() : Checker("status") {}

  void EnvironmentAnswered(const std::string& what, NTSTATUS status) override {
    // A query refused because the device is in use is the manager's
    // ordinary answer.
    if (what.rfind("query", 0) == 0 && status == STATUS_DEVICE_BUSY) return;
    if (!DefinedStatus(status)) Fail(what + " returned " + vk::StatusText(status));
  }

  void PendingEnded(const std::string& what, NTSTATUS status) override {
    if (!DefinedStatus(status)) Fail(what + ": completed with " + vk::StatusText(status));
  }

  void RequestEnded(const Tracked& t) override {
    const auto& r = *t.request;
    if (!DefinedStatus(r.status)) Fail(t.what + " completed with " + vk::StatusText(r.status));
  }
};

}  // namespace

std::unique_ptr<Checker> MakeStatusChecker() { return std::make_unique<StatusChecker>(); }

}  // namespace vx7::explore
