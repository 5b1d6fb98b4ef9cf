#include "ifd/loop.h"

#include <chrono>
#include <future>
#include <utility>

#include "platform/nt.h"

namespace vx7ifd {

Loop::~Loop() {
  Stop();
  Join();
}

std::string Loop::Start(vk::System::Options options, std::function<std::string()> boot,
                        std::function<void()> teardown) {
  std::promise<std::string> booted;
  auto result = booted.get_future();
  thread_ = std::thread([this, options = std::move(options), boot = std::move(boot), teardown = std::move(teardown),
                         &booted]() mutable { Run(std::move(options), boot, teardown, booted); });
  return result.get();
}

void Loop::Run(vk::System::Options options, const std::function<std::string()>& boot,
               const std::function<void()>& teardown, std::promise<std::string>& booted) {
  {
    std::lock_guard<std::mutex> lock(life_);
    sys_ = std::make_unique<vk::System>(std::move(options));
  }
  std::string error = boot();
  if (!error.empty()) {
    End(teardown);
    booted.set_value(error);
    return;
  }
  running_ = true;
  booted.set_value({});  // `booted` is not touched after this
  sys_->RunUntil([this] { return stop_.load(); });
  running_ = false;
  End(teardown);
}

void Loop::End(const std::function<void()>& teardown) {
  teardown();
  sys_->CheckTeardown();
  std::lock_guard<std::mutex> lock(life_);
  sys_.reset();
}

void Loop::Stop() {
  std::lock_guard<std::mutex> lock(life_);
  stop_ = true;
  if (sys_) sys_->Post([] {});  // wakes the loop so that it sees stop_
}

void Loop::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Loop::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(life_);
  if (!sys_ || stop_) return false;
  sys_->Post(std::move(fn));
  return true;
}

std::string Loop::RunOnLoop(std::function<std::string()> fn) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  if (!Post([this, fn, done] { sys_->CreateThread("ifd host", [fn, done] { done->set_value(fn()); }); }))
    return "the driver stack is stopping";
  return result.get();
}

bool Loop::Enter() {
  std::lock_guard<std::mutex> lock(life_);
  return sys_ && !stop_ && sys_->TryEnterLoop();
}

void Loop::Leave() { sys_->LeaveLoop(); }

bool Loop::RunAsGuestUntil(const std::function<bool()>& done, int ms) {
  bool expired = false;
  auto timer = sys_->Schedule(sys_->Now() + vk::Nanos(ms) * vk::kMillisecond, [&expired] { expired = true; });
  sys_->RunUntil([&] { return expired || done(); });
  if (!expired) sys_->Cancel(timer);
  return done();
}

void Pending::Complete(Reply r) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    reply = std::move(r);
    done = true;
  }
  cv.notify_all();  // outside the lock: the caller wakes to a free mutex
}

bool Pending::WaitFor(int ms) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; });
}

void Loop::Pause(int ms) {
  LARGE_INTEGER pause;
  pause.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

}  // namespace vx7ifd
