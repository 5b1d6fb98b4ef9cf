// The verifier: rule reports and the end-of-life checks.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>

#include "kernel.h"

namespace vk {

// Maps each rule to the upper-case name used in reports. The names mostly follow the enumerators,
// but SpinLockAcquiredAboveDispatch prints as SPIN_LOCK_WRONG_IRQL.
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
    case Rule::CallIntoDeletedDevice: return "CALL_INTO_DELETED_DEVICE";
    case Rule::CallIntoUnloadedDriver: return "CALL_INTO_UNLOADED_DRIVER";
    case Rule::SmartcardStatusNeitherSuccessNorFailure: return "SMARTCARD_STATUS_NEITHER_SUCCESS_NOR_FAILURE";
    case Rule::IrpUsedAfterFree: return "IRP_USED_AFTER_FREE";
    case Rule::DeviceReferenceLeaked: return "DEVICE_REFERENCE_LEAKED";
    case Rule::AssertionFailed: return "ASSERTION_FAILED";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "UNKNOWN_RULE";
}

// The time comes from the scheduler's clock in nanoseconds and is printed in seconds, so
// 1500000000 prints as 1.500000 s. The violation is kept whether or not it is echoed.
void Verifier::Report(Rule rule, std::string message) {
  Nanos now = kernel_.scheduler.now();
  if (kernel_.options.echoViolations)
    std::fprintf(stderr, "VERIFIER %s: %s (at %.6f s)\n", RuleName(rule), message.c_str(), double(now) / 1e9);
  violations.push_back({rule, std::move(message), now});
}

// ------------------------------------------------------------ calls into drivers that are gone

namespace {
// The address range of a mapped module's loaded segments.
struct RangeSearch {
  std::uintptr_t base = 0;
  std::uintptr_t begin = 0, end = 0;
};

// Callback for dl_iterate_phdr. It matches the module whose load bias equals the searched base and
// spans all its PT_LOAD segments, from the lowest start to the highest end. Example: base 0x7f0000
// with segments (vaddr 0, memsz 0x1000) and (vaddr 0x2000, memsz 0x500) gives [0x7f0000,
// 0x7f2500). Returning 1 stops the iteration and becomes dl_iterate_phdr's result; returning 0
// moves on to the next object.
int FindRange(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<RangeSearch*>(data);
  if (info->dlpi_addr != search->base) return 0;
  std::uintptr_t begin = UINTPTR_MAX, end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    begin = std::min<std::uintptr_t>(begin, info->dlpi_addr + ph.p_vaddr);
    end = std::max<std::uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  // An object without a loadable segment is not taken as the match, so the search goes on.
  if (end == 0) return 0;
  search->begin = begin;
  search->end = end;
  return 1;
}

// `module` is a dlopen handle; its link map's l_addr is the load bias that FindRange matches.
// Returns false for a null handle, a failed dlinfo, or when no loaded object matches.
bool ModuleRangeOf(void* module, std::uintptr_t* begin, std::uintptr_t* end) {
  link_map* map = nullptr;
  if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
  RangeSearch search;
  search.base = map->l_addr;
  if (!dl_iterate_phdr(FindRange, &search)) return false;
  *begin = search.begin;
  *end = search.end;
  return true;
}

// Bounds freedDevices_; once the cap is passed, the oldest entry is dropped first.
constexpr size_t kFreedDevicesKept = 256;
}  // namespace

// Must run while the module is still mapped, because its range is read from the live mapping. If
// no range is found, nothing is recorded and calls into it go unchecked.
void Verifier::ModuleUnloading(void* module, const std::wstring& driverName) {
  ModuleRange range;
  if (!ModuleRangeOf(module, &range.begin, &range.end)) return;
  range.driver = Narrow(driverName);
  unloadedModules_.push_back(std::move(range));
}

// A newly mapped module may reuse addresses of an unloaded one. Any recorded range that overlaps
// the new one, both taken as half-open intervals, is dropped so that calls into the new code are
// not reported.
void Verifier::ModuleLoaded(void* module) {
  std::uintptr_t begin = 0, end = 0;
  if (!ModuleRangeOf(module, &begin, &end)) return;
  std::erase_if(unloadedModules_, [&](const ModuleRange& r) { return r.begin < end && begin < r.end; });
}

