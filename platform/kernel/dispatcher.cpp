// Dispatcher objects, IRQL, spin locks, DPCs, timers, time and debug output.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel.h"

using vk::Kernel;
using vk::Rule;

namespace {
constexpr UCHAR kEventNotification = 0;
constexpr UCHAR kEventSynchronization = 1;
constexpr UCHAR kTimerObject = 8;

// NT due times: negative = relative, 100-ns units; positive = absolute
// interrupt time in 100-ns units.
vk::Nanos DueToAbsolute(Kernel& k, LONGLONG due) {
  if (due < 0) return k.scheduler.now() + (-due) * 100;
  return due * 100;
}

// The set timers are few: a list.
std::vector<Kernel::SetTimer>::iterator FindTimer(Kernel& k, PKTIMER timer) {
  return std::find_if(k.timers.begin(), k.timers.end(),
                      [timer](const Kernel::SetTimer& t) { return t.timer == timer; });
}

bool IsSignalled(DISPATCHER_HEADER* header) { return header->SignalState > 0; }

// The kernel's mark on a dispatcher object that a thread may be waiting on
// it (set when a wait begins and by the initialisers, cleared when a signal
// finds nobody left waiting).
using vk::kMayHaveWaiters;

void Satisfy(DISPATCHER_HEADER* header) {
  if (header->Type == kEventSynchronization) header->SignalState = 0;
}
}  // namespace

namespace vk {

void Kernel::SignalObject(DISPATCHER_HEADER* header) {
  // Most objects are signalled with nobody waiting: an object no wait has
  // begun on since the list last held none for it is not looked for.
  if (!header->Spare[kMayHaveWaiters]) return;
  bool left = false;
  // A woken thread leaves the list.
  for (std::size_t i = 0; i < waiters.size();) {
    if (waiters[i].object != header) {
      ++i;
      continue;
    }
    if (!IsSignalled(header)) {
      left = true;
      break;
    }
    Satisfy(header);
    Fiber* fiber = waiters[i].fiber;
    scheduler.Wake(fiber, STATUS_SUCCESS);
    if (i < waiters.size() && waiters[i].fiber == fiber) {
      left = true;
      ++i;
    }
  }
  if (!left) header->Spare[kMayHaveWaiters] = 0;
}

void ReportSpinLock(Kernel& k, Rule rule, const char* message) { k.verifier.Report(rule, message); }

}  // namespace vk

extern "C" {

KIRQL KeGetCurrentIrql(void) { return Kernel::Get().scheduler.current()->irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  auto* ctx = Kernel::Get().scheduler.current();
  *OldIrql = ctx->irql;
  ctx->irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) { Kernel::Get().scheduler.current()->irql = NewIrql; }

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  *SpinLock = 0;
  Kernel::Get().verifier.ForgetLock(SpinLock);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  Kernel& k = Kernel::Get();
  vk::AcquireSpinLock(k, k.scheduler.current(), SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  Kernel& k = Kernel::Get();
  vk::ReleaseSpinLock(k, k.scheduler.current(), SpinLock);
}

KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
  Kernel& k = Kernel::Get();
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::SpinLock);
  return vk::RaiseAndAcquireSpinLock(k, SpinLock);
}

VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  Kernel& k = Kernel::Get();
  vk::ReleaseSpinLockAndLower(k, SpinLock, NewIrql);
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::SpinLock);
}

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header.Type = Type == SynchronizationEvent ? kEventSynchronization : kEventNotification;
  Event->Header.SignalState = State ? 1 : 0;
  // A wait may have begun on what was there (a driver's bug): then the
  // mark stays, so that a signal still wakes the thread.
  Kernel* k = Kernel::TryGet();
  Event->Header.Spare[kMayHaveWaiters] = !k || k->Waited(&Event->Header);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  Kernel& k = Kernel::Get();
  LONG previous = Event->Header.SignalState;
  k.SetEvent(Event);
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::SetEvent);
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) { Event->Header.SignalState = 0; }

