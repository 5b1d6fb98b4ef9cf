// The scheduler's timed events: a binary heap ordered by due time and then
// by an order key the caller gives (events due together run in that order),
// over slots that keep the callbacks. Adding and cancelling an event
// allocates nothing once the slots and the heap have grown to the most
// events ever pending at once; a handle names a slot and the use of it, so a
// handle whose event already ran or was cancelled cancels nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vk/callback.h"
#include "vk/system.h"

namespace vk {

class TimedEvents {
 public:
  using Handle = EventQueue::Handle;

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The first event's due time and order key (not empty).
  Nanos NextDue() const { return heap_.front().at; }
  std::uint64_t NextOrder() const { return heap_.front().order; }

  template <class F>
  Handle Add(Nanos at, std::uint64_t order, F&& fn) {
    std::uint32_t index;
    if (free_.empty()) {
      if (slots_.size() >= kSlotMask) {
        std::fprintf(stderr, "vk: too many timed events pending\n");
        std::abort();
      }
      index = std::uint32_t(slots_.size());
      slots_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[index];
    slot.fn.Emplace(std::forward<F>(fn));
    slot.live = true;
    slot.heapIndex = std::uint32_t(heap_.size());
    heap_.push_back({at, order, index});
    SiftUp(slot.heapIndex);
    return (slot.use << kSlotBits) | (index + 1);
  }

  // Cancels the event `handle` names, if it is still pending.
  void Remove(Handle handle) {
    std::uint64_t index = (handle & kSlotMask) - 1;
    if (index >= slots_.size()) return;
    Slot& slot = slots_[index];
    if (!slot.live || slot.use != handle >> kSlotBits) return;
    std::uint32_t at = slot.heapIndex;
    Release(std::uint32_t(index));
    RemoveAt(at);
  }

  // Takes the first event off: its due time goes to `*at`, its callback is
  // returned (its slot may be reused while the callback runs).
  Callback Pop(Nanos* at) {
    Entry first = heap_.front();
    *at = first.at;
    Callback fn = std::move(slots_[first.slot].fn);
    Release(first.slot);
    RemoveAt(0);
    return fn;
  }

 private:
  static constexpr unsigned kSlotBits = 24;
  static constexpr std::uint64_t kSlotMask = (std::uint64_t(1) << kSlotBits) - 1;

  struct Entry {
    Nanos at;
    std::uint64_t order;
    std::uint32_t slot;
    bool Before(const Entry& other) const { return at != other.at ? at < other.at : order < other.order; }
  };
  struct Slot {
    Callback fn;
    std::uint64_t use = 1;  // told apart from earlier uses of the slot by handles
    std::uint32_t heapIndex = 0;
    bool live = false;
  };

  void Release(std::uint32_t index) {
    Slot& slot = slots_[index];
    slot.fn = nullptr;
    slot.live = false;
    slot.use++;
    free_.push_back(index);
  }
  void Place(std::uint32_t i, const Entry& e) {
    heap_[i] = e;
    slots_[e.slot].heapIndex = i;
  }
  void SiftUp(std::uint32_t i) {
    Entry e = heap_[i];
    while (i > 0) {
      std::uint32_t parent = (i - 1) / 2;
      if (!e.Before(heap_[parent])) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, e);
  }
  void SiftDown(std::uint32_t i) {
    Entry e = heap_[i];
    auto n = std::uint32_t(heap_.size());
    for (;;) {
      std::uint32_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].Before(heap_[child])) ++child;
      if (!heap_[child].Before(e)) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, e);
  }
  void RemoveAt(std::uint32_t i) {
    Entry last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    Place(i, last);
    if (i > 0 && last.Before(heap_[(i - 1) / 2])) SiftUp(i);
    else SiftDown(i);
  }

  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace vk
