/*
 * Carries the line's bytes between a client and an in-process server over the system's virtual
 * event queue, each message arriving `latency` after it leaves. Send goes to the server's
 * FromClient; ToClient and Close queue bytes for the client in arrived_, where an empty message
 * marks the close, and HandOver passes them to whichever receiver is set. Pump installs a
 * temporary receiver and runs the system (or sleeps) until its condition, a close or its limit;
 * Watch installs a lasting one. Every scheduled event checks alive_ first, so events outliving the
 * transport do nothing.
 */
#include <algorithm>
#include <utility>

#include "vk/rfc2217_transport.h"
#include "vk/system.h"

namespace vk::rfc2217 {

MemoryTransport::MemoryTransport(System& system, Nanos latency, std::int64_t epoch, std::string clockId)
    : system_(system), latency_(latency), epoch_(epoch), clockId_(std::move(clockId)) {}

MemoryTransport::~MemoryTransport() {
  *alive_ = false;
  if (open_ && server_) server_->ClientClosed();
}

bool MemoryTransport::Open(const std::string&, std::string* error) {
  if (!server_) {
    *error = "connection refused";
    return false;
  }
  open_ = true;
  return true;
}

// Either way a message arrives `latency` after it was sent, behind those
// sent before it; an event of the system carries it.
void MemoryTransport::Send(const std::uint8_t* bytes, std::size_t length) {
  if (!open_ || closing_ || !server_ || length == 0) return;
  std::weak_ptr<bool> alive = alive_;
  // The bytes are copied into the event, so the caller's buffer need not outlive the call.
  system_.Schedule(system_.Now() + latency_, [this, alive, message = std::vector<std::uint8_t>(bytes, bytes + length)] {
    if (!alive.lock() || !open_ || closing_ || !server_) return;
    server_->FromClient(message.data(), message.size());
  });
}

void MemoryTransport::ToClient(const std::uint8_t* bytes, std::size_t length) {
  // An empty message would read as the close, so only Close produces one.
  if (!open_ || closing_ || length == 0) return;
  Deliver(std::vector<std::uint8_t>(bytes, bytes + length));
}

void MemoryTransport::Close() {
  if (!open_ || closing_) return;
  // Set first so that later sends and deliveries are dropped; the close marker still lands behind
  // earlier deliveries, which were scheduled with the same latency.
  closing_ = true;
  Deliver({});
}

void MemoryTransport::Deliver(std::vector<std::uint8_t> bytes) {
  std::weak_ptr<bool> alive = alive_;
  system_.Schedule(system_.Now() + latency_, [this, alive, bytes = std::move(bytes)]() mutable {
    if (!alive.lock()) return;
    arrived_.push_back(std::move(bytes));  // empty: the close
    HandOver();
  });
}

void MemoryTransport::HandOver() {
  while (receive_ && !arrived_.empty()) {
    std::vector<std::uint8_t> bytes = std::move(arrived_.front());
    arrived_.pop_front();
    Receiver receive = receive_;  // the receiver may unwatch
    receive(bytes.data(), bytes.size());
  }
}

bool MemoryTransport::Pump(Nanos limit, const std::function<bool()>& done, const Receiver& receive) {
  bool over = false, gone = false;
  // This receiver captures locals by reference, so every return path below clears receive_ before
  // they go out of scope.
  receive_ = [&](const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) {
      gone = true;
      arrived_.push_back({});  // a close stays to be seen, as a socket's end does
      receive_ = nullptr;
    } else {
      receive(bytes, length);
    }
  };
  HandOver();
  if (sleep_) {
    Nanos end = system_.Now() + limit;
    while (!done() && !gone && system_.Now() < end) sleep_(std::max<Nanos>(latency_, 100 * kMicrosecond));
    receive_ = nullptr;
    return !gone && done();
  }
  std::weak_ptr<bool> alive = alive_;
  EventQueue::Handle deadline = system_.Schedule(system_.Now() + limit, [&over, alive] {
    if (alive.lock()) over = true;
  });
  system_.RunUntil([&] { return done() || over || gone; });
  system_.Cancel(deadline);
  receive_ = nullptr;
  // A close makes the pump fail even when `done` also holds.
  return !gone && done();
}

void MemoryTransport::Watch(Receiver receive) {
  receive_ = std::move(receive);
  if (!arrived_.empty()) {
    std::weak_ptr<bool> alive = alive_;
    // Bytes that came before the watch are handed over from an event at the same instant, not
    // inside this call.
    system_.Schedule(system_.Now(), [this, alive] {
      if (alive.lock()) HandOver();
    });
  }
}

Nanos MemoryTransport::Now() const { return system_.Now(); }

// Virtual time never waits: what is gathered leaves once the threads ready
// now have run, at the same instant.
void MemoryTransport::BeforeWait(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  system_.Schedule(system_.Now(), [alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

}  // namespace vk::rfc2217
