// One command/response exchange with the reader: purge, write the frame
// under a 10 s backstop, collect the reply chunks under the reply time-out,
// verify, and up to three tries.
#include "reader/frame/vx7rd.h"

#define VXR_WRITE_BACKSTOP (-100000000LL)       // 10 s
#define VXR_NEXT_CHUNK_TIMEOUT (-20000000LL)    // 2 s once a reply has started
#define VXR_FIRST_BYTE_TIMEOUT (-3000000000LL)  // 300 s before a protocol is selected, T=0 and raw
#define VXR_T1_MINIMUM_MS 60000ULL              // T=1 first-byte floor: 60 s
#define VXR_TRIES 3
// The reply of an abandoned try that has not begun this long after the drop
// began is taken for lost: the reader answers every command within its own
// time-outs, far below it, and the next command must not wait a whole
// first-byte time (300 s) for a reply that never comes.
#define VXR_DROP_FIRST_BYTE (-100000000LL)  // 10 s
// A dropped reply that filled the receive buffer is followed to its end this
// many times at most (once is enough for any one reply).
#define VXR_DROP_OVERFLOWS 2

static READER_EXTENSION* SlotRecord(PVOID DeviceObject, BOOLEAN Sam) {
  PDEVICE_EXTENSION de = (PDEVICE_EXTENSION)((PDEVICE_OBJECT)DeviceObject)->DeviceExtension;
  return Sam ? de->SamExtension.ReaderExtension : de->SmartcardExtension.ReaderExtension;
}

VOID Vxr_WriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  READER_EXTENSION* re = SlotRecord(DeferredContext, FALSE);
  re->WriteTimeoutFired = TRUE;
  KeSetEvent(&re->SerialIoEvent, IO_NO_INCREMENT, FALSE);
}

VOID Vxr_ReadTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  READER_EXTENSION* re = SlotRecord(DeferredContext, FALSE);
  re->ReadTimeoutFired = TRUE;
  KeSetEvent(&re->SerialIoEvent, IO_NO_INCREMENT, FALSE);
}

VOID Vxr_SamWriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  READER_EXTENSION* re = SlotRecord(DeferredContext, TRUE);
  re->WriteTimeoutFired = TRUE;
  KeSetEvent(&re->SerialIoEvent, IO_NO_INCREMENT, FALSE);
}

VOID Vxr_SamReadTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  READER_EXTENSION* re = SlotRecord(DeferredContext, TRUE);
  re->ReadTimeoutFired = TRUE;
  KeSetEvent(&re->SerialIoEvent, IO_NO_INCREMENT, FALSE);
}

// One serial request of the exchange. A request that the serial driver ended
// with a status that is neither a success nor an error (a read or a write
// that its own time-outs cut short: STATUS_TIMEOUT) did not do its work: for
// the try it is a time-out, never a success that NT_SUCCESS would let pass.
static NTSTATUS LineIo(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR InputBuffer, ULONG InputLength,
                       PUCHAR OutputBuffer, ULONG OutputLength) {
  NTSTATUS status = Vxr_SerialIo(SmartcardExtension, InputBuffer, InputLength, OutputBuffer, OutputLength);
  if (status == STATUS_SUCCESS || NT_ERROR(status)) return status;
  return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_UNSUCCESSFUL;
}

// Due time of the reply timer for the next wait, in 100-ns units, relative.
LONGLONG Vxr_ReplyDueTime(PSMARTCARD_EXTENSION SmartcardExtension) {
  READER_EXTENSION* re = SmartcardExtension->ReaderExtension;
  ULONGLONG t;

  if (re->ReplyStarted) return VXR_NEXT_CHUNK_TIMEOUT;
  re->ReadTimeoutFired = FALSE;
  if (SmartcardExtension->CardCapabilities.Protocol.Selected != SCARD_PROTOCOL_T1) return VXR_FIRST_BYTE_TIMEOUT;
  t = SmartcardExtension->CardCapabilities.T1.BWT / 1000;
  if (SmartcardExtension->T1.Wtx != 0) t = t * SmartcardExtension->T1.Wtx;
  if (t < VXR_T1_MINIMUM_MS) t = VXR_T1_MINIMUM_MS;
  return -(LONGLONG)(t * 10000);
}

