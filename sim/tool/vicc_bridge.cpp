/*
 * Bridges a vicc peer over TCP into the simulated reader as a processor card. ViccConnection
 * frames each message as a two-byte big-endian length followed by the payload, on a non-blocking
 * socket, with one time-out per message. On its first failure it closes the socket and reports
 * once through its failure handler. ViccBridge accepts one connection at a time, asks it for an
 * answer-to-reset, and then inserts a ProcessorCard into slot 0 whose application is that
 * connection. Scheduled callbacks check the shared `alive_` flag and the connection's generation,
 * so they do nothing after the bridge is destroyed or a newer connection has taken the slot.
 */
#include "vicc_bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "loopback.h"

namespace sim {

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every transport failure gives the status word 6F 00 with no data.
ApduResult Failed() {
  ApduResult r;
  r.sw1 = 0x6F;
  r.sw2 = 0x00;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------

ViccConnection::ViccConnection(int fd, vk::Nanos timeout, std::size_t maxMessage)
    : fd_(fd), timeout_(timeout), maxMessage_(std::min<std::size_t>(maxMessage, 0xFFFF)) {
  // If the socket cannot be made non-blocking, the connection closes at once and Alive() is false,
  // which Accept checks.
  if (fd_ >= 0) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) Close();
  }
}

ViccConnection::~ViccConnection() { Close(); }

void ViccConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  rx_.clear();
}

// Only the first failure is reported: after Close, fd_ is -1, so later calls return here without
// calling the handler.
void ViccConnection::Fail(const std::string& reason) {
  if (fd_ < 0) return;
  Close();
  // The handler may let go of this connection's owner and of the handler.
  auto handler = std::move(onFailure_);
  onFailure_ = nullptr;
  if (handler) handler(reason);
}

// The remaining time is rounded up to whole milliseconds, so a wait never ends just short of the
// deadline: 1.5 ms left polls for 2 ms. The wait is capped at 2^30 ms to fit poll's int.
bool ViccConnection::WaitFor(short events, std::int64_t deadline) {
  for (;;) {
    std::int64_t left = deadline - NowNanos();
    int ms = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, 1 << 30));
    pollfd p = {fd_, events, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return true;  // ready, or hung up / in error: the next call tells
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && ms > 0 && NowNanos() < deadline) continue;  // woke early
    return false;
  }
}

bool ViccConnection::SendMessage(const Bytes& payload) {
  if (fd_ < 0) return false;
  // A zero length is what ReadSome treats as malformed, so an empty payload cannot be framed
  // either.
  if (payload.empty() || payload.size() > 0xFFFF) {
    Fail("vicc: message of " + std::to_string(payload.size()) + " bytes cannot be framed");
    return false;
  }
  // Length and payload in one write: split writes meet the peer's delayed
  // acknowledgement.
  Bytes frame(2 + payload.size());
  // The length is big-endian: a 300-byte payload begins 01 2C.
  frame[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  // A single deadline covers the whole frame, however many partial sends it takes.
  std::int64_t deadline = NowNanos() + timeout_;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(POLLOUT, deadline)) continue;
      Fail("vicc: could not send within the time-out");
      return false;
    }
    Fail(std::string("vicc: send failed: ") + std::strerror(n < 0 ? errno : EIO));
    return false;
  }
  return true;
}

// The partial message is kept in rx_ across calls, so kPending loses nothing. For example, with
// rx_ holding 01 2C and 100 bytes, need is 2 + 300 - 102 = 198.
ViccConnection::ReadStatus ViccConnection::ReadSome(Bytes* message) {
  if (fd_ < 0) return ReadStatus::kClosed;
  for (;;) {
    std::size_t need;
    if (rx_.size() < 2) {
      need = 2 - rx_.size();
    } else {
      std::size_t length = static_cast<std::size_t>(rx_[0] << 8 | rx_[1]);
      // The length is checked before any payload is read, and rx_ is left in place so Describe can
      // report it.
      if (length == 0 || length > maxMessage_) return ReadStatus::kMalformed;
      if (rx_.size() == 2 + length) {
        message->assign(rx_.begin() + 2, rx_.end());
        rx_.clear();
        return ReadStatus::kDone;
      }
      need = 2 + length - rx_.size();
    }
    // Only what this message still needs: whatever follows is the next one's.
    std::uint8_t buf[1024];
    ssize_t n = recv(fd_, buf, std::min(need, sizeof buf), 0);
    if (n == 0) return ReadStatus::kClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::kPending;
      return ReadStatus::kError;
    }
    rx_.insert(rx_.end(), buf, buf + n);
  }
}

