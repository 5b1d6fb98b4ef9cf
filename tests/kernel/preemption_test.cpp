// Preemption points: at a chosen kernel call a thread lets what other
// processors would do meanwhile happen first, as far as its IRQL and the spin
// locks it holds allow; a race between a driver's look at a pointer and its
// use then shows, and a freed request it uses is named.
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "support/testing.h"

namespace {

using vk::PreemptionPoint;

VOID SetFlag(PKDPC, PVOID context, PVOID, PVOID) { *static_cast<bool*>(context) = true; }

void CompleteNow(PIRP irp, NTSTATUS status = STATUS_SUCCESS) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---------------------------------------------------------------- what runs at a point

// A thread calls a driver (a preemption point) with another thread ready and
// a DPC queued; the driver looks at what ran before it was called.
struct PointCase {
  const char* name;
  bool preemption;  // at IofCallDriver
  KIRQL irql;
  bool spinLock;
  bool otherThreadRuns;
  bool dpcRuns;
};

const PointCase kPointCases[] = {
    {"Off", false, PASSIVE_LEVEL, false, false, false},
    // Switched away: the ready thread and the DPC go first.
    {"BelowDispatchLevel", true, PASSIVE_LEVEL, false, true, true},
    // Not switched away; another processor runs the DPC meanwhile.
    {"AtDispatchLevel", true, DISPATCH_LEVEL, false, false, true},
    // Holding a spin lock: nothing that might want it runs.
    {"HoldingASpinLock", true, DISPATCH_LEVEL, true, false, false},
};

class AtAPreemptionPoint : public vkt::SystemTest, public ::testing::WithParamInterface<PointCase> {};

TEST_P(AtAPreemptionPoint, WhatRunsFirstFollowsTheIrqlAndTheLocksHeld) {
  const PointCase& c = GetParam();
  if (c.preemption) sys().SetPreemption(vk::Preemption::At({PreemptionPoint::CallDriver}));
  vkt::TestDriver driver(sys());
  bool otherRan = false, dpcRan = false;
  bool otherSeen = false, dpcSeen = false;
  PIRP parked = nullptr;
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    otherSeen = otherRan;
    dpcSeen = dpcRan;
    IoMarkIrpPending(irp);
    parked = irp;
    return STATUS_PENDING;
  };
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice();
    KDPC dpc;
    KeInitializeDpc(&dpc, SetFlag, &dpcRan);
    sys().CreateThread("other", [&] { otherRan = true; });
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    if (c.spinLock) old = KfAcquireSpinLock(&lock);
    else KeRaiseIrql(c.irql, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IofCallDriver(device, irp);
    if (c.spinLock) KfReleaseSpinLock(&lock, old);
    else KeLowerIrql(old);
    CompleteNow(parked);  // the request goes back to the I/O manager, which frees it
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    vkt::Settle();  // the DPC and the other thread run by now in every case
    EXPECT_TRUE(dpcRan && otherRan);
  }));
  EXPECT_EQ(otherSeen, c.otherThreadRuns);
  EXPECT_EQ(dpcSeen, c.dpcRuns);
  EXPECT_EQ(sys().Preemptions(), c.otherThreadRuns || c.dpcRuns ? 1u : 0u);
}

