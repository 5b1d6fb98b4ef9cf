// The scheduler's queue of timed events, against a plain ordered map: the
// same events come out in the same order (due time, then the caller's order
// key), a cancelled event never runs, and a handle whose event already ran
// or was cancelled cancels nothing, even once its slot serves another event.
#include "../../platform/kernel/timed_events.h"

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "support/testing.h"

namespace {

using vk::Nanos;
using vk::TimedEvents;

TEST(TimedEvents, RunsInTheOrderOfAnOrderedMapUnderRandomAddsCancelsAndPops) {
  std::mt19937_64 rng(vkt::Seed());
  TimedEvents events;
  std::map<std::pair<Nanos, std::uint64_t>, int> model;  // (due, order) -> event id
  struct Issued {
    TimedEvents::Handle handle;
    std::pair<Nanos, std::uint64_t> key;
  };
  std::vector<Issued> issued;  // every handle ever given, live or not
  std::uint64_t order = 1;
  int ran = -1;
  for (int step = 0; step < 20000; ++step) {
    unsigned op = unsigned(rng() % 10);
    if (op < 5) {
      // Few distinct due times, so that many events are due together.
      Nanos at = Nanos(rng() % 16);
      std::uint64_t key = order++ | (rng() % 4 == 0 ? std::uint64_t(1) << 63 : 0);
      int id = int(issued.size());
      TimedEvents::Handle h = events.Add(at, key, [&ran, id] { ran = id; });
      ASSERT_NE(h, 0u);
      issued.push_back({h, {at, key}});
      model[{at, key}] = id;
    } else if (op < 7 && !issued.empty()) {
      // Any handle: pending, already run, or already cancelled.
      const Issued& pick = issued[rng() % issued.size()];
      events.Remove(pick.handle);
      model.erase(pick.key);
    } else if (!model.empty()) {
      ASSERT_FALSE(events.empty());
      auto first = model.begin();
      EXPECT_EQ(events.NextDue(), first->first.first);
      EXPECT_EQ(events.NextOrder(), first->first.second);
      Nanos at = -1;
      auto fn = events.Pop(&at);
      fn();
      EXPECT_EQ(at, first->first.first);
      ASSERT_EQ(ran, first->second) << "step " << step;
      model.erase(first);
    }
    ASSERT_EQ(events.size(), model.size()) << "step " << step;
  }
}

TEST(TimedEvents, AHandleOfARunEventDoesNotCancelTheEventNowInItsSlot) {
  TimedEvents events;
  int ran = 0;
  TimedEvents::Handle first = events.Add(5, 1, [&] { ran = 1; });
  Nanos at;
  events.Pop (&at)();
  EXPECT_EQ(ran, 1);
  TimedEvents::Handle second = events.Add(7, 2, [&] { ran = 2; });  // takes the freed slot
  EXPECT_NE(first, second);
  events.Remove(first);  // stale: the event it named already ran
  ASSERT_EQ(events.size(), 1u);
  events.Pop (&at)();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(at, 7);
  events.Remove(second);  // after its run: nothing to cancel, nothing breaks
  EXPECT_TRUE(events.empty());
}

TEST(TimedEvents, ACallbackMayAddEventsWhileItRuns) {
  // The callback is taken out before it runs: an event it adds may reuse its
  // slot without overwriting the running callback.
  TimedEvents events;
  std::vector<int> log;
  events.Add(1, 1, [&] {
    log.push_back(1);
    events.Add(1, 3, [&] { log.push_back(3); });
    events.Add(0, 2, [&] { log.push_back(2); });
    log.push_back(10);
  });
  Nanos at;
  while (!events.empty()) events.Pop (&at)();
  EXPECT_EQ(log, (std::vector<int>{1, 10, 2, 3}));
}

}  // namespace
