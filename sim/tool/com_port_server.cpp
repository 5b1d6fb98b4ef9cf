#include "com_port_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "loopback.h"
#include "missampled.h"

namespace sim {

namespace {
// Telnet (RFC 854) and its COM port control option (RFC 2217).
constexpr std::uint8_t IAC = 0xFF, DONT = 0xFE, DO = 0xFD, WONT = 0xFC, WILL = 0xFB, SB = 0xFA, SE = 0xF0;
constexpr std::uint8_t TRANSMIT_BINARY = 0x00, COM_PORT_OPTION = 0x2C;
// The private timed-data option (a number no standard assigns) and its
// subnegotiation commands: the sender's boot id; a run of characters with
// the start of the first (CLOCK_MONOTONIC ns, 8 bytes big-endian) and the
// character time (ns, 4 bytes); the time the next command or notification
// takes effect (8 bytes).
constexpr std::uint8_t TIMED_OPTION = 224;
// A host may also send a run whose characters have pauses between them
// (start, character time, then the spacing from one start to the next, 4
// bytes), once the simulator offered it.
enum : std::uint8_t { TIMED_SAME_CLOCK = 1, TIMED_DATA = 2, TIMED_AT = 3, TIMED_SPACED = 4, TIMED_SPACED_OFFER = 5 };
constexpr std::size_t kMaxTimedRun = 1024;
enum : std::uint8_t {
  SET_BAUDRATE = 1,
  SET_DATASIZE = 2,
  SET_PARITY = 3,
  SET_STOPSIZE = 4,
  SET_CONTROL = 5,
  NOTIFY_MODEMSTATE = 7,
  SET_LINESTATE_MASK = 10,
  SET_MODEMSTATE_MASK = 11,
  PURGE_DATA = 12,
};
constexpr std::uint8_t kToClient = 100;  // a server's command code is the client's plus 100
// The largest value of a COM port command (SET-BAUDRATE's four bytes); a
// longer subnegotiation is read to its end and ignored.
constexpr std::size_t kMaxValue = 4;
constexpr std::size_t kMaxTimedSub = 2 + 16 + kMaxTimedRun;

std::size_t SubLimit(const std::vector<std::uint8_t>& sub) {
  return !sub.empty() && sub[0] == TIMED_OPTION ? kMaxTimedSub : 2 + kMaxValue;
}

std::uint64_t Big(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | in[i];
  return v;
}

void PutBig(std::vector<std::uint8_t>* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// IAC SB option value IAC SE, 0xFF doubled in the value.
void PutSub(std::vector<std::uint8_t>* out, std::uint8_t option, const std::vector<std::uint8_t>& value) {
  out->insert(out->end(), {IAC, SB, option});
  for (std::uint8_t b : value) {
    out->push_back(b);
    if (b == IAC) out->push_back(IAC);
  }
  out->insert(out->end(), {IAC, SE});
}

std::string ReadBootId() {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  if (!f) return "";
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string id(buf, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.size() == 36 ? id : "";
}

}  // namespace

// ------------------------------------------------------------ parser

void ComPortParser::Reset() {
  mode_ = Mode::kData;
  sub_.clear();
  overflow_ = false;
}

void ComPortParser::Feed(const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = data[i];
    switch (mode_) {
      case Mode::kData:
        if (b == IAC) mode_ = Mode::kCommand;
        else events_.Data(b);
        break;
      case Mode::kCommand:
        mode_ = Mode::kData;
        if (b == IAC) events_.Data(IAC);
        else if (b >= WILL && b <= DONT) {
          verb_ = b;
          mode_ = Mode::kOption;
        } else if (b == SB) {
          sub_.clear();
          overflow_ = false;
          mode_ = Mode::kSub;
        }
        break;
      case Mode::kOption:
        events_.Negotiation(verb_, b);
        mode_ = Mode::kData;
        break;
      case Mode::kSub: {
        if (b == IAC) {
          mode_ = Mode::kSubCommand;
          break;
        }
        if (sub_.empty()) {  // the option, which sets the limit
          sub_.push_back(b);
          break;
        }
        // The value up to the next IAC is taken in one piece: a timed run
        // is mostly value.
        const auto* iac = static_cast<const std::uint8_t*>(std::memchr(data + i, IAC, length - i));
        const std::size_t end = iac ? static_cast<std::size_t>(iac - data) : length;
        const std::size_t limit = SubLimit(sub_);
        const std::size_t take = std::min(limit - std::min(limit, sub_.size()), end - i);
        sub_.insert(sub_.end(), data + i, data + i + take);
        if (take < end - i) overflow_ = true;
        i = end - 1;
        break;
      }
      case Mode::kSubCommand:
        if (b == IAC) {
          if (sub_.size() < SubLimit(sub_)) sub_.push_back(IAC);
          else overflow_ = true;
          mode_ = Mode::kSub;
        } else {
          // SE ends the subnegotiation; any other command breaks it off.
          if (b == SE && !overflow_ && sub_.size() >= 2 && sub_[0] == COM_PORT_OPTION)
            events_.Command(sub_[1], std::vector<std::uint8_t>(sub_.begin() + 2, sub_.end()));
          if (b == SE && !overflow_ && sub_.size() >= 2 && sub_[0] == TIMED_OPTION)
            events_.Timed(sub_.data() + 1, sub_.size() - 1);
          mode_ = Mode::kData;
          if (b != SE) {
            mode_ = Mode::kCommand;
            --i;
          }
        }
        break;
    }
  }
}

// ------------------------------------------------------------ server

ComPortServer::ComPortServer(RealTimeClock& clock) : clock_(clock), parser_(*this), bootId_(ReadBootId()) {}

ComPortServer::~ComPortServer() {
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

bool ComPortServer::Listen(std::uint16_t port) {
  listen_ = ListenLoopback(port, &port_);
  return listen_ >= 0;
}

void ComPortServer::OnAcceptable() {
  int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (client_ >= 0) {
    std::fprintf(stderr, "vx7-readersim: a second host connected while one is on the line: turned away\n");
    close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_ = fd;
  parser_.Reset();
  comPort_ = false;
  modemMask_ = 0xFF;
  timedWill_ = timedDo_ = clockOffered_ = timed_ = false;
  commandAt_ = -1;
}

void ComPortServer::Disconnect() {
  if (client_ < 0) return;
  close(client_);
  client_ = -1;
  held_.clear();
  fifo_.clear();
  if (flush_) clock_.Cancel(flush_);
  flush_ = 0;
  gathered_.clear();
  timed_ = false;
  wireEnd_ = 0;
  comPort_ = false;
  hostRate_ = 0;
  DropUnsent();
  HostLines(false, false);  // a closed port lowers DTR and RTS
}

void ComPortServer::OnReadable() {
  if (client_ < 0) return;
  // One read a wake: the loop's poll tells when more is there, and a full
  // buffer is read again at once.
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    if (n > 0) {
      parser_.Feed(buf, static_cast<std::size_t>(n));
      HandOverFifo();
      if (client_ < 0 || static_cast<std::size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    Disconnect();
    return;
  }
}

// Everything for the host leaves here. While the simulator's clock leads
// the wall clock (see RealTimeClock::SetLookAhead) it is held, behind what is
// held already, until the wall clock reaches the time it was written at.
void ComPortServer::Write(const std::vector<std::uint8_t>& bytes) {
  if (client_ < 0 || bytes.empty()) return;
  if (timed_) {  // what is written carries its time: it leaves before the loop sleeps
    gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
    return;
  }
  if (held_.empty() && !clock_.Ahead()) {
    WriteNow(bytes.data(), bytes.size());
    return;
  }
  vk::Nanos due = clock_.Now();
  if (!held_.empty() && held_.back().first == due) {
    held_.back().second.insert(held_.back().second.end(), bytes.begin(), bytes.end());
    return;
  }
  held_.emplace_back(due, bytes);
  if (held_.size() == 1) flush_ = clock_.ScheduleWall(due, [this] { FlushHeld(); });
}

// What is due leaves in one segment; the rest waits for its own time.
void ComPortServer::FlushHeld() {
  flush_ = 0;
  vk::Nanos wall = clock_.WallNow();
  std::vector<std::uint8_t> out;
  while (!held_.empty() && held_.front().first <= wall) {
    out.insert(out.end(), held_.front().second.begin(), held_.front().second.end());
    held_.pop_front();
  }
  if (!held_.empty()) flush_ = clock_.ScheduleWall(held_.front().first, [this] { FlushHeld(); });
  if (!out.empty()) WriteNow(out.data(), out.size());
}

void ComPortServer::Flush() {
  if (gathered_.empty()) return;
  // The two buffers change places: both keep their room for the next wake.
  flushing_.clear();
  flushing_.swap(gathered_);
  WriteNow(flushing_.data(), flushing_.size());
}

void ComPortServer::WriteNow(const std::uint8_t* bytes, std::size_t length) {
  std::size_t done = 0;
  while (client_ >= 0 && done < length) {
    ssize_t n = send(client_, bytes + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A host that stops reading for a second is taken as gone.
      pollfd p{client_, POLLOUT, 0};
      if (poll(&p, 1, 1000) != 1) Disconnect();
    } else if (!(n < 0 && errno == EINTR)) {
      Disconnect();
    }
  }
}

void ComPortServer::Data(std::uint8_t byte) {
  HandOverFifo();
  Receive(byte);
}

// The host's timed characters gathered so far go to the reader when the last
// of them has ended; whatever the host sent after them (a command, a time,
// plain data) is taken after them.
void ComPortServer::HandOverFifo() {
  if (fifo_.empty()) return;
  clock_.Schedule(fifoEnd_, [this, group = std::move(fifo_), garbled = fifoGarbled_] {
    if (listener_) listener_->OnReceiveRun(group.data(), group.size(), garbled);
  });
  fifo_.clear();
  fifo_.reserve(kFifo);  // the next group's room at once, not as it grows
}

// A character sent at another rate than the reader's UART is garbage to it.
void ComPortServer::Receive(std::uint8_t byte) {
  bool garbled = hostRate_ != 0 && hostRate_ != rate_;
  if (listener_) listener_->OnReceive(garbled ? Missampled(byte, hostRate_, rate_) : byte, garbled);
}

// Both ways agreed: the simulator tells its boot id; the host confirms with
// its own when it is the same machine.
void ComPortServer::OfferClock() {
  if (clockOffered_ || !timedWill_ || !timedDo_) return;
  clockOffered_ = true;
  std::vector<std::uint8_t> value = {TIMED_SAME_CLOCK};
  value.insert(value.end(), bootId_.begin(), bootId_.end());
  std::vector<std::uint8_t> out;
  PutSub(&out, TIMED_OPTION, value);
  PutSub(&out, TIMED_OPTION, {TIMED_SPACED_OFFER});
  Write(out);
}

void ComPortServer::Timed(const std::uint8_t* sub, std::size_t length) {
  if (length == 0) return;
  if (sub[0] != TIMED_DATA && sub[0] != TIMED_SPACED) HandOverFifo();
  switch (sub[0]) {
    case TIMED_SAME_CLOCK:
      if (clockOffered_ && !timed_ && std::string(sub + 1, sub + length) == bootId_) {
        // From now on what is written carries its time; what is held goes first.
        for (auto& [due, bytes] : held_) gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
        held_.clear();
        if (flush_) clock_.Cancel(flush_);
        flush_ = 0;
        timed_ = true;
      }
      return;
    case TIMED_AT:
      if (timed_ && length == 9) {
        commandAt_ = HostTime(Big(sub + 1, 8));
        clock_.Reach(commandAt_);
      }
      return;
    case TIMED_DATA:
      if (length < 14 || length - 13 > kMaxTimedRun) return;
      TimedRun(sub + 13, length - 13, HostTime(Big(sub + 1, 8)), static_cast<vk::Nanos>(Big(sub + 9, 4)), 0);
      return;
    case TIMED_SPACED: {
      if (length < 18 || length - 17 > kMaxTimedRun) return;
      auto ct = static_cast<vk::Nanos>(Big(sub + 9, 4));
      auto spacing = static_cast<vk::Nanos>(Big(sub + 13, 4));
      if (spacing < ct || spacing > vk::kSecond) return;
      TimedRun(sub + 17, length - 17, HostTime(Big(sub + 1, 8)), ct, spacing);
      return;
    }
    default: return;
  }
}

// The host's characters from `start`, each taking `ct`, each starting
// `spacing` after the one before (0: back to back).
void ComPortServer::TimedRun(const std::uint8_t* data, std::size_t length, vk::Nanos start, vk::Nanos ct,
                             vk::Nanos spacing) {
  if (!timed_ || ct <= 0 || ct > vk::kSecond) {  // no time to go by: received now
    HandOverFifo();
    for (std::size_t i = 0; i < length; ++i) Receive(data[i]);
    return;
  }
  if (spacing == 0) spacing = ct;
  // The characters reach the reader as its receive FIFO hands them over: in
  // groups of up to kFifo, each when its last character has ended on the
  // host's line, garbled by the rates as they are now (the host sends in
  // order). One event a group, not one a character. A pause of more than
  // kFifoTimeout characters (the FIFO's time-out) hands over what the FIFO
  // holds before the character after it.
  bool garbled = hostRate_ != 0 && hostRate_ != rate_;
  vk::Nanos at = start;
  for (std::size_t i = 0; i < length; ++i, at += spacing) {
    if (!fifo_.empty() && (garbled != fifoGarbled_ || at < fifoEnd_ || at > fifoEnd_ + kFifoTimeout * ct))
      HandOverFifo();
    fifo_.push_back(garbled ? Missampled(data[i], hostRate_, rate_) : data[i]);
    fifoGarbled_ = garbled;
    fifoEnd_ = at + ct;
    if (fifo_.size() == kFifo) HandOverFifo();
  }
  clock_.Reach(fifoEnd_);
}

// A time the host gave (CLOCK_MONOTONIC ns) on the simulator's clock: never
// before the simulator began, and never more than a minute ahead of now,
// whatever the host claims (what it schedules stays bounded, and no time
// overflows).
vk::Nanos ComPortServer::HostTime(std::uint64_t hostTime) const {
  constexpr vk::Nanos kMaxLead = 60 * vk::kSecond;
  const auto epoch = static_cast<std::uint64_t>(clock_.Epoch());
  if (hostTime <= epoch) return 0;
  return static_cast<vk::Nanos>(std::min(hostTime - epoch, static_cast<std::uint64_t>(clock_.Now() + kMaxLead)));
}

void ComPortServer::Negotiation(std::uint8_t verb, std::uint8_t option) {
  HandOverFifo();
  // Binary both ways and the COM port option are agreed to; anything else
  // is declined. WONT and DONT need no answer.
  bool wanted = option == TRANSMIT_BINARY || option == COM_PORT_OPTION;
  if (option == TIMED_OPTION && !bootId_.empty()) {
    if (verb == WILL || verb == DO) {
      bool& agreed = verb == WILL ? timedWill_ : timedDo_;
      if (!agreed) Write({IAC, static_cast<std::uint8_t>(verb == WILL ? DO : WILL), option});
      agreed = true;
      OfferClock();
    } else {  // refused or taken back: plain from now on
      timedWill_ = timedDo_ = timed_ = false;
      Flush();
    }
    return;
  }
  if (verb == WILL) {
    Write({IAC, static_cast<std::uint8_t>(wanted ? DO : DONT), option});
    if (option == COM_PORT_OPTION && !comPort_) {
      comPort_ = true;
      NotifyModemState(0);  // the host learns the lines as they stand from the start
    }
  } else if (verb == DO) {
    Write({IAC, static_cast<std::uint8_t>(option == TRANSMIT_BINARY ? WILL : WONT), option});
  } else if (verb == WONT && option == COM_PORT_OPTION) {
    comPort_ = false;
  }
}

void ComPortServer::Reply(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> out = {IAC, SB, COM_PORT_OPTION, static_cast<std::uint8_t>(command + kToClient)};
  for (std::uint8_t b : value) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  out.push_back(IAC);
  out.push_back(SE);
  Write(out);
}

void ComPortServer::Command(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  HandOverFifo();
  std::uint8_t v = value.empty() ? 0 : value[0];
  switch (command) {
    case SET_BAUDRATE: {
      if (value.size() != 4) return;
      std::uint32_t rate =
          (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) | value[3];
      if (rate != 0) hostRate_ = rate;
      Reply(command, {static_cast<std::uint8_t>(hostRate_ >> 24), static_cast<std::uint8_t>(hostRate_ >> 16),
                      static_cast<std::uint8_t>(hostRate_ >> 8), static_cast<std::uint8_t>(hostRate_)});
      return;
    }
    case SET_DATASIZE:  // the reader's line is 8N1; a request for anything else is answered with it
      Reply(command, {8});
      return;
    case SET_PARITY: Reply(command, {1}); return;
    case SET_STOPSIZE: Reply(command, {1}); return;
    case SET_CONTROL: {
      // A line change the host timed takes effect at its time, in order
      // with the characters before it.
      vk::Nanos at = commandAt_;
      commandAt_ = -1;
      if (at >= 0 && (v == 5 || v == 6 || v == 8 || v == 9 || v == 11 || v == 12)) {
        clock_.Schedule(at, [this, v] {
          if (v == 5 || v == 6) {
            if (listener_) listener_->OnHostBreak(v == 5);
          } else if (v == 8 || v == 9) {
            HostLines(v == 8, rts_);
          } else {
            HostLines(dtr_, v == 11);
          }
        });
        Reply(command, {v});
        return;
      }
      switch (v) {
        case 5:
        case 6:
          if (listener_) listener_->OnHostBreak(v == 5);
          break;
        case 8:
        case 9: HostLines(v == 8, rts_); break;
        case 11:
        case 12: HostLines(dtr_, v == 11); break;
        case 7: v = dtr_ ? 8 : 9; break;
        case 10: v = rts_ ? 11 : 12; break;
        default:
          if (v <= 3) v = 1;  // flow control: none, whatever was asked
          break;
      }
      Reply(command, {v});
      return;
    }
    case SET_LINESTATE_MASK: Reply(command, {v}); return;
    case SET_MODEMSTATE_MASK:
      modemMask_ = v;
      Reply(command, {v});
      NotifyModemState(0);  // the host learns the lines as they stand
      return;
    case PURGE_DATA: Reply(command, {v}); return;
    case NOTIFY_MODEMSTATE:  // some clients ask for the lines this way
      NotifyModemState(0);
      return;
    default: return;  // notifications and flow suspension carry nothing for the reader
  }
}

void ComPortServer::HostLines(bool dtr, bool rts) {
  if (dtr == dtr_ && rts == rts_) return;
  dtr_ = dtr;
  rts_ = rts;
  if (listener_) listener_->OnHostLines(dtr, rts);
}

std::uint8_t ComPortServer::ModemState() const {
  return static_cast<std::uint8_t>((cts_ ? 0x10 : 0) | (dsr_ ? 0x20 : 0) | (ri_ ? 0x40 : 0) | (dcd_ ? 0x80 : 0));
}

void ComPortServer::NotifyModemState(std::uint8_t deltas) {
  if (client_ < 0 || !comPort_) return;
  if (timed_) {  // the host applies it at its time, in order with the characters
    std::vector<std::uint8_t> at = {TIMED_AT};
    PutBig(&at, static_cast<std::uint64_t>(clock_.Now() + clock_.Epoch()), 8);
    std::vector<std::uint8_t> out;
    PutSub(&out, TIMED_OPTION, at);
    Write(out);
  }
  Reply(NOTIFY_MODEMSTATE, {static_cast<std::uint8_t>((ModemState() | deltas) & modemMask_)});
}

void ComPortServer::SetModemLines(bool cts, bool dsr, bool ring, bool dcd) {
  std::uint8_t deltas = static_cast<std::uint8_t>((cts != cts_ ? 0x01 : 0) | (dsr != dsr_ ? 0x02 : 0) |
                                                  (ri_ && !ring ? 0x04 : 0) | (dcd != dcd_ ? 0x08 : 0));
  cts_ = cts;
  dsr_ = dsr;
  ri_ = ring;
  dcd_ = dcd;
  if (deltas & modemMask_) NotifyModemState(deltas);
}

void ComPortServer::Send(const std::uint8_t* data, std::size_t length) {
  if (timed_ && !sending_) {
    SendTimed(data, length);
    return;
  }
  // One at a time: a range insert into the emptied queue takes a fresh block
  // each time, where appending reuses the one it has.
  for (std::size_t i = 0; i < length; ++i) unsent_.push_back(data[i]);
  if (!sending_ && !unsent_.empty()) {
    sending_ = true;
    nextAt_ = clock_.Now() + vk::CharacterTime(rate_);
    ScheduleRun();
  }
}

// Timed data: the characters leave at once with the times the reader's UART
// gives them, behind those still on the wire, in runs the host takes whole.
// No wake waits for them: the host receives each run when its last character
// ends on its own clock. A reset of the reader (the host's DTR dropped, an
// unplugging) no longer stops characters that have left.
void ComPortServer::SendTimed(const std::uint8_t* data, std::size_t length) {
  if (client_ < 0 || length == 0) return;
  vk::Nanos ct = vk::CharacterTime(rate_);
  vk::Nanos start = std::max(clock_.Now(), wireEnd_);
  const bool missampled = hostRate_ != 0 && hostRate_ != rate_;
  // Written straight into what leaves before the loop sleeps (timed data
  // is on), escaped as it is put: a reply a message, no buffer of its own.
  auto put = [this](std::uint8_t b) {
    gathered_.push_back(b);
    if (b == IAC) gathered_.push_back(IAC);
  };
  gathered_.reserve(gathered_.size() + 2 * length + 32 * (length / kMaxTimedRun + 1));
  for (std::size_t from = 0; from < length; from += kMaxTimedRun) {
    std::size_t n = std::min(kMaxTimedRun, length - from);
    gathered_.insert(gathered_.end(), {IAC, SB, TIMED_OPTION, TIMED_DATA});
    const auto at = static_cast<std::uint64_t>(start + static_cast<vk::Nanos>(from) * ct + clock_.Epoch());
    for (int i = 7; i >= 0; --i) put(static_cast<std::uint8_t>(at >> (8 * i)));
    for (int i = 3; i >= 0; --i) put(static_cast<std::uint8_t>(static_cast<std::uint64_t>(ct) >> (8 * i)));
    for (std::size_t k = from; k < from + n; ++k) {
      // The host's port samples at its own rate: at another one it reads garbage.
      put(missampled ? Missampled(data[k], rate_, hostRate_) : data[k]);
    }
    gathered_.insert(gathered_.end(), {IAC, SE});
  }
  wireEnd_ = start + static_cast<vk::Nanos>(length) * ct;
  wireCt_ = ct;
}

std::size_t ComPortServer::Unsent() const {
  // Characters that left with their times but whose time has not started.
  std::size_t timed = 0;
  vk::Nanos now = clock_.Now();
  if (wireEnd_ > now && wireCt_ > 0) timed = static_cast<std::size_t>((wireEnd_ - now + wireCt_ - 1) / wireCt_) - 1;
  if (!sending_ || unsent_.empty()) return timed;
  vk::Nanos ct = vk::CharacterTime(rate_);
  vk::Nanos firstStart = nextAt_ - ct;
  if (now < firstStart || ct <= 0) return timed + unsent_.size();
  auto started = static_cast<std::size_t>((now - firstStart) / ct) + 1;
  return timed + (started >= unsent_.size() ? 0 : unsent_.size() - started);
}

// Characters leave one character time apart at the reader's rate, as its
// UART sends them, and go to the host as one run when the last of those
// queued has left: one segment and one wake-up a run, not one a character.
void ComPortServer::ScheduleRun() {
  vk::Nanos last = nextAt_ + static_cast<vk::Nanos>(unsent_.size() - 1) * vk::CharacterTime(rate_);
  pacing_ = clock_.Schedule(last, [this] { SendNext(); });
}

// The loop may wake later than asked: every character whose time has come
// then goes out in one write, so the rate holds on average.
void ComPortServer::SendNext() {
  std::vector<std::uint8_t> out;
  vk::Nanos now = clock_.Now();
  vk::Nanos ct = vk::CharacterTime(rate_);
  vk::Nanos start = nextAt_ - ct;
  std::vector<std::uint8_t> value = {TIMED_DATA};
  if (timed_) {
    PutBig(&value, static_cast<std::uint64_t>(start + clock_.Epoch()), 8);
    PutBig(&value, static_cast<std::uint64_t>(ct), 4);
  }
  while (!unsent_.empty() && nextAt_ <= now) {
    std::uint8_t b = unsent_.front();
    unsent_.pop_front();
    // The host's port samples at its own rate: at another one it reads garbage.
    if (hostRate_ != 0 && hostRate_ != rate_) b = Missampled(b, rate_, hostRate_);
    nextAt_ += ct;
    if (timed_) {  // with its times, in runs the host takes whole
      value.push_back(b);
      if (value.size() == 13 + kMaxTimedRun) {
        PutSub(&out, TIMED_OPTION, value);
        value.resize(1);
        PutBig(&value, static_cast<std::uint64_t>(nextAt_ - ct + clock_.Epoch()), 8);
        PutBig(&value, static_cast<std::uint64_t>(ct), 4);
      }
      continue;
    }
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  if (timed_ && value.size() > 13) PutSub(&out, TIMED_OPTION, value);
  Write(out);
  if (unsent_.empty()) {
    sending_ = false;
    return;
  }
  ScheduleRun();
}

void ComPortServer::DropUnsent() {
  unsent_.clear();
  if (sending_) clock_.Cancel(pacing_);
  sending_ = false;
}

}  // namespace sim