// Collects the reply's chunks into ReceiveBuffer until a frame is complete.
// STATUS_SUCCESS, STATUS_IO_TIMEOUT, STATUS_DEVICE_DATA_ERROR (longer than
// the buffer), or the failure of a serial request, which also sets *Local.
// Bytes may already wait in the port before the first wait: setting the
// mask forgets the characters that came before it, and a reply may come in
// whole while this thread is kept from running between the end of the
// command's write and the mask. They are read first.
// `Drop`: the reply of an abandoned try is let in to be dropped: its first
// byte is waited for only VXR_DROP_FIRST_BYTE; and the exchange's own
// failure texts are not logged (the caller tells the outcome).
static NTSTATUS Vxr_CollectFrame(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN Drop, PBOOLEAN Local) {
  READER_EXTENSION* re = SmartcardExtension->ReaderExtension;
  UCHAR chunk[VXR_CHUNK_SIZE];
  ULONG mask;
  ULONG events;
  SERIAL_STATUS commStatus;
  LARGE_INTEGER due;
  BOOLEAN moreWaiting = TRUE;  // look at what is already there before the first wait
  NTSTATUS status;

  *Local = FALSE;
  re->ReceivedLength = 0;
  re->FrameComplete = FALSE;
  re->DlePending = Drop ? Vxr_CardSlot(SmartcardExtension)->ReaderExtension->ReplyDlePending : FALSE;
  re->InFrame = FALSE;
  re->ReplyStarted = FALSE;
  re->ReadTimeoutFired = FALSE;
  re->ReceiveOverflow = FALSE;
  re->SkippedLength = 0;
  mask = SERIAL_EV_RXCHAR;
  // The exchange sets the wait mask to its own events: a card tracking step
  // still at the serial driver ends its cycle when it comes back, and
  // tracking arms its mask again when the callback leaves.
  Vxr_CardSlot(SmartcardExtension)->ReaderExtension->WaitMaskTaken = TRUE;
  re->SerialIoControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
  status = LineIo(SmartcardExtension, (PUCHAR)&mask, sizeof(mask), NULL, 0);
  if (status != STATUS_SUCCESS) {
    if (!Drop) DbgPrint("[Vxr_ReadWrite]Set wait mask fail ! \n");
    *Local = TRUE;
    return status;
  }

  while (!re->FrameComplete) {
    ULONG waiting;

    due.QuadPart = Vxr_ReplyDueTime(SmartcardExtension);
    if (Drop && !re->ReplyStarted) due.QuadPart = VXR_DROP_FIRST_BYTE;
    KeSetTimer(&re->ReadTimer, due, &re->ReadTimerDpc);

    // Bytes left over from a read that the chunk could not hold are fetched
    // at once: no character event may come for them.
    if (!moreWaiting) {
      re->SerialIoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
      status = LineIo(SmartcardExtension, NULL, 0, (PUCHAR)&events, sizeof(events));
      if (status != STATUS_SUCCESS) {
        KeCancelTimer(&re->ReadTimer);
        if (!Drop) DbgPrint("[Vxr_ReadWrite]Wait on mask fail ! \n");
        *Local = TRUE;
        return status;
      }
      if (re->ReadTimeoutFired) {
        if (!Drop) DbgPrint("[Vxr_ReadWrite]Wait on mask TIMEOUT ! \n");
        KeCancelTimer(&re->ReadTimer);
        return STATUS_IO_TIMEOUT;
      }
    }

    re->SerialIoControlCode = IOCTL_SERIAL_GET_COMMSTATUS;
    status = LineIo(SmartcardExtension, NULL, 0, (PUCHAR)&commStatus, sizeof(commStatus));
    if (status != STATUS_SUCCESS) {
      if (!Drop) DbgPrint("[Vxr_ReadWrite]Get COMM Status fail ! \n");
      KeCancelTimer(&re->ReadTimer);
      *Local = TRUE;
      return status;
    }

    waiting = commStatus.AmountInInQueue;
    moreWaiting = waiting > VXR_CHUNK_SIZE;
    if (waiting > VXR_CHUNK_SIZE) waiting = VXR_CHUNK_SIZE;
    if (waiting > 0) {
      re->SerialIoControlCode = SERIAL_PSEUDO_READ;
      status = LineIo(SmartcardExtension, NULL, 0, chunk, waiting);
      KeCancelTimer(&re->ReadTimer);
      if (status != STATUS_SUCCESS) {
        if (!Drop) DbgPrint("[Vxr_ReadWrite]Get received data fail ! \n");
        *Local = TRUE;
        return status;
      }
      if (re->ReadTimeoutFired) {
        if (!Drop) DbgPrint("[Vxr_ReadWrite]Read the first byte timeout! \n");
        return STATUS_IO_TIMEOUT;
      }
      Vxr_CollectReply(SmartcardExtension, chunk, waiting);
      if (re->ReceiveOverflow) {
        if (!Drop && !re->InFrame) DbgPrint("[Vxr_ReadWrite] No frame start within the receive buffer's length!\n");
        else if (!Drop) DbgPrint("[Vxr_ReadWrite] Reply longer than the receive buffer!\n");
        return STATUS_DEVICE_DATA_ERROR;  // the reader misbehaves; no caller's buffer is at fault
      }
    }
  }
  KeCancelTimer(&re->ReadTimer);
  return STATUS_SUCCESS;
}

