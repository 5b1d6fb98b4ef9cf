// The emulated system as tests, tools and benchmarks drive it.
//
// A System is one booted machine: a scheduler of cooperative threads on a
// virtual clock, the kernel objects, the verifier, the pool, the debug log and
// the object namespace. Driver code reaches it only through platform/nt.h;
// this header is for the code around the drivers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/nt.h"
#include "vk/faults.h"

namespace vk {

// Rules the verifier checks. A broken rule is reported with its name.
enum class Rule {
  WaitAtDispatchLevel,
  PagedCodeAtDispatchLevel,
  InitCodeAfterLoad,
  IrpCompletedTwice,
  IrpCompletedWithCancelRoutine,
  IrpCompletedWithSpinLockHeld,
  IrpCompletedWithPendingStatus,
  IrpFreedWhileOwned,
  IrpFreedTwice,
  IrpNotCompletedAtTeardown,
  IrpStackOverflow,
  PendingNotMarked,
  DispatchIrqlChanged,
  SpinLockReleasedAtWrongIrql,
  SpinLockNotHeld,
  SpinLockRecursion,
  SpinLockAcquiredAboveDispatch,
  LockOrder,
  PoolLeak,
  PoolDoubleFree,
  PagedPoolAtDispatchLevel,
  TimerFreedWhileSet,
  DpcFreedWhileQueued,
  WorkItemFreedWhileQueued,
  WorkItemLeak,
  PowerIrpStartNext,
  DeviceDeletedWhileAttached,
  Deadlock,
  IrpCompletedWithUndefinedStatus,
  PendingNotPropagated,
  CompletionNestedTooDeep,
  RecordFreedWhileInUse,
  LibraryRecordExitedWhileInUse,
  CallIntoDeletedDevice,
  CallIntoUnloadedDriver,
  SmartcardStatusNeitherSuccessNorFailure,
  IrpUsedAfterFree,
  DeviceReferenceLeaked,
  AssertionFailed,
};
const char* RuleName(Rule rule);

// Completion routines nested deeper than this on one stack are reported.
constexpr int kMaxCompletionNesting = 16;

struct Violation {
  Rule rule;
  std::string message;
  Nanos time;
};

struct LogLine {
  Nanos time;
  std::string text;
};

struct InterfaceState {
  std::wstring link;
  GUID guid;
  PDEVICE_OBJECT pdo;
  bool enabled;
};

struct PoolStats {
  std::uint64_t allocations = 0;  // successful allocations since boot
  std::uint64_t frees = 0;
  std::map<ULONG, std::uint64_t> liveBytesByTag;
  std::map<ULONG, std::uint64_t> liveBlocksByTag;
};

// Makes a pool tag from its four characters as written ("Ddk ").
constexpr ULONG PoolTag(const char (&t)[5]) {
  return ULONG(std::uint8_t(t[0])) | ULONG(std::uint8_t(t[1])) << 8 | ULONG(std::uint8_t(t[2])) << 16 |
         ULONG(std::uint8_t(t[3])) << 24;
}
std::string TagText(ULONG tag);

// An I/O request from an application thread (the I/O manager's side of a
// DeviceIoControl, open, close).
// It is done once it has been completed and the driver's dispatch routine
// has returned, as the I/O manager's wait for a synchronous request follows
// the call to the driver: a caller that then closes its handle and unloads
// the driver finds no thread still in the driver's code.
struct UserRequest {
  bool done = false;
  bool dispatched = false;  // the driver's dispatch routine has returned (pending or done)
  bool completed = false;   // the request reached the top of its stack
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<std::uint8_t> output;
  PIRP irp = nullptr;  // valid while !completed
  KEVENT event{};      // signalled when done
};

// What the kernel tells an observer as it happens (vx7's timeline): threads
// coming and going, requests sent to a driver, completed and freed, DPCs
// running, timers set, cancelled and expiring. `thread` is the thread the
// event happens on: a number from ThreadStarted, or 0 for the scheduler,
// where DPCs, timer expiries and the line's interrupts run. The observer is
// called inside the kernel's own call: it records and returns, and calls
// nothing of the system.
struct KernelEvent {
  enum class Kind {
    ThreadStarted,     // `thread` is the new thread; `name` its name
    ThreadEnded,       // `thread` returned from its body (or was unwound at teardown)
    RequestSent,       // IofCallDriver: `object` the IRP, `device` the device called, `name` its name
                       // (or its driver's, for a device without one)
    RequestCompleted,  // IofCompleteRequest: `object` the IRP, with `status` and `information`
    RequestFreed,      // the IRP's memory is given back (it may be reused for another)
    DpcStarted,        // `object` the DPC, `routine` its deferred routine
    DpcEnded,
    TimerSet,        // KeSetTimer: `object` the timer, `due` its absolute due time, `routine` its DPC (or null)
    TimerCancelled,  // the timer was set and is cancelled (or set again) before its time
    TimerExpired,
    DpcQueued,        // KeInsertQueueDpc put `object` in the queue, `routine` its deferred routine
    DpcRemoved,       // KeRemoveQueueDpc took it out before it ran
    WorkItemQueued,   // IoQueueWorkItem: `object` the work item, `routine` the routine, `device` its device
    WorkItemStarted,  // a worker thread runs it (`thread` is the worker)
    WorkItemEnded,
  };
  explicit KernelEvent(Kind kind, const void* object = nullptr) : kind(kind), object(object) {}

