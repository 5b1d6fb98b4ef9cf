// The watch that brings back the readers whose line went away (unplugged:
// DSR low; the device or the network serial port gone) once their line is
// back, and that ends the exchange under way on a line that went down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ifd/loop.h"
#include "ifd/readers.h"

namespace vx7ifd {

class Recovery {
 public:
  Recovery(Loop& loop, Readers& readers) : loop_(loop), readers_(readers) {}
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;
  ~Recovery() { Stop(); }

  // Starts the watch's thread, once the loop runs; Stop ends it once the
  // loop is stopping (Loop::Stop) and waits for it.
  void Start();
  void Stop();
  // Wakes the watch: a line changed or a reader was found gone. From any
  // thread.
  void Poke();

 private:
  void Watch();

  Loop& loop_;
  Readers& readers_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> poked_{false};
};

}  // namespace vx7ifd
