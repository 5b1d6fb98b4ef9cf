// The I/O manager's IRPs and its record of each, from a pool.
//
// A block holds the record (IrpInfo) and, behind it, the IRP with its stack
// locations. The record is found from the IRP by address, so no request is
// looked up in a table; whether a pointer is a live IRP at all is answered
// from the slabs the blocks come from. A freed block is filled with 0xDD and
// waits in a quarantine of the last kQuarantine freed requests before it is
// handed out again, so that a request used after its free is still caught.
// Blocks, their records and their small system buffers keep their memory
// from one request to the next, and, in the slabs a pool leaves behind (a few
// are kept for the process), from one system to the next. A large system
// buffer (a transmission's, sized for the longest reply) leaves its block
// when the request is freed: the pool keeps a few for the next large
// requests, so that the blocks that rotate through the quarantine do not
// each hold one for the life of the process.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/nt.h"

namespace vk {

struct IrpInfo {
  bool threaded = false;   // built by IoBuildDeviceIoControlRequest: the I/O manager finishes it
  bool completed = false;  // reached the top of its stack
  bool bufferedIo = false;
  void* systemBuffer = nullptr;  // owned by the I/O manager (see IrpPool::SystemBuffer)
  void* userOutput = nullptr;
  ULONG userOutputLength = 0;
  std::vector<int> dispatchStack;  // stack location indexes of the drivers holding it
  std::uint64_t callDowns = 0;
  // Stack locations that were marked pending when completion passed them
  // (completion clears a location's control as it goes up).
  std::uint64_t pendingPassed = 0;
  bool power = false;
  std::map<PDEVICE_OBJECT, int> startNextCount;  // power IRPs: PoStartNextPowerIrp per device
  std::vector<PDEVICE_OBJECT> powerDevices;      // devices that were dispatched the power IRP
  std::function<void(PIRP)> onFinal;             // user request or power request completion
  const char* origin = "";                       // what made the request: static text, never freed

  // Back to a new request's state; containers keep their memory.
  void Reset() {
    threaded = false;
    completed = false;
    bufferedIo = false;
    systemBuffer = nullptr;
    userOutput = nullptr;
    userOutputLength = 0;
    dispatchStack.clear();
    callDowns = 0;
    pendingPassed = 0;
    if (power || !startNextCount.empty()) {  // PoStartNextPowerIrp may be called on any request
      power = false;
      startNextCount.clear();
      powerDevices.clear();
    }
    if (onFinal) onFinal = nullptr;
    origin = "";
  }
};

class IrpPool {
 public:
  static constexpr std::size_t kQuarantine = 256;
  // A block keeps a system buffer up to this size from one request to the
  // next; the pool keeps kSpareBuffers larger ones for the next requests.
  static constexpr std::size_t kKeptBuffer = 1024;
  static constexpr std::size_t kSpareBuffers = 4;

  IrpPool() = default;
  ~IrpPool();
  IrpPool(const IrpPool&) = delete;
  IrpPool& operator=(const IrpPool&) = delete;

  // A zeroed IRP with `stackSize` locations (at least one), the current
  // location above the first, and a fresh record.
  PIRP Allocate(CCHAR stackSize) {
    if (stackSize < 1) stackSize = 1;
    auto sizeClass = unsigned(std::bit_width(unsigned(stackSize - 1)));  // the least with 2^class >= stackSize
    if (free_[sizeClass].empty()) Grow(sizeClass);
    Block* block = free_[sizeClass].back();
    free_[sizeClass].pop_back();
    block->live = true;
    block->prev = liveTail_;
    block->next = nullptr;
    if (liveTail_) liveTail_->next = block;
    else liveHead_ = block;
    liveTail_ = block;
    ++live_;

    PIRP irp = IrpOf(block);
    std::size_t bytes = sizeof(IRP) + std::size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    std::memset(static_cast<void*>(irp), 0, bytes);
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Type = kIoTypeIrp;
    irp->Size = USHORT(bytes);
    irp->StackCount = stackSize;
    irp->CurrentLocation = CHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    irp->IoStatus.Status = STATUS_SUCCESS;
    lastFound_ = irp;
    return irp;
  }
  // Back to the pool, through the quarantine.
  void Release(PIRP irp) {
    Block* block = BlockOf(irp);
    block->live = false;
    if (block->prev) block->prev->next = block->next;
    else liveHead_ = block->next;
    if (block->next) block->next->prev = block->prev;
    else liveTail_ = block->prev;
    block->prev = block->next = nullptr;
    --live_;
    block->info.Reset();  // what the record holds (a completion's captures) goes now
    if (block->bufferCapacity > kKeptBuffer) {
      KeepSpare(block->buffer, block->bufferCapacity);
      block->buffer = nullptr;
      block->bufferCapacity = 0;
    }
    std::memset(static_cast<void*>(irp), 0xDD, sizeof(IRP));
    Block* reuse = quarantined_ == kQuarantine ? quarantine_[quarantineNext_] : nullptr;
    quarantine_[quarantineNext_] = block;
    quarantineNext_ = (quarantineNext_ + 1) % kQuarantine;
    if (reuse) free_[reuse->sizeClass].push_back(reuse);
    else ++quarantined_;
  }
  // The record of a live IRP, or null when `irp` is not one (freed, or not
  // from the pool).
  IrpInfo* Find(PIRP irp) const {
    // A request is looked up again and again as it goes down and up its
    // stack: the last one found is a block of the pool, whose word alone
    // tells whether it is still live.
    if (irp == lastFound_ && BlockOf(irp)->live) return &BlockOf(irp)->info;
    auto p = reinterpret_cast<std::uintptr_t>(irp);
    const Slab* slab = SlabHolding(p);
    if (!slab || !slab->OnBlock(p - slab->firstIrp)) return nullptr;
    Block* block = BlockOf(irp);
    if (!block->live) return nullptr;
    lastFound_ = irp;
    return &block->info;
  }
  // Whether `irp` is where a request of the pool was, freed since (or a
  // block not handed out yet): its use is a use after free.
  bool Freed(PIRP irp) const {
    auto p = reinterpret_cast<std::uintptr_t>(irp);
    const Slab* slab = SlabHolding(p);
    return slab && slab->OnBlock(p - slab->firstIrp) && !BlockOf(irp)->live;
  }
  // The record of an IRP known to be live.
  static IrpInfo& Record(PIRP irp) { return BlockOf(irp)->info; }
  // `size` bytes for the request's system buffer, kept with its block: the
  // first `inputLength` (at most `size`) copied from `input`, the rest zeroed.
  void* SystemBuffer(PIRP irp, std::size_t size, const void* input = nullptr, std::size_t inputLength = 0) {
    Block* block = BlockOf(irp);
    if (block->bufferCapacity < size) [[unlikely]]
      GrowBuffer(block, size);
    std::size_t copied = input ? std::min(inputLength, size) : 0;
    if (copied) std::memcpy(block->buffer, input, copied);
    if (copied < size) std::memset(static_cast<unsigned char*>(block->buffer) + copied, 0, size - copied);
    block->info.systemBuffer = block->buffer;
    return block->buffer;
  }
  // Live IRPs in the order they were allocated.
  void ForEachLive(const std::function<void(PIRP, IrpInfo&)>& fn) const;
  std::size_t Live() const { return live_; }
  // The bytes of system buffers the pool holds: its blocks' and its spares.
  std::size_t BufferBytes() const;