  Kind kind;
  Nanos time = 0;
  std::uint64_t thread = 0;
  const void* object = nullptr;
  std::string name;
  PDEVICE_OBJECT device = nullptr;
  UCHAR major = 0;
  UCHAR minor = 0;
  ULONG code = 0;  // the device control code of a device control
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  Nanos due = 0;
  const void* routine = nullptr;
};
using KernelObserver = std::function<void(const KernelEvent&)>;
// The bit of System::Options::observedKinds that stands for `kind`.
constexpr std::uint32_t ObservedKind(KernelEvent::Kind kind) { return std::uint32_t(1) << unsigned(kind); }

// The latest entries of a history (the debug log, a port's requests, its
// wire, its DTR changes), oldest first. A bounded history is a ring of at
// most `limit` entries whose entries are reused in place, so that recording
// one allocates nothing once the ring is full (a record's own containers keep
// their memory too) and a long run neither grows nor slows.
template <class T>
class History {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const History* h, std::size_t i) : h_(h), i_(i) {}
    reference operator*() const { return (*h_)[i_]; }
    pointer operator->() const { return &(*h_)[i_]; }
    reference operator[](difference_type n) const { return (*h_)[std::size_t(difference_type(i_) + n)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return {h_, i_++}; }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) { return {h_, i_--}; }
    const_iterator& operator+=(difference_type n) {
      i_ = std::size_t(difference_type(i_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const History* h_ = nullptr;
    std::size_t i_ = 0;
  };
  using value_type = T;
  using iterator = const_iterator;

  History() = default;
  // A copy holds the same entries, oldest first (and room for no more).
  History(const History& other) {
    for (const T& entry : other) *Add(kUnbounded) = entry;
  }
  History& operator=(const History& other) {
    if (this != &other) {
      clear();
      for (const T& entry : other) *Add(kUnbounded) = entry;
    }
    return *this;
  }
  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    std::size_t at = head_ + i;
    if (at >= size_) at -= size_;  // head_ is 0 unless the ring is full
    return At(at);
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  // Forgets the entries; their memory is kept for the next ones.
  void clear() {
    head_ = 0;
    size_ = 0;
  }

  // The entry to fill for a new record, the oldest one's when `limit` are
  // kept already; null when `limit` is 0 (nothing is kept). It holds what
  // an earlier record left: the caller sets every field.
  T* Add(std::size_t limit) {
    if (limit == 0) return nullptr;
    if (size_ < limit) {
      // Not full: the ring has not turned since it was last cleared, so the
      // entries in use are the first size_. Entries come in chunks that
      // never move.
      if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<T[]>(kChunk));
      return &At(size_++);
    }
    T* slot = &At(head_);
    if (++head_ == size_) head_ = 0;
    return slot;
  }
  void Append(T item, std::size_t limit) {
    if (T* slot = Add(limit)) *slot = std::move(item);
  }

 private:
  static constexpr std::size_t kUnbounded = SIZE_MAX;
  static constexpr std::size_t kChunk = 64;
  T& At(std::size_t at) const { return chunks_[at / kChunk][at % kChunk]; }

  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t head_ = 0;  // the oldest entry, once the ring is full
  std::size_t size_ = 0;
};

// Preemption points: kernel calls at which the calling thread lets what
// other processors would do meanwhile happen first. Every thread otherwise
// runs until it blocks, so a driver that reads a pointer and then acts on it
// never sees a completion on another processor come in between.
enum class PreemptionPoint : unsigned {
  CancelIrp,         // IoCancelIrp, at its entry
  CallDriver,        // IofCallDriver, at its entry
  CompleteRequest,   // IofCompleteRequest, at its entry
  SpinLock,          // KeAcquireSpinLock and IoAcquireCancelSpinLock before the lock is taken,
                     // KeReleaseSpinLock and IoReleaseCancelSpinLock once it is given back
  SetEvent,          // KeSetEvent, once the event is signalled (the thread woken may go first)
  SetCancelRoutine,  // IoSetCancelRoutine, once the routine is exchanged (a cancel may come first)
  QueueDpc,          // KeInsertQueueDpc, once the DPC is queued (it may run first)
  SetTimer,          // KeSetTimer, once the timer is set (one due now may expire first)
};
constexpr unsigned kPreemptionPoints = 8;
constexpr std::uint32_t PointBit(PreemptionPoint point) { return 1u << unsigned(point); }
constexpr std::uint32_t kAllPreemptionPoints = (1u << kPreemptionPoints) - 1;

// Where and how often a thread is preempted (System::Options::preemption,
// System::SetPreemption). At a chosen point a thread below DISPATCH_LEVEL
// holding no spin lock goes behind every other ready thread and every timed
// event and DPC due now, which all run first; a thread at DISPATCH_LEVEL
// holding no spin lock is not switched away, but the timed events and DPCs
// due now run (on another processor) before it goes on; a thread holding a
// spin lock, a DPC and a timed event go on at once. A thread switched away
// may also be kept off its processor for a while (`slice`, a chance per
// preemption): it goes on at a drawn time up to kPreemptionSlice later, and
// what falls due meanwhile (a completion carried out late, a card event, a
// timer) comes first, as when the system scheduler gave its processor to
// another thread for a time slice. Off unless `points` names a point; the
// chances are drawn from the preemption's own seeded generator, so the
// scheduler's and the lateness' choices are not disturbed. Virtual time
// only.
constexpr Nanos kPreemptionSlice = 15'000'000;  // 15 ms
struct Preemption {
  std::uint32_t points = 0;  // PointBit of each chosen point
  double probability = 1.0;  // that a call at a chosen point yields
  double slice = 0;          // that a thread switched away stays off for a while
  std::uint64_t seed = 1;
  // Preemption at each of `points`, every time.
  static Preemption At(std::initializer_list<PreemptionPoint> points) {
    Preemption p;
    for (PreemptionPoint point : points) p.points |= PointBit(point);
    return p;
  }
};

class SerialPort;
class Kernel;
class PortHost;

class System : public EventQueue {
 public:
  struct Options {
    std::uint64_t seed = 1;
    bool echoLog = false;  // print DbgPrint lines on stderr as they come
    // Called with every DbgPrint text as it comes (any thread that prints).
    std::function<void(Nanos time, const std::string& text)> logSink;
    bool echoViolations = true;  // print verifier reports on stderr
    bool realTime = false;       // wall clock instead of virtual time
    // Several systems of one process, each on an OS thread of its own (the
    // IFD handler's, one a reader, each with its own clock): they share one
    // processor, so that one system runs at a time, as its own threads do,
    // and the state the drivers and the library keep per process is never
    // touched by two at once. The thread that boots a system holds the
    // processor until the system ends, except while it sleeps for the wall
    // clock or for another thread that took the loop over (TryEnterLoop,
    // which holds it until LeaveLoop). A system that shares it may be booted
    // beside others that share it; one that does not stays alone.
    bool shareProcessor = false;
    // How many of the latest debug log lines, serial requests and wire
    // characters are kept for reading back (Log, SerialPort::Requests,
    // SerialPort::Wire, SerialPort::DtrHistory): kKeepAll keeps them all, 0
    // none. Unset, a virtual-time system keeps the last kVirtualTimeHistory
    // (more than a test reads back, and a long run's memory stays flat) and
    // a real-time one, which runs for as long as it is left, the last
    // kRealTimeHistory.
    std::optional<std::size_t> history;

