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
#include "tools/rig/rig.h"

namespace {

using ByteVec = std::vector<std::uint8_t>;
using rig::Ulong;

// One booted machine (the rig): the reader driver, one reader on serial
// port 1 and, when loaded, the SAM access driver.
struct Machine {
  explicit Machine(std::uint64_t seed) : rig(Options(seed)) {
    sim::ReaderConfig config;
    config.userCard = sim::MakeT1Card();
    config.sam = sim::MakeSam();
    config.seed = seed;
    rig.Connect(reader, 1, config);
  }
  static vk::System::Options Options(std::uint64_t seed) {
    vk::System::Options options;
    options.seed = seed;
    options.echoViolations = false;
    options.echoLog = std::getenv("VX7_LOG") != nullptr;
    return options;
  }

  vk::System& sys() { return rig.sys(); }
  NTSTATUS LoadReaderDriver() { return rig.LoadReaderDriver(); }
  NTSTATUS LoadSamDriver() { return rig.LoadSamDriver(); }
  NTSTATUS Add() { return rig.Add(reader); }
  bool Added() const { return reader.fdo() != nullptr; }
  NTSTATUS Start() { return rig.Start(reader); }

  // Opens the reader through its interface (from a thread of the system).
  NTSTATUS OpenReader() { return rig.OpenReader(reader, &file); }
  NTSTATUS OpenSam() { return rig.OpenSam(&samFile); }

  // The card slot, or the SAM slot through the SAM device (reader index 0).
  rig::Slot Slot(bool onSam) { return onSam ? rig.SamSlot(samFile, 0) : rig.CardSlot(file); }

  // A whole card session on one slot: cold reset, T=1, GET CHALLENGE.
  void ExpectSessionWorks(bool onSam) {
    SCOPED_TRACE(onSam ? "SAM slot" : "card slot");
    rig::Slot slot = Slot(onSam);
    ASSERT_EQ(slot.Power(SCARD_COLD_RESET, 64)->status, STATUS_SUCCESS);
    auto protocol = slot.SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    ASSERT_EQ(protocol->status, STATUS_SUCCESS);
    ULONG selected = rig::UlongOf(protocol->output).value_or(0);
    auto challenge = slot.Transmit(selected, {0x00, 0x84, 0x00, 0x00, 0x08}, 300);
    ASSERT_EQ(challenge->status, STATUS_SUCCESS);
    ASSERT_EQ(challenge->output.size(), 18u);
    EXPECT_EQ(challenge->output[16], 0x90);
    EXPECT_EQ(challenge->output[17], 0x00);
  }

  // Closes and removes everything; returns what the verifier found.
  void Teardown() {
    if (file || samFile) {
      sys().Run([&] {
        if (file) sys().Close(file);
        if (samFile) sys().Close(samFile);
      });
      file = samFile = nullptr;
    }
    rig.Remove(reader);
    rig.UnloadDrivers();
    sys().CheckTeardown();
  }

  rig::Rig rig;
  rig::Reader reader;  // goes before the system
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
    m.sys().SetFaultPlan(plan);
    m.sys().ResetFaultCounts();
    NTSTATUS status = path.step(m);
    vk::FaultCounts fired = m.sys().Faults();
    m.sys().SetFaultPlan({});
    SCOPED_TRACE("faults fired: " + fired.Text());
    EXPECT_TRUE(Clear(status)) << vk::StatusText(status);
    if (fired.Fired() == 0) {
      EXPECT_EQ(status, STATUS_SUCCESS) << "no fault fired";
    }
    if (path.after) path.after(m, status);
    m.Teardown();
    for (const auto& v : m.sys().Violations())
      ADD_FAILURE() << "verifier: " << vk::RuleName(v.rule) << ": " << v.message;
    EXPECT_TRUE(m.sys().Pool().liveBlocksByTag.empty());
    if (::testing::Test::HasFailure() || fired.Fired() == 0 || n > 400) break;
  }
  return n;
}

