// The simulator's line as a network serial port, in real time: a TCP server
// on the loopback address that speaks the telnet COM port control option
// (RFC 2217), the way an access server offers a real serial port.
//
// Unlike a pseudo-terminal it carries everything the reader uses: the host's
// rate, DTR, RTS and break come in as COM port commands; CTS and DSR go out as
// NOTIFY-MODEMSTATE messages, so the host sees card insertion, removal and
// the reader's presence. One host at a time: while one is connected, a
// second is turned away. A host that disconnects leaves the line as a closed
// port does, DTR and RTS low.
//
// Timed data: a host on the same machine may agree to a private telnet
// option (number 224) through which characters travel with their nominal
// times (CLOCK_MONOTONIC). The simulator then receives each of the host's
// characters at its time on the host's line rather than when it came in,
// and sends what it has worked out at once, each run marked with its times,
// rather than holding it until the wall clock reaches them. Both ends prove
// that they share the clock by the kernel's boot id. A host that does not
// ask for it (any other RFC 2217 client) gets the plain behaviour.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/line.h"
#include "pty_line.h"

namespace sim {

// Reads the client's byte stream: data, telnet negotiation and COM port
// commands. Kept apart from the socket so that it can be fed any bytes.
class ComPortParser {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual void Data(std::uint8_t byte) = 0;
    virtual void Negotiation(std::uint8_t verb, std::uint8_t option) = 0;
    // A COM port command with its value (IAC doubling undone).
    virtual void Command(std::uint8_t command, const std::vector<std::uint8_t>& value) = 0;
    // A subnegotiation of the timed-data option: its command and value
    // (IAC doubling undone); one longer than the longest run is dropped.
    virtual void Timed(const std::uint8_t* sub, std::size_t length) {
      (void)sub;
      (void)length;
    }
  };
  explicit ComPortParser(Events& events) : events_(events) {}
  void Feed(const std::uint8_t* data, std::size_t length);
  void Reset();

 private:
  enum class Mode { kData, kCommand, kOption, kSub, kSubCommand };
  Events& events_;
  Mode mode_ = Mode::kData;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  bool overflow_ = false;
};

class ComPortServer : public vk::FarEnd, private ComPortParser::Events {
 public:
  explicit ComPortServer(RealTimeClock& clock);
  ~ComPortServer() override;
  // Listens on 127.0.0.1:port (0: any free port); false on failure (errno set).
  bool Listen(std::uint16_t port);
  std::uint16_t Port() const { return port_; }
  int ListenFd() const { return listen_; }
  int ClientFd() const { return client_; }
  void OnAcceptable();
  void OnReadable();

  // The host's rate as it last set it (0 before it did).
  std::uint32_t HostRate() const { return hostRate_; }
  // Whether the host agreed to timed data.
  bool Timed() const { return timed_; }
  // Timed data: what was written since the last flush leaves, in one
  // segment. The loop calls it before it sleeps.
  void Flush();
  // The boot id the simulator compares the host's with ("" turns timed data
  // off); tests give another to play a host on another machine.
  void SetBootId(std::string id) { bootId_ = std::move(id); }

  void Attach(vk::FarEndListener* listener) override { listener_ = listener; }
  void Send(const std::uint8_t* data, std::size_t length) override;
  // Characters whose time has not started yet: the one whose time is
  // running is on the wire already, and so are those whose time is over but
  // which wait to go out with the rest of their run.
  std::size_t Unsent() const override;
  void DropUnsent() override;
  void SetRate(std::uint32_t bitsPerSecond) override { rate_ = bitsPerSecond; }
  std::uint32_t Rate() const override { return rate_; }
  void SetModemLines(bool cts, bool dsr, bool ring, bool dcd) override;
  bool HostDtr() const override { return dtr_; }
  bool HostRts() const override { return rts_; }
  vk::EventQueue& Clock() override { return clock_; }

 private:
  void Data(std::uint8_t byte) override;
  void Negotiation(std::uint8_t verb, std::uint8_t option) override;
  void Command(std::uint8_t command, const std::vector<std::uint8_t>& value) override;
  void Timed(const std::uint8_t* sub, std::size_t length) override;
  void TimedRun(const std::uint8_t* data, std::size_t length, vk::Nanos start, vk::Nanos ct, vk::Nanos spacing);
  void OfferClock();
  vk::Nanos HostTime(std::uint64_t hostTime) const;
  void Receive(std::uint8_t byte);
  void Reply(std::uint8_t command, const std::vector<std::uint8_t>& value);
  void NotifyModemState(std::uint8_t deltas);
  std::uint8_t ModemState() const;
  void Write(const std::vector<std::uint8_t>& bytes);
  void WriteNow(const std::uint8_t* bytes, std::size_t length);
  void FlushHeld();
  void Disconnect();
  void HostLines(bool dtr, bool rts);
  void SendNext();
  void ScheduleRun();
  void SendTimed(const std::uint8_t* data, std::size_t length);
  void HandOverFifo();

  RealTimeClock& clock_;
  ComPortParser parser_;
  vk::FarEndListener* listener_ = nullptr;
  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::deque<std::uint8_t> unsent_;
  bool sending_ = false;
  vk::EventQueue::Handle pacing_ = 0;
  vk::Nanos nextAt_ = 0;        // when the first unsent character has left the wire
  std::uint32_t rate_ = 19200;  // the reader's UART
  std::uint32_t hostRate_ = 0;  // the host's port
  bool dtr_ = false, rts_ = false;
  bool cts_ = false, dsr_ = false, ri_ = false, dcd_ = false;
  std::uint8_t modemMask_ = 0xFF;
  bool comPort_ = false;  // the client enabled the COM port option
  // What the simulator wrote while its clock led the wall clock, each with
  // the time it is due on the wire, in order: it leaves when that comes.
  std::deque<std::pair<vk::Nanos, std::vector<std::uint8_t>>> held_;
  vk::EventQueue::Handle flush_ = 0;
  // Timed data.
  std::string bootId_;
  bool timedWill_ = false, timedDo_ = false, clockOffered_ = false, timed_ = false;
  vk::Nanos commandAt_ = -1;            // when the host's next command takes effect (simulator's clock)
  std::vector<std::uint8_t> gathered_;  // written since the last Flush
  std::vector<std::uint8_t> flushing_;  // what the last Flush wrote
  vk::Nanos wireEnd_ = 0;               // when the last character sent with its times ends
  vk::Nanos wireCt_ = 0;                // and the character time it was sent at
  // The reader's receive FIFO: the host's timed characters not handed over yet.
  static constexpr std::size_t kFifo = 16;
  static constexpr vk::Nanos kFifoTimeout = 4;  // character times
  std::vector<std::uint8_t> fifo_;
  vk::Nanos fifoEnd_ = 0;  // when the last of them has ended on the host's line
  bool fifoGarbled_ = false;
};

}  // namespace sim
