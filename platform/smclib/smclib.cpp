// The smart card driver library: per-slot records, the remove lock, the
// standard smart card I/O controls and the card capabilities.
#include <algorithm>
#include <map>
#include <mutex>

#include "internal.h"
#include "vk/atr_analysis.h"
#include "vk/faults.h"
#include "vk/system.h"

using namespace vk::smclib;

namespace {

// Packs four characters into a ULONG with the first character in the lowest byte.
constexpr ULONG Tag(const char (&t)[5]) {
  return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 | ULONG(UCHAR(t[3])) << 24;
}
constexpr ULONG kTagOsData = Tag("SmcO");
constexpr ULONG kTagBuffer = Tag("SmcB");
constexpr ULONG kTagCommand = Tag("SmcC");

// The default is used when the driver leaves a buffer size at 0. Sizes below kMinBufferSize (264)
// or above 64 KiB are refused in SmartcardInitialize.
constexpr ULONG kDefaultBufferSize = 1048;
constexpr ULONG kMinBufferSize = 5 + 3 + 254 + 2;  // the reader's header and one T=1 block
constexpr ULONG kMaxBufferSize = 0x10000;
constexpr ULONG kBounceSize = 256;  // an 8-bit length of answer-to-reset always fits
// Bounds a transmit input at the header plus 64 KiB of data plus 64 bytes. Longer inputs are
// refused before anything is allocated.
constexpr ULONG kMaxTransmitInput = kPciLength + 0x10000 + 64;

// Every initialised slot of each system, so that the library's cancel
// routine finds the slot of a parked request. The library outlives systems
// (the explorer runs many one after another in a process; the IFD handler
// runs one a reader): a system torn down with slots still initialised
// leaves its list behind, never looked at again. Guarded by the system
// cancel spin lock; the map by its own mutex (systems sharing the process
// may add theirs).
std::mutex g_slotsMutex;
std::map<std::uint64_t, LIST_ENTRY> g_slotLists;

// Creates an empty circular list, with the head pointing to itself, on the first use by a system.
// std::map nodes never move, so the returned reference stays valid after the mutex is released.
// The mutex covers only the map; walking or changing the list itself needs the cancel spin lock.
LIST_ENTRY& Slots() {
  std::lock_guard<std::mutex> lock(g_slotsMutex);
  auto [it, fresh] = g_slotLists.try_emplace(vk::System::Current()->Generation());
  if (fresh) it->second.Flink = it->second.Blink = &it->second;
  return it->second;
}

PSMARTCARD_EXTENSION SlotOfNotification(PIRP irp) {
  LIST_ENTRY& slots = Slots();
  for (PLIST_ENTRY e = slots.Flink; e != &slots; e = e->Flink) {
    // Recovers the slot record from its embedded Link by subtracting the field's offset. The match
    // is read without the slot's spin lock, and CancelNotification checks it again under that
    // lock.
    auto* os = reinterpret_cast<PSMARTCARD_OS_DATA>(reinterpret_cast<char*>(e) - offsetof(SMARTCARD_OS_DATA, Link));
    if (os->NotificationIrp == irp) return os->Extension;
  }
  return nullptr;
}

// Cancel routine of a parked IS_PRESENT / IS_ABSENT request until the reader
// driver's card tracking puts its own in place. Entered holding the cancel
// spin lock.
VOID CancelNotification(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock, already held, keeps the list still while it is walked. The slot lock is
  // taken inside it, the same order that TakeNotification and WaitForCard use.
  PSMARTCARD_EXTENSION ext = SlotOfNotification(irp);
  bool mine = false;
  if (ext) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
    if (ext->OsData->NotificationIrp == irp) {
      ext->OsData->NotificationIrp = nullptr;
      mine = true;
    }
    KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  }
  // The cancel spin lock is released before completion, so the request is completed with no lock
  // held.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (!mine) return;  // completed on another path meanwhile
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Takes the parked request out if it is still `irp` (any parked one when
// `irp` is null), with its cancel routine cleared. Caller completes it.
PIRP TakeNotification(PSMARTCARD_EXTENSION ext, PIRP irp) {
  KIRQL cancelIrql, irql;
  // With the cancel spin lock taken first, a running cancel routine finishes, clearing
  // NotificationIrp, before this looks. Once the routine is cleared here, a later cancel cannot
  // call it. The request is therefore completed by this path or by the cancel routine, not both.
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  PIRP taken = ext->OsData->NotificationIrp;
  if (taken && (!irp || taken == irp)) {
    ext->OsData->NotificationIrp = nullptr;
    IoSetCancelRoutine(taken, nullptr);
  } else {
    taken = nullptr;
  }
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  IoReleaseCancelSpinLock(cancelIrql);
  return taken;
}

ULONG ReadState(PSMARTCARD_EXTENSION ext) {
  KIRQL irql;
  // CurrentState is written under the same slot lock in SmartcardUpdateCardCapabilities.
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  ULONG state = ext->ReaderCapabilities.CurrentState;
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  return state;
}

NTSTATUS CallReader(PSMARTCARD_EXTENSION ext, ULONG function) {
  PRDF_ROUTINE routine = ext->ReaderFunction[function];
  // A reader that leaves the entry empty gets STATUS_NOT_SUPPORTED for the caller.
  if (!routine) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = routine(ext);
  if (status == STATUS_PENDING) {
    // Only card tracking may leave a request pending.
    DbgPrint("[SmartcardDeviceControl] reader function %lu returned STATUS_PENDING\n", (unsigned long)function);
    // SmartcardDeviceControl takes STATUS_PENDING to mean a parked request and would not complete
    // it, so a pending status from any function called here becomes a failure.
    status = STATUS_UNSUCCESSFUL;
  }
  return status;
}

// Copies what a reader function left in the bounce buffer to the caller.
NTSTATUS DeliverBounce(PSMARTCARD_EXTENSION ext, PUCHAR out, ULONG outLength, ULONG_PTR* information) {
  // The reader's count is capped at the bounce buffer's size. With nothing to copy, or no output
  // room at all, this succeeds and reports 0 bytes. A reply larger than a nonzero output buffer
  // fails with STATUS_BUFFER_TOO_SMALL rather than being cut.
  ULONG n = std::min(ext->OsData->Information, ext->OsData->BounceSize);
  if (n == 0 || outLength == 0) return STATUS_SUCCESS;
  if (n > outLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, ext->OsData->Bounce, n);
  *information = n;
  return STATUS_SUCCESS;
}

// ------------------------------------------------------------ attributes
struct AttrOut {
  // Writes a value into the caller's output buffer and sets the byte count. Each helper fails with
  // STATUS_BUFFER_TOO_SMALL when the value does not fit, leaving the count untouched.
  PUCHAR buffer;
  ULONG length;
  ULONG_PTR* information;
  NTSTATUS Bytes(const void* data, ULONG n) {
    if (n > length) return STATUS_BUFFER_TOO_SMALL;
    if (n) std::memcpy(buffer, data, n);
    *information = n;
    return STATUS_SUCCESS;
  }
  // Writes the ULONG's four bytes in machine order.
  NTSTATUS Ulong(ULONG v) { return Bytes(&v, sizeof v); }
  NTSTATUS Byte(UCHAR v) { return Bytes(&v, 1); }
  NTSTATUS String(const ATTR_STRING& s) {
    // The string is cut at MAXIMUM_ATTR_STRING_LENGTH, whatever its Length says.
    ULONG n = std::min<ULONG>(s.Length, MAXIMUM_ATTR_STRING_LENGTH);
    return Bytes(s.Buffer, n);
  }
};

LONG RemoveHolders(PSMARTCARD_EXTENSION ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->OsData->RemoveLock, &irql);
  // The count is read under the remove lock, which acquire and release also take.
  LONG n = ext->OsData->RemoveCount;
  KeReleaseSpinLock(&ext->OsData->RemoveLock, irql);
  return n;
}

NTSTATUS GetAttribute(PSMARTCARD_EXTENSION ext, ULONG id, AttrOut out) {
  const auto& rc = ext->ReaderCapabilities;
  const auto& cc = ext->CardCapabilities;
  // The state is read once, so every case below sees the same value.
  const ULONG state = ReadState(ext);
  switch (id) {
    case SCARD_ATTR_VENDOR_NAME: return out.String(ext->VendorAttr.VendorName);
    case SCARD_ATTR_VENDOR_IFD_TYPE: return out.String(ext->VendorAttr.IfdType);
    case SCARD_ATTR_VENDOR_IFD_VERSION: return out.Ulong(ext->VendorAttr.IfdVersion.Value);
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
      if (ext->VendorAttr.IfdSerialNo.Length == 0) return STATUS_NOT_SUPPORTED;
      return out.String(ext->VendorAttr.IfdSerialNo);
    case SCARD_ATTR_DEVICE_UNIT: return out.Ulong(ext->VendorAttr.UnitNo);
    // ReaderType goes in the upper 16 bits and Channel in the lower 16 bits.
    case SCARD_ATTR_CHANNEL_ID: return out.Ulong((rc.ReaderType & 0xFFFF) << 16 | (rc.Channel & 0xFFFF));
    case SCARD_ATTR_PROTOCOL_TYPES: return out.Ulong(rc.SupportedProtocols);
    case SCARD_ATTR_DEFAULT_CLK: return out.Ulong(rc.CLKFrequency.Default);
    case SCARD_ATTR_MAX_CLK: return out.Ulong(rc.CLKFrequency.Max);
    case SCARD_ATTR_DEFAULT_DATA_RATE: return out.Ulong(rc.DataRate.Default);
    case SCARD_ATTR_MAX_DATA_RATE: return out.Ulong(rc.DataRate.Max);
    case SCARD_ATTR_MAX_IFSD: return out.Ulong(rc.MaxIFSD);
    case SCARD_ATTR_POWER_MGMT_SUPPORT: return out.Ulong(rc.PowerMgmtSupport);
    case SCARD_ATTR_CHARACTERISTICS: return out.Ulong(rc.MechProperties);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: return out.Ulong(cc.Protocol.Selected);
    case SCARD_ATTR_CURRENT_CLK:
      // The clock from PtsData is used only once the state is negotiable or later and a clock has
      // been recorded. Otherwise the reader's default is reported.
      return out.Ulong(state >= SCARD_NEGOTIABLE && cc.PtsData.CLKFrequency ? cc.PtsData.CLKFrequency
                                                                            : rc.CLKFrequency.Default);
    case SCARD_ATTR_CURRENT_F: return out.Ulong(FValue(cc.Fl));
    case SCARD_ATTR_CURRENT_D: return out.Ulong(DValue(cc.Dl));
    case SCARD_ATTR_CURRENT_N: return out.Ulong(cc.N);
    case SCARD_ATTR_CURRENT_W: return out.Ulong(cc.T0.WI);
    // The T=1 exchange's own IFSC wins when it is set. IFSD falls back to 32, the value
    // SmartcardUpdateCardCapabilities also starts it at.
    case SCARD_ATTR_CURRENT_IFSC: return out.Ulong(ext->T1.IFSC ? ext->T1.IFSC : cc.T1.IFSC);
    case SCARD_ATTR_CURRENT_IFSD: return out.Ulong(ext->T1.IFSD ? ext->T1.IFSD : 32);
    case SCARD_ATTR_CURRENT_BWT: return out.Ulong(cc.T1.BWT);
    case SCARD_ATTR_CURRENT_CWT: return out.Ulong(cc.T1.CWT);
    case SCARD_ATTR_CURRENT_EBC_ENCODING: return out.Ulong(cc.T1.EDC);
    case SCARD_ATTR_ATR_STRING:
      // A state at or below SCARD_SWALLOWED, or an empty answer-to-reset, answers STATUS_NO_MEDIA
      // instead of stale bytes.
      if (state <= SCARD_SWALLOWED || cc.ATR.Length == 0) return STATUS_NO_MEDIA;
      return out.Bytes(cc.ATR.Buffer, std::min<ULONG>(cc.ATR.Length, MAXIMUM_ATR_LENGTH));
    case SCARD_ATTR_ICC_TYPE_PER_ATR:
      if (state <= SCARD_SWALLOWED || cc.ATR.Length == 0) return STATUS_NO_MEDIA;
      return out.Byte(1);          // ISO/IEC 7816 asynchronous card
    case SCARD_ATTR_ICC_PRESENCE:  // 0 absent, 1 present, 2 present and swallowed
      // Relies on the order of the state values: absent or lower gives 0, exactly present gives 1,
      // and anything higher gives 2.
      return out.Byte(state <= SCARD_ABSENT ? 0 : state == SCARD_PRESENT ? 1 : 2);
    case SCARD_ATTR_ICC_INTERFACE_STATUS:  // contacts active
      return out.Byte(state >= SCARD_POWERED ? 1 : 0);
    case SCARD_ATTR_CURRENT_IO_STATE:  // no exchange runs while a request holds the slot
      return out.Byte(0);
    case SCARD_ATTR_DEVICE_IN_USE:  // an open handle besides the request itself
      // RemoveHolders counts current remove lock acquisitions.
      return out.Ulong(RemoveHolders(ext) > 1 ? 1 : 0);
    default: return STATUS_NOT_SUPPORTED;
  }
}

// ------------------------------------------------------------ requests
NTSTATUS Power(PSMARTCARD_EXTENSION ext, PUCHAR buffer, ULONG inLength, ULONG outLength, ULONG_PTR* information) {
  if (inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG action;
  std::memcpy(&action, buffer, sizeof action);
  // Only these three actions reach the reader; any other value is refused.
  if (action != SCARD_POWER_DOWN && action != SCARD_COLD_RESET && action != SCARD_WARM_RESET)
    return STATUS_INVALID_PARAMETER;
  // An absent card is refused before the reader is asked.
  if (ReadState(ext) == SCARD_ABSENT) return STATUS_NO_MEDIA;
  ext->MinorIoControlCode = action;
  // The reply goes to the bounce buffer rather than the system buffer that holds the input.
  // DeliverBounce copies it to the caller afterwards.
  ext->IoRequest.ReplyBuffer = ext->OsData->Bounce;
  ext->IoRequest.ReplyBufferLength = ext->OsData->BounceSize;
  NTSTATUS status = CallReader(ext, RDF_CARD_POWER);
  // A failed call, or a power-down, returns the reader's status with no data copied.
  if (!NT_SUCCESS(status) || action == SCARD_POWER_DOWN) return status;
  NTSTATUS copied = DeliverBounce(ext, buffer, outLength, information);
  // A failed copy replaces the reader's success, so the caller learns that the reply did not fit.
  return NT_SUCCESS(copied) ? status : copied;
}

NTSTATUS SetProtocol(PSMARTCARD_EXTENSION ext, PUCHAR buffer, ULONG inLength, ULONG outLength, ULONG_PTR* information) {
  if (inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  // Output room for a ULONG is demanded before the reader is asked.
  if (outLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG mask;
  std::memcpy(&mask, buffer, sizeof mask);
  // The default bit is stripped, so a request of OPTIMAL with it set still matches below.
  mask &= ~ULONG(SCARD_PROTOCOL_DEFAULT);
  const ULONG state = ReadState(ext);
  if (state == SCARD_ABSENT) return STATUS_NO_MEDIA;
  // Only negotiable or specific states, and any above, accept a selection.
  if (state < SCARD_NEGOTIABLE) return STATUS_INVALID_DEVICE_STATE;
  // OPTIMAL stands for every protocol the card supports.
  if (mask == SCARD_PROTOCOL_OPTIMAL) mask = ext->CardCapabilities.Protocol.Supported;
  if ((mask & ext->ReaderCapabilities.SupportedProtocols) == 0) return STATUS_INVALID_DEVICE_STATE;
  // A protocol chosen since the card's last reset holds until the next one:
  // no card takes another without a new answer-to-reset, so a change is
  // refused and a selection that allows the one in force keeps it.
  const ULONG selected = ext->CardCapabilities.Protocol.Selected;
  // If T=1 is in force in specific state and the caller asks for T0|T1, mask becomes T1 and
  // t1Continues holds, so the T=1 state is kept. Asking for T0 alone is refused.
  const bool chosen = state == SCARD_SPECIFIC && (selected == SCARD_PROTOCOL_T0 || selected == SCARD_PROTOCOL_T1);
  if (chosen) {
    if ((mask & selected) == 0) return STATUS_INVALID_DEVICE_STATE;
    mask = selected;
  }
  // T=1 selected again with no reset in between: the card's block sequence
  // goes on, and so does ours.
  const bool t1Continues = chosen && selected == SCARD_PROTOCOL_T1;
  ext->MinorIoControlCode = mask;
  ext->IoRequest.ReplyBuffer = ext->OsData->Bounce;
  ext->IoRequest.ReplyBufferLength = ext->OsData->BounceSize;
  NTSTATUS status = CallReader(ext, RDF_SET_PROTOCOL);
  if (!NT_SUCCESS(status)) return status;
  // Selected is read after the reader call because the reader records the protocol it set.
  if (ext->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T1 && !t1Continues) {
    // A newly selected T=1 starts from the beginning: IFS request, N(S) = 0.
    // Blocks that went to the card since its answer-to-reset (a selection
    // that failed after T=1 had run) left its sequence somewhere else: both
    // ends then start in step through a resynchronisation.
    ext->T1.State = ext->T1.Exchanged ? T1_RESTART : T1_INIT;
    ext->T1.SSN = ext->T1.RSN = 0;
  }
  NTSTATUS copied = DeliverBounce(ext, buffer, outLength, information);
  return NT_SUCCESS(copied) ? status : copied;
}

NTSTATUS Transmit(PSMARTCARD_EXTENSION ext, PUCHAR buffer, ULONG inLength, ULONG outLength) {
  if (inLength < kPciLength) return STATUS_INVALID_PARAMETER;
  if (inLength > kMaxTransmitInput) return STATUS_INVALID_BUFFER_SIZE;
  SCARD_IO_REQUEST header;
  std::memcpy(&header, buffer, sizeof header);
  // cbPciLength must lie between the header size and the whole input, so the data after the header
  // stays inside the buffer.
  if (header.cbPciLength < kPciLength || header.cbPciLength > inLength) return STATUS_INVALID_PARAMETER;
  if (ReadState(ext) == SCARD_ABSENT) return STATUS_NO_MEDIA;
  const ULONG selected = ext->CardCapabilities.Protocol.Selected;
  // Transmitting needs a selected protocol, and the header must name exactly that protocol.
  if (selected == SCARD_PROTOCOL_UNDEFINED || header.dwProtocol != selected) return STATUS_INVALID_DEVICE_STATE;
  if (outLength < kPciLength) return STATUS_BUFFER_TOO_SMALL;

  // The command is kept apart from the system buffer, which the response
  // overwrites while a T=1 exchange may still need to send the command again.
  auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, inLength, kTagCommand));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, buffer, inLength);
  ext->IoRequest.RequestBuffer = copy;
  ext->IoRequest.RequestBufferLength = inLength;
  if (selected == SCARD_PROTOCOL_T1 && ext->T1.State != T1_INIT && ext->T1.State != T1_START)
    ext->T1.State = T1_RESTART;  // an earlier exchange broke off: the card's sequence is unknown
  NTSTATUS status = CallReader(ext, RDF_TRANSMIT);
  // The copy is freed as soon as the reader returns. RequestBuffer points back to the system
  // buffer until SmartcardDeviceControl clears it. The byte count comes from os->Information,
  // which the reader sets.
  ExFreePoolWithTag(copy, kTagCommand);
  ext->IoRequest.RequestBuffer = buffer;
  return status;
}

// IS_PRESENT / IS_ABSENT: answered at once when the state says so, otherwise
// parked for card tracking. Returns STATUS_PENDING when the request is parked
// (and then no longer ours to complete).
NTSTATUS WaitForCard(PSMARTCARD_EXTENSION ext, PIRP irp, bool present) {
  // Without a tracking function, a parked request could never be answered, so both requests fail
  // at once.
  if (!ext->ReaderFunction[RDF_CARD_TRACKING]) return STATUS_NOT_SUPPORTED;
  KIRQL cancelIrql, irql;
  // Cancel lock first, then slot lock, as in CancelNotification. The state check, busy check,
  // Cancel flag check and setting of the cancel routine all happen while no cancel can run.
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  const ULONG state = ext->ReaderCapabilities.CurrentState;
  NTSTATUS status;
  // IS_PRESENT is satisfied by any state above absent. IS_ABSENT is satisfied only by exactly
  // absent.
  if (present ? state > SCARD_ABSENT : state == SCARD_ABSENT) {
    status = STATUS_SUCCESS;
  } else if (ext->OsData->NotificationIrp) {
    // Only one request is parked per slot; a second one fails with STATUS_DEVICE_BUSY.
    status = STATUS_DEVICE_BUSY;
  } else if (irp->Cancel) {
    // Checked before the cancel routine is set, so a request cancelled before parking never gets
    // the routine and fails here instead.
    status = STATUS_CANCELLED;
  } else {
    IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_PENDING;
    ext->OsData->NotificationIrp = irp;
    IoSetCancelRoutine(irp, CancelNotification);
    status = STATUS_PENDING;
  }
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  IoReleaseCancelSpinLock(cancelIrql);
  if (status != STATUS_PENDING) return status;

  // Card tracking is called with no lock held. When it returns STATUS_PENDING, the parked request
  // stays for the reader or the cancel routine to complete.
  NTSTATUS tracking = ext->ReaderFunction[RDF_CARD_TRACKING](ext);
  if (tracking != STATUS_PENDING) {
    // The reader does not track: complete the request here if it is still parked.
    PIRP taken = TakeNotification(ext, irp);
    if (taken) {
      taken->IoStatus.Status = tracking;
      taken->IoStatus.Information = 0;
      IoCompleteRequest(taken, IO_NO_INCREMENT);
    }
  }
  // Once parked, the request is returned as pending on every path, because it may already be
  // completed by then.
  return STATUS_PENDING;
}

}  // namespace