// A device address freed again replaces its older entry, so each address keeps only its latest
// name. It also sets devicesDeleted_, which makes MayCall look devices up from then on.
void Verifier::DeviceFreed(PDEVICE_OBJECT device, const std::wstring& name) {
  devicesDeleted_ = true;
  std::erase_if(freedDevices_, [&](const auto& entry) { return entry.first == device; });
  freedDevices_.emplace_back(device, name.empty() ? std::string("an unnamed device") : Narrow(name));
  if (freedDevices_.size() > kFreedDevicesKept) freedDevices_.pop_front();
}

// Names the routine by its symbol, demangled with the parameter list cut off, for example
// "completion routine drv::OnDone". Without a symbol only `what` is returned. When demangling
// fails, as for a plain C name, the raw symbol is kept.
std::string Verifier::Described(const void* routine, const char* what) const {
  Dl_info info{};
  if (!routine || !dladdr(routine, &info) || !info.dli_sname) return what;
  std::string name = info.dli_sname;
  int status = 0;
  if (char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status)) {
    name = plain;
    std::free(plain);
    name = name.substr(0, name.find('('));
  }
  return std::string(what) + " " + name;
}

// The unloaded-module test comes first and applies whether or not a device is given. The offset is
// printed in hex, so a routine 0x1a40 past the module's start reads "at offset 0x1a40".
bool Verifier::MayCallChecked(const void* routine, PDEVICE_OBJECT device, const char* what, PIRP irp) {
  auto address = reinterpret_cast<std::uintptr_t>(routine);
  for (const ModuleRange& r : unloadedModules_) {
    if (address >= r.begin && address < r.end) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "%#zx", size_t(address - r.begin));
      Report(Rule::CallIntoUnloadedDriver, std::string(what) + " at offset " + offset + " of " + r.driver +
                                               ", which has been unloaded, was to be called; it was not");
      return false;
    }
  }
  if (!device || !devicesDeleted_) return true;
  // The stack location is read only when one is current, that is, when CurrentLocation has not run
  // past StackCount. A removal request is let through even for a deleted device.
  if (irp && irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION own = irp->Tail.Overlay.CurrentStackLocation;
    if (own->MajorFunction == IRP_MJ_PNP && own->MinorFunction == IRP_MN_REMOVE_DEVICE) return true;
  }
  // A device the I/O manager still tracks is deleted but still referenced, so its memory is still
  // there.
  auto it = kernel_.io.devices.find(device);
  if (it != kernel_.io.devices.end()) {
    if (!it->second.deleted) return true;
    std::string name = it->second.name.empty() ? "an unnamed device" : Narrow(it->second.name);
    Report(Rule::CallIntoDeletedDevice, Described(routine, what) + " was called for " + name + ", already deleted");
    return true;  // the device object lives on while referenced
  }
  // An untracked device is refused only when it is among the recently freed ones. A device that
  // dropped out of the capped list, or that was never seen, is called.
  for (const auto& [freed, name] : freedDevices_) {
    if (freed != device) continue;
    Report(Rule::CallIntoDeletedDevice,
           Described(routine, what) + " was to be called for " + name + ", deleted and freed; it was not");
    return false;
  }
  return true;
}

// The context is taken as a device only when it is a tracked device already marked deleted;
// otherwise only the module ranges are checked. It goes through MayCall, so the fast path still
// applies.
bool Verifier::MayCallDeferred(const void* routine, const void* context, const char* what) {
  auto it = kernel_.io.devices.find(static_cast<PDEVICE_OBJECT>(const_cast<void*>(context)));
  bool deletedDevice = it != kernel_.io.devices.end() && it->second.deleted;
  return MayCall(routine, deletedDevice ? it->first : nullptr, what);
}

// Reports each in-use record inside [begin, end) once, without removing its entry.
void Verifier::CheckRecordsFreed(const void* begin, const void* end, const char* how) {
  for (auto& [record, use] : recordsInUse_) {
    if (use.count > 0 && record >= begin && record < end)
      Report(Rule::RecordFreedWhileInUse, std::string(how) + " while a request is inside " + use.what);
  }
}

// Uses nest: two RecordInUse calls need two RecordDone calls before the record counts as free.
// `what` holds the latest label.
void Verifier::RecordInUse(const void* record, const char* what) {
  auto& use = recordsInUse_[record];
  use.count++;
  use.what = what;
}

