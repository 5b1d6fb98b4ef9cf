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

#include "../kernel/kernel.h"

namespace vk {

using namespace telnet;

// ------------------------------------------------------------ decoder

namespace {
// The longest subnegotiation this client understands: option, command and a
// four-byte value (SET-BAUDRATE's answer); for the timed-data option, a run
// with its start and character time.
constexpr std::size_t kMaxSubnegotiation = 6;
constexpr std::size_t kMaxTimedSubnegotiation = 2 + 12 + kMaxTimedRun;

std::size_t SubLimit(const std::vector<std::uint8_t>& sub) {
  return !sub.empty() && sub[0] == kTimed ? kMaxTimedSubnegotiation : kMaxSubnegotiation;
}

void PutBig(std::vector<std::uint8_t>* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(std::uint8_t(value >> (8 * i)));
}

std::uint64_t GetBig(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | in[i];
  return v;
}

// A subnegotiation of `option` with `value`, 0xFF doubled.
void PutSub(std::vector<std::uint8_t>* out, std::uint8_t option, const std::uint8_t* value, std::size_t length) {
  out->insert(out->end(), {kIac, kSb, option});
  for (std::size_t i = 0; i < length; ++i) {
    out->push_back(value[i]);
    if (value[i] == kIac) out->push_back(kIac);
  }
  out->insert(out->end(), {kIac, kSe});
}
}  // namespace

void Rfc2217Decoder::Feed(const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t b = data[i];
    switch (state_) {
      case State::Data:
        if (b == kIac) state_ = State::Iac;
        else if (handler_.data) handler_.data(b);
        break;
      case State::Iac:
        if (b == kIac) {
          if (handler_.data) handler_.data(kIac);
          state_ = State::Data;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          state_ = State::Option;
        } else if (b == kSb) {
          sub_.clear();
          subTooLong_ = false;
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, GA and the other commands carry nothing for a serial line
        }
        break;
      case State::Option:
        if (handler_.negotiation) handler_.negotiation(verb_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) {
          state_ = State::SubIac;
        } else if (sub_.size() < SubLimit(sub_)) {
          sub_.push_back(b);
        } else {
          subTooLong_ = true;
        }
        break;
      case State::SubIac:
        if (b == kSe) {
          EndSubnegotiation();
          state_ = State::Data;
        } else if (b == kIac) {
          if (sub_.size() < SubLimit(sub_)) sub_.push_back(kIac);
          else subTooLong_ = true;
          state_ = State::Sub;
        } else {
          // IAC and anything but SE or IAC inside a subnegotiation: the
          // subnegotiation is broken off and the byte read as a command.
          state_ = State::Iac;
          --i;
        }
        break;
    }
  }
}

void Rfc2217Decoder::EndSubnegotiation() {
  if (subTooLong_ || sub_.size() < 2) return;
  if (sub_[0] == kTimed) {
    if (handler_.timed) handler_.timed(sub_.data() + 1, sub_.size() - 1);
    return;
  }
  if (sub_[0] != kComPort) return;
  std::uint8_t command = sub_[1];
  if (command == kServerOffset + kNotifyModemState && sub_.size() == 3 && handler_.modemState)
    handler_.modemState(sub_[2]);
  // The server's answers to our settings are not needed: it applies them.
}

// ------------------------------------------------------------ encoder

