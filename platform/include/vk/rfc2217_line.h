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
// system's loop and the times. What it runs on (vk/rfc2217_transport.h) is a
// TCP connection on the steady clock, or an in-memory stream on the system's
// virtual clock with the server in the same process.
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
#include "vk/rfc2217_transport.h"
#include "vk/serial_port.h"

namespace vk {

namespace rfc2217 {
// The most a time the far end gives may lie ahead of both the wall clock
// and the end of what the host last sent: the reader's own time to answer,
// the card's short commands included. The system's one clock runs ahead by
// as much, and every reader's requests wait for the wall clock to catch up:
// a far end that stamps its replies late holds up the other readers by no
// more than this. A reply that a slow card really delays longer is taken
// early, which costs nothing; the far end's look-ahead and a long command at
// a slow rate are covered by the host's own end.
constexpr Nanos kMaxTimedLead = 250 * kMillisecond;
// A time the far end gave (CLOCK_MONOTONIC), on the system's clock, whose
// time 0 is `epoch` on CLOCK_MONOTONIC. The far end is trusted only so far: a
// time before the system began counts as its beginning, one more than
// kMaxTimedLead after `reach` (the later of the wall clock and the nominal
// end of what the host sent on the line) as that; otherwise a broken or
// lying server could hold back everything after it for as long as it liked.
Nanos FarTime(std::int64_t far, Nanos epoch, Nanos reach);
// The character time of a far end's timed run, taken only where it agrees
// with the line's rate `bitsPerSecond`: a character of 7 to 12 bits (5 to 8
// data bits, parity or none, one or two stop bits). Any other time (a second
// per character, or none) is replaced by the rate's own 10-bit character, so
// that a broken or lying server cannot stretch a reply beyond what the line
// itself takes.
Nanos AgreedCharacterTime(std::int64_t far, std::uint32_t bitsPerSecond);
// This machine's boot id, or "" when it cannot be read.
std::string BootId();
}  // namespace rfc2217

class Rfc2217Line : public DeviceLine {
 public:
  // On a TCP connection unless `transport` says otherwise.
  Rfc2217Line(System& system, SerialPort& port, std::unique_ptr<rfc2217::Transport> transport = nullptr);
  ~Rfc2217Line() override;
  // Connects to "rfc2217://HOST:PORT" (on another transport: whatever it
  // takes as a name), negotiates the COM port option and
  // takes the server's first modem state (waiting a bounded time for each),
  // then runs the line under its port: Connect, then Attach.
  bool Open(const std::string& device, std::string* error);
  // The connection and the negotiation alone, which wait on the server (up
  // to 9 s when it is silent; an in-memory transport runs the system
  // meanwhile, so its caller is outside the system's threads): they touch neither the system nor the port,
  // so they may run on an OS thread of their own while the system goes on.
  // The rate and control lines announced are the port's when the line was
  // made.
  bool Connect(const std::string& device, std::string* error);
  // Puts the connected line under its port; on the system's thread.
  void Attach();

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
  // How far a far end's times are taken (rfc2217::FarTime).
  Nanos Reach() const;
  void ApplyModemState(std::uint8_t state);
  // A COM port command that takes effect at the system's present time.
  void WriteCommandNow(const std::vector<std::uint8_t>& command);
  // Reads and decodes what arrives until `done` holds or `ms` have passed;
  // false when the time ran out or the connection closed.
  bool Pump(int ms, const std::function<bool()>& done);
  // What arrived once the line runs (length 0: the connection closed).
  void OnArrived(const std::uint8_t* bytes, std::size_t length);

  System& system_;
  PortHost& host_;  // the system's clock and loop
  SerialPort& port_;
  std::unique_ptr<rfc2217::Transport> transport_;
  std::mutex writeMutex_;
  // Reading side only (Open, then the scheduler's thread).
  rfc2217::Client client_;
  bool haveModemState_ = false, modemChanged_ = false, reported_ = false;
  std::uint8_t modemState_ = 0;
  std::vector<std::uint8_t> incoming_;
  bool dtr_ = false, rts_ = false;
  std::uint32_t rate_ = 0;
  bool watched_ = false;  // read by the scheduler's wait
  // Timed data (see telnet::kTimed).
  std::int64_t epoch_ = 0;              // the server's clock at the system's time 0
  std::vector<std::uint8_t> gathered_;  // timed runs, sent before the loop sleeps (under writeMutex_)
  rfc2217::TimedRuns runs_;             // the last of them, still joining the ones after it (under writeMutex_)
  bool flushQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for work queued on the system
};

}  // namespace vk