// ------------------------------------------------------------ records
extern "C" NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION ext) {
  if (!ext) return STATUS_INVALID_PARAMETER;
  if (ext->Version < SMCLIB_VERSION) {
    DbgPrint("[SmartcardInitialize] version %lX is older than %X\n", (unsigned long)ext->Version, SMCLIB_VERSION);
    return STATUS_REVISION_MISMATCH;
  }
  // A non-null OsData counts as already initialised, so a record must start with it null.
  if (ext->OsData) return STATUS_INVALID_DEVICE_STATE;  // already initialised
  if (vk::InjectFault(vk::FaultSite::SmartcardInitialize)) return STATUS_INSUFFICIENT_RESOURCES;
  // A size of 0 takes the default of 1048. Either size outside 264 to 0x10000 is refused.
  ULONG requestSize = ext->SmartcardRequest.BufferSize ? ext->SmartcardRequest.BufferSize : kDefaultBufferSize;
  ULONG replySize = ext->SmartcardReply.BufferSize ? ext->SmartcardReply.BufferSize : kDefaultBufferSize;
  if (requestSize < kMinBufferSize || replySize < kMinBufferSize || requestSize > kMaxBufferSize ||
      replySize > kMaxBufferSize)
    return STATUS_INVALID_PARAMETER;

  auto* os =
      static_cast<PSMARTCARD_OS_DATA>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMARTCARD_OS_DATA), kTagOsData));
  auto* request = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, requestSize, kTagBuffer));
  auto* reply = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, replySize, kTagBuffer));
  auto* bounce = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBounceSize, kTagBuffer));
  // Either all four blocks are kept or every one obtained is freed.
  if (!os || !request || !reply || !bounce) {
    if (os) ExFreePoolWithTag(os, kTagOsData);
    if (request) ExFreePoolWithTag(request, kTagBuffer);
    if (reply) ExFreePoolWithTag(reply, kTagBuffer);
    if (bounce) ExFreePoolWithTag(bounce, kTagBuffer);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(os, 0, sizeof *os);
  std::memset(request, 0, requestSize);
  std::memset(reply, 0, replySize);
  std::memset(bounce, 0, kBounceSize);
  KeInitializeSpinLock(&os->SpinLock);
  KeInitializeSpinLock(&os->RemoveLock);
  // CallLock is a synchronisation event created signalled, so each wait in SmartcardDeviceControl
  // lets one request in and its KeSetEvent lets the next one in. RemoveEvent starts unsignalled
  // and is set by the last release after removal begins.
  KeInitializeEvent(&os->CallLock, SynchronizationEvent, TRUE);
  KeInitializeEvent(&os->RemoveEvent, NotificationEvent, FALSE);
  os->Bounce = bounce;
  os->BounceSize = kBounceSize;
  os->Extension = ext;
  os->ReplyStart = reply;
  os->ReplyAllocated = replySize;

  ext->SmartcardRequest.Buffer = request;
  ext->SmartcardRequest.BufferSize = requestSize;
  ext->SmartcardRequest.BufferLength = 0;
  ext->SmartcardReply.Buffer = reply;
  ext->SmartcardReply.BufferSize = replySize;
  ext->SmartcardReply.BufferLength = 0;
  // Clears the T=1 state and sets it to T1_INIT, so the first T=1 selection starts fresh.
  std::memset(&ext->T1, 0, sizeof ext->T1);
  ext->T1.State = T1_INIT;
  ext->OsData = os;

  LIST_ENTRY& slots = Slots();
  KIRQL irql;
  // Inserted at the head under the cancel spin lock, the lock CancelNotification holds while
  // walking the list.
  IoAcquireCancelSpinLock(&irql);
  os->Link.Flink = slots.Flink;
  os->Link.Blink = &slots;
  slots.Flink->Blink = &os->Link;
  slots.Flink = &os->Link;
  IoReleaseCancelSpinLock(irql);
  return STATUS_SUCCESS;
}

