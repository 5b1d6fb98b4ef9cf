// Threads of the emulated system and the clock.
//
// Every thread is a cooperative fiber on the one OS thread that runs the
// scheduler. A fiber runs until it blocks; the scheduler then picks the next
// ready fiber with the seeded generator, runs queued DPCs first, and when no
// fiber is ready jumps the virtual clock to the next timed event. A run is
// therefore reproducible from its seed and costs no wall time for waiting.
#include <sys/mman.h>

#if VX7_BOOST_CONTEXT
#include <boost/context/detail/fcontext.hpp>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel.h"
#include "scheduler.h"

#if defined(__SANITIZE_ADDRESS__)
#define VK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_ASAN 1
#endif
#endif

#ifdef VK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber((save), (bottom), (size))
#define FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber((save), (bottom), (size))
static constexpr size_t kFiberStack = 1024 * 1024;
#else
#define START_SWITCH(save, bottom, size) ((void)0)
#define FINISH_SWITCH(save, bottom, size) ((void)0)
static constexpr size_t kFiberStack = 256 * 1024;
#endif
// Stacks of finished fibers kept for new ones: a request's threads come and
// go, their stacks need not be mapped and unmapped each time. They are kept
// for the process, so that a program that boots one system after another
// (vx7 explore's workers) maps them once.
static constexpr size_t kSpareStacks = 16;

#if VX7_BOOST_CONTEXT
// A switch is a register save and a jump, with no system call (ucontext's
// swapcontext saves and restores the signal mask through the kernel).
namespace fctx = boost::context::detail;
#endif

namespace vk {

Scheduler::Scheduler(Kernel& kernel)
    : rng(kernel.options.seed),
      lateRng(kernel.options.seed * 0x9E3779B97F4A7C15ull + 0x1A7E),
      kernel_(kernel),
      options_(kernel.options) {
  schedulerContext_.name = "scheduler";
  if (options_.lateness && !options_.realTime) {
    static const unsigned kShares[] = {0, 10, 50, 90, 100};
    lateCompletionPercent = kShares[lateRng() % 5];
  }
  wallStart_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  SetPreemption(options_.preemption);
}

Scheduler::~Scheduler() = default;

Nanos Scheduler::WorkItemDelay() {
  if (!options_.lateness || options_.realTime) return 0;
  // Half the items run at once, the others up to 50 ms late.
  if (lateRng() % 2 == 0) return 0;
  return Nanos(lateRng() % 50001) * 1000;
}

namespace {
struct SpareStacks {
  std::mutex lock;  // systems may follow one another on different OS threads
  std::vector<std::pair<void*, size_t>> stacks;
};
// Never destroyed: a system may still go after the program's statics did.
SpareStacks& Spares() {
  static auto* spares = new SpareStacks;
  return *spares;
}
}  // namespace

void* Scheduler::TakeStack(size_t size) {
  {
    SpareStacks& spares = Spares();
    std::lock_guard<std::mutex> hold(spares.lock);
    if (!spares.stacks.empty() && spares.stacks.back().second == size) {
      void* stack = spares.stacks.back().first;
      spares.stacks.pop_back();
#ifdef VK_ASAN
      ASAN_UNPOISON_MEMORY_REGION(stack, size);  // what the last fiber left poisoned
#endif
      return stack;
    }
  }
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) {
    std::fprintf(stderr, "vk: cannot map a thread stack\n");
    std::abort();
  }
  return stack;
}

void Scheduler::ReturnStack(void* stack, size_t size) {
  SpareStacks& spares = Spares();
  std::unique_lock<std::mutex> hold(spares.lock);
  if (spares.stacks.size() < kSpareStacks) {
    spares.stacks.emplace_back(stack, size);
    return;
  }
  hold.unlock();
  munmap(stack, size);
}

