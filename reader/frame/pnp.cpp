// Plug and Play: start, stop, removal and their queries.
#include "reader/frame/vx7rd.h"

// Handles Plug and Play requests for the reader. Vxr_PnP holds the card slot's remove lock for
// each request and passes it down, waiting for the lower stack before or after doing its own part.
// A start opens the serial port below with a create request that is kept for the later close, then
// queries the reader under ReaderLock, starts card tracking, enables the interfaces, sets up the
// SAM slot and finally opens the I/O gate. A query-stop closes that gate only when no request is
// inside it, and a cancel-stop opens it again. SetInterfaces tries both interfaces and returns the
// reader interface's failure first, otherwise the vendor interface's result.
static NTSTATUS SetInterfaces(PDEVICE_EXTENSION de, BOOLEAN Enable) {
  NTSTATUS status = IoSetDeviceInterfaceState(&de->ReaderInterfaceName, Enable);
  NTSTATUS vendor = IoSetDeviceInterfaceState(&de->VendorInterfaceName, Enable);
  return NT_SUCCESS(status) ? vendor : status;
}

NTSTATUS Vxr_StartDevice(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION sc = &de->SmartcardExtension;
  READER_EXTENSION* re = sc->ReaderExtension;
  IO_STATUS_BLOCK ioStatus;
  PIO_STACK_LOCATION stack;
  NTSTATUS status;
  PIRP irp;

  DbgPrint("[Vxr_StartDevice] Enter : \n");
  // The request gets one stack location more than the device needs, so that
  // IoSetNextIrpStackLocation leaves a current location for this driver to fill as a create.
  irp = IoAllocateIrp((CCHAR)(DeviceObject->StackSize + 1), FALSE);
  if (irp == NULL) {
    DbgPrint("[Vxr_StartDevice] Allocate Irp ERROR!! \n");
    return STATUS_NO_MEMORY;
  }

  do {
    irp->UserIosb = &ioStatus;
    IoSetNextIrpStackLocation(irp);
    stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_CREATE;
    stack->Parameters.Create.SecurityContext = NULL;
    stack->Parameters.Create.Options = 0;
    stack->Parameters.Create.FileAttributes = 0;
    stack->Parameters.Create.ShareAccess = 0;
    stack->Parameters.Create.EaLength = 0;
    status = Vxr_CallLowerAndWait(re->AttachedDeviceObject, irp);
    if (!NT_SUCCESS(status)) {
      DbgPrint("[Vxr_StartDevice]  IRP_MJ_CREATE to serial.sys FAIL!! \n");
      break;
    }
    DbgPrint("[Vxr_StartDevice]  IRP_MJ_CREATE to serial.sys success \n");
    // The open port's request moves into CloseIrp and irp is cleared. The IoFreeIrp at the end
    // therefore frees the request only when the create failed.
    de->CloseIrp = irp;
    irp = NULL;
    // The port has just been opened, so the close claim is reset; the port can then be closed
    // exactly once again.
    InterlockedExchange(&de->CloseClaimed, 0);
    re->TrackingStopping = FALSE;
    KeClearEvent(&de->SerialClosedEvent);

    status = Vxr_ConfigureSerialPort(sc);
    if (!NT_SUCCESS(status)) {
      DbgPrint("[Vxr_StartDevice]  Vxr_ConfigureSerialPort FAIL!! \n");
      break;
    }
    DbgPrint("[Vxr_StartDevice]  Vxr_ConfigureSerialPort success\n");

    // ReaderLock covers the type query, the status query and the start of tracking. The only break
    // between here and the release comes after the release.
    Vxr_AcquireReader(de);
    re->ReaderTypeAskedAgain = FALSE;
    Vxr_BuildCommand(sc, RDDCMD_READER_TYPE, 0x00);
    if (Vxr_ReaderExchange(sc) == STATUS_SUCCESS) {
      DbgPrint("[Vxr_StartDevice] get reader type success\n");
      // Vxr_ApplyReaderType runs on any successful exchange. ReaderTypeKnown is set only for a
      // recognised type reply.
      if (Vxr_IsReaderTypeReply(sc)) re->ReaderTypeKnown = TRUE;
      Vxr_ApplyReaderType(sc);
    }

    Vxr_BuildCommand(sc, RDDCMD_READER_STATUS, 0x00);
    // Card tracking goes on from the state this query gives; when it gives
    // none, from nothing seen, so that tracking's first status read sets
    // the state instead of taking it for one it saw before a stop.
    if (Vxr_ReaderExchange(sc) != STATUS_SUCCESS) {
      sc->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
      sc->CardCapabilities.ATR.Length = 0;
      re->TrackedCardState = 0;
    } else {
      DbgPrint("[Vxr_StartDevice] get reader status success\n");
      // The card bit is in byte 4: a shorter reply tells nothing.
      if (re->ReceiveBuffer[0] == RDDRSP_STATUS && re->ReceivedLength >= 5 + 1) {
        // A byte 4 of 0x0C has bit 0x08 set, which gives SCARD_SWALLOWED; a byte of 0x04 gives
        // SCARD_ABSENT. A reply that does not start with RDDRSP_STATUS leaves the state as it was.
        sc->ReaderCapabilities.CurrentState = (re->ReceiveBuffer[4] & 0x08) ? SCARD_SWALLOWED : SCARD_ABSENT;
        sc->CardCapabilities.ATR.Length = 0;
        re->TrackedCardState = sc->ReaderCapabilities.CurrentState;
      }
    }

    status = Vxr_StartSerialEventTracking(sc);
    Vxr_ReleaseReader(de);
    if (!NT_SUCCESS(status)) break;

    Vxr_CreateSamLink(de);
    status = SetInterfaces(de, TRUE);
    if (!NT_SUCCESS(status)) {
      DbgPrint("[Vxr_StartDevice] IoSetDeviceInterfaceState to TRUE FAIL !!\n");
      break;
    }

    status = Vxr_InitializeSamSlot(DeviceObject);
    if (!NT_SUCCESS(status)) break;

    // The gate opens only after every step has succeeded.
    Vxr_OpenGate(de, FALSE);
  } while (FALSE);

  // A failure at any step, even before the port opened, goes through VxrStopDevice.
  if (!NT_SUCCESS(status)) VxrStopDevice(DeviceObject);
  if (irp != NULL) IoFreeIrp(irp);
  DbgPrint("[Vxr_StartDevice] Exit : \n");
  return status;
}

