// Driver entry and request dispatch with the I/O gate.
#include "reader/frame/vx7rd.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  INIT_CODE();
  UNREFERENCED_PARAMETER(RegistryPath);
  DbgPrint("[DriverEntry] Entering : \n");
  DriverObject->MajorFunction[IRP_MJ_CREATE] = Vxr_CreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = Vxr_CreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Vxr_Cleanup;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Vxr_DeviceControl;
  DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Vxr_InternalDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_POWER] = Vxr_Power;
  DriverObject->MajorFunction[IRP_MJ_PNP] = Vxr_PnP;
  DriverObject->DriverUnload = Vxr_Unload;
  DriverObject->DriverExtension->AddDevice = Vxr_AddDevice;
  DbgPrint("[DriverEntry] Exit : \n");
  return STATUS_SUCCESS;
}

VOID Vxr_Unload(PDRIVER_OBJECT DriverObject) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(DriverObject);
}

NTSTATUS Vxr_CreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  NTSTATUS status = STATUS_SUCCESS;

  DbgPrint("[Vxr_CreateClose] Enter : \n");
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) {
    DbgPrint("[Vxr_CreateClose] IRP_MJ_CREATE \n");
    if (!NT_SUCCESS(SmartcardAcquireRemoveLock(&de->SmartcardExtension))) {
      DbgPrint("[Vxr_CreateClose] SmartcardAcquireRemoveLock fail! \n");
      status = STATUS_DEVICE_REMOVED;
    }
  } else {
    DbgPrint("[Vxr_CreateClose] IRP_MJ_CLOSE \n");
    SmartcardReleaseRemoveLock(&de->SmartcardExtension);
  }
  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Vxr_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  DbgPrint("[Vxr_Cleanup]Enter:\n");
  Vxr_CompleteCardTracking(&de->SmartcardExtension);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

VOID Vxr_WakeGateWaiters(PDEVICE_EXTENSION DeviceExtension) {
  VXR_GATE_WAITER* w;
  for (w = DeviceExtension->GateWaiterList; w != NULL; w = w->Next) KeSetEvent(&w->Event, IO_NO_INCREMENT, FALSE);
}

VOID Vxr_OpenGate(PDEVICE_EXTENSION DeviceExtension, BOOLEAN Removing) {
  KIRQL irql;
  KeAcquireSpinLock(&DeviceExtension->SpinLock, &irql);
  if (Removing) DeviceExtension->Removing = TRUE;
  KeSetEvent(&DeviceExtension->ReadyEvent, IO_NO_INCREMENT, FALSE);
  Vxr_WakeGateWaiters(DeviceExtension);
  KeReleaseSpinLock(&DeviceExtension->SpinLock, irql);
}

// The cancel routine of a request held at the gate: the waiter looks again
// and finds its request cancelled. It touches the waiter only while the
// waiter is listed, under SpinLock; the waiter does not leave before this
// routine has looked at it.
VOID Vxr_CancelGateWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  VXR_GATE_WAITER* w;
  KIRQL irql;

  IoReleaseCancelSpinLock(Irp->CancelIrql);
  KeAcquireSpinLock(&de->SpinLock, &irql);
  for (w = de->GateWaiterList; w != NULL; w = w->Next) {
    if (w->Irp != Irp) continue;
    w->CancelSeen = TRUE;
    KeSetEvent(&w->Event, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&de->SpinLock, irql);
}

static VOID Unlink(PDEVICE_EXTENSION de, VXR_GATE_WAITER* waiter) {
  VXR_GATE_WAITER** at;
  for (at = &de->GateWaiterList; *at != NULL; at = &(*at)->Next) {
    if (*at == waiter) {
      *at = waiter->Next;
      return;
    }
  }
}

// Waits (SpinLock held on entry and on return) until something the request
// at the gate waits for may have changed.
static VOID WaitAtGate(PDEVICE_EXTENSION de, VXR_GATE_WAITER* waiter, PKIRQL Irql) {
  BOOLEAN routineRuns = FALSE;

  waiter->CancelSeen = FALSE;
  waiter->Next = de->GateWaiterList;
  de->GateWaiterList = waiter;
  de->GateWaiters++;
  KeClearEvent(&de->GateDrainedEvent);
  KeReleaseSpinLock(&de->SpinLock, *Irql);

  IoSetCancelRoutine(waiter->Irp, Vxr_CancelGateWait);
  // Cancelled before the routine was in place and taken back here: nobody
  // calls it, and the loop sees the Cancel flag. Otherwise the routine is
  // called once the request is cancelled, unless it is taken back first.
  if (!(waiter->Irp->Cancel && IoSetCancelRoutine(waiter->Irp, NULL) != NULL)) {
    KeWaitForSingleObject(&waiter->Event, Executive, KernelMode, FALSE, NULL);
    routineRuns = IoSetCancelRoutine(waiter->Irp, NULL) == NULL;
  }

  KeAcquireSpinLock(&de->SpinLock, Irql);
  // The cancel routine was called: it may not have looked at the waiter
  // yet, and must find it still listed.
  while (routineRuns && !waiter->CancelSeen) {
    KeReleaseSpinLock(&de->SpinLock, *Irql);
    KeWaitForSingleObject(&waiter->Event, Executive, KernelMode, FALSE, NULL);
    KeAcquireSpinLock(&de->SpinLock, Irql);
  }
  Unlink(de, waiter);
  if (--de->GateWaiters == 0) KeSetEvent(&de->GateDrainedEvent, IO_NO_INCREMENT, FALSE);
}

