// Device creation and removal: the device object with the card slot's
// library record, the SAM slot's record at start, and undoing all of it.
#include "reader/frame/vx7rd.h"

#define VXR_UNITS VX7_READER_UNITS

const GUID SmartCardReaderGuid = VX7_READER_INTERFACE_GUID;
const GUID VendorReaderGuid = VX7_VENDOR_INTERFACE_GUID;

static UCHAR UnitInUse[VXR_UNITS];

// Each reader is also reachable as "\Device\VX7RD<unit>", a symbolic link to
// its reader interface, for the SAM access driver.
static VOID SamLinkName(PUNICODE_STRING Name, PWCHAR Buffer, ULONG Unit) {
  static const WCHAR kName[] = VX7_READER_NAME_PREFIX L"0";
  RtlCopyMemory(Buffer, kName, sizeof(kName));
  Buffer[13] = (WCHAR)(L'0' + Unit);
  RtlInitUnicodeString(Name, Buffer);
}
VOID Vxr_CreateSamLink(PDEVICE_EXTENSION DeviceExtension) {
  UNICODE_STRING link;
  WCHAR buffer[16];
  NTSTATUS status;
  if (DeviceExtension->SamLinkCreated) return;
  SamLinkName(&link, buffer, DeviceExtension->DeviceIndex);
  status = IoCreateSymbolicLink(&link, &DeviceExtension->ReaderInterfaceName);
  if (NT_SUCCESS(status)) DeviceExtension->SamLinkCreated = TRUE;
  else DbgPrint("[Vxr_CreateSamLink] the SAM access name could not be created: %X\n", status);
}

static ULONG CardDataRates[VX7_SLOT_DATA_RATES] = {9600, 19200, 38400};
static ULONG SamDataRates[VX7_SLOT_DATA_RATES] = {9600, 19200, 38400};

static VOID InitializeSlotTimers(READER_EXTENSION* re, PDEVICE_OBJECT DeviceObject, BOOLEAN Sam) {
  KeInitializeTimer(&re->WriteTimer);
  KeInitializeTimer(&re->ReadTimer);
  KeInitializeDpc(&re->WriteTimerDpc, Sam ? Vxr_SamWriteTimeoutDpc : Vxr_WriteTimeoutDpc, DeviceObject);
  KeInitializeDpc(&re->ReadTimerDpc, Sam ? Vxr_SamReadTimeoutDpc : Vxr_ReadTimeoutDpc, DeviceObject);
}

static VOID SetSlotAttributes(PSMARTCARD_EXTENSION sc, PDEVICE_OBJECT DeviceObject, ULONG Unit) {
  sc->OsData->DeviceObject = DeviceObject;
  sc->ReaderFunction[RDF_CARD_POWER] = Vxr_SmartcardPower;
  sc->ReaderFunction[RDF_TRANSMIT] = Vxr_SmartcardIoRequest;
  sc->ReaderFunction[RDF_CARD_TRACKING] = Vxr_CardTracking;
  sc->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
  sc->ReaderFunction[RDF_IOCTL_VENDOR] = Vxr_SmartcardVendor;
  RtlCopyMemory(sc->VendorAttr.VendorName.Buffer, "MORVANE", 8);
  sc->VendorAttr.VendorName.Length = 7;
  RtlCopyMemory(sc->VendorAttr.IfdType.Buffer, "VX710RD", 8);
  sc->VendorAttr.IfdType.Length = 7;
  sc->VendorAttr.UnitNo = Unit;
  sc->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | PROTOCOL_MEMORY_CARD;
  sc->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_SERIAL;
  sc->ReaderCapabilities.MechProperties = 0;
  sc->ReaderCapabilities.CLKFrequency.Default = 3571;
  sc->ReaderCapabilities.CLKFrequency.Max = 3571;
  sc->ReaderCapabilities.MaxIFSD = 240;
  sc->CardCapabilities.ATR.Length = 0;
}

