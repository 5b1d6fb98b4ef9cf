// The IRP pool: a record is found from a live request's address, and from no
// other address, whatever the size class of the block.
#include "../../platform/kernel/irp_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "support/testing.h"

namespace {

TEST(IrpPool, FindsALiveRequestOnlyFromItsOwnAddress) {
  vk::IrpPool pool;
  std::vector<PIRP> irps;
  for (CCHAR stackSize : {1, 2, 3, 5, 8, 9, 17, 40, 100, 127})
    for (int i = 0; i < 3; ++i) irps.push_back(pool.Allocate(stackSize));
  PIRP freed = irps.back();
  irps.pop_back();
  pool.Release(freed);
  std::set<PIRP> live(irps.begin(), irps.end());
  EXPECT_EQ(pool.Find(freed), nullptr);
  int found = 0;
  for (PIRP irp : irps) {
    ASSERT_EQ(pool.Find(irp), &vk::IrpPool::Record(irp));
    // Every other address in and around the block is a request only when
    // it is another live one's.
    auto* bytes = reinterpret_cast<unsigned char*>(irp);
    for (std::ptrdiff_t delta = -4096; delta <= 4096; delta += 8) {
      if (delta == 0) continue;
      auto* other = reinterpret_cast<PIRP>(bytes + delta);
      vk::IrpInfo* info = pool.Find(other);
      EXPECT_EQ(info != nullptr, live.count(other) == 1) << "offset " << delta;
      if (info) {
        EXPECT_EQ(info, &vk::IrpPool::Record(other));
        ++found;
      }
    }
  }
  EXPECT_GT(found, 0);  // neighbours in the same slab are found
  std::vector<unsigned char> elsewhere(4096);
  EXPECT_EQ(pool.Find(reinterpret_cast<PIRP>(elsewhere.data() + 1024)), nullptr);
  for (PIRP irp : irps) pool.Release(irp);
  EXPECT_EQ(pool.Live(), 0u);
}

}  // namespace

namespace {

// A pool that follows another in the process may get the slabs it left
// behind: what the first one's requests held (live ones too) must be gone,
// and none of its requests may count as live in the second.
TEST(IrpPool, APoolAfterAnotherStartsFresh) {
  auto captured = std::make_shared<int>(0);
  std::vector<PIRP> before;
  {
    vk::IrpPool pool;
    for (CCHAR stackSize : {1, 2, 3, 7}) {
      for (int i = 0; i < 4; ++i) {
        PIRP irp = pool.Allocate(stackSize);
        vk::IrpInfo& info = vk::IrpPool::Record(irp);
        info.origin = "first pool";
        info.completed = true;
        info.dispatchStack.push_back(stackSize);
        info.onFinal = [captured](PIRP) { ++*captured; };
        pool.SystemBuffer(irp, 100);
        before.push_back(irp);
      }
    }
    for (std::size_t i = 0; i < before.size(); i += 2) pool.Release(before[i]);  // half of them left live
    EXPECT_GT(captured.use_count(), 1);
  }
  EXPECT_EQ(captured.use_count(), 1);  // what the live requests held went with the pool
  vk::IrpPool pool;
  for (PIRP old : before) EXPECT_EQ(pool.Find(old), nullptr);
  EXPECT_EQ(pool.Live(), 0u);
  for (CCHAR stackSize : {1, 2, 3, 7}) {
    for (int i = 0; i < 4; ++i) {
      PIRP irp = pool.Allocate(stackSize);
      vk::IrpInfo& info = vk::IrpPool::Record(irp);
      EXPECT_EQ(pool.Find(irp), &info);
      EXPECT_FALSE(info.completed);
      EXPECT_TRUE(info.dispatchStack.empty());
      EXPECT_FALSE(info.onFinal);
      EXPECT_EQ(info.systemBuffer, nullptr);
      EXPECT_STREQ(info.origin, "");
      EXPECT_EQ(irp->StackCount, stackSize);
      EXPECT_EQ(irp->CurrentLocation, stackSize + 1);
      EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
      auto* buffer = static_cast<unsigned char*>(pool.SystemBuffer(irp, 100));
      for (int b = 0; b < 100; ++b) ASSERT_EQ(buffer[b], 0) << "byte " << b;
    }
  }
  EXPECT_EQ(pool.Live(), 16u);
}

}  // namespace

namespace {

// Requests freed go through the quarantine with those of other size
// classes, so how many blocks of one class take turns follows the mix of
// requests: a reader's transmissions (a buffer for the longest reply) among
// its serial requests, then, while a client talks to another reader, only
// its status polls, which put more blocks of the transmission's class into
// the turn. The blocks kept a transmission's buffer each, for good, and the
// memory grew a buffer at a time with every change of the mix. Now the
// buffers the pool holds stay within a few large ones and a small one per
// block, and each request still gets its buffer zeroed.
TEST(IrpPool, LargeSystemBuffersDoNotStayWithTheBlocksThatTakeTurns) {
  constexpr std::size_t kReply = 65548;  // pcscd's receive buffer
  vk::IrpPool pool;
  auto request = [&pool](CCHAR stackSize, std::size_t size) {
    PIRP irp = pool.Allocate(stackSize);
    auto* buffer = static_cast<unsigned char*>(pool.SystemBuffer(irp, size));
    ASSERT_TRUE(std::all_of(buffer, buffer + size, [](unsigned char b) { return b == 0; })) << size << " bytes";
    std::memset(buffer, 0xA5, size);  // what the request leaves behind
    pool.Release(irp);
  };
  std::size_t settled = 0;
  for (int round = 0; round < 20; ++round) {
    for (int apdu = 0; apdu < 300; ++apdu) {  // a transmission and its serial requests
      request(2, kReply);
      for (int i = 0; i < 3; ++i) request(1, 64);
    }
    for (int poll = 0; poll < 300; ++poll) {  // status polls only
      request(2, 4);
      request(1, 4);
    }
    if (round == 1) settled = pool.BufferBytes();
  }
  // A few replies' buffers and a kilobyte for each block of the two slabs
  // (blocks that kept every reply's buffer held 7 MB here).
  EXPECT_LE(pool.BufferBytes(), std::size_t(1536) << 10);
  EXPECT_EQ(pool.BufferBytes(), settled) << "the pool's buffers grew after the second round";
}

}  // namespace