void Scheduler::CreateFiber(std::string name, std::function<void()> body) {
  auto fiber = std::make_unique<Fiber>();
  fiber->id = nextFiberId_++;
  fiber->name = std::move(name);
  if (kernel_.Observed()) {
    KernelEvent event(KernelEvent::Kind::ThreadStarted);
    event.thread = fiber->id;
    event.name = fiber->name;
    kernel_.Observe(std::move(event));
  }
  fiber->body = std::move(body);
  fiber->stackSize = kFiberStack;
  fiber->stack = TakeStack(fiber->stackSize);
#if VX7_BOOST_CONTEXT
  fiber->context =
      fctx::make_fcontext(static_cast<char*>(fiber->stack) + fiber->stackSize, fiber->stackSize,
                          [](fctx::transfer_t from) { FiberEntry(from.fctx, static_cast<Fiber*>(from.data)); });
#else
  getcontext(&fiber->context);
  fiber->context.uc_stack.ss_sp = fiber->stack;
  fiber->context.uc_stack.ss_size = fiber->stackSize;
  fiber->context.uc_link = nullptr;
  auto address = reinterpret_cast<std::uintptr_t>(fiber.get());
  makecontext(&fiber->context, reinterpret_cast<void (*)()>(&Scheduler::FiberEntry), 2, unsigned(address & 0xFFFFFFFFu),
              unsigned(address >> 32));
#endif
  fiber->state = Fiber::State::Ready;
  ready_.push_back(fiber.get());
  fibers_.push_back(std::move(fiber));
}

