/*
 * Gives each SystemTest a vk::System booted with the run's seed, and turns any verifier report the
 * test did not take into a failure at teardown. A listener registered at program start prints, for
 * every failed test, its seed and a command line that replays it. ScriptedPeer sits at the far end
 * of a serial line and records each byte with the time of the line's clock. TestDriver routes
 * every dispatch routine of one driver to a std::function, and SendIoControl sends a buffered
 * control request from the calling thread, waiting on an event when the request pends.
 */
#include "support/testing.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vkt {

namespace {
// Every failing test says under which seed it failed and how to run it again.
class SeedReporter : public ::testing::EmptyTestEventListener {
  // Only failing tests print. readlink writes no terminator, so the zeroed buffer with one byte
  // held back keeps the path terminated; when readlink fails, the message names "<test binary>"
  // instead.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    unsigned long long seed = Seed();
    std::fprintf(stderr,
                 "[  SEED    ] %s failed with VX7_SEED=%llu; replay: VX7_SEED=%llu %s --gtest_filter='%s'"
                 " (or VX7_SEED=%llu ctest -R '%s')\n",
                 name.c_str(), seed, seed, n > 0 ? self : "<test binary>", name.c_str(), seed, name.c_str());
  }
};
// Registers the listener during static initialization, before any test runs; gtest's listener list
// takes ownership of the object.
const bool kSeedReporter = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SeedReporter);
  return true;
}();
}  // namespace

// strtoull with base 0 reads decimal, 0x hex or leading-0 octal, so VX7_SEED=0x10 gives 16; text
// that does not begin with a number gives 0.
std::uint64_t Seed() {
  const char* text = std::getenv("VX7_SEED");
  return text ? std::strtoull(text, nullptr, 0) : 1;
}

void SystemTest::SetUp() {
  vk::System::Options options;
  options.seed = Seed();
  // Setting VX7_LOG to any value, even an empty one, turns the echoed log on.
  options.echoLog = std::getenv("VX7_LOG") != nullptr;
  system_ = std::make_unique<vk::System>(options);
}

void SystemTest::TearDown() {
  // CheckTeardown runs first, so the reports it adds also fail the test; the reports are cleared
  // before the system is destroyed.
  system_->CheckTeardown();
  for (const auto& v : system_->Violations())
    ADD_FAILURE() << "verifier: " << vk::RuleName(v.rule) << ": " << v.message;
  system_->ClearViolations();
  system_.reset();
}

void SystemTest::ExpectViolation(vk::Rule rule, size_t count) {
  // Taking the reports removes them, so TearDown fails the test only for reports that are left
  // over; a wrong count fails here instead.
  auto taken = system_->TakeViolations(rule);
  EXPECT_EQ(taken.size(), count) << "reports of " << vk::RuleName(rule);
}

ScriptedPeer::ScriptedPeer(vk::FarEnd& line) : line_(line) { line.Attach(this); }

void ScriptedPeer::OnReceive(std::uint8_t byte, bool garbled) {
  // Each byte is stamped with the time of the line's clock, then passed to onByte.
  received.push_back({line_.Clock().Now(), byte, garbled});
  if (onByte) onByte(byte);
}

void ScriptedPeer::OnHostLines(bool, bool) {}

std::vector<std::uint8_t> ScriptedPeer::Bytes() const {
  std::vector<std::uint8_t> out;
  for (auto& r : received) out.push_back(r.byte);
  return out;
}

void Settle() {
  LARGE_INTEGER soon;
  // A negative time is relative, so -1 means one 100-nanosecond unit from now.
  soon.QuadPart = -1;  // 100 ns
  KeDelayExecutionThread(KernelMode, FALSE, &soon);
}

namespace {
// Holds the TestDriver built last, so that one receives every request sent to any test driver's
// devices.
TestDriver* g_driver = nullptr;
NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (g_driver && g_driver->dispatch) return g_driver->dispatch(device, irp);
  // With no dispatch set, each request completes at once with success.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& fn : driver->MajorFunction) fn = TestDispatch;
  return STATUS_SUCCESS;
}
}  // namespace

TestDriver::TestDriver(vk::System& system, const std::wstring& name) {
  g_driver = this;
  system.CreateDriver(name, TestEntry, &driver);
}

PDEVICE_OBJECT TestDriver::CreateDevice(ULONG extensionSize, const wchar_t* name, bool exclusive) {
  UNICODE_STRING uname;
  if (name) RtlInitUnicodeString(&uname, name);
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(driver, extensionSize, name ? &uname : nullptr, FILE_DEVICE_UNKNOWN, 0, exclusive, &device);
  // Clearing DO_DEVICE_INITIALIZING makes the new device usable; a null name creates an unnamed
  // device.
  device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  return device;
}

NTSTATUS SendIoControl(PDEVICE_OBJECT device, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, ULONG_PTR* information) {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength, output, outputLength,
                                           FALSE, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // A request completed at once gives its status directly. A pending one is waited for on the
  // event, and its status is then read from the status block. Information comes from the status
  // block in both cases.
  NTSTATUS status = IofCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (information) *information = iosb.Information;
  return status;
}

}  // namespace vkt