// A record that is not tracked is ignored; the entry is erased once its count reaches zero.
void Verifier::RecordDone(const void* record) {
  auto it = recordsInUse_.find(record);
  if (it != recordsInUse_.end() && --it->second.count <= 0) recordsInUse_.erase(it);
}

bool Verifier::InUse(const void* record) const {
  auto it = recordsInUse_.find(record);
  return it != recordsInUse_.end() && it->second.count > 0;
}

// For every other lock the current context holds, the pair (held, lock) is recorded. Seeing the
// reverse pair means the two locks were taken in both orders. Example: taking A then B records (A,
// B); later, holding B and taking A finds (A, B) and reports it. The cancel lock is reported
// whenever any other lock is held. A lock that is already held is skipped in the loop but is
// pushed again.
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

// Removes the most recent entry for the lock, so locks may be released out of order; a lock that
// is not held is ignored. std::next(it).base() is the forward iterator to the same element that
// `it` points at.
void Verifier::LockReleased(PKSPIN_LOCK lock) {
  Context* ctx = kernel_.scheduler.current();
  for (auto it = ctx->heldLocks.rbegin(); it != ctx->heldLocks.rend(); ++it) {
    if (*it == lock) {
      ctx->heldLocks.erase(std::next(it).base());
      return;
    }
  }
}

// Drops every pair that involves the lock, so a new lock at the same address starts with no order
// history.
void Verifier::ForgetLock(PKSPIN_LOCK lock) {
  for (auto it = lockOrder_.begin(); it != lockOrder_.end();) {
    if (it->first == lock || it->second == lock) it = lockOrder_.erase(it);
    else ++it;
  }
}

// The same for every lock whose address lies in the freed range [begin, end).
void Verifier::ForgetLocksIn(const void* begin, const void* end) {
  auto inside = [&](const void* q) { return q >= begin && q < end; };
  for (auto it = lockOrder_.begin(); it != lockOrder_.end();) {
    if (inside(it->first) || inside(it->second)) it = lockOrder_.erase(it);
    else ++it;
  }
}

// These free functions route to the single kernel's verifier; a null record is ignored.
void NoteRecordInUse(const void* record, const char* what) {
  if (record) Kernel::Get().verifier.RecordInUse(record, what);
}

void NoteRecordDone(const void* record) {
  if (record) Kernel::Get().verifier.RecordDone(record);
}

bool RecordInUse(const void* record) { return Kernel::Get().verifier.InUse(record); }

void ReportRule(Rule rule, const std::string& message) { Kernel::Get().verifier.Report(rule, message); }

// The flag makes repeated calls do nothing after the first.
void Verifier::TeardownChecks() {
  if (teardownChecked_) return;
  teardownChecked_ = true;
  // A request whose dispatch stack is not empty is still inside a driver's dispatch routine.
  kernel_.io.irps.ForEachLive([this](PIRP, IrpInfo& info) {
    if (!info.dispatchStack.empty())
      Report(Rule::IrpNotCompletedAtTeardown, std::string("a request (") + info.origin + ") is still held by a driver");
  });
  // Live pool blocks are counted and summed per tag, and std::map reports them in tag order.
  // Example: two blocks of 16 and 48 bytes with one tag give "2 block(s), 64 byte(s)".
  std::map<ULONG, std::pair<std::uint64_t, std::uint64_t>> leaks;
  kernel_.pool.ForEachLive([&](const void*, const PoolBlock& block) {
    auto& entry = leaks[block.tag];
    entry.first += 1;
    entry.second += block.size;
  });
  for (auto& [tag, entry] : leaks)
    Report(Rule::PoolLeak, std::to_string(entry.first) + " block(s), " + std::to_string(entry.second) +
                               " byte(s) of pool with tag '" + TagText(tag) + "' never freed");
  // A device deleted by its driver is freed when its last reference goes: one
  // still here holds a reference that was taken (ObReferenceObject,
  // IoGetDeviceObjectPointer) and never given back.
  for (auto& [device, info] : kernel_.io.devices)
    if (info.deleted)
      Report(Rule::DeviceReferenceLeaked, "device " + Narrow(info.name.empty() ? L"(unnamed)" : info.name) +
                                              " was deleted but " + std::to_string(device->ReferenceCount) +
                                              " reference(s) to it were never released");
}

}  // namespace vk
