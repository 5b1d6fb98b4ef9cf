// Each verifier rule, broken on purpose, is reported under its name.
#include <cstring>
#include <vector>

#include "support/testing.h"
#include "vk/irp_names.h"

namespace {

using vk::Rule;

void Pageable() { PAGED_CODE(); }
void Initialisation() { INIT_CODE(); }

VOID DummyCancel(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// A completion routine that lets the request go on without IoMarkIrpPending.
NTSTATUS ForgetPending(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// A completion routine that sends the request down again each time, to a
// device that completes it at once: the completions nest on one stack.
PDEVICE_OBJECT g_resendTarget = nullptr;
int g_resends = 0;
NTSTATUS Resend(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (++g_resends < 2 * vk::kMaxCompletionNesting) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Resend, nullptr, TRUE, TRUE, TRUE);
    IofCallDriver(g_resendTarget, irp);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Bench {
  vk::System& sys;
  vkt::TestDriver& driver;
  PDEVICE_OBJECT device;
  PIRP parked = nullptr;

  // A buffered request sent to the test device; returns it (it may be gone).
  PIRP Send(ULONG code) {
    static KEVENT event;
    static IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    IofCallDriver(device, irp);
    return irp;
  }
  void Complete(PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }
};

struct Case {
  const char* name;
  Rule rule;
  const char* reported;
  std::function<void(Bench&)> breakIt;
  bool atTeardown = false;
};

const Case kCases[] = {
    {"WaitAtDispatch", Rule::WaitAtDispatchLevel, "WAIT_AT_DISPATCH_LEVEL",
     [](Bench&) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KEVENT event;
       KeInitializeEvent(&event, NotificationEvent, FALSE);
       LARGE_INTEGER timeout;
       timeout.QuadPart = -10000;
       KIRQL old = KfAcquireSpinLock(&lock);
       KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
       KfReleaseSpinLock(&lock, old);
     }},
    {"PagedCode", Rule::PagedCodeAtDispatchLevel, "PAGED_CODE_AT_DISPATCH_LEVEL",
     [](Bench&) {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       Pageable();
       KeLowerIrql(old);
     }},
    {"InitCode", Rule::InitCodeAfterLoad, "INIT_CODE_AFTER_LOAD", [](Bench&) { Initialisation(); }},
    {"CompletedTwice", Rule::IrpCompletedTwice, "IRP_COMPLETED_TWICE",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
       };
       b.Send(1);
     }},
    {"CompletedWithCancelRoutine", Rule::IrpCompletedWithCancelRoutine, "IRP_COMPLETED_WITH_CANCEL_ROUTINE",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         IoSetCancelRoutine(irp, DummyCancel);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
       };
       b.Send(1);
     }},
    {"CompletedUnderSpinLock", Rule::IrpCompletedWithSpinLockHeld, "IRP_COMPLETED_WITH_SPIN_LOCK_HELD",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KfAcquireSpinLock(&lock);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         KfReleaseSpinLock(&lock, old);
         return STATUS_SUCCESS;
       };
       b.Send(1);
     }},
    {"FreedWhileOwned", Rule::IrpFreedWhileOwned, "IRP_FREED_WHILE_OWNED",
     [](Bench& b) {
       b.driver.dispatch = [&b](PDEVICE_OBJECT, PIRP irp) {
         IoMarkIrpPending(irp);
         b.parked = irp;
         return STATUS_PENDING;
       };
       PIRP irp = IoAllocateIrp(b.device->StackSize, FALSE);
       IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
       IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
       IofCallDriver(b.device, irp);
       IoFreeIrp(irp);  // still at the lower driver
       b.Complete(b.parked);
       IoFreeIrp(irp);  // now it is back: fine
     }},
    {"NotCompletedAtTeardown", Rule::IrpNotCompletedAtTeardown, "IRP_NOT_COMPLETED_AT_TEARDOWN",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         IoMarkIrpPending(irp);
         return STATUS_PENDING;
       };
       b.Send(1);
     },
     true},
    {"PendingNotMarked", Rule::PendingNotMarked, "PENDING_NOT_MARKED",
     [](Bench& b) {
       b.driver.dispatch = [&b](PDEVICE_OBJECT, PIRP irp) {
         b.parked = irp;
         return STATUS_PENDING;
       };
       b.Send(1);
       b.Complete(b.parked);
     }},
    {"DispatchIrqlChanged", Rule::DispatchIrqlChanged, "DISPATCH_IRQL_CHANGED",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         return STATUS_SUCCESS;
       };
       b.Send(1);
     }},
    {"SpinLockReleasedAtWrongIrql", Rule::SpinLockReleasedAtWrongIrql, "SPIN_LOCK_RELEASED_AT_WRONG_IRQL",
     [](Bench&) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old = KfAcquireSpinLock(&lock);
       KeLowerIrql(old);
       KfReleaseSpinLock(&lock, old);
     }},
    {"CancelLockAfterSlotLock", Rule::LockOrder, "LOCK_ORDER",
     [](Bench&) {
       KSPIN_LOCK slot;
       KeInitializeSpinLock(&slot);
       KIRQL old = KfAcquireSpinLock(&slot);
       KIRQL cancel;
       IoAcquireCancelSpinLock(&cancel);
       IoReleaseCancelSpinLock(cancel);
       KfReleaseSpinLock(&slot, old);
     }},
    {"PoolLeak", Rule::PoolLeak, "POOL_LEAK",
     [](Bench&) { ExAllocatePoolWithTag(NonPagedPool, 24, vk::PoolTag("Leak")); }, true},
    // A reference taken on a device and kept past its deletion: the device is
    // never freed.
    {"DeviceReferenceLeaked", Rule::DeviceReferenceLeaked, "DEVICE_REFERENCE_LEAKED",
     [](Bench& b) {
       PDEVICE_OBJECT kept = b.driver.CreateDevice(0, L"\\Device\\Kept");
       ObReferenceObject(kept);
       IoDeleteDevice(kept);
     },
     true},
    {"PoolDoubleFree", Rule::PoolDoubleFree, "POOL_DOUBLE_FREE",
     [](Bench&) {
       void* p = ExAllocatePoolWithTag(NonPagedPool, 24, vk::PoolTag("Twic"));
       ExFreePool(p);
       ExFreePool(p);
     }},
    {"PowerIrpWithoutStartNext", Rule::PowerIrpStartNext, "POWER_IRP_START_NEXT",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
       };
       POWER_STATE state;
       state.DeviceState = PowerDeviceD3;
       PoRequestPowerIrp(b.device, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
       LARGE_INTEGER wait;
       wait.QuadPart = -10000;
       KeDelayExecutionThread(KernelMode, FALSE, &wait);
     }},
};

