// What a network serial port's line (vk::Rfc2217Line) runs on: the byte
// stream to the server and the clock against which the server's times are
// read.
//
// Two are made:
//   - a TCP connection on the steady clock (rfc2217::SocketTransport), for
//     the real-time system: the server's times are CLOCK_MONOTONIC, the
//     connection is read by the system's loop;
//   - an in-memory stream on the system's virtual clock
//     (rfc2217::MemoryTransport), whose far end is an object of the same
//     process: the line then runs, negotiation, times and faults included,
//     in a seeded virtual-time system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/line.h"

namespace vk {

class PortHost;
class System;

namespace rfc2217 {

class Transport {
 public:
  // Bytes that came from the server; called with length 0 once the
  // connection closed (or broke).
  using Receiver = std::function<void(const std::uint8_t* bytes, std::size_t length)>;

  virtual ~Transport() = default;
  // Opens the connection to `device` ("rfc2217://HOST:PORT" on a socket);
  // false with `error` set (without the device's name) when it cannot be.
  virtual bool Open(const std::string& device, std::string* error) = 0;
  // Sends `bytes` in order with everything sent before; what a closed
  // connection cannot take is dropped (the receiving side sees the close).
  virtual void Send(const std::uint8_t* bytes, std::size_t length) = 0;
  // While the line opens: hands what arrives to `receive` until `done`
  // holds or `limit` has passed; false when the time ran out or the
  // connection closed.
  virtual bool Pump(Nanos limit, const std::function<bool()>& done, const Receiver& receive) = 0;
  // Once the line runs under its port: what arrives goes to `receive` on
  // the system's thread, until Unwatch.
  virtual void Watch(Receiver receive) = 0;
  virtual void Unwatch() = 0;

  // ---- the clock
  // The time on the system's scale that the server's times may not run far
  // ahead of: the wall clock in real time.
  virtual Nanos Now() const = 0;
  // The server's clock at the system's time 0.
  virtual std::int64_t Epoch() const = 0;
  // This end's proof of a shared clock (a boot id); "" asks for no timed
  // data.
  virtual std::string ClockId() const = 0;
  // `fn` runs once before the system next waits: timed runs gathered while
  // the system ran ahead leave together.
  virtual void BeforeWait(std::function<void()> fn) = 0;
};

// A TCP connection, the steady clock and the machine's boot id, through the
// system's loop (`host`).
std::unique_ptr<Transport> MakeSocketTransport(PortHost& host);

// The server's side of an in-memory transport.
class MemoryServer {
 public:
  virtual ~MemoryServer() = default;
  // Bytes the client sent, as they arrive.
  virtual void FromClient(const std::uint8_t* bytes, std::size_t length) = 0;
  // The client closed the connection; the transport is gone.
  virtual void ClientClosed() = 0;
};

// An in-memory stream between a line and a server in the same process, on
// the system's virtual clock: bytes arrive `latency` after they were sent, in
// order. The server's clock reads the system's time plus `epoch`, and it
// proves it shares the clock with `clockId`. The line owns the transport;
// the server is told when it goes.
class MemoryTransport : public Transport {
 public:
  MemoryTransport(System& system, Nanos latency, std::int64_t epoch, std::string clockId);
  ~MemoryTransport() override;

  // ---- the server's side
  // The server that takes the connection; none (or a refusing one): Open
  // fails with "connection refused".
  void Listen(MemoryServer* server) { server_ = server; }
  // Sends to the client.
  void ToClient(const std::uint8_t* bytes, std::size_t length);
  void ToClient(const std::vector<std::uint8_t>& bytes) { ToClient(bytes.data(), bytes.size()); }
  // Closes the connection from the server's side: the client sees the close
  // after what was sent before it.
  void Close();
  bool Connected() const { return open_ && !closing_; }

  // ---- Transport
  bool Open(const std::string& device, std::string* error) override;
  void Send(const std::uint8_t* bytes, std::size_t length) override;
  // Outside the system's threads Pump runs the system until `done` holds or
  // `limit` of virtual time has passed; from one of its threads it waits
  // with `sleep` (a delay of that thread) between looks.
  void WaitWith(std::function<void(Nanos)> sleep) { sleep_ = std::move(sleep); }
  bool Pump(Nanos limit, const std::function<bool()>& done, const Receiver& receive) override;
  void Watch(Receiver receive) override;
  void Unwatch() override { receive_ = nullptr; }
  Nanos Now() const override;
  std::int64_t Epoch() const override { return epoch_; }
  std::string ClockId() const override { return clockId_; }
  void BeforeWait(std::function<void()> fn) override;

 private:
  // An empty message is the close.
  void Deliver(std::vector<std::uint8_t> bytes);
  void HandOver();

  System& system_;
  Nanos latency_;
  std::int64_t epoch_;
  std::string clockId_;
  MemoryServer* server_ = nullptr;
  bool open_ = false, closing_ = false;
  // Arrived and not yet taken by a receiver (between Pump and Watch).
  std::deque<std::vector<std::uint8_t>> arrived_;
  Receiver receive_;
  std::function<void(Nanos)> sleep_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rfc2217
}  // namespace vk