#if VX7_BOOST_CONTEXT
void Scheduler::FiberEntry(void* from, Fiber* fiber) {
  Scheduler& k = Kernel::Get().scheduler;
  k.schedulerFctx_ = from;
#else
void Scheduler::FiberEntry(unsigned lo, unsigned hi) {
  auto* fiber = reinterpret_cast<Fiber*>((std::uintptr_t(hi) << 32) | lo);
  Scheduler& k = Kernel::Get().scheduler;
#endif
  FINISH_SWITCH(nullptr, &k.schedulerStackBottom_, &k.schedulerStackSize_);
  try {
    if (!fiber->abort) fiber->body();
  } catch (const FiberAbort&) {
  }
  fiber->body = nullptr;
  fiber->state = Fiber::State::Done;
  if (k.kernel_.Observed()) {
    // On the heap: this frame never returns, and the sanitizer takes what an
    // earlier fiber left poisoned on a reused stack for a use after scope.
    auto event = std::make_unique<KernelEvent>(KernelEvent::Kind::ThreadEnded);
    event->thread = fiber->id;
    k.kernel_.Observe(std::move(*event));
  }
  k.SwitchToScheduler();
}

void Scheduler::SwitchTo(Fiber* fiber) {
  SetRunning(fiber);
  fiber->state = Fiber::State::Running;
  START_SWITCH(&schedulerFakeStack_, fiber->stack, fiber->stackSize);
#if VX7_BOOST_CONTEXT
  fiber->context = fctx::jump_fcontext(fiber->context, fiber).fctx;
#else
  swapcontext(&schedulerUc_, &fiber->context);
#endif
  FINISH_SWITCH(schedulerFakeStack_, nullptr, nullptr);
  SetRunning(nullptr);
  if (fiber->state == Fiber::State::Done) DestroyFiber(fiber);
}

void Scheduler::SwitchToScheduler() {
  Fiber* fiber = running_;
  [[maybe_unused]] bool done = fiber->state == Fiber::State::Done;
  START_SWITCH(done ? nullptr : &fiber->fakeStack, schedulerStackBottom_, schedulerStackSize_);
#if VX7_BOOST_CONTEXT
  schedulerFctx_ = fctx::jump_fcontext(schedulerFctx_, nullptr).fctx;
#else
  swapcontext(&fiber->context, &schedulerUc_);
#endif
  FINISH_SWITCH(fiber->fakeStack, &schedulerStackBottom_, &schedulerStackSize_);
}

void Scheduler::DestroyFiber(Fiber* fiber) {
  ReturnStack(fiber->stack, fiber->stackSize);
  for (auto it = fibers_.begin(); it != fibers_.end(); ++it) {
    if (it->get() == fiber) {
      fibers_.erase(it);
      break;
    }
  }
}

void Scheduler::Block(const void* object, const char* what) {
  Fiber* fiber = currentFiber();
  fiber->state = Fiber::State::Blocked;
  fiber->waitObject = object;
  fiber->waitWhat = what;
  SwitchToScheduler();
  fiber->waitObject = nullptr;
  if (fiber->abort) throw FiberAbort{};
}

void Scheduler::Wake(Fiber* fiber, NTSTATUS result) {
  if (fiber->state != Fiber::State::Blocked) return;
  if (fiber->waitTimeout) {
    Cancel(fiber->waitTimeout);
    fiber->waitTimeout = 0;
  }
  if (fiber->waitObject) {
    std::erase_if(kernel_.waiters, [fiber](const Kernel::Waiter& w) { return w.fiber == fiber; });
  }
  if (!preempted_.empty()) std::erase(preempted_, fiber);
  fiber->waitResult = result;
  fiber->state = Fiber::State::Ready;
  ready_.push_back(fiber);
}

void Scheduler::SetPreemption(const Preemption& preemption) {
  // A thread's turn ends where it blocks on the wall clock: there is nothing
  // to interleave in real time.
  preemptPoints_ = options_.realTime ? 0 : preemption.points & kAllPreemptionPoints;
  preemptProbability_ = preemption.probability;
  preemptSlice_ = preemption.slice;
  preemptRng_.seed(preemption.seed);
}

// What other processors would do while this thread is at a preemption point
// happens first (see Preemption).
void Scheduler::Preempt() {
  Fiber* fiber = currentFiber();
  // A DPC or a timed event runs to its end. A processor holding a spin lock
  // is not switched away, and nothing runs meanwhile that might want it.
  if (!fiber || !fiber->heldLocks.empty()) return;
  if (preemptProbability_ < 1 && std::uniform_real_distribution<double>(0, 1)(preemptRng_) >= preemptProbability_)
    return;
  ++preemptions;
  if (fiber->irql >= DISPATCH_LEVEL) {
    // Not switched away; the DPCs and timed events due now run on another
    // processor before it goes on.
    RunEventsUntil(now_, true);
    return;
  }
  // Behind every ready thread, and every event due now (with the DPCs they
  // queue): the thread is woken by an event of its own at this instant, or
  // within a time slice.
  Nanos wake = now_;
  if (preemptSlice_ > 0 && std::uniform_real_distribution<double>(0, 1)(preemptRng_) < preemptSlice_)
    wake += 1 + Nanos(preemptRng_() % std::uint64_t(kPreemptionSlice));
  preempted_.push_back(fiber);
  fiber->waitTimeout = Schedule(wake, [this, fiber] {
    fiber->waitTimeout = 0;
    Wake(fiber, STATUS_SUCCESS);
  });
  Block(nullptr, "preempted");
}

// A thread preempted at this instant was running on a processor of its own:
// before the loop hands the system back to its caller, such a thread goes on
// until it blocks or ends, as it would have without the preemption (a caller
// that unloads a driver must not find one halfway through a kernel call).
void Scheduler::FinishPreempted() {
  while (!preempted_.empty()) {
    Fiber* fiber = preempted_.front();
    Wake(fiber, STATUS_SUCCESS);  // its own event is cancelled
    std::erase(ready_, fiber);
    SwitchTo(fiber);
  }
}

void Scheduler::Cancel(EventQueue::Handle handle) { timed_.Remove(handle); }

void Scheduler::QueueDpc(PKDPC dpc) { dpcs_.push_back(dpc); }

bool Scheduler::RemoveDpc(PKDPC dpc) {
  for (auto it = dpcs_.begin(); it != dpcs_.end(); ++it) {
    if (*it == dpc) {
      dpcs_.erase(it);
      return true;
    }
  }
  return false;
}

void Scheduler::RunDpcs() {
  SetDraining(true);
  KIRQL savedIrql = schedulerContext_.irql;
  while (!dpcs_.empty()) {
    PKDPC dpc = dpcs_.front();
    dpcs_.pop_front();
    dpc->Inserted = FALSE;
    schedulerContext_.irql = DISPATCH_LEVEL;
    if (kernel_.Observed()) {
      KernelEvent event(KernelEvent::Kind::DpcStarted);
      event.object = dpc;
      event.routine = reinterpret_cast<const void*>(dpc->DeferredRoutine);
      kernel_.Observe(std::move(event));
    }
    // A routine in an unloaded driver is not run; the DPC still ends.
    if (kernel_.verifier.MayCallDeferred(reinterpret_cast<const void*>(dpc->DeferredRoutine), dpc->DeferredContext,
                                         "the DPC routine"))
      dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    if (kernel_.Observed()) kernel_.Observe(KernelEvent(KernelEvent::Kind::DpcEnded, dpc));
    if (schedulerContext_.irql != DISPATCH_LEVEL)
      kernel_.verifier.Report(Rule::DispatchIrqlChanged, "a DPC routine returned at another IRQL than DISPATCH_LEVEL");
    if (!schedulerContext_.heldLocks.empty()) {
      kernel_.verifier.Report(Rule::SpinLockNotHeld, "a DPC routine returned holding a spin lock");
      schedulerContext_.heldLocks.clear();
    }
  }
  schedulerContext_.irql = savedIrql;
  SetDraining(false);
}

// Runs timed events (device interrupts, timer expiries) on behalf of the
// current code, as a processor would while it busy-waits.
void Scheduler::RunEventsUntil(Nanos limit, bool inFiber) {
  RunEventsThrough(limit);
  (void)inFiber;
}

// RunEventsUntil's work, inlined in the loop's turn that runs the next
// events when no thread is ready (most turns in virtual time).
[[gnu::always_inline]] inline void Scheduler::RunEventsThrough(Nanos limit) {
  for (;;) {
    DrainDpcs();
    if (timed_.empty() || timed_.NextDue() > limit) break;
    Nanos at;
    Callback fn = timed_.Pop(&at);
    if (at > now_) now_ = at;
    if (at > nominal_) nominal_ = at;
    bool saved = drainingDpcs_;
    SetDraining(true);  // events run on the scheduler's context at DISPATCH_LEVEL
    KIRQL savedIrql = schedulerContext_.irql;
    schedulerContext_.irql = DISPATCH_LEVEL;
    fn();
    schedulerContext_.irql = savedIrql;
    SetDraining(saved);
  }
  if (now_ < limit) now_ = limit;
}

// A stall ends at its nominal time: in real time it counts from the event
// the code follows, not from the moment the host got round to running it.
void Scheduler::Stall(Nanos duration) {
  if (!options_.realTime) {
    RunEventsUntil(now_ + duration, running_ != nullptr);
    return;
  }
  Nanos end = nominal_ + duration;
  RunEventsUntil(std::max(end, now_), running_ != nullptr);
  nominal_ = std::max(nominal_, end);
}

// In real time the loop does not hand a result back to the world outside
// before the wall clock has reached the system's time: the system may have
// run ahead (a stall, characters whose times are known), but what a caller
// is given never comes early. Meanwhile the loop goes on serving.
bool Scheduler::RunLoop(const std::function<bool()>& done) {
  bool wasRunning = loopRunning;
  loopRunning = true;
  Nanos doneAt = -1;  // real time: when `done` came to hold, on the system's clock
  for (;;) {
    if (options_.realTime) now_ = std::max(now_, WallNow());
    DrainPosts();
    DrainDpcs();
    if (doneAt < 0 && done()) {
      if (!preempted_.empty()) [[unlikely]]
        FinishPreempted();
      if (!options_.realTime) break;
      doneAt = now_;
    }
    if (doneAt >= 0 && WallNow() >= doneAt) break;
    if (!ready_.empty()) {
      size_t index = ready_.size() == 1 ? 0 : size_t(rng() % ready_.size());
      Fiber* fiber = ready_[index];
      ready_.erase(ready_.begin() + long(index));
      SwitchTo(fiber);
      continue;
    }
    if (options_.realTime) {
      // What nobody outside can see runs at once; the rest waits for its time.
      if (!timed_.empty() && (timed_.NextOrder() & kAheadOrder)) {
        RunEventsUntil(timed_.NextDue(), false);
        continue;
      }
      if (!rtWait_.beforeWait.empty()) RunBeforeWait();
      WaitRealTime(doneAt);
      now_ = std::max(now_, WallNow());
      RunWallEvents();
      if (!timed_.empty() && timed_.NextDue() <= now_) RunEventsUntil(now_, false);
      continue;
    }
    if (!timed_.empty()) {
      RunEventsThrough(timed_.NextDue());
      continue;
    }
    loopRunning = wasRunning;
    return false;
  }
  loopRunning = wasRunning;
  return true;
}

void Scheduler::UnwindFibers() {
  // Abort every fiber that has not finished so that its stack unwinds.
  for (;;) {
    Fiber* victim = nullptr;
    for (auto& f : fibers_) {
      if (f->state != Fiber::State::Done && f.get() != running_) {
        victim = f.get();
        break;
      }
    }
    if (!victim) break;
    victim->abort = true;
    if (victim->state == Fiber::State::Blocked) Wake(victim, STATUS_CANCELLED);
    std::erase(ready_, victim);
    SwitchTo(victim);
  }
  ready_.clear();
}

}  // namespace vk
