// Inner workings of the emulated kernel. Not seen by drivers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "io_manager.h"
#include "irp_pool.h"
#include "platform/nt.h"
#include "pool.h"
#include "scheduler.h"
#include "verifier.h"
#include "vk/faults.h"
#include "vk/system.h"

namespace vk {

class SerialPort;

// The fault plan's state: asked once by every call that can run out of a
// resource (faults.cpp).
struct FaultInjector {
  FaultPlan plan;
  FaultCounts counts;
  std::uint64_t matched = 0;  // calls the countdown has seen
  std::mt19937_64 rng{1};
  std::mt19937_64 laterRng{1};  // for the sites from kFirstLaterFaultSite on
  bool active = false;          // the plan can make a call fail at all
  void Set(const FaultPlan& plan);
  bool Decide(FaultSite site, ULONG tag = 0) {
    counts.calls[unsigned(site)]++;
    return active && DecideByPlan(site, tag);
  }

 private:
  bool DecideByPlan(FaultSite site, ULONG tag);
};

class Kernel {
 public:
  explicit Kernel(System& system, const System::Options& options);
  ~Kernel();

  static Kernel& Get() {
    if (!current_) [[unlikely]]
      NoSystem();
    return *current_;
  }
  static Kernel* TryGet() { return current_; }
  // The booted system's. Hidden: the library's own calls read it directly,
  // not through the symbol table.
  [[gnu::visibility("hidden")]] static Kernel* current_;
  [[noreturn]] static void NoSystem();
  // The processor shared by the systems that share it
  // (Options::shareProcessor): Hold waits for it and makes this kernel the
  // current one; Release gives it up. Nothing for a system that runs alone.
  void HoldProcessor();
  void ReleaseProcessor();
  // Whether the calling OS thread holds the processor for another system.
  bool HeldForAnother() const;

  System& system;
  System::Options options;

  // ---- the observer (System::Options::observer)
  bool Observed() const { return static_cast<bool>(options.observer); }
  bool Observed(KernelEvent::Kind kind) const {
    return (options.observedKinds & ObservedKind(kind)) && static_cast<bool>(options.observer);
  }
  // Tells the observer of `event` at the current time on the current thread.
  void Observe(KernelEvent event);

  // ---- waits (dispatcher.cpp)
  void SignalObject(DISPATCHER_HEADER* header);
  // KeSetEvent without its preemption point: the kernel's own signals (a
  // request's event as it finishes, the work queue's) are part of the call
  // that made them.
  void SetEvent(PRKEVENT event) {
    event->Header.SignalState = 1;
    SignalObject(&event->Header);
  }
  // Threads waiting on an object, in the order they began to wait (few at
  // any time: a list, not a table).
  struct Waiter {
    const void* object;
    Fiber* fiber;
  };
  std::vector<Waiter> waiters;
  // Whether a thread waits on `object` now.
  bool Waited(const void* object) const {
    for (const Waiter& w : waiters)
      if (w.object == object) return true;
    return false;
  }

  // ---- verifier (verifier.cpp)
  Verifier verifier{*this};

  // ---- timers
  struct SetTimer {
    PKTIMER timer;
    EventQueue::Handle handle;
  };
  std::vector<SetTimer> timers;  // few at any time: a list, not a table

  // ---- pool (pool.cpp)
  Pool pool{*this};
  FaultInjector faults;

  // ---- I/O manager (io.cpp, pnp.cpp)
  IoManager io{*this};

  // ---- debug output
  History<LogLine> log;

  // ---- scheduler and time (scheduler.cpp, realtime.cpp). Declared last so
  // that it is destroyed first: its pending events refer to the others.
  Scheduler scheduler{*this};
};

// The spin lock calls' work with the verifier's checks, for the kernel's own
// callers (dispatcher.cpp, io.cpp).
[[gnu::cold, gnu::noinline]] void ReportSpinLock(Kernel& k, Rule rule, const char* message);

inline void AcquireSpinLock(Kernel& k, Context* ctx, PKSPIN_LOCK lock) {
  if (ctx->irql < DISPATCH_LEVEL) [[unlikely]]
    ReportSpinLock(k, Rule::SpinLockAcquiredAboveDispatch, "KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL");
  if (*lock != 0) [[unlikely]] {
    ReportSpinLock(k, Rule::SpinLockRecursion,
                   "a spin lock was acquired while it is held: the processor would spin forever");
    return;
  }
  *lock = reinterpret_cast<ULONG_PTR>(ctx) | 1;
  // With no other lock held there is no order to note.
  if (ctx->heldLocks.empty()) ctx->heldLocks.push_back(lock);
  else k.verifier.LockAcquired(lock, lock == &k.io.cancelLock);
}

inline void ReleaseSpinLock(Kernel& k, Context* ctx, PKSPIN_LOCK lock) {
  if (*lock == 0) [[unlikely]] {
    ReportSpinLock(k, Rule::SpinLockNotHeld, "a spin lock was released that is not held");
    return;
  }
  *lock = 0;
  if (!ctx->heldLocks.empty() && ctx->heldLocks.back() == lock) ctx->heldLocks.pop_back();
  else k.verifier.LockReleased(lock);
}

inline KIRQL RaiseAndAcquireSpinLock(Kernel& k, PKSPIN_LOCK lock) {
  Context* ctx = k.scheduler.current();
  KIRQL old = ctx->irql;
  if (old > DISPATCH_LEVEL) [[unlikely]]
    ReportSpinLock(k, Rule::SpinLockAcquiredAboveDispatch, "spin lock acquired above DISPATCH_LEVEL");
  ctx->irql = DISPATCH_LEVEL;
  AcquireSpinLock(k, ctx, lock);
  return old;
}

inline void ReleaseSpinLockAndLower(Kernel& k, PKSPIN_LOCK lock, KIRQL newIrql) {
  Context* ctx = k.scheduler.current();
  if (ctx->irql != DISPATCH_LEVEL) [[unlikely]]
    ReportSpinLock(k, Rule::SpinLockReleasedAtWrongIrql,
                   "a spin lock was released while the IRQL was not DISPATCH_LEVEL");
  ReleaseSpinLock(k, ctx, lock);
  ctx->irql = newIrql;
}

// For a caller outside the system's threads (a test, a tool): starts a thread
// `name` that runs `fn`, and runs the scheduler until it has returned. False
// when it can never finish (every thread blocked, nothing due); the caller
// reports the deadlock and returns, but the thread lives on and may be let
// go later, when the caller's frame is gone. So `fn` owns what it uses (a
// result goes through a shared record), and `late`, when given, runs in the
// thread once `fn` has returned after the caller gave up, to do what the
// caller would have done then (free what the call made, for instance).
bool RunCallerThread(Kernel& k, const char* name, std::function<void()> fn, std::function<void()> late = nullptr);

// Which byte of a dispatcher object's spare bytes the kernel marks when a
// thread may be waiting on it.
constexpr int kMayHaveWaiters = 0;

std::wstring ToWide(const std::string& s);
std::string Narrow(const std::wstring& s);
std::wstring FromUnicode(PCUNICODE_STRING s);

}  // namespace vk
