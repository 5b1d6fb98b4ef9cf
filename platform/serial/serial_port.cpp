// The serial port driver: one UART per port, wired to a far end.
//
// It serves the requests the reader driver sends, with the usual serial
// driver semantics: one wait mask and one pending wait per port, event
// history since the mask was set, reads bounded by the SERIAL_TIMEOUTS rules,
// writes completed when their last character has left the wire, purge, modem
// status, control lines and line settings. Characters are timed on the
// virtual clock at the port's rate.
#include "vk/serial_port.h"

#include <algorithm>
#include <cstring>

namespace vk {

namespace {

constexpr size_t kInQueueSize = 4096;
constexpr ULONG kMax = 0xFFFFFFFFu;

struct PortExtension {
  SerialPort* port;
};

NTSTATUS SerialDispatch(PDEVICE_OBJECT device, PIRP irp) {
  return static_cast<PortExtension*>(device->DeviceExtension)->port->Dispatch(irp);
}

VOID SerialCancel(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  static_cast<PortExtension*>(device->DeviceExtension)->port->CancelIrp(irp);
}

NTSTATUS SerialDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& fn : driver->MajorFunction) fn = SerialDispatch;
  return STATUS_SUCCESS;
}

// What a UART running at another rate makes of a character: deterministic
// garbage, never the byte that was sent.
std::uint8_t Garble(std::uint8_t byte, std::uint32_t sender, std::uint32_t receiver) {
  std::uint32_t h = byte * 2654435761u ^ sender * 40503u ^ receiver * 9973u;
  h ^= h >> 13;
  std::uint8_t out = std::uint8_t(h * 0x5bd1e995u >> 24);
  return out == byte ? std::uint8_t(out ^ 0x5A) : out;
}

// The request as the port received it, in `record` (the history's next
// entry, or null when none is kept).
void Record(SerialRequestRecord* record, Nanos now, PIRP irp) {
  if (!record) return;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR major = stack->MajorFunction;
  record->time = now;
  record->major = major;
  record->ioControlCode = major == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0;
  record->length = 0;
  record->data.clear();
  auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (major == IRP_MJ_DEVICE_CONTROL) {
    record->length = stack->Parameters.DeviceIoControl.InputBufferLength;
    if (buffer) record->data.assign(buffer, buffer + record->length);
  } else if (major == IRP_MJ_WRITE) {
    record->length = stack->Parameters.Write.Length;
    if (buffer) record->data.assign(buffer, buffer + record->length);
  } else if (major == IRP_MJ_READ) {
    record->length = stack->Parameters.Read.Length;
  }
}

}  // namespace

SerialPort::SerialPort(System& system, PDRIVER_OBJECT* driver, unsigned index)
    : system_(system),
      host_(system.Host()),
      realTime_(system.options().realTime),
      index_(index),
      historyLimit_(system.HistoryLimit()) {
  if (!*driver) system.CreateDriver(L"\\Driver\\Serial", SerialDriverEntry, driver);
  std::wstring name = L"\\Device\\Serial" + std::to_wstring(index);
  UNICODE_STRING uname;
  RtlInitUnicodeString(&uname, name.c_str());
  IoCreateDevice(*driver, sizeof(PortExtension), &uname, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device_);
  static_cast<PortExtension*>(device_->DeviceExtension)->port = this;
  device_->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  device_->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
}

SerialPort::~SerialPort() = default;

unsigned SerialPort::BitsPerCharacter() const {
  unsigned bits = 1 + lineControl_.WordLength + (lineControl_.Parity != NO_PARITY ? 1 : 0);
  bits += lineControl_.StopBits == STOP_BIT_1 ? 1 : 2;
  return bits;
}

template <class Queue>
bool SerialPort::Pend(PIRP irp, Queue queue) {
  IoMarkIrpPending(irp);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    Complete(irp, STATUS_CANCELLED, 0);
    return false;
  }
  queue();
  IoSetCancelRoutine(irp, SerialCancel);
  IoReleaseCancelSpinLock(irql);
  return true;
}