NTSTATUS Vxr_CreateDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* DeviceObject) {
  PAGED_CODE();
  PDEVICE_EXTENSION de;
  PSMARTCARD_EXTENSION sc;
  READER_EXTENSION* re;
  NTSTATUS status;
  ULONG unit;

  DbgPrint("[Vxr_CreateDevice] Entering : \n");
  *DeviceObject = NULL;

  for (unit = 0; unit < VXR_UNITS; unit++)
    if (UnitInUse[unit] == 0) break;
  if (unit == VXR_UNITS) return STATUS_INSUFFICIENT_RESOURCES;
  UnitInUse[unit] = 1;

  status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_SMARTCARD, 0, TRUE, DeviceObject);
  if (!NT_SUCCESS(status)) {
    DbgPrint("[Vxr_CreateDevice] IoCreateDevice Fail! : \n");
    UnitInUse[unit] = 0;
    *DeviceObject = NULL;
    return status;
  }
  DbgPrint("[Vxr_CreateDevice] IoCreateDevice Success! : \n");

  de = (PDEVICE_EXTENSION)(*DeviceObject)->DeviceExtension;
  de->DeviceIndex = unit;
  de->CloseWorkItem = IoAllocateWorkItem(*DeviceObject);
  KeInitializeEvent(&de->ReadyEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&de->SerialClosedEvent, NotificationEvent, TRUE);
  KeInitializeSpinLock(&de->SpinLock);
  KeInitializeEvent(&de->ReaderLock, SynchronizationEvent, TRUE);
  KeInitializeEvent(&de->GateDrainedEvent, NotificationEvent, TRUE);

  sc = &de->SmartcardExtension;
  re = (READER_EXTENSION*)ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), VXR_POOL_TAG);
  if (re == NULL || de->CloseWorkItem == NULL) {
    if (re) ExFreePool(re);
    if (de->CloseWorkItem) IoFreeWorkItem(de->CloseWorkItem);
    IoDeleteDevice(*DeviceObject);
    UnitInUse[unit] = 0;
    *DeviceObject = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  sc->ReaderExtension = re;
  RtlZeroMemory(re, sizeof(READER_EXTENSION));
  InitializeSlotTimers(re, *DeviceObject, FALSE);
  KeInitializeSpinLock(&re->TrackingLock);

  sc->Version = SMCLIB_VERSION;
  sc->SmartcardRequest.BufferSize = VXR_BUFFER_SIZE;
  sc->SmartcardReply.BufferSize = VXR_BUFFER_SIZE;
  status = SmartcardInitialize(sc);
  if (status != STATUS_SUCCESS) {
    if (sc->OsData) SmartcardExit(sc);
    ExFreePool(re);
    sc->ReaderExtension = NULL;
    IoFreeWorkItem(de->CloseWorkItem);
    IoDeleteDevice(*DeviceObject);
    UnitInUse[unit] = 0;
    DbgPrint("[Vxr_CreateDevice] SmartcardInitialize FAIL : \n");
    *DeviceObject = NULL;
    return status;
  }
  DbgPrint("[Vxr_CreateDevice] SmartcardInitialize Success : \n");

  SetSlotAttributes(sc, *DeviceObject, unit);
  sc->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
  sc->ReaderCapabilities.DataRate.Default = CardDataRates[0];
  sc->ReaderCapabilities.DataRate.Max = CardDataRates[0];
  sc->ReaderCapabilities.DataRatesSupported.List = CardDataRates;
  sc->ReaderCapabilities.DataRatesSupported.Entries = 3;

  Vxr_SetCardSlotDefaults(re);

  DbgPrint("[Vxr_CreateDevice] leaving : \n");
  return STATUS_SUCCESS;
}

NTSTATUS Vxr_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PAGED_CODE();
  PDEVICE_OBJECT device = NULL;
  PDEVICE_EXTENSION de;
  NTSTATUS status;

  DbgPrint("[Vxr_AddDevice] Entering : \n");
  do {
    status = Vxr_CreateDevice(DriverObject, &device);
    if (!NT_SUCCESS(status)) break;
    de = (PDEVICE_EXTENSION)device->DeviceExtension;

    de->SmartcardExtension.ReaderExtension->AttachedDeviceObject =
        IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (de->SmartcardExtension.ReaderExtension->AttachedDeviceObject == NULL) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }

    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &SmartCardReaderGuid, NULL, &de->ReaderInterfaceName);
    {
      NTSTATUS vendor =
          IoRegisterDeviceInterface(PhysicalDeviceObject, &VendorReaderGuid, NULL, &de->VendorInterfaceName);
      if (NT_SUCCESS(status)) status = vendor;
    }
    if (!NT_SUCCESS(status)) break;

    // Without its name the SAM access driver cannot reach this reader's SAM
    // slot, but its card slot works: the reader is added all the same, and
    // its start tries again.
    Vxr_CreateSamLink(de);

    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  } while (FALSE);

  if (!NT_SUCCESS(status)) Vxr_RemoveDevice(device);
  DbgPrint("[Vxr_AddDevice] Exit : \n");
  return status;
}

// Frees the SAM slot's records, if a start set them up. A request parked on
// the slot must not go with the record: it is ended with `Status`, since no
// card event happened.
static VOID ReleaseSamSlot(PDEVICE_EXTENSION de, NTSTATUS Status) {
  PSMARTCARD_EXTENSION sam = &de->SamExtension;
  if (sam->OsData) {
    Vxr_EndCardTracking(sam, Status);
    SmartcardExit(sam);
  }
  if (sam->ReaderExtension) {
    ExFreePool(sam->ReaderExtension);
    sam->ReaderExtension = NULL;
  }
}

