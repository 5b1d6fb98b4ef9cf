// The scheduler's timed events: a queue ordered by due time and then by an
// order key the caller gives (events due together run in that order), over
// slots that keep the callbacks. Few events are pending at any time (a
// handful: a character on its way, a time-out or two, a timer), so the queue
// is a sorted array, the next event first, with room before and after it:
// taking the next event off moves nothing, an event due before the middle
// one goes in from the front (into the room the events taken off left), a
// later one from the end, and a cancelled one (mostly a time-out that did
// not expire, among the last) is looked for from the end. Adding and
// cancelling an event allocates nothing once the slots and the array have
// grown to the most events ever pending at once; a handle names a slot and
// the use of it, so a handle whose event already ran or was cancelled
// cancels nothing.
#pragma once

#include <algorithm>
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

  bool empty() const { return head_ == tail_; }
  std::size_t size() const { return tail_ - head_; }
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
    std::size_t i = tail_;
    while (queue_[--i].slot != index) {
    }
    for (--tail_; i < tail_; ++i) queue_[i] = queue_[i + 1];
    if (head_ == tail_) head_ = tail_ = kRoom;
  }

  // Takes the first event off: its due time goes to `*at`, its callback is
  // returned (its slot may be reused while the callback runs).
  Callback Pop(Nanos* at) {
    const Entry& first = queue_[head_];
    *at = first.at;
    std::uint32_t index = first.slot;
    Callback fn = std::move(slots_[index].fn);
    Release(index);
    if (++head_ == tail_) head_ = tail_ = kRoom;
    return fn;
  }

 private:
  static constexpr unsigned kSlotBits = 24;
  static constexpr std::uint64_t kSlotMask = (std::uint64_t(1) << kSlotBits) - 1;
  // Entries kept free before the first pending one when the queue moves
  // down to its start (once empty, or full at its end).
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
  [[gnu::always_inline]] void Insert(const Entry& e) {
    std::size_t n = tail_ - head_;
    if (head_ > 0 && (n == 0 || e.Before(queue_[head_ + n / 2]))) {
      std::size_t i = --head_;
      while (i + 1 < tail_ && queue_[i + 1].Before(e)) {
        queue_[i] = queue_[i + 1];
        ++i;
      }
      queue_[i] = e;
      return;
    }
    if (tail_ == queue_.size()) MakeRoomAtEnd();
    std::size_t i = tail_++;
    while (i > head_ && e.Before(queue_[i - 1])) {
      queue_[i] = queue_[i - 1];
      --i;
    }
    queue_[i] = e;
  }
  // The array is full at its end: the pending events move down to kRoom
  // when the room before them is larger than they are, or it grows.
  [[gnu::noinline]] void MakeRoomAtEnd() {
    std::size_t n = tail_ - head_;
    if (head_ > kRoom && head_ - kRoom >= n) {
      std::copy(queue_.begin() + std::ptrdiff_t(head_), queue_.begin() + std::ptrdiff_t(tail_),
                queue_.begin() + std::ptrdiff_t(kRoom));
      head_ = kRoom;
      tail_ = kRoom + n;
      return;
    }
    queue_.resize(queue_.size() * 2);
  }

  // Pending from head_ to tail_, the next first; what is before head_ is
  // room, and what is from tail_ on.
  std::vector<Entry> queue_ = std::vector<Entry>(4 * kRoom);
  std::size_t head_ = kRoom;
  std::size_t tail_ = kRoom;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace vk
