// The reader driver's records: one DEVICE_EXTENSION per reader device and one
// READER_EXTENSION per slot, with the values device creation gives them.
#pragma once

#include "platform/nt.h"
#include "platform/serial.h"
#include "platform/smclib.h"

#define VXR_BUFFER_SIZE 1048
// The most bytes a collection drops before a frame start (see
// SkippedLength): as many as a reply may have.
#define VXR_SKIPPED_LIMIT VXR_BUFFER_SIZE
#define VXR_POOL_TAG 0x206B6444  // "Ddk "

// ReaderPowerState
#define ReaderPowerWorking 1
#define ReaderPowerOff 2

// Private serial request codes turned into plain reads and writes.
#define SERIAL_PSEUDO_READ SCARD_CTL_CODE(1000)
#define SERIAL_PSEUDO_WRITE SCARD_CTL_CODE(1001)

typedef struct _READER_EXTENSION {
  SERIAL_HANDFLOW SerialHandFlow;
  SERIAL_CHARS SerialChars;
  SERIAL_TIMEOUTS SerialTimeouts;
  ULONG SerialBaudRate;
  SERIAL_LINE_CONTROL SerialLineControl;
  ULONG SerialWaitMask;
  ULONG SerialIoControlCode;
  PIRP SerialStatusIrp;
  UCHAR ReceiveBuffer[VXR_BUFFER_SIZE];
  UCHAR TransmitBuffer[VXR_BUFFER_SIZE];
  ULONG ReceivedLength;
  ULONG ReaderPowerState;
  ULONG TrackedCardState;
  PDEVICE_OBJECT AttachedDeviceObject;
  BOOLEAN ReaderBusy;
  BOOLEAN ReplyStarted;
  BOOLEAN DlePending;
  BOOLEAN InFrame;
  BOOLEAN FrameComplete;
  BOOLEAN WriteTimeoutFired;
  KTIMER WriteTimer;
  KDPC WriteTimerDpc;
  BOOLEAN ReadTimeoutFired;
  KTIMER ReadTimer;
  KDPC ReadTimerDpc;
  KEVENT SerialIoEvent;
  BOOLEAN ModemStatusPhase;
  ULONG ModemStatus;
  BOOLEAN PowerRequest;
  BOOLEAN CardPresent;
  BOOLEAN CardTypeByte;
  BOOLEAN MemoryCard;
  UCHAR ReaderId[16];
  BOOLEAN LeFixup;
  BOOLEAN LeFixupActive;
  UCHAR LeFixupOriginal;
  ULONG Slot;
  UCHAR CurrentDi;

  // Bookkeeping of the serial request in flight on this slot. The status
  // block lives here rather than on a caller's stack, and the request stays
  // owned by Vxr_SerialIo until its completion has been seen, so a request
  // whose wait a time-out ended is cancelled and reclaimed before the call
  // returns and can never complete into a later call.
  IO_STATUS_BLOCK SerialIoStatus;
  PIRP SerialIoIrp;
  BOOLEAN SerialIoDone;
  // Set when a reply would grow beyond ReceiveBuffer: collection stops and
  // the try fails instead of storing past the buffer.
  BOOLEAN ReceiveOverflow;
  // Bytes dropped before the reply's DLE STX: a line that goes on sending
  // without a frame start (a babbling reader, garbage on the line) ends the
  // collection as a reply too long would, after VXR_SKIPPED_LIMIT bytes:
  // no time-out ends it, bytes keep coming.
  ULONG SkippedLength;
  // A try was abandoned for a failure of our own (a serial request that
  // could not be made or failed) after its frame went out: the reader's
  // reply to it may still be on its way, and the next exchange on the line
  // lets it arrive and drops it before it sends, instead of taking it for
  // its own. Kept in the card slot's record: both slots share the line.
  BOOLEAN ReplyOutstanding;
  // The last byte that the abandoned try collected was a DLE still waiting
  // for its partner: the drop goes on from there, so that a doubled DLE
  // split between the two is not taken for a lone one and the data byte
  // after it for the reply's end.
  BOOLEAN ReplyDlePending;
  // The try in progress wrote its whole frame: the reader may have carried
  // its command out whatever became of the reply.
  BOOLEAN FrameSent;
  // The exchange in progress carries a card command that must not reach the
  // card twice (set by the transmission for T=0 and raw commands).
  BOOLEAN SendOnce;
  // Card tracking bookkeeping (card slot only): a step of the cycle is at
  // the serial driver; the request of an earlier cycle that a restart ends
  // and that is to be freed quietly when it comes back; steps in a row that
  // the serial driver failed.
  BOOLEAN TrackingStepPending;
  PIRP TrackingStaleIrp;
  ULONG TrackingFailures;
  // A request of the cycle that a stop or restart is cancelling: the
  // canceller holds it across IoCancelIrp, and a completion that would free
  // it meanwhile (on another processor) leaves the freeing to the canceller
  // (TrackingHeldFreed). Both under TrackingLock.
  KSPIN_LOCK TrackingLock;
  PIRP TrackingHeldIrp;
  BOOLEAN TrackingHeldFreed;
  // An exchange has set the serial driver's wait mask to its own events
  // since card tracking last armed its mask (card slot only: both slots
  // share the line). A cycle must not wait under that mask.
  BOOLEAN WaitMaskTaken;
  // A stop has ended card tracking (card slot only). The zero it writes
  // into SerialWaitMask tells the cycle to end, but the wait still out
  // writes its events into that same word when a card event ends it before
  // the zero mask reaches the serial driver: the cycle ends on this flag
  // too. Cleared when the port is opened.
  BOOLEAN TrackingStopping;
  // The next modem-status read is the first of a cycle, or follows a wait
  // that failed: no wait reported an event before it, so it tells one only
  // when the lines disagree with the tracked state.
  BOOLEAN TrackingFirstRead;
  // Whether a step of the cycle is inside its IofCallDriver, or completed
  // there: a step completed at once is carried on by the loop of the step
  // that sent it, so that the cycle never nests completions.
  LONG TrackingCallState;
  // The reader's DSR dropped while a callback talked to the reader: the
  // port is closed once the callback has left.
  BOOLEAN ReaderLostWhileBusy;
  // The card state tracked when the current callback began (card slot),
  // or when a request was parked during it, and whether the driver knew it
  // then: a state first learnt during the callback is no card event, nor is
  // a change seen before the parked request came.
  ULONG TrackedStateAtEntry;
  BOOLEAN StateKnownAtEntry;
  // The reader answered its type query (card slot), with settings or with a
  // reply whose second byte says to keep the defaults. A start whose query
  // got no answer leaves it clear, and the first reset after that start
  // asks once more (ReaderTypeAskedAgain, cleared by every start).
  BOOLEAN ReaderTypeKnown;
  BOOLEAN ReaderTypeAskedAgain;
} READER_EXTENSION;