const Case kLateCases[] = {
    {"UndefinedSuccessValue", Rule::IrpCompletedWithUndefinedStatus, "IRP_COMPLETED_WITH_UNDEFINED_STATUS",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = 4;  // a driver's private result, and a success value
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         return NTSTATUS(4);
       };
       b.Send(0x1000);
     }},
    {"PrivateFailureCode", Rule::IrpCompletedWithUndefinedStatus, "IRP_COMPLETED_WITH_UNDEFINED_STATUS",
     [](Bench& b) {
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = -3;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         return NTSTATUS(-3);
       };
       b.Send(0x1000);
     }},
    {"PendingNotPropagated", Rule::PendingNotPropagated, "PENDING_NOT_PROPAGATED",
     [](Bench& b) {
       static PIRP parked;
       b.driver.dispatch = [](PDEVICE_OBJECT, PIRP irp) {
         IoMarkIrpPending(irp);
         parked = irp;
         return STATUS_PENDING;
       };
       // An upper layer with its own stack location and a completion routine.
       PIRP irp = IoAllocateIrp(2, FALSE);
       IoSetNextIrpStackLocation(irp);
       IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
       IoSetCompletionRoutine(irp, ForgetPending, nullptr, TRUE, TRUE, TRUE);
       IofCallDriver(b.device, irp);
       parked->IoStatus.Status = STATUS_SUCCESS;
       IofCompleteRequest(parked, IO_NO_INCREMENT);
     }},
    {"CompletionsNested", Rule::CompletionNestedTooDeep, "COMPLETION_NESTED_TOO_DEEP",
     [](Bench& b) {
       g_resendTarget = b.device;
       g_resends = 0;
       PIRP irp = IoAllocateIrp(b.device->StackSize, FALSE);
       IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
       IoSetCompletionRoutine(irp, Resend, nullptr, TRUE, TRUE, TRUE);
       IofCallDriver(b.device, irp);
       IoFreeIrp(irp);
     }},
    {"CancelOfAFreedIrp", Rule::IrpUsedAfterFree, "IRP_USED_AFTER_FREE",
     [](Bench& b) {
       PIRP irp = IoAllocateIrp(b.device->StackSize, FALSE);
       IoFreeIrp(irp);
       EXPECT_FALSE(IoCancelIrp(irp));
     }},
    {"CallWithAFreedIrp", Rule::IrpUsedAfterFree, "IRP_USED_AFTER_FREE",
     [](Bench& b) {
       PIRP irp = IoAllocateIrp(b.device->StackSize, FALSE);
       IoFreeIrp(irp);
       IofCallDriver(b.device, irp);
     }},
    {"RecordFreedWhileInUse", Rule::RecordFreedWhileInUse, "RECORD_FREED_WHILE_IN_USE",
     [](Bench&) {
       void* record = ExAllocatePoolWithTag(NonPagedPool, 64, vk::PoolTag("Rec "));
       vk::NoteRecordInUse(static_cast<char*>(record) + 8, "a test record");
       ExFreePool(record);
       vk::NoteRecordDone(static_cast<char*>(record) + 8);
     }},
    {"AssertionFailed", Rule::AssertionFailed, "ASSERTION_FAILED",
     [](Bench&) {
       LONG count = -1;
       EXPECT_TRUE(NT_ASSERT(count == -1));  // a holding assertion reports nothing
       EXPECT_FALSE(NT_ASSERTMSG("the count is never negative", count >= 0));
     }},
};