// ------------------------------------------------------------ dispatch
NTSTATUS SerialPort::Dispatch(PIRP irp) {
  const void* context = host_.CurrentContext();
  dispatching_.push_back({irp, context, false});
  if (historyLimit_) Record(requests_.Add(historyLimit_), host_.Now(), irp);
  // With no fault set, the request goes straight to its work.
  NTSTATUS status = faults_.empty() ? Carry(irp) : DispatchNow(irp);
  // This call's entry is the last of its context's, though not the last
  // overall when another thread was preempted inside a dispatch meanwhile:
  // each call takes its own entry out, whatever the order they end in.
  bool late;
  if (dispatching_.back().context == context) {
    late = dispatching_.back().late;
    dispatching_.pop_back();
  } else {
    auto it = dispatching_.end();
    while ((--it)->context != context) {
    }
    late = it->late;
    dispatching_.erase(it);
  }
  return late ? STATUS_PENDING : status;
}

// The faults set on the port, applied to the request (recorded already)
// before it is carried out.
NTSTATUS SerialPort::DispatchNow(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR major = stack->MajorFunction;
  ULONG code = major == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->major != major) continue;
    if (it->ioControlCode && it->ioControlCode != code) continue;
    SerialFault fault = *it;
    if (it->count && --it->count == 0) faults_.erase(it);
    switch (fault.kind) {
      case SerialFault::Kind::Fail:
        if (fault.delay == 0) {
          Complete(irp, fault.status, 0);
          return fault.status;
        }
        [[fallthrough]];
      case SerialFault::Kind::Delay: {
        if (!Pend(irp, [&] { held_.push_back({irp, 0}); })) return STATUS_PENDING;
        auto held = std::find_if(held_.begin(), held_.end(), [irp](const Held& h) { return h.irp == irp; });
        if (held == held_.end()) return STATUS_PENDING;  // cancelled meanwhile
        held->timer = host_.Schedule(host_.Now() + fault.delay, [this, irp, fault] {
          auto found = std::find_if(held_.begin(), held_.end(), [irp](const Held& h) { return h.irp == irp; });
          if (found == held_.end()) return;
          held_.erase(found);
          if (!Unpend(irp)) return;
          if (fault.kind == SerialFault::Kind::Fail) Complete(irp, fault.status, 0);
          else Carry(irp);
        });
        return STATUS_PENDING;
      }
      case SerialFault::Kind::Hold: Pend(irp, [&] { held_.push_back({irp, 0}); }); return STATUS_PENDING;
    }
  }
  return Carry(irp);
}

