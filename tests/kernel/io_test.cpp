// The I/O manager: IRP flow, buffered device controls, cancellation, device
// stacks, names, exclusive opens and device interfaces.
#include <cstring>
#include <functional>
#include <optional>

#include "support/testing.h"

namespace {

// Plain system fixture; I/O calls run inside sys().Run so they execute on a system thread.
class IoTest : public vkt::SystemTest {};

// Filled in by RecordCompletion: how often it ran, the status it saw, and an event set each time.
struct Completion {
  int calls = 0;
  NTSTATUS seen = 0;
  KEVENT event;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* c = static_cast<Completion*>(context);
  c->calls++;
  c->seen = irp->IoStatus.Status;
  KeSetEvent(&c->event, IO_NO_INCREMENT, FALSE);
  // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level: the request is not
  // finished and the caller's event and status block stay untouched until it is completed again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, BufferedDeviceControlCopiesOutputBackAndCompletionRoutineKeepsTheIrp) {
  vkt::TestDriver driver(sys());
  PIRP parked = nullptr;
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // Only this control code is answered at once; every other request is marked pending and kept
    // in `parked` for the test to complete.
    if (stack->Parameters.DeviceIoControl.IoControlCode == CTL_CODE(0x22, 1, METHOD_BUFFERED, 0)) {
      // Reverse the input into the output, synchronously.
      std::uint8_t copy[4];
      std::memcpy(copy, buffer, 4);
      for (int i = 0; i < 4; ++i) buffer[i] = copy[3 - i];
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 3;  // only three bytes reach the caller
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    }
    IoMarkIrpPending(irp);
    parked = irp;
    return STATUS_PENDING;
  };
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice();
    std::uint8_t in[4] = {1, 2, 3, 4}, out[4] = {0, 0, 0, 0};
    ULONG_PTR information = 0;
    EXPECT_EQ(vkt::SendIoControl(device, CTL_CODE(0x22, 1, METHOD_BUFFERED, 0), in, 4, out, 4, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 3u);
    // The driver wrote 4 3 2 1, but only Information (3) bytes are copied back, so out[3] stays 0.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), vkt::Bytes({4, 3, 2, 0}));

    // A completion routine that returns STATUS_MORE_PROCESSING_REQUIRED gets
    // the request back; completing it again lets the I/O manager finish it.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Code 8 is not the answered control code, so the driver parks this request and IofCallDriver
    // reports STATUS_PENDING.
    PIRP irp = IoBuildDeviceIoControlRequest(8, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    Completion c;
    KeInitializeEvent(&c.event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, RecordCompletion, &c, TRUE, TRUE, TRUE);
    EXPECT_EQ(IofCallDriver(device, irp), STATUS_PENDING);
    // Completing the parked request runs RecordCompletion once with the timeout status.
    parked->IoStatus.Status = STATUS_IO_TIMEOUT;
    IofCompleteRequest(parked, IO_NO_INCREMENT);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.seen, STATUS_IO_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&event), 0);  // stopped at our level
    // The second completion finishes the request: the event is set and the status block gets the
    // status of the first completion.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_IO_TIMEOUT);
    IoDeleteDevice(device);
  }));
}

VOID CancelParked(PDEVICE_OBJECT, PIRP irp) {
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);  // entered holding the cancel spin lock
  // The lock is given back at the IRQL saved in CancelIrql; this is why the caller is at
  // PASSIVE_LEVEL again once IoCancelIrp returns.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(IoTest, CancelRunsTheCancelRoutineOnceAndOnlyWhenOneIsSet) {
  vkt::TestDriver driver(sys());
  driver.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    // The cancel routine is in place before the dispatch returns, so IoCancelIrp finds it.
    IoSetCancelRoutine(irp, CancelParked);
    return STATUS_PENDING;
  };
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice();
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(8, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    EXPECT_EQ(IofCallDriver(device, irp), STATUS_PENDING);
    // TRUE because a cancel routine ran; that routine completed the request as cancelled, which
    // the status block shows.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // No cancel routine: IoCancelIrp only marks the request.
    driver.dispatch = [&](PDEVICE_OBJECT, PIRP pending) {
      IoMarkIrpPending(pending);
      irp = pending;
      return STATUS_PENDING;
    };
    // The event is set again for the second request, since the first completion signalled it.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP second = IoBuildDeviceIoControlRequest(8, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    IofCallDriver(device, second);
    // Without a cancel routine IoCancelIrp returns FALSE and only sets Cancel; the request stays
    // pending until the driver completes it itself.
    EXPECT_FALSE(IoCancelIrp(second));
    EXPECT_TRUE(second->Cancel);
    second->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(second, IO_NO_INCREMENT);
    IoDeleteDevice(device);
  }));
}

