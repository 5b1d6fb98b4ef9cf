// The pool of IRPs and their records (irp_pool.h).
#include "irp_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace vk {

namespace {
constexpr std::size_t RoundUp(std::size_t n) { return (n + 15) & ~std::size_t(15); }

// Slabs of pools that are gone, their blocks free and their records reset,
// kept for the next pools: a program that boots one system after another
// (vx7 explore's workers) builds its blocks, their records and their system
// buffers once, not once per system. Few, so that the process's memory
// stays flat.
constexpr std::size_t kSpareSlabs = 16;
struct SpareSlabs {
  std::mutex lock;                                // systems may follow one another on different OS threads
  std::vector<std::pair<void*, unsigned>> slabs;  // memory, size class
};
// Never destroyed: a system may still go after the program's statics did.
SpareSlabs& Spares() {
  static auto* spares = new SpareSlabs;
  return *spares;
}
}  // namespace

IrpPool::~IrpPool() {
  SpareSlabs& spares = Spares();
  for (std::size_t i = 0; i < slabs_.size(); ++i) {
    const Slab& slab = slabs_[i];
    unsigned sizeClass = reinterpret_cast<Block*>(slab.begin)->sizeClass;
    {
      std::lock_guard<std::mutex> hold(spares.lock);
      if (spares.slabs.size() < kSpareSlabs) {
        for (std::uintptr_t p = slab.begin; p < slab.end; p += slab.blockSize) {
          auto* block = reinterpret_cast<Block*>(p);
          block->info.Reset();
          block->live = false;
          block->prev = block->next = nullptr;
          if (block->bufferCapacity > kKeptBuffer) {  // a live request's large buffer
            std::free(block->buffer);
            block->buffer = nullptr;
            block->bufferCapacity = 0;
          }
        }
        spares.slabs.emplace_back(slabMemory_[i], sizeClass);
        continue;
      }
    }
    for (std::uintptr_t p = slab.begin; p < slab.end; p += slab.blockSize) {
      auto* block = reinterpret_cast<Block*>(p);
      std::free(block->buffer);
      block->~Block();
    }
    std::free(slabMemory_[i]);
  }
  for (std::size_t i = 0; i < spareCount_; ++i) std::free(spares_[i].buffer);
}

std::size_t IrpPool::BlockSize(unsigned sizeClass) {
  return RoundUp(IrpOffset() + sizeof(IRP) + (std::size_t(1) << sizeClass) * sizeof(IO_STACK_LOCATION));
}

void IrpPool::Grow(unsigned sizeClass) {
  std::size_t size = BlockSize(sizeClass);
  void* memory = nullptr;
  {
    SpareSlabs& spares = Spares();
    std::lock_guard<std::mutex> hold(spares.lock);
    for (std::size_t i = spares.slabs.size(); i-- > 0;) {
      if (spares.slabs[i].second != sizeClass) continue;
      memory = spares.slabs[i].first;
      spares.slabs.erase(spares.slabs.begin() + long(i));
      break;
    }
  }
  bool built = memory != nullptr;  // a spare slab's blocks are there already
  if (!memory) memory = std::aligned_alloc(16, size * kBlocksPerSlab);
  if (!memory) {
    std::fprintf(stderr, "vk: out of memory for IRPs\n");
    std::abort();
  }
  slabMemory_.push_back(memory);
  lastSlab_ = nullptr;  // slabs_ may move
  auto begin = reinterpret_cast<std::uintptr_t>(memory);
  Slab slab{begin, begin + size * kBlocksPerSlab, begin + IrpOffset(), size};
  std::uint64_t odd = size;
  while (!(odd & 1)) {
    odd >>= 1;
    ++slab.shift;
  }
  std::uint64_t inverse = odd;  // Newton's iteration doubles the bits that are right
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  slab.inverse = inverse;
  slab.limit = UINT64_MAX / odd;
  slabs_.push_back(slab);
  // Handed out from the lowest address up.
  for (std::size_t i = kBlocksPerSlab; i-- > 0;) {
    unsigned char* at = reinterpret_cast<unsigned char*>(memory) + i * size;
    auto* block = built ? reinterpret_cast<Block*>(at) : new (at) Block;
    block->sizeClass = sizeClass;
    free_[sizeClass].push_back(block);
  }
}

void IrpPool::GrowBuffer(Block* block, std::size_t size) {
  if (block->bufferCapacity > kKeptBuffer) KeepSpare(block->buffer, block->bufferCapacity);
  else std::free(block->buffer);
  block->buffer = nullptr;
  block->bufferCapacity = 0;
  // The smallest spare that holds it.
  std::size_t best = spareCount_;
  for (std::size_t i = 0; i < spareCount_; ++i)
    if (spares_[i].capacity >= size && (best == spareCount_ || spares_[i].capacity < spares_[best].capacity)) best = i;
  if (best < spareCount_) {
    block->buffer = spares_[best].buffer;
    block->bufferCapacity = spares_[best].capacity;
    spares_[best] = spares_[--spareCount_];
    return;
  }
  block->bufferCapacity = std::max<std::size_t>(size, 64);
  block->buffer = std::malloc(block->bufferCapacity);
  if (!block->buffer) {
    std::fprintf(stderr, "vk: out of memory for a system buffer\n");
    std::abort();
  }
}

void IrpPool::KeepSpare(void* buffer, std::size_t capacity) {
  if (spareCount_ < kSpareBuffers) {
    spares_[spareCount_++] = {buffer, capacity};
    return;
  }
  // Full: the smallest of them and this one goes.
  std::size_t smallest = 0;
  for (std::size_t i = 1; i < spareCount_; ++i)
    if (spares_[i].capacity < spares_[smallest].capacity) smallest = i;
  if (spares_[smallest].capacity < capacity) {
    std::free(spares_[smallest].buffer);
    spares_[smallest] = {buffer, capacity};
    return;
  }
  std::free(buffer);
}

std::size_t IrpPool::BufferBytes() const {
  std::size_t bytes = 0;
  for (const Slab& slab : slabs_)
    for (std::uintptr_t p = slab.begin; p < slab.end; p += slab.blockSize)
      bytes += reinterpret_cast<const Block*>(p)->bufferCapacity;
  for (std::size_t i = 0; i < spareCount_; ++i) bytes += spares_[i].capacity;
  return bytes;
}

void IrpPool::ForEachLive(const std::function<void(PIRP, IrpInfo&)>& fn) const {
  for (Block* block = liveHead_; block;) {
    Block* next = block->next;
    fn(IrpOf(block), block->info);
    block = next;
  }
}

}  // namespace vk
