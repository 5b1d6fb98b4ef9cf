// The leftover checker's record of what the kernel still holds.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vk/system.h"

namespace vx7::explore {

// What the kernel still holds at a moment: threads that have not returned,
// timers set, DPCs and work items queued, each named (threads by their name,
// the others by their routine). Fed by the kernel's observer; it only
// records.
class Leftovers {
 public:
  void On(const vk::KernelEvent& e) {
    using Kind = vk::KernelEvent::Kind;
    switch (e.kind) {
      case Kind::ThreadStarted: Set(threads_, e.thread, e.name); break;
      case Kind::ThreadEnded: Drop(threads_, e.thread); break;
      case Kind::TimerSet: {
        auto dpc = static_cast<const KDPC*>(e.routine);
        Set(timers_, e.object, dpc ? Name(reinterpret_cast<const void*>(dpc->DeferredRoutine)) : kNoDpc);
        break;
      }
      case Kind::TimerCancelled:
      case Kind::TimerExpired: Drop(timers_, e.object); break;
      case Kind::DpcQueued: Set(dpcs_, e.object, Name(e.routine)); break;
      case Kind::DpcStarted:
      case Kind::DpcRemoved: Drop(dpcs_, e.object); break;
      case Kind::WorkItemQueued: Set(workItems_, e.object, Name(e.routine)); break;
      case Kind::WorkItemStarted: Drop(workItems_, e.object); break;
      default: break;
    }
  }
  // Each thing left, as "thread 'card client 0'", "timer of Vxr_ReadTimeoutDpc"
  // and so on; threads named in `expected` are the system's own.
  std::vector<std::string> Left(bool threads, const std::vector<std::string>& expected) const {
    std::vector<std::string> left;
    if (threads)
      for (auto& [id, name] : Sorted(threads_))
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
          left.push_back("thread '" + name + "' still running");
    for (auto& [object, name] : Sorted(timers_)) left.push_back("timer still set (DPC " + *name + ")");
    for (auto& [object, name] : Sorted(dpcs_)) left.push_back("DPC " + *name + " still queued");
    for (auto& [object, name] : Sorted(workItems_)) left.push_back("work item " + *name + " still queued");
    return left;
  }

 private:
  // A routine's name, looked up once per routine: the same few are named
  // again and again (a timer's DPC at each setting), so a small table keyed
  // by the routine's address answers before the map is searched.
  const std::string* Name(const void* routine) {
    auto& slot = recent_[(reinterpret_cast<std::uintptr_t>(routine) >> 4) % kRecent];
    if (slot.first == routine && slot.second) return slot.second;
    slot = {routine, Lookup(routine)};
    return slot.second;
  }
  [[gnu::noinline]] const std::string* Lookup(const void* routine) {  // kept out of Name's way
    auto [it, added] = names_.try_emplace(routine);
    if (added) {
      Dl_info info{};
      if (routine && dladdr(routine, &info) && info.dli_sname) {
        it->second = info.dli_sname;
      } else {
        char text[32];
        std::snprintf(text, sizeof text, "%p", routine);
        it->second = text;
      }
    }
    return &it->second;
  }
  // The things held are few at any moment and come and go by the thousand
  // in a run: flat tables, in no order, that keep their room from one thing
  // to the next; Left() lists each kind in the order of its key.
  template <typename Key, typename Value>
  using Table = std::vector<std::pair<Key, Value>>;
  // Out of line, so that On() reaches each as a plain jump, with no frame of
  // its own to set up for every event.
  template <typename Key, typename Value, typename V>
  [[gnu::noinline]] static void Set(Table<Key, Value>& table, Key key, V&& value) {
    for (auto& entry : table)
      if (entry.first == key) {
        entry.second = std::forward<V>(value);
        return;
      }
    table.emplace_back(key, std::forward<V>(value));
  }
  template <typename Key, typename Value>
  [[gnu::noinline]] static void Drop(Table<Key, Value>& table, Key key) {
    for (auto& entry : table)
      if (entry.first == key) {
        entry = std::move(table.back());
        table.pop_back();
        return;
      }
  }
  template <typename Key, typename Value>
  static Table<Key, Value> Sorted(Table<Key, Value> table) {
    std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return std::less<Key>()(a.first, b.first); });
    return table;
  }
  inline static const std::string kNoDpcName = "no DPC";
  static constexpr const std::string* kNoDpc = &kNoDpcName;
  Table<std::uint64_t, std::string> threads_;
  Table<const void*, const std::string*> timers_, dpcs_, workItems_;
  std::map<const void*, std::string> names_;  // never erased: the pointers above stay valid
  static constexpr std::size_t kRecent = 64;
  std::array<std::pair<const void*, const std::string*>, kRecent> recent_{};  // the latest routine of each slot
};

}  // namespace vx7::explore
