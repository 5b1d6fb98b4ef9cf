// The System facade: boot, teardown, driver loading and the application side
// of the I/O manager.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel.h"
#include "vk/serial_port.h"

namespace vk {

namespace {
// The system that System::Current() answers. Boot and HoldProcessor point it at their system;
// teardown and Abandon set it back to null.
System* g_system = nullptr;

// Written into the Type field of the file objects that Open allocates.
constexpr CSHORT kIoTypeFile = 5;
// Written into the Type field of the driver objects that StartDriver allocates.
constexpr CSHORT kIoTypeDriver = 4;

// Runs `fn` in a thread of the system: directly when already in one,
// otherwise in a new thread while the scheduler runs until it is done (see
// RunCallerThread). False, with a deadlock reported, when it can never finish.
bool RunInThread(Kernel& k, const char* what, std::function<void()> fn, std::function<void()> late = nullptr) {
  // Already on a fiber, so the work runs inline. No new thread is created and no loop is started.
  if (k.scheduler.currentFiber()) {
    fn();
    return true;
  }
  // Here the loop is running but no fiber is current, as in a DPC or a timed event. A second
  // RunLoop is not started from inside the running one; the process aborts instead.
  if (k.scheduler.loopRunning) {
    std::fprintf(stderr, "vk: %s needs a thread of the system\n", what);
    std::abort();
  }
  // `late` goes along to RunCallerThread, so an abandoned call still runs it once `fn` finally
  // returns.
  if (RunCallerThread(k, what, std::move(fn), std::move(late))) return true;
  k.verifier.Report(Rule::Deadlock, std::string(what) + " never finished");
  return false;
}
}  // namespace

// The caller's side and the fiber's side share their state through the shared `Call`. The fiber
// may outlive this frame: when the loop gives up, the fiber stays and may finish in a later loop.
// It sets `finished` before it checks `abandoned`, so `late` runs only for a call that was given
// up.
bool RunCallerThread(Kernel& k, const char* name, std::function<void()> fn, std::function<void()> late) {
  struct Call {
    bool finished = false;
    bool abandoned = false;  // the caller gave up on it
  };
  auto call = std::make_shared<Call>();
  k.scheduler.CreateFiber(name, [call, fn = std::move(fn), late = std::move(late)] {
    fn();
    call->finished = true;
    if (call->abandoned && late) late();
  });
  // System::Run treats a false result as every thread being blocked with no event due. In that
  // case the fiber has not finished.
  if (k.scheduler.RunLoop([&call] { return call->finished; })) return true;
  // Read by the fiber once `fn` returns. From then on its completion runs `late` instead of
  // reporting to this caller.
  call->abandoned = true;
  return false;
}

Kernel* Kernel::current_ = nullptr;

namespace {
// The systems of the process and the one processor that those which share it
// take turns on (Options::shareProcessor).
std::mutex g_systemsMutex;
// The number of systems booted in the process, guarded by g_systemsMutex.
int g_systems = 0;
// True while a system that does not share the processor is booted. No other system may boot until
// it goes.
bool g_aloneBooted = false;
// Held by the OS thread whose system is running, when systems share the processor.
std::mutex g_processor;
thread_local Kernel* t_holding = nullptr;  // the system this OS thread holds the processor for
}  // namespace

// Does nothing unless the processor is shared. Otherwise it may block until another system's
// thread releases the processor. The globals are pointed at this system only after the lock is
// held.
void Kernel::HoldProcessor() {
  if (!options.shareProcessor) return;
  g_processor.lock();
  t_holding = this;
  current_ = this;
  g_system = &system;
}

// Leaves Kernel::current_ and g_system as they are. The next system to hold the processor
// overwrites them.
void Kernel::ReleaseProcessor() {
  if (!options.shareProcessor) return;
  t_holding = nullptr;
  g_processor.unlock();
}

// True only when this OS thread holds the processor for a different system.
bool Kernel::HeldForAnother() const { return t_holding && t_holding != this; }

void Kernel::NoSystem() {
  std::fprintf(stderr, "vk: kernel call with no system booted\n");
  std::abort();
}

Kernel::Kernel(System& sys, const System::Options& opts) : system(sys), options(opts) {}

// Events whose kind is not in the observedKinds bitmask are dropped before any work is done. For
// thread start and end, the thread field the caller filled in is kept. Every other event gets the
// current context's id, which is 0 on the scheduler's context.
void Kernel::Observe(KernelEvent event) {
  if (!(options.observedKinds & ObservedKind(event.kind))) return;
  event.time = scheduler.now();
  if (event.kind != KernelEvent::Kind::ThreadStarted && event.kind != KernelEvent::Kind::ThreadEnded)
    event.thread = scheduler.current()->id;
  options.observer(event);
}

Kernel::~Kernel() = default;

System::System() : System(Options{}) {}

System::System(Options options) {
  {
    std::lock_guard<std::mutex> lock(g_systemsMutex);
    // Refused when a system booted alone is live, when this one would boot alone beside another,
    // or when this OS thread already holds the processor for a sharing system. Two sharing systems
    // are allowed only on different threads.
    if (g_aloneBooted || (g_systems > 0 && !options.shareProcessor) || (options.shareProcessor && t_holding)) {
      std::fprintf(stderr,
                   "vk: only one system can be booted at a time (on one thread, when they share the processor)\n");
      std::abort();
    }
    ++g_systems;
    g_aloneBooted = !options.shareProcessor;
    // A static counter, bumped under g_systemsMutex, so each system gets a distinct generation.
    static std::uint64_t generations = 0;
    generation_ = ++generations;
  }
  // An explicit history option wins. Otherwise the default depends on the time mode.
  historyLimit_ = options.history ? *options.history : options.realTime ? kRealTimeHistory : kVirtualTimeHistory;
  kernel_ = std::make_unique<Kernel>(*this, options);
  // For a shared processor this may wait for other systems. The globals are then set here as well,
  // since HoldProcessor returns early when the processor is not shared.
  kernel_->HoldProcessor();
  Kernel::current_ = kernel_.get();
  g_system = this;
  Kernel& k = *kernel_;
  KeInitializeEvent(&k.io.workEvent, SynchronizationEvent, FALSE);
  k.scheduler.CreateFiber("system worker", [&k] { k.io.WorkerThread(); });
}

// Teardown checks run while everything is still alive. Blocked fibers are unwound before the ports
// and the kernel go. `shared` is read first because the kernel's options are no longer reachable
// after kernel_.reset().
System::~System() {
  Kernel& k = *kernel_;
  CheckTeardown();
  k.scheduler.UnwindFibers();
  ports_.clear();
  bool shared = k.options.shareProcessor;
  kernel_.reset();
  Kernel::current_ = nullptr;
  g_system = nullptr;
  // The processor is unlocked directly, because ReleaseProcessor needs the kernel that is already
  // gone.
  if (shared) {
    t_holding = nullptr;
    g_processor.unlock();
  }
  std::lock_guard<std::mutex> lock(g_systemsMutex);
  --g_systems;
  // Only this system can have set it, since a system booted alone refuses every other boot.
  g_aloneBooted = false;
}

// Gives up the globals, the processor and the count without destroying the kernel. Each is
// released only if it still belongs to this system.
void System::Abandon() {
  bool shared = kernel_->options.shareProcessor;
  if (Kernel::current_ == kernel_.get()) {
    Kernel::current_ = nullptr;
    g_system = nullptr;
  }
  if (shared && t_holding == kernel_.get()) {
    t_holding = nullptr;
    g_processor.unlock();
  }
  std::lock_guard<std::mutex> lock(g_systemsMutex);
  --g_systems;
  g_aloneBooted = false;
}

System* System::Current() { return g_system; }
const System::Options& System::options() const { return kernel_->options; }

void System::CreateThread(std::string name, std::function<void()> body) {
  kernel_->scheduler.CreateFiber(std::move(name), std::move(body));
}

// The body runs as a fiber named "main". A false result means it never finished, reported as a
// deadlock.
bool System::Run(std::function<void()> body) {
  Kernel& k = *kernel_;
  if (RunCallerThread(k, "main", std::move(body))) return true;
  k.verifier.Report(Rule::Deadlock, "the main thread can never finish: every thread is blocked and no event is due");
  return false;
}

// Example: now 1000 and duration 500 give a deadline of 1500. Schedule raises a past time to now,
// so a negative duration ends at once.
void System::RunFor(Nanos duration) {
  Kernel& k = *kernel_;
  Nanos deadline = k.scheduler.now() + duration;
  bool reached = false;
  Handle h = k.scheduler.Schedule(deadline, [&] { reached = true; });
  // If the loop stops first, the event is cancelled. Otherwise it would later write through a
  // reference to `reached`, whose frame has returned.
  if (!k.scheduler.RunLoop([&] { return reached; })) {
    k.scheduler.Cancel(h);
  }
}

void System::SetPreemption(const Preemption& preemption) { kernel_->scheduler.SetPreemption(preemption); }
std::uint64_t System::Preemptions() const { return kernel_->scheduler.preemptions; }

bool System::RunUntil(const std::function<bool()>& done) { return kernel_->scheduler.RunLoop(done); }

void System::Post(std::function<void()> fn) { kernel_->scheduler.Post(std::move(fn)); }
bool System::TryEnterLoop() { return kernel_->scheduler.TryEnterLoop(); }
void System::LeaveLoop() { kernel_->scheduler.LeaveLoop(); }

Nanos System::Now() const { return kernel_->scheduler.now(); }
// Virtual time has no wall clock, so the system's own time is answered.
Nanos System::WallNow() const {
  return kernel_->options.realTime ? kernel_->scheduler.WallNow() : kernel_->scheduler.now();
}
EventQueue::Handle System::Schedule(Nanos at, std::function<void()> fn) {
  return kernel_->scheduler.Schedule(at, std::move(fn));
}
void System::Cancel(Handle handle) { kernel_->scheduler.Cancel(handle); }

// ------------------------------------------------------------ drivers
namespace {
// Creates a driver object and runs its entry routine. A driver whose entry
// fails goes, and its module (when it was loaded from one) with it. An entry
// that can never finish leaves both as they are, and reports null: they go
// when it fails later, or with the system.
NTSTATUS StartDriver(Kernel& k, const std::wstring& name, PDRIVER_INITIALIZE entry, void* module, PDRIVER_OBJECT* out) {
  // Zeroed, so every field not set below is null.
  auto* driver = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT)));
  driver->Type = kIoTypeDriver;
  driver->Size = sizeof(DRIVER_OBJECT);
  // The name kept in the driver's record backs DriverName.Buffer, so the buffer lives as long as
  // the record.
  DriverInfo& info = k.io.drivers[driver];
  info.name = name;
  info.module = module;
  info.extension = std::make_unique<DRIVER_EXTENSION>();
  info.extension->DriverObject = driver;
  driver->DriverExtension = info.extension.get();
  driver->DriverName.Buffer = info.name.data();
  // Both lengths are in bytes, with no terminator: a name of 11 characters gives 22.
  driver->DriverName.Length = USHORT(info.name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  struct Entry {
    std::wstring registry;
    UNICODE_STRING registryPath;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
  };
  // Shared, because the late callback may read the status after StartDriver has returned.
  auto call = std::make_shared<Entry>();
  // Takes the name from its last backslash on. For example, L"\\Driver\\Serial" yields
  // "...\\Services\\Serial".
  call->registry = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services" + name.substr(name.rfind(L'\\'));
  RtlInitUnicodeString(&call->registryPath, call->registry.c_str());
  // Reads the module before erasing the record. The driver's memory is freed before its module is
  // closed.
  auto failed = [&k, driver] {
    auto it = k.io.drivers.find(driver);
    void* loaded = it->second.module;
    k.io.drivers.erase(it);
    std::free(driver);
    if (loaded) dlclose(loaded);
  };
  bool finished = RunInThread(
      k, "driver entry",
      [&k, driver, entry, call] {
        // loadingDrivers counts the entry routines in progress while this one runs.
        k.io.loadingDrivers++;
        call->status = entry(driver, &call->registryPath);
        k.io.loadingDrivers--;
      },
      [call, failed] {
        if (!NT_SUCCESS(call->status)) failed();
      });
  // The driver record and the module are left in place. The caller sees null and a failure status.
  if (!finished) {
    if (out) *out = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(call->status)) {
    failed();
    driver = nullptr;
  }
  if (out) *out = driver;
  return call->status;
}
}  // namespace