// Whether the command in the request buffer is one of a slot (every
// command but the two reader-wide queries).
static BOOLEAN Vxr_PerSlotCommand(PSMARTCARD_EXTENSION SmartcardExtension) {
  PUCHAR request = SmartcardExtension->SmartcardRequest.Buffer;
  if (SmartcardExtension->SmartcardRequest.BufferLength < 2) return FALSE;
  return request[0] != RDDCMD_READER_TYPE && request[0] != RDDCMD_READER_STATUS;
}

NTSTATUS Vxr_ReadWrite(PSMARTCARD_EXTENSION SmartcardExtension) {
  READER_EXTENSION* re = SmartcardExtension->ReaderExtension;
  READER_EXTENSION* line = Vxr_CardSlot(SmartcardExtension)->ReaderExtension;
  ULONG frameLength = 0;
  ULONG mask;
  ULONG events;
  LARGE_INTEGER due;
  BOOLEAN local;
  NTSTATUS status;
  LONG result;
  int i;

  DbgPrint("[Vxr_ReadWrite] Enter :\n");
  re->FrameSent = FALSE;

  status = Vxr_BuildFrame(re->TransmitBuffer, VXR_BUFFER_SIZE, SmartcardExtension->SmartcardRequest.Buffer,
                          SmartcardExtension->SmartcardRequest.BufferLength, &frameLength);
  if (status != STATUS_SUCCESS || frameLength == 0) return STATUS_DEVICE_DATA_ERROR;
  Vxr_DumpBuffer("uTransmitBuffer : \n", re->TransmitBuffer, frameLength);

  // The reply to an abandoned try may still be coming: let it arrive (or its
  // time run out) and drop it, so that this command does not take it.
  if (line->ReplyOutstanding) {
    line->ReplyOutstanding = FALSE;
    DbgPrint("[Vxr_ReadWrite] dropping the reply to an abandoned try\n");
    status = Vxr_CollectFrame(SmartcardExtension, TRUE, &local);
    line->ReplyDlePending = FALSE;
    // A reply longer than the receive buffer goes on arriving after the
    // buffer is full: its rest is dropped too, to its end (taken from the
    // middle, it is not kept, so it cannot fill the buffer again).
    for (i = 0; i < VXR_DROP_OVERFLOWS && !local && status == STATUS_DEVICE_DATA_ERROR && re->ReceiveOverflow; i++)
      status = Vxr_CollectFrame(SmartcardExtension, TRUE, &local);
    if (local) {
      // The drop failed for a reason of our own: the reply may still be on
      // its way, so it stays outstanding and this try fails before it sends.
      DbgPrint("[Vxr_ReadWrite] the reply to an abandoned try could not be dropped: %X\n", status);
      line->ReplyOutstanding = TRUE;
      line->ReplyDlePending = re->DlePending;
      return status;
    }
    if (status == STATUS_IO_TIMEOUT) DbgPrint("[Vxr_ReadWrite] the reply to an abandoned try did not come\n");
    else DbgPrint("[Vxr_ReadWrite] dropped the reply to an abandoned try\n");
  }

  mask = SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
  re->SerialIoControlCode = IOCTL_SERIAL_PURGE;
  status = LineIo(SmartcardExtension, (PUCHAR)&mask, sizeof(mask), NULL, 0);
  if (status != STATUS_SUCCESS) {
    DbgPrint("[Vxr_ReadWrite]Purge CommPort fail ! \n");
    return status;
  }

  mask = SERIAL_EV_TXEMPTY;
  line->WaitMaskTaken = TRUE;
  re->SerialIoControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
  LineIo(SmartcardExtension, (PUCHAR)&mask, sizeof(mask), NULL, 0);

  re->WriteTimeoutFired = FALSE;
  due.QuadPart = VXR_WRITE_BACKSTOP;
  KeSetTimer(&re->WriteTimer, due, &re->WriteTimerDpc);

  re->SerialIoControlCode = SERIAL_PSEUDO_WRITE;
  status = LineIo(SmartcardExtension, re->TransmitBuffer, frameLength, NULL, 0);
  if (status != STATUS_SUCCESS) {
    KeCancelTimer(&re->WriteTimer);
    DbgPrint("[Vxr_ReadWrite]Write data fail ! \n");
    return status;
  }
  re->FrameSent = TRUE;
  if (re->WriteTimeoutFired) {
    KeCancelTimer(&re->WriteTimer);
    DbgPrint("[Vxr_ReadWrite]Write data Timeout! \n");
    return STATUS_IO_TIMEOUT;
  }

  re->SerialIoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
  LineIo(SmartcardExtension, NULL, 0, (PUCHAR)&events, sizeof(events));
  KeCancelTimer(&re->WriteTimer);

  for (;;) {
    status = Vxr_CollectFrame(SmartcardExtension, FALSE, &local);
    if (status != STATUS_SUCCESS) {
      // A reply cut off for its length goes on arriving: its rest is let in
      // and dropped like an abandoned try's reply, not taken by the next try.
      if (local || re->ReceiveOverflow) {
        line->ReplyOutstanding = TRUE;
        // A failure of our own read nothing: the drop goes on where this
        // collection stopped. An overflow left the rest of its chunk
        // unlooked at, so the drop starts afresh.
        line->ReplyDlePending = local ? re->DlePending : FALSE;
      }
      return status;
    }

    Vxr_DumpBuffer("After receive all data\n", re->ReceiveBuffer, re->ReceivedLength);
    result = Vxr_VerifyFrame(re->ReceiveBuffer, &re->ReceivedLength);
    Vxr_DumpBuffer("after verified\n", re->ReceiveBuffer, re->ReceivedLength);
    // The reader answers a per-slot command in its slot byte. A reply for
    // the other slot is the late answer to a command of the other slot's
    // that was given up (the reader, busy with it, ignored this one): it is
    // not this command's, whose reply is waited for still. (The reader-wide
    // queries are not per-slot: what their replies hold at offset 1 is for
    // their callers to judge.)
    if (result != RDD_FRAME_OK || re->ReceivedLength < 2 || !Vxr_PerSlotCommand(SmartcardExtension) ||
        re->ReceiveBuffer[1] == SmartcardExtension->SmartcardRequest.Buffer[1])
      break;
    DbgPrint("[Vxr_ReadWrite] a reply for slot %d dropped\n", (int)re->ReceiveBuffer[1]);
  }

  switch (result) {
    case RDD_FRAME_OK:
      RtlCopyMemory(SmartcardExtension->SmartcardReply.Buffer, re->ReceiveBuffer, re->ReceivedLength);
      SmartcardExtension->SmartcardReply.BufferLength = re->ReceivedLength;
      DbgPrint("[Vxr_ReadWrite] OK Exit!\n");
      return STATUS_SUCCESS;
    case RDDERR_NAK: DbgPrint("[Vxr_ReadWrite] RDDERR_NAK!\n"); return RDDERR_NAK;
    case RDDERR_DUE: DbgPrint("[Vxr_ReadWrite] RDDERR_DUE!\n"); return RDDERR_DUE;
    default: DbgPrint("[Vxr_ReadWrite] Invalid datablock received!\n"); return result;
  }
}

