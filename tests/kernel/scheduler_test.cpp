// Threads, the virtual clock, dispatcher objects, timers, DPCs, work items.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace {

using vk::kMicrosecond;
using vk::kMillisecond;
using vk::kSecond;
using vk::Nanos;

class SchedulerTest : public vkt::SystemTest {};

LARGE_INTEGER Relative(Nanos n) {
  LARGE_INTEGER t;
  t.QuadPart = -(n / 100);
  return t;
}

TEST_F(SchedulerTest, LongWaitsCostNoWallTimeAndLandOnTheirVirtualTime) {
  auto wallStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(sys().Run([&] {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(300 * kSecond);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(sys().Now(), 300 * kSecond);
    LARGE_INTEGER delay = Relative(3 * kSecond);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(sys().Now(), 303 * kSecond);
    KeStallExecutionProcessor(1200);
    EXPECT_EQ(sys().Now(), 303 * kSecond + 1200 * kMicrosecond);
    EXPECT_EQ(KeQueryInterruptTime(), ULONGLONG(sys().Now() / 100));
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(5));
}

TEST_F(SchedulerTest, NotificationEventReleasesAllWaitersSynchronizationEventOne) {
  int woken = 0;
  KEVENT notification, synchronization;
  ASSERT_TRUE(sys().Run([&] {
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    for (int i = 0; i < 3; ++i)
      sys().CreateThread("waiter", [&] {
        KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr);
        ++woken;
      });
    LARGE_INTEGER step = Relative(kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);  // consumed by the one waiter
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(woken, 3);
    // With nobody waiting, a set leaves the event signalled for the next wait.
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
  }));
}

struct TimerProbe {
  KTIMER timer;
  KDPC dpc;
  int runs = 0;
  KIRQL irql = PASSIVE_LEVEL;
  Nanos at = 0;
};

VOID ProbeDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* probe = static_cast<TimerProbe*>(context);
  probe->runs++;
  probe->irql = KeGetCurrentIrql();
  probe->at = vk::System::Current()->Now();
}

TEST_F(SchedulerTest, TimerDpcRunsAtDispatchLevelAtItsDueTimeAndCancelStopsIt) {
  TimerProbe probe;
  ASSERT_TRUE(sys().Run([&] {
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(&probe.dpc, ProbeDpc, &probe);
    EXPECT_FALSE(KeSetTimer(&probe.timer, Relative(10 * kSecond), &probe.dpc));
    EXPECT_TRUE(KeSetTimer(&probe.timer, Relative(2 * kSecond), &probe.dpc));  // re-set: was inserted
    LARGE_INTEGER wait = Relative(5 * kSecond);
    EXPECT_EQ(KeWaitForSingleObject(&probe.timer, Executive, KernelMode, FALSE, &wait), STATUS_SUCCESS);
    EXPECT_EQ(sys().Now(), 2 * kSecond);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.at, 2 * kSecond);
    KeSetTimer(&probe.timer, Relative(kSecond), &probe.dpc);
    EXPECT_TRUE(KeCancelTimer(&probe.timer));
    EXPECT_FALSE(KeCancelTimer(&probe.timer));
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(probe.runs, 1);
  }));
}

TEST_F(SchedulerTest, StallLetsDueTimersFireDuringTheBusyWait) {
  TimerProbe probe;
  ASSERT_TRUE(sys().Run([&] {
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(&probe.dpc, ProbeDpc, &probe);
    KeSetTimer(&probe.timer, Relative(500 * kMicrosecond), &probe.dpc);
    KeStallExecutionProcessor(1200);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.at, 500 * kMicrosecond);
    EXPECT_EQ(sys().Now(), 1200 * kMicrosecond);
  }));
}

// The interleaving of threads is a function of the seed alone.
std::string Interleaving(std::uint64_t seed) {
  vk::System::Options options;
  options.seed = seed;
  vk::System system(options);
  std::string order;
  system.Run([&] {
    for (char name = 'a'; name <= 'e'; ++name)
      system.CreateThread(std::string(1, name), [&order, name] {
        for (int i = 0; i < 3; ++i) {
          order.push_back(name);
          LARGE_INTEGER zero;
          zero.QuadPart = -1;
          KeDelayExecutionThread(KernelMode, FALSE, &zero);
        }
      });
    LARGE_INTEGER wait = Relative(kSecond);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  });
  return order;
}

TEST(Determinism, SameSeedSameRunOtherSeedOtherRun) {
  EXPECT_EQ(Interleaving(7), Interleaving(7));
  std::set<std::string> runs;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) runs.insert(Interleaving(seed));
  EXPECT_GT(runs.size(), 1u);
}

