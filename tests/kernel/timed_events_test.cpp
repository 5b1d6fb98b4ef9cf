// The scheduler's queue of timed events, against a plain ordered map: the
// same events come out in the same order (due time, then the caller's order
// key), a cancelled event never runs, and a handle whose event already ran
// or was cancelled cancels nothing, even once its slot serves another event.
#include "../../platform/kernel/timed_events.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/testing.h"

namespace {

using vk::Callback;
using vk::Nanos;
using vk::TimedEvents;

TEST(TimedEvents, RunsInTheOrderOfAnOrderedMapUnderRandomAddsCancelsAndPops) {
  // Two ways of choosing due times: few distinct ones, so that many events
  // are due together; and a clock that moves on with the events run, as the
  // scheduler's does, so that the queue slides along its array (taken off
  // at the front, added at both ends, moved down when full at its end).
  struct Case {
    const char* name;
    bool clockMoves;
  };
  for (Case c : {Case{"few due times", false}, Case{"a clock that moves on", true}}) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(vkt::Seed());
    TimedEvents events;
    std::map<std::pair<Nanos, std::uint64_t>, int> model;  // (due, order) -> event id
    struct Issued {
      TimedEvents::Handle handle;
      std::pair<Nanos, std::uint64_t> key;
    };
    std::vector<Issued> issued;  // every handle ever given, live or not
    std::uint64_t order = 1;
    Nanos now = 0;
    int ran = -1;
    if (c.clockMoves) {
      // Pending all along, due after every other: the queue never empties,
      // so it slides until it is full at its end and moves down.
      issued.push_back({events.Add(Nanos(1) << 40, order, [&ran] { ran = 0; }), {Nanos(1) << 40, order}});
      model[{Nanos(1) << 40, order++}] = 0;
    }
    for (int step = 0; step < 20000; ++step) {
      unsigned op = unsigned(rng() % 10);
      // With the moving clock, the queue stays short: fewer adds than pops.
      unsigned adds = c.clockMoves ? 4 : 5;
      unsigned cancels = c.clockMoves ? 1 : 2;
      if (op < adds) {
        Nanos at = c.clockMoves ? now + Nanos(rng() % (rng() % 32 == 0 ? 1000 : 20)) : Nanos(rng() % 16);
        std::uint64_t key = order++ | (rng() % 4 == 0 ? std::uint64_t(1) << 63 : 0);
        int id = int(issued.size());
        TimedEvents::Handle h = events.Add(at, key, [&ran, id] { ran = id; });
        ASSERT_NE(h, 0u);
        issued.push_back({h, {at, key}});
        model[{at, key}] = id;
      } else if (op < adds + cancels && issued.size() > std::size_t(c.clockMoves)) {
        // Any handle but the one pending all along: pending, already run, or
        // already cancelled; mostly a recent one.
        std::size_t back = std::min<std::size_t>(issued.size() - c.clockMoves, rng() % 2 ? 8 : issued.size());
        const Issued& pick = issued[issued.size() - 1 - rng() % back];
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
        now = at;
      }
      ASSERT_EQ(events.size(), model.size()) << "step " << step;
    }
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

// Whatever a callback holds (a few pointers kept in it as bytes, a capture
// that needs its own moves and destructor, one too large to keep inline, a
// std::function) runs once with what it captured, after any number of moves
// through the queue, and is destroyed exactly once.
TEST(TimedEvents, CallbacksOfEveryKindRunWithTheirCapturesAndAreDestroyedOnce) {
  auto alive = std::make_shared<int>(0);  // use_count: captures alive
  std::vector<std::string> ran;
  TimedEvents events;
  {
    std::array<char, 64> big{};
    big[63] = 'z';
    std::vector<TimedEvents::Handle> handles;
    for (int round = 0; round < 3; ++round) {
      events.Add(round * 10 + 1, 1, [&ran, round] { ran.push_back("small " + std::to_string(round)); });
      events.Add(round * 10 + 2, 2, [&ran, alive] { ran.push_back("shared"); });
      events.Add(round * 10 + 3, 3, [&ran, big, alive] { ran.push_back(std::string(1, big[63])); });
      events.Add(round * 10 + 4, 4, std::function<void()>([&ran, alive] { ran.push_back("function"); }));
      // Cancelled ones are destroyed without running.
      handles.push_back(events.Add(round * 10 + 5, 5, [&ran, alive] { ran.push_back("cancelled"); }));
      handles.push_back(events.Add(round * 10 + 6, 6, [&ran, alive, big] { ran.push_back("cancelled"); }));
    }
    EXPECT_EQ(alive.use_count(), 1 + 3 * 5);
    for (auto h : handles) events.Remove(h);
    EXPECT_EQ(alive.use_count(), 1 + 3 * 3);
    Nanos at;
    while (!events.empty()) {
      Callback fn = events.Pop(&at);
      Callback moved = std::move(fn);  // moves leave nothing behind to run or destroy twice
      EXPECT_FALSE(fn);
      moved();
    }
  }
  EXPECT_EQ(alive.use_count(), 1);
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round)
    for (const char* what : {"small ", "shared", "z", "function"})
      expected.push_back(what == std::string("small ") ? what + std::to_string(round) : what);
  EXPECT_EQ(ran, expected);
}

// A bounded history keeps its last `limit` entries in order, oldest first,
// across any number of turns of its ring and after being cleared; entries
// reused in place keep no trace of their earlier records.
TEST(History, KeepsTheLatestEntriesInOrderAcrossTurnsAndClears) {
  for (std::size_t limit : {std::size_t(1), std::size_t(3), std::size_t(8)}) {
    vk::History<std::vector<int>> history;
    int next = 0;
    auto add = [&](int n) {
      for (int i = 0; i < n; ++i, ++next) {
        std::vector<int>* entry = history.Add(limit);
        ASSERT_NE(entry, nullptr);
        entry->assign(std::size_t(next % 3 + 1), next);  // fewer values than an earlier record may have left
      }
    };
    auto check = [&](int first, const char* when) {
      ASSERT_EQ(history.size(), std::size_t(next - first)) << when << ", limit " << limit;
      int expect = first;
      for (const std::vector<int>& entry : history) {
        EXPECT_EQ(entry, std::vector<int>(std::size_t(expect % 3 + 1), expect)) << when << ", limit " << limit;
        ++expect;
      }
      if (!history.empty()) {
        EXPECT_EQ(&history.back(), &history[history.size() - 1]);
      }
      EXPECT_EQ(history.end() - history.begin(), std::ptrdiff_t(history.size()));
    };
    add(int(limit) - 1);
    check(0, "not yet full");
    add(int(limit) * 5 + 2);
    check(next - int(limit), "turned");
    auto copy = history;
    history.clear();
    EXPECT_TRUE(history.empty());
    int cleared = next;
    add(2);
    check(std::max(cleared, next - int(limit)), "after a clear");
    EXPECT_EQ(copy.size(), limit);  // a copy keeps what it had
    EXPECT_EQ(copy.back(), std::vector<int>(std::size_t((cleared - 1) % 3 + 1), cleared - 1));
  }
  vk::History<int> none;
  EXPECT_EQ(none.Add(0), nullptr);
  none.Append(5, 0);
  EXPECT_TRUE(none.empty());
}

}  // namespace