NTSTATUS SerialPort::Carry(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The traffic of an open port first, before the rest needs a frame.
  if (open_) {
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) return DeviceControl(irp);
    if (stack->MajorFunction == IRP_MJ_READ) return StartRead(irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) return StartWrite(irp);
  }
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      if (open_) {
        Complete(irp, STATUS_ACCESS_DENIED, 0);
        return STATUS_ACCESS_DENIED;
      }
      open_ = true;
      errors_ = 0;
      history_ = 0;
      waitMask_ = 0;
      inQueue_.clear();
      Complete(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    case IRP_MJ_CLOSE:
      open_ = false;
      CancelAll();
      SetLines(false, false);
      break_ = false;
      waitMask_ = 0;
      Complete(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    case IRP_MJ_CLEANUP: Complete(irp, STATUS_SUCCESS, 0); return STATUS_SUCCESS;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL:
      if (!open_) {
        Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
        return STATUS_INVALID_DEVICE_STATE;
      }
      if (stack->MajorFunction == IRP_MJ_READ) return StartRead(irp);
      if (stack->MajorFunction == IRP_MJ_WRITE) return StartWrite(irp);
      return DeviceControl(irp);
    case IRP_MJ_PNP: {
      NTSTATUS status = irp->IoStatus.Status;
      switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
        default: break;
      }
      Complete(irp, status, irp->IoStatus.Information);
      return status;
    }
    case IRP_MJ_POWER:
      PoStartNextPowerIrp(irp);
      if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device_, DevicePowerState, stack->Parameters.Power.State);
      Complete(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    default: Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0); return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS SerialPort::DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;

  auto input = [&](size_t size) { return in >= size && buffer; };
  auto output = [&](size_t size) { return out >= size && buffer; };
  auto put = [&](const void* data, size_t size) {
    if (!output(size)) {
      status = STATUS_BUFFER_TOO_SMALL;
      return;
    }
    std::memcpy(buffer, data, size);
    information = size;
  };
  auto take = [&](auto& block) {
    if (!input(sizeof block)) status = STATUS_BUFFER_TOO_SMALL;
    else std::memcpy(&block, buffer, sizeof block);
  };

  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      if (!input(sizeof(SERIAL_BAUD_RATE))) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        ULONG rate = static_cast<PSERIAL_BAUD_RATE>(buffer)->BaudRate;
        if (rate == 0 || rate > 921600) status = STATUS_INVALID_PARAMETER;
        else baud_ = rate;
        if (status == STATUS_SUCCESS) FlushHandOver();
        if (status == STATUS_SUCCESS && onRateChange) onRateChange(rate);
      }
      break;
    case IOCTL_SERIAL_GET_BAUD_RATE: {
      SERIAL_BAUD_RATE rate{baud_};
      put(&rate, sizeof rate);
      break;
    }
    case IOCTL_SERIAL_SET_LINE_CONTROL:
      if (!input(sizeof(SERIAL_LINE_CONTROL))) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        SERIAL_LINE_CONTROL lc = *static_cast<PSERIAL_LINE_CONTROL>(buffer);
        if (lc.WordLength < 5 || lc.WordLength > 8 || lc.StopBits > STOP_BITS_2 || lc.Parity > SPACE_PARITY)
          status = STATUS_INVALID_PARAMETER;
        else lineControl_ = lc;
      }
      break;
    case IOCTL_SERIAL_GET_LINE_CONTROL: put(&lineControl_, sizeof lineControl_); break;
    case IOCTL_SERIAL_SET_CHARS: take(chars_); break;
    case IOCTL_SERIAL_GET_CHARS: put(&chars_, sizeof chars_); break;
    case IOCTL_SERIAL_SET_TIMEOUTS:
      if (!input(sizeof(SERIAL_TIMEOUTS))) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        SERIAL_TIMEOUTS t = *static_cast<PSERIAL_TIMEOUTS>(buffer);
        if (t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == kMax && t.ReadTotalTimeoutConstant == kMax)
          status = STATUS_INVALID_PARAMETER;
        else timeouts_ = t;
      }
      break;
    case IOCTL_SERIAL_GET_TIMEOUTS: put(&timeouts_, sizeof timeouts_); break;
    case IOCTL_SERIAL_SET_HANDFLOW: take(handflow_); break;
    case IOCTL_SERIAL_GET_HANDFLOW: put(&handflow_, sizeof handflow_); break;
    case IOCTL_SERIAL_SET_QUEUE_SIZE: break;
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF: {
      bool on = code == IOCTL_SERIAL_SET_BREAK_ON;
      if (on != break_) {
        break_ = on;
        FlushHandOver();
        if (listener_) listener_->OnHostBreak(on);
      }
      break;
    }
    case IOCTL_SERIAL_SET_DTR: SetLines(true, rts_); break;
    case IOCTL_SERIAL_CLR_DTR: SetLines(false, rts_); break;
    case IOCTL_SERIAL_SET_RTS: SetLines(dtr_, true); break;
    case IOCTL_SERIAL_CLR_RTS: SetLines(dtr_, false); break;
    case IOCTL_SERIAL_GET_DTRRTS: {
      ULONG state = (dtr_ ? SERIAL_DTR_STATE : 0) | (rts_ ? SERIAL_RTS_STATE : 0);
      put(&state, sizeof state);
      break;
    }
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
      ULONG state = (cts_ ? SERIAL_CTS_STATE : 0) | (dsr_ ? SERIAL_DSR_STATE : 0) | (ring_ ? SERIAL_RI_STATE : 0) |
                    (dcd_ ? SERIAL_DCD_STATE : 0);
      put(&state, sizeof state);
      break;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      SERIAL_STATUS s{};
      s.Errors = errors_;
      s.AmountInInQueue = ULONG(inQueue_.size());
      if (!writes_.empty())  // asked for at every status poll, mostly with nothing to send
        for (auto& w : writes_) s.AmountInOutQueue += w.length - w.sent;
      if (output(sizeof s)) errors_ = 0;
      put(&s, sizeof s);
      break;
    }
    case IOCTL_SERIAL_PURGE: {
      if (!input(sizeof(ULONG))) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      ULONG mask = *static_cast<PULONG>(buffer);
      if (mask == 0 || (mask & ~ULONG(0xF))) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      if (mask & SERIAL_PURGE_TXABORT) {
        while (!writes_.empty()) {
          CutRun(writes_.front().irp);
          PendingWrite w = writes_.front();
          writes_.pop_front();
          if (w.timer) host_.Cancel(w.timer);
          if (Unpend(w.irp)) Complete(w.irp, STATUS_CANCELLED, w.sent);
        }
      }
      if (mask & SERIAL_PURGE_RXABORT) {
        while (!reads_.empty()) FinishRead(STATUS_CANCELLED);
      }
      if (mask & SERIAL_PURGE_RXCLEAR) inQueue_.clear();
      break;
    }
    case IOCTL_SERIAL_GET_WAIT_MASK: put(&waitMask_, sizeof waitMask_); break;
    case IOCTL_SERIAL_SET_WAIT_MASK: {
      if (!input(sizeof(ULONG))) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      ULONG mask = *static_cast<PULONG>(buffer);
      if (mask & ~ULONG(SERIAL_EV_VALID_MASK)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // A new mask ends the pending wait at once with no events.
      if (PIRP wait = TakeWait()) {
        if (wait->AssociatedIrp.SystemBuffer) *static_cast<PULONG>(wait->AssociatedIrp.SystemBuffer) = 0;
        Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
      }
      waitMask_ = mask;
      history_ = 0;
      break;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK: {
      if (!output(sizeof(ULONG))) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      if (waitIrp_ || waitMask_ == 0) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      if (history_ & waitMask_) {
        *static_cast<PULONG>(buffer) = history_ & waitMask_;
        history_ = 0;
        information = sizeof(ULONG);
        break;
      }
      Pend(irp, [&] { waitIrp_ = irp; });
      // An event that came while this thread was kept from running between
      // the look at the history and the pend (the port's own lock would
      // have held it off) found no wait: it ends the wait now.
      EndWait();
      return STATUS_PENDING;
    }
    default: status = STATUS_INVALID_PARAMETER; break;
  }
  Complete(irp, status, information);
  return status;
}