// Whether the command in the request buffer is one the card must not carry
// out twice: a T=0 or raw command (the transmission says so: the protocol in
// force may change under a held request), and a memory-card command (a
// write, a PIN check that counts down). A T=1 block may go again: the card
// answers a block it has already taken with an error block, and the
// library's own recovery asks for the answer again.
static BOOLEAN Vxr_CarriedOutOnce(PSMARTCARD_EXTENSION SmartcardExtension) {
  PUCHAR request = SmartcardExtension->SmartcardRequest.Buffer;
  if (SmartcardExtension->SmartcardRequest.BufferLength == 0) return FALSE;
  if (request[0] == RDDCMD_MEM_TRANSMIT) return TRUE;
  return request[0] == RDDCMD_CARD_EXCHANGE && SmartcardExtension->ReaderExtension->SendOnce;
}

NTSTATUS Vxr_ReaderExchange(PSMARTCARD_EXTENSION SmartcardExtension) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  int i;
  for (i = 0; i < VXR_TRIES; i++) {
    status = Vxr_ReadWrite(SmartcardExtension);
    if (status == STATUS_SUCCESS) break;
    // A try whose frame went out may have reached the card even though its
    // reply was lost or spoilt; only the reader's NAK says it did not. A
    // command that must not run twice is not sent again then: the caller
    // gets the failure.
    if (status != RDDERR_NAK && SmartcardExtension->ReaderExtension->FrameSent &&
        Vxr_CarriedOutOnce(SmartcardExtension)) {
      DbgPrint("[Vxr_ReaderExchange] the card may have carried the command out: not sent again\n");
      break;
    }
  }
  return status;
}

VOID Vxr_AcquireReader(PDEVICE_EXTENSION DeviceExtension) {
  KeWaitForSingleObject(&DeviceExtension->ReaderLock, Executive, KernelMode, FALSE, NULL);
}

VOID Vxr_ReleaseReader(PDEVICE_EXTENSION DeviceExtension) {
  KeSetEvent(&DeviceExtension->ReaderLock, IO_NO_INCREMENT, FALSE);
}
