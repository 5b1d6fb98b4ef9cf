// The I/O manager: IRPs, device objects, names, interfaces, work items and
// the power manager's calls.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "vk/irp_names.h"
#include "vk/serial_port.h"

using vk::Kernel;
using vk::Rule;

namespace {
// Type values written into object headers. IoReuseIrp writes this one back after it zeroes an IRP.
constexpr CSHORT kIoTypeIrp = 6;
// ObfReferenceObject reads the first CSHORT of any object and counts a reference only when it
// equals this value. IoCreateDevice writes it into each new device.
constexpr CSHORT kIoTypeDevice = 3;

// Used in report texts. A null device, or one without a driver object, gives "?" instead of being
// dereferenced.
std::string DriverName(PDEVICE_OBJECT device) {
  if (!device || !device->DriverObject) return "?";
  return vk::Narrow(vk::FromUnicode(&device->DriverObject->DriverName));
}

// A power IRP that reached the top: each device it was dispatched to called
// PoStartNextPowerIrp exactly once. Out of line, as the reports' texts are:
// the request calls that finish requests stay small.
[[gnu::cold, gnu::noinline]] void CheckStartNextPowerIrp(Kernel& k, vk::IrpInfo* info) {
  // powerDevices gains one entry for each IofCallDriver with IRP_MJ_POWER, and each entry is
  // checked against its device's count. For example, if only the lower of two devices called
  // PoStartNextPowerIrp, the upper one reads 0 and its driver is named in a report.
  for (PDEVICE_OBJECT device : info->powerDevices) {
    int n = info->startNextCount[device];
    if (n != 1)
      k.verifier.Report(Rule::PowerIrpStartNext, "a power IRP completed after " + std::to_string(n) +
                                                     " PoStartNextPowerIrp call(s) by " + DriverName(device) +
                                                     " instead of exactly one");
  }
}

// Out of line, for the same reason as RunOnFinal below: the event is a local.
[[gnu::noinline]] void ObserveFreed(Kernel& k, PIRP irp) {
  k.Observe(vk::KernelEvent(vk::KernelEvent::Kind::RequestFreed, irp));
}

// The completion of a request made with one (an application's, a power
// request's), taken out of its record before it runs. Out of line: the
// function object it is moved into is a local that the request calls that
// finish requests would otherwise hold on their stacks, with a stack
// protector check in each.
[[gnu::noinline]] void RunOnFinal(PIRP irp, vk::IrpInfo* info) {
  // The function object is moved out before it is called, so info->onFinal is already empty while
  // it runs. FinishIrp then goes on to the status block, the event and the free.
  auto fn = std::move(info->onFinal);
  fn(irp);
}

// Used for every major function a driver left null. The request is completed at once with
// STATUS_INVALID_DEVICE_REQUEST and no information. The same status is returned, so the caller of
// IofCallDriver does not wait.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// What a request may be completed with: success, a failure of the system's
// own codes, or one of the informational and warning values that drivers
// complete requests with. A private code (customer bit set) or any other
// success or warning value is a driver's internal result leaking out. Which
// of these a request may end with depends on the request too (see
// SmartcardRequest).
bool DefinedCompletionStatus(NTSTATUS status) {
  // Worked example: 0xC0000001 passes by the severity test. 0x80000005 (STATUS_BUFFER_OVERFLOW) is
  // a warning and passes only through the switch. 0xE0000001 carries the customer bit and fails
  // before severity is looked at, even though it is an error.
  auto value = ULONG(status);
  if (value == 0) return true;
  if (value & 0x20000000u) return false;  // customer-defined
  if ((value & 0xC0000000u) == 0xC0000000u) return true;
  switch (value) {
    case ULONG(STATUS_TIMEOUT):  // a serial read or write whose total time-out expired
    case 0x00000105u:            // STATUS_MORE_ENTRIES
    case ULONG(STATUS_BUFFER_OVERFLOW):
    case 0x80000006u:  // STATUS_NO_MORE_FILES
    case ULONG(STATUS_DEVICE_BUSY):
    case 0x8000001Au:  // STATUS_NO_MORE_ENTRIES
      return true;
    default: return false;
  }
}

// Whether the request being completed at its current location is a smart
// card request: a device control with a smart card reader's code, or any
// request a smart card reader device completes. Such a request ends with
// STATUS_SUCCESS or a failure: its callers (the resource manager, the
// library's callers) read any other success value as success, so one that
// a lower request ended with (a serial read's STATUS_TIMEOUT) must not be
// passed on. A request back with its maker, past its last location, is not
// at a driver's location any more and was looked at when a driver completed
// it.
bool SmartcardRequest(PIRP irp) {
  // CurrentLocation runs from StackCount+1 (no location entered yet) down to 1. A value above
  // StackCount means the request has climbed past its last location, and CurrentStackLocation
  // points beyond the array.
  if (irp->CurrentLocation > irp->StackCount) return false;
  PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
  // The upper 16 bits of an I/O control code hold its device type, so every smart card reader code
  // matches, whatever its function and method.
  if ((stack->MajorFunction == IRP_MJ_DEVICE_CONTROL || stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) &&
      stack->Parameters.DeviceIoControl.IoControlCode >> 16 == FILE_DEVICE_SMARTCARD)
    return true;
  return stack->DeviceObject && stack->DeviceObject->DeviceType == FILE_DEVICE_SMARTCARD;
}

// "IRP_MJ_CLOSE from the I/O manager": kept for the life of the process, as
// a request's origin is static text.
const char* SynchronousOrigin(UCHAR major) {
  // Allocated once and never deleted, so the returned c_str pointers stay valid for the process.
  // Each major's text is built on its first use, and majors above the maximum share one fixed
  // text.
  static auto* texts = new std::string[IRP_MJ_MAXIMUM_FUNCTION + 1];
  if (major > IRP_MJ_MAXIMUM_FUNCTION) return "request from the I/O manager";
  std::string& text = texts[major];
  if (text.empty()) text = vk::IrpMajorName(major) + " from the I/O manager";
  return text.c_str();
}

// Gives the braced, upper-case GUID form: 38 characters, which fit the 64-wide buffer.
std::wstring GuidText(const GUID* g) {
  wchar_t text[64];
  std::swprintf(text, 64, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2, g->Data3,
                g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  return text;
}
}  // namespace

namespace vk {

IoManager::IoManager(Kernel& kernel) : kernel_(kernel) {}

// Frees what the I/O manager still owns at shutdown: work item records, open and abandoned file
// objects, device memory and driver objects. Each driver's module handle is closed with dlclose
// after its object is freed.
IoManager::~IoManager() {
  for (auto& [handle, item] : workItems) delete item;
  for (PFILE_OBJECT file : files) std::free(file);
  for (PFILE_OBJECT file : abandonedOpens) std::free(file);
  for (auto& [device, info] : devices) std::free(device);
  for (auto& [driver, info] : drivers) {
    std::free(driver);
    if (info.module) dlclose(info.module);
  }
}

// IoFreeIrp and FinishIrp hand IRPs back to the pool here. The observer is told first, while the
// pointer still names a live request.
[[gnu::always_inline]] inline void IoManager::DestroyIrp(PIRP irp) {
  if (kernel_.Observed(KernelEvent::Kind::RequestFreed)) ObserveFreed(kernel_, irp);
  irps.Release(irp);
}

// Cancel is set, and the routine is taken and cleared, under the cancel spin lock. A second cancel
// therefore finds no routine and returns false, though the request stays marked cancelled.
bool IoManager::Cancel(PIRP irp) {
  KIRQL irql = RaiseAndAcquireSpinLock(kernel_, &cancelLock);
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = irp->CancelRoutine;
  irp->CancelRoutine = nullptr;
  if (!routine) {
    ReleaseSpinLockAndLower(kernel_, &cancelLock, irql);
    return false;
  }
  // The cancel routine is entered with the cancel lock still held. CancelIrql carries the IRQL it
  // must lower to when it releases that lock.
  irp->CancelIrql = irql;
  // The routine gets the device at the current location, or null when the request is back with its
  // maker, past its last location.
  PDEVICE_OBJECT device =
      irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
  // When the verifier refuses the call, the lock is released here instead. True is still returned,
  // because the request now has Cancel set and had a routine.
  if (!kernel_.verifier.MayCall(reinterpret_cast<const void*>(routine), device, "the cancel routine")) {
    ReleaseSpinLockAndLower(kernel_, &cancelLock, irql);
    return true;
  }
  routine(device, irp);
  return true;
}

// The I/O manager's own processing once an IRP reached the top of its stack.
[[gnu::always_inline]] inline void IoManager::FinishIrp(PIRP irp, IrpInfo* info) {
  // Marked completed first. A second IofCompleteRequest on this IRP is then caught by
  // ReportCompletion, and the pending check in IofCallDriver skips it.
  info->completed = true;
  if (info->power) [[unlikely]]
    CheckStartNextPowerIrp(kernel_, info);
  // Copies back only on a non-negative status (success or informational). Warnings and errors are
  // negative as NTSTATUS and copy nothing. Example: Information 100 with userOutputLength 64
  // copies 64 bytes.
  if (info->bufferedIo && info->userOutput && info->systemBuffer && irp->IoStatus.Status >= 0 &&
      (irp->IoStatus.Status & 0xC0000000u) != 0xC0000000u) {
    size_t n = std::min<size_t>(irp->IoStatus.Information, info->userOutputLength);
    std::memcpy(info->userOutput, info->systemBuffer, n);
  }
  // onFinal runs before UserIosb and UserEvent are filled, so a power request's completion
  // function runs before any waiter on the event is woken.
  if (info->onFinal) RunOnFinal(irp, info);
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent) kernel_.SetEvent(irp->UserEvent);
  // IRPs that reach the top are freed by the I/O manager.
  DestroyIrp(irp);
}

// The verifier hears of the free while the device's name is still at hand. This runs from
// IoDeleteDevice when the device holds no reference, or from ObfDereferenceObject when the last
// reference of a deleted device goes.
void IoManager::FreeDevice(PDEVICE_OBJECT device) {
  auto it = devices.find(device);
  if (it != devices.end()) kernel_.verifier.DeviceFreed(device, it->second.name);
  devices.erase(device);
  std::free(device);
}

// Follows symbolic links for at most 8 hops, so a cycle of links ends instead of looping. The name
// reached is then looked up among named devices. Example: link A→B→\\Device\\X resolves in two
// hops.
PDEVICE_OBJECT IoManager::Resolve(const std::wstring& name) const {
  std::wstring target = name;
  for (int hops = 0; hops < 8; ++hops) {
    auto link = symbolicLinks.find(target);
    if (link == symbolicLinks.end()) break;
    target = link->second;
  }
  auto it = namedDevices.find(target);
  return it == namedDevices.end() ? nullptr : it->second;
}

// Sends open, cleanup or close for a file object and waits for it.
NTSTATUS IoManager::SendSynchronous(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major) {
  // The IRP gets as many locations as the device's StackSize. The major goes into the next
  // location, the one IofCallDriver makes current.
  PIRP irp = NewIrp(device->StackSize);
  vk::IrpPool::Record(irp).origin = SynchronousOrigin(major);
  // The event and status block live on this stack. FinishIrp writes UserIosb and sets UserEvent
  // before it frees the IRP, so both stay valid until the wait below returns.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  irp->UserIosb = &iosb;
  irp->UserEvent = &event;
  auto* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = file;
  NTSTATUS status = IofCallDriver(device, irp);
  // Only a pending result needs the wait. Otherwise the status the driver returned is taken as
  // final.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

// Cleanup is sent before close, then the device's open handle count is lowered and the device
// reference held with the file is dropped. A file not in the set is ignored, so a second release
// does nothing.
void IoManager::ReleaseFile(PFILE_OBJECT file) {
  if (!files.count(file)) return;
  PDEVICE_OBJECT device = file->DeviceObject;
  SendSynchronous(device, file, IRP_MJ_CLEANUP);
  SendSynchronous(device, file, IRP_MJ_CLOSE);
  auto it = devices.find(device);
  if (it != devices.end()) it->second.openHandles--;
  files.erase(file);
  std::free(file);
  ObfDereferenceObject(device);
  RemoveIfLastHandle(device);
}

// Loops forever as the kernel's worker thread, taking items in queue order.
void IoManager::WorkerThread() {
  for (;;) {
    while (workQueue.empty()) KeWaitForSingleObject(&workEvent, Executive, KernelMode, FALSE, nullptr);
    PIO_WORKITEM handle = workQueue.front();
    workQueue.pop_front();
    auto it = workItems.find(handle);
    // A handle freed after it was queued has no record left and is skipped. This includes the
    // delayed path, where it is pushed later.
    if (it == workItems.end()) continue;
    WorkItem* item = it->second;
    // queued is cleared before the routine runs, so the routine may queue or free its own item.
    // The device, routine and context are read into locals first for the same reason.
    item->queued = false;
    PDEVICE_OBJECT device = item->device;
    auto routine = item->routine;
    PVOID context = item->context;
    if (kernel_.Observed()) kernel_.Observe(KernelEvent(KernelEvent::Kind::WorkItemStarted, handle));
    // A routine in an unloaded driver is not run; the item still ends.
    if (kernel_.verifier.MayCallDeferred(reinterpret_cast<const void*>(routine), nullptr, "the work item routine"))
      routine(device, context);
    if (kernel_.Observed()) kernel_.Observe(KernelEvent(KernelEvent::Kind::WorkItemEnded, handle));
    // The IRQL is put back after the report, so the next item starts at PASSIVE_LEVEL.
    if (kernel_.scheduler.current()->irql != PASSIVE_LEVEL) {
      kernel_.verifier.Report(Rule::DispatchIrqlChanged, "a work item routine returned above PASSIVE_LEVEL");
      kernel_.scheduler.current()->irql = PASSIVE_LEVEL;
    }
    // Drops the reference IoQueueWorkItem took, which kept the device's memory while the item
    // waited, even if it was deleted meanwhile.
    ObfDereferenceObject(device);
  }
}

// The rare paths of the request calls, out of line so that the calls
// themselves stay small: what the observer is told, and the reports.
namespace {

// The event is named after the device where the device has a name, and after its driver otherwise.
[[gnu::cold, gnu::noinline]] void ObserveSent(Kernel& k, PIRP irp, PDEVICE_OBJECT device, PIO_STACK_LOCATION stack) {
  KernelEvent event(KernelEvent::Kind::RequestSent);
  event.object = irp;
  event.device = device;
  auto named = k.io.devices.find(device);
  event.name =
      named != k.io.devices.end() && !named->second.name.empty() ? Narrow(named->second.name) : DriverName(device);
  event.major = stack->MajorFunction;
  event.minor = stack->MinorFunction;
  if (event.major == IRP_MJ_DEVICE_CONTROL || event.major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
    event.code = stack->Parameters.DeviceIoControl.IoControlCode;
  k.Observe(std::move(event));
}

[[gnu::cold, gnu::noinline]] void ObserveCompleted(Kernel& k, PIRP irp) {
  KernelEvent event(KernelEvent::Kind::RequestCompleted);
  event.object = irp;
  event.status = irp->IoStatus.Status;
  event.information = irp->IoStatus.Information;
  k.Observe(std::move(event));
}

// IofCallDriver with a request that is not live, or has no stack location
// left for `device`.
[[gnu::cold, gnu::noinline]] NTSTATUS RejectCall(Kernel& k, PIRP irp, PDEVICE_OBJECT device, IrpInfo* info) {
  // With no record, the pool tells a freed IRP (use after free) from one it never handed out. With
  // a record, CurrentLocation was 1 or less: no location is left below.
  if (!info) {
    if (k.io.irps.Freed(irp)) k.verifier.Report(Rule::IrpUsedAfterFree, "IofCallDriver with a freed IRP");
    else k.verifier.Report(Rule::IrpFreedTwice, "IofCallDriver with a request that is not allocated");
  } else {
    k.verifier.Report(Rule::IrpStackOverflow, "IofCallDriver: no stack location left for " + DriverName(device));
  }
  return STATUS_INVALID_PARAMETER;
}

// After the report, the thread's IRQL is set back to its value at entry, so one dispatch routine's
// change does not carry into its caller.
[[gnu::cold, gnu::noinline]] void ReportIrqlChanged(Kernel& k, PDEVICE_OBJECT device, UCHAR major, KIRQL after,
                                                    KIRQL before) {
  k.verifier.Report(Rule::DispatchIrqlChanged, DriverName(device) + " returned from " + IrpMajorName(major) +
                                                   " at IRQL " + std::to_string(after) + ", entered at " +
                                                   std::to_string(before));
  k.scheduler.current()->irql = before;
}

[[gnu::cold, gnu::noinline]] void ReportPendingNotMarked(Kernel& k, PDEVICE_OBJECT device, UCHAR major) {
  k.verifier.Report(Rule::PendingNotMarked, DriverName(device) + " returned STATUS_PENDING for " + IrpMajorName(major) +
                                                " without marking it pending or passing it down");
}

// Control codes are added after the major's name as eight hex digits.
[[gnu::cold, gnu::noinline]] void ReportSmartcardStatus(Kernel& k, PIRP irp) {
  PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
  std::string request = IrpMajorName(stack->MajorFunction);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL || stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", unsigned(stack->Parameters.DeviceIoControl.IoControlCode));
    request += std::string(" ") + code;
  }
  k.verifier.Report(Rule::SmartcardStatusNeitherSuccessNorFailure,
                    "a smart card request (" + request + ") was completed by " + DriverName(stack->DeviceObject) +
                        " with " + StatusText(irp->IoStatus.Status) +
                        ", a success value other than STATUS_SUCCESS, which its caller takes for success: a smart "
                        "card request ends with STATUS_SUCCESS or a failure");
}

// The checks a completion passes before the request goes up its stack; false
// when it must not go on (completed already).
[[gnu::cold, gnu::noinline]] bool ReportCompletion(Kernel& k, PIRP irp, IrpInfo* info) {
  // False only for a request that is not live or is already complete. Every other finding is
  // reported and the completion goes on. The cancel routine is cleared so the request cannot be
  // cancelled while it climbs.
  if (!info || info->completed) {
    k.verifier.Report(Rule::IrpCompletedTwice, "a request was completed that is already complete");
    return false;
  }
  if (irp->CancelRoutine) {
    k.verifier.Report(Rule::IrpCompletedWithCancelRoutine, "a request was completed with its cancel routine still set");
    irp->CancelRoutine = nullptr;
  }
  if (!k.scheduler.current()->heldLocks.empty())
    k.verifier.Report(Rule::IrpCompletedWithSpinLockHeld, "a request was completed while a spin lock is held");
  // One chain of status checks: STATUS_PENDING, then a status outside DefinedCompletionStatus,
  // then a success other than STATUS_SUCCESS on a smart card request. At most one of them is
  // reported.
  if (irp->IoStatus.Status == STATUS_PENDING)
    k.verifier.Report(Rule::IrpCompletedWithPendingStatus, "a request was completed with the status STATUS_PENDING");
  else if (!DefinedCompletionStatus(irp->IoStatus.Status))
    k.verifier.Report(
        Rule::IrpCompletedWithUndefinedStatus,
        "a request was completed with the status " + StatusText(irp->IoStatus.Status) +
            ", which is neither a failure nor STATUS_SUCCESS nor a documented informational or warning value");
  else if (NT_SUCCESS(irp->IoStatus.Status) && irp->IoStatus.Status != STATUS_SUCCESS && SmartcardRequest(irp))
    ReportSmartcardStatus(k, irp);
  return true;
}

// Called when completionDepth first reaches kMaxCompletionNesting+1, so a deeper chain is reported
// once, not at each further level.
[[gnu::cold, gnu::noinline]] void ReportNestedTooDeep(Kernel& k, PDEVICE_OBJECT device) {
  k.verifier.Report(Rule::CompletionNestedTooDeep, "completion routines nested more than " +
                                                       std::to_string(kMaxCompletionNesting) + " deep on one stack (" +
                                                       DriverName(device) + ")");
}

[[gnu::cold, gnu::noinline]] void ReportPendingNotPropagated(Kernel& k, PDEVICE_OBJECT device) {
  k.verifier.Report(Rule::PendingNotPropagated, "the completion routine of " + DriverName(device) +
                                                    " let a request that was pending below it go on completing without"
                                                    " marking it pending (IoMarkIrpPending when PendingReturned)");
}

}  // namespace

}  // namespace vk

extern "C" {

// ------------------------------------------------------------------ IRPs
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  // A fault plan may make the call return null before any IRP is taken from the pool. The origin
  // text set below names the request in later reports.
  Kernel& k = Kernel::Get();
  if (k.faults.Decide(vk::FaultSite::Irp)) return nullptr;
  PIRP irp = k.io.NewIrp(StackSize);
  vk::IrpPool::Record(irp).origin = "IoAllocateIrp";
  return irp;
}

VOID IoFreeIrp(PIRP Irp) {
  Kernel& k = Kernel::Get();
  vk::IrpInfo* info = k.io.Info(Irp);
  if (!info) {
    k.verifier.Report(Rule::IrpFreedTwice, "IoFreeIrp on a request that is not allocated (freed twice?)");
    return;
  }
  // A request with entries left on dispatchStack is still inside some driver's dispatch. It is
  // reported and kept, not freed.
  if (!info->dispatchStack.empty()) {
    k.verifier.Report(Rule::IrpFreedWhileOwned,
                      std::string("IoFreeIrp on a request that a driver still holds (") + info->origin + ")");
    return;
  }
  k.io.DestroyIrp(Irp);
}

// Returns the IRP to its freshly allocated shape. StackCount is read before the memset. Size still
// holds the full size with all locations at that point, so the whole block is zeroed.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  Kernel& k = Kernel::Get();
  vk::IrpInfo* info = k.io.Info(Irp);
  if (!info) return;
  CHAR count = Irp->StackCount;
  std::memset(Irp, 0, Irp->Size);
  Irp->Type = kIoTypeIrp;
  Irp->Size = USHORT(sizeof(IRP) + size_t(count) * sizeof(IO_STACK_LOCATION));
  Irp->StackCount = count;
  // Example: StackCount 3 gives CurrentLocation 4 and a pointer one past the third location, so
  // the first IofCallDriver lands on location 3. Locations follow the header, with (Irp + 1) as
  // the first.
  Irp->CurrentLocation = CHAR(count + 1);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + count;
  Irp->IoStatus.Status = Status;
  // Clearing completed lets the reused request be completed again without a report of a double
  // completion.
  info->completed = false;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  Kernel& k = Kernel::Get();
  if (k.faults.Decide(vk::FaultSite::IoControlRequest)) return nullptr;
  PIRP irp = k.io.NewIrp(DeviceObject->StackSize);
  vk::IrpInfo& info = vk::IrpPool::Record(irp);
  info.threaded = true;
  info.origin = "IoBuildDeviceIoControlRequest";
  auto* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  // For METHOD_BUFFERED, one system buffer of the larger length serves both directions. Example:
  // input 8 and output 32 give a 32-byte buffer, and FinishIrp copies back at most 32 bytes.
  ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
  if (method == METHOD_BUFFERED) {
    size_t size = std::max(InputBufferLength, OutputBufferLength);
    if (size) k.io.irps.SystemBuffer(irp, size, InputBuffer, InputBufferLength);
    irp->AssociatedIrp.SystemBuffer = info.systemBuffer;
    info.bufferedIo = true;
    info.userOutput = OutputBuffer;
    // Without an output buffer the length is 0, so FinishIrp copies nothing.
    info.userOutputLength = OutputBuffer ? OutputBufferLength : 0;
    irp->UserBuffer = OutputBuffer;
  } else {
    // For the other methods, both pointers are passed on as given, with no system buffer.
    stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    irp->UserBuffer = OutputBuffer;
  }
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Kernel& k = Kernel::Get();
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::CallDriver);
  vk::IrpInfo* info = k.io.Info(Irp);
  // CurrentLocation 1 means the last location is already in use, and stepping down again would
  // leave the array.
  if (!info || Irp->CurrentLocation <= 1) [[unlikely]]
    return vk::RejectCall(k, Irp, DeviceObject, info);
  // Example: a fresh IRP with StackCount 2 starts at 3, and the first call makes location 2
  // current for the top device.
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = DeviceObject;
  int location = Irp->CurrentLocation;
  // dispatchStack holds each location entered: IoFreeIrp refuses while it is non-empty, and
  // completion pops it on the way up. callDowns numbers the calls, so the pending check can tell
  // whether another call went down since.
  info->dispatchStack.push_back(location);
  std::uint64_t marker = ++info->callDowns;
  UCHAR major = stack->MajorFunction;
  if (k.Observed(vk::KernelEvent::Kind::RequestSent)) vk::ObserveSent(k, Irp, DeviceObject, stack);
  if (major == IRP_MJ_POWER) {
    info->power = true;
    info->powerDevices.push_back(DeviceObject);
  }
  // A major past the table, or a null entry, dispatches to DefaultDispatch.
  PDRIVER_DISPATCH dispatch =
      major <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[major] : nullptr;
  if (!dispatch) dispatch = DefaultDispatch;
  // The IRQL is read around the dispatch, and any change is reported and undone.
  KIRQL before = k.scheduler.current()->irql;
  NTSTATUS status = dispatch(DeviceObject, Irp);
  KIRQL after = k.scheduler.current()->irql;
  if (after != before) [[unlikely]]
    vk::ReportIrqlChanged(k, DeviceObject, major, after, before);
  if (status == STATUS_PENDING) {
    // Read again because the dispatch may have completed and freed the request. Only if no later
    // call went down does the location's SL_PENDING_RETURNED, or its bit in pendingPassed (set as
    // completion cleared the mark), count. Locations from 64 up have no bit.
    info = k.io.Info(Irp);
    // A driver may mark the request pending, complete it and return
    // STATUS_PENDING: completion has then cleared the mark from its location.
    if (info && info->callDowns == marker && !info->completed && !(stack->Control & SL_PENDING_RETURNED) &&
        !(location < 64 && (info->pendingPassed >> location & 1))) [[unlikely]]
      vk::ReportPendingNotMarked(k, DeviceObject, major);
  }
  return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  Kernel& k = Kernel::Get();
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::CompleteRequest);
  vk::IrpInfo* info = k.io.Info(Irp);
  // The usual completion: a live request, no cancel routine left, no spin
  // lock held, and a status a request may be completed with.
  if (!info || info->completed || Irp->CancelRoutine || !k.scheduler.current()->heldLocks.empty() ||
      (Irp->IoStatus.Status != STATUS_SUCCESS && (ULONG(Irp->IoStatus.Status) & 0xE0000000u) != 0xC0000000u))
      [[unlikely]] {
    // The fast test lets through STATUS_SUCCESS and errors whose top three bits are 110. Anything
    // else, such as 0x00000103 or 0x80000005, goes to ReportCompletion, which ends the completion
    // only for a dead or already completed request.
    if (!vk::ReportCompletion(k, Irp, info)) return;
  }
  if (k.Observed(vk::KernelEvent::Kind::RequestCompleted)) vk::ObserveCompleted(k, Irp);
  // Each pass handles the location being left, then moves the location and pointer up one. A
  // location's completion routine therefore runs with the location above it current and gets that
  // location's device.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    int location = Irp->CurrentLocation;
    while (!info->dispatchStack.empty() && info->dispatchStack.back() == location) info->dispatchStack.pop_back();
    // PendingReturned carries this location's mark up, either for the routine about to run or for
    // marking the location above.
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    UCHAR control = stack->Control;
    // Kept in pendingPassed so the pending check in IofCallDriver still sees the mark after
    // Control is zeroed below.
    if ((control & SL_PENDING_RETURNED) && location < 64) info->pendingPassed |= std::uint64_t(1) << location;
    // The location is cleared as it is left, so a later call down into it starts without the old
    // routine or flags.
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    NTSTATUS status = Irp->IoStatus.Status;
    // Example: a routine set only with SL_INVOKE_ON_ERROR is skipped on STATUS_SUCCESS unless the
    // request was cancelled and SL_INVOKE_ON_CANCEL is set. The pending mark is then carried up by
    // the else branch.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      PDEVICE_OBJECT device =
          Irp->CurrentLocation <= Irp->StackCount ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
      // A routine the verifier refuses is skipped, and the walk goes on with the next location.
      if (!k.verifier.MayCall(reinterpret_cast<const void*>(routine), device, "the completion routine", Irp)) continue;
      // A completion routine that sends the request on, and is completed
      // again at once, nests on the caller's stack: a real kernel runs out
      // of stack long before an emulated one would.
      if (++k.io.completionDepth == vk::kMaxCompletionNesting + 1) [[unlikely]]
        vk::ReportNestedTooDeep(k, device);
      NTSTATUS r = routine(device, Irp, context);
      --k.io.completionDepth;
      // STATUS_MORE_PROCESSING_REQUIRED stops the walk: the request is back in the hands of that
      // routine's driver, which completes or frees it later.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
      // The routine may have freed the request. With no record left, the walk ends without
      // touching it.
      info = k.io.Info(Irp);
      if (!info) return;
      if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount &&
          !(Irp->Tail.Overlay.CurrentStackLocation->Control & SL_PENDING_RETURNED)) [[unlikely]]
        vk::ReportPendingNotPropagated(k, device);
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // With no routine run, the I/O manager marks the location above pending itself when the one
      // below returned pending.
      IoMarkIrpPending(Irp);
    }
  }
  // Reached only once the last location is left, with the request back at its maker.
  k.io.FinishIrp(Irp, info);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
  Kernel& k = Kernel::Get();
  // Where a completion on another processor may come between the caller's
  // look at its pointer and the cancel.
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::CancelIrp);
  // A freed request is reported as used after free. One never allocated returns FALSE without a
  // report.
  if (!k.io.Info(Irp)) {
    if (k.io.irps.Freed(Irp))
      k.verifier.Report(Rule::IrpUsedAfterFree,
                        "IoCancelIrp on a freed IRP: the request was completed and freed before it was cancelled");
    return FALSE;
  }
  return k.io.Cancel(Irp);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
  Kernel& k = Kernel::Get();
  // Preemption comes before the acquire here, and after the release in IoReleaseCancelSpinLock, so
  // other threads run only while the lock is free.
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::SpinLock);
  *Irql = vk::RaiseAndAcquireSpinLock(k, &k.io.cancelLock);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
  Kernel& k = Kernel::Get();
  vk::ReleaseSpinLockAndLower(k, &k.io.cancelLock, Irql);
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::SpinLock);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  PDRIVER_CANCEL old = Irp->CancelRoutine;
  Irp->CancelRoutine = CancelRoutine;
  // Coming after the exchange, this point lets a cancel or completion from another thread come
  // between setting the routine and the driver's next step.
  Kernel::Get().scheduler.PreemptionPoint(vk::PreemptionPoint::SetCancelRoutine);
  return old;
}