// ------------------------------------------------------------ completion and cancellation
void SerialPort::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // A real serial driver may finish even a request it could serve at once
  // later, from its DPC: a seeded share of reads, writes and device controls
  // that would complete inside their dispatch complete asynchronously.
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  Dispatching* own = dispatching_.empty() ? nullptr : &dispatching_.back();  // the innermost dispatch
  if (own && own->irp == irp && !own->late &&
      (major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_POWER) &&
      host_.CompleteLate()) {
    own->late = true;
    IoMarkIrpPending(irp);
    host_.Schedule(host_.Now(), [irp] { IofCompleteRequest(irp, IO_SERIAL_INCREMENT); });
    return;
  }
  IofCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

PIRP SerialPort::TakeWait() {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP wait = waitIrp_;
  if (wait && IoSetCancelRoutine(wait, nullptr) != nullptr) waitIrp_ = nullptr;
  else wait = nullptr;
  IoReleaseCancelSpinLock(irql);
  return wait;
}

bool SerialPort::Unpend(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  return routine != nullptr;
}

void SerialPort::CancelIrp(PIRP irp) {
  if (waitIrp_ == irp) {
    waitIrp_ = nullptr;
    Complete(irp, STATUS_CANCELLED, 0);
    return;
  }
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->irp == irp) {
      if (it->timer) host_.Cancel(it->timer);
      held_.erase(it);
      Complete(irp, STATUS_CANCELLED, 0);
      return;
    }
  }
  for (auto it = reads_.begin(); it != reads_.end(); ++it) {
    if (it->irp == irp) {
      bool head = it == reads_.begin();
      if (it->totalTimer) host_.Cancel(it->totalTimer);
      if (it->intervalTimer) host_.Cancel(it->intervalTimer);
      ULONG got = it->got;
      reads_.erase(it);
      Complete(irp, STATUS_CANCELLED, got);
      if (head) ServiceReads();
      return;
    }
  }
  for (auto it = writes_.begin(); it != writes_.end(); ++it) {
    if (it->irp == irp) {
      CutRun(irp);
      if (it->timer) host_.Cancel(it->timer);
      ULONG sent = it->sent;
      writes_.erase(it);
      Complete(irp, STATUS_CANCELLED, sent);
      return;
    }
  }
  // Our caller took the request from its cancel routine, but it has left
  // its list meanwhile: whoever took it out (its end on the wire, its
  // time-out) found the routine gone and left the completion to us.
  Complete(irp, STATUS_CANCELLED, 0);
}

