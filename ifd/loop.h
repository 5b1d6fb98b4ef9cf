// The handler's real-time system and how requests reach it.
//
// The kernel library runs its threads as fibers on the OS thread that runs
// the scheduler loop, so everything that touches the system happens on the
// thread that holds the loop: the loop's own thread (boot, the loop itself,
// teardown) or a caller that took the loop over while that thread sleeps in
// its wait (System::TryEnterLoop). A request from pcscd runs the loop itself
// that way when it can and is posted to the loop's thread otherwise; either
// way it is waited for with a bound, cancelled when the bound is exceeded,
// and waited for a little more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ifd/stack.h"
#include "vk/port_host.h"
#include "vk/system.h"

namespace vx7ifd {

// One request in flight, shared by the waiting caller and the system thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Bytes input;  // the request's input, kept with it
  Reply reply;
  std::shared_ptr<vk::UserRequest> request;  // touched on the loop only

  // Hands the reply to the waiting caller.
  void Complete(Reply r);
  // Off the loop: waits at most `ms` for the reply; true once it came.
  bool WaitFor(int ms);
};

class Loop {
 public:
  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // Starts the loop's thread: it creates the system with `options` and runs
  // `boot` there; an error from it ends the system at once (after
  // `teardown`) and is returned. Otherwise the loop runs until Stop, then
  // `teardown` runs on the same thread. Blocks until `boot` returned.
  std::string Start(vk::System::Options options, std::function<std::string()> boot, std::function<void()> teardown);
  // Asks the loop to end; Join waits for its thread to have ended it.
  void Stop();
  void Join();

  bool Stopping() const { return stop_; }
  // Booted and not yet ending.
  bool Running() const { return running_; }
  // The system: from the thread that holds the loop only.
  vk::System& System() { return *sys_; }

  // Hands `fn` to the loop; false when the system is gone or stopping.
  bool Post(std::function<void()> fn);
  // Runs `fn` as a thread of the system and waits for its result.
  std::string RunOnLoop(std::function<std::string()> fn);
  // Takes the loop over from its thread (see vk::System::TryEnterLoop);
  // false when it runs elsewhere now or the system is stopping. Leave gives
  // it back.
  bool Enter();
  void Leave();
  // Runs the loop on the calling thread, which holds it, until `done` holds
  // or `ms` passed; returns `done`.
  bool RunAsGuestUntil(const std::function<bool()>& done, int ms);

  // One request: `work` runs as a thread of the system and completes `p`;
  // it is waited for at most `timeoutMs`, after which `late` is told,
  // `cancel` runs on the loop and the request is waited for kCancelWaitMs
  // more. The caller runs the loop itself while the loop's thread sleeps,
  // so that no hand-off between OS threads is needed; otherwise the request
  // is posted. A reply of kind Gone when the system is stopping, TimedOut
  // when even the cancelled request did not come back.
  // (A template: a request's path allocates no more than its thread.)
  template <typename Work, typename Cancel, typename Late>
  Reply Await(const std::shared_ptr<Pending>& p, Work work, Cancel cancel, int timeoutMs, Late late);

  // Sleeps the calling thread of the system.
  static void Pause(int ms);

  // How long a cancelled request is waited for before the caller gives up.
  static constexpr int kCancelWaitMs = 5000;

 private:
  void Run(vk::System::Options options, const std::function<std::string()>& boot, const std::function<void()>& teardown,
           std::promise<std::string>& booted);
  void End(const std::function<void()>& teardown);

  std::thread thread_;
  std::atomic<bool> stop_{false}, running_{false};
  std::mutex life_;  // guards sys_ being created and destroyed against posts
  std::unique_ptr<vk::System> sys_;
};

template <typename Work, typename Cancel, typename Late>
Reply Loop::Await(const std::shared_ptr<Pending>& p, Work work, Cancel cancel, int timeoutMs, Late late) {
  auto start = [this, p, work = std::move(work)]() mutable {
    sys_->CreateThread("ifd", [this, p, work = std::move(work)] {
      Reply reply = work();
      // The caller is not given the reply before the wall clock reaches the
      // system's time (a reply whose characters' times are known is worked
      // out ahead): on the caller's own run of the loop RunUntil waits for
      // it anyway, a posted request would be answered early.
      vk::PortHost& host = sys_->Host();
      vk::Nanos at = sys_->Now();
      if (at <= host.WallNow()) p->Complete(std::move(reply));
      else host.ScheduleWall(at, [p, reply = std::move(reply)]() mutable { p->Complete(std::move(reply)); });
    });
  };
  Reply timedOut;
  timedOut.kind = Reply::Kind::TimedOut;
  // While the loop's thread sleeps, the caller runs the loop itself until
  // its request is done: no hand-off to that thread and back.
  if (Enter()) {
    start();
    auto done = [&p] { return p->done; };
    if (!RunAsGuestUntil(done, timeoutMs)) {
      late();
      cancel();
      RunAsGuestUntil(done, kCancelWaitMs);
    }
    Leave();
    // Done: nothing touches the reply any more.
    return p->done ? std::move(p->reply) : timedOut;
  }
  if (!Post(std::move(start))) return Reply{};
  if (p->WaitFor(timeoutMs)) return std::move(p->reply);
  late();
  Post(std::move(cancel));
  return p->WaitFor(kCancelWaitMs) ? std::move(p->reply) : timedOut;
}

}  // namespace vx7ifd
