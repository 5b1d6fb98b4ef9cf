// The driver stack behind the IFD handler: one emulated system in real time,
// its scheduler loop on a thread of its own, and requests handed to it from
// pcscd's threads.
//
// The kernel library runs its threads as fibers on the OS thread that runs
// the scheduler loop, so everything that touches the system happens on that
// one thread (`loop_`): boot, the loop itself, teardown. A request from
// pcscd is posted to the loop, which starts a thread of the system for it;
// the caller waits on a condition variable with a bound, cancels the request
// when the bound is exceeded and waits a little more for the cancellation.
#include "ifd/stack.h"

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/smclib.h"
#include "reader/interface.h"
#include "vk/device_line.h"
#include "vk/rfc2217_line.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace vx7ifd {

namespace {

constexpr std::uint32_t kVendorFunctionFirst = 2048;
constexpr std::uint32_t kPcscControlBase = 0x42000000;
// After a request outlived its bound: how often, and how far apart, the
// port's transfers are ended until the driver gives the request back.
constexpr int kAbortRounds = 200;
constexpr int kAbortPauseMs = 50;
// How long a cancelled request is waited for before the caller gives up.
constexpr int kCancelWaitMs = 5000;
// A reader starts in about 3 s; one that has not after this never will.
constexpr vk::Nanos kStartLimit = 8 * vk::kSecond;
// How often the host looks for readers to bring back, and how long a probe
// of a network serial port may take.
constexpr int kWatchMs = 250;
// While every reader runs on a live line the watch is woken by the lines'
// changes and otherwise looks only this often.
constexpr int kIdleWatchMs = 1000;
constexpr int kFirstStateMs = 3000;
constexpr int kProbeMs = 200;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Where a driver module is: $VX7_DRIVER_DIR/NAME when set; else NAME beside
// this handler's own shared object (an installed copy keeps the three
// modules in one folder); else the path the build tree gave it.
std::string LocateDriver(const char* name, const char* buildPath) {
  if (const char* dir = std::getenv("VX7_DRIVER_DIR"); dir && *dir) return std::string(dir) + "/" + name;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LocateDriver), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    auto slash = self.rfind('/');
    if (slash != std::string::npos) {
      std::string candidate = self.substr(0, slash + 1) + name;
      if (Exists(candidate)) return candidate;
    }
  }
  return buildPath;
}

bool GoneStatus(NTSTATUS s) {
  return s == STATUS_DEVICE_REMOVED || s == STATUS_NO_SUCH_DEVICE || s == STATUS_DELETE_PENDING ||
         s == STATUS_DEVICE_NOT_CONNECTED;
}

bool RefusedStatus(NTSTATUS s) {
  return s == STATUS_NOT_SUPPORTED || s == STATUS_INVALID_DEVICE_REQUEST || s == STATUS_INVALID_PARAMETER;
}

ULONG Code(Op op, std::uint32_t vendor) {
  switch (op) {
    case Op::Power: return IOCTL_SMARTCARD_POWER;
    case Op::SetProtocol: return IOCTL_SMARTCARD_SET_PROTOCOL;
    case Op::Transmit: return IOCTL_SMARTCARD_TRANSMIT;
    case Op::GetAttribute: return IOCTL_SMARTCARD_GET_ATTRIBUTE;
    case Op::GetState: return IOCTL_SMARTCARD_GET_STATE;
    case Op::Vendor: return vendor;
  }
  return 0;
}

// The driver's debug output under pcscd, when VX7_IFD_LOG asks for it:
// "stderr" (pcscd's own log when it runs in the foreground) or a file path.
// DbgPrint texts are joined into lines, one a message, each with the time
// since the system started; a file is kept under kLogFileBytes by starting
// it anew, the previous one kept as PATH.1.
class DriverLog {
 public:
  static std::shared_ptr<DriverLog> FromEnvironment() {
    const char* where = std::getenv("VX7_IFD_LOG");
    if (!where || !*where) return nullptr;
    auto log = std::make_shared<DriverLog>();
    if (std::strcmp(where, "stderr") == 0 || std::strcmp(where, "1") == 0) {
      log->out_ = stderr;
    } else {
      log->path_ = where;
      log->out_ = std::fopen(where, "a");
      if (!log->out_) {
        std::fprintf(stderr, "ifd-vx7: VX7_IFD_LOG: cannot open %s: %s\n", where, std::strerror(errno));
        return nullptr;
      }
      log->written_ = std::ftell(log->out_);
    }
    return log;
  }
  ~DriverLog() {
    if (out_ && out_ != stderr) std::fclose(out_);
  }