// Cancels the queued requests one at a time. Each is taken from its cancel
// routine under the cancel lock while it is still queued: a list copied
// first could hold a request that ends (and is freed) meanwhile, while this
// thread is kept from running. A queued request whose routine is gone is
// being cancelled by its taker, who completes it.
void SerialPort::CancelQueued(bool held) {
  for (;;) {
    PIRP taken = nullptr;
    auto take = [&taken](PIRP irp) {
      if (!taken && IoSetCancelRoutine(irp, nullptr) != nullptr) taken = irp;
    };
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (waitIrp_) take(waitIrp_);
    if (held)
      for (auto& h : held_) take(h.irp);
    for (auto& r : reads_) take(r.irp);
    for (auto& w : writes_) take(w.irp);
    IoReleaseCancelSpinLock(irql);
    if (!taken) return;
    CancelIrp(taken);
  }
}

void SerialPort::CancelAll() { CancelQueued(true); }

void SerialPort::AbortTransfers() { CancelQueued(false); }

// ------------------------------------------------------------ events
void SerialPort::Event(ULONG events) {
  if (!open_) return;
  history_ |= events & waitMask_;
  EndWait();
}

// Ends the pending wait with the history, if it holds an event of the mask.
void SerialPort::EndWait() {
  if (!(history_ & waitMask_)) return;
  if (PIRP wait = TakeWait()) {
    *static_cast<PULONG>(wait->AssociatedIrp.SystemBuffer) = history_ & waitMask_;
    history_ = 0;
    Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
  }
}

void SerialPort::SetModemLines(bool cts, bool dsr, bool ring, bool dcd) {
  ULONG events = 0;
  if (cts != cts_) events |= SERIAL_EV_CTS;
  if (dsr != dsr_) events |= SERIAL_EV_DSR;
  if (ring && !ring_) events |= SERIAL_EV_RING;
  if (dcd != dcd_) events |= SERIAL_EV_RLSD;
  cts_ = cts;
  dsr_ = dsr;
  ring_ = ring;
  dcd_ = dcd;
  Event(events);
}

void SerialPort::SetLines(bool dtr, bool rts) {
  bool changed = dtr != dtr_ || rts != rts_;
  if (dtr != dtr_) dtrHistory_.Append({host_.Now(), dtr}, historyLimit_);
  dtr_ = dtr;
  rts_ = rts;
  if (changed) FlushHandOver();
  if (changed && listener_) listener_->OnHostLines(dtr, rts);
}

