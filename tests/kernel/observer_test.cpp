// The kernel's observer: what it is told of threads, requests, DPCs and
// timers, on which thread and when.
#include <algorithm>
#include <vector>

#include "support/testing.h"

namespace {

using Kind = vk::KernelEvent::Kind;

// Fixture that builds its own System in SetUp, with an observer that appends every event it is
// told of to events, in the order it is told; derived fixtures narrow what is observed by
// overriding Kinds.
class ObserverTest : public vkt::SystemTest {
 protected:
  void SetUp() override {
    vk::System::Options options;
    options.seed = vkt::Seed();
    options.observer = [this](const vk::KernelEvent& event) { events.push_back(event); };
    // Kinds is a virtual call, and SetUp runs on the fully built object, so an override in a
    // derived fixture takes effect here.
    options.observedKinds = Kinds();
    system_ = std::make_unique<vk::System>(options);
  }
  // Every bit set: every kind is observed.
  virtual std::uint32_t Kinds() const { return ~std::uint32_t(0); }
  // The events of the given kinds, in order.
  std::vector<vk::KernelEvent> Of(std::initializer_list<Kind> kinds) const {
    std::vector<vk::KernelEvent> out;
    for (const auto& e : events)
      if (std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end()) out.push_back(e);
    return out;
  }
  std::vector<vk::KernelEvent> events;
};

// A request the driver parks, plus the DPC and timer that later complete it; the DPC gets a
// pointer to this, so it must outlive the timer's expiry.
struct Parked {
  PIRP irp = nullptr;
  KDPC dpc;
  KTIMER timer;
};

// Timer DPC: completes the parked request with STATUS_IO_TIMEOUT and no information, so the
// sender's SendIoControl returns that status.
VOID CompleteParked(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<Parked*>(context);
  p->irp->IoStatus.Status = STATUS_IO_TIMEOUT;
  p->irp->IoStatus.Information = 0;
  IofCompleteRequest(p->irp, IO_NO_INCREMENT);
}

// A thread sends a request that a driver parks; a timer's DPC completes it a
// millisecond later. A second timer is set and cancelled.
TEST_F(ObserverTest, ThreadsRequestsTimersAndDpcsAreToldWhereAndWhenTheyHappen) {
  vkt::TestDriver driver(sys());
  Parked parked;
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    parked.irp = irp;
    KeInitializeDpc(&parked.dpc, CompleteParked, &parked);
    KeInitializeTimer(&parked.timer);
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: -10000 × 100 ns = 1 ms.
    due.QuadPart = -10000;  // 1 ms
    KeSetTimer(&parked.timer, due, &parked.dpc);
    return STATUS_PENDING;
  };
  PDEVICE_OBJECT device = nullptr;
  ASSERT_TRUE(sys().Run([&] { device = driver.CreateDevice(0, L"\\Device\\Observed"); }));
  // Drops what creating the device produced, so only the sender's events are counted.
  events.clear();

  const ULONG code = CTL_CODE(0x22, 7, METHOD_BUFFERED, 0);
  vk::Nanos start = sys().Now();
  sys().CreateThread("sender", [&] {
    KTIMER spare;
    KeInitializeTimer(&spare);
    LARGE_INTEGER due;
    // -50000 × 100 ns = 5 ms. The timer has no DPC and is cancelled before it falls due, so it
    // yields a set and a cancel but no expiry.
    due.QuadPart = -50000;  // 5 ms
    KeSetTimer(&spare, due, nullptr);
    KeCancelTimer(&spare);
    EXPECT_EQ(vkt::SendIoControl(device, code, nullptr, 0, nullptr, 0), STATUS_IO_TIMEOUT);
  });
  ASSERT_TRUE(sys().RunUntil([&] { return !Of({Kind::ThreadEnded}).empty(); }));