  void Add(vk::Nanos time, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) start_ = time;
    for (char c : text) {
      if (c == '\n') {
        Emit();
      } else if (c != '\r') {
        pending_ += c;
        if (pending_.size() >= kLineBytes) Emit();
      }
    }
  }

 private:
  static constexpr std::size_t kLineBytes = 4096;
  static constexpr long kLogFileBytes = 4L << 20;

  void Emit() {
    if (!out_) return;
    int n = std::fprintf(out_, "ifd-vx7: [%12.6f] %s\n", double(start_) / 1e9, pending_.c_str());
    std::fflush(out_);
    pending_.clear();
    if (n > 0) written_ += n;
    if (!path_.empty() && written_ > kLogFileBytes) {
      std::fclose(out_);
      std::rename(path_.c_str(), (path_ + ".1").c_str());
      out_ = std::fopen(path_.c_str(), "w");
      written_ = 0;
    }
  }

  std::mutex mutex_;
  std::FILE* out_ = nullptr;
  std::string path_;
  long written_ = 0;
  std::string pending_;
  vk::Nanos start_ = 0;
};

// Whether the device behind `device` can be opened again: the path exists
// and can be opened for reading and writing, or the network serial port's
// server takes a connection within `ms`. Off the loop: it may block.
bool Reachable(const std::string& device, int ms) {
  std::string host, service;
  if (!vk::rfc2217::ParseAddress(device, &host, &service)) return access(device.c_str(), R_OK | W_OK) == 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a && !ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soError = 0;
      socklen_t len = sizeof soError;
      ok = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
    }
    close(fd);
  }
  freeaddrinfo(list);
  return ok;
}

// One request in flight, shared by the waiting caller and the system thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Reply reply;
  std::shared_ptr<vk::UserRequest> request;  // touched on the loop thread only
};

// The card state of a slot as the last state request brought it.
struct Tracked {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint32_t state = 0;
  bool asking = false;
  std::uint64_t answers = 0;
};

// One reader of the host: its serial port, the device on the port's far
// end, and its opened reader device. Loop thread only, but for the atomics
// and `tracked`.
struct ReaderUnit {
  std::string device;
  vk::SerialPort* port = nullptr;
  std::unique_ptr<vk::DeviceLine> line;  // replaced under lineMutex
  std::mutex lineMutex;
  PFILE_OBJECT file = nullptr;
  int unit = -1;      // the reader driver's unit ("\Device\VX7RD<unit>")
  int samIndex = -1;  // its place in the SAM driver's table, -1: none
  bool everOpen = false;
  // wanted: pcscd holds the reader (set and cleared by the handler's calls);
  // running: started and not yet found gone; restarting: a restart is
  // under way on the loop.
  std::atomic<bool> wanted{false}, running{false}, gone{false}, restarting{false};
  Tracked tracked[2];

  // What the line knows, from any thread (nothing connected without a line).
  vk::DeviceLine::Status LineStatus() {
    std::lock_guard<std::mutex> lock(lineMutex);
    return line ? line->LineStatus() : vk::DeviceLine::Status{};
  }
  void SetLine(std::unique_ptr<vk::DeviceLine> l) {
    std::unique_ptr<vk::DeviceLine> old;
    std::lock_guard<std::mutex> lock(lineMutex);
    old = std::move(line);
    line = std::move(l);
  }
};

// The one emulated system of the process, with the reader driver, the SAM
// driver and up to kReaders readers. Created with the first reader and
// ended with the last; everything that touches the system runs on `loop_`.
class Host {
 public:
  static constexpr int kReaders = 4;

  // The host, created (booted) when there is none.
  static std::shared_ptr<Host> Get(std::string* error) {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (auto h = instance_.lock()) return h;
    auto h = std::shared_ptr<Host>(new Host);
    if (!h->Boot(error)) return nullptr;
    instance_ = h;
    return h;
  }