NTSTATUS System::CreateDriver(const std::wstring& name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* out) {
  return StartDriver(*kernel_, name, entry, nullptr, out);
}

NTSTATUS System::LoadDriver(const std::string& path, const std::wstring& name, PDRIVER_OBJECT* out) {
  if (out) *out = nullptr;
  // RTLD_NOW resolves every symbol at load. RTLD_LOCAL keeps the module's symbols out of the
  // global namespace.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "vk: cannot load %s: %s\n", path.c_str(), dlerror());
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  kernel_->verifier.ModuleLoaded(module);
  // dlopen hands back the same handle for a module that is already loaded. The moduleLoaded
  // callback therefore fires only when no registered driver uses this handle yet.
  if (const auto& loaded = kernel_->options.moduleLoaded) {
    auto& drivers = kernel_->io.drivers;
    if (std::none_of(drivers.begin(), drivers.end(), [module](const auto& d) { return d.second.module == module; }))
      loaded(module);
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
  if (!entry) {
    dlclose(module);
    return STATUS_INVALID_PARAMETER;
  }
  return StartDriver(*kernel_, name, entry, module, out);
}

void System::UnloadDriver(PDRIVER_OBJECT driver) {
  Kernel& k = *kernel_;
  // A driver object not in the records is ignored.
  if (!k.io.drivers.count(driver)) return;
  // After the unload routine: in its thread when it could not finish while
  // the caller waited, since the driver's code may still be running till then.
  auto unloaded = [&k, driver] {
    auto it = k.io.drivers.find(driver);
    void* module = it->second.module;
    if (module) k.verifier.ModuleUnloading(module, it->second.name);
    k.io.drivers.erase(it);
    std::free(driver);
    if (module) dlclose(module);
  };
  // A driver without an unload routine, or whose unload finished, has its record dropped right
  // here.
  if (driver->DriverUnload && !RunInThread(
                                  k, "driver unload", [driver] { driver->DriverUnload(driver); }, unloaded))
    return;
  unloaded();
}

PDEVICE_OBJECT System::FindDevice(const std::wstring& name) const { return kernel_->io.Resolve(name); }

std::vector<InterfaceState> System::Interfaces() const {
  std::vector<InterfaceState> result;
  for (auto& [link, entry] : kernel_->io.interfaces) result.push_back({link, entry.guid, entry.pdo, entry.enabled});
  return result;
}

std::optional<std::wstring> System::EnabledInterface(PDEVICE_OBJECT pdo, const GUID& guid) const {
  for (auto& [link, entry] : kernel_->io.interfaces)
    if (entry.pdo == pdo && entry.enabled && std::memcmp(&entry.guid, &guid, sizeof guid) == 0) return link;
  return std::nullopt;
}

std::vector<std::wstring> System::SymbolicLinks() const {
  std::vector<std::wstring> result;
  for (auto& [link, target] : kernel_->io.symbolicLinks) result.push_back(link);
  return result;
}

SerialPort& System::AddSerialPort(unsigned index) {
  auto& slot = ports_[index];
  // Calling it again for the same index hands back the existing port.
  if (!slot) slot = std::make_unique<SerialPort>(*this, &serialDriver_, index);
  return *slot;
}

// The scheduler is the system's PortHost.
PortHost& System::Host() { return kernel_->scheduler; }

SerialPort* System::Port(unsigned index) {
  auto it = ports_.find(index);
  return it == ports_.end() ? nullptr : it->second.get();
}

// ------------------------------------------------------------ applications
NTSTATUS System::Open(PDEVICE_OBJECT device, PFILE_OBJECT* file) {
  Kernel& k = *kernel_;
  *file = nullptr;
  // Opens go to the top of the attachment chain. The open is exclusive if any device in the chain
  // has DO_EXCLUSIVE.
  PDEVICE_OBJECT top = device;
  bool exclusive = (device->Flags & DO_EXCLUSIVE) != 0;
  while (top->AttachedDevice) {
    top = top->AttachedDevice;
    exclusive = exclusive || (top->Flags & DO_EXCLUSIVE);
  }
  // operator[] creates the record for a device seen for the first time.
  DeviceInfo& info = k.io.devices[top];
  // Counting in-flight opens here is what makes a second exclusive open fail while the first is
  // still running.
  if (exclusive && info.openHandles > 0) return STATUS_ACCESS_DENIED;
  if (info.deleted || info.removing) return STATUS_DELETE_PENDING;
  auto* fo = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
  fo->Type = kIoTypeFile;
  fo->Size = sizeof(FILE_OBJECT);
  fo->DeviceObject = top;
  ObfReferenceObject(top);
  info.openHandles++;  // counted from the start so that a second open is refused meanwhile
  // A failed open gives the file object and its reference back. An open the
  // caller gave up on (it could never finish) keeps them until it ends, and
  // is then closed again if it succeeded: nobody holds its handle.
  auto failed = [&k, top, fo] {
    k.io.devices[top].openHandles--;
    std::free(fo);
    ObfDereferenceObject(top);
  };
  auto status = std::make_shared<NTSTATUS>(STATUS_UNSUCCESSFUL);
  bool finished = RunInThread(
      k, "open",
      [&k, top, fo, status] {
        // `opening` counts the create requests in flight on the device.
        k.io.devices[top].opening++;
        *status = k.io.SendSynchronous(top, fo, IRP_MJ_CREATE);
        // Looked up again rather than with operator[], so no record is created if the device's
        // record was removed during the create.
        if (auto it = k.io.devices.find(top); it != k.io.devices.end()) it->second.opening--;
      },
      [&k, fo, status, failed] {
        k.io.abandonedOpens.erase(fo);
        if (!NT_SUCCESS(*status)) {
          failed();
          return;
        }
        k.io.files.insert(fo);
        k.io.ReleaseFile(fo);
      });
  if (!finished) {
    // Tracked here until its late callback runs and erases it.
    k.io.abandonedOpens.insert(fo);
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(*status)) {
    failed();
    return *status;
  }
  k.io.files.insert(fo);
  *file = fo;
  return STATUS_SUCCESS;
}

NTSTATUS System::Open(const std::wstring& name, PFILE_OBJECT* file) {
  Kernel& k = *kernel_;
  *file = nullptr;
  // Interface links are looked up first. A disabled one is not found, even when the name would
  // otherwise resolve to a device.
  auto it = k.io.interfaces.find(name);
  if (it != k.io.interfaces.end()) {
    if (!it->second.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    return Open(it->second.pdo, file);
  }
  PDEVICE_OBJECT device = k.io.Resolve(name);
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  return Open(device, file);
}

void System::Close(PFILE_OBJECT file) {
  Kernel& k = *kernel_;
  RunInThread(k, "close", [&k, file] { k.io.ReleaseFile(file); });
}

NTSTATUS System::Cleanup(PFILE_OBJECT file) {
  Kernel& k = *kernel_;
  auto status = std::make_shared<NTSTATUS>(STATUS_UNSUCCESSFUL);
  // The initial STATUS_UNSUCCESSFUL is returned if the cleanup never finished.
  RunInThread(k, "cleanup",
              [&k, file, status] { *status = k.io.SendSynchronous(file->DeviceObject, file, IRP_MJ_CLEANUP); });
  return *status;
}

std::shared_ptr<UserRequest> System::StartIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                                    ULONG outputLength, bool internal) {
  Kernel& k = *kernel_;
  auto request = std::make_shared<UserRequest>();
  KeInitializeEvent(&request->event, NotificationEvent, FALSE);
  PDEVICE_OBJECT device = file->DeviceObject;
  PIRP irp = k.io.NewIrp(device->StackSize);
  IrpInfo& info = IrpPool::Record(irp);
  info.origin = "application device control";
  // One buffer serves both input and output, sized for the larger. For example, 8 bytes in and 64
  // out give 64.
  size_t size = std::max(inputLength, outputLength);
  if (size) k.io.irps.SystemBuffer(irp, size, input, inputLength);
  irp->AssociatedIrp.SystemBuffer = info.systemBuffer;
  irp->RequestorMode = UserMode;
  info.onFinal = [request, outputLength](PIRP done) {
    Kernel& kk = Kernel::Get();
    IrpInfo* i = kk.io.Info(done);
    request->status = done->IoStatus.Status;
    request->information = done->IoStatus.Information;
    // Output is kept unless the status has error severity, meaning its top two bits are both set.
    // At most outputLength bytes are kept: Information 100 with outputLength 64 keeps 64.
    if ((ULONG(request->status) & 0xC0000000u) != 0xC0000000u && i->systemBuffer) {
      size_t n = std::min<size_t>(done->IoStatus.Information, outputLength);
      auto* bytes = static_cast<std::uint8_t*>(i->systemBuffer);
      request->output.assign(bytes, bytes + n);
    }
    request->completed = true;
    // Cleared so that CancelRequest does not cancel an IRP that has already finished.
    request->irp = nullptr;
    // `done` needs both completion and dispatch. Whichever of this callback and the sending fiber
    // comes second sets it and signals the event. A synchronous completion inside IofCallDriver
    // leaves that to the fiber.
    if (request->dispatched) {
      request->done = true;
      kk.SetEvent(&request->event);
    }
  };
  auto* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  stack->FileObject = file;
  request->irp = irp;
  // Sent from a fiber of its own, so the request is returned without waiting for it.
  k.scheduler.CreateFiber("application", [device, irp, request] {
    IofCallDriver(device, irp);
    request->dispatched = true;
    if (request->completed) {
      request->done = true;
      Kernel::Get().SetEvent(&request->event);
    }
  });
  return request;
}

std::shared_ptr<UserRequest> System::IoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                               ULONG outputLength, bool internal) {
  auto request = StartIoControl(file, code, input, inputLength, outputLength, internal);
  Wait(request);
  return request;
}

