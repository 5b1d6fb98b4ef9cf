// The scheduler's wait in real time.
//
// When no thread of the system is ready, the scheduler's OS thread sleeps in
// one poll() until the next event is due on the wall clock, until another
// thread posts work (an eventfd, written only when the queue was empty) or
// until a watched descriptor (a device line) is readable. A line's bytes are
// thus read and handed to its port on the scheduler's thread, with no thread
// of its own and no hop between threads.
//
// The loop's own thread waits in epoll, on an outer set that holds only the
// inner set of the eventfd and the descriptors. While it sleeps there,
// another OS thread may take the loop over (TryEnterLoop: a caller waiting
// for its own request) and run the scheduler itself; it then takes the inner
// set out of the outer one and waits on it itself, so that nothing it waits
// for wakes the other thread. On leaving it puts it
// back, and wakes the other thread only when something is due before that
// thread would wake by itself. The two moves are the price of that: one
// set that both threads wait on (Linux wakes the waiter that came last
// first) spares them, but then what comes while the caller is busy rather
// than waiting wakes the other thread, which costs more than the two calls
// (measured: 0.1 to 1.9 more wakes an APDU).
//
// Events nobody outside the system can observe (ScheduleAhead: the end of a
// character on a line that carries no timing) do not wait for the wall clock
// at all; what leaves the system for the outside (ScheduleWall) waits for its
// wall time even when the system's clock is ahead.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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

// One epoll wait of at most `wait` (0: a look).
int EpollWait(int fd, epoll_event* events, Nanos wait) {
  timespec ts{time_t(wait / kSecond), long(wait % kSecond)};
  int n = epoll_pwait2(fd, events, 8, &ts, nullptr);
  if (n < 0 && errno == ENOSYS) n = epoll_wait(fd, events, 8, int((wait + kMillisecond - 1) / kMillisecond));
  return n;
}

// Timed waits end when asked, not up to the default 50 us later. Set once
// per OS thread that runs the loop and kept: a caller from outside (one of
// pcscd's threads) keeps the 1 ns slack afterwards, which saves three calls
// a request (reading, setting and giving back its own) and changes nothing
// for its other waits but their precision.
void TightenTimerSlack() {
  static thread_local bool tight = false;
  if (tight) return;
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  tight = true;
}

