// Resource-failure sweep: every set-up and request path runs again and again
// with the n-th resource request of the kernel failing (n = 0, 1, 2, ...)
// until a run fires no fault. Each run must end with a clear status (success
// or an error), no verifier report, no pool left after teardown, no request
// left behind, and a stack that works again once the resources are back.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/smclib.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "support/testing.h"

namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec Ulong(ULONG v) {
  ByteVec b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

ByteVec Transmit(ULONG protocol, const ByteVec& apdu) {
  ULONG header[2] = {protocol, 8};
  ByteVec in(8 + apdu.size());
  std::memcpy(in.data(), header, 8);
  std::copy(apdu.begin(), apdu.end(), in.begin() + 8);
  return in;
}

// One booted machine: the reader driver, one reader on serial port 1 and,
// when loaded, the SAM access driver.
struct Machine {
  explicit Machine(std::uint64_t seed) {
    vk::System::Options options;
    options.seed = seed;
    options.echoViolations = false;
    options.echoLog = std::getenv("VX7_LOG") != nullptr;
    sys = std::make_unique<vk::System>(options);
    port = &sys->AddSerialPort(1);
    sim::ReaderConfig config;
    config.userCard = sim::MakeT1Card();
    config.sam = sim::MakeSam();
    config.seed = seed;
    reader = std::make_unique<sim::Reader>(*port, config);
  }
  ~Machine() {
    reader.reset();
    sys.reset();
  }

  NTSTATUS LoadReaderDriver() { return sys->LoadDriver(VX7RD_PATH, VX7_READER_DRIVER_NAME, &rd); }
  NTSTATUS LoadSamDriver() { return sys->LoadDriver(VX7SAM_PATH, VX7_SAM_DRIVER_NAME, &sam); }
  NTSTATUS Add() { return sys->AddDevice(rd, port->Device()); }
  bool Added() const { return port->Device()->AttachedDevice != nullptr; }
  NTSTATUS Start() { return sys->StartDevice(port->Device()); }

  // Opens the reader through its interface (from a thread of the system).
  NTSTATUS OpenReader() {
    for (auto& i : sys->Interfaces())
      if (i.pdo == port->Device() && Vx7IsReaderInterface(&i.guid) && i.enabled) return sys->Open(i.link, &file);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  NTSTATUS OpenSam() { return sys->Open(VX7_SAM_DOS_NAME, &samFile); }

  // A device control on the card slot, or through the SAM device with the
  // reader index in front.
  std::shared_ptr<vk::UserRequest> Control(bool onSam, ULONG code, const ByteVec& input, ULONG outputLength) {
    if (!onSam) return sys->IoControl(file, code, input.data(), ULONG(input.size()), outputLength);
    ByteVec in = {0};
    in.insert(in.end(), input.begin(), input.end());
    return sys->IoControl(samFile, code, in.data(), ULONG(in.size()), outputLength);
  }

  // A whole card session on one slot: cold reset, T=1, GET CHALLENGE.
  void ExpectSessionWorks(bool onSam) {
    SCOPED_TRACE(onSam ? "SAM slot" : "card slot");
    ASSERT_EQ(Control(onSam, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64)->status, STATUS_SUCCESS);
    auto protocol = Control(onSam, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(protocol->status, STATUS_SUCCESS);
    ULONG selected = 0;
    std::memcpy(&selected, protocol->output.data(), 4);
    auto challenge = Control(onSam, IOCTL_SMARTCARD_TRANSMIT, Transmit(selected, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    ASSERT_EQ(challenge->status, STATUS_SUCCESS);
    ASSERT_EQ(challenge->output.size(), 18u);
    EXPECT_EQ(challenge->output[16], 0x90);
    EXPECT_EQ(challenge->output[17], 0x00);
  }

  // Closes and removes everything; returns what the verifier found.
  void Teardown() {
    if (file || samFile) {
      sys->Run([&] {
        if (file) sys->Close(file);
        if (samFile) sys->Close(samFile);
      });
      file = samFile = nullptr;
    }
    if (Added()) sys->RemoveDevice(port->Device());
    if (sam) sys->UnloadDriver(sam);
    if (rd) sys->UnloadDriver(rd);
    sam = rd = nullptr;
    sys->CheckTeardown();
  }

  std::unique_ptr<vk::System> sys;
  vk::SerialPort* port = nullptr;
  std::unique_ptr<sim::Reader> reader;
  PDRIVER_OBJECT rd = nullptr, sam = nullptr;
  PFILE_OBJECT file = nullptr, samFile = nullptr;
};

// A status is clear when it is success or an error; never a warning, an
// informational value or STATUS_PENDING.
bool Clear(NTSTATUS status) { return status == STATUS_SUCCESS || (ULONG(status) >> 30) == 3; }

struct Path {
  std::function<void(Machine&)> before;           // runs with every resource there
  std::function<NTSTATUS(Machine&)> step;         // runs with the n-th resource request failing
  std::function<void(Machine&, NTSTATUS)> after;  // resources back: what must work now
};

// The sites swept: all of them. (A failed IoBuildDeviceIoControlRequest
// after a command went out once left the reader's late reply to the next
// command; the link now drops it.)
std::uint32_t SweptSites() { return vk::kAllFaultSites; }

// Sweeps one path; returns the number of faults it placed.
std::uint64_t Sweep(const std::string& name, const Path& path) {
  // VX7_SWEEP=NAME sweeps only the paths whose name contains NAME.
  const char* only = std::getenv("VX7_SWEEP");
  if (only && name.find(only) == std::string::npos) return 0;
  std::uint64_t n = 0;
  for (;; ++n) {
    SCOPED_TRACE(name + " with resource request " + std::to_string(n) +
                 " failing (replay: VX7_SEED=" + std::to_string(vkt::Seed()) + ")");
    Machine m(vkt::Seed());
    if (path.before) path.before(m);
    if (::testing::Test::HasFatalFailure()) return n;
    vk::FaultPlan plan;
    plan.sites = SweptSites();
    plan.countdown = n;
    plan.repeat = 1;
    m.sys->SetFaultPlan(plan);
    m.sys->ResetFaultCounts();
    NTSTATUS status = path.step(m);
    vk::FaultCounts fired = m.sys->Faults();
    m.sys->SetFaultPlan({});
    SCOPED_TRACE("faults fired: " + fired.Text());
    EXPECT_TRUE(Clear(status)) << vk::StatusText(status);
    if (fired.Fired() == 0) {
      EXPECT_EQ(status, STATUS_SUCCESS) << "no fault fired";
    }
    if (path.after) path.after(m, status);
    m.Teardown();
    for (const auto& v : m.sys->Violations())
      ADD_FAILURE() << "verifier: " << vk::RuleName(v.rule) << ": " << v.message;
    EXPECT_TRUE(m.sys->Pool().liveBlocksByTag.empty());
    if (::testing::Test::HasFailure() || fired.Fired() == 0 || n > 400) break;
  }
  return n;
}

// Runs `body` in a thread of the system; a body that can never finish fails.
NTSTATUS InThread(Machine& m, const std::function<NTSTATUS()>& body) {
  NTSTATUS status = STATUS_PENDING;
  EXPECT_TRUE(m.sys->Run([&] { status = body(); })) << "the step never finished";
  return status;
}

void Loaded(Machine& m) { ASSERT_EQ(m.LoadReaderDriver(), STATUS_SUCCESS); }
void Added(Machine& m) {
  Loaded(m);
  ASSERT_EQ(m.Add(), STATUS_SUCCESS);
}
void Started(Machine& m) {
  Added(m);
  ASSERT_EQ(m.Start(), STATUS_SUCCESS);
}
void StartedWithSam(Machine& m) {
  Started(m);
  ASSERT_EQ(m.LoadSamDriver(), STATUS_SUCCESS);
}
void Opened(Machine& m) {
  StartedWithSam(m);
  m.sys->Run([&] {
    ASSERT_EQ(m.OpenReader(), STATUS_SUCCESS);
    ASSERT_EQ(m.OpenSam(), STATUS_SUCCESS);
  });
}
void Powered(Machine& m) {
  Opened(m);
  m.sys->Run([&] {
    for (bool onSam : {false, true}) {
      ASSERT_EQ(m.Control(onSam, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64)->status, STATUS_SUCCESS);
      ASSERT_EQ(m.Control(onSam, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4)->status,
                STATUS_SUCCESS);
    }
  });
}

// After a step: whatever state it left, both slots serve a card session.
void BothSlotsWork(Machine& m) {
  bool started = false;
  for (auto& i : m.sys->Interfaces()) started |= m.Added() && i.pdo == m.port->Device() && i.enabled;
  if (!started) {
    // Not started, or a failed start that the manager followed by removal.
    if (!m.Added()) {
      ASSERT_EQ(m.Add(), STATUS_SUCCESS);
    }
    ASSERT_EQ(m.Start(), STATUS_SUCCESS);
  }
  if (!m.sam) {
    // The SAM driver opens the readers it finds, which an open handle on
    // the (exclusive) reader would refuse.
    if (m.file) m.sys->Run([&] { m.sys->Close(m.file); });
    m.file = nullptr;
    ASSERT_EQ(m.LoadSamDriver(), STATUS_SUCCESS);
  }
  ASSERT_TRUE(m.sys->Run([&] {
    if (!m.file) {
      ASSERT_EQ(m.OpenReader(), STATUS_SUCCESS);
    }
    if (!m.samFile) {
      ASSERT_EQ(m.OpenSam(), STATUS_SUCCESS);
    }
    m.ExpectSessionWorks(false);
    m.ExpectSessionWorks(true);
  }));
}

TEST(ResourceSweep, SetUpPaths) {
  std::map<std::string, Path> paths = {
      {"reader driver load",
       {nullptr, [](Machine& m) { return m.LoadReaderDriver(); },
        [](Machine& m, NTSTATUS s) {
          if (s != STATUS_SUCCESS) {
            ASSERT_EQ(m.LoadReaderDriver(), STATUS_SUCCESS);
          }
          BothSlotsWork(m);
        }}},
      {"AddDevice",
       {Loaded, [](Machine& m) { return m.Add(); },
        [](Machine& m, NTSTATUS s) {
          if (s != STATUS_SUCCESS) {
            EXPECT_FALSE(m.Added());
          }
          BothSlotsWork(m);
        }}},
      {"first start", {Added, [](Machine& m) { return m.Start(); }, [](Machine& m, NTSTATUS) { BothSlotsWork(m); }}},
      {"start after a stop",
       {[](Machine& m) {
          Started(m);
          ASSERT_EQ(m.sys->Pnp(m.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
          ASSERT_EQ(m.sys->Pnp(m.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        },
        [](Machine& m) { return m.Start(); }, [](Machine& m, NTSTATUS) { BothSlotsWork(m); }}},
      {"SAM driver load",
       {Started, [](Machine& m) { return m.LoadSamDriver(); },
        [](Machine& m, NTSTATUS s) {
          if (s != STATUS_SUCCESS) m.sam = nullptr;
          BothSlotsWork(m);
        }}},
      {"open",
       {StartedWithSam,
        [](Machine& m) {
          return InThread(m, [&] {
            NTSTATUS a = m.OpenReader();
            NTSTATUS b = m.OpenSam();
            return NT_SUCCESS(a) ? b : a;
          });
        },
        [](Machine& m, NTSTATUS) { BothSlotsWork(m); }}},
  };
  for (auto& [name, path] : paths) {
    std::uint64_t faults = Sweep(name, path);
    if (::testing::Test::HasFailure()) break;
    std::printf("%s: %llu resource requests failed in turn\n", name.c_str(), (unsigned long long)faults);
  }
}

// Each device control, on the card slot and through the SAM device.
TEST(ResourceSweep, DeviceControls) {
  struct Control {
    const char* name;
    ULONG code;
    ByteVec input;
    ULONG outputLength;
  };
  const Control controls[] = {
      {"POWER cold reset", IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64},
      {"POWER warm reset", IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64},
      {"POWER down", IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0},
      {"SET_PROTOCOL", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4},
      // The card slot's card speaks T=1, the SAM T=0.
      {"TRANSMIT", IOCTL_SMARTCARD_TRANSMIT, {}, 300},
      {"GET_ATTRIBUTE", IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 32},
      {"GET_STATE", IOCTL_SMARTCARD_GET_STATE, {}, 4},
      {"IS_PRESENT", IOCTL_SMARTCARD_IS_PRESENT, {}, 0},
      {"GET_READER_TYPE", IOCTL_SMARTCARD_GET_READER_TYPE, {}, 64},
  };
  for (const auto& c : controls) {
    for (bool onSam : {false, true}) {
      ByteVec input = c.input;
      if (c.code == IOCTL_SMARTCARD_TRANSMIT)
        input = Transmit(onSam ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08});
      Path path{Powered,
                [&](Machine& m) {
                  return InThread(m, [&] { return m.Control(onSam, c.code, input, c.outputLength)->status; });
                },
                [](Machine& m, NTSTATUS) { BothSlotsWork(m); }};
      std::string name = std::string(c.name) + (onSam ? " (SAM)" : "");
      std::uint64_t faults = Sweep(name, path);
      if (::testing::Test::HasFailure()) return;
      std::printf("%s: %llu resource requests failed in turn\n", name.c_str(), (unsigned long long)faults);
    }
  }
}

}  // namespace