void System::Wait(const std::shared_ptr<UserRequest>& request) {
  Kernel& k = *kernel_;
  RunInThread(k, "wait", [request] {
    while (!request->done) KeWaitForSingleObject(&request->event, Executive, UserMode, FALSE, nullptr);
  });
}

void System::CancelRequest(const std::shared_ptr<UserRequest>& request) {
  // The I/O manager's own cancel: the request is live while it is not done.
  if (request->done || !request->irp) return;
  kernel_->io.Cancel(request->irp);
}

// ------------------------------------------------------------ log
const History<LogLine>& System::Log() const { return kernel_->log; }

std::string System::LogText() const {
  std::string text;
  // Lines are joined as they are, with no separator added.
  for (auto& line : kernel_->log) text += line.text;
  return text;
}

void System::ClearLog() { kernel_->log.clear(); }

// Exact match only, starting at index `from`. Returns -1 when no line matches.
long System::FindLog(const std::string& text, size_t from) const {
  for (size_t i = from; i < kernel_->log.size(); ++i)
    if (kernel_->log[i].text == text) return long(i);
  return -1;
}

// ------------------------------------------------------------ verifier
const std::vector<Violation>& System::Violations() const { return kernel_->verifier.violations; }

size_t System::CountViolations(Rule rule) const {
  size_t n = 0;
  for (auto& v : kernel_->verifier.violations) n += v.rule == rule;
  return n;
}

