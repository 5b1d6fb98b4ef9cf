// The scheduler's timed events: a queue ordered by due time and then by an
// order key the caller gives (events due together run in that order), over
// slots that keep the callbacks. Few events are pending at any time (a
// handful: a character on its way, a time-out or two, a timer), so the queue
// is a sorted array, the next event first: taking it off moves nothing, an
// event added goes in from the end (most are due after those pending), and
// a cancelled one (mostly a time-out that did not expire, among the last)
// is looked for from the end too. Adding and cancelling an event allocates
// nothing once the slots and the array have grown to the most events ever
// pending at once; a handle names a slot and the use of it, so a handle
// whose event already ran or was cancelled cancels nothing.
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

  bool empty() const { return head_ == queue_.size(); }
  std::size_t size() const { return queue_.size() - head_; }
  // The first event's due time and order key (not empty).
  Nanos NextDue() const { return queue_[head_].at; }
  std::uint64_t NextOrder() const { return queue_[head_].order; }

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
    Insert({at, order, index});
    return (slot.use << kSlotBits) | (index + 1);
  }

  // Cancels the event `handle` names, if it is still pending.
  void Remove(Handle handle) {
    std::uint64_t index = (handle & kSlotMask) - 1;
    if (index >= slots_.size()) return;
    Slot& slot = slots_[index];
    if (!slot.live || slot.use != handle >> kSlotBits) return;
    Release(std::uint32_t(index));
    std::size_t i = queue_.size();
    while (queue_[--i].slot != index) {
    }
    for (std::size_t n = queue_.size() - 1; i < n; ++i) queue_[i] = queue_[i + 1];
    queue_.pop_back();
    if (head_ == queue_.size()) Clear();
  }

  // Takes the first event off: its due time goes to `*at`, its callback is
  // returned (its slot may be reused while the callback runs).
  Callback Pop(Nanos* at) {
    const Entry& first = queue_[head_];
    *at = first.at;
    std::uint32_t index = first.slot;
    Callback fn = std::move(slots_[index].fn);
    Release(index);
    if (++head_ == queue_.size()) Clear();
    else if (head_ >= kCompactAt + kRoom && head_ * 2 >= queue_.size()) Compact();
    return fn;
  }

 private:
  static constexpr unsigned kSlotBits = 24;
  static constexpr std::uint64_t kSlotMask = (std::uint64_t(1) << kSlotBits) - 1;
  // Entries taken off the front before the rest moves down (to kRoom).
  static constexpr std::size_t kCompactAt = 64;
  static constexpr std::size_t kRoom = 8;

  struct Entry {
    Nanos at;
    std::uint64_t order;
    std::uint32_t slot;
    bool Before(const Entry& other) const { return at != other.at ? at < other.at : order < other.order; }
  };
  struct Slot {
    Callback fn;
    std::uint64_t use = 1;  // told apart from earlier uses of the slot by handles
    bool live = false;
  };

  void Release(std::uint32_t index) {
    Slot& slot = slots_[index];
    slot.fn = nullptr;
    slot.live = false;
    slot.use++;
    free_.push_back(index);
  }
  // In its place: from the front, into the room the events taken off left,
  // when it is due before the middle one (an event soon, with time-outs
  // pending behind it); from the end otherwise.
  void Insert(const Entry& e) {
    std::size_t n = queue_.size() - head_;
    if (head_ > 0 && (n == 0 || e.Before(queue_[head_ + n / 2]))) {
      std::size_t i = --head_;
      while (i + 1 < queue_.size() && queue_[i + 1].Before(e)) {
        queue_[i] = queue_[i + 1];
        ++i;
      }
      queue_[i] = e;
      return;
    }
    queue_.push_back(e);
    std::size_t i = queue_.size() - 1;
    while (i > head_ && e.Before(queue_[i - 1])) {
      queue_[i] = queue_[i - 1];
      --i;
    }
    queue_[i] = e;
  }
  void Clear() {
    queue_.resize(kRoom);
    head_ = kRoom;
  }
  void Compact() {
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(head_ - kRoom));
    head_ = kRoom;
  }

  // Pending from head_ on, the next first; what is before head_ is room
  // (kRoom entries at least once the queue was empty or compacted).
  std::vector<Entry> queue_ = std::vector<Entry>(kRoom);
  std::size_t head_ = kRoom;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace vk
