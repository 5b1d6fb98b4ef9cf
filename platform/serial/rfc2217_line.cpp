#include "vk/rfc2217_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vk {

using namespace telnet;

// ------------------------------------------------------------ times and clocks

namespace rfc2217 {

Nanos FarTime(std::int64_t far, Nanos epoch, Nanos reach) {
  if (far <= epoch) return 0;
  return std::min(Nanos(far - epoch), reach + kMaxTimedLead);  // far > epoch >= 0: no overflow
}

Nanos AgreedCharacterTime(std::int64_t far, std::uint32_t bitsPerSecond) {
  if (bitsPerSecond == 0) return far > 0 ? far : 0;
  if (far >= CharacterTime(bitsPerSecond, 7) && far <= CharacterTime(bitsPerSecond, 12)) return far;
  return CharacterTime(bitsPerSecond);
}

std::string BootId() {
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[64];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  std::string id(buffer, n > 0 ? std::size_t(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.size() == 36 ? id : "";
}

}  // namespace rfc2217

// ------------------------------------------------------------ the line

namespace {
constexpr int kConnectTimeoutMs = 5000;
constexpr int kNegotiationTimeoutMs = 2000;

// Connects with a bound; the socket is returned blocking, with TCP_NODELAY:
// every character the port sends is one small segment, and waiting for the
// peer's acknowledgement would stretch a reply by its delayed-ACK time.
int ConnectSocket(const std::string& host, const std::string& port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); e != 0) {
    *error = host + ": " + gai_strerror(e);
    return -1;
  }
  int fd = -1;
  *error = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      r = poll(&p, 1, kConnectTimeoutMs) == 1 ? 0 : -1;
      if (r == 0) {
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError) {
          errno = soError;
          r = -1;
        }
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (r == 0) break;
    *error = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval sendTimeout{2, 0};  // a server that stops reading does not hold the system's thread for long
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  return fd;
}

// A TCP connection read by the system's loop, on the steady clock.
class SocketTransport : public rfc2217::Transport {
 public:
  explicit SocketTransport(PortHost& host) : host_(host) {}
  ~SocketTransport() override {
    if (watched_) host_.UnwatchFd(fd_);
    if (fd_ >= 0) close(fd_);
  }

  bool Open(const std::string& device, std::string* error) override {
    std::string host, service;
    if (!rfc2217::ParseAddress(device, &host, &service)) {
      *error = "not of the form rfc2217://HOST:PORT";
      return false;
    }
    fd_ = ConnectSocket(host, service, error);
    return fd_ >= 0;
  }

  void Send(const std::uint8_t* bytes, std::size_t length) override {
    std::size_t done = 0;
    while (fd_ >= 0 && done < length) {
      ssize_t n = send(fd_, bytes + done, length - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the connection is gone; the reading side reports it
      done += std::size_t(n);
    }
  }

  bool Pump(Nanos limit, const std::function<bool()>& done, const Receiver& receive) override {
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit);
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      if (!ReadOnce(int(left), receive)) return false;
    }
    return true;
  }

  void Watch(Receiver receive) override {
    receive_ = std::move(receive);
    host_.WatchFd(fd_, [this] { OnReadable(); });
    watched_ = true;
  }

  void Unwatch() override {
    if (watched_) host_.UnwatchFd(fd_);
    watched_ = false;
  }

  Nanos Now() const override { return host_.WallNow(); }
  std::int64_t Epoch() const override { return host_.WallEpoch(); }
  std::string ClockId() const override { return rfc2217::BootId(); }
  void BeforeWait(std::function<void()> fn) override { host_.BeforeWait(std::move(fn)); }

 private:
  // One read of at most `timeoutMs`; false when the connection closed.
  bool ReadOnce(int timeoutMs, const Receiver& receive) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0) return true;
    std::uint8_t buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;  // closed by the server, or broken
    receive(buffer, std::size_t(n));
    return true;
  }

  // The connection is readable: on the scheduler's thread.
  void OnReadable() {
    std::uint8_t buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {  // the server or its device went away
      Unwatch();
      receive_(nullptr, 0);
      return;
    }
    receive_(buffer, std::size_t(n));
  }

  PortHost& host_;
  int fd_ = -1;
  bool watched_ = false;
  Receiver receive_;
};
}  // namespace