TEST_F(IoTest, StacksNamesLinksAndExclusiveOpens) {
  vkt::TestDriver driver(sys());
  int creates = 0;
  driver.dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) creates++;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT lower = driver.CreateDevice(0, L"\\Device\\Lower");
    PDEVICE_OBJECT upper = driver.CreateDevice(0, nullptr, true);
    // Attaching returns the device attached to; upper's stack size becomes lower's plus one, which
    // is 2.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    EXPECT_EQ(upper->StackSize, 2);
    EXPECT_EQ(lower->AttachedDevice, upper);

    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, L"\\DosDevices\\LOWER");
    RtlInitUnicodeString(&target, L"\\Device\\Lower");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    // A second link with the same name collides with the first.
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);

    // A lookup by the link opens the top of the stack; the stack is
    // exclusive, so a second open is refused while the first is held.
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT found = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_ALL_ACCESS, &file, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, upper);
    PFILE_OBJECT second = nullptr;
    // While the file from IoGetDeviceObjectPointer is held, an open by the device name is refused;
    // dropping that reference lets the retry succeed.
    EXPECT_EQ(sys().Open(L"\\Device\\Lower", &second), STATUS_ACCESS_DENIED);
    ObDereferenceObject(file);
    EXPECT_EQ(sys().Open(L"\\Device\\Lower", &second), STATUS_SUCCESS);
    sys().Close(second);
    // Only the two successful opens reached the driver; the refused open never got to dispatch.
    EXPECT_EQ(creates, 2);

    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, L"\\Device\\Nothing");
    EXPECT_EQ(IoGetDeviceObjectPointer(&missing, FILE_ALL_ACCESS, &file, &found), STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    // Upper is detached before both are deleted; afterwards the name no longer resolves to a
    // device.
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
    EXPECT_EQ(sys().FindDevice(L"\\Device\\Lower"), nullptr);
  }));
}

