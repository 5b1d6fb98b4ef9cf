// Resource failures of the emulated kernel, decided in one place.
//
// Every kernel call that can run out of a resource asks the fault plan once,
// naming its site, before it does anything. The plan fails a call either by
// countdown (the n-th call among the chosen sites fails, then `repeat - 1`
// more) or by chance (a probability per site, drawn from the plan's own seeded
// generator, so the scheduler's choices are not disturbed). Calls and faults
// fired are counted per site.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/nt.h"

namespace vk {

enum class FaultSite : unsigned {
  Pool,                 // ExAllocatePool[WithTag]
  Irp,                  // IoAllocateIrp
  IoControlRequest,     // IoBuildDeviceIoControlRequest
  WorkItem,             // IoAllocateWorkItem
  CreateDevice,         // IoCreateDevice
  Attach,               // IoAttachDeviceToDeviceStack
  RegisterInterface,    // IoRegisterDeviceInterface
  SymbolicLink,         // IoCreateSymbolicLink
  PowerRequest,         // PoRequestPowerIrp
  SmartcardInitialize,  // SmartcardInitialize
  InterfaceState,       // IoSetDeviceInterfaceState, enabling an interface
};
constexpr unsigned kFaultSites = 11;
// The sites from this one on were added later: their chances are drawn from
// a generator of their own, so that a plan's draws at the older sites stay
// what they were.
constexpr FaultSite kFirstLaterFaultSite = FaultSite::InterfaceState;
const char* FaultSiteName(FaultSite site);
constexpr std::uint32_t SiteBit(FaultSite site) { return 1u << unsigned(site); }
constexpr std::uint32_t kAllFaultSites = (1u << kFaultSites) - 1;

struct FaultPlan {
  // Countdown: among calls at `sites` (pool calls only with `poolTag` when it
  // is not 0), `countdown` succeed, then `repeat` fail.
  std::uint32_t sites = 0;
  ULONG poolTag = 0;
  std::uint64_t countdown = 0;
  std::uint64_t repeat = 0;
  // Chance: each call at a site fails with its probability.
  std::array<double, kFaultSites> probability{};
  std::uint64_t seed = 1;
  // What a failed PoRequestPowerIrp returns.
  NTSTATUS powerRequestStatus = STATUS_INSUFFICIENT_RESOURCES;
};

struct FaultCounts {
  std::array<std::uint64_t, kFaultSites> calls{};
  std::array<std::uint64_t, kFaultSites> fired{};
  std::uint64_t Fired() const;
  std::string Text() const;  // "Pool 2, Irp 1" for the sites that fired
};

// Asks the booted system's plan whether this call at `site` fails. True when
// it does (the fault is counted). False when no system is booted.
bool InjectFault(FaultSite site, ULONG tag = 0);

}  // namespace vk
