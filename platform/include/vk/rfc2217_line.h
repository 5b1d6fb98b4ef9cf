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
#include "vk/serial_port.h"

namespace vk {

namespace telnet {
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kBinary = 0, kComPort = 44;
// The private timed-data option: a number no standard assigns. Its
// subnegotiations are IAC SB kTimed COMMAND VALUE IAC SE, with 0xFF in the
// value doubled:
//   kSameClock: the sender's boot id (/proc/sys/kernel/random/boot_id, 36
//     characters); the server offers it once both sides said WILL and DO, the
//     client confirms with its own when they match (or says WONT and DONT);
//   kTimedData: an 8-byte start (CLOCK_MONOTONIC ns, big-endian), a 4-byte
//     character time (ns), then at most kMaxTimedRun characters sent back to
//     back from that start;
//   kTimedAt: an 8-byte time: the next COM port command (client) or
//     notification (server) takes effect then.
constexpr std::uint8_t kTimed = 224;
constexpr std::uint8_t kSameClock = 1, kTimedData = 2, kTimedAt = 3;
constexpr std::size_t kMaxTimedRun = 1024;
// COM port commands from the client; the server answers with the code + 100.
constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                       kNotifyModemState = 7, kSetLineStateMask = 10, kSetModemStateMask = 11;
constexpr std::uint8_t kServerOffset = 100;
// SET-CONTROL values.
constexpr std::uint8_t kNoFlowControl = 1, kBreakOn = 5, kBreakOff = 6, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11,
                       kRtsOff = 12;
// Modem state bits.
constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;
}  // namespace telnet

// Splits the byte stream from an RFC 2217 server into data, option
// negotiation and COM port notifications. Any input is taken: a
// subnegotiation longer than the longest one understood is cut, and a
// stray byte after IAC is dropped.
class Rfc2217Decoder {
 public:
  struct Handler {
    std::function<void(std::uint8_t)> data;
    // verb: kWill, kWont, kDo or kDont.
    std::function<void(std::uint8_t verb, std::uint8_t option)> negotiation;
    std::function<void(std::uint8_t modemState)> modemState;
    // A subnegotiation of the timed-data option: its command and value
    // (IAC doubling undone). One longer than a timed run is dropped.
    std::function<void(const std::uint8_t* sub, std::size_t length)> timed;
  };
  explicit Rfc2217Decoder(Handler handler) : handler_(std::move(handler)) {}
  void Feed(const std::uint8_t* data, std::size_t length);

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  void EndSubnegotiation();

  Handler handler_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  bool subTooLong_ = false;
};

// Encodes client messages. Data bytes are escaped (0xFF doubled).
namespace rfc2217 {
std::vector<std::uint8_t> Negotiate(std::uint8_t verb, std::uint8_t option);
std::vector<std::uint8_t> Command(std::uint8_t command, const std::vector<std::uint8_t>& value);
std::vector<std::uint8_t> BaudRate(std::uint32_t rate);
std::vector<std::uint8_t> EscapeData(const std::uint8_t* data, std::size_t length);
// Timed-data option messages, appended to `out`. A run longer than
// kMaxTimedRun goes as several, each with its own start.
void TimedData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
               std::int64_t characterTime);
void TimedAt(std::vector<std::uint8_t>* out, std::int64_t at);
std::vector<std::uint8_t> SameClock(const std::string& bootId);
// A timed run's parts; false when `sub` (command and value) is not a
// well-formed kTimedData message.
struct TimedRun {
  std::int64_t start = 0, characterTime = 0;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};
bool ParseTimedData(const std::uint8_t* sub, std::size_t length, TimedRun* run);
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
  bool CarriesTiming() const override { return timed_; }
  void OnReceiveTimed(const std::uint8_t* bytes, std::size_t length, bool garbled, Nanos start,
                      Nanos characterTime) override;
  // Whether the server agreed to timed data (known once Open returned).
  bool Timed() const { return timed_; }

 private:
  // Sends what is gathered, then `bytes`.
  void Write(const std::vector<std::uint8_t>& bytes);
  void FlushGathered();
  void OnNegotiation(std::uint8_t verb, std::uint8_t option);
  void OnTimed(const std::uint8_t* sub, std::size_t length);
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
  SerialPort& port_;
  int fd_ = -1;
  std::mutex writeMutex_;
  Rfc2217Decoder decoder_;
  // Reading side only (Open, then the scheduler's thread).
  bool comPortAccepted_ = false, comPortRefused_ = false;
  bool haveModemState_ = false, modemChanged_ = false;
  std::uint8_t modemState_ = 0;
  std::vector<std::uint8_t> incoming_;
  bool dtr_ = false, rts_ = false;
  std::uint32_t rate_ = 0;
  bool watched_ = false;  // read by the scheduler's wait
  // Timed data (see kTimed).
  std::string bootId_;
  bool timedOffered_ = false, timedDo_ = false, timedWill_ = false;
  bool timed_ = false;
  std::int64_t epoch_ = 0;              // CLOCK_MONOTONIC at the system's time 0
  std::int64_t modemAt_ = -1;           // the time the server gave its next notification
  std::vector<std::uint8_t> gathered_;  // timed runs, sent before the loop sleeps (under writeMutex_)
  bool flushQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for work queued on the system
};

}  // namespace vk