// A port with a function device on it, whose driver answers every request
// at once, running `onCreate` on a create to the function device and
// `onRemove` on its removal (after which it detaches and deletes it).
class RemovalTest : public IoTest {
 protected:
  // The driver is built only after the base SetUp, because that is where the system it needs is
  // made.
  void SetUp() override {
    IoTest::SetUp();
    driver_.emplace(sys());
    driver_->dispatch = [this](PDEVICE_OBJECT device, PIRP irp) {
      auto* stack = IoGetCurrentIrpStackLocation(irp);
      // Creates to any device are counted, so a test can tell whether an open reached the driver
      // at all.
      if (stack->MajorFunction == IRP_MJ_CREATE) creates++;
      if (device == fdo && stack->MajorFunction == IRP_MJ_CREATE && onCreate) onCreate();
      if (device == fdo && stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        if (onRemove) onRemove();
        // Detaching from port takes off the device on top of it, the fdo, which is then deleted
        // before the removal is completed.
        IoDetachDevice(port);
        IoDeleteDevice(fdo);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    };
  }
  // In a thread of the system.
  void BuildStack() {
    port = driver_->CreateDevice(0, L"\\Device\\Port");
    fdo = driver_->CreateDevice();
    // Attaching fdo on port makes it the top of the stack, so opens by port reach fdo.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, port), port);
  }

  std::optional<vkt::TestDriver> driver_;  // the system comes with SetUp
  PDEVICE_OBJECT port = nullptr, fdo = nullptr;
  int creates = 0;
  std::function<void()> onCreate, onRemove;
};

// A create that comes while the Plug and Play manager removes the stack
// never reaches the driver, which is freeing what a create would use; the
// port below, which stays, still opens.
TEST_F(RemovalTest, NoCreateReachesADeviceBeingRemoved) {
  NTSTATUS openedDuringRemoval = STATUS_SUCCESS;
  onRemove = [&] {
    PFILE_OBJECT file = nullptr;
    // Runs inside the driver's removal handling, so this open arrives while the stack is being
    // removed.
    openedDuringRemoval = sys().Open(fdo, &file);
    EXPECT_EQ(file, nullptr);
  };
  ASSERT_TRUE(sys().Run([&] {
    BuildStack();
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sys().Open(port, &file), STATUS_SUCCESS);  // the top of the stack: the function device
    EXPECT_EQ(file->DeviceObject, fdo);
    sys().Close(file);
    EXPECT_EQ(creates, 1);

    EXPECT_EQ(sys().Pnp(port, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // The open made during removal fails with STATUS_DELETE_PENDING and the create count stays 1,
    // so it never reached the driver.
    EXPECT_EQ(openedDuringRemoval, STATUS_DELETE_PENDING);
    EXPECT_EQ(creates, 1);

    ASSERT_EQ(sys().Open(port, &file), STATUS_SUCCESS);
    // With fdo gone, port is the top of the stack again, and the open reaches it.
    EXPECT_EQ(file->DeviceObject, port);
    sys().Close(file);
    EXPECT_EQ(creates, 2);
    IoDeleteDevice(port);
  }));
}

// A removal that comes while a create is inside the driver waits until the
// driver has answered it, as an open handle holds a device.
TEST_F(RemovalTest, ARemovalWaitsForTheCreatesUnderWay) {
  KEVENT inside, release;
  bool createAnswered = false, removeSeen = false, removeBeforeAnswer = false, removed = false;
  // Signals that the create is inside the driver, then holds it there until `release` is set.
  onCreate = [&] {
    KeSetEvent(&inside, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    createAnswered = true;
  };
  onRemove = [&] {
    removeSeen = true;
    removeBeforeAnswer = !createAnswered;
  };
  ASSERT_TRUE(sys().Run([&] {
    BuildStack();
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    sys().CreateThread("application", [&] {
      PFILE_OBJECT file = nullptr;
      EXPECT_EQ(sys().Open(port, &file), STATUS_SUCCESS);
      if (file) sys().Close(file);
    });
    // Removal starts only once the application's create is held inside the driver.
    KeWaitForSingleObject(&inside, Executive, KernelMode, FALSE, nullptr);
    sys().CreateThread("pnp manager", [&] {
      EXPECT_EQ(sys().Pnp(port, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      removed = true;
    });
    LARGE_INTEGER wait;
    wait.QuadPart = -500000;  // 50 ms
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    // After 50 ms the removal has still not reached the driver, because the create is still being
    // answered.
    EXPECT_FALSE(removeSeen);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    // Letting the create go and waiting again gives the open, its close and the removal time to
    // finish.
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(removeSeen);
    // The removal saw the create already answered, so it waited for it.
    EXPECT_FALSE(removeBeforeAnswer);
    IoDeleteDevice(port);
  }));
}

TEST_F(IoTest, DefaultDispatchRefusesUnservedRequests) {
  vk::System& system = sys();
  PDRIVER_OBJECT driver = nullptr;
  // The driver entry sets no dispatch routines, so every request goes to the default dispatch.
  system.CreateDriver(
      L"\\Driver\\Bare", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver);
  ASSERT_TRUE(system.Run([&] {
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // The default dispatch refuses the control request with STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(vkt::SendIoControl(device, 4, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(device);
  }));
}

TEST_F(IoTest, DeviceInterfacesAreRegisteredDisabledAndTheirNamesArePool) {
  vkt::TestDriver driver(sys());
  static const GUID kClass = {0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT pdo = driver.CreateDevice(0, L"\\Device\\Pdo7");
    UNICODE_STRING name{};
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &name), STATUS_SUCCESS);
    auto interfaces = sys().Interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    // A newly registered interface starts disabled and belongs to the device it was registered
    // for.
    EXPECT_FALSE(interfaces[0].enabled);
    EXPECT_EQ(interfaces[0].pdo, pdo);
    EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(sys().Interfaces()[0].enabled);
    // The interface name's buffer is a pool block tagged IoIf; RtlFreeUnicodeString frees it, so
    // the tag is gone from the live blocks afterwards.
    EXPECT_EQ(sys().Pool().liveBlocksByTag.count(vk::PoolTag("IoIf")), 1u);
    RtlFreeUnicodeString(&name);
    EXPECT_EQ(sys().Pool().liveBlocksByTag.count(vk::PoolTag("IoIf")), 0u);
    IoDeleteDevice(pdo);
  }));
}

}  // namespace
