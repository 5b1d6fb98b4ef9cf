// The fault plan: one decision for every resource request of the kernel.
#include "support/testing.h"

namespace {

using vk::FaultSite;

// Uses the system test fixture unchanged; each test reaches the simulated kernel through sys() and
// runs kernel calls inside sys().Run.
class FaultPlanTest : public vkt::SystemTest {};

// One call at a site; true when it failed. Whatever it got is given back.
bool Try(FaultSite site, PDEVICE_OBJECT device) {
  // Each case gives back what it got at once, so nothing carries over between calls and only the
  // fault decision shapes the result; a site without a case here is never tried and reports no
  // failure.
  switch (site) {
    case FaultSite::Pool: {
      void* p = ExAllocatePoolWithTag(NonPagedPool, 8, vk::PoolTag("Test"));
      if (p) ExFreePoolWithTag(p, vk::PoolTag("Test"));
      return !p;
    }
    case FaultSite::Irp: {
      PIRP irp = IoAllocateIrp(2, FALSE);
      if (irp) IoFreeIrp(irp);
      return !irp;
    }
    case FaultSite::WorkItem: {
      PIO_WORKITEM item = IoAllocateWorkItem(device);
      if (item) IoFreeWorkItem(item);
      return !item;
    }
    case FaultSite::SymbolicLink: {
      UNICODE_STRING link, target;
      RtlInitUnicodeString(&link, L"\\DosDevices\\FaultPlanTest");
      RtlInitUnicodeString(&target, L"\\Device\\Nothing");
      NTSTATUS status = IoCreateSymbolicLink(&link, &target);
      if (NT_SUCCESS(status)) IoDeleteSymbolicLink(&link);
      // Only STATUS_INSUFFICIENT_RESOURCES counts as an injected failure; any other failing status
      // from IoCreateSymbolicLink is read as not failed.
      return status == STATUS_INSUFFICIENT_RESOURCES;
    }
    default: return false;
  }
}

TEST_F(FaultPlanTest, CountdownFailsTheNthCallAmongItsSitesAndCountsPerSite) {
  vkt::TestDriver driver(sys());
  ASSERT_TRUE(sys().Run([&] {
    PDEVICE_OBJECT device = driver.CreateDevice();
    // Pool and Irp each appear twice, so every case makes six calls: Pool is always called twice
    // and SymbolicLink once, whatever the plan does.
    const FaultSite order[] = {FaultSite::Pool,         FaultSite::Irp,  FaultSite::WorkItem,
                               FaultSite::SymbolicLink, FaultSite::Pool, FaultSite::Irp};
    // countdown is how many counted calls pass before the first failure, and repeat is how many
    // counted calls in a row then fail. With all sites, countdown 2 and repeat 3 fail calls 2, 3
    // and 4 (WorkItem, SymbolicLink, Pool); countdown 6 never reaches a sixth call. With only Pool
    // and WorkItem counted, the counted calls are indexes 0, 2 and 4; countdown 1 skips the first
    // Pool and fails the other two, and repeat 100 outlasts them.
    struct Case {
      std::uint32_t sites;
      std::uint64_t countdown, repeat;
      std::vector<bool> failed;  // per call in `order`
    } cases[] = {
        {vk::kAllFaultSites, 0, 1, {true, false, false, false, false, false}},
        {vk::kAllFaultSites, 3, 1, {false, false, false, true, false, false}},
        {vk::kAllFaultSites, 2, 3, {false, false, true, true, true, false}},
        {vk::kAllFaultSites, 6, 1, {false, false, false, false, false, false}},
        // Only IRP allocations count: the second one fails.
        {vk::SiteBit(FaultSite::Irp), 1, 1, {false, false, false, false, false, true}},
        {vk::SiteBit(FaultSite::Pool) | vk::SiteBit(FaultSite::WorkItem),
         1,
         100,
         {false, false, true, false, true, false}},
    };
    for (const auto& c : cases) {
      vk::FaultPlan plan;
      plan.sites = c.sites;
      plan.countdown = c.countdown;
      plan.repeat = c.repeat;
      sys().SetFaultPlan(plan);
      // Without the reset the counts would add up across cases, and the per-site call checks below
      // would see 4, 6 and so on.
      sys().ResetFaultCounts();
      std::vector<bool> failed;
      for (FaultSite site : order) failed.push_back(Try(site, device));
      EXPECT_EQ(failed, c.failed) << "countdown " << c.countdown;
      auto counts = sys().Faults();
      std::uint64_t expected = 0;
      for (size_t i = 0; i < failed.size(); ++i) expected += failed[i];
      // Fired must equal the number of calls that came back failed in this case.
      EXPECT_EQ(counts.Fired(), expected);
      EXPECT_EQ(counts.calls[unsigned(FaultSite::Pool)], 2u);
      EXPECT_EQ(counts.calls[unsigned(FaultSite::SymbolicLink)], 1u);
    }
    // Clears the plan so the device deletion below runs without the last case's countdown.
    sys().SetFaultPlan({});
    IoDeleteDevice(device);
  }));
  // Every block Try took, including those in failing cases, was freed.
  EXPECT_TRUE(sys().Pool().liveBlocksByTag.empty());
}

TEST_F(FaultPlanTest, PoolCountdownCanBeLimitedToOneTagAndShorthandsKeepTheirMeaning) {
  ASSERT_TRUE(sys().Run([&] {
    ULONG a = vk::PoolTag("AAAA"), b = vk::PoolTag("BBBB");
    // Only allocations tagged b count down: the first allocation, tagged a, succeeds, the next two
    // b allocations fail, and the third b succeeds.
    sys().FailPoolAllocations(2, b);
    void* pa = ExAllocatePoolWithTag(NonPagedPool, 4, a);
    EXPECT_NE(pa, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, b), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, b), nullptr);
    void* pb = ExAllocatePoolWithTag(NonPagedPool, 4, b);
    EXPECT_NE(pb, nullptr);
    ExFreePoolWithTag(pa, a);
    ExFreePoolWithTag(pb, b);
    // Text names each site that fired with its count; only the two b allocations fired.
    EXPECT_EQ(sys().Faults().Text(), "Pool 2");

    sys().FailNextPowerRequest(1, STATUS_NO_MEMORY);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    vkt::TestDriver driver(sys());
    PDEVICE_OBJECT device = driver.CreateDevice();
    // The armed power fault makes this request return exactly the status given to
    // FailNextPowerRequest.
    EXPECT_EQ(PoRequestPowerIrp(device, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr), STATUS_NO_MEMORY);
    sys().FailNextCreateDevice();
    PDEVICE_OBJECT none = nullptr;
    EXPECT_EQ(IoCreateDevice(driver.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &none),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(none, nullptr);
    // No reset was made since the pool faults, so the text lists all three sites that have fired.
    EXPECT_EQ(sys().Faults().Text(), "Pool 2, CreateDevice 1, PowerRequest 1");
    IoDeleteDevice(device);
  }));
}