LONG KeResetEvent(PRKEVENT Event) {
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
  Kernel& k = Kernel::Get();
  auto* header = static_cast<DISPATCHER_HEADER*>(Object);
  if (IsSignalled(header)) {
    Satisfy(header);
    return STATUS_SUCCESS;
  }
  if (Timeout && Timeout->QuadPart == 0) return STATUS_TIMEOUT;
  vk::Fiber* fiber = k.scheduler.currentFiber();
  if (!fiber) {
    k.verifier.Report(Rule::WaitAtDispatchLevel, "a wait was attempted in a DPC, completion or interrupt context");
    return STATUS_TIMEOUT;
  }
  if (fiber->irql >= DISPATCH_LEVEL)
    k.verifier.Report(Rule::WaitAtDispatchLevel, "thread '" + fiber->name + "' waits at DISPATCH_LEVEL");
  k.waiters.push_back({header, fiber});
  header->Spare[kMayHaveWaiters] = 1;
  if (Timeout) {
    vk::Nanos at = DueToAbsolute(k, Timeout->QuadPart);
    fiber->waitTimeout = k.scheduler.Schedule(at, [&k, fiber] {
      fiber->waitTimeout = 0;
      k.scheduler.Wake(fiber, STATUS_TIMEOUT);
    });
  }
  k.scheduler.Block(header, "a dispatcher object");
  return fiber->waitResult;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  Kernel& k = Kernel::Get();
  vk::Fiber* fiber = k.scheduler.currentFiber();
  if (!fiber || fiber->irql >= DISPATCH_LEVEL) {
    k.verifier.Report(Rule::WaitAtDispatchLevel, "KeDelayExecutionThread at DISPATCH_LEVEL");
    if (!fiber) return STATUS_SUCCESS;
  }
  vk::Nanos at = DueToAbsolute(k, Interval->QuadPart);
  fiber->waitTimeout = k.scheduler.Schedule(at, [&k, fiber] {
    fiber->waitTimeout = 0;
    k.scheduler.Wake(fiber, STATUS_SUCCESS);
  });
  k.scheduler.Block(nullptr, "a delay");
  return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  Kernel::Get().scheduler.Stall(vk::Nanos(MicroSeconds) * vk::kMicrosecond);
}

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = 0x13;
  Dpc->Inserted = FALSE;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = nullptr;
  Dpc->SystemArgument2 = nullptr;
}

// KeInsertQueueDpc without its preemption point (a timer's expiry queues its DPC).
static BOOLEAN QueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  if (Dpc->Inserted) return FALSE;
  Dpc->Inserted = TRUE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Kernel& k = Kernel::Get();
  if (k.Observed()) {
    vk::KernelEvent event(vk::KernelEvent::Kind::DpcQueued, Dpc);
    event.routine = reinterpret_cast<const void*>(Dpc->DeferredRoutine);
    k.Observe(std::move(event));
  }
  k.scheduler.QueueDpc(Dpc);
  return TRUE;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  BOOLEAN queued = QueueDpc(Dpc, SystemArgument1, SystemArgument2);
  if (queued) Kernel::Get().scheduler.PreemptionPoint(vk::PreemptionPoint::QueueDpc);
  return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  if (!Dpc->Inserted) return FALSE;
  Dpc->Inserted = FALSE;
  Kernel& k = Kernel::Get();
  if (!k.scheduler.RemoveDpc(Dpc)) return FALSE;
  if (k.Observed()) k.Observe(vk::KernelEvent(vk::KernelEvent::Kind::DpcRemoved, Dpc));
  return TRUE;
}

VOID KeInitializeTimer(PKTIMER Timer) {
  Kernel& k = Kernel::Get();
  auto it = FindTimer(k, Timer);
  if (it != k.timers.end()) {
    k.scheduler.Cancel(it->handle);
    k.timers.erase(it);
  }
  Timer->Header.Type = kTimerObject;
  Timer->Header.SignalState = 0;
  Timer->Header.Spare[kMayHaveWaiters] = k.Waited(&Timer->Header);
  Timer->Inserted = FALSE;
  Timer->Dpc = nullptr;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  Kernel& k = Kernel::Get();
  BOOLEAN wasInserted = KeCancelTimer(Timer);
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Inserted = TRUE;
  ULONGLONG generation = ++Timer->Generation;
  vk::Nanos due = DueToAbsolute(k, DueTime.QuadPart);
  if (k.Observed()) {
    vk::KernelEvent event(vk::KernelEvent::Kind::TimerSet);
    event.object = Timer;
    event.due = due;
    event.routine = Dpc;
    k.Observe(std::move(event));
  }
  // Captures that fit in the callback itself: no allocation per timer.
  vk::EventQueue::Handle handle = k.scheduler.Schedule(due, [Timer, generation] {
    if (!Timer->Inserted || Timer->Generation != generation) return;
    Kernel& k = Kernel::Get();
    auto it = FindTimer(k, Timer);
    if (it != k.timers.end()) k.timers.erase(it);
    Timer->Inserted = FALSE;
    if (k.Observed()) k.Observe(vk::KernelEvent(vk::KernelEvent::Kind::TimerExpired, Timer));
    Timer->Header.SignalState = 1;
    k.SignalObject(&Timer->Header);
    if (Timer->Dpc) QueueDpc(Timer->Dpc, nullptr, nullptr);
  });
  k.timers.push_back({Timer, handle});
  k.scheduler.PreemptionPoint(vk::PreemptionPoint::SetTimer);
  return wasInserted;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  Kernel& k = Kernel::Get();
  // A timer is in the list of set timers exactly while it is inserted (an
  // uninitialised one may say it is: it is looked for).
  if (!Timer->Inserted) return FALSE;
  auto it = FindTimer(k, Timer);
  if (it == k.timers.end()) {
    Timer->Inserted = FALSE;
    return FALSE;
  }
  k.scheduler.Cancel(it->handle);
  k.timers.erase(it);
  BOOLEAN was = Timer->Inserted;
  if (k.Observed()) k.Observe(vk::KernelEvent(vk::KernelEvent::Kind::TimerCancelled, Timer));
  Timer->Inserted = FALSE;
  return was;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0; }