// ------------------------------------------------------------ devices
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  Kernel& k = Kernel::Get();
  *DeviceObject = nullptr;
  // All paths that fail leave *DeviceObject null, set just above.
  if (k.faults.Decide(vk::FaultSite::CreateDevice)) return STATUS_INSUFFICIENT_RESOURCES;
  std::wstring name = DeviceName ? vk::FromUnicode(DeviceName) : std::wstring();
  // A name already used by a device or by a symbolic link collides.
  if (!name.empty() && (k.io.namedDevices.count(name) || k.io.symbolicLinks.count(name)))
    return STATUS_OBJECT_NAME_COLLISION;
  // The extension starts at the device object's size rounded up to 16. For example, a 200-byte
  // object puts it at offset 208.
  size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
  auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, head + DeviceExtensionSize));
  device->Type = kIoTypeDevice;
  device->Size = USHORT(sizeof(DEVICE_OBJECT));
  device->DriverObject = DriverObject;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  // DO_DEVICE_INITIALIZING is set here and left for the driver to clear.
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->StackSize = 1;
  device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<unsigned char*>(device) + head : nullptr;
  // A new device goes to the head of the driver's device list.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  vk::DeviceInfo& info = k.io.devices[device];
  info.name = name;
  info.extensionSize = DeviceExtensionSize;
  if (!name.empty()) k.io.namedDevices[name] = device;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  Kernel& k = Kernel::Get();
  auto it = k.io.devices.find(DeviceObject);
  // Deleting twice does nothing. Unless no references remain, the memory stays until
  // ObfDereferenceObject drops the last one.
  if (it == k.io.devices.end() || it->second.deleted) return;
  if (it->second.lower)
    k.verifier.Report(Rule::DeviceDeletedWhileAttached,
                      "a device was deleted while still attached to the device below it");
  if (DeviceObject->DeviceExtension) {
    auto* extension = static_cast<const unsigned char*>(DeviceObject->DeviceExtension);
    // The extension's range, from its start to start plus extensionSize, is handed to the verifier
    // to check for records still inside it.
    k.verifier.CheckRecordsFreed(DeviceObject, extension + k.io.devices[DeviceObject].extensionSize,
                                 "a device was deleted");
  }
  if (!it->second.name.empty()) k.io.namedDevices.erase(it->second.name);
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  // Walks with a pointer to the link itself, so unlinking the head needs no special case.
  for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
    if (*link == DeviceObject) {
      *link = DeviceObject->NextDevice;
      break;
    }
  }
  it->second.deleted = true;
  k.verifier.DeviceDeleted();
  if (DeviceObject->ReferenceCount <= 0) k.io.FreeDevice(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  Kernel& k = Kernel::Get();
  if (k.faults.Decide(vk::FaultSite::Attach)) return nullptr;
  // Attaches above the topmost device of the target's stack, not the target itself. Example: a top
  // with StackSize 2 makes the new device's StackSize 3, and that top is returned.
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = SourceDevice;
  SourceDevice->StackSize = CCHAR(top->StackSize + 1);
  k.io.devices[SourceDevice].lower = top;
  return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  Kernel& k = Kernel::Get();
  // Only the device directly above loses its lower link. The target's own attachment below is left
  // as is.
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (above) {
    auto it = k.io.devices.find(above);
    if (it != k.io.devices.end()) it->second.lower = nullptr;
  }
  TargetDevice->AttachedDevice = nullptr;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  Kernel& k = Kernel::Get();
  if (k.faults.Decide(vk::FaultSite::SymbolicLink)) return STATUS_INSUFFICIENT_RESOURCES;
  std::wstring link = vk::FromUnicode(SymbolicLinkName);
  // A link name that is already a link or a device name collides. The target is stored as text and
  // resolved only by Resolve, so it may name a device created later.
  if (k.io.symbolicLinks.count(link) || k.io.namedDevices.count(link)) return STATUS_OBJECT_NAME_COLLISION;
  k.io.symbolicLinks[link] = vk::FromUnicode(DeviceName);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  Kernel& k = Kernel::Get();
  return k.io.symbolicLinks.erase(vk::FromUnicode(SymbolicLinkName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
  Kernel& k = Kernel::Get();
  *FileObject = nullptr;
  *DeviceObject = nullptr;
  // The outputs are cleared first, so a failure leaves both null.
  PDEVICE_OBJECT base = k.io.Resolve(vk::FromUnicode(ObjectName));
  if (!base) return STATUS_OBJECT_NAME_NOT_FOUND;
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = k.system.Open(base, &file);
  if (!NT_SUCCESS(status)) return status;
  *FileObject = file;
  *DeviceObject = file->DeviceObject;
  return STATUS_SUCCESS;
}

VOID ObfReferenceObject(PVOID Object) {
  // Only device objects are counted. For any other object the first CSHORT is read and nothing
  // changes.
  auto* type = static_cast<CSHORT*>(Object);
  if (*type == kIoTypeDevice) static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount++;
}

VOID ObfDereferenceObject(PVOID Object) {
  Kernel& k = Kernel::Get();
  auto* file = static_cast<PFILE_OBJECT>(Object);
  // Dereferencing a tracked file object releases it at once (cleanup, close, free). A device's
  // memory goes only when its count drops to zero or below after IoDeleteDevice has marked it
  // deleted. Unknown objects are ignored.
  if (k.io.files.count(file)) {
    k.io.ReleaseFile(file);
    return;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(Object);
  auto it = k.io.devices.find(device);
  if (it == k.io.devices.end()) return;
  if (--device->ReferenceCount <= 0 && it->second.deleted) k.io.FreeDevice(device);
}

// ------------------------------------------------------------ interfaces
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  Kernel& k = Kernel::Get();
  auto it = k.io.devices.find(PhysicalDeviceObject);
  // Only devices the I/O manager created can register. The fault plan is asked only after that
  // check.
  if (it == k.io.devices.end()) return STATUS_INVALID_DEVICE_REQUEST;
  if (k.faults.Decide(vk::FaultSite::RegisterInterface)) return STATUS_INSUFFICIENT_RESOURCES;
  std::wstring base = it->second.name;
  for (auto& c : base)
    if (c == L'\\') c = L'#';
  std::wstring link = L"\\??\\VK" + base + L"#" + GuidText(InterfaceClassGuid);
  if (ReferenceString && ReferenceString->Length) link += L"\\" + vk::FromUnicode(ReferenceString);
  // Includes the terminator, which MaximumLength counts and Length does not.
  size_t bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWSTR>(k.pool.Allocate(PagedPool, bytes, vk::PoolTag("IoIf")));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes);
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = USHORT(link.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = USHORT(bytes);
  // Registering the same name again keeps the first entry and its enabled state. Each call still
  // hands out a new pool buffer.
  if (!k.io.interfaces.count(link))
    k.io.interfaces[link] = vk::InterfaceEntry{*InterfaceClassGuid, PhysicalDeviceObject, false};
  // The interface's name is a link to the physical device, as a symbolic
  // link in the object namespace.
  if (!it->second.name.empty()) k.io.symbolicLinks[link] = it->second.name;
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  Kernel& k = Kernel::Get();
  if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  auto it = k.io.interfaces.find(vk::FromUnicode(SymbolicLinkName));
  if (it == k.io.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Enabling makes the interface's link and tells those waiting for its
  // arrival: that may run short of resources. Disabling always succeeds.
  if (Enable && k.faults.Decide(vk::FaultSite::InterfaceState)) return STATUS_INSUFFICIENT_RESOURCES;
  it->second.enabled = Enable != FALSE;
  return STATUS_SUCCESS;
}

// ------------------------------------------------------------ work items
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  Kernel& k = Kernel::Get();
  if (k.faults.Decide(vk::FaultSite::WorkItem)) return nullptr;
  // The handle is a 16-byte pool block used only as a key. The record lives in workItems.
  auto* handle = static_cast<PIO_WORKITEM>(k.pool.Allocate(NonPagedPool, 16, vk::PoolTag("IoWk")));
  if (!handle) return nullptr;
  auto* item = new vk::WorkItem{DeviceObject};
  k.io.workItems[handle] = item;
  return handle;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  Kernel& k = Kernel::Get();
  auto it = k.io.workItems.find(IoWorkItem);
  if (it == k.io.workItems.end()) {
    k.verifier.Report(Rule::PoolDoubleFree, "IoFreeWorkItem on a work item that is not allocated");
    return;
  }
  // A queued item is reported and kept, since the worker would still look it up.
  if (it->second->queued) {
    k.verifier.Report(Rule::WorkItemFreedWhileQueued, "a work item was freed while queued");
    return;
  }
  delete it->second;
  k.io.workItems.erase(it);
  k.pool.Free(IoWorkItem, false, 0);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  Kernel& k = Kernel::Get();
  auto it = k.io.workItems.find(IoWorkItem);
  if (it == k.io.workItems.end()) return;
  vk::WorkItem* item = it->second;
  // Queuing an item already queued is ignored, and its first routine and context stay.
  if (item->queued) return;
  item->queued = true;
  item->routine = WorkerRoutine;
  item->context = Context;
  if (k.Observed()) {
    vk::KernelEvent event(vk::KernelEvent::Kind::WorkItemQueued, IoWorkItem);
    event.routine = reinterpret_cast<const void*>(WorkerRoutine);
    event.device = item->device;
    k.Observe(std::move(event));
  }
  // The worker drops this reference after the routine returns.
  ObfReferenceObject(item->device);
  // Only DelayedWorkQueue items can wait. A zero delay puts them straight on the queue like the
  // others.
  vk::Nanos delay = QueueType == DelayedWorkQueue ? k.scheduler.WorkItemDelay() : 0;
  if (delay == 0) {
    k.io.workQueue.push_back(IoWorkItem);
    k.SetEvent(&k.io.workEvent);
    return;
  }
  // The delayed queue's workers may be busy: the item runs later. It counts
  // as queued from now on.
  k.scheduler.Schedule(k.scheduler.now() + delay, [&k, IoWorkItem] {
    // The queue and event are reached through k, which the event captures by reference.
    k.io.workQueue.push_back(IoWorkItem);
    k.SetEvent(&k.io.workEvent);
  });
}

// ------------------------------------------------------------ power
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

VOID PoStartNextPowerIrp(PIRP Irp) {
  Kernel& k = Kernel::Get();
  vk::IrpInfo* info = k.io.Info(Irp);
  if (!info) return;
  // Counted against the device at the current location, the one whose dispatch routine is handling
  // the request.
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
  info->startNextCount[device]++;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  Kernel& k = Kernel::Get();
  // devices[] makes an empty record for a device the I/O manager did not create.
  vk::DeviceInfo& info = k.io.devices[DeviceObject];
  POWER_STATE old;
  if (Type == DevicePowerState) {
    old.DeviceState = info.devicePower;
    info.devicePower = State.DeviceState;
  } else {
    old.SystemState = info.systemPower;
    info.systemPower = State.SystemState;
  }
  return old;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  Kernel& k = Kernel::Get();
  if (Irp) *Irp = nullptr;
  // An injected fault returns the plan's status, and no IRP is made.
  if (k.faults.Decide(vk::FaultSite::PowerRequest)) return k.faults.plan.powerRequestStatus;
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  PIRP irp = k.io.NewIrp(top->StackSize);
  vk::IrpInfo& info = vk::IrpPool::Record(irp);
  info.origin = "PoRequestPowerIrp";
  // Everything is captured by value. The status block is copied, and the completion function gets
  // a pointer to that copy, because FinishIrp frees the IRP once onFinal returns.
  info.onFinal = [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
    IO_STATUS_BLOCK iosb = done->IoStatus;
    if (CompletionFunction) CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &iosb);
  };
  auto* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = MinorFunction;
  stack->Parameters.Power.Type = DevicePowerState;
  stack->Parameters.Power.State = PowerState;
  // Starts at STATUS_NOT_SUPPORTED, so a request completed without any driver setting a status
  // ends with that value.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  if (Irp) *Irp = irp;
  // The power manager sends its requests from a system thread of its own.
  k.scheduler.CreateFiber("power manager", [top, irp] { PoCallDriver(top, irp); });
  // Returns before the request is sent: the power manager fiber sends it later, and the completion
  // function reports the outcome.
  return STATUS_PENDING;
}

}  // extern "C"