void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Preemption, AtAPreemptionPoint, ::testing::ValuesIn(kPointCases),
                         [](const ::testing::TestParamInfo<PointCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the points after a call's effect

// KeSetEvent, IoSetCancelRoutine, KeInsertQueueDpc and KeSetTimer yield once
// their effect is in place: a thread woken, a cancel, the DPC queued or the
// timer due now may come first, as on another processor. Off, the caller
// goes on before anything else runs.
struct AfterCase {
  const char* name;
  PreemptionPoint point;
};

const AfterCase kAfterCases[] = {
    {"SetEvent", PreemptionPoint::SetEvent},
    {"SetCancelRoutine", PreemptionPoint::SetCancelRoutine},
    {"QueueDpc", PreemptionPoint::QueueDpc},
    {"SetTimer", PreemptionPoint::SetTimer},
};

class AfterTheCall : public vkt::SystemTest, public ::testing::WithParamInterface<AfterCase> {
 protected:
  // An event, and a timer whose DPC sets *ran.
  struct Objects {
    explicit Objects(bool* ran) {
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      KeInitializeDpc(&dpc, SetFlag, ran);
      KeInitializeTimer(&timer);
    }
    KEVENT event;
    KDPC dpc;
    KTIMER timer;
  };
};

TEST_P(AfterTheCall, WhatOtherProcessorsDoComesFirst) {
  const AfterCase& c = GetParam();
  for (bool on : {false, true}) {
    sys().SetPreemption(on ? vk::Preemption::At({c.point}) : vk::Preemption{});
    bool otherRan = false, dpcRan = false;
    bool otherSeen = false, dpcSeen = false;
    ASSERT_TRUE(sys().Run([&] {
      Objects o(&dpcRan);
      PIRP irp = IoAllocateIrp(1, FALSE);
      sys().CreateThread("other", [&] { otherRan = true; });
      LARGE_INTEGER now;
      now.QuadPart = 0;
      switch (c.point) {
        case PreemptionPoint::SetEvent: KeSetEvent(&o.event, IO_NO_INCREMENT, FALSE); break;
        case PreemptionPoint::SetCancelRoutine: IoSetCancelRoutine(irp, nullptr); break;
        case PreemptionPoint::QueueDpc: KeInsertQueueDpc(&o.dpc, nullptr, nullptr); break;
        case PreemptionPoint::SetTimer: KeSetTimer(&o.timer, now, &o.dpc); break;
        default: break;
      }
      otherSeen = otherRan;
      dpcSeen = dpcRan;
      vkt::Settle();
      IoFreeIrp(irp);
    }));
    EXPECT_EQ(otherSeen, on) << (on ? "on" : "off");
    bool dpcQueued = c.point == PreemptionPoint::QueueDpc || c.point == PreemptionPoint::SetTimer;
    EXPECT_EQ(dpcSeen, on && dpcQueued) << (on ? "on" : "off");
  }
  EXPECT_EQ(sys().Preemptions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Preemption, AfterTheCall, ::testing::ValuesIn(kAfterCases),
                         [](const ::testing::TestParamInfo<AfterCase>& info) { return std::string(info.param.name); });

// A thread kept off its processor for a time slice goes on later: a timer
// falling due meanwhile expires, and its DPC runs, before the thread's next
// statement; the clock has moved on, by no more than a slice.
TEST_F(AfterTheCall, AThreadKeptOffForASliceLetsWhatFallsDueMeanwhileComeFirst) {
  vk::Preemption p = vk::Preemption::At({PreemptionPoint::SetEvent});
  p.slice = 1;
  sys().SetPreemption(p);
  bool dpcRan = false, dpcSeen = false;
  vk::Nanos before = 0, after = 0;
  ASSERT_TRUE(sys().Run([&] {
    Objects o(&dpcRan);
    LARGE_INTEGER soon;
    soon.QuadPart = -1;  // 100 ns from now
    KeSetTimer(&o.timer, soon, &o.dpc);
    before = sys().Now();
    KeSetEvent(&o.event, IO_NO_INCREMENT, FALSE);
    after = sys().Now();
    dpcSeen = dpcRan;
  }));
  EXPECT_TRUE(dpcSeen);
  EXPECT_GT(after, before);
  EXPECT_LE(after - before, vk::kPreemptionSlice);
}

// ---------------------------------------------------------------- a cancel racing a completion

// A driver keeps a request of its own at the device below and cancels it
// later through the pointer it keeps; the request's completion, on another
// processor, takes the pointer and frees the request. The completion comes
// from a DPC, a timer due now, or another thread, all ready to run when the
// driver cancels.
enum class Completer { QueuedDpc, TimerDueNow, AnotherThread };

struct Tracking {
  KSPIN_LOCK lock;
  PIRP irp = nullptr;    // in flight, until its completion takes it
  bool claimed = false;  // held by the canceller: the completion leaves the free to it
  bool back = false;     // the completion came while it was claimed
};

NTSTATUS TrackingDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<Tracking*>(context);
  KIRQL old = KfAcquireSpinLock(&t->lock);
  t->irp = nullptr;
  bool claimed = t->claimed;
  t->back = claimed;
  KfReleaseSpinLock(&t->lock, old);
  if (!claimed) IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The lower device's request, and what completes it.
struct Below {
  PIRP parked = nullptr;
  KDPC dpc;
  KTIMER timer;
  KEVENT wake;
};

VOID CompleteParked(PKDPC, PVOID context, PVOID, PVOID) { CompleteNow(static_cast<Below*>(context)->parked); }

class CancelRace : public vkt::SystemTest,
                   public ::testing::WithParamInterface<std::tuple<Completer, bool /*guarded*/, bool /*preempted*/>> {};

TEST_P(CancelRace, ACancelThroughAPointerTheCompletionFreedIsNamedOnlyWhenUnguarded) {
  const auto [completer, guarded, preempted] = GetParam();
  if (preempted) sys().SetPreemption(vk::Preemption::At({PreemptionPoint::CancelIrp}));
  vkt::TestDriver driver(sys());
  Below below;
  KeInitializeDpc(&below.dpc, CompleteParked, &below);
  KeInitializeTimer(&below.timer);
  KeInitializeEvent(&below.wake, SynchronizationEvent, FALSE);
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    below.parked = irp;
    LARGE_INTEGER now;
    now.QuadPart = 0;
    switch (completer) {
      case Completer::QueuedDpc: KeInsertQueueDpc(&below.dpc, nullptr, nullptr); break;
      case Completer::TimerDueNow: KeSetTimer(&below.timer, now, &below.dpc); break;
      case Completer::AnotherThread: KeSetEvent(&below.wake, IO_NO_INCREMENT, FALSE); break;
    }
    return STATUS_PENDING;
  };
  Tracking t;
  KeInitializeSpinLock(&t.lock);
  PIRP sent = nullptr;
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice();
    if (completer == Completer::AnotherThread)
      sys().CreateThread("completer", [&] {
        KeWaitForSingleObject(&below.wake, Executive, KernelMode, FALSE, nullptr);
        CompleteNow(below.parked);
      });
    sent = t.irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(t.irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(t.irp, TrackingDone, &t, TRUE, TRUE, TRUE);
    ASSERT_EQ(IofCallDriver(device, t.irp), STATUS_PENDING);

    if (!guarded) {
      if (PIRP irp = t.irp) IoCancelIrp(irp);
    } else {
      // The hand-over: the request is claimed under the lock its completion
      // takes, so that whichever comes second frees it.
      KIRQL old = KfAcquireSpinLock(&t.lock);
      PIRP irp = t.irp;
      t.claimed = irp != nullptr;
      KfReleaseSpinLock(&t.lock, old);
      if (irp) {
        IoCancelIrp(irp);
        old = KfAcquireSpinLock(&t.lock);
        bool back = t.back;
        t.claimed = false;
        KfReleaseSpinLock(&t.lock, old);
        if (back) IoFreeIrp(irp);
      }
    }
    LARGE_INTEGER soon;
    soon.QuadPart = -10000;  // 1 ms: the completion has come by then
    KeDelayExecutionThread(KernelMode, FALSE, &soon);
    EXPECT_EQ(t.irp, nullptr);
    IoDeleteDevice(device);
  }));
  auto reports = sys().TakeViolations(vk::Rule::IrpUsedAfterFree);
  if (!preempted || guarded) {
    EXPECT_TRUE(reports.empty()) << reports[0].message;
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(vk::RuleName(vk::Rule::IrpUsedAfterFree), "IRP_USED_AFTER_FREE");
  EXPECT_NE(reports[0].message.find("IoCancelIrp on a freed IRP"), std::string::npos) << reports[0].message;
  // The freed request is left as the pool filled it: the cancel wrote nothing.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(sent)[offsetof(IRP, Cancel)], 0xDD);
}