std::unique_ptr<rfc2217::Transport> rfc2217::MakeSocketTransport(PortHost& host) {
  return std::make_unique<SocketTransport>(host);
}

Rfc2217Line::Rfc2217Line(System& system, SerialPort& port, std::unique_ptr<rfc2217::Transport> transport)
    : system_(system),
      host_(system.Host()),
      port_(port),
      transport_(transport ? std::move(transport) : rfc2217::MakeSocketTransport(system.Host())),
      client_({
                  [this](const std::vector<std::uint8_t>& answer) { Write(answer); },
                  [this](std::uint8_t b) { incoming_.push_back(b); },
                  [this](std::uint8_t state, std::int64_t at) { OnModemState(state, at); },
                  [this](const rfc2217::TimedRun& run) { OnTimedRun(run); },
              },
              transport_->ClockId()),
      rate_(port.PortRate()),
      epoch_(transport_->Epoch()) {
  dtr_ = port.Dtr();
  rts_ = port.Rts();
}

Rfc2217Line::~Rfc2217Line() {
  *alive_ = false;
  if (watched_) transport_->Unwatch();
  port_.Attach(nullptr);
  port_.onRateChange = nullptr;
}

// A notification that says when it happened, once the line runs, takes
// effect at that time, in order with the timed runs.
void Rfc2217Line::OnModemState(std::uint8_t state, std::int64_t at) {
  if (watched_ && at >= 0) {
    std::weak_ptr<bool> alive = alive_;
    host_.ScheduleAhead(rfc2217::FarTime(at, epoch_, Reach()), [this, alive, state] {
      if (alive.lock() && connected_) ApplyModemState(state);
    });
    return;
  }
  modemState_ = state;
  haveModemState_ = true;
  modemChanged_ = true;
}

Nanos Rfc2217Line::Reach() const { return std::max(transport_->Now(), port_.SentEnd()); }

// A timed run is received with its times once the line runs; while it
// opens, as plain data.
void Rfc2217Line::OnTimedRun(const rfc2217::TimedRun& run) {
  if (!watched_) {
    incoming_.insert(incoming_.end(), run.data, run.data + run.length);
    return;
  }
  // What came before it, untimed, is received first.
  if (!incoming_.empty()) {
    received_ += incoming_.size();
    port_.Send(incoming_.data(), incoming_.size());
    incoming_.clear();
  }
  received_ += run.length;
  port_.SendTimed(run.data, run.length, rfc2217::FarTime(run.start, epoch_, Reach()),
                  rfc2217::AgreedCharacterTime(run.characterTime, port_.Rate()));
}

void Rfc2217Line::ApplyModemState(std::uint8_t s) {
  bool dsr = (s & kDsr) != 0;
  bool changed = dsr != dsr_;
  dsr_ = dsr;
  port_.SetModemLines(s & kCts, s & kDsr, s & kRi, s & kDcd);
  if (changed) StatusChanged();
}

bool Rfc2217Line::Open(const std::string& device, std::string* error) {
  if (!Connect(device, error)) return false;
  Attach();
  return true;
}

bool Rfc2217Line::Connect(const std::string& device, std::string* error) {
  if (!transport_->Open(device, error)) {
    *error = device + ": " + *error;
    return false;
  }
  Write(client_.Hello());
  if (!Pump(kNegotiationTimeoutMs, [this] { return client_.ComPortAccepted() || client_.ComPortRefused(); }) ||
      !client_.ComPortAccepted()) {
    *error = device + ": the server does not take the COM port control option";
    return false;
  }
  // The port's settings as they stand.
  Write(rfc2217::PortSettings(rate_, dtr_, rts_));
  // A server that never reports its modem lines leaves them as a
  // pseudo-terminal does: the reader counts as present with a card in.
  reported_ = Pump(kNegotiationTimeoutMs, [this] { return haveModemState_; });
  return true;
}

