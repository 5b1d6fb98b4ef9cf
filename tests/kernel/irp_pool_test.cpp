// The IRP pool: a record is found from a live request's address, and from no
// other address, whatever the size class of the block.
#include "../../platform/kernel/irp_pool.h"

#include <cstdint>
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