std::string RaceName(const ::testing::TestParamInfo<CancelRace::ParamType>& info) {
  static const char* const kCompleters[] = {"QueuedDpc", "TimerDueNow", "AnotherThread"};
  return std::string(kCompleters[int(std::get<0>(info.param))]) + (std::get<1>(info.param) ? "Guarded" : "Unguarded") +
         (std::get<2>(info.param) ? "Preempted" : "");
}

INSTANTIATE_TEST_SUITE_P(Preemption, CancelRace,
                         ::testing::Combine(::testing::Values(Completer::QueuedDpc, Completer::TimerDueNow,
                                                              Completer::AnotherThread),
                                            ::testing::Bool(), ::testing::Bool()),
                         RaceName);

// An application's cancel is the I/O manager's own: it knows the request
// live while it is not done, and no completion comes between its look and
// the cancel, whatever the driver's DPC due now.
TEST(PreemptionApplication, CancelsItsRequestWithNoRaceOfItsOwn) {
  vk::System::Options options;
  options.seed = vkt::Seed();
  options.preemption = vk::Preemption::At({PreemptionPoint::CancelIrp});
  vk::System sys(options);
  vkt::TestDriver driver(sys);
  Below below;
  KeInitializeDpc(&below.dpc, CompleteParked, &below);
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
      CompleteNow(irp);
      return STATUS_SUCCESS;
    }
    IoMarkIrpPending(irp);
    below.parked = irp;
    return STATUS_PENDING;
  };
  ASSERT_TRUE(sys.Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice(0, L"\\Device\\Cancelled");
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sys.Open(device, &file), STATUS_SUCCESS);
    auto request = sys.StartIoControl(file, CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, 0), nullptr, 0, 0);
    vkt::Settle();                                   // at the driver now
    KeInsertQueueDpc(&below.dpc, nullptr, nullptr);  // its completion is due
    sys.CancelRequest(request);
    vkt::Settle();
    EXPECT_TRUE(request->done);
    sys.Close(file);
    IoDeleteDevice(device);
  }));
  sys.CheckTeardown();
  for (const auto& v : sys.Violations()) ADD_FAILURE() << vk::RuleName(v.rule) << ": " << v.message;
}

