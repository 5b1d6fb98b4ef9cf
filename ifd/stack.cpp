// The driver stack behind the IFD handler: the facade (Stack) over the one
// emulated system of the process, which is put together from its parts:
//   log         the handler's log (VX7_IFD_LOG_LEVEL), the driver's debug
//               output and the line dump (VX7_IFD_LOG)
//   loop        the real-time system on a thread of its own, and requests
//               handed to it from pcscd's threads with bounded waits
//   readers     the readers and the drivers: plug, start, open, stop, and
//               the SAM driver loaded again for each set of readers
//   recovery    the watch that brings back readers whose line came back
#include "ifd/stack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "ifd/log.h"
#include "ifd/loop.h"
#include "ifd/readers.h"
#include "ifd/recovery.h"
#include "platform/smclib.h"
#include "reader/interface.h"
#include "vk/system.h"

namespace vx7ifd {

namespace {

constexpr std::uint32_t kVendorFunctionFirst = 2048;
constexpr std::uint32_t kPcscControlBase = 0x42000000;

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

// The driver log of the process, shared by the readers' systems: opened with
// the first and kept by each while it runs.
std::shared_ptr<DriverLog> SharedDriverLog() {
  static std::mutex mutex;
  static std::weak_ptr<DriverLog> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto log = shared.lock()) return log;
  auto log = DriverLog::Open();
  shared = log;
  return log;
}

// The emulated system of one reader, with the reader driver and the SAM
// driver: its loop (loop.h), the reader (readers.h) and the watch that
// brings it back (recovery.h). Each reader has a system of its own, with its
// own clock and loop thread: a system's clock runs ahead of the wall clock
// while it works out a reply whose times are known, and everything a system
// starts meanwhile waits for that lead, so readers in one system delayed
// each other's exchanges by their leads. The systems share one processor
// (vk::System::Options::shareProcessor): one runs at a time, as the threads
// of one system do, but none waits for another's clock. The SAM driver of a
// reader's system finds that reader alone (index byte 0). Created with the
// reader and ended when pcscd lets it go.
class Host {
 public:
  static constexpr int kReaders = Readers::kReaders;

  // Reader `index`'s host, created (booted) when there is none.
  static std::shared_ptr<Host> Get(int index, std::string* error) {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (auto h = instances_[index].lock()) return h;
    auto h = std::shared_ptr<Host>(new Host);
    if (!h->Boot(error)) return nullptr;
    instances_[index] = h;
    return h;
  }

  ~Host() {
    loop_.Stop();
    recovery_.Stop();
    loop_.Join();
  }

  // Starts reader `index` on `device` and waits at most `holdMs` for it to
  // answer or fail: the error then ("" once started), or nothing while the
  // start goes on. Such a start is the reader's from then on: pcscd holds
  // it, and a failure leaves it gone, for the recovery watch to start again
  // when its line answers (the watch leaves it alone until then).
  std::optional<std::string> AddReader(int index, const std::string& device, int holdMs) {
    ReaderUnit& rd = readers_[index];
    rd.starting = true;
    rd.restarting = true;  // the recovery watch waits for the start
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> started = result->get_future();
    bool posted = loop_.Post([this, index, device, result] {
      loop_.System().CreateThread("ifd start", [this, index, device, result] {
        ReaderUnit& rd = readers_[index];
        std::string error = readers_.Start(index, device);
        bool held;
        {
          std::lock_guard<std::mutex> lock(startMutex_);
          held = rd.wanted;  // the caller stopped waiting: pcscd holds it
          if (error.empty()) rd.wanted = true;
          rd.starting = false;
          rd.restarting = false;
          result->set_value(error);
        }
        if (held && !error.empty()) HandlerLog().Error("%s (tried again when it answers)", error.c_str());
        else if (held) HandlerLog().Info("reader %d on %s started", index, device.c_str());
        if (held) recovery_.Poke();
      });
    });
    if (!posted) {
      rd.starting = false;
      rd.restarting = false;
      return std::string("the driver stack is stopping");
    }
    if (started.wait_for(std::chrono::milliseconds(holdMs)) == std::future_status::ready) return started.get();
    std::lock_guard<std::mutex> lock(startMutex_);
    if (!rd.starting) return started.get();  // it ended meanwhile
    rd.wanted = true;
    return std::nullopt;
  }
  void RemoveReader(int index) {
    readers_[index].wanted = false;
    loop_.RunOnLoop([this, index] {
      while (readers_[index].restarting) Loop::Pause(10);
      readers_.Stop(index);
      readers_.ReloadSam();
      return std::string();
    });
  }

  bool Gone(int index) const { return readers_.Gone(index); }
  bool Starting(int index) const { return readers_[index].starting; }

  Reply Control(int index, int slot, Op op, Bytes input, std::uint32_t outputLength, int timeoutMs,
                std::uint32_t code) {
    ReaderUnit& rd = readers_[index];
    if (rd.gone || !rd.running || loop_.Stopping() || !loop_.Running()) return Reply{};
    auto p = std::make_shared<Pending>();
    p->input = std::move(input);  // the request's: a late run on the loop still finds it
    ULONG ioctl = Code(op, code);
    return loop_.Await(
        p,
        [this, &rd, p, ioctl, outputLength, slot] {
          return readers_.Carry(rd, slot, ioctl, p->input, outputLength, p.get());
        },
        [this, &rd, p] { readers_.Cancel(rd, p); }, timeoutMs,
        [&] {
          HandlerLog().Error("%s: request 0x%08X on slot %d not done after %d ms: cancelling it", rd.device.c_str(),
                             unsigned(ioctl), slot, timeoutMs);
        });
  }

