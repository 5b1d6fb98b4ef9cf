// pool: no pool block is left once the drivers are unloaded, by tag.
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class PoolChecker : public Checker {
 public:
  PoolChecker() : Checker("pool") {}

  void TornDown() override {
    for (auto& [tag, blocks] : stack().System().Pool().liveBlocksByTag)
      Fail(std::to_string(blocks) + " block(s) of '" + vk::TagText(tag) + "' left");
  }
};

}  // namespace

std::unique_ptr<Checker> MakePoolChecker() { return std::make_unique<PoolChecker>(); }

}  // namespace vx7::explore