class VerifierRule : public vkt::SystemTest, public ::testing::WithParamInterface<Case> {};
class VerifierRuleSound : public vkt::SystemTest {};

TEST_P(VerifierRule, IsReportedByName) {
  const Case& c = GetParam();
  vkt::TestDriver driver(sys());
  ASSERT_TRUE(sys().Run([&] {
    Bench bench{sys(), driver, driver.CreateDevice()};
    c.breakIt(bench);
  }));
  if (c.atTeardown) sys().CheckTeardown();
  auto reports = sys().TakeViolations(c.rule);
  ASSERT_GE(reports.size(), 1u) << c.name;
  EXPECT_STREQ(vk::RuleName(c.rule), c.reported);
  if (c.rule == Rule::PoolLeak) {
    EXPECT_NE(reports[0].message.find("'Leak'"), std::string::npos);
  }
  if (c.rule == Rule::AssertionFailed) {
    // The invariant, the expression and where it stands, once.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        reports[0].message.rfind("the count is never negative: count >= 0 is false at kernel/verifier_test.cpp:", 0),
        0u)
        << reports[0].message;
  }
  sys().ClearViolations();
}

// Marking a request pending, completing it inside the dispatch and returning
// STATUS_PENDING is sound, whether the sender's completion routine keeps the
// request (which leaves it short of the top, its mark cleared on the way) or
// lets it finish; returning STATUS_PENDING unmarked for a request that did
// not reach the top is reported even then.
TEST_F(VerifierRuleSound, CompletedInsideItsDispatchAfterTheMark) {
  for (bool mark : {true, false}) {
    for (PIO_COMPLETION_ROUTINE routine : {&KeepIrp, static_cast<PIO_COMPLETION_ROUTINE>(nullptr)}) {
      vkt::TestDriver driver(sys());
      ASSERT_TRUE(sys().Run([&] {
        PDEVICE_OBJECT device = driver.CreateDevice();
        driver.dispatch = [mark](PDEVICE_OBJECT, PIRP irp) {
          if (mark) IoMarkIrpPending(irp);
          irp->IoStatus.Status = STATUS_SUCCESS;
          IofCompleteRequest(irp, IO_NO_INCREMENT);
          return STATUS_PENDING;
        };
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        if (routine) IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        EXPECT_EQ(IofCallDriver(device, irp), STATUS_PENDING);
        if (routine) IoFreeIrp(irp);
      }));
      auto reports = sys().TakeViolations(Rule::PendingNotMarked);
      EXPECT_EQ(reports.size(), !mark && routine ? 1u : 0u)
          << "marked " << mark << ", kept by the sender " << bool(routine);
      sys().ClearViolations();
    }
  }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Rules, VerifierRule, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LateRules, VerifierRule, ::testing::ValuesIn(kLateCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A smart card request ends with STATUS_SUCCESS or a failure: its callers
// take any other success value for success. A serial read or write whose
// total time-out expired legitimately ends with STATUS_TIMEOUT, which a
// reader driver's exchange must not pass on as a smart card request's final
// status. A driver completes each request with the case's status.
struct StatusCase {
  const char* name;
  DEVICE_TYPE deviceType;  // of the device that completes the request
  UCHAR major;
  ULONG code;  // device controls
  NTSTATUS status;
  bool reported;
};

constexpr ULONG kSmartcardPower = CTL_CODE(FILE_DEVICE_SMARTCARD, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
// A reader driver's own code for its serial reads, sent down as a read.
constexpr ULONG kPseudoRead = CTL_CODE(FILE_DEVICE_SMARTCARD, 1000, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kSerialWaitMask = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 16, METHOD_BUFFERED, FILE_ANY_ACCESS);

const StatusCase kStatusCases[] = {
    {"SmartcardPowerTimeout", FILE_DEVICE_SMARTCARD, IRP_MJ_DEVICE_CONTROL, kSmartcardPower, STATUS_TIMEOUT, true},
    {"SmartcardCodeToAnotherDevice", FILE_DEVICE_UNKNOWN, IRP_MJ_DEVICE_CONTROL, kSmartcardPower, STATUS_TIMEOUT, true},
    {"SmartcardInternalControl", FILE_DEVICE_UNKNOWN, IRP_MJ_INTERNAL_DEVICE_CONTROL, kSmartcardPower, STATUS_TIMEOUT,
     true},
    {"SmartcardMoreEntries", FILE_DEVICE_SMARTCARD, IRP_MJ_DEVICE_CONTROL, kSmartcardPower, 0x105, true},
    {"ReadCompletedByAReader", FILE_DEVICE_SMARTCARD, IRP_MJ_READ, 0, STATUS_TIMEOUT, true},
    {"SmartcardSuccess", FILE_DEVICE_SMARTCARD, IRP_MJ_DEVICE_CONTROL, kSmartcardPower, STATUS_SUCCESS, false},
    {"SmartcardFailure", FILE_DEVICE_SMARTCARD, IRP_MJ_DEVICE_CONTROL, kSmartcardPower, STATUS_IO_TIMEOUT, false},
    {"SmartcardWarning", FILE_DEVICE_SMARTCARD, IRP_MJ_DEVICE_CONTROL, kSmartcardPower, STATUS_BUFFER_OVERFLOW, false},
    {"SerialReadTimeout", FILE_DEVICE_SERIAL_PORT, IRP_MJ_READ, kPseudoRead, STATUS_TIMEOUT, false},
    {"SerialWriteTimeout", FILE_DEVICE_SERIAL_PORT, IRP_MJ_WRITE, 0, STATUS_TIMEOUT, false},
    {"SerialControlTimeout", FILE_DEVICE_SERIAL_PORT, IRP_MJ_DEVICE_CONTROL, kSerialWaitMask, STATUS_TIMEOUT, false},
};

class CompletionStatus : public vkt::SystemTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CompletionStatus, OfASmartcardRequestIsSuccessOrAFailure) {
  const StatusCase& c = GetParam();
  vkt::TestDriver driver(sys());
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = c.status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return c.status;
  };
  NTSTATUS seen = STATUS_PENDING;
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver.driver, 0, nullptr, c.deviceType, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    // Built as a reader driver builds its serial reads: a device control
    // request turned into the read or write.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::uint8_t buffer[8] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, buffer, sizeof buffer, buffer, sizeof buffer,
                                             c.major == IRP_MJ_INTERNAL_DEVICE_CONTROL, &event, &iosb);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (c.major == IRP_MJ_READ || c.major == IRP_MJ_WRITE) {
      next->MajorFunction = c.major;
      next->Parameters.Read.Length = sizeof buffer;
      next->Parameters.Read.ByteOffset.QuadPart = 0;
    }
    IofCallDriver(device, irp);
    seen = iosb.Status;
    IoDeleteDevice(device);
  }));
  EXPECT_EQ(seen, c.status) << "the status reaches the caller as it is";
  auto reports = sys().TakeViolations(Rule::SmartcardStatusNeitherSuccessNorFailure);
  if (!c.reported) {
    EXPECT_TRUE(reports.empty()) << reports[0].message;
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(vk::RuleName(Rule::SmartcardStatusNeitherSuccessNorFailure),
               "SMARTCARD_STATUS_NEITHER_SUCCESS_NOR_FAILURE");
  EXPECT_NE(reports[0].message.find("a smart card request (" + vk::IrpMajorName(c.major)), std::string::npos)
      << reports[0].message;
  EXPECT_NE(reports[0].message.find(vk::StatusText(c.status)), std::string::npos) << reports[0].message;
}

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Verifier, CompletionStatus, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// A driver that waits for nothing at removal and unload (the fixture module
// gone_driver.cpp): the completion routine of the request it left below and
// its timer's DPC come back into its deleted device, or, once it is
// unloaded, into a module that is gone. Each call is named; code that is
// gone, or a routine for a device that is freed, is not run.
class CallIntoGoneDriver : public vkt::SystemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CallIntoGoneDriver, IsNamedAndCodeThatIsGoneIsNotRun) {
  const bool unload = GetParam();
  vkt::TestDriver below(sys(), L"\\Driver\\Below");
  std::vector<PIRP> parked;
  below.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      IoMarkIrpPending(irp);
      parked.push_back(irp);
      return STATUS_PENDING;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  PDRIVER_OBJECT gone = nullptr;
  ASSERT_EQ(sys().LoadDriver(VK_GONE_DRIVER_PATH, L"\\Driver\\Gone", &gone), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_TRUE(sys().Run([&] {
    pdo = below.CreateDevice(0, L"\\Device\\Below");
    ASSERT_EQ(sys().AddDevice(gone, pdo), STATUS_SUCCESS);
    EXPECT_EQ(sys().Pnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  }));
  ASSERT_EQ(parked.size(), 1u);
  if (unload) sys().UnloadDriver(gone);
  ASSERT_TRUE(sys().Run([&] {
    LARGE_INTEGER wait;
    wait.QuadPart = -20000000LL;  // the timer is due after 1 s
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    parked[0]->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(parked[0], IO_NO_INCREMENT);
    IoDeleteDevice(pdo);
  }));
  if (!unload) sys().UnloadDriver(gone);

  auto deleted = sys().TakeViolations(Rule::CallIntoDeletedDevice);
  auto unloaded = sys().TakeViolations(Rule::CallIntoUnloadedDriver);
  if (unload) {
    EXPECT_TRUE(deleted.empty());
    ASSERT_EQ(unloaded.size(), 2u);
    EXPECT_NE(unloaded[0].message.find("the DPC routine at offset"), std::string::npos) << unloaded[0].message;
    EXPECT_NE(unloaded[1].message.find("the completion routine at offset"), std::string::npos) << unloaded[1].message;
    for (const auto& v : unloaded)
      EXPECT_NE(v.message.find("\\Driver\\Gone, which has been unloaded"), std::string::npos) << v.message;
    // The DPC that was to let the timer's reference go never ran: the
    // deleted device is never freed, and the teardown says so.
    sys().CheckTeardown();
    EXPECT_EQ(sys().TakeViolations(Rule::DeviceReferenceLeaked).size(), 1u);
  } else {
    EXPECT_TRUE(unloaded.empty());
    ASSERT_EQ(deleted.size(), 2u);
    // The DPC runs: the device object lives on while the timer's reference
    // holds it. It lets that reference go, and the device is freed.
    EXPECT_EQ(deleted[0].message, "the DPC routine GoneTimerDpc was called for \\Device\\Gone, already deleted");
    EXPECT_EQ(deleted[1].message,
              "the completion routine GoneCompletion was to be called for \\Device\\Gone, deleted and freed; it was "
              "not");
  }
  EXPECT_STREQ(vk::RuleName(Rule::CallIntoDeletedDevice), "CALL_INTO_DELETED_DEVICE");
  EXPECT_STREQ(vk::RuleName(Rule::CallIntoUnloadedDriver), "CALL_INTO_UNLOADED_DRIVER");
}

INSTANTIATE_TEST_SUITE_P(Verifier, CallIntoGoneDriver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DriverUnloaded" : "DeviceDeleted");
                         });

}  // namespace
