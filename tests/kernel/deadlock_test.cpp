// A call from outside the system whose thread can never finish reports a
// deadlock and returns; the thread lives on, blocked inside a driver. When
// it is let go later (the request completed, the event set), what it still
// does must land in memory that is still there: never in the returned
// caller's frame, never in an object the call freed on its way out. The
// sanitized build runs with detect_stack_use_after_return, so a write into
// a frame that has returned is a fault there.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "support/testing.h"

#if defined(__SANITIZE_ADDRESS__)
#define VK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_TEST_ASAN 1
#endif
#endif
#ifdef VK_TEST_ASAN
// Frames that have returned are kept poisoned for a while (ASAN_OPTIONS from
// the environment still overrides it).
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace {

using Kind = vk::KernelEvent::Kind;

// Every blocking part of the fixture waits on this gate.
KEVENT g_gate;
int g_lateRuns = 0;  // driver routines that went on after the gate opened

void WaitAtGate() {
  KeWaitForSingleObject(&g_gate, Executive, KernelMode, FALSE, nullptr);
  ++g_lateRuns;
}

NTSTATUS GatedAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) {
  WaitAtGate();
  return STATUS_SUCCESS;
}

VOID GatedUnload(PDRIVER_OBJECT driver) {
  WaitAtGate();
  EXPECT_NE(driver->DriverExtension, nullptr);  // the driver object is still there
}

NTSTATUS GatedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  WaitAtGate();
  // The registry path and the driver object are read after the wait.
  EXPECT_GT(registryPath->Length, 0u);
  driver->DriverUnload = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS UnloadableEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = GatedUnload;
  return STATUS_SUCCESS;
}

class LateThreadTest : public vkt::SystemTest {
 protected:
  void SetUp() override {
    vk::System::Options options;
    options.seed = vkt::Seed();
    options.observer = [this](const vk::KernelEvent& e) {
      if (e.kind == Kind::ThreadStarted) started.push_back(e.thread);
      if (e.kind == Kind::ThreadEnded) ended.push_back(e.thread);
    };
    options.observedKinds = vk::ObservedKind(Kind::ThreadStarted) | vk::ObservedKind(Kind::ThreadEnded);
    system_ = std::make_unique<vk::System>(options);
    g_lateRuns = 0;
    KeInitializeEvent(&g_gate, NotificationEvent, FALSE);
  }
  // Threads started and not ended, the system worker's aside.
  size_t Running() const { return started.size() - 1 - ended.size(); }

  std::vector<std::uint64_t> started, ended;
};

struct Case {
  const char* name;
  // Makes the call that can never finish; `parkMajor` is the request the
  // test driver keeps (IRP_MJ_MAXIMUM_FUNCTION + 1 for none).
  UCHAR parkMajor;
  std::function<void(vk::System&, vkt::TestDriver&, PDEVICE_OBJECT)> call;
  const char* reported;  // how the deadlock report names the call
};

const Case kCases[] = {
    {"PlugAndPlayRequest", IRP_MJ_PNP,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT pdo) { sys.Pnp(pdo, IRP_MN_QUERY_CAPABILITIES); },
     "Plug and Play request never completed"},
    {"SystemPowerRequest", IRP_MJ_POWER,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT pdo) {
       sys.SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping1);
     },
     "system power request never completed"},
    {"AddDevice", IRP_MJ_MAXIMUM_FUNCTION + 1,
     [](vk::System& sys, vkt::TestDriver& driver, PDEVICE_OBJECT pdo) {
       driver.driver->DriverExtension->AddDevice = GatedAddDevice;
       sys.AddDevice(driver.driver, pdo);
     },
     "AddDevice never finished"},
    {"Open", IRP_MJ_CREATE,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT pdo) {
       PFILE_OBJECT file = nullptr;
       EXPECT_NE(sys.Open(pdo, &file), STATUS_SUCCESS);
       EXPECT_EQ(file, nullptr);
     },
     "open never finished"},
    {"Close", IRP_MJ_CLEANUP,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT pdo) {
       PFILE_OBJECT file = nullptr;
       ASSERT_EQ(sys.Open(pdo, &file), STATUS_SUCCESS);
       sys.Close(file);
     },
     "close never finished"},
    {"WaitForARequest", IRP_MJ_DEVICE_CONTROL,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT pdo) {
       PFILE_OBJECT file = nullptr;
       ASSERT_EQ(sys.Open(pdo, &file), STATUS_SUCCESS);
       // The caller's handle on the request goes with the call.
       sys.Wait(sys.StartIoControl(file, CTL_CODE(0x22, 1, METHOD_BUFFERED, 0), nullptr, 0, 0));
     },
     "wait never finished"},
    {"Run", IRP_MJ_MAXIMUM_FUNCTION + 1,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT) { EXPECT_FALSE(sys.Run([] { WaitAtGate(); })); },
     "the main thread can never finish"},
    {"DriverEntry", IRP_MJ_MAXIMUM_FUNCTION + 1,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT) {
       PDRIVER_OBJECT gated = nullptr;
       EXPECT_NE(sys.CreateDriver(L"\\Driver\\Gated", GatedEntry, &gated), STATUS_SUCCESS);
       EXPECT_EQ(gated, nullptr);
     },
     "driver entry never finished"},
    {"DriverUnload", IRP_MJ_MAXIMUM_FUNCTION + 1,
     [](vk::System& sys, vkt::TestDriver&, PDEVICE_OBJECT) {
       PDRIVER_OBJECT unloadable = nullptr;
       ASSERT_EQ(sys.CreateDriver(L"\\Driver\\Unloadable", UnloadableEntry, &unloadable), STATUS_SUCCESS);
       sys.UnloadDriver(unloadable);
     },
     "driver unload never finished"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each call, and then either the stuck thread is let go (`letGo`), or the
// system is torn down with it still blocked.
class DeadlockedCall : public LateThreadTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {};

TEST_P(DeadlockedCall, IsReportedAndItsThreadEndsLaterInLiveMemory) {
  const auto& [c, letGo] = GetParam();
  vkt::TestDriver driver(sys());
  std::vector<PIRP> parked;
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == c.parkMajor) {
      IoMarkIrpPending(irp);
      parked.push_back(irp);
      return STATUS_PENDING;
    }
    if (stack->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_TRUE(sys().Run([&] { pdo = driver.CreateDevice(0, L"\\Device\\Stuck"); }));
  size_t before = Running();

  c.call(sys(), driver, pdo);
  auto reports = sys().TakeViolations(vk::Rule::Deadlock);
  ASSERT_EQ(reports.size(), 1u) << c.name;
  EXPECT_NE(reports[0].message.find(c.reported), std::string::npos) << reports[0].message;
  EXPECT_EQ(Running(), before + 1) << "the stuck thread lives on";

  if (!letGo) {
    // Torn down with the thread inside the driver: its request is reported,
    // and the thread is unwound (TearDown).
    sys().CheckTeardown();
    ExpectViolation(vk::Rule::IrpNotCompletedAtTeardown, parked.size());
    return;
  }
  ASSERT_TRUE(sys().Run([&] {
    for (PIRP irp : parked) {
      if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeSetEvent(&g_gate, IO_NO_INCREMENT, FALSE);
  }));
  sys().RunFor(10'000'000);
  EXPECT_EQ(Running(), before) << "the stuck thread ended";
  EXPECT_EQ(parked.size() + size_t(g_lateRuns), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, DeadlockedCall, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "LetGo" : "TornDown");
                         });

}  // namespace