// ---------------------------------------------------------------- the end of a run

// A thread preempted when the caller's run ends goes on until it blocks or
// ends before the run returns: the caller never finds a thread halfway
// through a kernel call (and may unload its driver at once).
TEST(PreemptionRun, AThreadPreemptedWhenTheRunEndsGoesOnBeforeItReturns) {
  vk::System::Options options;
  options.seed = vkt::Seed();
  options.preemption = vk::Preemption::At({PreemptionPoint::SpinLock});
  vk::System sys(options);
  int step = 0;
  KEVENT started;
  KeInitializeEvent(&started, NotificationEvent, FALSE);
  sys.CreateThread("preempted", [&] {
    step = 1;
    KeSetEvent(&started, IO_NO_INCREMENT, FALSE);  // the main thread is ready now
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KfAcquireSpinLock(&lock);  // preempted: the main thread ends meanwhile
    KfReleaseSpinLock(&lock, old);         // and here again, at once
    step = 2;
  });
  ASSERT_TRUE(sys.Run([&] { KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr); }));
  EXPECT_EQ(step, 2);
  EXPECT_EQ(sys.Preemptions(), 2u);
  EXPECT_TRUE(sys.Violations().empty());
}

// ---------------------------------------------------------------- the serial port

// The serial port under every point: threads preempted inside its dispatch
// interleave there (a real port is entered from several processors), and
// what it decides for one thread's request (completed at once or
// asynchronously) must not reach another's: no report, every request back.
// Threads write, read what the far end echoes, set wait masks, query and
// clean up; the seeds cover every share of asynchronous completions.
TEST(PreemptionSerialPort, InterleavedDispatchesLeaveNoReport) {
  for (std::uint64_t i = 0; i < 64; ++i) {
    std::uint64_t seed = vkt::Seed() * 1000 + i;
    vk::System::Options options;
    options.seed = seed;
    options.echoViolations = false;
    options.preemption.points = vk::kAllPreemptionPoints;
    options.preemption.probability = 0.5;
    options.preemption.seed = seed;
    vk::System sys(options);
    vk::SerialPort& port = sys.AddSerialPort(1);
    vkt::ScriptedPeer peer(port);
    peer.onByte = [&](std::uint8_t byte) { peer.Send({byte, byte}); };
    PDEVICE_OBJECT dev = port.Device();
    auto transfer = [&](UCHAR major, std::uint8_t* bytes, ULONG length) {
      KEVENT event;
      IO_STATUS_BLOCK iosb{};
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      bool read = major == IRP_MJ_READ;
      PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x800, METHOD_BUFFERED, 0), dev,
                                               read ? nullptr : bytes, read ? 0 : length, read ? bytes : nullptr,
                                               read ? length : 0, FALSE, &event, &iosb);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = major;
      next->Parameters.Read.Length = length;
      next->Parameters.Read.ByteOffset.QuadPart = 0;
      if (IofCallDriver(dev, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    };
    auto simple = [&](UCHAR major) {
      PIRP irp = IoAllocateIrp(dev->StackSize, FALSE);
      IoGetNextIrpStackLocation(irp)->MajorFunction = major;
      IofCallDriver(dev, irp);
    };
    int done = 0;
    ASSERT_TRUE(sys.Run([&] {
      simple(IRP_MJ_CREATE);
      SERIAL_TIMEOUTS timeouts{0, 0, 2, 0, 0};  // a read ends after 2 ms
      vkt::SendIoControl(dev, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
      for (int n = 0; n < 4; ++n) {
        sys.CreateThread("client", [&, n] {
          for (int k = 0; k < 40; ++k) {
            std::uint8_t bytes[3] = {std::uint8_t(n), std::uint8_t(k), 0};
            switch ((n + k) % 4) {
              case 0: transfer(IRP_MJ_WRITE, bytes, 1); break;
              case 1: transfer(IRP_MJ_READ, bytes, 2); break;
              case 2: {
                ULONG mask = SERIAL_EV_RXCHAR;
                vkt::SendIoControl(dev, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
                break;
              }
              default: {
                SERIAL_STATUS status{};
                vkt::SendIoControl(dev, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
                simple(IRP_MJ_CLEANUP);
              }
            }
          }
          ++done;
        });
      }
      while (done < 4) {
        LARGE_INTEGER wait;
        wait.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
      }
      simple(IRP_MJ_CLOSE);
    })) << "seed "
        << seed;
    sys.CheckTeardown();
    for (const auto& v : sys.Violations())
      ADD_FAILURE() << "seed " << seed << ": " << vk::RuleName(v.rule) << ": " << v.message;
    EXPECT_GT(sys.Preemptions(), 0u);
    sys.ClearViolations();
  }
}

}  // namespace