  auto threads = Of({Kind::ThreadStarted});
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].name, "sender");
  std::uint64_t sender = threads[0].thread;
  EXPECT_NE(sender, 0u);

  auto timers = Of({Kind::TimerSet, Kind::TimerCancelled, Kind::TimerExpired});
  // The four are the spare timer's set and cancel, then the parked timer's set and expiry.
  ASSERT_EQ(timers.size(), 4u);
  EXPECT_EQ(timers[0].kind, Kind::TimerSet);
  // The due time is absolute: the start plus the relative 5 ms.
  EXPECT_EQ(timers[0].due, start + 5 * vk::kMillisecond);
  EXPECT_EQ(timers[0].routine, nullptr);
  EXPECT_EQ(timers[1].kind, Kind::TimerCancelled);
  EXPECT_EQ(timers[1].object, timers[0].object);
  EXPECT_EQ(timers[2].kind, Kind::TimerSet);
  EXPECT_EQ(timers[2].object, &parked.timer);
  EXPECT_EQ(timers[2].routine, &parked.dpc);
  EXPECT_EQ(timers[2].thread, sender);  // set inside the dispatch routine, on the sender's thread
  EXPECT_EQ(timers[3].kind, Kind::TimerExpired);
  EXPECT_EQ(timers[3].time, start + vk::kMillisecond);
  // The expiry happens on no thread, so its thread is 0.
  EXPECT_EQ(timers[3].thread, 0u);

  auto requests = Of({Kind::RequestSent, Kind::RequestCompleted, Kind::RequestFreed, Kind::DpcStarted, Kind::DpcEnded});
  // The five are, in order: sent, DPC started, completed and freed inside that DPC, then DPC
  // ended.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].kind, Kind::RequestSent);
  EXPECT_EQ(requests[0].thread, sender);
  EXPECT_EQ(requests[0].time, start);
  EXPECT_EQ(requests[0].name, "\\Device\\Observed");
  EXPECT_EQ(requests[0].device, device);
  EXPECT_EQ(requests[0].major, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(requests[0].code, code);
  EXPECT_EQ(requests[1].kind, Kind::DpcStarted);
  EXPECT_EQ(requests[1].object, &parked.dpc);
  EXPECT_EQ(requests[1].routine, reinterpret_cast<const void*>(&CompleteParked));
  EXPECT_EQ(requests[2].kind, Kind::RequestCompleted);
  EXPECT_EQ(requests[2].object, requests[0].object);
  EXPECT_EQ(requests[2].thread, 0u);  // in the DPC
  // The completion happens when the 1 ms timer expires.
  EXPECT_EQ(requests[2].time, start + vk::kMillisecond);
  EXPECT_EQ(requests[2].status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(requests[3].kind, Kind::RequestFreed);
  EXPECT_EQ(requests[3].object, requests[0].object);
  EXPECT_EQ(requests[4].kind, Kind::DpcEnded);

  auto ended = Of({Kind::ThreadEnded});
  EXPECT_EQ(ended[0].thread, sender);
  // The sender ends at 1 ms because SendIoControl waits until the request is completed.
  EXPECT_EQ(ended[0].time, start + vk::kMillisecond);
}

// Routines that do nothing; the test checks only their addresses.
VOID Noop(PKDPC, PVOID, PVOID, PVOID) {}
VOID NoopWork(PDEVICE_OBJECT, PVOID) {}

// DPCs queued, one taken out before it runs, and a work item queued and run
// on a worker thread: what the explorer names when one is left behind.
TEST_F(ObserverTest, DpcsAndWorkItemsAreToldWhenQueuedAndWhenTheyRun) {
  vkt::TestDriver driver(sys());
  PDEVICE_OBJECT device = nullptr;
  ASSERT_TRUE(sys().Run([&] { device = driver.CreateDevice(0, L"\\Device\\Worked"); }));
  KDPC ran, removed;
  KeInitializeDpc(&ran, Noop, nullptr);
  KeInitializeDpc(&removed, Noop, nullptr);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  ASSERT_NE(item, nullptr);
  events.clear();
  ASSERT_TRUE(sys().Run([&] {
    KIRQL irql;
    // At DISPATCH_LEVEL the queued DPCs cannot run yet, so removed is still in the queue when
    // KeRemoveQueueDpc is called.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeInsertQueueDpc(&ran, nullptr, nullptr);
    KeInsertQueueDpc(&removed, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&removed));
    // Lowering the IRQL lets the remaining DPC, ran, run.
    KeLowerIrql(irql);
    IoQueueWorkItem(item, NoopWork, DelayedWorkQueue, nullptr);
    LARGE_INTEGER due;
    // -10 × 10^7 × 100 ns = 10 s.
    due.QuadPart = -10 * 10000000LL;  // 10 s: the delayed queue has run it by then
    KeDelayExecutionThread(KernelMode, FALSE, &due);
  }));
  // The item is freed only after the run, once its routine has ended on the worker.
  IoFreeWorkItem(item);

  auto dpcs = Of({Kind::DpcQueued, Kind::DpcRemoved, Kind::DpcStarted});
  // The four are two queued DPCs, one removed and one started; only ran starts, and removed never
  // does.
  ASSERT_EQ(dpcs.size(), 4u);
  EXPECT_EQ(dpcs[0].kind, Kind::DpcQueued);
  EXPECT_EQ(dpcs[0].object, &ran);
  EXPECT_EQ(dpcs[0].routine, reinterpret_cast<const void*>(&Noop));
  EXPECT_EQ(dpcs[1].kind, Kind::DpcQueued);
  EXPECT_EQ(dpcs[2].kind, Kind::DpcRemoved);
  EXPECT_EQ(dpcs[2].object, &removed);
  EXPECT_EQ(dpcs[3].kind, Kind::DpcStarted);
  EXPECT_EQ(dpcs[3].object, &ran);

  auto work = Of({Kind::WorkItemQueued, Kind::WorkItemStarted, Kind::WorkItemEnded});
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work[0].object, item);
  EXPECT_EQ(work[0].routine, reinterpret_cast<const void*>(&NoopWork));
  EXPECT_EQ(work[0].device, device);
  EXPECT_EQ(work[1].kind, Kind::WorkItemStarted);
  // The work item runs on a worker thread, never on thread 0.
  EXPECT_NE(work[1].thread, 0u);
  EXPECT_EQ(work[2].kind, Kind::WorkItemEnded);
}

