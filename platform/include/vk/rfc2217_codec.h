// The telnet COM port control protocol (RFC 2217) as the client speaks it,
// apart from any socket or clock: the encoding of its messages, the decoding
// of the server's byte stream and the client's side of the option
// negotiation, the private timed-data option included. vk::Rfc2217Line puts
// it on a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/line.h"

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
//     notification (server) takes effect then;
//   kSpacedData (client only, once the server offered kSpacedRuns): an 8-byte
//     start, a 4-byte character time and a 4-byte spacing (ns, at least the
//     character time), then at most kMaxTimedRun characters, each starting
//     one spacing after the one before it (a frame written a character at a
//     time with a pause between them, in one message);
//   kSpacedRuns (server): no value; the server takes kSpacedData.
constexpr std::uint8_t kTimed = 224;
constexpr std::uint8_t kSameClock = 1, kTimedData = 2, kTimedAt = 3, kSpacedData = 4, kSpacedRuns = 5;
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
// subnegotiation longer than the longest one understood is dropped, one
// that runs 16 bytes past that is taken for one the server never ends (the
// bytes after those are data again), and a stray byte after IAC is
// dropped.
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
  std::size_t beyond_ = 0;  // bytes of the subnegotiation past its limit
};

namespace rfc2217 {

// Encodes client messages. Data bytes are escaped (0xFF doubled).
std::vector<std::uint8_t> Negotiate(std::uint8_t verb, std::uint8_t option);
std::vector<std::uint8_t> Command(std::uint8_t command, const std::vector<std::uint8_t>& value);
std::vector<std::uint8_t> BaudRate(std::uint32_t rate);
std::vector<std::uint8_t> EscapeData(const std::uint8_t* data, std::size_t length);
// The settings a client gives the server's port once the COM port option is
// agreed: `rate`, 8 data bits, no parity, one stop bit, no flow control, no
// line state reports, every modem line's changes reported, DTR and RTS.
std::vector<std::uint8_t> PortSettings(std::uint32_t rate, bool dtr, bool rts);
// Timed-data option messages, appended to `out`. A run longer than
// kMaxTimedRun goes as several, each with its own start.
void TimedData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
               std::int64_t characterTime);
void TimedAt(std::vector<std::uint8_t>* out, std::int64_t at);
// A kSpacedData message (at most kMaxTimedRun characters), appended to `out`.
void SpacedData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
                std::int64_t characterTime, std::int64_t spacing);

// Timed runs on their way to one segment: a run that goes on where the
// pending one leaves off (at the same character time, its characters evenly
// spaced) joins it, and the pending run goes into the segment as one message
// when the next cannot join it or the segment leaves. Back to back it is a
// kTimedData message; spaced, a kSpacedData one (offered by the caller only
// where the server takes it), otherwise one kTimedData message a run. What
// the server receives and when is the same either way.
class TimedRuns {
 public:
  // A run of `length` characters from `start`, each taking `characterTime`.
  void Add(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
           std::int64_t characterTime, bool spaced);
  // The pending run, if any, goes into `out`.
  void Finish(std::vector<std::uint8_t>* out);

 private:
  std::vector<std::uint8_t> pending_;
  std::int64_t start_ = 0, characterTime_ = 0, spacing_ = 0;
};
std::vector<std::uint8_t> SameClock(const std::string& bootId);
// A timed run's parts; false when `sub` (command and value) is not a
// well-formed kTimedData message.
struct TimedRun {
  std::int64_t start = 0, characterTime = 0;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};
bool ParseTimedData(const std::uint8_t* sub, std::size_t length, TimedRun* run);

// The client's side of the conversation: what it opens with, and what it
// makes of the server's stream. It accepts binary mode both ways and the COM
// port option, declines every other option once, and agrees on timed data
// when the server offers the client's own boot id (so both ends share
// CLOCK_MONOTONIC); with another id it refuses the option, and the line is
// plain RFC 2217. Times stay as the server gave them (CLOCK_MONOTONIC ns).
class Client {
 public:
  struct Handler {
    // Bytes for the server (answers to its negotiation), in order with
    // anything else the line writes.
    std::function<void(const std::vector<std::uint8_t>&)> send;
    // A data byte, IAC doubling undone; so are the characters of a timed run
    // that comes while timed data is not agreed.
    std::function<void(std::uint8_t)> data;
    // NOTIFY-MODEMSTATE, with the time the server gave it (kTimedAt just
    // before it, timed data agreed), or -1.
    std::function<void(std::uint8_t state, std::int64_t at)> modemState;
    // A well-formed timed run, timed data agreed.
    std::function<void(const TimedRun& run)> timedRun;
  };
  // `bootId`: this machine's, with which timed data is asked for; "" asks
  // for none.
  Client(Handler handler, std::string bootId);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What the client opens with: binary mode both ways, timed data (with a
  // boot id), the COM port option. A server answers in order, so its answer
  // on timed data, if it gives one, is in by the COM port's.
  std::vector<std::uint8_t> Hello() const;
  void Feed(const std::uint8_t* data, std::size_t length) { decoder_.Feed(data, length); }

  bool ComPortAccepted() const { return comPortAccepted_; }
  bool ComPortRefused() const { return comPortRefused_; }
  // Both ends agreed on timed data (and the server has not taken it back).
  bool Timed() const { return timed_; }
  // Timed data, and the server takes kSpacedData.
  bool SpacedRuns() const { return timed_ && spacedRuns_; }

 private:
  void OnNegotiation(std::uint8_t verb, std::uint8_t option);
  void OnTimed(const std::uint8_t* sub, std::size_t length);
  void OnModemState(std::uint8_t state);

  Handler handler_;
  Rfc2217Decoder decoder_;
  std::string bootId_;
  bool comPortAccepted_ = false, comPortRefused_ = false;
  bool timedDo_ = false, timedWill_ = false, timed_ = false, spacedRuns_ = false;
  std::int64_t modemAt_ = -1;  // the time the server gave its next notification
};

}  // namespace rfc2217

}  // namespace vk