struct WorkProbe {
  KIRQL irql = DISPATCH_LEVEL;
  int runs = 0;
};

VOID ProbeWork(PDEVICE_OBJECT, PVOID context) {
  auto* probe = static_cast<WorkProbe*>(context);
  probe->irql = KeGetCurrentIrql();
  probe->runs++;
}

TEST_F(SchedulerTest, WorkItemRunsOnTheSystemWorkerAtPassiveLevel) {
  vkt::TestDriver driver(sys());
  WorkProbe probe;
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice();
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KfAcquireSpinLock(&lock);  // queued from DISPATCH_LEVEL, run at PASSIVE_LEVEL
    IoQueueWorkItem(item, ProbeWork, DelayedWorkQueue, &probe);
    KfReleaseSpinLock(&lock, old);
    // The delayed queue may run it up to 50 ms late.
    LARGE_INTEGER wait = Relative(100 * kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    IoFreeWorkItem(item);
    IoDeleteDevice(device);
  }));
}

TEST_F(SchedulerTest, DeadlockIsReportedInsteadOfHanging) {
  EXPECT_FALSE(sys().Run([] {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  }));
  ExpectViolation(vk::Rule::Deadlock);
}

TEST_F(SchedulerTest, PostedWorkFromAnotherOsThreadRunsOnTheScheduler) {
  bool ran = false;
  std::thread other([&] { sys().Post([&] { sys().CreateThread("posted", [&] { ran = true; }); }); });
  other.join();
  sys().RunUntil([&] { return ran; });
  EXPECT_TRUE(ran);
}

// The debug log keeps what a driver printed, cut at 511 characters as the
// real one does, whether the text was formatted or taken as it is.
TEST_F(SchedulerTest, DebugPrintKeepsTheTextCutAt511CharactersWhicheverWayItIsPrinted) {
  std::string longText(700, 'x');
  longText[510] = 'y';
  struct Case {
    const char* what;
    std::function<void()> print;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"formatted", [] { DbgPrint("[%s] %02X %d\n", "Vxr", 0x1F, -3); }, "[Vxr] 1F -3\n"},
      {"no conversion", [] { DbgPrint("[Vxr_ReadWrite] OK Exit!\n"); }, "[Vxr_ReadWrite] OK Exit!\n"},
      {"%% only", [] { DbgPrint("100%%\n"); }, "100%\n"},
      {"one string", [] { DbgPrint("%s", "10 2 60 0 \n"); }, "10 2 60 0 \n"},
      {"a long string", [&] { DbgPrint("%s", longText.c_str()); }, longText.substr(0, 511)},
      {"a long format", [&] { DbgPrint(longText.c_str()); }, longText.substr(0, 511)},
      {"a long formatted text", [&] { DbgPrint("%s!", longText.c_str()); }, longText.substr(0, 511)},
  };
  for (const Case& c : cases) {
    sys().ClearLog();
    ASSERT_TRUE(sys().Run(c.print));
    ASSERT_EQ(sys().Log().size(), 1u) << c.what;
    EXPECT_EQ(sys().Log()[0].text, c.expected) << c.what;
  }
}

