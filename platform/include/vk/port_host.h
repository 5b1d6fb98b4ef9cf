// What the serial port driver and the device lines behind its ports need of
// the system they run in, and no more: its clock and timed events, the
// context that runs now, the seeded lateness of completions, and in real
// time the wall clock, the events that run ahead of it or wait for it, and
// the descriptors its loop watches. System::Host() gives the system's (its
// scheduler's); the kernel's other parts stay out of reach.
#pragma once

#include <functional>

#include "platform/line.h"
#include "vk/callback.h"

namespace vk {

class PortHost {
 public:
  using Handle = EventQueue::Handle;

  // ---- the clock and timed events
  virtual Nanos Now() const = 0;
  // The time the emulated machine is at, free of the host's lateness: in
  // real time, the due time of the event or stall that the running code
  // follows (Now() reads the later wall time); Now() in virtual time.
  virtual Nanos Nominal() const = 0;
  // `fn` runs at `at` (now, when `at` is past); events due together run in
  // the order they were scheduled. A small `fn` is kept inline: scheduling
  // allocates nothing.
  virtual Handle Schedule(Nanos at, Callback fn) = 0;
  // Cancelling a handle that already ran or was cancelled does nothing.
  virtual void Cancel(Handle handle) = 0;

  // ---- the system's threads
  // The thread, or the scheduler's own context (DPCs, timed events), that
  // runs now: an identity to compare, nothing to look into.
  virtual const void* CurrentContext() = 0;
  // Whether the serial request being completed inside its dispatch
  // completes asynchronously instead, as a real driver's may (a seeded
  // share; never when System::Options::lateness is off).
  virtual bool CompleteLate() = 0;

  // ---- real time only
  // An event nobody outside the system can see (a character ending on a line
  // that carries no timing): it runs as soon as no thread is ready, ahead of
  // the wall clock, which the system's clock then leads as after a stall.
  virtual Handle ScheduleAhead(Nanos at, std::function<void()> fn) = 0;
  // What leaves the system for the world outside at a time of its own: `fn`
  // runs once the wall clock reaches `at`, never earlier (a stall does not
  // run it).
  virtual Handle ScheduleWall(Nanos at, std::function<void()> fn) = 0;
  virtual void CancelWall(Handle handle) = 0;
  // The wall clock on the system's time scale, which Now() may lead.
  virtual Nanos WallNow() const = 0;
  // The steady clock's reading (CLOCK_MONOTONIC, ns) at the system's time 0.
  virtual Nanos WallEpoch() const = 0;
  // `onReadable` runs on the loop's thread whenever `fd` is readable (or
  // hung up): a device line is read without a thread of its own.
  virtual void WatchFd(int fd, std::function<void()> onReadable) = 0;
  virtual void UnwatchFd(int fd) = 0;
  // `fn` runs once, on the thread that runs the loop, before the loop next
  // sleeps or is given back: a line sends what it gathered while the system
  // ran ahead in one piece.
  virtual void BeforeWait(std::function<void()> fn) = 0;

 protected:
  ~PortHost() = default;
};

}  // namespace vk
