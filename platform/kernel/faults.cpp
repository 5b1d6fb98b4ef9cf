// The fault plan: the one place that decides whether a resource request of
// the kernel fails.
#include <cstdio>

#include "kernel.h"

namespace vk {

const char* FaultSiteName(FaultSite site) {
  switch (site) {
    case FaultSite::Pool: return "Pool";
    case FaultSite::Irp: return "Irp";
    case FaultSite::IoControlRequest: return "IoControlRequest";
    case FaultSite::WorkItem: return "WorkItem";
    case FaultSite::CreateDevice: return "CreateDevice";
    case FaultSite::Attach: return "Attach";
    case FaultSite::RegisterInterface: return "RegisterInterface";
    case FaultSite::SymbolicLink: return "SymbolicLink";
    case FaultSite::PowerRequest: return "PowerRequest";
    case FaultSite::SmartcardInitialize: return "SmartcardInitialize";
    case FaultSite::InterfaceState: return "InterfaceState";
  }
  return "?";
}

std::uint64_t FaultCounts::Fired() const {
  std::uint64_t n = 0;
  for (auto f : fired) n += f;
  return n;
}

std::string FaultCounts::Text() const {
  std::string text;
  for (unsigned i = 0; i < kFaultSites; ++i) {
    if (!fired[i]) continue;
    if (!text.empty()) text += ", ";
    text += FaultSiteName(FaultSite(i));
    text += ' ';
    text += std::to_string(fired[i]);
  }
  return text;
}

void FaultInjector::Set(const FaultPlan& p) {
  plan = p;
  matched = 0;
  rng.seed(p.seed);
  laterRng.seed(p.seed ^ 0x1A7E5173ull);
  active = p.sites != 0;
  for (double chance : p.probability) active = active || chance > 0;
}

bool FaultInjector::DecideByPlan(FaultSite site, ULONG tag) {
  unsigned i = unsigned(site);
  bool fail = false;
  if ((plan.sites & SiteBit(site)) && (site != FaultSite::Pool || plan.poolTag == 0 || plan.poolTag == tag)) {
    std::uint64_t n = matched++;
    fail = n >= plan.countdown && n - plan.countdown < plan.repeat;
  }
  // The generator is drawn only for sites with a chance, so that a plan
  // without chances leaves every other draw as it was; sites added later
  // draw from their own.
  double p = plan.probability[i];
  std::mt19937_64& g = i >= unsigned(kFirstLaterFaultSite) ? laterRng : rng;
  if (p > 0 && std::uniform_real_distribution<double>(0, 1)(g) < p) fail = true;
  if (fail) counts.fired[i]++;
  return fail;
}

bool InjectFault(FaultSite site, ULONG tag) {
  Kernel* k = Kernel::TryGet();
  return k && k->faults.Decide(site, tag);
}

}  // namespace vk