void Rfc2217Line::Attach() {
  std::uint8_t lines = reported_ ? modemState_ : std::uint8_t(kCts | kDsr);
  modemChanged_ = false;
  port_.Attach(this);
  port_.onRateChange = [this](std::uint32_t rate) {
    if (rate == rate_) return;
    rate_ = rate;
    Write(rfc2217::BaudRate(rate));
    port_.SetRate(rate);  // the server's port runs at the rate it was given
  };
  port_.SetRate(rate_);
  port_.SetModemLines(lines & kCts, lines & kDsr, lines & kRi, lines & kDcd);
  connected_ = true;
  modemLines_ = reported_;
  dsr_ = (lines & kDsr) != 0;
  if (!incoming_.empty()) {  // what came with the negotiation, handed over when the system runs
    received_ += incoming_.size();
    system_.Post([this, bytes = std::move(incoming_)] { port_.Send(bytes.data(), bytes.size()); });
    incoming_.clear();
  }
  // From now on the scheduler's own wait reads the connection.
  transport_->Watch([this](const std::uint8_t* bytes, std::size_t length) { OnArrived(bytes, length); });
  watched_ = true;
}

void Rfc2217Line::Write(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  runs_.Finish(&gathered_);
  const std::vector<std::uint8_t>* out = &bytes;
  if (!gathered_.empty()) {  // what was gathered goes first, in the same segment
    gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
    out = &gathered_;
  }
  transport_->Send(out->data(), out->size());
  gathered_.clear();
}

void Rfc2217Line::FlushGathered() { Write({}); }

// A timed run is gathered with those that follow it while the system runs
// ahead, and they all leave in one segment when the loop is about to sleep;
// a frame written a character at a time goes as one message.
void Rfc2217Line::OnReceiveTimed(const std::uint8_t* bytes, std::size_t length, bool, Nanos start,
                                 Nanos characterTime) {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    runs_.Add(&gathered_, bytes, length, start + epoch_, characterTime, client_.SpacedRuns());
  }
  if (flushQueued_) return;
  flushQueued_ = true;
  std::weak_ptr<bool> alive = alive_;
  transport_->BeforeWait([this, alive] {
    if (!alive.lock()) return;
    flushQueued_ = false;
    FlushGathered();
  });
}

void Rfc2217Line::WriteCommandNow(const std::vector<std::uint8_t>& command) {
  if (!client_.Timed()) {
    Write(command);
    return;
  }
  std::vector<std::uint8_t> out;
  rfc2217::TimedAt(&out, host_.Now() + epoch_);
  out.insert(out.end(), command.begin(), command.end());
  Write(out);
}

// A character at a time (virtual time): escaped straight into the gathering
// buffer, which keeps its room, rather than into a vector of its own.
void Rfc2217Line::OnReceive(std::uint8_t byte, bool) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  runs_.Finish(&gathered_);
  gathered_.push_back(byte);
  if (byte == kIac) gathered_.push_back(byte);
  transport_->Send(gathered_.data(), gathered_.size());
  gathered_.clear();
}

// A run of characters goes out in one segment.
void Rfc2217Line::OnReceiveRun(const std::uint8_t* bytes, std::size_t length, bool) {
  Write(rfc2217::EscapeData(bytes, length));
}

void Rfc2217Line::OnHostLines(bool dtr, bool rts) {
  bool dtrChanged = dtr != dtr_, rtsChanged = rts != rts_;
  dtr_ = dtr;
  rts_ = rts;
  if (dtrChanged) WriteCommandNow(rfc2217::Command(kSetControl, {dtr ? kDtrOn : kDtrOff}));
  if (rtsChanged) WriteCommandNow(rfc2217::Command(kSetControl, {rts ? kRtsOn : kRtsOff}));
}

void Rfc2217Line::OnHostBreak(bool on) { WriteCommandNow(rfc2217::Command(kSetControl, {on ? kBreakOn : kBreakOff})); }

bool Rfc2217Line::Pump(int ms, const std::function<bool()>& done) {
  return transport_->Pump(Nanos(ms) * kMillisecond, done,
                          [this](const std::uint8_t* bytes, std::size_t length) { client_.Feed(bytes, length); });
}

// What arrived, on the scheduler's thread, goes to the port at once, all of
// it together.
void Rfc2217Line::OnArrived(const std::uint8_t* buffer, std::size_t n) {
  if (n == 0) {  // the server or its device went away
    transport_->Unwatch();
    watched_ = false;
    connected_ = false;
    port_.SetModemLines(false, false);
    StatusChanged();
    return;
  }
  client_.Feed(buffer, n);
  if (!incoming_.empty()) {
    received_ += incoming_.size();
    port_.Send(incoming_.data(), incoming_.size());
    incoming_.clear();
  }
  if (modemChanged_) {
    modemChanged_ = false;
    ApplyModemState(modemState_);
  }
}

}  // namespace vk