NTSTATUS Vxr_InitializeSamSlot(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION card = &de->SmartcardExtension;
  PSMARTCARD_EXTENSION sam = &de->SamExtension;
  READER_EXTENSION* re;
  NTSTATUS status;

  // A start after a stop sets the slot up anew: the records of the earlier
  // start go first, exactly once.
  ReleaseSamSlot(de, STATUS_CANCELLED);
  RtlZeroMemory(sam, sizeof(SMARTCARD_EXTENSION));

  re = (READER_EXTENSION*)ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), VXR_POOL_TAG);
  if (re == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(re, sizeof(READER_EXTENSION));
  sam->ReaderExtension = re;
  InitializeSlotTimers(re, DeviceObject, TRUE);

  sam->Version = SMCLIB_VERSION;
  sam->SmartcardRequest.BufferSize = VXR_BUFFER_SIZE;
  sam->SmartcardReply.BufferSize = VXR_BUFFER_SIZE;
  status = SmartcardInitialize(sam);
  if (status != STATUS_SUCCESS) {
    if (sam->OsData) SmartcardExit(sam);
    ExFreePool(re);
    sam->ReaderExtension = NULL;
    return status;
  }

  SetSlotAttributes(sam, DeviceObject, card->VendorAttr.UnitNo);
  sam->ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
  sam->ReaderCapabilities.DataRate.Default = SamDataRates[0];
  sam->ReaderCapabilities.DataRate.Max = SamDataRates[0];
  sam->ReaderCapabilities.DataRatesSupported.List = SamDataRates;
  sam->ReaderCapabilities.DataRatesSupported.Entries = card->ReaderCapabilities.DataRatesSupported.Entries;

  re->AttachedDeviceObject = card->ReaderExtension->AttachedDeviceObject;
  re->CardTypeByte = card->ReaderExtension->CardTypeByte;
  re->LeFixup = card->ReaderExtension->LeFixup;
  RtlCopyMemory(re->ReaderId, card->ReaderExtension->ReaderId, sizeof(re->ReaderId));

  card->ReaderExtension->Slot = 0;
  re->Slot = 1;
  return STATUS_SUCCESS;
}

VOID Vxr_RemoveDevice(PDEVICE_OBJECT DeviceObject) {
  PAGED_CODE();
  PDEVICE_EXTENSION de;
  PSMARTCARD_EXTENSION card;
  KIRQL irql;

  if (DeviceObject == NULL) return;
  de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  card = &de->SmartcardExtension;

  // Requests held at the closed gate leave now, with STATUS_DEVICE_REMOVED,
  // and new ones are turned away at it; those already inside the gate may
  // not have taken their slot's remove lock yet (a request forwarded by the
  // SAM access driver, which keeps the device referenced, can enter up to
  // the very end): removal waits until every one of them has left, before
  // anything they could touch is freed.
  Vxr_OpenGate(de, TRUE);
  KeAcquireSpinLock(&de->SpinLock, &irql);
#if !VX7_MUTANT_SAM_REMOVAL
  while (de->GateWaiters > 0 || de->IoCount > 0) {
#else  // the broken build of the explorer's test waits for no request inside
  while (de->GateWaiters > 0) {
#endif
    KeClearEvent(&de->GateDrainedEvent);
    KeReleaseSpinLock(&de->SpinLock, irql);
    KeWaitForSingleObject(&de->GateDrainedEvent, Executive, KernelMode, FALSE, NULL);
    KeAcquireSpinLock(&de->SpinLock, &irql);
  }
  KeReleaseSpinLock(&de->SpinLock, irql);

  if (card->OsData) SmartcardReleaseRemoveLockAndWait(card);
    // A request of the SAM slot (forwarded by the SAM access driver) holds
    // that slot's remove lock and talks to the reader through both slots'
    // records: removal waits for it too. The acquisition taken here is the
    // one the wait gives back.
#if !VX7_MUTANT_SAM_REMOVAL  // the broken build of the explorer's test does not wait
  if (de->SamExtension.OsData && NT_SUCCESS(SmartcardAcquireRemoveLock(&de->SamExtension)))
    SmartcardReleaseRemoveLockAndWait(&de->SamExtension);
#endif
  if (de->SamLinkCreated) {
    UNICODE_STRING link;
    WCHAR buffer[16];
    SamLinkName(&link, buffer, de->DeviceIndex);
    IoDeleteSymbolicLink(&link);
    de->SamLinkCreated = FALSE;
  }
  UnitInUse[de->DeviceIndex] = 0;
  if (card->ReaderExtension) VxrStopDevice(DeviceObject);
  if (card->ReaderExtension && card->ReaderExtension->AttachedDeviceObject)
    IoDetachDevice(card->ReaderExtension->AttachedDeviceObject);
  if (de->ReaderInterfaceName.Buffer) RtlFreeUnicodeString(&de->ReaderInterfaceName);
  if (de->VendorInterfaceName.Buffer) RtlFreeUnicodeString(&de->VendorInterfaceName);

  if (card->OsData) {
    Vxr_CompleteCardTracking(card);
    SmartcardExit(card);
  }
  if (card->ReaderExtension) {
    ExFreePool(card->ReaderExtension);
    card->ReaderExtension = NULL;
  }
  ReleaseSamSlot(de, STATUS_DEVICE_REMOVED);

  if (de->CloseIrp) IoFreeIrp(de->CloseIrp);
  if (de->CloseWorkItem) IoFreeWorkItem(de->CloseWorkItem);
  IoDeleteDevice(DeviceObject);
}
