// The explorer's record of what the kernel still holds: what it lists, and
// in which order, whatever order things came and went in.
#include "tools/explore/leftovers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vx7::explore {
namespace {

using Kind = vk::KernelEvent::Kind;

// Builds an event about an object; for timers the routine field carries the KDPC set with the
// timer, and for DPCs and work items it carries the routine itself.
vk::KernelEvent Event(Kind kind, const void* object, const void* routine = nullptr) {
  vk::KernelEvent e(kind, object);
  e.routine = routine;
  return e;
}

// Threads are recorded by id and carry a name; ended threads are matched by id alone.
vk::KernelEvent Thread(Kind kind, std::uint64_t id, const char* name = "") {
  vk::KernelEvent e(kind);
  e.thread = id;
  e.name = name;
  return e;
}

TEST(Leftovers, ListsWhatIsHeldByKindAndAddressWhateverTheOrderOfEvents) {
  const void* abortRoutine = reinterpret_cast<const void*>(&std::abort);
  const void* exitRoutine = reinterpret_cast<const void*>(&std::exit);
  // The two DPCs give the timers a routine whose symbol can name them in the listing.
  KDPC dpcs[2] = {};
  // Named by the symbols of the C library's routines, as dladdr finds them.
  dpcs[0].DeferredRoutine = reinterpret_cast<PKDEFERRED_ROUTINE>(const_cast<void*>(abortRoutine));
  dpcs[1].DeferredRoutine = reinterpret_cast<PKDEFERRED_ROUTINE>(const_cast<void*>(exitRoutine));
  // Entries within each array have ascending addresses, which is what the expected order relies
  // on.
  char timers[4], queued[3], items[2];

  Leftovers left;
  // Set from the highest address down; one cancelled, one expired, one set
  // again with another DPC (the last setting counts).
  left.On(Event(Kind::TimerSet, &timers[3], &dpcs[0]));
  left.On(Event(Kind::TimerSet, &timers[2], nullptr));
  left.On(Event(Kind::TimerSet, &timers[1], &dpcs[0]));
  left.On(Event(Kind::TimerSet, &timers[0], &dpcs[0]));
  left.On(Event(Kind::TimerCancelled, &timers[2]));
  left.On(Event(Kind::TimerExpired, &timers[1]));
  // timers[0] is set again with the exit DPC, so it is listed with exit instead of abort.
  left.On(Event(Kind::TimerSet, &timers[0], &dpcs[1]));
  left.On(Event(Kind::TimerSet, &timers[1], nullptr));
  left.On(Event(Kind::TimerCancelled, &timers[1]));
  left.On(Event(Kind::TimerSet, &timers[1], nullptr));
  // Something never held goes without a trace.
  left.On(Event(Kind::TimerCancelled, &items[0]));
  left.On(Event(Kind::DpcQueued, &queued[2], abortRoutine));
  left.On(Event(Kind::DpcQueued, &queued[1], exitRoutine));
  left.On(Event(Kind::DpcQueued, &queued[0], abortRoutine));
  // A DPC that has started or been removed is no longer queued. queued[0] is queued again
  // afterwards, so it appears with exit.
  left.On(Event(Kind::DpcStarted, &queued[1]));
  left.On(Event(Kind::DpcRemoved, &queued[0]));
  left.On(Event(Kind::DpcQueued, &queued[0], exitRoutine));
  left.On(Event(Kind::WorkItemQueued, &items[1], exitRoutine));
  left.On(Event(Kind::WorkItemQueued, &items[0], abortRoutine));
  left.On(Event(Kind::WorkItemStarted, &items[1]));
  left.On(Thread(Kind::ThreadStarted, 9, "card client 1"));
  left.On(Thread(Kind::ThreadStarted, 4, "system worker"));
  left.On(Thread(Kind::ThreadStarted, 6, "environment"));
  left.On(Thread(Kind::ThreadStarted, 2, "card client 0"));
  // Only thread 6 ends, so 2, 4 and 9 remain.
  left.On(Thread(Kind::ThreadEnded, 6));

  // Lists are grouped by kind: threads, then timers, DPCs and work items, each in ascending
  // address order. For example, timers[0] (exit) comes before timers[1] (no DPC) and timers[3]
  // (abort). The system worker is left out by name, and the ended environment thread does not
  // appear.
  EXPECT_EQ(left.Left(true, {"system worker"}), (std::vector<std::string>{
                                                    "thread 'card client 0' still running",
                                                    "thread 'card client 1' still running",
                                                    "timer still set (DPC exit)",
                                                    "timer still set (DPC no DPC)",
                                                    "timer still set (DPC abort)",
                                                    "DPC exit still queued",
                                                    "DPC abort still queued",
                                                    "work item abort still queued",
                                                }));
  // Without threads, three timers, two DPCs and one work item remain, which makes six.
  auto withoutThreads = left.Left(false, {});
  ASSERT_EQ(withoutThreads.size(), 6u);
  EXPECT_EQ(withoutThreads.front(), "timer still set (DPC exit)");

  // Once everything ended, nothing is left.
  for (auto& t : timers) left.On(Event(Kind::TimerCancelled, &t));
  for (auto& q : queued) left.On(Event(Kind::DpcStarted, &q));
  for (auto& i : items) left.On(Event(Kind::WorkItemStarted, &i));
  for (std::uint64_t id : {9, 4, 2}) left.On(Thread(Kind::ThreadEnded, id));
  EXPECT_TRUE(left.Left(true, {}).empty());
}

}  // namespace
}  // namespace vx7::explore