std::string ViccConnection::Describe(ReadStatus status, int error) const {
  switch (status) {
    case ReadStatus::kClosed:
      return rx_.empty() ? "vicc: connection closed" : "vicc: connection closed in the middle of a message";
    case ReadStatus::kMalformed:
      return "vicc: malformed message (length " + std::to_string(rx_.size() >= 2 ? (rx_[0] << 8 | rx_[1]) : 0) + ")";
    case ReadStatus::kError: return std::string("vicc: receive failed: ") + std::strerror(error);
    case ReadStatus::kPending: return "vicc: no answer within the time-out";
    case ReadStatus::kDone: break;
  }
  return "vicc: unexpected state";
}

// One deadline covers the whole message, however many wakes it arrives in.
std::optional<Bytes> ViccConnection::ReceiveMessage() {
  std::int64_t deadline = NowNanos() + timeout_;
  for (;;) {
    Bytes message;
    ReadStatus status = ReadSome(&message);
    if (status == ReadStatus::kDone) return message;
    // A connection that had already failed returns here without a second report.
    if (fd_ < 0) return std::nullopt;
    if (status == ReadStatus::kPending && WaitFor(POLLIN, deadline)) continue;
    // Describe runs before Fail closes the socket and clears rx_, so it still sees the partial
    // message. errno is meaningful only for kError, where recv set it.
    Fail(Describe(status, errno));
    return std::nullopt;
  }
}

// The last two bytes of the answer are SW1 and SW2. For example, an answer of 90 00 gives empty
// data and status 90 00.
ApduResult ViccConnection::Execute(const Bytes& apdu) {
  if (!SendMessage(apdu)) return Failed();
  std::optional<Bytes> response = ReceiveMessage();
  if (!response) return Failed();
  if (response->size() < 2) {
    Fail("vicc: answer without a status word");
    return Failed();
  }
  ApduResult r;
  r.data.assign(response->begin(), response->end() - 2);
  r.sw1 = (*response)[response->size() - 2];
  r.sw2 = response->back();
  return r;
}

// The send result is not checked here; a failed send has already been reported through the failure
// handler.
void ViccConnection::PowerOn(bool warm) { SendMessage({warm ? kViccReset : kViccPowerOn}); }

void ViccConnection::PowerOff() { SendMessage({kViccPowerOff}); }

// ---------------------------------------------------------------------------

ViccBridge::ViccBridge(Reader& reader, vk::EventQueue& clock, ViccBridgeConfig config)
    : reader_(reader), clock_(clock), config_(config) {}

// Setting the flag to false turns pending clock callbacks into no-ops. Clearing the handler first
// means the closing connection can no longer reach Remove on this bridge.
ViccBridge::~ViccBridge() {
  *alive_ = false;
  if (connection_) {
    connection_->SetFailureHandler(nullptr);
    connection_->Close();
  }
  if (listen_ >= 0) close(listen_);
}

void ViccBridge::Log(const std::string& line) const {
  if (!config_.log) return;
  std::fprintf(config_.log, "%s\n", line.c_str());
  std::fflush(config_.log);
}

bool ViccBridge::Listen(std::uint16_t port) {
  listen_ = ListenLoopback(port, &port_);
  return listen_ >= 0;
}

// The connection is polled only while its socket is open.
std::vector<pollfd> ViccBridge::PollFds() const {
  std::vector<pollfd> fds;
  if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
  if (connection_ && connection_->Alive()) fds.push_back({connection_->Fd(), POLLIN, 0});
  return fds;
}

void ViccBridge::OnPoll(const pollfd* fds, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == listen_) Accept();
    else if (connection_ && fds[i].fd == connection_->Fd()) OnConnectionReadable();
  }
}