TEST_F(FaultPlanTest, ChancesAreDrawnFromThePlansOwnSeed) {
  // Each run installs a fresh plan with the given seed; the draws depend only on that seed.
  auto run = [&](std::uint64_t seed) {
    vk::FaultPlan plan;
    plan.seed = seed;
    plan.probability[unsigned(FaultSite::Irp)] = 0.5;
    sys().SetFaultPlan(plan);
    std::vector<bool> failed;
    sys().Run([&] {
      for (int i = 0; i < 64; ++i) failed.push_back(Try(FaultSite::Irp, nullptr));
      // A site without a chance never fails.
      for (int i = 0; i < 16; ++i) EXPECT_FALSE(Try(FaultSite::Pool, nullptr));
    });
    return failed;
  };
  // Seed 7 twice must give the same 64 outcomes, and seed 8 a different sequence.
  auto first = run(7), again = run(7), other = run(8);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  size_t fired = std::count(first.begin(), first.end(), true);
  // With chance 0.5 over 64 calls about 32 fail; the bounds 10 and 54 only reject a chance that
  // has no effect or is always taken.
  EXPECT_GT(fired, 10u);
  EXPECT_LT(fired, 54u);
}

// Enabling a device interface may fail, at a site added after the others:
// its chance comes from a generator of its own, so that a plan's failures at
// the older sites come as they did without it. Disabling never fails, and a
// failed enabling leaves the interface disabled.
TEST_F(FaultPlanTest, EnablingAnInterfaceFailsByItsOwnDrawsAndDisablingNever) {
  static const GUID kGuid = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Both runs use seed 11 and draw the same 64 Irp outcomes; only the enabling run adds interface
  // draws between them. Equal Irp outcomes at the end show that those draws do not disturb the Irp
  // sequence.
  auto run = [&](bool enabling) {
    vk::FaultPlan plan;
    plan.seed = 11;
    plan.probability[unsigned(FaultSite::Irp)] = 0.5;
    plan.probability[unsigned(FaultSite::InterfaceState)] = 0.5;
    sys().SetFaultPlan(plan);
    sys().ResetFaultCounts();
    std::vector<bool> irps;
    int refused = 0;
    vkt::TestDriver driver(sys());
    sys().Run([&] {
      PDEVICE_OBJECT pdo = driver.CreateDevice(0, L"\\Device\\FaultPlanPdo");
      UNICODE_STRING name{};
      ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kGuid, nullptr, &name), STATUS_SUCCESS);
      for (int i = 0; i < 64; ++i) {
        irps.push_back(Try(FaultSite::Irp, nullptr));
        if (!enabling) continue;
        NTSTATUS on = IoSetDeviceInterfaceState(&name, TRUE);
        // Enabling either succeeds or is refused as a resource shortage; any other status is a
        // failure of the test.
        ASSERT_TRUE(on == STATUS_SUCCESS || on == STATUS_INSUFFICIENT_RESOURCES) << std::hex << on;
        bool enabled = false;
        for (const vk::InterfaceState& s : sys().Interfaces())
          if (s.link == std::wstring(name.Buffer, name.Length / sizeof(WCHAR))) enabled = s.enabled;
        // Name.Length is in bytes, so it is divided by sizeof(WCHAR) to build the link; a refused
        // enabling must leave the interface disabled.
        EXPECT_EQ(enabled, on == STATUS_SUCCESS);
        refused += on != STATUS_SUCCESS;
        // Disabling after each round puts the interface back to disabled, so every enabling starts
        // from the same state.
        EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
      }
      RtlFreeUnicodeString(&name);
      IoDeleteDevice(pdo);
    });
    if (enabling) {
      EXPECT_GT(refused, 10);
      EXPECT_LT(refused, 54);
      // Each refused enabling is counted as one fired fault at the InterfaceState site.
      EXPECT_EQ(sys().Faults().fired[unsigned(FaultSite::InterfaceState)], unsigned(refused));
    }
    return irps;
  };
  EXPECT_EQ(run(true), run(false));
}

}  // namespace
