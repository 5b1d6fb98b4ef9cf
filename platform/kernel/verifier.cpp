// The verifier: rule reports and the end-of-life checks.
#include <cstdio>

#include "kernel.h"

namespace vk {

const char* RuleName(Rule rule) {
  switch (rule) {
    case Rule::WaitAtDispatchLevel: return "WAIT_AT_DISPATCH_LEVEL";
    case Rule::PagedCodeAtDispatchLevel: return "PAGED_CODE_AT_DISPATCH_LEVEL";
    case Rule::InitCodeAfterLoad: return "INIT_CODE_AFTER_LOAD";
    case Rule::IrpCompletedTwice: return "IRP_COMPLETED_TWICE";
    case Rule::IrpCompletedWithCancelRoutine: return "IRP_COMPLETED_WITH_CANCEL_ROUTINE";
    case Rule::IrpCompletedWithSpinLockHeld: return "IRP_COMPLETED_WITH_SPIN_LOCK_HELD";
    case Rule::IrpCompletedWithPendingStatus: return "IRP_COMPLETED_WITH_PENDING_STATUS";
    case Rule::IrpFreedWhileOwned: return "IRP_FREED_WHILE_OWNED";
    case Rule::IrpFreedTwice: return "IRP_FREED_TWICE";
    case Rule::IrpNotCompletedAtTeardown: return "IRP_NOT_COMPLETED_AT_TEARDOWN";
    case Rule::IrpStackOverflow: return "IRP_STACK_OVERFLOW";
    case Rule::PendingNotMarked: return "PENDING_NOT_MARKED";
    case Rule::DispatchIrqlChanged: return "DISPATCH_IRQL_CHANGED";
    case Rule::SpinLockReleasedAtWrongIrql: return "SPIN_LOCK_RELEASED_AT_WRONG_IRQL";
    case Rule::SpinLockNotHeld: return "SPIN_LOCK_NOT_HELD";
    case Rule::SpinLockRecursion: return "SPIN_LOCK_RECURSION";
    case Rule::SpinLockAcquiredAboveDispatch: return "SPIN_LOCK_WRONG_IRQL";
    case Rule::LockOrder: return "LOCK_ORDER";
    case Rule::PoolLeak: return "POOL_LEAK";
    case Rule::PoolDoubleFree: return "POOL_DOUBLE_FREE";
    case Rule::PagedPoolAtDispatchLevel: return "PAGED_POOL_AT_DISPATCH_LEVEL";
    case Rule::TimerFreedWhileSet: return "TIMER_FREED_WHILE_SET";
    case Rule::DpcFreedWhileQueued: return "DPC_FREED_WHILE_QUEUED";
    case Rule::WorkItemFreedWhileQueued: return "WORK_ITEM_FREED_WHILE_QUEUED";
    case Rule::WorkItemLeak: return "WORK_ITEM_LEAK";
    case Rule::PowerIrpStartNext: return "POWER_IRP_START_NEXT";
    case Rule::DeviceDeletedWhileAttached: return "DEVICE_DELETED_WHILE_ATTACHED";
    case Rule::Deadlock: return "DEADLOCK";
    case Rule::IrpCompletedWithUndefinedStatus: return "IRP_COMPLETED_WITH_UNDEFINED_STATUS";
    case Rule::PendingNotPropagated: return "PENDING_NOT_PROPAGATED";
    case Rule::CompletionNestedTooDeep: return "COMPLETION_NESTED_TOO_DEEP";
    case Rule::RecordFreedWhileInUse: return "RECORD_FREED_WHILE_IN_USE";
    case Rule::LibraryRecordExitedWhileInUse: return "LIBRARY_RECORD_EXITED_WHILE_IN_USE";
  }
  return "UNKNOWN_RULE";
}

void Verifier::Report(Rule rule, std::string message) {
  Nanos now = kernel_.scheduler.now();
  if (kernel_.options.echoViolations)
    std::fprintf(stderr, "VERIFIER %s: %s (at %.6f s)\n", RuleName(rule), message.c_str(), double(now) / 1e9);
  violations.push_back({rule, std::move(message), now});
}

void Verifier::CheckRecordsFreed(const void* begin, const void* end, const char* how) {
  for (auto& [record, use] : recordsInUse_) {
    if (use.count > 0 && record >= begin && record < end)
      Report(Rule::RecordFreedWhileInUse, std::string(how) + " while a request is inside " + use.what);
  }
}

void Verifier::RecordInUse(const void* record, const char* what) {
  auto& use = recordsInUse_[record];
  use.count++;
  use.what = what;
}

void Verifier::RecordDone(const void* record) {
  auto it = recordsInUse_.find(record);
  if (it != recordsInUse_.end() && --it->second.count <= 0) recordsInUse_.erase(it);
}

bool Verifier::InUse(const void* record) const {
  auto it = recordsInUse_.find(record);
  return it != recordsInUse_.end() && it->second.count > 0;
}

void Verifier::LockAcquired(PKSPIN_LOCK lock, bool isCancelLock) {
  Context* ctx = kernel_.scheduler.current();
  for (PKSPIN_LOCK held : ctx->heldLocks) {
    if (held == lock) continue;
    if (isCancelLock) {
      Report(Rule::LockOrder, "the cancel spin lock was taken while another spin lock was held; it must come first");
    } else if (lockOrder_.count({lock, held})) {
      Report(Rule::LockOrder, "two spin locks were taken in both orders");
    }
    lockOrder_.insert({held, lock});
  }
  ctx->heldLocks.push_back(lock);
}

void Verifier::LockReleased(PKSPIN_LOCK lock) {
  Context* ctx = kernel_.scheduler.current();
  for (auto it = ctx->heldLocks.rbegin(); it != ctx->heldLocks.rend(); ++it) {
    if (*it == lock) {
      ctx->heldLocks.erase(std::next(it).base());
      return;
    }
  }
}

void Verifier::ForgetLock(PKSPIN_LOCK lock) {
  for (auto it = lockOrder_.begin(); it != lockOrder_.end();) {
    if (it->first == lock || it->second == lock) it = lockOrder_.erase(it);
    else ++it;
  }
}

void Verifier::ForgetLocksIn(const void* begin, const void* end) {
  auto inside = [&](const void* q) { return q >= begin && q < end; };
  for (auto it = lockOrder_.begin(); it != lockOrder_.end();) {
    if (inside(it->first) || inside(it->second)) it = lockOrder_.erase(it);
    else ++it;
  }
}

void NoteRecordInUse(const void* record, const char* what) {
  if (record) Kernel::Get().verifier.RecordInUse(record, what);
}

void NoteRecordDone(const void* record) {
  if (record) Kernel::Get().verifier.RecordDone(record);
}

bool RecordInUse(const void* record) { return Kernel::Get().verifier.InUse(record); }

void ReportRule(Rule rule, const std::string& message) { Kernel::Get().verifier.Report(rule, message); }

void Verifier::TeardownChecks() {
  if (teardownChecked_) return;
  teardownChecked_ = true;
  kernel_.io.irps.ForEachLive([this](PIRP, IrpInfo& info) {
    if (!info.dispatchStack.empty())
      Report(Rule::IrpNotCompletedAtTeardown, std::string("a request (") + info.origin + ") is still held by a driver");
  });
  std::map<ULONG, std::pair<std::uint64_t, std::uint64_t>> leaks;
  kernel_.pool.ForEachLive([&](const void*, const PoolBlock& block) {
    auto& entry = leaks[block.tag];
    entry.first += 1;
    entry.second += block.size;
  });
  for (auto& [tag, entry] : leaks)
    Report(Rule::PoolLeak, std::to_string(entry.first) + " block(s), " + std::to_string(entry.second) +
                               " byte(s) of pool with tag '" + TagText(tag) + "' never freed");
}

}  // namespace vk
