// A serial port behind a network access server, as the far end of an
// emulated port: the client side of the telnet COM port control option
// (RFC 2217) over TCP.
//
// The port's rate, DTR, RTS and break go to the server as COM port
// commands; the server's NOTIFY-MODEMSTATE messages become the port's CTS,
// DSR, RI and DCD; data bytes travel in telnet binary mode with 0xFF
// doubled. A closed connection drops CTS and DSR, as a reader whose cable
// was pulled.
//
// Timed data: with a server on the same machine that knows it (the
// simulator's network serial port), the two ends agree on a private telnet
// option (kTimed) through which each run of characters travels with its
// nominal time on the wire, in absolute CLOCK_MONOTONIC nanoseconds, and
// COM port commands and notifications may carry the time they take effect.
// Neither end then has to be awake at a character's time: the host sends a
// write as soon as it has ended on its nominal schedule, and the server sends
// its reply as soon as it has worked it out. Both ends prove they share the
// clock by the kernel's boot id; any other server refuses the option (or
// ignores it) and the line works as plain RFC 2217.
//
// The protocol itself, its messages and the client's side of the option
// negotiation, is vk/rfc2217_codec.h; the line is the connection, the
// system's loop and the times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vk/device_line.h"
#include "vk/rfc2217_codec.h"
#include "vk/serial_port.h"

namespace vk {

namespace rfc2217 {
// The most a time the far end gives may lie ahead of the wall clock: its
// look-ahead and a long reply at a slow rate stay well inside it.
constexpr Nanos kMaxTimedLead = 5 * kSecond;
// A time the far end gave (CLOCK_MONOTONIC), on the system's clock, whose
// time 0 is `epoch` on CLOCK_MONOTONIC. The far end is trusted only so far: a
// time before the system began counts as its beginning, one more than
// kMaxTimedLead after `wallNow` as that; otherwise a broken or lying server
// could hold back everything after it for as long as it liked.
Nanos FarTime(std::int64_t far, Nanos epoch, Nanos wallNow);
// This machine's boot id, or "" when it cannot be read.
std::string BootId();
}  // namespace rfc2217

class Rfc2217Line : public DeviceLine {
 public:
  Rfc2217Line(System& system, SerialPort& port);
  ~Rfc2217Line() override;
  // Connects to "rfc2217://HOST:PORT", negotiates the COM port option and
  // takes the server's first modem state (waiting a bounded time for each).
  bool Open(const std::string& device, std::string* error);

  void OnReceive(std::uint8_t byte, bool garbled) override;
  void OnReceiveRun(const std::uint8_t* bytes, std::size_t length, bool garbled) override;
  void OnHostLines(bool dtr, bool rts) override;
  void OnHostBreak(bool on) override;
  bool CarriesTiming() const override { return client_.Timed(); }
  void OnReceiveTimed(const std::uint8_t* bytes, std::size_t length, bool garbled, Nanos start,
                      Nanos characterTime) override;
  // Whether the server agreed to timed data (known once Open returned).
  bool Timed() const { return client_.Timed(); }

 private:
  // Sends what is gathered, then `bytes`.
  void Write(const std::vector<std::uint8_t>& bytes);
  void FlushGathered();
  void OnModemState(std::uint8_t state, std::int64_t at);
  void OnTimedRun(const rfc2217::TimedRun& run);
  void ApplyModemState(std::uint8_t state);
  // A COM port command that takes effect at the system's present time.
  void WriteCommandNow(const std::vector<std::uint8_t>& command);
  // Reads and decodes what arrives until `done` holds or `ms` have passed;
  // false when the time ran out or the connection closed.
  bool Pump(int ms, const std::function<bool()>& done);
  // One read of at most `timeoutMs`; false when the connection closed.
  bool ReadOnce(int timeoutMs);
  void OnReadable();

  System& system_;
  PortHost& host_;  // the system's clock and loop
  SerialPort& port_;
  int fd_ = -1;
  std::mutex writeMutex_;
  // Reading side only (Open, then the scheduler's thread).
  rfc2217::Client client_;
  bool haveModemState_ = false, modemChanged_ = false;
  std::uint8_t modemState_ = 0;
  std::vector<std::uint8_t> incoming_;
  bool dtr_ = false, rts_ = false;
  std::uint32_t rate_ = 0;
  bool watched_ = false;  // read by the scheduler's wait
  // Timed data (see telnet::kTimed).
  std::int64_t epoch_ = 0;              // CLOCK_MONOTONIC at the system's time 0
  std::vector<std::uint8_t> gathered_;  // timed runs, sent before the loop sleeps (under writeMutex_)
  bool flushQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for work queued on the system
};

}  // namespace vk