// ------------------------------------------------------------ reads
NTSTATUS SerialPort::StartRead(PIRP irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  if (length == 0) {
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  if (!irp->AssociatedIrp.SystemBuffer) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  if (reads_.empty()) {
    // Served at once when the bytes are there or the time-outs say "return now".
    auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG got = 0;
    while (got < length && !inQueue_.empty()) {
      out[got++] = inQueue_.front();
      inQueue_.pop_front();
    }
    const SERIAL_TIMEOUTS& t = timeouts_;
    bool immediate =
        t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    bool firstByte = t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == kMax;
    if (got == length || immediate || (firstByte && got > 0)) {
      Complete(irp, STATUS_SUCCESS, got);
      return STATUS_SUCCESS;
    }
    if (!Pend(irp, [&] { reads_.push_back({irp, length, got}); })) return STATUS_PENDING;
  } else {
    Pend(irp, [&] { reads_.push_back({irp, length, 0}); });
    return STATUS_PENDING;
  }
  if (reads_.empty()) return STATUS_PENDING;  // cancelled meanwhile
  // Arm the total time-out of the head read.
  PendingRead& head = reads_.front();
  const SERIAL_TIMEOUTS& t = timeouts_;
  std::uint64_t totalMs;
  if (t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == kMax) totalMs = t.ReadTotalTimeoutConstant;
  else totalMs = std::uint64_t(t.ReadTotalTimeoutMultiplier) * length + t.ReadTotalTimeoutConstant;
  if (totalMs)
    head.totalTimer = host_.Schedule(host_.Now() + Nanos(totalMs) * kMillisecond, [this, irp] {
      if (!reads_.empty() && reads_.front().irp == irp) {
        reads_.front().totalTimer = 0;
        FinishRead(STATUS_TIMEOUT);
      }
    });
  // Bytes may have come while this thread was kept from running between the
  // look at the queue and the pend: they are served now.
  if (head.got > 0 || !inQueue_.empty()) ServiceReads();
  return STATUS_PENDING;
}

void SerialPort::ServiceReads() {
  while (!reads_.empty()) {
    PendingRead& r = reads_.front();
    auto* out = static_cast<std::uint8_t*>(r.irp->AssociatedIrp.SystemBuffer);
    ULONG before = r.got;
    while (r.got < r.wanted && !inQueue_.empty()) {
      out[r.got++] = inQueue_.front();
      inQueue_.pop_front();
    }
    const SERIAL_TIMEOUTS& t = timeouts_;
    bool firstByte = t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == kMax;
    if (r.got == r.wanted || (firstByte && r.got > 0)) {
      FinishRead(STATUS_SUCCESS);
      continue;
    }
    if (r.got > before && t.ReadIntervalTimeout && t.ReadIntervalTimeout != kMax) {
      if (r.intervalTimer) host_.Cancel(r.intervalTimer);
      PIRP irp = r.irp;
      r.intervalTimer = host_.Schedule(host_.Now() + Nanos(t.ReadIntervalTimeout) * kMillisecond, [this, irp] {
        if (!reads_.empty() && reads_.front().irp == irp) {
          reads_.front().intervalTimer = 0;
          FinishRead(STATUS_TIMEOUT);
        }
      });
    }
    return;
  }
}

void SerialPort::FinishRead(NTSTATUS status) {
  PendingRead r = reads_.front();
  reads_.pop_front();
  if (r.totalTimer) host_.Cancel(r.totalTimer);
  if (r.intervalTimer) host_.Cancel(r.intervalTimer);
  if (Unpend(r.irp)) Complete(r.irp, status, r.got);
  if (!reads_.empty()) {
    // The next read starts now: re-dispatching it arms its own time-outs.
    PIRP next = reads_.front().irp;
    reads_.pop_front();
    if (Unpend(next)) StartRead(next);
  }
}

// ------------------------------------------------------------ writes
NTSTATUS SerialPort::StartWrite(PIRP irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  if (length == 0) {
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  if (!irp->AssociatedIrp.SystemBuffer) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  if (!Pend(irp, [&] { writes_.push_back({irp, length, 0}); })) return STATUS_PENDING;
  auto w = std::find_if(writes_.begin(), writes_.end(), [irp](const PendingWrite& w) { return w.irp == irp; });
  if (w == writes_.end()) return STATUS_PENDING;  // cancelled meanwhile
  std::uint64_t totalMs =
      std::uint64_t(timeouts_.WriteTotalTimeoutMultiplier) * length + timeouts_.WriteTotalTimeoutConstant;
  if (totalMs)
    w->timer = host_.Schedule(host_.Now() + Nanos(totalMs) * kMillisecond, [this, irp] {
      for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        if (it->irp == irp) {
          CutRun(irp);
          ULONG sent = it->sent;
          writes_.erase(it);
          if (Unpend(irp)) Complete(irp, STATUS_TIMEOUT, sent);
          return;
        }
      }
    });
  Transmit();
  return STATUS_PENDING;
}

// Characters are timed from their nominal times: a character queued behind
// another starts when that one ends on the wire, a character written to an
// idle line when the writer's code ran (in real time: when the event it
// follows was due). Host lateness therefore never accumulates over a frame.
void SerialPort::Transmit() { Transmit(std::max(host_.Nominal(), txEnd_)); }

void SerialPort::Transmit(Nanos start) {
  if (transmitting_ || writes_.empty()) return;
  if (realTime_) {
    TransmitRun(start);
    return;
  }
  PendingWrite& w = writes_.front();
  // One character at a time is on its way: what its end needs is kept here,
  // so that the event captures nothing else and allocates nothing.
  tx_ = {static_cast<std::uint8_t*>(w.irp->AssociatedIrp.SystemBuffer)[w.sent], w.irp, baud_,
         start + CharacterTime(baud_, BitsPerCharacter())};
  transmitting_ = true;
  txEvent_ = host_.Schedule(tx_.end, [this] {
    auto [byte, owner, rate, end] = tx_;
    transmitting_ = false;
    txEnd_ = end;
    bool garbled = rate != farRate_;
    std::uint8_t seen = garbled ? Garble(byte, rate, farRate_) : byte;
    WireCharacter c{end, false, seen, garbled};
    wire_.Append(c, historyLimit_);
    if (onWire) onWire(c);
    if (!writes_.empty() && writes_.front().irp == owner) {
      PendingWrite& head = writes_.front();
      if (++head.sent == head.length) {
        PendingWrite done = head;
        writes_.pop_front();
        if (done.timer) host_.Cancel(done.timer);
        if (Unpend(done.irp)) Complete(done.irp, STATUS_SUCCESS, done.length);
      }
    }
    if (listener_) listener_->OnReceive(seen, garbled);
    EndOfCharacters();
  });
}

void SerialPort::EndOfCharacters() {
  if (writes_.empty()) Event(SERIAL_EV_TXEMPTY);
  else Transmit(txEnd_);  // back to back: the next character starts as the last one ends
}

// Real time: the rest of the head write leaves back to back from `start`.
// A far end with a UART of its own gets the run as it starts and the port
// wakes once, when the run's last character has left the wire. On a line
// that carries no timing, nobody outside sees the characters end: the run
// ends on its nominal schedule without waiting for the wall clock (the
// system's clock then leads it, as after a stall), and its characters go to
// the far end once the wall clock reaches their end, together with those of
// the runs written right after it (a frame written a byte at a time with
// stalls between leaves in one piece at its nominal end).
void SerialPort::TransmitRun(Nanos start) {
  PendingWrite& w = writes_.front();
  transmitting_ = true;
  run_ = {w.irp, start, CharacterTime(baud_, BitsPerCharacter()), w.length - w.sent, baud_, false};
  bool ownUart = listener_ && listener_->HasOwnUart();
  if (ownUart) {
    // A real device's UART times the characters itself: it gets them now.
    const auto* bytes = static_cast<const std::uint8_t*>(w.irp->AssociatedIrp.SystemBuffer) + w.sent;
    bool garbled = baud_ != farRate_;
    runSeen_.clear();
    for (ULONG i = 0; i < run_.count; ++i) runSeen_.push_back(garbled ? Garble(bytes[i], baud_, farRate_) : bytes[i]);
    listener_->OnReceiveRun(runSeen_.data(), runSeen_.size(), garbled);
    run_.handedOver = true;
  }
  Nanos end = start + Nanos(run_.count) * run_.characterTime;
  auto done = [this] {
    PIRP owner = run_.owner;
    PutRunOnWire(run_.count);
    PendingWrite& head = writes_.front();  // the run's owner: a write leaving the queue cuts its run first
    if (head.irp == owner && head.sent == head.length) {
      PendingWrite done = head;
      writes_.pop_front();
      if (done.timer) host_.Cancel(done.timer);
      if (Unpend(done.irp)) Complete(done.irp, STATUS_SUCCESS, done.length);
    }
    if (!run_.handedOver) HandOver(run_.rate != farRate_, txEnd_);
    EndOfCharacters();
  };
  txEvent_ = ownUart ? host_.Schedule(end, done) : host_.ScheduleAhead(end, done);
}

// The characters of runSeen_, which ended on the wire at `due`, go to the far
// end: at once when the wall clock is there, else with those before them
// still held, when it gets there.
void SerialPort::HandOver(bool garbled, Nanos due) {
  if (!listener_ || runSeen_.empty()) return;
  if (listener_->CarriesTiming()) {  // the line tells the far end when they were on the wire
    listener_->OnReceiveTimed(runSeen_.data(), runSeen_.size(), garbled, run_.start, run_.characterTime);
    return;
  }
  if (!handOver_.empty() && handOverGarbled_ != garbled) FlushHandOver();
  if (handOver_.empty() && due <= host_.WallNow()) {
    listener_->OnReceiveRun(runSeen_.data(), runSeen_.size(), garbled);
    return;
  }
  handOver_.insert(handOver_.end(), runSeen_.begin(), runSeen_.end());
  handOverGarbled_ = garbled;
  if (handOverEvent_) host_.CancelWall(handOverEvent_);
  handOverEvent_ = host_.ScheduleWall(due, [this] {
    handOverEvent_ = 0;
    FlushHandOver();
  });
}

// What is held goes to the far end now: the line's next message (control
// lines, break, rate) must not overtake characters already on the wire.
void SerialPort::FlushHandOver() {
  if (handOverEvent_) {
    host_.CancelWall(handOverEvent_);
    handOverEvent_ = 0;
  }
  if (handOver_.empty()) return;
  if (listener_) listener_->OnReceiveRun(handOver_.data(), handOver_.size(), handOverGarbled_);
  handOver_.clear();
}

// The first `count` characters of the run are on the wire: recorded with
// their nominal times, counted as sent, kept in runSeen_ for the far end.
void SerialPort::PutRunOnWire(ULONG count) {
  transmitting_ = false;
  runSeen_.clear();
  PendingWrite& head = writes_.front();
  const auto* bytes = static_cast<const std::uint8_t*>(head.irp->AssociatedIrp.SystemBuffer) + head.sent;
  bool garbled = run_.rate != farRate_;
  for (ULONG i = 0; i < count; ++i) {
    std::uint8_t seen = garbled ? Garble(bytes[i], run_.rate, farRate_) : bytes[i];
    runSeen_.push_back(seen);
    WireCharacter c{run_.start + Nanos(i + 1) * run_.characterTime, false, seen, garbled};
    wire_.Append(c, historyLimit_);
    if (onWire) onWire(c);
  }
  head.sent += count;
  txEnd_ = run_.start + Nanos(count) * run_.characterTime;
}

// A write leaves the queue before its run ended (cancelled, purged, timed
// out): the characters already on the wire go to the far end, the rest never
// leave.
void SerialPort::CutRun(PIRP irp) {
  if (!transmitting_ || run_.owner != irp || !realTime_) return;
  host_.Cancel(txEvent_);
  Nanos elapsed = host_.Now() - run_.start;
  ULONG done = elapsed <= 0 ? 0 : ULONG(std::min<Nanos>(run_.count, elapsed / run_.characterTime));
  bool garbled = run_.rate != farRate_;
  PutRunOnWire(done);
  if (!run_.handedOver) HandOver(garbled, txEnd_);
  run_.owner = nullptr;
}

// In virtual time the far end's bytes are characters still to be sent: they
// take their character times on the line, back to back from the nominal end
// of the one before. In real time the far end is a device line and its
// bytes have already crossed a real wire: they are received as they arrive,
// together, each with its nominal time.
void SerialPort::Send(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  if (realTime_) {
    Arrive(data, length);
    return;
  }
  // One at a time: a range insert into the emptied queue takes a fresh block
  // each time, where appending reuses the one it has.
  for (std::size_t i = 0; i < length; ++i) farQueue_.push_back(data[i]);
  ReceiveFromFar();
}

void SerialPort::SendTimed(const std::uint8_t* data, std::size_t length, Nanos start, Nanos characterTime) {
  if (length == 0) return;
  Nanos last = start + Nanos(length) * characterTime;
  rxEnd_ = std::max(rxEnd_, last);
  host_.ScheduleAhead(last, [this, bytes = std::vector<std::uint8_t>(data, data + length), rate = farRate_,
                             end = start + characterTime] { Receive(bytes.data(), bytes.size(), rate, end); });
}

void SerialPort::ReceiveFromFar() { ReceiveFromFar(std::max(host_.Now(), rxEnd_)); }

void SerialPort::ReceiveFromFar(Nanos start) {
  if (farSending_ || farQueue_.empty()) return;
  farSending_ = true;
  far_ = {farQueue_.front(), nullptr, farRate_, start + CharacterTime(farRate_)};
  farQueue_.pop_front();
  farEvent_ = host_.Schedule(far_.end, [this] {
    auto [byte, unused, rate, end] = far_;
    farSending_ = false;
    rxEnd_ = end;
    Receive(&byte, 1, rate, end);
    ReceiveFromFar(end);
  });
}

void SerialPort::Arrive(const std::uint8_t* data, std::size_t length) {
  // The last character ended on arrival, the ones before it one character
  // time apart, and none before the previous one's end.
  Nanos ct = CharacterTime(farRate_);
  Nanos now = host_.Now();
  Nanos end = std::max(rxEnd_ + ct, now - Nanos(length - 1) * ct);
  Receive(data, length, farRate_, end);
  rxEnd_ = std::max(now, end + Nanos(length - 1) * ct);
}

// Characters received from the far end, the first ending at `end` and the
// others one character time apart; the driver is told once for them all.
void SerialPort::Receive(const std::uint8_t* data, std::size_t length, std::uint32_t rate, Nanos end) {
  bool garbled = rate != baud_;
  Nanos ct = CharacterTime(rate);
  ULONG events = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t seen = garbled ? Garble(data[i], rate, baud_) : data[i];
    WireCharacter c{end + Nanos(i) * ct, true, seen, garbled};
    wire_.Append(c, historyLimit_);
    if (onWire) onWire(c);
    if (!open_) continue;
    events |= SERIAL_EV_RXCHAR;
    if (garbled) {
      errors_ |= SERIAL_ERROR_FRAMING;
      events |= SERIAL_EV_ERR;
    }
    if (inQueue_.size() >= kInQueueSize) {
      errors_ |= SERIAL_ERROR_QUEUEOVERRUN;
      events |= SERIAL_EV_ERR;
    } else {
      inQueue_.push_back(seen);
    }
  }
  if (!open_) return;
  ServiceReads();
  Event(events);
}

}  // namespace vk