 private:
  struct Block {
    IrpInfo info;
    Block* prev = nullptr;  // live blocks, in allocation order
    Block* next = nullptr;
    void* buffer = nullptr;  // the system buffer kept with the block
    std::size_t bufferCapacity = 0;
    unsigned sizeClass = 0;
    bool live = false;
  };
  struct Slab {
    std::uintptr_t begin;
    std::uintptr_t end;
    std::uintptr_t firstIrp;  // where the first block's IRP is
    std::size_t blockSize;
    // Whether `offset` is a whole number of blocks, with no division (one
    // per request call adds up): its low `shift` bits are clear, and the
    // rest times the inverse of the block size's odd part (modulo 2^64),
    // which maps that part's multiples onto 0, 1, 2..., is at most `limit`.
    unsigned shift = 0;
    std::uint64_t inverse = 1;
    std::uint64_t limit = 0;
    bool OnBlock(std::uint64_t offset) const {
      if (offset & ((std::uint64_t(1) << shift) - 1)) return false;
      return (offset >> shift) * inverse <= limit;
    }
  };
  static constexpr unsigned kClasses = 8;  // 1, 2, 4, ... 128 stack locations
  // Enough blocks per slab that the quarantine and the requests in flight
  // fit in one or two slabs of a size class: few slabs to look through.
  static constexpr std::size_t kBlocksPerSlab = 512;

  // Where the IRP starts inside its block.
  static constexpr std::size_t IrpOffset() { return (sizeof(Block) + 15) & ~std::size_t(15); }
  static Block* BlockOf(PIRP irp) {
    return reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(irp) - IrpOffset());
  }
  static PIRP IrpOf(Block* block) {
    return reinterpret_cast<PIRP>(reinterpret_cast<unsigned char*>(block) + IrpOffset());
  }
  static constexpr CSHORT kIoTypeIrp = 6;
  // The slab whose blocks' IRPs span `p`, or null. The one found last is
  // looked at first: a run's requests mostly come from one slab.
  const Slab* SlabHolding(std::uintptr_t p) const {
    if (lastSlab_ && p >= lastSlab_->firstIrp && p < lastSlab_->end) return lastSlab_;
    for (const Slab& slab : slabs_) {
      if (p < slab.firstIrp || p >= slab.end) continue;
      lastSlab_ = &slab;
      return &slab;
    }
    return nullptr;
  }
  static std::size_t BlockSize(unsigned sizeClass);
  // Gives `block` a system buffer of at least `size` bytes (a spare, or a
  // new one), in place of the smaller one it holds.
  void GrowBuffer(Block* block, std::size_t size);
  void Grow(unsigned sizeClass);
  // A large system buffer given back: kept among the spares, or freed.
  void KeepSpare(void* buffer, std::size_t capacity);

  std::vector<Slab> slabs_;  // few: looked through in turn
  // Where SlabHolding found the last one: into slabs_, which Grow may move
  // (it forgets it then).
  mutable const Slab* lastSlab_ = nullptr;
  // The IRP Find or Allocate gave last: always one of the pool's blocks.
  mutable PIRP lastFound_ = nullptr;
  std::vector<void*> slabMemory_;
  std::vector<Block*> free_[kClasses];
  // The last kQuarantine freed blocks, oldest at quarantineNext_ once full.
  std::array<Block*, kQuarantine> quarantine_{};
  std::size_t quarantined_ = 0;
  std::size_t quarantineNext_ = 0;
  Block* liveHead_ = nullptr;
  Block* liveTail_ = nullptr;
  std::size_t live_ = 0;
  struct Spare {
    void* buffer;
    std::size_t capacity;
  };
  std::array<Spare, kSpareBuffers> spares_{};
  std::size_t spareCount_ = 0;
};

}  // namespace vk
