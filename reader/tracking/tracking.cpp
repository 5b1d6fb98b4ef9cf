// Card presence tracking: one request cycling on the serial port between a
// wait for CTS or DSR and a modem-status read. CTS tells a card in the user
// slot, DSR that the reader is there.
#include "reader/frame/vx7rd.h"

// A start that could not arm the mask: a cycle still waiting at the serial
// driver goes on as it was; with none, the mask says that no cycle runs, so
// that a stop closes the port itself instead of waiting for a cycle.
static VOID KeepEarlierCycle(READER_EXTENSION* re) {
  // Not when an exchange has changed the wait mask since: that cycle would
  // wait on the exchange's events. It stays stale and is freed when it
  // comes back.
  if (re->TrackingStaleIrp != NULL && !re->WaitMaskTaken) {
    re->TrackingStaleIrp = NULL;
    re->SerialWaitMask = CARD_TRACKING_WAIT_MASK;
  } else {
    re->SerialWaitMask = 0;
  }
}

VOID Vxr_CancelTrackingStep(READER_EXTENSION* ReaderExtension, PIRP* Which) {
  KIRQL irql;
  PIRP irp;
  BOOLEAN freed;

#if VX7_MUTANT_TRACKING_CANCEL  // the broken build of the explorer's test cancels without the hold
  UNREFERENCED_PARAMETER(irql);
  UNREFERENCED_PARAMETER(freed);
  irp = *Which;
  if (irp != NULL) IoCancelIrp(irp);
  return;
#endif
  KeAcquireSpinLock(&ReaderExtension->TrackingLock, &irql);
  irp = *Which;
  if (irp != NULL) ReaderExtension->TrackingHeldIrp = irp;
  KeReleaseSpinLock(&ReaderExtension->TrackingLock, irql);
  if (irp == NULL) return;

  IoCancelIrp(irp);

  KeAcquireSpinLock(&ReaderExtension->TrackingLock, &irql);
  ReaderExtension->TrackingHeldIrp = NULL;
  freed = ReaderExtension->TrackingHeldFreed;
  ReaderExtension->TrackingHeldFreed = FALSE;
  KeReleaseSpinLock(&ReaderExtension->TrackingLock, irql);
  // Its cycle ended while we held it: the freeing was left to us.
  if (freed) IoFreeIrp(irp);
}

// Frees a request of the cycle that has come back for the last time, unless
// a canceller holds it: then the canceller frees it once its cancel is done.
// Whatever pointed at the request has been cleared before.
static VOID FreeTrackingStep(READER_EXTENSION* re, PIRP Irp) {
  KIRQL irql;
  BOOLEAN held;

#if VX7_MUTANT_TRACKING_CANCEL
  UNREFERENCED_PARAMETER(irql);
  UNREFERENCED_PARAMETER(held);
  IoFreeIrp(Irp);
  return;
#endif
  KeAcquireSpinLock(&re->TrackingLock, &irql);
  held = re->TrackingHeldIrp == Irp;
  if (held) re->TrackingHeldFreed = TRUE;
  KeReleaseSpinLock(&re->TrackingLock, irql);
  if (!held) IoFreeIrp(Irp);
}

// Starts a cycle on a fresh request with a modem-status read. One request of
// card tracking is outstanding while tracking runs: the request of an earlier
// cycle, if still out, is the ended one on its way back (TrackingStaleIrp).
static VOID BeginCycle(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp) {
  READER_EXTENSION* re = SmartcardExtension->ReaderExtension;
  NT_ASSERTMSG("one tracking request outstanding while tracking runs",
               !re->TrackingStepPending || re->SerialStatusIrp == re->TrackingStaleIrp);
  re->SerialStatusIrp = Irp;
  re->ModemStatusPhase = FALSE;
  re->TrackingFirstRead = TRUE;
  Vxr_SerialEvent(SmartcardExtension->OsData->DeviceObject, Irp, SmartcardExtension);
}