// A request held at the closed I/O gate: it waits on its own event, which
// whoever changes what it waits for signals (the gate opened, removal, a
// failed wake, its cancellation). On the waiting thread's stack, linked in
// the device's list under SpinLock.
typedef struct _VXR_GATE_WAITER {
  struct _VXR_GATE_WAITER* Next;
  PIRP Irp;
  KEVENT Event;
  BOOLEAN CancelSeen;  // the request's cancel routine has looked at it
} VXR_GATE_WAITER;

typedef struct _DEVICE_EXTENSION {
  SMARTCARD_EXTENSION SmartcardExtension;
  SMARTCARD_EXTENSION SamExtension;
  UNICODE_STRING ReaderInterfaceName;
  UNICODE_STRING VendorInterfaceName;
  PIO_WORKITEM CloseWorkItem;
  KSPIN_LOCK SpinLock;
  LONG IoCount;
  KEVENT SerialClosedEvent;
  KEVENT ReadyEvent;
  ULONG DeviceIndex;

  // One conversation with the reader at a time on the shared serial line:
  // a synchronization event, signalled while the line is free. Held by the
  // callback envelope of either slot for its whole callback (exchanges and
  // the re-arming of card tracking) and by the start sequence's queries.
  KEVENT ReaderLock;

  // Removal and the gate: once Removing is set (under SpinLock) the gate is
  // opened for good and every request waiting at it, or arriving, leaves
  // with STATUS_DEVICE_REMOVED; removal waits until GateWaiters and IoCount
  // are 0 (GateDrainedEvent is set when the last waiter leaves and, during
  // removal, when the last request inside leaves).
  BOOLEAN Removing;
  LONG GateWaiters;
  KEVENT GateDrainedEvent;
  VXR_GATE_WAITER* GateWaiterList;
  // The gate was closed by an accepted system sleep query.
  BOOLEAN GateClosedForSleep;
  // The system woke but the reader's own power-up could not be requested:
  // the reader stays off with the gate closed, and a request arriving at
  // the gate asks for the power-up again (WakeRetrying while that is under
  // way). Both under SpinLock; cleared by the power-up and by a new sleep.
  BOOLEAN WakeFailed;
  BOOLEAN WakeRetrying;
  // Set by whoever takes it upon themselves to close the serial port (card
  // tracking's work item or a stop), cleared when the port is opened: the
  // port is closed exactly once, and a stop that finds the close already
  // queued waits for it rather than closing the port a second time.
  LONG CloseClaimed;
  // The request that opened the serial port, kept from the open to close it
  // again: a port must be closed, or no later start could open it, and its
  // close then needs no allocation that a shortage could refuse.
  PIRP CloseIrp;
  // "\Device\VX7RD<unit>" exists for the SAM access driver.
  BOOLEAN SamLinkCreated;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;
