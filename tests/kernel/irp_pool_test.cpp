// The IRP pool: a record is found from a live request's address, and from no
// other address, whatever the size class of the block.
#include "../../platform/kernel/irp_pool.h"

#include <cstdint>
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