Nanos SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Scheduler::RealTimeWait::~RealTimeWait() {
  if (epollFd >= 0) close(epollFd);
  if (innerFd >= 0) close(innerFd);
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

void Scheduler::BeforeWait(std::function<void()> fn) { rtWait_.beforeWait.push_back(std::move(fn)); }

void Scheduler::RunBeforeWait() {
  while (!rtWait_.beforeWait.empty()) {
    std::vector<std::function<void()>> hooks;
    hooks.swap(rtWait_.beforeWait);
    for (auto& fn : hooks) fn();
  }
}

void Scheduler::WatchFd(int fd, std::function<void()> onReadable) {
  UnwatchFd(fd);
  rtWait_.watches.push_back({fd, std::move(onReadable)});
  if (rtWait_.innerFd >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(rtWait_.innerFd, EPOLL_CTL_ADD, fd, &e);
  }
}

void Scheduler::UnwatchFd(int fd) {
  if (std::erase_if(rtWait_.watches, [fd](const RealTimeWait::Watch& w) { return w.fd == fd; }) && rtWait_.innerFd >= 0)
    epoll_ctl(rtWait_.innerFd, EPOLL_CTL_DEL, fd, nullptr);
}

// The wake-up eventfd, the two epoll sets (the descriptors already watched
// go into the inner one), made at the first wait.
void Scheduler::EnsureEpoll() {
  if (rtWait_.innerFd >= 0) return;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    if (rtWait_.wakeFd < 0) rtWait_.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  rtWait_.innerFd = epoll_create1(EPOLL_CLOEXEC);
  rtWait_.epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (rtWait_.wakeFd < 0 || rtWait_.innerFd < 0 || rtWait_.epollFd < 0) {
    std::perror("vk: eventfd/epoll_create1");
    std::abort();
  }
  auto add = [&](int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(rtWait_.innerFd, EPOLL_CTL_ADD, fd, &e);
  };
  add(rtWait_.wakeFd);
  for (const auto& w : rtWait_.watches) add(w.fd);
  if (!rtWait_.guest) WatchInEpoll(true);
}

// The inner set goes into the epoll set of the loop's own thread, or out of
// it while another thread runs the loop.
void Scheduler::WatchInEpoll(bool watched) {
  if (rtWait_.epollFd < 0) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = rtWait_.innerFd;
  epoll_ctl(rtWait_.epollFd, watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, rtWait_.innerFd, &e);
}

bool Scheduler::TryEnterLoop() {
  if (!options_.realTime || kernel_.HeldForAnother()) return false;
  {
    std::lock_guard<std::mutex> lock(rtWait_.handMutex);
    if (!rtWait_.homeWaiting || rtWait_.guest) return false;
    rtWait_.guest = true;
  }
  kernel_.HoldProcessor();
  WatchInEpoll(false);
  TightenTimerSlack();
  // What the caller hands in arrives now.
  now_ = std::max(now_, WallNow());
  nominal_ = std::max(nominal_, now_);
  return true;
}

void Scheduler::LeaveLoop() {
  RunBeforeWait();
  WatchInEpoll(true);
  // The sleeping thread wakes by itself at its deadline, or when a
  // descriptor becomes readable: it is woken only for work it would miss.
  bool wake = !ready_.empty() || !dpcs_.empty();
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    wake = wake || !posts_.empty();
  }
  Nanos deadline = rtWait_.homeDeadline;
  if (!timed_.empty() && (timed_.NextDue() < deadline || (timed_.NextOrder() & kAheadOrder))) wake = true;
  if (!rtWait_.wall.empty() && rtWait_.wall.begin()->first.first < deadline) wake = true;
  kernel_.ReleaseProcessor();
  {
    std::lock_guard<std::mutex> lock(rtWait_.handMutex);
    rtWait_.guest = false;
  }
  rtWait_.handCv.notify_all();  // the loop's thread, if it woke meanwhile and waits for the loop
  if (wake && rtWait_.wakeFd >= 0) {
    std::uint64_t one = 1;
    while (write(rtWait_.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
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

void Scheduler::RunPosts() {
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

void Scheduler::WaitRealTime(Nanos until) {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    if (!posts_.empty()) return;
  }
  EnsureEpoll();
  // Measured on the wall clock, which the system's clock may be ahead of
  // after a stall: one wait until the event is due, not many short ones.
  Nanos wall = WallNow();
  Nanos wait = kLongestWait;
  if (!timed_.empty()) {
    Nanos due = timed_.NextDue();
    wait = due <= now_ ? 0 : std::min(wait, due - wall);
  }
  if (!rtWait_.wall.empty()) wait = std::min(wait, rtWait_.wall.begin()->first.first - wall);
  if (until >= 0) wait = std::min(wait, until - wall);
  if (wait < 0) wait = 0;
  if (rtWait_.guest) GuestWait(wait);
  else HomeWait(wait);
}

void Scheduler::RunWatch(int fd) {
  for (auto& w : rtWait_.watches) {
    if (w.fd == fd) {
      auto fn = w.onReadable;  // the callback may unwatch itself
      fn();
      return;
    }
  }
}

// The loop's own thread: one epoll wait, during which another thread may
// take the loop over; the loop is taken back once that thread has left.
void Scheduler::HomeWait(Nanos wait) {
  TightenTimerSlack();
  bool offered = running_ == nullptr && !drainingDpcs_;  // only the loop's top may be taken over
  if (offered) {
    std::lock_guard<std::mutex> lock(rtWait_.handMutex);
    rtWait_.homeWaiting = true;
    rtWait_.homeDeadline = WallNow() + wait;
  }
  epoll_event events[8];
  kernel_.ReleaseProcessor();
  int n = EpollWait(rtWait_.epollFd, events, wait);
  if (offered) {
    std::unique_lock<std::mutex> lock(rtWait_.handMutex);
    rtWait_.handCv.wait(lock, [this] { return !rtWait_.guest; });
    rtWait_.homeWaiting = false;
  }
  kernel_.HoldProcessor();
  if (n <= 0) return;
  // The inner set is readable: what is in it, without waiting. What another
  // thread took meanwhile is no longer there.
  n = EpollWait(rtWait_.innerFd, events, 0);
  RunEpollEvents(events, n);
}

// A thread that took the loop over waits on the inner set itself.
void Scheduler::GuestWait(Nanos wait) {
  epoll_event events[8];
  kernel_.ReleaseProcessor();
  int n = EpollWait(rtWait_.innerFd, events, wait);
  kernel_.HoldProcessor();
  RunEpollEvents(events, n);
}

// What a line brings arrives now. A callback may watch or unwatch: the
// descriptors are looked up again.
void Scheduler::RunEpollEvents(const epoll_event* events, int n) {
  if (n <= 0) return;
  now_ = std::max(now_, WallNow());
  nominal_ = std::max(nominal_, now_);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == rtWait_.wakeFd) {
      std::uint64_t count;
      while (read(rtWait_.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
      }
    } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      RunWatch(fd);
    }
  }
}

}  // namespace vk