std::vector<Violation> System::TakeViolations(Rule rule) {
  std::vector<Violation> taken;
  auto& all = kernel_->verifier.violations;
  for (auto it = all.begin(); it != all.end();) {
    if (it->rule == rule) {
      taken.push_back(*it);
      // erase returns the next element, so the scan continues without skipping one.
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void System::ClearViolations() { kernel_->verifier.violations.clear(); }

void System::CheckTeardown() { kernel_->verifier.TeardownChecks(); }

// ------------------------------------------------------------ pool and faults
PoolStats System::Pool() const { return kernel_->pool.Stats(); }

namespace {
// A countdown of `count` faults at one site from the next call on; chances
// already in the plan stay.
FaultPlan FailNext(const FaultPlan& current, FaultSite site, unsigned count, ULONG tag = 0) {
  FaultPlan plan = current;
  // The sites are replaced by this single site, and a count of 0 turns them all off. Other sites
  // in the plan stop failing, and poolTag is reset to `tag` even for sites that are not pool
  // sites.
  plan.sites = count ? SiteBit(site) : 0;
  plan.poolTag = tag;
  plan.countdown = 0;
  plan.repeat = count;
  return plan;
}
}  // namespace

void System::SetFaultPlan(const FaultPlan& plan) { kernel_->faults.Set(plan); }
const FaultPlan& System::GetFaultPlan() const { return kernel_->faults.plan; }
FaultCounts System::Faults() const { return kernel_->faults.counts; }
void System::ResetFaultCounts() { kernel_->faults.counts = FaultCounts{}; }
void System::FailPoolAllocations(unsigned count, ULONG tag) {
  SetFaultPlan(FailNext(kernel_->faults.plan, FaultSite::Pool, count, tag));
}
void System::FailNextCreateDevice(unsigned count) {
  SetFaultPlan(FailNext(kernel_->faults.plan, FaultSite::CreateDevice, count));
}
void System::FailNextAttach(unsigned count) { SetFaultPlan(FailNext(kernel_->faults.plan, FaultSite::Attach, count)); }
void System::FailNextIrpAllocation(unsigned count) {
  FaultPlan plan = FailNext(kernel_->faults.plan, FaultSite::Irp, count);
  // An IRP allocation fault also covers the IoControlRequest site.
  if (count) plan.sites |= SiteBit(FaultSite::IoControlRequest);
  SetFaultPlan(plan);
}
void System::FailNextPowerRequest(unsigned count, NTSTATUS status) {
  FaultPlan plan = FailNext(kernel_->faults.plan, FaultSite::PowerRequest, count);
  // The status given to the power requests that are made to fail.
  plan.powerRequestStatus = status;
  SetFaultPlan(plan);
}

}  // namespace vk