namespace rfc2217 {

std::vector<std::uint8_t> Negotiate(std::uint8_t verb, std::uint8_t option) { return {kIac, verb, option}; }

std::vector<std::uint8_t> Command(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> out = {kIac, kSb, kComPort, command};
  for (std::uint8_t b : value) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

std::vector<std::uint8_t> BaudRate(std::uint32_t rate) {
  return Command(kSetBaudRate,
                 {std::uint8_t(rate >> 24), std::uint8_t(rate >> 16), std::uint8_t(rate >> 8), std::uint8_t(rate)});
}

std::vector<std::uint8_t> EscapeData(const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(length + 1);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
  return out;
}

void TimedData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
               std::int64_t characterTime) {
  std::vector<std::uint8_t> value;
  for (std::size_t done = 0; done < length;) {
    std::size_t n = std::min(kMaxTimedRun, length - done);
    value.clear();
    value.push_back(kTimedData);
    PutBig(&value, std::uint64_t(start + std::int64_t(done) * characterTime), 8);
    PutBig(&value, std::uint64_t(characterTime), 4);
    value.insert(value.end(), data + done, data + done + n);
    PutSub(out, kTimed, value.data(), value.size());
    done += n;
  }
}

void TimedAt(std::vector<std::uint8_t>* out, std::int64_t at) {
  std::vector<std::uint8_t> value = {kTimedAt};
  PutBig(&value, std::uint64_t(at), 8);
  PutSub(out, kTimed, value.data(), value.size());
}

std::vector<std::uint8_t> SameClock(const std::string& bootId) {
  std::vector<std::uint8_t> value = {kSameClock};
  value.insert(value.end(), bootId.begin(), bootId.end());
  std::vector<std::uint8_t> out;
  PutSub(&out, kTimed, value.data(), value.size());
  return out;
}

bool ParseTimedData(const std::uint8_t* sub, std::size_t length, TimedRun* run) {
  if (length < 13 || sub[0] != kTimedData) return false;
  run->start = std::int64_t(GetBig(sub + 1, 8));
  run->characterTime = std::int64_t(GetBig(sub + 9, 4));
  run->data = sub + 13;
  run->length = length - 13;
  // A character time beyond a second (a rate under 10 bit/s) is not a line's.
  return run->length > 0 && run->length <= kMaxTimedRun && run->characterTime > 0 && run->characterTime <= kSecond;
}

Nanos FarTime(std::int64_t far, Nanos epoch, Nanos wallNow) {
  if (far <= epoch) return 0;
  return std::min(Nanos(far - epoch), wallNow + kMaxTimedLead);  // far > epoch >= 0: no overflow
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
int Connect(const std::string& host, const std::string& port, std::string* error) {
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
}  // namespace

Rfc2217Line::Rfc2217Line(System& system, SerialPort& port)
    : system_(system),
      port_(port),
      decoder_({
          [this](std::uint8_t b) { incoming_.push_back(b); },
          [this](std::uint8_t verb, std::uint8_t option) { OnNegotiation(verb, option); },
          [this](std::uint8_t state) {
            // A notification that says when it happened, once the line runs,
            // takes effect at that time, in order with the timed runs.
            if (watched_ && modemAt_ >= 0) {
              std::weak_ptr<bool> alive = alive_;
              Scheduler& scheduler = system_.kernel().scheduler;
              scheduler.ScheduleAhead(rfc2217::FarTime(modemAt_, epoch_, scheduler.WallNow()), [this, alive, state] {
                if (alive.lock() && connected_) ApplyModemState(state);
              });
              modemAt_ = -1;
              return;
            }
            modemState_ = state;
            haveModemState_ = true;
            modemChanged_ = true;
          },
          [this](const std::uint8_t* sub, std::size_t length) { OnTimed(sub, length); },
      }),
      epoch_(system.kernel().scheduler.WallEpoch()) {}

Rfc2217Line::~Rfc2217Line() {
  *alive_ = false;
  if (watched_) system_.kernel().scheduler.UnwatchFd(fd_);
  port_.Attach(nullptr);
  port_.onRateChange = nullptr;
  if (fd_ >= 0) close(fd_);
}

void Rfc2217Line::OnNegotiation(std::uint8_t verb, std::uint8_t option) {
  // The client asked for binary both ways and for the COM port option; the
  // server's agreement needs no answer. Anything else is declined once.
  if (option == kTimed && timedOffered_) {
    if (verb == kDo) timedDo_ = true;
    else if (verb == kWill) timedWill_ = true;
    else timed_ = timedDo_ = timedWill_ = false;  // refused, or taken back
    return;
  }
  if (verb == kDo) {
    if (option == kComPort) comPortAccepted_ = true;
    else if (option != kBinary) Write(rfc2217::Negotiate(kWont, option));
  } else if (verb == kWill) {
    if (option != kBinary) Write(rfc2217::Negotiate(kDont, option));
  } else if (verb == kDont && option == kComPort) {
    comPortRefused_ = true;
  }
}

// The server's timed-data messages. Its boot id, once it agreed both ways:
// the same one is confirmed and from then on both ends send timed data;
// another machine's is refused. A timed run is received with its times
// only once the ends agreed (otherwise as plain data).
void Rfc2217Line::OnTimed(const std::uint8_t* sub, std::size_t length) {
  if (length == 0) return;
  if (sub[0] == kSameClock) {
    if (!timedOffered_ || !timedDo_ || !timedWill_ || timed_) return;
    if (std::string(sub + 1, sub + length) == bootId_) {
      Write(rfc2217::SameClock(bootId_));
      timed_ = true;
    } else {
      timedDo_ = timedWill_ = false;
      std::vector<std::uint8_t> no = rfc2217::Negotiate(kWont, kTimed);
      no.insert(no.end(), {kIac, kDont, kTimed});
      Write(no);
    }
    return;
  }
  if (sub[0] == kTimedAt) {
    if (timed_ && length == 9) modemAt_ = std::int64_t(GetBig(sub + 1, 8));
    return;
  }
  rfc2217::TimedRun run;
  if (!rfc2217::ParseTimedData(sub, length, &run)) return;
  if (!timed_ || !watched_) {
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
  port_.SendTimed(run.data, run.length, rfc2217::FarTime(run.start, epoch_, system_.kernel().scheduler.WallNow()),
                  run.characterTime);
}

void Rfc2217Line::ApplyModemState(std::uint8_t s) {
  bool dsr = (s & kDsr) != 0;
  bool changed = dsr != dsr_;
  dsr_ = dsr;
  port_.SetModemLines(s & kCts, s & kDsr, s & kRi, s & kDcd);
  if (changed) StatusChanged();
}

bool Rfc2217Line::Open(const std::string& device, std::string* error) {
  std::string host, service;
  if (!rfc2217::ParseAddress(device, &host, &service)) {
    *error = device + ": not of the form rfc2217://HOST:PORT";
    return false;
  }
  fd_ = Connect(host, service, error);
  if (fd_ < 0) {
    *error = device + ": " + *error;
    return false;
  }
  std::vector<std::uint8_t> hello;
  for (auto part : {rfc2217::Negotiate(kWill, kBinary), rfc2217::Negotiate(kDo, kBinary)})
    hello.insert(hello.end(), part.begin(), part.end());
  // Timed data is asked for before the COM port option: a server answers
  // in order, so its answer (if it gives one) is in by the COM port's.
  bootId_ = rfc2217::BootId();
  if (!bootId_.empty()) {
    timedOffered_ = true;
    for (auto part : {rfc2217::Negotiate(kWill, kTimed), rfc2217::Negotiate(kDo, kTimed)})
      hello.insert(hello.end(), part.begin(), part.end());
  }
  auto comPort = rfc2217::Negotiate(kWill, kComPort);
  hello.insert(hello.end(), comPort.begin(), comPort.end());
  Write(hello);
  if (!Pump(kNegotiationTimeoutMs, [this] { return comPortAccepted_ || comPortRefused_; }) || !comPortAccepted_) {
    *error = device + ": the server does not take the COM port control option";
    return false;
  }
  // The port's settings as they stand: 8 data bits, no parity, one stop bit,
  // no flow control; CTS and DSR changes reported.
  rate_ = port_.PortRate();
  dtr_ = port_.Dtr();
  rts_ = port_.Rts();
  std::vector<std::uint8_t> setup;
  for (auto part : {rfc2217::BaudRate(rate_), rfc2217::Command(kSetDataSize, {8}), rfc2217::Command(kSetParity, {1}),
                    rfc2217::Command(kSetStopSize, {1}), rfc2217::Command(kSetControl, {kNoFlowControl}),
                    rfc2217::Command(kSetLineStateMask, {0}),
                    rfc2217::Command(kSetModemStateMask, {std::uint8_t(kCts | kDsr | kRi | kDcd | 0x0F)}),
                    rfc2217::Command(kSetControl, {dtr_ ? kDtrOn : kDtrOff}),
                    rfc2217::Command(kSetControl, {rts_ ? kRtsOn : kRtsOff})})
    setup.insert(setup.end(), part.begin(), part.end());
  Write(setup);
  // A server that never reports its modem lines leaves them as a
  // pseudo-terminal does: the reader counts as present with a card in.
  bool reported = Pump(kNegotiationTimeoutMs, [this] { return haveModemState_; });
  std::uint8_t lines = reported ? modemState_ : std::uint8_t(kCts | kDsr);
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
  modemLines_ = reported;
  dsr_ = (lines & kDsr) != 0;
  if (!incoming_.empty()) {  // what came with the negotiation, handed over when the system runs
    received_ += incoming_.size();
    system_.Post([this, bytes = std::move(incoming_)] { port_.Send(bytes.data(), bytes.size()); });
    incoming_.clear();
  }
  // From now on the scheduler's own wait reads the connection.
  system_.kernel().scheduler.WatchFd(fd_, [this] { OnReadable(); });
  watched_ = true;
  return true;
}

void Rfc2217Line::Write(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  const std::vector<std::uint8_t>* out = &bytes;
  if (!gathered_.empty()) {  // what was gathered goes first, in the same segment
    gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
    out = &gathered_;
  }
  std::size_t done = 0;
  while (fd_ >= 0 && done < out->size()) {
    ssize_t n = send(fd_, out->data() + done, out->size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the connection is gone; the reader thread reports it
    done += std::size_t(n);
  }
  gathered_.clear();
}

void Rfc2217Line::FlushGathered() { Write({}); }

// A timed run is gathered with those that follow it while the system runs
// ahead, and they all leave in one segment when the loop is about to sleep.
void Rfc2217Line::OnReceiveTimed(const std::uint8_t* bytes, std::size_t length, bool, Nanos start,
                                 Nanos characterTime) {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    rfc2217::TimedData(&gathered_, bytes, length, start + epoch_, characterTime);
  }
  if (flushQueued_) return;
  flushQueued_ = true;
  std::weak_ptr<bool> alive = alive_;
  system_.kernel().scheduler.BeforeWait([this, alive] {
    if (!alive.lock()) return;
    flushQueued_ = false;
    FlushGathered();
  });
}

void Rfc2217Line::WriteCommandNow(const std::vector<std::uint8_t>& command) {
  if (!timed_) {
    Write(command);
    return;
  }
  std::vector<std::uint8_t> out;
  rfc2217::TimedAt(&out, system_.kernel().scheduler.now() + epoch_);
  out.insert(out.end(), command.begin(), command.end());
  Write(out);
}

void Rfc2217Line::OnReceive(std::uint8_t byte, bool) { Write(rfc2217::EscapeData(&byte, 1)); }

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

bool Rfc2217Line::ReadOnce(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeoutMs);
  if (r <= 0) return true;
  std::uint8_t buffer[512];
  ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;  // closed by the server, or broken
  decoder_.Feed(buffer, std::size_t(n));
  return true;
}

bool Rfc2217Line::Pump(int ms, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    if (!ReadOnce(int(left))) return false;
  }
  return true;
}

// The connection is readable: on the scheduler's thread, what arrived goes
// to the port at once, all of it together.
void Rfc2217Line::OnReadable() {
  std::uint8_t buffer[4096];
  ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {  // the server or its device went away
    system_.kernel().scheduler.UnwatchFd(fd_);
    watched_ = false;
    connected_ = false;
    port_.SetModemLines(false, false);
    StatusChanged();
    return;
  }
  decoder_.Feed(buffer, std::size_t(n));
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
