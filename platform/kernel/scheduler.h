// The scheduler and the clock: the system's threads (fibers on one OS
// thread), the seeded choice among ready threads, timed events, DPCs, work
// posted from other threads, stalls, and in real time the wait for the wall
// clock (realtime.cpp).
#pragma once

#include <sys/mman.h>
#if !VX7_BOOST_CONTEXT
#include <ucontext.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/nt.h"
#include "timed_events.h"
#include "vk/port_host.h"
#include "vk/system.h"

struct epoll_event;

namespace vk {

class Kernel;

// A context that runs code: a thread of the emulated system (a fiber), or the
// scheduler itself, on which DPCs, timer expiries and device interrupts run.
struct Context {
  std::uint64_t id = 0;  // 0: the scheduler; threads count from 1
  std::string name;
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<PKSPIN_LOCK> heldLocks;
};

struct Fiber : Context {
  enum class State { Ready, Running, Blocked, Done };
  State state = State::Ready;
  std::function<void()> body;
#if VX7_BOOST_CONTEXT
  void* context = nullptr;  // where the fiber resumes (a Boost.Context fcontext)
#else
  ucontext_t context{};
#endif
  void* stack = nullptr;
  size_t stackSize = 0;
  void* fakeStack = nullptr;  // sanitizer bookkeeping across switches
  bool abort = false;         // unwound at teardown
  // What a blocked fiber waits for.
  const void* waitObject = nullptr;
  EventQueue::Handle waitTimeout = 0;
  NTSTATUS waitResult = STATUS_SUCCESS;
  const char* waitWhat = nullptr;
};

// Thrown into a blocked fiber at teardown so that its stack unwinds.
struct FiberAbort {};

// The system's face to its serial ports and their lines is the scheduler's
// (PortHost): final, so that the kernel's own calls stay direct.
class Scheduler final : public PortHost {
 public:
  explicit Scheduler(Kernel& kernel);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- threads (scheduler.cpp)
  // The running fiber, or the scheduler's context while DPCs and timed
  // events run or no fiber runs: kept as the two change (SetRunning,
  // SetDraining), as every kernel call asks.
  Context* current() { return current_; }
  Fiber* currentFiber() { return drainingDpcs_ ? nullptr : running_; }  // null on the scheduler context
  void CreateFiber(std::string name, std::function<void()> body);
  bool RunLoop(const std::function<bool()>& done);
  bool loopRunning = false;
  void Block(const void* object, const char* what);  // current fiber blocks
  void Wake(Fiber* fiber, NTSTATUS result);
  void UnwindFibers();

  // ---- time and timed events
  Nanos now() const { return now_; }
  Nanos Now() const override { return now_; }
  // The time the emulated machine is at, free of the host's lateness: in
  // real time, the due time of the event or stall that the running code
  // follows (the clock itself, now(), reads the later wall time). Equal to
  // now() in virtual time.
  Nanos nominal() const { return options_.realTime ? nominal_ : now_; }
  Nanos Nominal() const override { return nominal(); }
  // `fn` is kept in the event itself when it is small (see Callback).
  template <class F>
  EventQueue::Handle Schedule(Nanos at, F&& fn) {
    if (at < now_) at = now_;
    return timed_.Add(at, nextOrder_++, std::forward<F>(fn));
  }
  Handle Schedule(Nanos at, Callback fn) override {
    if (at < now_) at = now_;
    return timed_.Add(at, nextOrder_++, std::move(fn));
  }
  void Cancel(EventQueue::Handle handle) override;
  void Stall(Nanos duration);

  // ---- DPCs and work posted from other threads
  void QueueDpc(PKDPC dpc);
  bool RemoveDpc(PKDPC dpc);
  void Post(std::function<void()> fn);

  // ---- the real-time wait (realtime.cpp); real time only.
  // An event nobody outside the system can see (a character ending on a line
  // that carries no timing): it runs as soon as no thread is ready, ahead of
  // the wall clock, which the system's clock then leads as after a stall.
  EventQueue::Handle ScheduleAhead(Nanos at, std::function<void()> fn) override;
  // What leaves the system for the world outside at a time of its own: `fn`
  // runs on the scheduler's thread once the wall clock reaches `at`, never
  // earlier (a stall does not run it).
  EventQueue::Handle ScheduleWall(Nanos at, std::function<void()> fn) override;
  void CancelWall(EventQueue::Handle handle) override;
  // `onReadable` runs on the scheduler's thread whenever `fd` is readable
  // (or hung up): a device line is read without a thread of its own.
  void WatchFd(int fd, std::function<void()> onReadable) override;
  void UnwatchFd(int fd) override;
  Nanos WallNow() const override;  // the wall clock on the system's time scale
  // The steady clock's reading (CLOCK_MONOTONIC, ns) at the system's time 0.
  Nanos WallEpoch() const override { return wallStart_; }
  // `fn` runs once, on the thread that runs the loop, before the loop next
  // sleeps in its wait or is given back (LeaveLoop): a line sends what it
  // gathered while the system ran ahead in one piece.
  void BeforeWait(std::function<void()> fn) override;
  // Another OS thread may run the loop (RunLoop) while the loop's own thread
  // sleeps in its wait: a caller then runs its own request, with no hand-off
  // between threads. True when the loop was taken over (LeaveLoop gives it
  // back); false when it runs on a thread now, or in virtual time.
  bool TryEnterLoop();
  void LeaveLoop();