    // Lateness where a real kernel may be late: the delayed work queue runs
    // its items after a delay, and the serial port completes a share of its
    // requests asynchronously; both are drawn from the seed.
    bool lateness = true;

    // Told of every thread, request, DPC and timer (see KernelEvent).
    KernelObserver observer;
    // The kinds of event the observer is told of (ObservedKind bits): all
    // unless it says otherwise. An observer that does not follow requests
    // leaves them out, and requests then cost it nothing.
    std::uint32_t observedKinds = ~std::uint32_t(0);

    // Preemption points (see Preemption): none unless chosen, and a run
    // without them is the same as before they existed.
    Preemption preemption;

    // Called when LoadDriver has a module that no driver of this system
    // holds, before its entry runs: a program that keeps its modules mapped
    // from one system to the next puts their data back as it was loaded.
    std::function<void(void* module)> moduleLoaded;
  };
  static constexpr std::size_t kKeepAll = SIZE_MAX;
  static constexpr std::size_t kRealTimeHistory = 256;
  static constexpr std::size_t kVirtualTimeHistory = 65536;

  System();
  explicit System(Options options);
  ~System() override;
  // Gives the system up without tearing it down (a thread of it is stuck
  // inside a driver): its memory is left as it is, and the process, or a
  // child forked from it, may boot another.
  void Abandon();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  static System* Current();
  // A number no other system of the process has had: what a library that
  // outlives systems keys its state by (a new system may take a torn-down
  // one's address).
  std::uint64_t Generation() const { return generation_; }
  const Options& options() const;
  // The number of entries each history keeps (see Options::history).
  std::size_t HistoryLimit() const { return historyLimit_; }

