// The Plug and Play and power managers, as far as a function driver on a
// serial port meets them.
#include "kernel.h"

namespace vk {

namespace {

PDEVICE_OBJECT Top(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Sends a request set up by `setup` to the top of the stack and waits for
// its final completion. From outside the system's threads, a request that
// can never complete is reported; it may still complete later, after the
// caller has returned, so its result and event are shared with it.
// A stack with a create under way in a device above `pdo`.
bool Opening(Kernel& k, PDEVICE_OBJECT pdo) {
  for (PDEVICE_OBJECT d = pdo->AttachedDevice; d; d = d->AttachedDevice)
    if (k.io.devices[d].opening > 0) return true;
  return false;
}

NTSTATUS SendAndWait(Kernel& k, PDEVICE_OBJECT pdo, const char* origin,
                     const std::function<void(PIO_STACK_LOCATION)>& setup, bool afterOpens = false) {
  struct Wait {
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    KEVENT done;
  };
  auto wait = std::make_shared<Wait>();
  auto body = [&k, pdo, origin, setup, wait, afterOpens] {
    // A create under way holds its device, as an open handle would: the
    // request waits until the driver has answered it.
    while (afterOpens && Opening(k, pdo)) {
      LARGE_INTEGER tick;
      tick.QuadPart = -10000;  // 1 ms
      KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
    PDEVICE_OBJECT top = Top(pdo);
    PIRP irp = k.io.NewIrp(top->StackSize);
    IrpInfo& info = IrpPool::Record(irp);
    info.origin = origin;
    KeInitializeEvent(&wait->done, NotificationEvent, FALSE);
    info.onFinal = [wait](PIRP finished) {
      wait->result = finished->IoStatus.Status;
      Kernel::Get().SetEvent(&wait->done);
    };
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    setup(IoGetNextIrpStackLocation(irp));
    IofCallDriver(top, irp);
    KeWaitForSingleObject(&wait->done, Executive, KernelMode, FALSE, nullptr);
  };
  if (k.scheduler.currentFiber()) body();
  else if (!RunCallerThread(k, "pnp manager", std::move(body)))
    k.verifier.Report(Rule::Deadlock, std::string(origin) + " never completed");
  return wait->result;
}

}  // namespace

NTSTATUS System::AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  Kernel& k = *kernel_;
  auto status = std::make_shared<NTSTATUS>(STATUS_UNSUCCESSFUL);
  auto call = [driver, pdo, status] { *status = driver->DriverExtension->AddDevice(driver, pdo); };
  if (k.scheduler.currentFiber()) call();
  else if (!RunCallerThread(k, "pnp manager", std::move(call)))
    k.verifier.Report(Rule::Deadlock, "AddDevice never finished");
  return *status;
}

NTSTATUS System::Pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
  // A removal waits for the creates under way in the stack, and from its
  // start on, opens of the devices above the physical one fail before they
  // reach a driver: a create in the middle of the removal would find the
  // driver's records (its remove lock among them) freed under it. The
  // physical device is the port, which stays.
  bool removal = minor == IRP_MN_REMOVE_DEVICE;
  if (removal)
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d; d = d->AttachedDevice) kernel_->io.devices[d].removing = true;
  return SendAndWait(
      *kernel_, pdo, "Plug and Play request",
      [minor](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
      },
      removal);
}

NTSTATUS System::StartDevice(PDEVICE_OBJECT pdo) {
  NTSTATUS status = Pnp(pdo, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) Pnp(pdo, IRP_MN_REMOVE_DEVICE);
  return status;
}

NTSTATUS System::RemoveDevice(PDEVICE_OBJECT pdo) {
  NTSTATUS status = Pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(status)) {
    Pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    return status;
  }
  return Pnp(pdo, IRP_MN_REMOVE_DEVICE);
}

NTSTATUS System::SurpriseRemoveDevice(PDEVICE_OBJECT pdo) {
  NTSTATUS status = Pnp(pdo, IRP_MN_SURPRISE_REMOVAL);
  // As the Plug and Play manager does it: the removal itself comes once the
  // last handle on the stack is closed.
  if (kernel_->io.HandlesOnStack(pdo) > 0) {
    kernel_->io.removeAfterLastHandle.insert(pdo);
    return status;
  }
  return Pnp(pdo, IRP_MN_REMOVE_DEVICE);
}

int IoManager::HandlesOnStack(PDEVICE_OBJECT pdo) const {
  int handles = 0;
  for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice) {
    auto it = devices.find(d);
    if (it != devices.end()) handles += it->second.openHandles;
  }
  return handles;
}

void IoManager::RemoveIfLastHandle(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT pdo = device;
  for (;;) {
    auto it = devices.find(pdo);
    if (it == devices.end() || !it->second.lower) break;
    pdo = it->second.lower;
  }
  if (!removeAfterLastHandle.count(pdo) || HandlesOnStack(pdo) > 0) return;
  removeAfterLastHandle.erase(pdo);
  kernel_.system.Pnp(pdo, IRP_MN_REMOVE_DEVICE);
}

NTSTATUS System::SystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
  return SendAndWait(*kernel_, pdo, "system power request", [minor, state](PIO_STACK_LOCATION stack) {
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    stack->Parameters.Power.Type = SystemPowerState;
    stack->Parameters.Power.State.SystemState = state;
  });
}

DEVICE_POWER_STATE System::DevicePower(PDEVICE_OBJECT device) const {
  auto it = kernel_->io.devices.find(device);
  return it == kernel_->io.devices.end() ? PowerDeviceUnspecified : it->second.devicePower;
}

}  // namespace vk
