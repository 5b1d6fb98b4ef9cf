// A reader device object with its card slot's records, attached above a
// serial port, for tests of single driver layers before the whole driver
// exists. The far end is a scripted peer.
#pragma once

#include <cstring>

#include "reader/frame/vx7rd.h"
#include "support/testing.h"

namespace vkt {

// Each test gets a fresh device whose extension holds the card slot's records. SetUp builds them,
// InitSamSlot and Park add state on demand, and TearDown frees what SetUp and InitSamSlot
// allocated, so a test must leave those pointers in place for TearDown to release.
class ReaderOnPort : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // The port comes first because the peer is built around it and the device is later attached
    // above it.
    port = &sys().AddSerialPort(1);
    peer = std::make_unique<ScriptedPeer>(*port);
    driver = std::make_unique<TestDriver>(sys(), L"\\Driver\\ReaderUnderTest");
    sys().Run([&] {
      device = driver->CreateDevice(sizeof(DEVICE_EXTENSION));
      de = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
      KeInitializeSpinLock(&de->SpinLock);
      KeInitializeEvent(&de->ReadyEvent, NotificationEvent, FALSE);
      // The event starts signalled, so the port counts as closed until OpenPort clears it;
      // TearDown then calls Vxr_CloseSerialPort only for tests that really opened the port.
      KeInitializeEvent(&de->SerialClosedEvent, NotificationEvent, TRUE);
      de->CloseWorkItem = IoAllocateWorkItem(device);
      sc = &de->SmartcardExtension;
      re = static_cast<READER_EXTENSION*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), VXR_POOL_TAG));
      // The record is zero-filled first because Vxr_SetCardSlotDefaults writes only the serial
      // settings and power state, as the records test checks.
      std::memset(re, 0, sizeof *re);
      Vxr_SetCardSlotDefaults(re);
      KeInitializeSpinLock(&re->TrackingLock);
      sc->ReaderExtension = re;
      // 1048 bytes matches the size of the record's own receive and transmit buffers.
      sc->SmartcardRequest.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 1048, vk::PoolTag("Test")));
      sc->SmartcardRequest.BufferSize = 1048;
      sc->SmartcardReply.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 1048, vk::PoolTag("Test")));
      sc->SmartcardReply.BufferSize = 1048;
      // The device returned here is where OpenPort and Request send their requests, and TearDown
      // detaches from it.
      re->AttachedDeviceObject = IoAttachDeviceToDeviceStack(device, port->Device());
      // A synchronization event that starts signalled lets exactly one waiter through and resets
      // itself, so it works as a lock that is free at first.
      KeInitializeEvent(&de->ReaderLock, SynchronizationEvent, TRUE);
      KeInitializeTimer(&re->WriteTimer);
      KeInitializeTimer(&re->ReadTimer);
      KeInitializeDpc(&re->WriteTimerDpc, Vxr_WriteTimeoutDpc, device);
      KeInitializeDpc(&re->ReadTimerDpc, Vxr_ReadTimeoutDpc, device);
      cardOsData.DeviceObject = device;
      sc->OsData = &cardOsData;
    });
  }

  // Gives the device a SAM slot record on the same port.
  void InitSamSlot() {
    // Call this only after SetUp: the SAM record reuses the card slot's attached device, and
    // TearDown frees these buffers only when samRe is set.
    sam = &de->SamExtension;
    samRe = static_cast<READER_EXTENSION*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), VXR_POOL_TAG));
    std::memset(samRe, 0, sizeof *samRe);
    // Slot 1 tells this record apart from the card slot, whose defaults leave Slot at 0.
    samRe->Slot = 1;
    samRe->AttachedDeviceObject = re->AttachedDeviceObject;
    KeInitializeTimer(&samRe->WriteTimer);
    KeInitializeTimer(&samRe->ReadTimer);
    KeInitializeDpc(&samRe->WriteTimerDpc, Vxr_SamWriteTimeoutDpc, device);
    KeInitializeDpc(&samRe->ReadTimerDpc, Vxr_SamReadTimeoutDpc, device);
    sam->ReaderExtension = samRe;
    sam->SmartcardRequest.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 1048, vk::PoolTag("Test")));
    sam->SmartcardRequest.BufferSize = 1048;
    sam->SmartcardReply.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 1048, vk::PoolTag("Test")));
    sam->SmartcardReply.BufferSize = 1048;
    samOsData.DeviceObject = device;
    sam->OsData = &samOsData;
  }

  // Parks a request in a slot's record the way the library does.
  PIRP Park(SMARTCARD_OS_DATA& os, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    // The request is built with this event and status block, so completing it signals the event
    // and fills the block the test reads.
    KeInitializeEvent(event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_IS_ABSENT, device, nullptr, 0, nullptr, 0, FALSE, event, iosb);
    // Stepping to the first stack location makes the request look dispatched to the device. It is
    // stored without a cancel routine, so IoCancelIrp can only set its Cancel flag.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    os.NotificationIrp = irp;
    return irp;
  }

  void TearDown() override {
    sys().Run([&] {
      if (!KeReadStateEvent(&de->SerialClosedEvent)) Vxr_CloseSerialPort(device, nullptr);
      // Detach before freeing re, since re holds the attached device pointer.
      IoDetachDevice(re->AttachedDeviceObject);
      if (samRe) {
        ExFreePool(sam->SmartcardRequest.Buffer);
        ExFreePool(sam->SmartcardReply.Buffer);
        ExFreePool(samRe);
      }
      ExFreePool(sc->SmartcardRequest.Buffer);
      ExFreePool(sc->SmartcardReply.Buffer);
      ExFreePool(re);
      IoFreeWorkItem(de->CloseWorkItem);
      IoDeleteDevice(device);
    });
    peer.reset();
    SystemTest::TearDown();
  }

  // Opens the port as the start sequence does: an IRP_MJ_CREATE of our own.
  NTSTATUS OpenPort() {
    // One location more than the device needs gives the create a location of its own, made current
    // below, while the lower device keeps the rest.
    PIRP irp = IoAllocateIrp(CCHAR(device->StackSize + 1), FALSE);
    IO_STATUS_BLOCK iosb;
    irp->UserIosb = &iosb;
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
    NTSTATUS status = Vxr_CallLowerAndWait(re->AttachedDeviceObject, irp);
    IoFreeIrp(irp);
    if (NT_SUCCESS(status)) {
      de->CloseClaimed = 0;  // as the start sequence does once the port is open
      KeClearEvent(&de->SerialClosedEvent);
    }
    return status;
  }

  NTSTATUS Request(ULONG code, const void* input = nullptr, ULONG inputLength = 0, void* output = nullptr,
                   ULONG outputLength = 0) {
    // The code travels in the record rather than as an argument, so it is set before every
    // Vxr_SerialIo call.
    re->SerialIoControlCode = code;
    return Vxr_SerialIo(sc, static_cast<PUCHAR>(const_cast<void*>(input)), inputLength, static_cast<PUCHAR>(output),
                        outputLength);
  }

  vk::SerialPort* port = nullptr;
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<TestDriver> driver;
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_EXTENSION de = nullptr;
  PSMARTCARD_EXTENSION sc = nullptr;
  READER_EXTENSION* re = nullptr;
  PSMARTCARD_EXTENSION sam = nullptr;
  READER_EXTENSION* samRe = nullptr;
  // Value-initialized, so NotificationIrp starts null and a test sees only what Park or the driver
  // stored.
  SMARTCARD_OS_DATA cardOsData{};
  SMARTCARD_OS_DATA samOsData{};
};

}  // namespace vkt