// In real time a caller may take the loop over while the loop's own thread
// sleeps in its wait: the caller's work (a timed wait included) runs on the
// caller's OS thread, nobody else can take the loop meanwhile, and once it is
// given back the loop's own thread runs what is posted.
TEST(RealTimeLoop, ACallerTakesTheLoopOverWhileItsThreadSleepsAndGivesItBack) {
  vk::System::Options options;
  options.realTime = true;
  vk::System sys(options);
  std::atomic<bool> stop{false};
  std::thread::id homeId;
  std::thread home([&] {
    homeId = std::this_thread::get_id();
    sys.RunUntil([&] { return stop.load(); });
  });
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool entered = false;
  while (!(entered = sys.TryEnterLoop()) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(entered) << "the loop's thread never reached its wait";

  std::thread::id ranOn;
  bool done = false;
  sys.CreateThread("caller's", [&] {
    LARGE_INTEGER delay = Relative(2 * kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ranOn = std::this_thread::get_id();
    done = true;
  });
  bool second = true;
  std::thread([&] { second = sys.TryEnterLoop(); }).join();
  EXPECT_FALSE(second) << "two threads ran the loop at once";
  EXPECT_TRUE(sys.RunUntil([&] { return done; }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  sys.LeaveLoop();

  std::atomic<bool> posted{false};
  std::thread::id postedOn;
  sys.Post([&] {
    sys.CreateThread("posted", [&] {
      postedOn = std::this_thread::get_id();
      posted = true;
    });
  });
  while (!posted && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(posted);
  EXPECT_EQ(postedOn, homeId);
  stop = true;
  sys.Post([] {});
  home.join();
}

// In real time the system's clock may run ahead of the wall clock (a stall
// ends at its nominal time without waiting; a line that carries timing
// hands over characters whose times are known), but the loop does not hand
// a result back before the wall clock has reached the time it came at: a
// caller never sees its request done early.
TEST(RealTimeLoop, ADoneRequestIsHandedBackNoEarlierThanItsTime) {
  vk::System::Options options;
  options.realTime = true;
  vk::System sys(options);
  bool done = false;
  Nanos doneAt = 0, lead = 0;
  sys.CreateThread("ahead", [&] {
    KeStallExecutionProcessor(20000);  // 20 ms on the system's clock, at once
    doneAt = sys.Now();
    lead = doneAt - sys.WallNow();
    done = true;
  });
  EXPECT_TRUE(sys.RunUntil([&] { return done; }));
  EXPECT_GE(sys.WallNow(), doneAt) << "handed back before the wall clock reached its time";
  EXPECT_GT(lead, 10 * kMillisecond) << "the system's clock did not run ahead: the test shows nothing";
}

// Systems that share the processor (the IFD handler's, one a reader) each
// run on an OS thread of their own with a clock of their own: one that runs
// ahead of the wall clock (a stall) leaves the other's clock alone; their
// threads never run at once, also while a caller from outside has taken one
// loop over; and each sees itself as the current system after every wait.
TEST(RealTimeLoop, SystemsThatShareTheProcessorRunOneAtATimeEachOnItsOwnClock) {
  struct Home {
    std::thread thread;
    std::mutex mutex;  // the system's end against a post to it
    std::atomic<vk::System*> sys{nullptr};
    std::atomic<bool> stop{false};
  };
  Home homes[2];
  for (Home& h : homes) {
    h.thread = std::thread([&h] {
      vk::System::Options options;
      options.realTime = true;
      options.shareProcessor = true;
      vk::System sys(options);
      h.sys = &sys;
      sys.RunUntil([&h] { return h.stop.load(); });
      std::lock_guard<std::mutex> lock(h.mutex);
      h.sys = nullptr;
    });
  }
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto before = [&] { return std::chrono::steady_clock::now() < limit; };
  while ((!homes[0].sys || !homes[1].sys) && before()) std::this_thread::yield();
  vk::System& a = *homes[0].sys;
  vk::System& b = *homes[1].sys;

  std::atomic<int> inside{0}, most{0}, notCurrent{0}, finished{0};
  // Work that takes a while on the host, in the middle of which another
  // system's thread would show if it ran at once.
  auto busy = [&](vk::System* self) {
    int now = ++inside;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (vk::System::Current() != self) ++notCurrent;
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --inside;
  };
  auto rounds = [&](vk::System* self) {
    for (int i = 0; i < 30; ++i) {
      busy(self);
      LARGE_INTEGER delay = Relative(1 * kMillisecond);
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    ++finished;
  };
  Nanos leadOfB = 0;
  bool callerDone = false;
  a.Post([&] {
    a.CreateThread("ahead", [&] {
      KeStallExecutionProcessor(50000);  // 50 ms ahead of the wall clock, at once
      rounds(&a);
    });
  });
  b.Post([&] { b.CreateThread("b", [&] { rounds(&b); }); });
  // A caller takes b's loop over and runs rounds of its own there.
  bool entered = false;
  while (!(entered = b.TryEnterLoop()) && before()) std::this_thread::yield();
  ASSERT_TRUE(entered) << "b's thread never reached its wait";
  b.CreateThread("caller's", [&] {
    rounds(&b);
    leadOfB = b.Now() - b.WallNow();
    callerDone = true;
  });
  EXPECT_TRUE(b.RunUntil([&] { return callerDone; }));
  b.LeaveLoop();
  while (finished < 3 && before()) std::this_thread::yield();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(most, 1) << "two systems' threads ran at once";
  EXPECT_EQ(notCurrent, 0) << "a thread of one system saw another as the current one";
  EXPECT_LT(leadOfB, 20 * kMillisecond) << "b's clock followed a's lead";
  for (Home& h : homes) {
    h.stop = true;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (vk::System* sys = h.sys) sys->Post([] {});
    }
    h.thread.join();
  }
}

}  // namespace
