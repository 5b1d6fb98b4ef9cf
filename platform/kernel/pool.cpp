// Pool with tags (pool.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel.h"

namespace vk {

// Tracks every pool block in a map keyed by its address, along with live byte and block counts for
// each tag, so the verifier is told about frees of blocks it does not know and frees with the
// wrong tag. Before Free forgets a block, it checks the block's address range against the kernel's
// set timers, queued work items, waiters and records. A freed block is then filled with 0xDD and
// held in a bounded quarantine rather than given back to the host. A stale pointer therefore reads
// the fill pattern, and freeing it again finds no entry. The C entry points consult the fault plan
// before Allocate.
Pool::~Pool() {
  for (void* p : quarantine_) std::free(p);
  for (auto& [p, block] : blocks_) std::free(p);
}

void Pool::ForEachLive(const std::function<void(const void*, const PoolBlock&)>& fn) const {
  for (auto& [p, block] : blocks_) fn(p, block);
}

void* Pool::Allocate(POOL_TYPE type, size_t size, ULONG tag) {
  if (type == PagedPool && kernel_.scheduler.current()->irql >= DISPATCH_LEVEL)
    kernel_.verifier.Report(Rule::PagedPoolAtDispatchLevel, "paged pool allocated at DISPATCH_LEVEL");
  // A zero-byte request still gets its own non-null address, usable as a key in blocks_; the
  // memset then writes nothing.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  std::memset(p, 0xA5, size);  // pool is not zero-filled
  blocks_[p] = PoolBlock{size, tag, type};
  stats_.allocations++;
  stats_.liveBytesByTag[tag] += size;
  stats_.liveBlocksByTag[tag] += 1;
  return p;
}

void Pool::Free(void* p, bool checkTag, ULONG tag) {
  if (!p) return;
  auto it = blocks_.find(p);
  if (it == blocks_.end()) {
    kernel_.verifier.Report(Rule::PoolDoubleFree, "a pool block was freed that is not allocated (freed twice?)");
    return;
  }
  // Copied because the erase below invalidates the iterator, while the size and tag are still
  // needed after it.
  PoolBlock block = it->second;
  if (checkTag && tag != block.tag)
    kernel_.verifier.Report(Rule::PoolDoubleFree, "pool block freed with tag '" + TagText(tag) +
                                                      "' but allocated with '" + TagText(block.tag) + "'");
  auto* begin = static_cast<unsigned char*>(p);
  auto* end = begin + block.size;
  auto inside = [&](const void* q) { return q >= begin && q < end; };
  kernel_.verifier.CheckRecordsFreed(begin, end, "a pool block was freed");
  for (auto& [timer, handle] : kernel_.timers)
    if (inside(timer)) kernel_.verifier.Report(Rule::TimerFreedWhileSet, "a pool block holding a set timer was freed");
  for (auto& [f, item] : kernel_.io.workItems)
    if (item->queued && inside(f))
      kernel_.verifier.Report(Rule::WorkItemFreedWhileQueued, "a queued work item was freed");
  for (std::size_t i = 0; i < kernel_.waiters.size(); ++i) {
    const void* object = kernel_.waiters[i].object;
    // Reports an object only at its first waiter: three fibers waiting on one event inside the
    // block give one report.
    bool first = std::none_of(kernel_.waiters.begin(), kernel_.waiters.begin() + std::ptrdiff_t(i),
                              [object](const Kernel::Waiter& w) { return w.object == object; });
    if (first && inside(object))  // once per object, however many threads wait on it
      kernel_.verifier.Report(Rule::WaitAtDispatchLevel,
                              "a pool block was freed while a thread waits on an object in it");
  }
  kernel_.verifier.ForgetLocksIn(begin, end);
  blocks_.erase(it);
  stats_.frees++;
  stats_.liveBytesByTag[block.tag] -= block.size;
  // Freeing a tag's last block drops both of its entries, so the stats list only tags that have
  // live blocks.
  if (--stats_.liveBlocksByTag[block.tag] == 0) {
    stats_.liveBlocksByTag.erase(block.tag);
    stats_.liveBytesByTag.erase(block.tag);
  }
  std::memset(p, 0xDD, block.size);
  quarantine_.push_back(p);
  // With kQuarantine at 256, the 257th free hands the oldest quarantined block back to the host.
  if (quarantine_.size() > kQuarantine) {
    std::free(quarantine_.front());
    quarantine_.pop_front();
  }
}

}  // namespace vk

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  vk::Kernel& k = vk::Kernel::Get();
  if (k.faults.Decide(vk::FaultSite::Pool, Tag)) return nullptr;
  return k.pool.Allocate(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  vk::Kernel& k = vk::Kernel::Get();
  // The fault decision and the block both use the "None" tag, so ExFreePoolWithTag must pass that
  // tag, while ExFreePool skips the check.
  if (k.faults.Decide(vk::FaultSite::Pool, vk::PoolTag("None"))) return nullptr;
  return k.pool.Allocate(PoolType, NumberOfBytes, vk::PoolTag("None"));
}

VOID ExFreePool(PVOID P) { vk::Kernel::Get().pool.Free(P, false, 0); }

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { vk::Kernel::Get().pool.Free(P, true, Tag); }

}  // extern "C"
