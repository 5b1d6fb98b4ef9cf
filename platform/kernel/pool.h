// Pool with tags. Every block is tracked so that leaks are reported by tag
// and a second free is caught instead of corrupting memory; a freed block is
// filled with 0xDD and kept back among the last kQuarantine freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

#include "platform/nt.h"
#include "vk/system.h"

namespace vk {

class Kernel;

struct PoolBlock {
  size_t size;
  ULONG tag;
  POOL_TYPE type;
};

class Pool {
 public:
  static constexpr std::size_t kQuarantine = 256;

  explicit Pool(Kernel& kernel) : kernel_(kernel) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A block filled with 0xA5 (pool is not zero-filled); null when the host
  // has no memory. The fault plan is asked by the callers.
  void* Allocate(POOL_TYPE type, size_t size, ULONG tag);
  // Frees a block, with `tag` checked when `checkTag`; a block holding
  // something still in use (a set timer, a queued work item, an object a
  // thread waits on, a record a request is inside) is reported.
  void Free(void* p, bool checkTag, ULONG tag);
  const PoolStats& Stats() const { return stats_; }
  void ForEachLive(const std::function<void(const void*, const PoolBlock&)>& fn) const;

 private:
  Kernel& kernel_;
  std::unordered_map<void*, PoolBlock> blocks_;
  std::deque<void*> quarantine_;
  PoolStats stats_;
};

}  // namespace vk
