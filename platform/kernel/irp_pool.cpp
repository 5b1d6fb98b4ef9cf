// The pool of IRPs and their records (irp_pool.h).
#include "irp_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vk {

namespace {
constexpr CSHORT kIoTypeIrp = 6;
constexpr std::size_t RoundUp(std::size_t n) { return (n + 15) & ~std::size_t(15); }
}  // namespace

void IrpInfo::Reset() {
  threaded = false;
  completed = false;
  bufferedIo = false;
  systemBuffer = nullptr;
  userOutput = nullptr;
  userOutputLength = 0;
  dispatchStack.clear();
  callDowns = 0;
  if (power || !startNextCount.empty()) {  // PoStartNextPowerIrp may be called on any request
    power = false;
    startNextCount.clear();
    powerDevices.clear();
  }
  if (onFinal) onFinal = nullptr;
  origin = "";
}

IrpPool::~IrpPool() {
  for (const Slab& slab : slabs_) {
    for (std::uintptr_t p = slab.begin; p < slab.end; p += slab.blockSize) {
      auto* block = reinterpret_cast<Block*>(p);
      std::free(block->buffer);
      block->~Block();
    }
  }
  for (void* memory : slabMemory_) std::free(memory);
}

PIRP IrpPool::IrpOf(Block* block) {
  return reinterpret_cast<PIRP>(reinterpret_cast<unsigned char*>(block) + IrpOffset());
}

std::size_t IrpPool::BlockSize(unsigned sizeClass) {
  return RoundUp(IrpOffset() + sizeof(IRP) + (std::size_t(1) << sizeClass) * sizeof(IO_STACK_LOCATION));
}

void IrpPool::Grow(unsigned sizeClass) {
  std::size_t size = BlockSize(sizeClass);
  void* memory = std::aligned_alloc(16, size * kBlocksPerSlab);
  if (!memory) {
    std::fprintf(stderr, "vk: out of memory for IRPs\n");
    std::abort();
  }
  slabMemory_.push_back(memory);
  auto begin = reinterpret_cast<std::uintptr_t>(memory);
  Slab slab{begin, begin + size * kBlocksPerSlab, begin + IrpOffset(), size};
  slabs_.push_back(slab);
  // Handed out from the lowest address up.
  for (std::size_t i = kBlocksPerSlab; i-- > 0;) {
    auto* block = new (reinterpret_cast<unsigned char*>(memory) + i * size) Block;
    block->sizeClass = sizeClass;
    free_[sizeClass].push_back(block);
  }
}

PIRP IrpPool::Allocate(CCHAR stackSize) {
  if (stackSize < 1) stackSize = 1;
  unsigned sizeClass = 0;
  while ((1 << sizeClass) < stackSize) ++sizeClass;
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
  return irp;
}

void IrpPool::Release(PIRP irp) {
  Block* block = BlockOf(irp);
  block->live = false;
  if (block->prev) block->prev->next = block->next;
  else liveHead_ = block->next;
  if (block->next) block->next->prev = block->prev;
  else liveTail_ = block->prev;
  block->prev = block->next = nullptr;
  --live_;
  block->info.Reset();  // what the record holds (a completion's captures) goes now
  std::memset(static_cast<void*>(irp), 0xDD, sizeof(IRP));
  Block* reuse = quarantined_ == kQuarantine ? quarantine_[quarantineNext_] : nullptr;
  quarantine_[quarantineNext_] = block;
  quarantineNext_ = (quarantineNext_ + 1) % kQuarantine;
  if (reuse) free_[reuse->sizeClass].push_back(reuse);
  else ++quarantined_;
}

IrpInfo& IrpPool::Record(PIRP irp) { return BlockOf(irp)->info; }

void* IrpPool::SystemBuffer(PIRP irp, std::size_t size) {
  Block* block = BlockOf(irp);
  if (block->bufferCapacity < size) {
    std::free(block->buffer);
    block->bufferCapacity = std::max<std::size_t>(size, 64);
    block->buffer = std::malloc(block->bufferCapacity);
    if (!block->buffer) {
      std::fprintf(stderr, "vk: out of memory for a system buffer\n");
      std::abort();
    }
  }
  std::memset(block->buffer, 0, size);
  block->info.systemBuffer = block->buffer;
  return block->buffer;
}

void IrpPool::ForEachLive(const std::function<void(PIRP, IrpInfo&)>& fn) const {
  for (Block* block = liveHead_; block;) {
    Block* next = block->next;
    fn(IrpOf(block), block->info);
    block = next;
  }
}

}  // namespace vk