BOOLEAN Vxr_WaitForStaleTrackingStep(READER_EXTENSION* ReaderExtension, PCSTR Caller) {
  LARGE_INTEGER pause;
  ULONG tries;

  if (ReaderExtension->TrackingStaleIrp == NULL) return TRUE;
  // A wait whose mask nothing replaced would only come back with a card
  // event; a status read comes back anyway.
  Vxr_CancelTrackingStep(ReaderExtension, &ReaderExtension->TrackingStaleIrp);
  pause.QuadPart = -(LONGLONG)VXR_STALE_STEP_PAUSE;
  for (tries = 0; ReaderExtension->TrackingStaleIrp != NULL; ++tries) {
    if (tries == VXR_STALE_STEP_TRIES) {
      DbgPrint("[%s] an ended tracking request did not come back\n", Caller);
      return FALSE;
    }
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  return TRUE;
}

NTSTATUS Vxr_StartSerialEventTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
  READER_EXTENSION* re = SmartcardExtension->ReaderExtension;
  KEVENT event;
  IO_STATUS_BLOCK ioStatus;
  NTSTATUS status;
  PIRP irp;

  BOOLEAN hadCycle;

  DbgPrint("[Vxr_StartSerialEventTracking] Enter :\n");

  // One ended request at a time: a second restart before the first one's
  // ended request came back would lose track of it, and it would come back
  // as a second cycle.
  if (!Vxr_WaitForStaleTrackingStep(re, "Vxr_StartSerialEventTracking")) return STATUS_DEVICE_BUSY;
  hadCycle = re->TrackingStepPending;

  // A step of an earlier cycle still waiting at the serial driver is ended
  // by the arm request below; it is freed quietly when it comes back, so
  // that exactly one cycle runs afterwards.
  if (hadCycle) re->TrackingStaleIrp = re->SerialStatusIrp;

  re->SerialWaitMask = CARD_TRACKING_WAIT_MASK;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_SET_WAIT_MASK, re->AttachedDeviceObject, &re->SerialWaitMask,
                                      sizeof(ULONG), NULL, 0, FALSE, &event, &ioStatus);
  if (irp == NULL) {
    DbgPrint("[Vxr_StartSerialEventTracking] SerialStatusIrp == NULL\n");
    KeepEarlierCycle(re);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = IofCallDriver(re->AttachedDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = ioStatus.Status;
  }
  if (status != STATUS_SUCCESS) {
    DbgPrint("[Vxr_StartSerialEventTracking] return %X \n", status);
    // The earlier cycle's step came back while the arm was at the serial
    // driver and was freed as stale: that cycle is carried on with a fresh
    // request under the mask already in force, instead of ending unseen.
    if (hadCycle && re->TrackingStaleIrp == NULL && !re->WaitMaskTaken) {
      re->SerialWaitMask = CARD_TRACKING_WAIT_MASK;
      irp = IoAllocateIrp((CCHAR)(SmartcardExtension->OsData->DeviceObject->StackSize + 1), FALSE);
      if (irp == NULL) {
        re->SerialWaitMask = 0;
        return status;
      }
      BeginCycle(SmartcardExtension, irp);
      return status;
    }
    KeepEarlierCycle(re);
    return status;
  }
  // The ended wait wrote its zero event mask into SerialWaitMask.
  re->SerialWaitMask = CARD_TRACKING_WAIT_MASK;
  re->WaitMaskTaken = FALSE;

  irp = IoAllocateIrp((CCHAR)(SmartcardExtension->OsData->DeviceObject->StackSize + 1), FALSE);
  if (irp == NULL) {
    re->SerialWaitMask = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  re->TrackingFailures = 0;
  BeginCycle(SmartcardExtension, irp);

  DbgPrint("[Vxr_StartSerialEventTracking] return %X \n", 0);
  return STATUS_SUCCESS;
}

VOID Vxr_QueueClose(PDEVICE_EXTENSION DeviceExtension) {
  if (InterlockedExchange(&DeviceExtension->CloseClaimed, 1) == 0)
    IoQueueWorkItem(DeviceExtension->CloseWorkItem, Vxr_CloseSerialPort, DelayedWorkQueue, NULL);
}

// Whether the request parked on the card slot waits for what the lines
// show: a presence request with a card in, an absence request with none.
// OsData->SpinLock held.
static BOOLEAN ParkedRequestSatisfied(PSMARTCARD_EXTENSION sc, BOOLEAN CardIn) {
  PIRP irp = sc->OsData->NotificationIrp;
  ULONG code;
  if (irp == NULL) return FALSE;
  code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  return CardIn ? code == IOCTL_SMARTCARD_IS_PRESENT : code == IOCTL_SMARTCARD_IS_ABSENT;
}

BOOLEAN Vxr_CardStateKnown(PSMARTCARD_EXTENSION SmartcardExtension) {
  return SmartcardExtension->ReaderExtension->TrackedCardState != 0 ||
         SmartcardExtension->ReaderCapabilities.CurrentState != SCARD_UNKNOWN;
}

BOOLEAN Vxr_ParkedRequestSatisfiedNow(PSMARTCARD_EXTENSION SmartcardExtension) {
  READER_EXTENSION* re = SmartcardExtension->ReaderExtension;
  BOOLEAN satisfied = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
  if (re->TrackedCardState != 0)
    satisfied = ParkedRequestSatisfied(SmartcardExtension, re->TrackedCardState >= SCARD_PRESENT);
  KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
  return satisfied;
}

NTSTATUS Vxr_SerialEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PSMARTCARD_EXTENSION sc = (PSMARTCARD_EXTENSION)Context;
  READER_EXTENSION* re = sc->ReaderExtension;
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)sc->OsData->DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION next;
  BOOLEAN synchronous = FALSE;
  BOOLEAN paused = FALSE;
  ULONG syncSteps = 0;
  KIRQL irql;
  UNREFERENCED_PARAMETER(DeviceObject);

  DbgPrint("[Vxr_SerialEvent] Enter : \n");

  if (Irp == re->TrackingStaleIrp) {
    re->TrackingStaleIrp = NULL;
    // No new cycle has taken over yet (a restart that could not get its
    // request): none runs now, and nothing may be left pointing at this one.
    if (re->SerialStatusIrp == Irp) {
      re->SerialStatusIrp = NULL;
      re->TrackingStepPending = FALSE;
    }
    FreeTrackingStep(re, Irp);
    DbgPrint("[Vxr_SerialEvent] Freed Irp and returned!\n");
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Completed inside the IofCallDriver below: the loop there carries on.
  if (InterlockedExchange(&re->TrackingCallState, VXR_TRACKING_STEP_DONE) == VXR_TRACKING_CALLING)
    return STATUS_MORE_PROCESSING_REQUIRED;

  for (;;) {
    BOOLEAN cardEvent = FALSE;
    re->TrackingStepPending = FALSE;

    // A serial driver that fails every step at once would otherwise have the
    // cycle run round without end. Only a wait that the serial driver
    // carried out later shows that the port works: a status read that
    // succeeds says nothing about the refused waits around it.
    if (Irp->IoStatus.Status != STATUS_SUCCESS) {
      ++re->TrackingFailures;
    } else if (!re->ModemStatusPhase && !synchronous) {
      re->TrackingFailures = 0;
    }
    if (re->TrackingFailures >= VXR_TRACKING_FAILURE_LIMIT || syncSteps >= VXR_TRACKING_SYNC_LIMIT) {
      DbgPrint("[Vxr_SerialEvent] the serial port keeps failing, tracking stops\n");
      re->SerialWaitMask = 0;
      // The port is given up as a lost reader's is: a callback that talks to
      // the reader (its restart of tracking may end here) closes it when it
      // leaves; otherwise no card event would ever be seen again.
      if (re->ReaderBusy) re->ReaderLostWhileBusy = TRUE;
    }
    // A stop ended tracking, whatever the wait wrote over its zero mask.
    if (re->TrackingStopping) re->SerialWaitMask = 0;

    // A wait that failed reported no event on the lines: the read after it
    // tells one only as the first read of a cycle does.
    if (!re->ModemStatusPhase && Irp->IoStatus.Status != STATUS_SUCCESS) re->TrackingFirstRead = TRUE;

    // A modem-status read that failed tells nothing about the lines: what
    // ModemStatus holds is an older reading. The next step reads again.
    if (re->ModemStatusPhase && Irp->IoStatus.Status != STATUS_SUCCESS) re->ModemStatusPhase = FALSE;

    KeAcquireSpinLock(&sc->OsData->SpinLock, &irql);
    if (re->ModemStatusPhase) {
      if (!(re->ModemStatus & SERIAL_DSR_STATE)) {
        DbgPrint("[Vxr_SerialEvent] DSR_STATE changed!\n");
        re->SerialWaitMask = 0;
        // A callback that talks to the reader closes the port when it leaves.
        if (re->ReaderBusy) re->ReaderLostWhileBusy = TRUE;
      } else {
        BOOLEAN changed = FALSE;
        // A state the driver did not know (a start that could not ask the
        // reader) is learnt, not changed: it ends only a request that waits
        // for what the lines show, not one parked for the other state.
        BOOLEAN known = Vxr_CardStateKnown(sc);
        re->ReaderLostWhileBusy = FALSE;
        // The lines are the truth: a card that came and went while tracking
        // was off for a callback (which may have reset it meanwhile) leaves
        // the tracked state as it was, but not the card state.
        if (re->ModemStatus & SERIAL_CTS_STATE) {
          DbgPrint("[Vxr_SerialEvent] CTS_STATE changed to low Card Inserted\n");
          if (re->TrackedCardState <= SCARD_ABSENT || sc->ReaderCapabilities.CurrentState <= SCARD_ABSENT) {
            sc->ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
            re->TrackedCardState = SCARD_SWALLOWED;
            sc->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
            changed = known;
          }
        } else {
          DbgPrint("[Vxr_SerialEvent] CTS_STATE changed to high Card Removed\n");
          // An unknown state (a start that could not ask the reader) is
          // set too.
          if (re->TrackedCardState >= SCARD_PRESENT || sc->ReaderCapabilities.CurrentState != SCARD_ABSENT) {
            sc->CardCapabilities.ATR.Length = 0;
            sc->ReaderCapabilities.CurrentState = SCARD_ABSENT;
            re->TrackedCardState = SCARD_ABSENT;
            sc->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
            changed = known;
          }
        }
        // A read behind a wait follows an event on the lines; the first read
        // of a cycle tells one when the state changed, or when the parked
        // request waits for the state the lines show (a card that came or
        // went while the device was stopped, whose start already took the
        // new state over). A request parked for the state as it is stays.
        cardEvent =
            changed || !re->TrackingFirstRead || ParkedRequestSatisfied(sc, (re->ModemStatus & SERIAL_CTS_STATE) != 0);
      }
      re->TrackingFirstRead = FALSE;
    }
    KeReleaseSpinLock(&sc->OsData->SpinLock, irql);

    if (!re->PowerRequest && cardEvent && !re->ReaderBusy) {
      DbgPrint("[Vxr_SerialEvent] PowerRequst == FALSE do completeTrackingWork\n");
      Vxr_CompleteCardTracking(sc);
    }

    // A step that came back after an exchange took the wait mask over: the
    // cycle ends here and the callback arms a new one when it leaves.
    if (re->WaitMaskTaken && re->SerialWaitMask != 0) {
      DbgPrint("[Vxr_SerialEvent] an exchange holds the wait mask, tracking waits for it\n");
      re->SerialWaitMask = 0;
      paused = TRUE;
    }

    if (re->SerialWaitMask == 0) {
      if (!re->ReaderBusy && !paused) {
        DbgPrint("[Vxr_SerialEvent] SerialWaitMask is 0 it's time to CloseSerialPort\n");
        Vxr_QueueClose(de);
      }
      if (re->SerialStatusIrp == Irp) re->SerialStatusIrp = NULL;
      FreeTrackingStep(re, Irp);
      DbgPrint("[Vxr_SerialEvent] Freed Irp and returned!\n");
      return STATUS_MORE_PROCESSING_REQUIRED;
    }

    IoReuseIrp(Irp, STATUS_SUCCESS);
    next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    if (!re->ModemStatusPhase) {
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
      Irp->AssociatedIrp.SystemBuffer = &re->ModemStatus;
      re->ModemStatusPhase = TRUE;
    } else {
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
      Irp->AssociatedIrp.SystemBuffer = &re->SerialWaitMask;
      re->ModemStatusPhase = FALSE;
    }
    IoSetCompletionRoutine(Irp, Vxr_SerialEvent, sc, TRUE, TRUE, TRUE);
    NT_ASSERTMSG("one tracking request outstanding while tracking runs",
                 Irp == re->SerialStatusIrp && !re->TrackingStepPending);
    re->TrackingStepPending = TRUE;
    InterlockedExchange(&re->TrackingCallState, VXR_TRACKING_CALLING);
    IofCallDriver(re->AttachedDeviceObject, Irp);
    if (InterlockedExchange(&re->TrackingCallState, VXR_TRACKING_IDLE) != VXR_TRACKING_STEP_DONE) break;
    // The step is already done: go on with it here.
    synchronous = TRUE;
    syncSteps++;
  }
  DbgPrint("[Vxr_SerialEvent] Exit !\n");
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID Vxr_EndCardTracking(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status) {
  KIRQL cancelIrql;
  KIRQL irql;
  PIRP irp;

  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
  irp = SmartcardExtension->OsData->NotificationIrp;
  SmartcardExtension->OsData->NotificationIrp = NULL;
  KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
  if (irp != NULL) IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(cancelIrql);

  if (irp != NULL) {
    irp->IoStatus.Status = irp->Cancel ? STATUS_CANCELLED : Status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

VOID Vxr_CompleteCardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
  DbgPrint("[Vxr_CompleteCardTracking] Enter !\n");
  Vxr_EndCardTracking(SmartcardExtension, STATUS_SUCCESS);
  DbgPrint("[Vxr_CompleteCardTracking] Exit !\n");
}

NTSTATUS Vxr_CardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
  KIRQL cancelIrql;
  KIRQL irql;
  PIRP irp;
  BOOLEAN cancelled = FALSE;

  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
  irp = SmartcardExtension->OsData->NotificationIrp;
  if (irp != NULL) {
    IoSetCancelRoutine(irp, Vxr_CancelCardTracking);
    // Cancelled before the routine was in place: nobody would call it.
    if (irp->Cancel) cancelled = TRUE;
    // A request parked on the card slot while a callback talks to the
    // reader waits from the state as it is now: a change that tracking saw
    // earlier in the callback (and the library already answered from) is
    // no card event for it when the callback leaves.
    if (SmartcardExtension == Vxr_CardSlot(SmartcardExtension)) {
      SmartcardExtension->ReaderExtension->TrackedStateAtEntry = SmartcardExtension->ReaderExtension->TrackedCardState;
      SmartcardExtension->ReaderExtension->StateKnownAtEntry = Vxr_CardStateKnown(SmartcardExtension);
    }
  }
  KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
  IoReleaseCancelSpinLock(cancelIrql);

  if (cancelled) Vxr_CompleteCardTracking(SmartcardExtension);
  return STATUS_PENDING;
}

VOID Vxr_CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  if (de->SmartcardExtension.OsData && de->SmartcardExtension.OsData->NotificationIrp == Irp)
    Vxr_CompleteCardTracking(&de->SmartcardExtension);
  else if (de->SamExtension.OsData && de->SamExtension.OsData->NotificationIrp == Irp)
    Vxr_CompleteCardTracking(&de->SamExtension);
}