extern "C" VOID SmartcardExit(PSMARTCARD_EXTENSION ext) {
  if (!ext || !ext->OsData) return;
  PSMARTCARD_OS_DATA os = ext->OsData;
  if (vk::RecordInUse(ext))
    vk::ReportRule(vk::Rule::LibraryRecordExitedWhileInUse,
                   "SmartcardExit on a library record while a request is inside it");
  // A parked IS_PRESENT or IS_ABSENT request is taken out and cancelled while the slot is still
  // listed and its memory still allocated.
  if (PIRP parked = TakeNotification(ext, nullptr)) {
    parked->IoStatus.Status = STATUS_CANCELLED;
    parked->IoStatus.Information = 0;
    IoCompleteRequest(parked, IO_NO_INCREMENT);
  }
  // Outstanding acquisitions are only reported; teardown goes on.
  if (os->RemoveCount != 0)
    DbgPrint("[SmartcardExit] %ld remove lock acquisitions were never released\n", (long)os->RemoveCount);

  KIRQL irql;
  // Unlinked under the cancel spin lock, so a cancel routine walking the list cannot reach the
  // record once it is freed.
  IoAcquireCancelSpinLock(&irql);
  os->Link.Blink->Flink = os->Link.Flink;
  os->Link.Flink->Blink = os->Link.Blink;
  IoReleaseCancelSpinLock(irql);

  if (ext->SmartcardRequest.Buffer) ExFreePoolWithTag(ext->SmartcardRequest.Buffer, kTagBuffer);
  if (ext->SmartcardReply.Buffer) ExFreePoolWithTag(ext->SmartcardReply.Buffer, kTagBuffer);
  ExFreePoolWithTag(os->Bounce, kTagBuffer);
  ExFreePoolWithTag(os, kTagOsData);
  // With OsData cleared, a second SmartcardExit returns at the top, and SmartcardDeviceControl and
  // the remove lock calls treat the record as removed.
  ext->SmartcardRequest.Buffer = nullptr;
  ext->SmartcardRequest.BufferLength = 0;
  ext->SmartcardReply.Buffer = nullptr;
  ext->SmartcardReply.BufferLength = 0;
  ext->OsData = nullptr;
}