  std::uint32_t TrackedState(int index, int slot, int waitMs) {
    ReaderUnit& rd = readers_[index];
    Tracked& t = rd.tracked[slot];
    std::unique_lock<std::mutex> lock(t.mutex);
    if (rd.gone || !rd.running || loop_.Stopping() || !loop_.Running()) return t.state;
    const std::uint64_t before = t.answers;
    if (!t.asking) {
      t.asking = true;
      auto ask = [this, &rd, slot] {
        loop_.System().CreateThread("ifd state", [this, &rd, slot] {
          std::uint32_t state = 0;
          Pending p;
          Reply r = readers_.Carry(rd, slot, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG), &p);
          if (r.kind == Reply::Kind::Ok && r.output.size() >= 4) std::memcpy(&state, r.output.data(), 4);
          Tracked& t = rd.tracked[slot];
          std::lock_guard<std::mutex> lock(t.mutex);
          t.state = state;
          t.asking = false;
          ++t.answers;
          t.cv.notify_all();
        });
      };
      // The request is handed to the loop's thread, never run here: a poll
      // that took the loop over would run whatever else is ready too (a
      // reader's start, a stall of the driver) before it could answer.
      lock.unlock();
      bool posted = loop_.Post(ask);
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
    vk::System::Options so;
    so.realTime = true;
    so.shareProcessor = true;
    // Nothing here reads a history back: the driver's log goes to
    // VX7_IFD_LOG as it happens, or nowhere (then DbgPrint formats nothing).
    so.history = 0;
    driverLog_ = SharedDriverLog();
    // The readers' systems start at different times: their lines are
    // stamped on the shared log's time scale.
    vk::Nanos since = driverLog_ ? driverLog_->Age() : 0;
    if (driverLog_ && HandlerLog().On(vx7log::kDebug))
      so.logSink = [log = driverLog_, since](vk::Nanos time, const std::string& text) { log->Add(since + time, text); };
    readers_.SetLogTime(since);
    *error = loop_.Start(
        std::move(so), [this] { return readers_.Boot(); }, [this] { readers_.Teardown(); });
    if (!error->empty()) return false;
    recovery_.Start();
    return true;
  }

  static std::mutex instanceMutex_;
  static std::weak_ptr<Host> instances_[kReaders];

  std::mutex startMutex_;                 // a start's end against its caller giving up waiting
  std::shared_ptr<DriverLog> driverLog_;  // the debug and dump lines' way out while the system runs
  Loop loop_;
  Readers readers_{loop_, [this] { recovery_.Poke(); }};
  Recovery recovery_{loop_, readers_};
};

std::mutex Host::instanceMutex_;
std::weak_ptr<Host> Host::instances_[Host::kReaders];

// A reader as the handler holds it: its place in the shared host.
class RealStack final : public Stack {
 public:
  RealStack(std::shared_ptr<Host> host, int index) : host_(std::move(host)), index_(index) {}
  ~RealStack() override { host_->RemoveReader(index_); }

  Reply Control(int slot, Op op, Bytes input, std::uint32_t outputLength, int timeoutMs, std::uint32_t code) override {
    return host_->Control(index_, slot, op, std::move(input), outputLength, timeoutMs, code);
  }
  bool Gone() const override { return host_->Gone(index_); }
  bool Starting() const override { return host_->Starting(index_); }
  std::uint32_t TrackedState(int slot, int waitMs) override {
    if (slot < 0 || slot > 1) return 0;
    return host_->TrackedState(index_, slot, waitMs);
  }

 private:
  std::shared_ptr<Host> host_;
  int index_;
};

}  // namespace

std::unique_ptr<Stack> Stack::Start(int index, const std::string& device, int holdMs, std::string* error) {
  if (index < 0 || index >= Host::kReaders) {
    *error = "reader " + std::to_string(index) + ": this handler serves " + std::to_string(Host::kReaders) + " readers";
    return nullptr;
  }
  auto host = Host::Get(index, error);
  if (!host) return nullptr;
  std::optional<std::string> ended = host->AddReader(index, device, holdMs);
  *error = ended.value_or("");
  if (!error->empty()) return nullptr;
  return std::make_unique<RealStack>(std::move(host), index);
}

std::uint32_t Stack::DriverControlCode(std::uint32_t pcscCode) {
  if (pcscCode >= kPcscControlBase && pcscCode < kPcscControlBase + 0x1000)
    return SCARD_CTL_CODE(pcscCode - kPcscControlBase);
  return pcscCode;
}

bool Stack::ChangesReaderForAll(std::uint32_t code, const Bytes& input) {
  if (code == IOCTL_SMARTCARD_SET_BAUD_RATE) return true;
  if (code != IOCTL_SMARTCARD_MRV_MEM_TRANSMIT) return false;
  // The memory-card command set: 01 read, 02 write, 03 PIN, 04 information.
  return input.empty() || input[0] < 0x01 || input[0] > 0x04;
}

bool Stack::IsVendorControl(std::uint32_t code) {
  if ((code >> 16) != FILE_DEVICE_SMARTCARD) return false;
  std::uint32_t function = (code >> 2) & 0xFFF;
  return function >= kVendorFunctionFirst;
}

}  // namespace vx7ifd