// Runs `body` in a thread of the system; a body that can never finish fails.
NTSTATUS InThread(Machine& m, const std::function<NTSTATUS()>& body) {
  NTSTATUS status = STATUS_PENDING;
  EXPECT_TRUE(m.sys().Run([&] { status = body(); })) << "the step never finished";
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
  m.sys().Run([&] {
    ASSERT_EQ(m.OpenReader(), STATUS_SUCCESS);
    ASSERT_EQ(m.OpenSam(), STATUS_SUCCESS);
  });
}
void Powered(Machine& m) {
  Opened(m);
  m.sys().Run([&] {
    for (bool onSam : {false, true}) {
      ASSERT_EQ(m.Slot(onSam).Power(SCARD_COLD_RESET, 64)->status, STATUS_SUCCESS);
      ASSERT_EQ(m.Slot(onSam).SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)->status, STATUS_SUCCESS);
    }
  });
}

// After a step: whatever state it left, both slots serve a card session.
void BothSlotsWork(Machine& m) {
  bool started = false;
  for (auto& i : m.sys().Interfaces()) started |= m.Added() && i.pdo == m.reader.pdo() && i.enabled;
  if (!started) {
    // Not started, or a failed start that the manager followed by removal.
    if (!m.Added()) {
      ASSERT_EQ(m.Add(), STATUS_SUCCESS);
    }
    ASSERT_EQ(m.Start(), STATUS_SUCCESS);
  }
  if (!m.rig.samDriver()) {
    // The SAM driver opens the readers it finds, which an open handle on
    // the (exclusive) reader would refuse.
    if (m.file) m.sys().Run([&] { m.sys().Close(m.file); });
    m.file = nullptr;
    ASSERT_EQ(m.LoadSamDriver(), STATUS_SUCCESS);
  }
  ASSERT_TRUE(m.sys().Run([&] {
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
          ASSERT_EQ(m.sys().Pnp(m.reader.pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
          ASSERT_EQ(m.sys().Pnp(m.reader.pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        },
        [](Machine& m) { return m.Start(); }, [](Machine& m, NTSTATUS) { BothSlotsWork(m); }}},
      {"SAM driver load",
       {Started, [](Machine& m) { return m.LoadSamDriver(); }, [](Machine& m, NTSTATUS s) { BothSlotsWork(m); }}},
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
    rig::Call call;
  };
  const Control controls[] = {
      {"POWER cold reset", rig::ioctl::Power(SCARD_COLD_RESET, 64)},
      {"POWER warm reset", rig::ioctl::Power(SCARD_WARM_RESET, 64)},
      {"POWER down", rig::ioctl::Power(SCARD_POWER_DOWN, 0)},
      {"SET_PROTOCOL", rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)},
      // The card slot's card speaks T=1, the SAM T=0 (set below).
      {"TRANSMIT", rig::ioctl::Transmit(0, {0x00, 0x84, 0x00, 0x00, 0x08}, 300)},
      {"GET_ATTRIBUTE", rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_NAME, 32)},
      {"GET_STATE", rig::ioctl::GetState()},
      {"IS_PRESENT", rig::ioctl::IsPresent()},
      {"GET_READER_TYPE", rig::ioctl::GetReaderType(64)},
  };
  for (const auto& c : controls) {
    for (bool onSam : {false, true}) {
      rig::Call call = c.call;
      if (call.code == IOCTL_SMARTCARD_TRANSMIT)
        call = rig::ioctl::Transmit(onSam ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}, 300);
      Path path{Powered, [&](Machine& m) { return InThread(m, [&] { return m.Slot(onSam).Send(call)->status; }); },
                [](Machine& m, NTSTATUS) { BothSlotsWork(m); }};
      std::string name = std::string(c.name) + (onSam ? " (SAM)" : "");
      std::uint64_t faults = Sweep(name, path);
      if (::testing::Test::HasFailure()) return;
      std::printf("%s: %llu resource requests failed in turn\n", name.c_str(), (unsigned long long)faults);
    }
  }
}

}  // namespace