// ------------------------------------------------------------ remove lock
extern "C" NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION ext) {
  // An uninitialised or exited record counts as removed.
  if (!ext || !ext->OsData) return STATUS_DEVICE_REMOVED;
  PSMARTCARD_OS_DATA os = ext->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->RemoveLock, &irql);
  NTSTATUS status = STATUS_SUCCESS;
  // Once Removing is set, every new acquisition fails, so the count can only fall.
  if (os->Removing) status = STATUS_DELETE_PENDING;
  else ++os->RemoveCount;
  KeReleaseSpinLock(&os->RemoveLock, irql);
  return status;
}

extern "C" VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION ext) {
  if (!ext || !ext->OsData) return;
  PSMARTCARD_OS_DATA os = ext->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->RemoveLock, &irql);
  bool unbalanced = os->RemoveCount == 0;
  bool last = false;
  // Only the release that brings the count to 0 after removal began sets the event. Earlier
  // releases just count down.
  if (!unbalanced) last = --os->RemoveCount == 0 && os->Removing;
  KeReleaseSpinLock(&os->RemoveLock, irql);
  // A release with a count of 0 leaves the count at 0 and only prints.
  if (unbalanced) DbgPrint("[SmartcardReleaseRemoveLock] released without an acquisition\n");
  if (last) KeSetEvent(&os->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

// The caller's own acquisition (if it holds one) is released; later
// acquisitions fail; returns when every other holder has released.
extern "C" VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION ext) {
  if (!ext || !ext->OsData) return;
  PSMARTCARD_OS_DATA os = ext->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->RemoveLock, &irql);
  // Set under the same lock as the count, so an acquisition either counted before this point or
  // fails after it.
  os->Removing = TRUE;
  if (os->RemoveCount > 0) --os->RemoveCount;
  // With no other holder, this returns at once. Otherwise the release that takes the count to 0
  // sets RemoveEvent.
  bool wait = os->RemoveCount > 0;
  KeReleaseSpinLock(&os->RemoveLock, irql);
  if (wait) KeWaitForSingleObject(&os->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

// ------------------------------------------------------------ card capabilities
extern "C" NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION ext) {
  if (!ext) return STATUS_INVALID_PARAMETER;
  SCARD_CARD_CAPABILITIES& cc = ext->CardCapabilities;
  const auto& rc = ext->ReaderCapabilities;
  AtrReader reader;
  reader.clockKhz = rc.CLKFrequency.Default;
  reader.maxClockKhz = rc.CLKFrequency.Max;
  reader.maxDataRate = rc.DataRate.Max;
  // The supported-rate list is used only when both its pointer and its entry count are nonzero.
  if (rc.DataRatesSupported.List && rc.DataRatesSupported.Entries)
    reader.dataRates = std::span<const std::uint32_t>(rc.DataRatesSupported.List, rc.DataRatesSupported.Entries);
  const ULONG atrLength = std::min<ULONG>(cc.ATR.Length, MAXIMUM_ATR_LENGTH);
  // Analysed before cc is cleared, since the analysis reads the answer-to-reset stored in cc.
  AtrAnalysis a = AnalyzeAtr(std::span<const std::uint8_t>(cc.ATR.Buffer, atrLength), reader);

  // Everything but the answer-to-reset and the protocol in force is derived anew.
  const ULONG selected = cc.Protocol.Selected;
  UCHAR atr[MAXIMUM_ATR_LENGTH];
  // The whole answer-to-reset buffer is saved because the memset below clears all of cc.
  std::memcpy(atr, cc.ATR.Buffer, sizeof atr);
  const UCHAR length = cc.ATR.Length;
  std::memset(&cc, 0, sizeof cc);
  std::memcpy(cc.ATR.Buffer, atr, sizeof atr);
  cc.ATR.Length = length;
  cc.Protocol.Selected = selected;
  // The T=1 state is reset on every call, whether the answer-to-reset is accepted or not.
  std::memset(&ext->T1, 0, sizeof ext->T1);
  ext->T1.State = T1_INIT;
  // On refusal, cc stays cleared apart from the answer-to-reset and the selected protocol, and
  // CurrentState is not changed.
  if (!a.valid) {
    DbgPrint("[SmartcardUpdateCardCapabilities] answer-to-reset refused: %s\n", a.error);
    return STATUS_UNRECOGNIZED_MEDIA;
  }

  cc.InversConvention = a.inverse;
  cc.HistoricalChars.Length = a.historicalLength;
  std::memcpy(cc.HistoricalChars.Buffer, a.historical, a.historicalLength);
  cc.AtrFi = a.fi;
  cc.AtrDi = a.di;
  cc.AtrFmax = a.fmaxKhz;
  // In force until a PTS: the default, or TA1 in the specific mode.
  cc.Fl = a.specific ? a.ptsFl : 1;
  cc.Dl = a.specific ? a.ptsDl : 1;
  cc.II = a.ii;
  cc.P = a.pi1;
  cc.N = a.n;
  cc.GT = a.gtUs;
  cc.etu = a.etuUs;
  cc.Protocol.Supported = a.protocols;
  cc.T0.WI = a.wi;
  cc.T0.WT = a.wtUs;
  cc.T1.IFSC = a.ifsc;
  cc.T1.CWI = a.cwi;
  cc.T1.BWI = a.bwi;
  cc.T1.EDC = a.edc;
  cc.T1.CWT = a.cwtUs;
  cc.T1.BWT = a.bwtUs;
  cc.T1.BGT = 22 * a.etuUs;  // block guard time: 22 etu
  cc.PtsData.Type = PTS_TYPE_OPTIMAL;
  cc.PtsData.Fl = a.ptsFl;
  cc.PtsData.Dl = a.ptsDl;
  cc.PtsData.CLKFrequency = a.clockKhz;
  cc.PtsData.DataRate = a.ptsRate;
  cc.SpecificMode = a.specific;
  cc.SpecificProtocol = a.specificProtocol;
  // The T=1 exchange takes its IFSC from the answer-to-reset, and its IFSD starts at 32.
  ext->T1.IFSC = a.ifsc;
  ext->T1.IFSD = 32;

  // Without OsData there is no slot spin lock yet, so the state is written directly.
  if (ext->OsData) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
    ext->ReaderCapabilities.CurrentState = a.state;
    KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  } else {
    ext->ReaderCapabilities.CurrentState = a.state;
  }
  return STATUS_SUCCESS;
}