NTSTATUS Vxr_PnP(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION sc = &de->SmartcardExtension;
  PDEVICE_OBJECT lower;
  BOOLEAN removed = FALSE;
  NTSTATUS status;
  KIRQL irql;

  DbgPrint("[Vxr_PnP] Entering : \n");
  // The lock is held until the request is completed below. The default case releases it as soon as
  // IoCallDriver returns.
  status = SmartcardAcquireRemoveLock(sc);
  if (!NT_SUCCESS(status)) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DbgPrint("[Vxr_PnP] SmartcardAcquireRemoveLock Fail \n");
    return status;
  }

  lower = sc->ReaderExtension->AttachedDeviceObject;
  Irp->IoStatus.Information = 0;

  switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      DbgPrint("[Vxr_PnP] IRP_MN_START_DEVICE \n");
      // The lower stack must finish starting before the serial port can be opened on it.
      status = Vxr_CallLowerAndWait(lower, Irp);
      if (NT_SUCCESS(status)) status = Vxr_StartDevice(DeviceObject);
      break;

    case IRP_MN_QUERY_REMOVE_DEVICE:
      DbgPrint("[Vxr_PnP] IRP_MN_QUERY_REMOVE_DEVICE \n");
      IoSetDeviceInterfaceState(&de->ReaderInterfaceName, FALSE);
      DbgPrint("11111111111get query remove and set to false\n");
      IoSetDeviceInterfaceState(&de->VendorInterfaceName, FALSE);
      status = Vxr_CallLowerAndWait(lower, Irp);
      break;

    case IRP_MN_REMOVE_DEVICE:
      DbgPrint("[Vxr_PnP] IRP_MN_REMOVE_DEVICE \n");
      // The removal gives up this request's hold on the remove lock as it
      // waits for the others; the device is gone afterwards.
      Vxr_RemoveDevice(DeviceObject);
      removed = TRUE;
      status = Vxr_CallLowerAndWait(lower, Irp);
      break;

    case IRP_MN_CANCEL_REMOVE_DEVICE:
      DbgPrint("[Vxr_PnP] IRP_MN_CANCEL_REMOVE_DEVICE \n");
      status = Vxr_CallLowerAndWait(lower, Irp);
      // Interfaces disabled by the query-remove are enabled again only if the lower stack accepted
      // the cancel.
      if (NT_SUCCESS(status)) status = SetInterfaces(de, TRUE);
      break;

    case IRP_MN_STOP_DEVICE:
      DbgPrint("[Vxr_PnP] IRP_MN_STOP_DEVICE \n");
      VxrStopDevice(DeviceObject);
      status = Vxr_CallLowerAndWait(lower, Irp);
      break;

    case IRP_MN_QUERY_STOP_DEVICE: {
      BOOLEAN refused = FALSE;
      DbgPrint("[Vxr_PnP] IRP_MN_QUERY_STOP_DEVICE \n");
      KeAcquireSpinLock(&de->SpinLock, &irql);
      // A refused query is completed here with STATUS_DEVICE_BUSY and never goes down. Clearing
      // ReadyEvent under SpinLock makes device controls that arrive later wait in EnterGate.
      if (de->IoCount > 0) refused = TRUE;
      else KeClearEvent(&de->ReadyEvent);
      KeReleaseSpinLock(&de->SpinLock, irql);
      status = refused ? STATUS_DEVICE_BUSY : Vxr_CallLowerAndWait(lower, Irp);
      break;
    }

    case IRP_MN_CANCEL_STOP_DEVICE:
      DbgPrint("[Vxr_PnP] IRP_MN_CANCEL_STOP_DEVICE \n");
      status = Vxr_CallLowerAndWait(lower, Irp);
      // The gate opens again only when the lower stack completed the cancel successfully.
      if (NT_SUCCESS(status)) Vxr_OpenGate(de, FALSE);
      break;

    default:
      DbgPrint("[Vxr_PnP] Other IRP \n");
      IoSkipCurrentIrpStackLocation(Irp);
      status = IoCallDriver(lower, Irp);
      SmartcardReleaseRemoveLock(sc);
      DbgPrint("[Vxr_PnP] Exit : \n");
      return status;
  }

  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  if (!removed) SmartcardReleaseRemoveLock(sc);
  DbgPrint("[Vxr_PnP] Exit : \n");
  return status;
}