  ~Host() {
    {
      std::lock_guard<std::mutex> lock(life_);
      stop_ = true;
      if (sys_) sys_->Post([] {});  // wakes the loop so that it sees stop_
    }
    { std::lock_guard<std::mutex> lock(watchMutex_); }  // the watch sees stop_ or is asleep for the notice
    watchCv_.notify_all();
    if (watch_.joinable()) watch_.join();
    if (loop_.joinable()) loop_.join();
  }

  // Starts reader `index` on `device`; blocks until it answered or failed.
  std::string AddReader(int index, const std::string& device) {
    std::string error = RunOnLoop([this, index, device] { return StartReader(index, device); });
    if (error.empty()) readers_[index].wanted = true;
    return error;
  }
  void RemoveReader(int index) {
    readers_[index].wanted = false;
    RunOnLoop([this, index] {
      while (readers_[index].restarting) Pause(10);
      StopReader(index);
      ReloadSam();
      return std::string();
    });
  }

  bool Gone(int index) const {
    const ReaderUnit& rd = readers_[index];
    return rd.gone || !rd.running || !running_ || (rd.everOpen && rd.port && !rd.port->IsOpen());
  }

  Reply Control(int index, int slot, Op op, const Bytes& input, std::uint32_t outputLength, int timeoutMs,
                std::uint32_t code) {
    ReaderUnit& rd = readers_[index];
    Reply gone;
    if (rd.gone || !rd.running || stop_ || !running_) return gone;
    auto p = std::make_shared<Pending>();
    ULONG ioctl = Code(op, code);
    auto request = [this, &rd, p, input, ioctl, outputLength, slot] {
      sys_->CreateThread("ifd", [this, &rd, p, input, ioctl, outputLength, slot] {
        Reply r = Carry(rd, slot, ioctl, input, outputLength, p.get());
        {
          std::lock_guard<std::mutex> lock(p->mutex);
          p->reply = std::move(r);
          p->done = true;
        }
        p->cv.notify_all();  // outside the lock: the caller wakes to a free mutex
      });
    };
    // While the loop's thread sleeps, the caller runs the loop itself until
    // its request is done: no hand-off to that thread and back.
    if (EnterLoop()) {
      request();
      if (!RunAsGuest(*p, timeoutMs)) {
        std::fprintf(stderr, "ifd-vx7: %s: request 0x%08X on slot %d not done after %d ms: cancelling it\n",
                     rd.device.c_str(), unsigned(ioctl), slot, timeoutMs);
        Cancel(rd, p);
        RunAsGuest(*p, kCancelWaitMs);
      }
      sys_->LeaveLoop();
      if (p->done) return p->reply;
      Reply timedOut;
      timedOut.kind = Reply::Kind::TimedOut;
      return timedOut;
    }
    if (!Post(request)) return gone;
    std::unique_lock<std::mutex> lock(p->mutex);
    if (p->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return p->done; })) return p->reply;
    lock.unlock();
    std::fprintf(stderr, "ifd-vx7: %s: request 0x%08X on slot %d not done after %d ms: cancelling it\n",
                 rd.device.c_str(), unsigned(ioctl), slot, timeoutMs);
    Post([this, &rd, p] { Cancel(rd, p); });
    lock.lock();
    if (p->cv.wait_for(lock, std::chrono::milliseconds(kCancelWaitMs), [&] { return p->done; })) return p->reply;
    Reply timedOut;
    timedOut.kind = Reply::Kind::TimedOut;
    return timedOut;
  }

  std::uint32_t TrackedState(int index, int slot, int waitMs) {
    ReaderUnit& rd = readers_[index];
    Tracked& t = rd.tracked[slot];
    std::unique_lock<std::mutex> lock(t.mutex);
    if (rd.gone || !rd.running || stop_ || !running_) return t.state;
    const std::uint64_t before = t.answers;
    // The first state of a slot is waited for longer: pcscd takes a failed
    // first poll for a reader that cannot start.
    if (before == 0) waitMs = std::max(waitMs, kFirstStateMs);
    if (!t.asking) {
      t.asking = true;
      auto ask = [this, &rd, slot] {
        sys_->CreateThread("ifd state", [this, &rd, slot] {
          std::uint32_t state = 0;
          Pending p;
          Reply r = Carry(rd, slot, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG), &p);
          if (r.kind == Reply::Kind::Ok && r.output.size() >= 4) std::memcpy(&state, r.output.data(), 4);
          Tracked& t = rd.tracked[slot];
          std::lock_guard<std::mutex> lock(t.mutex);
          t.state = state;
          t.asking = false;
          ++t.answers;
          t.cv.notify_all();
        });
      };
      // While the loop's thread sleeps the poll runs the loop itself, as a
      // command does: the sleeping thread is not woken for it. The request
      // goes on after the wait if it has not answered by then.
      lock.unlock();
      if (EnterLoop()) {
        ask();
        RunAsGuestUntil(
            [&] {
              std::lock_guard<std::mutex> answered(t.mutex);
              return t.answers != before;
            },
            waitMs);
        sys_->LeaveLoop();
        lock.lock();
        return t.state;
      }
      bool posted = Post(ask);
      lock.lock();
      if (!posted) {
        t.asking = false;
        return t.state;
      }
    }
    t.cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return t.answers != before; });
    return t.state;
  }

 private:
  Host() = default;

  bool Boot(std::string* error) {
    std::promise<std::string> booted;
    auto result = booted.get_future();
    loop_ = std::thread([this, &booted] { Loop(booted); });
    *error = result.get();
    if (!error->empty()) return false;
    watch_ = std::thread([this] { Watch(); });
    return true;
  }

  // Brings back the readers that went away (unplugged: DSR low; the device
  // or the network serial port gone) once their line is back: every
  // kWatchMs, a reader that pcscd holds and that is gone is restarted when
  // its device answers again (DSR high on a line that is still there, or a
  // device that can be opened again). Meanwhile its calls answer at once
  // that the reader is gone.
  // While all is well (every reader pcscd holds runs on a live line) the
  // watch sleeps until a line changes or a reader is found gone (PokeWatch),
  // looking anyway every kIdleWatchMs: a process that serves APDUs is not
  // woken four times a second for nothing.
  // The watch's lock covers its sleep only, so that a poke never comes
  // between its look at the flags and its sleep (and is then missed until
  // the next look); a probe runs without it.
  void Watch() {
    bool attention = true;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(watchMutex_);
        watchCv_.wait_for(lock, std::chrono::milliseconds(attention ? kWatchMs : kIdleWatchMs),
                          [&] { return stop_ || (!attention && watchPoked_.load()); });
        watchPoked_ = false;
        if (stop_) break;
      }
      attention = false;
      for (int index = 0; index < kReaders; ++index) {
        ReaderUnit& rd = readers_[index];
        if (rd.restarting) attention = true;
        if (!rd.wanted || rd.restarting) continue;
        if (!Gone(index)) {
          // The line is down under a running reader: whatever exchange is
          // under way will get no answer, and ends now rather than after the
          // driver's time-outs; the driver then closes the port.
          vk::DeviceLine::Status line = rd.LineStatus();
          if (rd.running && (!line.connected || (line.modemLines && !line.dsr))) {
            attention = true;
            Post([this, index] {
              if (readers_[index].port) readers_[index].port->AbortTransfers();
            });
          }
          continue;
        }
        attention = true;
        vk::DeviceLine::Status line = rd.LineStatus();
        bool back = line.connected ? (!line.modemLines || line.dsr) : Reachable(rd.device, kProbeMs);
        if (!back) continue;
        rd.restarting = true;
        bool posted = Post([this, index] {
          sys_->CreateThread("ifd restart", [this, index] {
            ReaderUnit& rd = readers_[index];
            if (rd.wanted) {
              std::string device = rd.device;
              StopReader(index, true);
              std::string error = StartReader(index, device);
              if (error.empty()) std::fprintf(stderr, "ifd-vx7: reader %d on %s is back\n", index, device.c_str());
              else ReloadSam();
            }
            rd.restarting = false;
          });
        });
        if (!posted) rd.restarting = false;
      }
    }
  }

  // Wakes the watch: a line changed or a reader was found gone. From any
  // thread; the watch holds its lock only while it goes to sleep.
  void PokeWatch() {
    {
      std::lock_guard<std::mutex> lock(watchMutex_);
      watchPoked_ = true;
    }
    watchCv_.notify_all();
  }

  // Takes the loop over from its thread (see vk::System::TryEnterLoop);
  // false when it runs elsewhere now or the system is stopping.
  bool EnterLoop() {
    std::lock_guard<std::mutex> lock(life_);
    return sys_ && !stop_ && sys_->TryEnterLoop();
  }

  // Runs the loop on the calling thread until `p` is done or `ms` passed.
  bool RunAsGuest(Pending& p, int ms) {
    return RunAsGuestUntil([&] { return p.done; }, ms);
  }
  bool RunAsGuestUntil(const std::function<bool()>& done, int ms) {
    bool expired = false;
    auto timer = sys_->Schedule(sys_->Now() + vk::Nanos(ms) * vk::kMillisecond, [&expired] { expired = true; });
    sys_->RunUntil([&] { return expired || done(); });
    if (!expired) sys_->Cancel(timer);
    return done();
  }

  // The cancel stops a T=1 command between blocks; the exchange under way
  // is stopped by ending its reads and writes on the port, again until the
  // driver has given the request back (its retries included). On the loop.
  void Cancel(ReaderUnit& rd, const std::shared_ptr<Pending>& p) {
    sys_->CreateThread("ifd cancel", [this, &rd, p] {
      if (!p->request) return;
      sys_->CancelRequest(p->request);
      for (int round = 0; !p->request->done && round < kAbortRounds; ++round) {
        rd.port->AbortTransfers();
        Pause(kAbortPauseMs);
      }
    });
  }

  // Hands `fn` to the loop; false when the system is gone.
  bool Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(life_);
    if (!sys_ || stop_) return false;
    sys_->Post(std::move(fn));
    return true;
  }

  // Runs `fn` as a thread of the system and waits for its result.
  std::string RunOnLoop(std::function<std::string()> fn) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    if (!Post([this, fn, done] { sys_->CreateThread("ifd host", [fn, done] { done->set_value(fn()); }); }))
      return "the driver stack is stopping";
    return result.get();
  }

  static void Pause(int ms) {
    LARGE_INTEGER pause;
    pause.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }

  // One device control on a slot of `rd`, from a thread of the system.
  Reply Carry(ReaderUnit& rd, int slot, ULONG ioctl, Bytes in, std::uint32_t outputLength, Pending* p) {
    Reply r;
    if (rd.port && !rd.port->IsOpen() && rd.everOpen) {
      rd.gone = true;
      PokeWatch();
    }
    // The host rebuilds the SAM driver's table when the set of readers
    // changes, with the readers closed meanwhile: wait for it to be done.
    while (samReloading_) Pause(10);
    if (slot == 1) {
      if (!samFile_ || rd.samIndex < 0) {
        r.kind = Reply::Kind::Gone;
        return r;
      }
      in.insert(in.begin(), std::uint8_t(rd.samIndex));
    }
    PFILE_OBJECT file = slot == 1 ? samFile_ : rd.file;
    if (rd.gone || !file) {
      r.kind = Reply::Kind::Gone;
      return r;
    }
    ++requests_;
    p->request = sys_->StartIoControl(file, ioctl, in.data(), ULONG(in.size()), outputLength);
    sys_->Wait(p->request);
    --requests_;
    r.status = p->request->status;
    r.output = p->request->output;
    if (NT_SUCCESS(r.status)) r.kind = Reply::Kind::Ok;
    else if (GoneStatus(r.status)) r.kind = Reply::Kind::Gone;
    else if (RefusedStatus(r.status)) r.kind = Reply::Kind::Refused;
    else r.kind = Reply::Kind::Failed;
    if (rd.port->IsOpen()) rd.everOpen = true;
    else if (rd.everOpen) rd.gone = true;
    if (r.kind == Reply::Kind::Gone && slot == 0) rd.gone = true;
    if (rd.gone) PokeWatch();
    return r;
  }

  void Loop(std::promise<std::string>& booted) {
    vk::System::Options so;
    so.realTime = true;
    // Nothing here reads a history back: the driver's log goes to
    // VX7_IFD_LOG as it happens, or nowhere (then DbgPrint formats nothing).
    so.history = 0;
    if (auto log = DriverLog::FromEnvironment())
      so.logSink = [log](vk::Nanos time, const std::string& text) { log->Add(time, text); };
    {
      std::lock_guard<std::mutex> lock(life_);
      sys_ = std::make_unique<vk::System>(so);
    }
    std::string rdPath = LocateDriver(VX7_READER_MODULE, VX7RD_PATH);
    samPath_ = LocateDriver(VX7_SAM_MODULE, VX7SAM_PATH);
    NTSTATUS s = sys_->LoadDriver(rdPath, VX7_READER_DRIVER_NAME, &rd_);
    if (!NT_SUCCESS(s)) {
      rd_ = nullptr;
      Teardown();
      booted.set_value("cannot load " + rdPath + ": " + vk::StatusText(s));
      return;
    }
    running_ = true;
    booted.set_value({});  // `booted` is not touched after this
    sys_->RunUntil([this] { return stop_.load(); });
    running_ = false;
    Teardown();
  }

  std::string StartReader(int index, const std::string& device) {
    ReaderUnit& rd = readers_[index];
    if (rd.running) return "reader " + std::to_string(index) + " already runs on " + rd.device;
    rd.device = device;
    rd.gone = false;
    rd.everOpen = false;
    rd.unit = rd.samIndex = -1;
    for (auto& t : rd.tracked) {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.state = 0;
    }
    rd.port = sys_->Port(unsigned(index + 1));
    if (!rd.port) rd.port = &sys_->AddSerialPort(unsigned(index + 1));
    std::string error;
    // A line still connected (a reader unplugged and plugged back) is kept.
    if (!rd.LineStatus().connected) {
      rd.SetLine(nullptr);
      auto line = vk::OpenDeviceLine(*sys_, *rd.port, device, &error, [this] { PokeWatch(); });
      if (!line) return error;
      rd.SetLine(std::move(line));
    }
    NTSTATUS s = sys_->AddDevice(rd_, rd.port->Device());
    if (!NT_SUCCESS(s)) {
      StopReader(index, rd.wanted);
      return device + ": AddDevice: " + vk::StatusText(s);
    }
    s = vk::StartWithin(*sys_, *rd.port, kStartLimit);
    std::string failure;
    if (!NT_SUCCESS(s)) failure = NoReader(rd) + " (start: " + vk::StatusText(s) + ")";
    // Nothing came back while the driver asked for the reader's type: no
    // reader is there, whatever the start says.
    else if (rd.LineStatus().received == 0) failure = NoReader(rd);
    if (failure.empty()) {
      OpenReader(rd);
      if (!rd.file) failure = NoReader(rd);
    }
    if (!failure.empty()) {
      // A reader pcscd holds keeps its line, to be started again when it
      // answers (see Watch); a reader that never started lets it go.
      StopReader(index, rd.wanted);
      return failure;
    }
    for (int unit = 0; unit < kReaders; ++unit) {
      PDEVICE_OBJECT d = sys_->FindDevice(VX7_READER_NAME_PREFIX + std::to_wstring(unit));
      // The name leads to the reader's interface, on the port's stack.
      if (d && (d == rd.port->Device() || d == rd.port->Device()->AttachedDevice)) rd.unit = unit;
    }
    rd.everOpen = rd.port->IsOpen();
    rd.running = true;
    ReloadSam();
    return {};
  }

  // Opens the reader interface on `rd`'s port.
  void OpenReader(ReaderUnit& rd) {
    for (auto& i : sys_->Interfaces())
      if (Vx7IsReaderInterface(&i.guid) && i.enabled && i.pdo == rd.port->Device() && !rd.file)
        sys_->Open(i.link, &rd.file);
  }

  static std::string NoReader(ReaderUnit& rd) {
    std::lock_guard<std::mutex> lock(rd.lineMutex);
    return vk::NoReaderMessage(rd.line.get(), rd.device);
  }

  // Closes and removes the reader's device; its line goes too unless kept.
  void StopReader(int index, bool keepLine = false) {
    ReaderUnit& rd = readers_[index];
    rd.running = false;
    rd.gone = true;
    if (rd.file) sys_->Close(rd.file);
    rd.file = nullptr;
    if (rd.port && rd.port->Device()->AttachedDevice) {
      // Whatever the dead line still holds ends now.
      rd.port->AbortTransfers();
      sys_->RemoveDevice(rd.port->Device());
    }
    if (!keepLine) rd.SetLine(nullptr);
    rd.unit = rd.samIndex = -1;
  }

  // The SAM driver finds the readers once, when it is loaded, and only
  // those it can open (a reader device is opened by one at a time): it is
  // loaded again whenever the set of readers changed, once no request is in
  // flight (new ones wait meanwhile), with the readers' own handles closed
  // around its load. Its table lists the readers present in the order of
  // their units.
  void ReloadSam() {
    samReloading_ = true;
    while (requests_ > 0) Pause(10);
    if (samFile_) sys_->Close(samFile_);
    samFile_ = nullptr;
    if (sam_) sys_->UnloadDriver(sam_);
    sam_ = nullptr;
    for (auto& rd : readers_) {
      if (rd.file) sys_->Close(rd.file);
      rd.file = nullptr;
    }
    int next = 0;
    for (int unit = 0; unit < kReaders; ++unit)
      for (auto& rd : readers_)
        if (rd.running && rd.unit == unit) rd.samIndex = next++;
    if (next > 0) {
      NTSTATUS s = sys_->LoadDriver(samPath_, VX7_SAM_DRIVER_NAME, &sam_);
      if (NT_SUCCESS(s)) {
        sys_->Open(VX7_SAM_DOS_NAME, &samFile_);
      } else {
        std::fprintf(stderr, "ifd-vx7: cannot load %s: %s (no SAM slot)\n", samPath_.c_str(),
                     vk::StatusText(s).c_str());
        sam_ = nullptr;
      }
    }
    for (auto& rd : readers_)
      if (rd.running) OpenReader(rd);
    samReloading_ = false;
  }

  void Teardown() {
    sys_->Run([this] {
      if (samFile_) sys_->Close(samFile_);
      samFile_ = nullptr;
      for (int i = 0; i < kReaders; ++i)
        if (readers_[i].port) StopReader(i);
      if (sam_) sys_->UnloadDriver(sam_);
      sam_ = nullptr;
    });
    if (rd_) sys_->UnloadDriver(rd_);
    sys_->CheckTeardown();
    std::lock_guard<std::mutex> lock(life_);
    sys_.reset();
  }

  static std::mutex instanceMutex_;
  static std::weak_ptr<Host> instance_;

  std::thread loop_, watch_;
  std::mutex watchMutex_;
  std::condition_variable watchCv_;
  std::atomic<bool> watchPoked_{false};
  std::atomic<bool> stop_{false}, running_{false};
  std::mutex life_;  // guards sys_ being created and destroyed against posts
  std::unique_ptr<vk::System> sys_;
  std::string samPath_;
  PDRIVER_OBJECT rd_ = nullptr, sam_ = nullptr;
  PFILE_OBJECT samFile_ = nullptr;
  bool samReloading_ = false;  // loop thread only
  int requests_ = 0;           // in flight; loop thread only
  ReaderUnit readers_[kReaders];
};