// ------------------------------------------------------------ device control
extern "C" NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION ext, PIRP irp) {
  if (!ext || !irp) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  // Zeroed first, so every early failure reports 0 bytes.
  irp->IoStatus.Information = 0;

  NTSTATUS status;
  if (!ext->OsData) {
    status = STATUS_DEVICE_REMOVED;
  } else if ((inLength || outLength) && !buffer) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    PSMARTCARD_OS_DATA os = ext->OsData;
    // Waits until the previous request on this slot has set CallLock, so one request at a time
    // runs inside the record.
    KeWaitForSingleObject(&os->CallLock, Executive, KernelMode, FALSE, nullptr);
    // The request is inside this record, and the driver's record behind it,
    // until it leaves below.
    PVOID readerRecord = ext->ReaderExtension;
    vk::NoteRecordInUse(ext, "a smart card library record");
    vk::NoteRecordInUse(readerRecord, "the driver's record of a smart card library record");
    os->CurrentIrp = irp;
    os->Information = 0;
    ext->MajorIoControlCode = code;
    ext->MinorIoControlCode = 0;
    ext->IoRequest.RequestBuffer = buffer;
    ext->IoRequest.RequestBufferLength = inLength;
    ext->IoRequest.ReplyBuffer = buffer;
    ext->IoRequest.ReplyBufferLength = outLength;
    // Reader functions report their byte count through os->Information by way of this pointer. The
    // library's own handlers use the local information.
    ext->IoRequest.Information = &os->Information;
    ext->SmartcardRequest.BufferLength = 0;
    ext->SmartcardReply.BufferLength = 0;
    ULONG_PTR information = 0;
    bool fromReader = false;  // the count comes from IoRequest.Information

    // Each case leaves a status. Cases that reach the reader also set fromReader, so the count is
    // taken from os->Information afterwards.
    switch (code) {
      case IOCTL_SMARTCARD_POWER: status = Power(ext, buffer, inLength, outLength, &information); break;
      case IOCTL_SMARTCARD_SET_PROTOCOL: status = SetProtocol(ext, buffer, inLength, outLength, &information); break;
      case IOCTL_SMARTCARD_TRANSMIT:
        status = Transmit(ext, buffer, inLength, outLength);
        fromReader = true;
        break;
      case IOCTL_SMARTCARD_GET_ATTRIBUTE:
      case IOCTL_SMARTCARD_SET_ATTRIBUTE: {
        if (inLength < sizeof(ULONG)) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        ULONG id;
        std::memcpy(&id, buffer, sizeof id);
        // The reader's own attributes are its to read and write; of the
        // others, the library answers reads and takes no writes.
        if ((id >> 16) == SCARD_CLASS_VENDOR_DEFINED && ext->ReaderFunction[RDF_IOCTL_VENDOR]) {
          status = CallReader(ext, RDF_IOCTL_VENDOR);
          fromReader = true;
        } else if (code == IOCTL_SMARTCARD_GET_ATTRIBUTE) {
          status = GetAttribute(ext, id, AttrOut{buffer, outLength, &information});
        } else {
          status = STATUS_NOT_SUPPORTED;
        }
        break;
      }
      case IOCTL_SMARTCARD_CONFISCATE: status = CallReader(ext, RDF_CARD_CONFISCATE); break;
      case IOCTL_SMARTCARD_EJECT: status = CallReader(ext, RDF_CARD_EJECT); break;
      case IOCTL_SMARTCARD_SWALLOW: status = CallReader(ext, RDF_READER_SWALLOW); break;
      case IOCTL_SMARTCARD_GET_STATE:
        if (outLength < sizeof(ULONG)) {
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        // GET_STATE returns the state read under the slot lock.
        status = AttrOut{buffer, outLength, &information}.Ulong(ReadState(ext));
        break;
      case IOCTL_SMARTCARD_GET_LAST_ERROR:
        if (outLength < sizeof(ULONG)) {
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        status = AttrOut{buffer, outLength, &information}.Ulong(ext->LastError);
        // GET_LAST_ERROR clears the value after reading it. The check below keeps this request's
        // own failure from being recorded as the next last error.
        ext->LastError = 0;
        break;
      case IOCTL_SMARTCARD_IS_PRESENT:
      case IOCTL_SMARTCARD_IS_ABSENT: status = WaitForCard(ext, irp, code == IOCTL_SMARTCARD_IS_PRESENT); break;
      default:
        // Unknown codes go to the vendor function when there is one.
        status =
            ext->ReaderFunction[RDF_IOCTL_VENDOR] ? CallReader(ext, RDF_IOCTL_VENDOR) : STATUS_INVALID_DEVICE_REQUEST;
        fromReader = true;
        break;
    }

    if (fromReader) information = os->Information;
    // The count is capped at the output length, whatever the reader reported.
    if (information > outLength) information = outLength;
    // Every failing status is recorded as LastError, except STATUS_PENDING and failures of
    // GET_LAST_ERROR.
    if (!NT_SUCCESS(status) && code != IOCTL_SMARTCARD_GET_LAST_ERROR && status != STATUS_PENDING)
      ext->LastError = static_cast<ULONG>(status);
    // The request fields are cleared before CallLock is released, so the next request inherits
    // none of this one's buffers.
    os->CurrentIrp = nullptr;
    ext->IoRequest.RequestBuffer = nullptr;
    ext->IoRequest.ReplyBuffer = nullptr;
    ext->IoRequest.RequestBufferLength = 0;
    ext->IoRequest.ReplyBufferLength = 0;
    vk::NoteRecordDone(readerRecord);
    vk::NoteRecordDone(ext);
    KeSetEvent(&os->CallLock, IO_NO_INCREMENT, FALSE);
    // CallLock is already released, and the parked request is left untouched here for card
    // tracking or the cancel routine to complete.
    if (status == STATUS_PENDING) return STATUS_PENDING;  // parked: card tracking completes it
    // Both top bits set marks an error status, which reports 0 bytes. Success, informational and
    // warning statuses keep the count.
    irp->IoStatus.Information = (status & 0xC0000000u) == 0xC0000000u ? 0 : information;
  }
  // Early failures (no record, or a missing buffer) reach here directly with Information 0.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
