// A user-slot card whose APDUs are answered by a virtual card process (vicc)
// connected over TCP.
//
// vicc connects to its reader end and exchanges messages, each a 2-byte
// big-endian length and the payload, in both directions. A one-byte message
// from the reader end is a control byte (00 power off, 01 power on, 02 reset,
// 04 get the answer-to-reset); vicc answers only 04 (with the ATR) and APDUs
// (with the response, status word included). The simulated card keeps the
// contacts: PTS, T=0 procedure bytes and T=1 blocks are played here, and vicc
// sees whole APDUs.
//
// Everything runs on the simulator's one thread: a card call that needs vicc
// writes one message and waits for the answer, with a bound.
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/line.h"
#include "sim/card.h"
#include "sim/reader.h"

namespace sim {

// Control bytes of the reader end.
enum : std::uint8_t {
  kViccPowerOff = 0x00,
  kViccPowerOn = 0x01,
  kViccReset = 0x02,
  kViccGetAtr = 0x04,
};

// Longest message taken from vicc: far above the answer to a short APDU
// (258 bytes), and a bound on what a peer can make the simulator hold.
constexpr std::size_t kViccMaxMessage = 4096;
// Bounds of an answer-to-reset (TS, T0 and up to 32 more bytes).
constexpr std::size_t kViccMinAtr = 2;
constexpr std::size_t kViccMaxAtr = 33;

// One connected vicc on a stream socket: message framing, and the card
// application that turns card calls into messages. After a failure
// (time-out, connection closed, malformed message) the socket is closed,
// the failure handler is called once, and every later call answers 6F 00
// without any I/O.
class ViccConnection : public CardApplication {
 public:
  enum class ReadStatus { kDone, kPending, kClosed, kMalformed, kError };

  // Takes ownership of `fd` (a connected stream socket) and makes it
  // non-blocking. `timeout` bounds every round trip in real time.
  ViccConnection(int fd, vk::Nanos timeout, std::size_t maxMessage = kViccMaxMessage);
  ~ViccConnection() override;
  ViccConnection(const ViccConnection&) = delete;
  ViccConnection& operator=(const ViccConnection&) = delete;

  int Fd() const { return fd_; }
  bool Alive() const { return fd_ >= 0; }
  // Called once, with a one-line reason, when the connection fails.
  void SetFailureHandler(std::function<void(const std::string&)> handler) { onFailure_ = std::move(handler); }

  // Sends one message (length and payload in one write). False when it could
  // not (the connection has then failed).
  bool SendMessage(const Bytes& payload);
  // Reads what has arrived of the next message without waiting.
  ReadStatus ReadSome(Bytes* message);
  // Waits for the next message, up to the time-out. Nothing on failure.
  std::optional<Bytes> ReceiveMessage();
  // Closes the socket; later calls fail quietly. No failure handler call.
  void Close();
  // Marks the connection failed for `reason` (closes it, calls the handler).
  void Fail(const std::string& reason);

  // CardApplication
  ApduResult Execute(const Bytes& apdu) override;
  void PowerOn(bool warm) override;
  void PowerOff() override;

 private:
  bool WaitFor(short events, std::int64_t deadline);
  std::string Describe(ReadStatus status, int error) const;

  int fd_;
  vk::Nanos timeout_;
  std::size_t maxMessage_;
  Bytes rx_;  // what has arrived of the message being read, length included
  std::function<void(const std::string&)> onFailure_;
};

struct ViccBridgeConfig {
  vk::Nanos timeout = 10 * vk::kSecond;  // an APDU round trip, the ATR
  std::size_t maxMessage = kViccMaxMessage;
  FILE* log = stderr;  // one line per event; nullptr: none
};

// Listens on 127.0.0.1 for vicc. A connection asks the ATR at once and, when
// it comes, inserts a card in the reader's user slot; the connection closing
// or failing removes it. One vicc at a time: another connection meanwhile is
// closed at once.
class ViccBridge {
 public:
  ViccBridge(Reader& reader, vk::EventQueue& clock, ViccBridgeConfig config = {});
  ~ViccBridge();
  ViccBridge(const ViccBridge&) = delete;
  ViccBridge& operator=(const ViccBridge&) = delete;

  // Listens on 127.0.0.1:port (0: any free port). False on failure, errno set.
  bool Listen(std::uint16_t port);
  std::uint16_t Port() const { return port_; }

  // The descriptors to poll (the listening socket, and the connection while
  // one is open), and what poll found on them.
  std::vector<pollfd> PollFds() const;
  void OnPoll(const pollfd* fds, std::size_t count);

  // The card in the slot while a vicc is connected and answered the ATR.
  std::shared_ptr<ProcessorCard> Card() const { return card_; }
  bool Busy() const { return state_ != State::kIdle; }

 private:
  enum class State { kIdle, kAwaitingAtr, kInserted, kRemoving };

  void Accept();
  void OnConnectionReadable();
  void Drop(const std::string& reason);    // no card yet: just close
  void Remove(const std::string& reason);  // card in: removal through the clock
  void Log(const std::string& line) const;

  Reader& reader_;
  vk::EventQueue& clock_;
  ViccBridgeConfig config_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  State state_ = State::kIdle;
  std::uint64_t generation_ = 0;  // of the current connection
  std::shared_ptr<ViccConnection> connection_;
  std::shared_ptr<ProcessorCard> card_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