  // ---- preemption points (System::Options::preemption)
  void SetPreemption(const Preemption& preemption);
  // A kernel call at `point`: the calling thread may be preempted here.
  void PreemptionPoint(vk::PreemptionPoint point) {
    if (preemptPoints_ & PointBit(point)) [[unlikely]]
      Preempt();
  }
  std::uint64_t preemptions = 0;  // yields made

  // ---- the seeded choices
  std::mt19937_64 rng;
  // Lateness, from its own stream of the seed so that turning it off leaves
  // the scheduler's choices as they were.
  std::mt19937_64 lateRng;
  unsigned lateCompletionPercent = 0;  // share of serial requests completed asynchronously
  // Whether this serial request completes asynchronously.
  bool CompleteLate() override { return lateCompletionPercent != 0 && lateRng() % 100 < lateCompletionPercent; }
  const void* CurrentContext() override { return current(); }
  Nanos WorkItemDelay();  // how late a delayed work item runs

 private:
  void SwitchTo(Fiber* fiber);
  void SwitchToScheduler();
  void RunEventsUntil(Nanos limit, bool inFiber);
  inline void RunEventsThrough(Nanos limit);  // scheduler.cpp
  void DrainDpcs() {                          // at every turn of the loop: mostly nothing to do
    if (!dpcs_.empty() && !drainingDpcs_) RunDpcs();
  }
  void RunDpcs();
  void DrainPosts() {  // at every turn of the loop: no lock when nothing came
    if (posted_.load(std::memory_order_acquire)) [[unlikely]]
      RunPosts();
  }
  void RunPosts();
  void SetRunning(Fiber* fiber) {
    running_ = fiber;
    current_ = running_ && !drainingDpcs_ ? static_cast<Context*>(running_) : &schedulerContext_;
  }
  void SetDraining(bool draining) {
    drainingDpcs_ = draining;
    current_ = running_ && !drainingDpcs_ ? static_cast<Context*>(running_) : &schedulerContext_;
  }
  // Blocks until an event is due, work is posted, a watched descriptor is
  // readable or (when not negative) the wall clock reaches `until`.
  void WaitRealTime(Nanos until = -1);
  void RunBeforeWait();
  void HomeWait(Nanos wait);
  void GuestWait(Nanos wait);
  void RunWatch(int fd);
  void WatchInEpoll(bool watched);
  void EnsureEpoll();
  void RunEpollEvents(const ::epoll_event* events, int n);
  void RunWallEvents();
  void DestroyFiber(Fiber* fiber);
  void Preempt();
  void FinishPreempted();
#if VX7_BOOST_CONTEXT
  static void FiberEntry(void* from, Fiber* fiber);
#else
  static void FiberEntry(unsigned lo, unsigned hi);
#endif
  void* TakeStack(size_t size);
  void ReturnStack(void* stack, size_t size);

  Kernel& kernel_;
  const System::Options& options_;  // the kernel's
  Nanos now_ = 0;
  Nanos nominal_ = 0;
  Nanos wallStart_ = 0;
  std::uint64_t nextOrder_ = 1;  // events due together run in the order they were scheduled
  TimedEvents timed_;
  std::vector<Fiber*> ready_;
  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::deque<PKDPC> dpcs_;
  Fiber* running_ = nullptr;
  std::uint64_t nextFiberId_ = 1;
  Context schedulerContext_;
#if VX7_BOOST_CONTEXT
  void* schedulerFctx_ = nullptr;  // where the scheduler resumes
#else
  ucontext_t schedulerUc_{};
#endif
  void* schedulerFakeStack_ = nullptr;
  const void* schedulerStackBottom_ = nullptr;
  size_t schedulerStackSize_ = 0;
  bool drainingDpcs_ = false;
  Context* current_ = &schedulerContext_;  // what current() answers (SetRunning, SetDraining)
  std::uint32_t preemptPoints_ = 0;        // PointBit of the chosen points; 0 in real time
  double preemptProbability_ = 1.0;
  double preemptSlice_ = 0;
  std::mt19937_64 preemptRng_;
  std::vector<Fiber*> preempted_;  // threads waiting at a preemption point for their turn
  std::mutex postMutex_;
  std::vector<std::function<void()>> posts_;
  std::atomic<bool> posted_{false};  // posts_ may hold work (set under postMutex_)
  // The order keys of ScheduleAhead's events carry this bit: the loop tells
  // them from the others by the first event's key alone (and they run after
  // the others due at the same time).
  static constexpr std::uint64_t kAheadOrder = std::uint64_t(1) << 63;
  struct RealTimeWait {
    int wakeFd = -1;  // an eventfd, written when work is posted to an empty queue
    // wakeFd and the watched descriptors are in one epoll set (innerFd),
    // which the loop's own thread waits on through a second one (epollFd)
    // that holds only it. A thread that took the loop over takes the inner
    // set out of the outer one (one call, and one to put it back) and waits
    // on it itself, so that the sleeping thread is not woken.
    int epollFd = -1;
    int innerFd = -1;
    struct Watch {
      int fd;
      std::function<void()> onReadable;
    };
    std::vector<Watch> watches;
    std::map<std::pair<Nanos, std::uint64_t>, std::function<void()>> wall;
    std::vector<std::function<void()>> beforeWait;
    std::uint64_t nextWall = 1;
    std::mutex handMutex;
    std::condition_variable handCv;
    bool homeWaiting = false;  // the loop's own thread is in its wait: the loop can be taken over
    bool guest = false;        // another thread runs the loop
    Nanos homeDeadline = 0;    // when the waiting thread wakes by itself
    ~RealTimeWait();
  } rtWait_;
};

}  // namespace vk