// An observer that leaves requests out is told of everything else, and of
// no request.
class ObserverWithoutRequestsTest : public ObserverTest {
 protected:
  // Every kind except the three request kinds, whose bits are cleared.
  std::uint32_t Kinds() const override {
    return ~(vk::ObservedKind(Kind::RequestSent) | vk::ObservedKind(Kind::RequestCompleted) |
             vk::ObservedKind(Kind::RequestFreed));
  }
};

TEST_F(ObserverWithoutRequestsTest, IsToldOfNoRequestButOfEverythingElse) {
  vkt::TestDriver driver(sys());
  // The request is completed at once inside dispatch, so a sent, a completed and a freed request
  // event would all arise if they were observed.
  driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  PDEVICE_OBJECT device = nullptr;
  ASSERT_TRUE(sys().Run([&] { device = driver.CreateDevice(0, L"\\Device\\Unobserved"); }));
  events.clear();
  sys().CreateThread("sender", [&] {
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -50000;
    KeSetTimer(&timer, due, nullptr);
    EXPECT_EQ(vkt::SendIoControl(device, CTL_CODE(0x22, 7, METHOD_BUFFERED, 0), nullptr, 0, nullptr, 0),
              STATUS_SUCCESS);
    KeCancelTimer(&timer);
  });
  ASSERT_TRUE(sys().RunUntil([&] { return !Of({Kind::ThreadEnded}).empty(); }));
  // A request was sent and completed, yet no request event reached the observer.
  EXPECT_TRUE(Of({Kind::RequestSent, Kind::RequestCompleted, Kind::RequestFreed}).empty());
  auto seen = Of({Kind::ThreadStarted, Kind::TimerSet, Kind::TimerCancelled, Kind::ThreadEnded});
  // Exactly four, in order: the thread's start, the timer set and cancelled, and the thread's end.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, Kind::ThreadStarted);
  EXPECT_EQ(seen[1].kind, Kind::TimerSet);
  EXPECT_EQ(seen[2].kind, Kind::TimerCancelled);
  EXPECT_EQ(seen[3].kind, Kind::ThreadEnded);
}

}  // namespace