// Keeps accepting until accept4 fails, which takes every connection waiting at this wake.
void ViccBridge::Accept() {
  for (;;) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more waiting (or a connection that died on the way)
    // Only one vicc at a time, in any state other than idle, including while a card is being
    // removed.
    if (state_ != State::kIdle) {
      close(fd);
      Log("vicc: connection refused: a vicc is already connected");
      continue;
    }
    int one = 1;
    // Turns off Nagle's algorithm so that small frames go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<ViccConnection>(fd, config_.timeout, config_.maxMessage);
    if (!connection->Alive()) continue;
    // The generation ties the time-out below to this connection. If connection 3 is dropped and
    // connection 4 accepted before 3's time-out fires, the callback sees generation 4 and does
    // nothing.
    std::uint64_t generation = ++generation_;
    connection_ = connection;
    state_ = State::kAwaitingAtr;
    connection_->SetFailureHandler([this](const std::string& reason) { Remove(reason); });
    // The loop ends here; connections still waiting keep the listening socket readable and are
    // accepted at a later poll.
    if (!connection->SendMessage({kViccGetAtr})) return;  // failed: Remove dropped it
    // A vicc that never answers the ATR request must not hold the slot.
    std::weak_ptr<bool> alive = alive_;
    clock_.Schedule(clock_.Now() + config_.timeout, [this, alive, generation] {
      auto a = alive.lock();
      if (a && *a && generation == generation_ && state_ == State::kAwaitingAtr)
        Drop("vicc: no answer-to-reset within the time-out");
    });
  }
}

void ViccBridge::OnConnectionReadable() {
  std::shared_ptr<ViccConnection> connection = connection_;  // a failure below lets go of connection_
  // While awaiting the ATR, the answer may arrive in pieces across several wakes.
  if (state_ == State::kAwaitingAtr) {
    Bytes atr;
    ViccConnection::ReadStatus status = connection->ReadSome(&atr);
    if (status == ViccConnection::ReadStatus::kPending) return;
    if (status != ViccConnection::ReadStatus::kDone) {
      connection->Fail(status == ViccConnection::ReadStatus::kClosed
                           ? "vicc: connection closed before the answer-to-reset"
                           : "vicc: malformed answer to the ATR request");
      return;
    }
    // An ATR outside the kViccMinAtr to kViccMaxAtr range ends the connection through Fail, which
    // leads to Remove and then Drop.
    if (atr.size() < kViccMinAtr || atr.size() > kViccMaxAtr) {
      connection->Fail("vicc: answer-to-reset refused: " + std::to_string(atr.size()) + " bytes");
      return;
    }
    ProcessorCardConfig c;
    c.rawAtr = atr;
    // The card's application is the connection itself.
    c.application = connection;
    card_ = std::make_shared<ProcessorCard>(c);
    state_ = State::kInserted;
    reader_.InsertCard(card_, 0, clock_.Now());
    Log("vicc: connected, card inserted, ATR " + Hex(atr));
    return;
  }
  // Between card calls vicc has nothing to say: anything but nothing ends it.
  std::uint8_t b;
  // MSG_PEEK leaves the byte unread; the connection ends either way.
  ssize_t n = recv(connection->Fd(), &b, 1, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 0) connection->Fail("vicc: connection closed");
  else if (n > 0) connection->Fail("vicc: message nobody asked for");
  else connection->Fail(std::string("vicc: connection error: ") + std::strerror(errno));
}

// Tears down at once, without touching the reader, in any state where no card has been inserted.
// The handler is cleared before Close so that closing cannot re-enter Remove.
void ViccBridge::Drop(const std::string& reason) {
  Log(reason);
  if (connection_) {
    connection_->SetFailureHandler(nullptr);
    connection_->Close();
  }
  connection_.reset();
  card_.reset();
  state_ = State::kIdle;
}

void ViccBridge::Remove(const std::string& reason) {
  if (state_ != State::kInserted) {
    Drop(reason);
    return;
  }
  // A failure inside a card call: the card must outlive the call, so the
  // reader lets it go from the clock, not from here.
  Log(reason + "; card removed");
  // Until the callback below runs, Accept refuses new connections because the state is not idle.
  state_ = State::kRemoving;
  std::weak_ptr<bool> alive = alive_;
  std::uint64_t generation = generation_;
  clock_.Schedule(clock_.Now(), [this, alive, generation] {
    auto a = alive.lock();
    // Does nothing if the bridge is gone, a newer connection holds the slot, or the state has
    // moved on since.
    if (!a || !*a || generation != generation_ || state_ != State::kRemoving) return;
    // Removes the card only if slot 0 still holds this bridge's card.
    if (reader_.CardIn(0) == card_) reader_.RemoveCard(0, clock_.Now());
    connection_.reset();
    card_.reset();
    state_ = State::kIdle;
  });
}

}  // namespace sim