  // ---- threads and time
  // Starts a thread of the emulated system at PASSIVE_LEVEL.
  void CreateThread(std::string name, std::function<void()> body);
  // Runs `body` as a thread and the scheduler until it has returned. Returns
  // false (and reports a deadlock) when the body can never finish; its thread
  // lives on, blocked, and may still go on later (or is unwound at teardown).
  bool Run(std::function<void()> body);
  // Runs until nothing is ready and no event is due before `deadline`.
  void RunFor(Nanos duration);
  // Replaces the preemption points from now on (the generator starts again
  // from the new seed); Preemption{} turns preemption off.
  void SetPreemption(const Preemption& preemption);
  // Yields made at preemption points since boot.
  std::uint64_t Preemptions() const;
  // Runs until `done` holds; false when nothing can make progress any more.
  bool RunUntil(const std::function<bool()>& done);
  // Hands work in from another OS thread; it runs on the scheduler at
  // PASSIVE_LEVEL, typically to start a thread.
  void Post(std::function<void()> fn);
  // Real time: takes the scheduler over from the OS thread that runs it,
  // while that thread sleeps in its wait, so that the calling thread can
  // start threads and RunUntil its own work is done with no hand-off between
  // threads; LeaveLoop gives it back. False when the scheduler is running on
  // another thread (Post then), or in virtual time.
  bool TryEnterLoop();
  void LeaveLoop();

  Nanos Now() const override;
  // Real time: the wall clock on the system's time scale, which Now() may
  // lead (the system ran ahead of it); Now() in virtual time.
  Nanos WallNow() const;
  Handle Schedule(Nanos at, std::function<void()> fn) override;
  void Cancel(Handle handle) override;

  // ---- drivers and objects
  // Loads a driver shared object and runs its DriverEntry.
  NTSTATUS LoadDriver(const std::string& path, const std::wstring& name, PDRIVER_OBJECT* driver);
  // Creates a driver whose entry routine is linked into the program.
  NTSTATUS CreateDriver(const std::wstring& name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
  void UnloadDriver(PDRIVER_OBJECT driver);
  PDEVICE_OBJECT FindDevice(const std::wstring& name) const;
  std::vector<InterfaceState> Interfaces() const;
  // The link of the first of Interfaces() that `pdo` registered in class
  // `guid` and has enabled, without copying the others (a caller that opens
  // a device by its interface asks this before every open).
  std::optional<std::wstring> EnabledInterface(PDEVICE_OBJECT pdo, const GUID& guid) const;
  std::vector<std::wstring> SymbolicLinks() const;

  // ---- the serial port driver
  // Creates serial port `index` ("\Device\Serial<index>") with its line.
  // The system owns its ports; they go before its kernel at teardown.
  SerialPort& AddSerialPort(unsigned index);
  SerialPort* Port(unsigned index);
  // What the ports and the lines behind them reach of the system: its clock,
  // timed events and real-time loop (vk/port_host.h).
  PortHost& Host();

  // ---- the Plug and Play and power managers
  // Enumerates a device on `pdo` for `driver`: calls its AddDevice routine.
  NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
  // Sends a Plug and Play request to the top of `pdo`'s stack and waits.
  NTSTATUS Pnp(PDEVICE_OBJECT pdo, UCHAR minor);
  // Start as the manager does it: a failed start is followed by removal.
  NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
  // Query-remove then remove (or the remove after a surprise removal).
  NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
  NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo);
  // A system power request (IRP_MN_QUERY_POWER or IRP_MN_SET_POWER).
  NTSTATUS SystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
  // The power state a device last reported with PoSetPowerState.
  DEVICE_POWER_STATE DevicePower(PDEVICE_OBJECT device) const;

