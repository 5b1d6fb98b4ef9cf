// The pool of IRPs and their records (irp_pool.h).
#include "irp_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vk {

namespace {
constexpr std::size_t RoundUp(std::size_t n) { return (n + 15) & ~std::size_t(15); }
}  // namespace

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
    auto* block = new (reinterpret_cast<unsigned char*>(memory) + i * size) Block;
    block->sizeClass = sizeClass;
    free_[sizeClass].push_back(block);
  }
}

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
