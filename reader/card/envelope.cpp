// The envelope around every reader callback that talks to the reader.
#include "reader/frame/vx7rd.h"

VOID Vxr_EnterCallback(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION card = Vxr_CardSlot(SmartcardExtension);
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)SmartcardExtension->OsData->DeviceObject->DeviceExtension;
  // The two slots share one serial line and one ReaderBusy: a callback of
  // the other slot waits here until this one has left.
  Vxr_AcquireReader(de);
  NT_ASSERTMSG("ReaderBusy only inside the callback envelope", !card->ReaderExtension->ReaderBusy);
  card->ReaderExtension->ReaderBusy = TRUE;
  card->ReaderExtension->TrackedStateAtEntry = card->ReaderExtension->TrackedCardState;
  card->ReaderExtension->StateKnownAtEntry = Vxr_CardStateKnown(card);
}

// Restarts card tracking after the callback's exchanges. A restart that
// leaves no cycle running is tried again a few times: otherwise no card
// event would be seen until the next callback, which may never come while
// the resource manager waits for that very event. Returns whether a cycle
// runs.
static BOOLEAN RestartTracking(PSMARTCARD_EXTENSION card) {
  READER_EXTENSION* re = card->ReaderExtension;
  LARGE_INTEGER pause;
  ULONG tries;

  for (tries = 1;; ++tries) {
    if (Vxr_StartSerialEventTracking(card) == STATUS_SUCCESS || re->SerialWaitMask != 0) return TRUE;
    if (tries == VXR_TRACKING_RESTART_TRIES) break;
    DbgPrint("[Vxr_LeaveCallback] card tracking did not start, trying again\n");
    pause.QuadPart = -(LONGLONG)VXR_TRACKING_RESTART_PAUSE;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  DbgPrint("[Vxr_LeaveCallback] card tracking did not start\n");
  return FALSE;
}

VOID Vxr_LeaveCallback(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION card = Vxr_CardSlot(SmartcardExtension);
  READER_EXTENSION* re = card->ReaderExtension;
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)SmartcardExtension->OsData->DeviceObject->DeviceExtension;
  BOOLEAN tracking;
  NT_ASSERTMSG("ReaderBusy only inside the callback envelope", re->ReaderBusy && !KeReadStateEvent(&de->ReaderLock));
  tracking = RestartTracking(card);
  re->ReaderBusy = FALSE;
  // Card tracking completes nothing while a callback talks to the reader: a
  // card inserted or removed meanwhile (after the parked request came, when
  // it came during the callback) is told to the parked request now, and
  // so is a state that a read held back by the callback showed the parked
  // request waits for (the first read after a start, which found the card
  // gone while the device was stopped). A state learnt meanwhile, unknown
  // when the callback began (a start that could not ask the reader), is no
  // change: it ends only a request that waits for it.
  if (!re->PowerRequest && ((re->StateKnownAtEntry && re->TrackedCardState != re->TrackedStateAtEntry) ||
                            Vxr_ParkedRequestSatisfiedNow(card)))
    Vxr_CompleteCardTracking(card);
  // The reader went away meanwhile: its port is closed as tracking would
  // have had it closed.
  if (re->ReaderLostWhileBusy && re->SerialWaitMask == 0) {
    re->ReaderLostWhileBusy = FALSE;
    DbgPrint("[Vxr_LeaveCallback] the reader was lost during the callback, CloseSerialPort\n");
    Vxr_QueueClose(de);
  } else if (!tracking) {
    // The port refuses card tracking: the device would keep a card state
    // that nothing updates any more. It gives the port up, as tracking does
    // on a port that keeps failing its steps, so that it is started anew.
    DbgPrint("[Vxr_LeaveCallback] card tracking cannot run, CloseSerialPort\n");
    Vxr_QueueClose(de);
  }
  Vxr_ReleaseReader(de);
}

NTSTATUS Vxr_ReaderResult(NTSTATUS Status) {
  switch (Status) {
    case RDDERR_NAK: return STATUS_DEVICE_PROTOCOL_ERROR;  // the reader refused every try
    case RDDERR_DUE: return STATUS_DEVICE_DATA_ERROR;
#if !VX7_MUTANT_INCOMPLETE  // the broken build of the explorer's test hands the code on
    case RDDERR_INCOMPLETE: return STATUS_DEVICE_DATA_ERROR;  // a broken or cut-off reply on every try
#endif
    default:
#if VX7_MUTANT_INCOMPLETE
      if (Status == RDDERR_INCOMPLETE) return Status;
#endif
      // Nothing but STATUS_SUCCESS that is not an error leaves a reader
      // function: a caller takes any such value for a success.
      if (Status == STATUS_SUCCESS || NT_ERROR(Status)) return Status;
      return Status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_UNSUCCESSFUL;
  }
}
