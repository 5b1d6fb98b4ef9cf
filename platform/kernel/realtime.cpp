// The scheduler's wait in real time.
//
// When no thread of the system is ready, the scheduler's OS thread sleeps in
// one poll() until the next event is due on the wall clock, until another
// thread posts work (an eventfd, written only when the queue was empty) or
// until a watched descriptor (a device line) is readable. A line's bytes are
// thus read and handed to its port on the scheduler's thread, with no thread
// of its own and no hop between threads.
//
// Events nobody outside the system can observe (ScheduleAhead: the end of a
// character on a line that carries no timing) do not wait for the wall clock
// at all; what leaves the system for the outside (ScheduleWall) waits for its
// wall time even when the system's clock is ahead.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kernel.h"
#include "scheduler.h"

namespace vk {

namespace {
// The longest the loop sleeps without a reason: it then looks at its
// condition again. Other threads post when they change what it waits for,
// so an idle system wakes only once a second.
constexpr Nanos kLongestWait = 1 * kSecond;

Nanos SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Scheduler::RealTimeWait::~RealTimeWait() {
  if (wakeFd >= 0) close(wakeFd);
}

Nanos Scheduler::WallNow() const { return SteadyNanos() - wallStart_; }

EventQueue::Handle Scheduler::ScheduleAhead(Nanos at, std::function<void()> fn) {
  if (!options_.realTime) return Schedule(at, std::move(fn));
  if (at < now_) at = now_;
  return timed_.Add(at, nextOrder_++ | kAheadOrder, std::move(fn));
}

EventQueue::Handle Scheduler::ScheduleWall(Nanos at, std::function<void()> fn) {
  std::uint64_t handle = rtWait_.nextWall++;
  rtWait_.wall.emplace(std::make_pair(at, handle), std::move(fn));
  return handle;
}

void Scheduler::CancelWall(EventQueue::Handle handle) {
  std::erase_if(rtWait_.wall, [handle](const auto& e) { return e.first.second == handle; });
}

void Scheduler::RunWallEvents() {
  while (!rtWait_.wall.empty() && rtWait_.wall.begin()->first.first <= WallNow()) {
    auto node = rtWait_.wall.extract(rtWait_.wall.begin());
    node.mapped()();
  }
}

void Scheduler::WatchFd(int fd, std::function<void()> onReadable) {
  UnwatchFd(fd);
  rtWait_.watches.push_back({fd, std::move(onReadable)});
}

void Scheduler::UnwatchFd(int fd) {
  std::erase_if(rtWait_.watches, [fd](const RealTimeWait::Watch& w) { return w.fd == fd; });
}

void Scheduler::Post(std::function<void()> fn) {
  bool first;
  int fd;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    first = posts_.empty();
    posts_.push_back(std::move(fn));
    posted_.store(true, std::memory_order_release);
    fd = rtWait_.wakeFd;
  }
  if (first && fd >= 0) {
    std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void Scheduler::DrainPosts() {
  if (!posted_.load(std::memory_order_acquire)) return;  // the loop's every turn: no lock when nothing came
  std::vector<std::function<void()>> posts;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.store(false, std::memory_order_relaxed);
    if (posts_.empty()) return;
    posts.swap(posts_);
  }
  nominal_ = std::max(nominal_, now_);  // what the outside world hands over arrives now
  for (auto& fn : posts) fn();
}

void Scheduler::WaitRealTime() {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    if (!posts_.empty()) return;
    if (rtWait_.wakeFd < 0) {
      rtWait_.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (rtWait_.wakeFd < 0) {
        std::perror("vk: eventfd");
        std::abort();
      }
    }
  }
  // Measured on the wall clock, which the system's clock may be ahead of
  // after a stall: one wait until the event is due, not many short ones.
  Nanos wall = WallNow();
  Nanos wait = kLongestWait;
  if (!timed_.empty()) {
    Nanos due = timed_.NextDue();
    wait = due <= now_ ? 0 : std::min(wait, due - wall);
  }
  if (!rtWait_.wall.empty()) wait = std::min(wait, rtWait_.wall.begin()->first.first - wall);
  if (wait < 0) wait = 0;
  std::vector<pollfd> fds;
  fds.reserve(1 + rtWait_.watches.size());
  fds.push_back({rtWait_.wakeFd, POLLIN, 0});
  for (const auto& w : rtWait_.watches) fds.push_back({w.fd, POLLIN, 0});
  timespec ts{time_t(wait / kSecond), long(wait % kSecond)};
  int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
  if (n <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count;
    while (read(rtWait_.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  // What a line brings arrives now. A callback may watch or unwatch: the
  // descriptors are looked up again.
  now_ = std::max(now_, WallNow());
  nominal_ = std::max(nominal_, now_);
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (auto& w : rtWait_.watches) {
      if (w.fd == fds[i].fd) {
        auto fn = w.onReadable;  // the callback may unwatch itself
        fn();
        break;
      }
    }
  }
}

}  // namespace vk