  // ---- applications
  NTSTATUS Open(PDEVICE_OBJECT device, PFILE_OBJECT* file);
  NTSTATUS Open(const std::wstring& name, PFILE_OBJECT* file);
  void Close(PFILE_OBJECT file);
  // Sends IRP_MJ_CLEANUP for the file alone, as the I/O manager does when
  // the last handle goes while the file object stays (requests in flight);
  // Close sends it again with the close.
  NTSTATUS Cleanup(PFILE_OBJECT file);
  // Starts a buffered device control; the request completes asynchronously.
  std::shared_ptr<UserRequest> StartIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                              ULONG outputLength, bool internal = false);
  // Sends a device control and waits (from a thread of the system).
  std::shared_ptr<UserRequest> IoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                         ULONG outputLength, bool internal = false);
  void CancelRequest(const std::shared_ptr<UserRequest>& request);
  // Waits (from a thread of the system) until the request is done.
  void Wait(const std::shared_ptr<UserRequest>& request);

  // ---- debug output
  const History<LogLine>& Log() const;
  std::string LogText() const;  // all lines joined
  void ClearLog();
  // Index of the first log line at or after `from` that equals `text`, or -1.
  long FindLog(const std::string& text, size_t from = 0) const;

  // ---- verifier
  const std::vector<Violation>& Violations() const;
  size_t CountViolations(Rule rule) const;
  // Removes and returns the reports of `rule`.
  std::vector<Violation> TakeViolations(Rule rule);
  void ClearViolations();
  // Runs the end-of-life checks now (leaks, requests never completed).
  void CheckTeardown();

  // ---- pool
  PoolStats Pool() const;
  // ---- resource failures (vk/faults.h)
  // Replaces the fault plan; its countdown starts again from this call.
  void SetFaultPlan(const FaultPlan& plan);
  const FaultPlan& GetFaultPlan() const;
  // Calls and faults fired per site since boot (or the last reset).
  FaultCounts Faults() const;
  void ResetFaultCounts();
  // Shorthands, each replacing the plan's countdown and keeping its chances.
  // The next `count` allocations (of `tag`, or of any tag when 0) fail.
  void FailPoolAllocations(unsigned count, ULONG tag = 0);
  // IoCreateDevice, IoAttachDeviceToDeviceStack, IoAllocateIrp,
  // IoBuildDeviceIoControlRequest, PoRequestPowerIrp: fail the next n calls.
  void FailNextCreateDevice(unsigned count = 1);
  void FailNextAttach(unsigned count = 1);
  void FailNextIrpAllocation(unsigned count = 1);
  void FailNextPowerRequest(unsigned count = 1, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);

 private:
  std::size_t historyLimit_ = 0;  // from the options
  std::uint64_t generation_ = 0;
  std::unique_ptr<Kernel> kernel_;
  std::map<unsigned, std::unique_ptr<SerialPort>> ports_;
  PDRIVER_OBJECT serialDriver_ = nullptr;  // "\Driver\Serial", made with the first port
};

// Verifier hooks for the platform's own libraries: while a request is inside
// a record (a smart card library record, the driver's record behind it), the
// record must be neither freed nor torn down. Calls nest.
void NoteRecordInUse(const void* record, const char* what);
void NoteRecordDone(const void* record);
// Whether a request is inside `record` now.
bool RecordInUse(const void* record);
void ReportRule(Rule rule, const std::string& message);

// Formats bytes as "10 02 00 10 03".
std::string Hex(const std::uint8_t* data, size_t length);
std::string Hex(const std::vector<std::uint8_t>& data);
// Status name and value: "STATUS_IO_TIMEOUT (0xC00000B5)".
std::string StatusText(NTSTATUS status);

}  // namespace vk