// Admits a device control through the gate: at once while others are
// inside, otherwise once the gate is open. Any other result ends the
// request with that status: STATUS_DEVICE_REMOVED when the device is being
// removed, STATUS_CANCELLED when the request was cancelled while it waited,
// or the failure of powering the reader up after a wake that failed.
static NTSTATUS EnterGate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  VXR_GATE_WAITER waiter;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;

  waiter.Next = NULL;
  waiter.Irp = Irp;
  waiter.CancelSeen = FALSE;
  KeInitializeEvent(&waiter.Event, SynchronizationEvent, FALSE);
  KeAcquireSpinLock(&de->SpinLock, &irql);
  // The gate is looked at again after every wake: between the wake and the
  // spin lock a query-stop or sleep query may have closed it once more.
  while (de->IoCount == 0 && !de->Removing && !KeReadStateEvent(&de->ReadyEvent)) {
    if (Irp->Cancel) {
      status = STATUS_CANCELLED;
      break;
    }
    // The system is awake but the reader was not powered up, and no power
    // manager asks again: the reader asks for itself, one request at a
    // time. Its power-up opens the gate.
    if (de->WakeFailed && !de->WakeRetrying) {
      POWER_STATE d0;
      de->WakeRetrying = TRUE;
      KeReleaseSpinLock(&de->SpinLock, irql);
      d0.DeviceState = PowerDeviceD0;
      status = PoRequestPowerIrp(DeviceObject, IRP_MN_SET_POWER, d0, NULL, NULL, NULL);
      KeAcquireSpinLock(&de->SpinLock, &irql);
      if (!NT_SUCCESS(status)) {
        // The others held at the gate waited for this power-up: they look
        // again, and the next one asks for it in turn.
        de->WakeRetrying = FALSE;
        Vxr_WakeGateWaiters(de);
        DbgPrint("[Vxr_DeviceControl] the reader cannot be powered up: %X\n", status);
        break;
      }
      status = STATUS_SUCCESS;
      continue;
    }
    WaitAtGate(de, &waiter, &irql);
  }
  if (status == STATUS_SUCCESS && de->Removing) status = STATUS_DEVICE_REMOVED;
  if (status == STATUS_SUCCESS) {
    // IoCount is the number of requests inside the gate, and the gate is
    // closed only with none inside: a request is let in at an open gate.
    NT_ASSERTMSG("IoCount counts the requests inside the gate", de->IoCount >= 0);
    NT_ASSERTMSG("no request inside a closed gate", KeReadStateEvent(&de->ReadyEvent));
    de->IoCount++;
  }
  KeReleaseSpinLock(&de->SpinLock, irql);
  return status;
}

static VOID LeaveGate(PDEVICE_EXTENSION de) {
  KIRQL irql;
  KeAcquireSpinLock(&de->SpinLock, &irql);
  NT_ASSERTMSG("IoCount counts the requests inside the gate", de->IoCount > 0);
  NT_ASSERTMSG("no request inside a closed gate", KeReadStateEvent(&de->ReadyEvent));
  // The last request out of a device being removed lets the removal go on.
  if (--de->IoCount == 0 && de->Removing) KeSetEvent(&de->GateDrainedEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&de->SpinLock, irql);
}

static NTSTATUS Serve(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSMARTCARD_EXTENSION Slot, PBOOLEAN Served) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  NTSTATUS status;

  *Served = FALSE;
  status = EnterGate(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
  }
  // The SAM slot exists only once a start set it up.
  if (Slot->OsData == NULL || !NT_SUCCESS(SmartcardAcquireRemoveLock(Slot))) {
    LeaveGate(de);
    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  status = SmartcardDeviceControl(Slot, Irp);
  SmartcardReleaseRemoveLock(Slot);
  LeaveGate(de);
  *Served = TRUE;
  return status;
}

NTSTATUS Vxr_DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  BOOLEAN served;
  NTSTATUS status = Serve(DeviceObject, Irp, &de->SmartcardExtension, &served);
  if (served) DbgPrint("[Vxr_DeviceControl] Leave %X\n", status);
  return status;
}

NTSTATUS Vxr_InternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  BOOLEAN served;
  NTSTATUS status;
  DbgPrint("[Vxr_InternalDeviceControl] Enter : \n");
  status = Serve(DeviceObject, Irp, &de->SamExtension, &served);
  if (served) DbgPrint("[Vxr_InternalDeviceControl] Leave %X\n", status);
  return status;
}