ULONGLONG KeQueryInterruptTime(void) { return ULONGLONG(Kernel::Get().scheduler.now() / 100); }

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // 2026-01-01 as the boot moment, in 100-ns units since 1601.
  constexpr LONGLONG kBoot = 134116992000000000LL;
  CurrentTime->QuadPart = kBoot + Kernel::Get().scheduler.now() / 100;
}

LONG InterlockedIncrement(volatile LONG* Addend) {
  LONG value = *Addend + 1;
  *Addend = value;
  return value;
}
LONG InterlockedDecrement(volatile LONG* Addend) {
  LONG value = *Addend - 1;
  *Addend = value;
  return value;
}
LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
  LONG old = *Target;
  *Target = Value;
  return old;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  PVOID old = *Target;
  *Target = Value;
  return old;
}

// Formats once into a bounded buffer, as the real one does (longer output is
// cut at 511 characters), and not at all when nobody keeps or shows the log.
// A text printed as it is ("%s", or no conversion at all: a dumped frame, a
// fixed message) is taken without formatting.
ULONG DbgPrint(PCSTR Format, ...) {
  Kernel* k = Kernel::TryGet();
  if (!k) return 0;
  std::size_t limit = k->system.HistoryLimit();
  if (limit == 0 && !k->options.echoLog && !k->options.logSink) return 0;
  constexpr std::size_t kMax = 511;
  char buffer[kMax + 1];
  const char* text = buffer;
  int formatted = -1;  // what vsnprintf would have written, when it ran
  va_list args;
  va_start(args, Format);
  if (Format[0] == '%' && Format[1] == 's' && Format[2] == '\0') {
    const char* arg = va_arg(args, const char*);
    text = arg ? arg : "(null)";  // as the C library prints a null string
  } else if (!std::strchr(Format, '%')) {
    text = Format;
  } else {
    formatted = std::max(std::vsnprintf(buffer, sizeof buffer, Format, args), 0);
  }
  va_end(args);
  std::size_t length = formatted >= 0 ? std::min(std::size_t(formatted), kMax) : strnlen(text, kMax);
  if (k->options.echoLog) std::fprintf(stderr, "[%12.6f] %.*s", double(k->scheduler.now()) / 1e9, int(length), text);
  if (k->options.logSink) k->options.logSink(k->scheduler.now(), std::string(text, length));
  if (vk::LogLine* line = k->log.Add(limit)) {
    line->time = k->scheduler.now();
    line->text.assign(text, length);
  }
  return 0;
}

VOID VkCheckPagedCode(PCSTR Routine) {
  Kernel& k = Kernel::Get();
  if (k.scheduler.current()->irql > APC_LEVEL)
    k.verifier.Report(Rule::PagedCodeAtDispatchLevel,
                      std::string("pageable routine ") + Routine + " entered at DISPATCH_LEVEL");
}

VOID VkCheckInitCode(PCSTR Routine) {
  Kernel& k = Kernel::Get();
  if (k.io.loadingDrivers == 0)
    k.verifier.Report(Rule::InitCodeAfterLoad,
                      std::string("initialisation routine ") + Routine + " ran after its driver was loaded");
}

VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage) {
  // The file as the driver's source tree names it: its folder and name.
  std::string file = VoidFileName ? static_cast<const char*>(VoidFileName) : "?";
  size_t cut = file.rfind('/');
  if (cut != std::string::npos && cut > 0) cut = file.rfind('/', cut - 1);
  if (cut != std::string::npos) file.erase(0, cut + 1);
  std::string text = MutableMessage ? std::string(MutableMessage) + ": " : std::string();
  text += std::string(VoidFailedAssertion ? static_cast<const char*>(VoidFailedAssertion) : "?") + " is false at " +
          file + ":" + std::to_string(LineNumber);
  Kernel::Get().verifier.Report(Rule::AssertionFailed, std::move(text));
}

}  // extern "C"
