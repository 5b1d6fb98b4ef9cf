// The one way tests build a fault of the simulated reader:
//   vkt::FaultOf(sim::FaultKind::kDelay).Time(2 * vk::kSecond).Slot(1)
// converts to the sim::Fault that QueueFault and FaultRates::Set take.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "sim/reader.h"

namespace vkt {

class FaultOf {
 public:
  explicit FaultOf(sim::FaultKind kind) { fault_.kind = kind; }
  FaultOf& Time(vk::Nanos time) { return Set(fault_.time, time); }
  FaultOf& Count(std::size_t count) { return Set(fault_.count, count); }
  FaultOf& Delta(int delta) { return Set(fault_.delta, delta); }
  FaultOf& Cuts(std::vector<std::size_t> cuts) { return Set(fault_.cuts, std::move(cuts)); }
  FaultOf& Letter(int letter) { return Set(fault_.letter, letter); }  // only the reply to this command letter
  FaultOf& Slot(int slot) { return Set(fault_.slot, slot); }          // only commands for this slot
  operator sim::Fault() const { return fault_; }

 private:
  template <typename T, typename V>
  FaultOf& Set(T& field, V&& value) {
    field = std::forward<V>(value);
    return *this;
  }
  sim::Fault fault_;
};

}  // namespace vkt