std::mutex Host::instanceMutex_;
std::weak_ptr<Host> Host::instance_;

// A reader as the handler holds it: its place in the shared host.
class RealStack final : public Stack {
 public:
  RealStack(std::shared_ptr<Host> host, int index) : host_(std::move(host)), index_(index) {}
  ~RealStack() override { host_->RemoveReader(index_); }

  Reply Control(int slot, Op op, const Bytes& input, std::uint32_t outputLength, int timeoutMs,
                std::uint32_t code) override {
    return host_->Control(index_, slot, op, input, outputLength, timeoutMs, code);
  }
  bool Gone() const override { return host_->Gone(index_); }
  std::uint32_t TrackedState(int slot, int waitMs) override {
    if (slot < 0 || slot > 1) return 0;
    return host_->TrackedState(index_, slot, waitMs);
  }

 private:
  std::shared_ptr<Host> host_;
  int index_;
};

}  // namespace

std::unique_ptr<Stack> Stack::Start(int index, const std::string& device, std::string* error) {
  if (index < 0 || index >= Host::kReaders) {
    *error = "reader " + std::to_string(index) + ": this handler serves " + std::to_string(Host::kReaders) + " readers";
    return nullptr;
  }
  auto host = Host::Get(error);
  if (!host) return nullptr;
  *error = host->AddReader(index, device);
  if (!error->empty()) return nullptr;
  return std::make_unique<RealStack>(std::move(host), index);
}

std::uint32_t Stack::DriverControlCode(std::uint32_t pcscCode) {
  if (pcscCode >= kPcscControlBase && pcscCode < kPcscControlBase + 0x1000)
    return SCARD_CTL_CODE(pcscCode - kPcscControlBase);
  return pcscCode;
}

bool Stack::IsVendorControl(std::uint32_t code) {
  if ((code >> 16) != FILE_DEVICE_SMARTCARD) return false;
  std::uint32_t function = (code >> 2) & 0xFFF;
  return function >= kVendorFunctionFirst;
}

}  // namespace vx7ifd
