/*
 * Plays the server end of an RFC 2217 line inside the simulation. Bytes from the client go through
 * parser_, whose callbacks (Negotiation, Command, Data, Timed) answer options, track the host's
 * rate and control lines, and pass data to the reader's listener. The reader's bytes go out
 * through Send, either paced one character at a time on the virtual clock or, once timed data is
 * agreed, sent at once as timed runs. Everything bound for the client passes through Out and
 * Deliver, where the fault spells kept in until_ hold, cut, garble or trickle it. Scheduled events
 * carry a weak pointer to alive_, so they do nothing once the server is gone.
 */
#include "tools/rig/net_server.h"

#include <algorithm>
#include <limits>

namespace rig {

namespace {
// Telnet and the two options, as a server spells them.
constexpr std::uint8_t kNop = 241;
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kBinaryOption = 0, kComPortOption = 44, kTimedOption = 224;
constexpr std::uint8_t kSameClock = 1, kRun = 2, kAt = 3;
// Client command codes; the server answers each one with the code plus 100, so kNotifyModemState
// (107) is the server's own notification code.
constexpr std::uint8_t kBaudRate = 1, kControl = 5, kModemStateMask = 11, kNotifyModemState = 107;
// Timed data goes out in runs of at most this many characters, so a longer send becomes several
// runs.
constexpr std::size_t kLongestRun = 1024;

// Writes the low `bytes` bytes of value, most significant first: PutBig(&out, 1000, 4) appends 00
// 00 03 E8, and GetBig reads them back.
void PutBig(std::vector<std::uint8_t>* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(std::uint8_t(value >> (8 * i)));
}
std::uint64_t GetBig(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
// A subnegotiation with its value's 0xFF doubled.
std::vector<std::uint8_t> Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& value) {
  // Only the value is escaped, not the framing: option 44 with value {0x0B, 0xFF} becomes FF FA 2C
  // 0B FF FF FF F0.
  std::vector<std::uint8_t> out = {kIac, kSb, option};
  for (std::uint8_t b : value) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.insert(out.end(), {kIac, kSe});
  return out;
}
}  // namespace

const char* NetFaultName(NetFault fault) {
  static const char* const names[] = {"garbage",          "bad-subnegotiation", "silence",          "close",
                                      "far-future-time",  "time-before-epoch",  "second-character", "trickle",
                                      "drop-modem-state", "repeat-modem-state"};
  // Names follow the enum's order; kCount or any value past it reads "?".
  return fault < NetFault::kCount ? names[unsigned(fault)] : "?";
}

NetServer::NetServer(vk::System& system, NetServerOptions options)
    : system_(system), options_(options), rng_(options.seed * 0x9E3779B97F4A7C15ull + 0x2217), parser_(*this) {}

// Scheduled events hold weak pointers to alive_, which is destroyed with the server, so none of
// them reaches a destroyed server.
NetServer::~NetServer() {
  *alive_ = false;
  if (transport_) transport_->Listen(nullptr);
}

std::unique_ptr<vk::rfc2217::MemoryTransport> NetServer::Accept() {
  // The old transport gets no listener. For the new connection, the negotiation state, host rate,
  // pending close, held bytes and trickled bytes start over, while other fault spells keep
  // running.
  if (transport_) transport_->Listen(nullptr);
  auto transport = std::make_unique<vk::rfc2217::MemoryTransport>(system_, options_.latency, options_.epoch, kClockId);
  transport->Listen(this);
  transport_ = transport.get();
  parser_.Reset();
  timedWill_ = timedDo_ = offered_ = timed_ = false;
  hostRate_ = 0;
  until_[unsigned(NetFault::kClose)] = 0;  // the close was the last connection's
  held_.clear();
  trickle_.clear();
  return transport;
}

std::unique_ptr<vk::Rfc2217Line> NetServer::Connect(vk::SerialPort& port, std::string* error,
                                                    std::function<void(vk::Nanos)> sleep) {
  auto transport = Accept();
  if (sleep) transport->WaitWith(std::move(sleep));
  auto line = std::make_unique<vk::Rfc2217Line>(system_, port, std::move(transport));
  if (!line->Open("rfc2217://memory", error)) return nullptr;
  return line;
}

void NetServer::ClientClosed() {
  transport_ = nullptr;
  // A closed port drops DTR and RTS; the listener hears of it only when one of them was on.
  HostLines(false, false);  // a closed port
}

// A spell is on only while now is strictly before its end, so an end set to now, as Calm does,
// turns it off at once.
bool NetServer::On(NetFault f) const { return system_.Now() < until_[unsigned(f)]; }

void NetServer::Inject(NetFault fault, vk::Nanos length) {
  until_[unsigned(fault)] = system_.Now() + length;
  std::weak_ptr<bool> alive = alive_;
  switch (fault) {
    case NetFault::kGarbage: Garbage(); break;
    case NetFault::kBadSub: {
      // One of the ways a subnegotiation goes wrong.
      std::vector<std::vector<std::uint8_t>> bad = {
          {kIac, kSb, kComPortOption, kNotifyModemState, kIac, kSe},  // no value
          {kIac, kSb, kComPortOption, kNotifyModemState, 0x30, 0x31, 0x32, kIac, kSe},
          {kIac, kSb, kTimedOption, kRun, 0, 0, 1, kIac, kSe},  // a run cut short
          {kIac, kSb, kTimedOption, kAt, 1, 2, kIac, kSe},
          {kIac, kSb, kTimedOption, kSameClock, 'x', kIac, kSe},
          {kIac, kSb, kComPortOption, kIac, kIac},  // never ended: what follows is taken into it
          {kIac, 0x42},                             // a command that is none
          {kIac, kSb, kIac, kSe},                   // no option at all
      };
      std::vector<std::uint8_t> run = {kIac, kSb, kTimedOption, kRun};  // longer than any run
      PutBig(&run, std::uint64_t(options_.epoch + system_.Now()), 8);
      PutBig(&run, 1000, 4);
      run.insert(run.end(), kLongestRun + 10, 0x60);
      run.insert(run.end(), {kIac, kSe});
      bad.push_back(run);
      // One of the nine bad forms is picked at random and goes straight to Deliver, past the
      // silence and close checks in Out.
      Deliver(bad[rng_() % bad.size()]);
      break;
    }
    case NetFault::kClose:
      // At its next reply, or at the end of the spell at the latest.
      At(until_[unsigned(fault)], [this, alive] {
        // Does nothing when Out has already cut a reply (which zeroes the end), when a new
        // connection has cleared it, or when there is no transport.
        if (!alive.lock() || until_[unsigned(NetFault::kClose)] == 0 || !transport_) return;
        until_[unsigned(NetFault::kClose)] = 0;
        transport_->Close();
      });
      break;
    default: break;
  }
  switch (fault) {
    case NetFault::kGarbage:
    case NetFault::kBadSub:
    case NetFault::kSilence:
    case NetFault::kDropModemState:
      // Only these four faults need work at their end: silence releases held bytes, dropped
      // notifications are told again, and garbage or bad subnegotiations get a closing
      // no-operation.
      At(until_[unsigned(fault)], [this, alive, fault] {
        if (alive.lock()) SpellEnds(fault);
      });
      break;
    default: break;
  }
}

void NetServer::Calm() {
  for (unsigned f = 0; f < unsigned(NetFault::kCount); ++f)
    if (until_[f] > system_.Now()) {
      until_[f] = system_.Now();
      SpellEnds(NetFault(f));
    }
}

void NetServer::SpellEnds(NetFault fault) {
  // Example: silence is injected for 10 ms at 0 and again at 5 ms. The event at 10 ms finds the
  // spell on until 15 ms and returns; the one at 15 ms ends it.
  if (On(fault)) return;  // a later spell of it
  if (fault == NetFault::kSilence && !held_.empty()) {
    std::vector<std::uint8_t> held;
    held.swap(held_);
    Out(std::move(held));
  }
  // Tells the lines as they are now. Because lastState_ kept moving while notifications were
  // dropped, this notification carries no delta for changes made during the spell.
  if (fault == NetFault::kDropModemState) NotifyModemState();
  // A subnegotiation the stream left open is ended by the server's next
  // command; the spell's end sends one (a no-operation). A notification the
  // open subnegotiation swallowed is told again, as a server that is well
  // again tells the lines as they are.
  if (fault == NetFault::kGarbage || fault == NetFault::kBadSub) {
    Deliver({kIac, kNop});
    NotifyModemState();
  }
}

// ------------------------------------------------------------ towards the client

void NetServer::Reply(std::uint8_t verb, std::uint8_t option) { Out({kIac, verb, option}, true); }

void NetServer::Sub(std::uint8_t option, const std::vector<std::uint8_t>& value) {
  Out(Subnegotiation(option, value), true);
}

void NetServer::Out(std::vector<std::uint8_t> bytes, bool reply) {
  if (!transport_ || bytes.empty()) return;
  (void)reply;
  // Under silence, everything meant for the client is held, in order, until the spell ends.
  if (On(NetFault::kSilence)) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    return;
  }
  // Example: a 9-byte reply delivers its first 4 bytes and then the transport closes; zeroing the
  // end means only one reply is cut.
  if (On(NetFault::kClose)) {
    // In the middle of what it sends.
    until_[unsigned(NetFault::kClose)] = 0;
    bytes.resize(bytes.size() / 2);
    Deliver(bytes);
    transport_->Close();
    return;
  }
  // While garbage is on, about one send in four is preceded by a burst of junk.
  if (On(NetFault::kGarbage) && rng_() % 4 == 0) Garbage();
  Deliver(bytes);
}

void NetServer::Deliver(const std::vector<std::uint8_t>& bytes) {
  if (!transport_) return;
  // Once bytes wait in trickle_, everything after them joins the queue, even after the spell ends,
  // so the stream keeps its order until the queue drains.
  if (!On(NetFault::kTrickle) && trickle_.empty()) {
    transport_->ToClient(bytes);
    return;
  }
  trickle_.insert(trickle_.end(), bytes.begin(), bytes.end());
  // trickling_ keeps a single chain of Trickle events; each one sends one byte and schedules the
  // next 1 to 4 ms later.
  if (!trickling_) Trickle();
}

void NetServer::Trickle() {
  trickling_ = false;
  if (!transport_ || trickle_.empty()) return;
  std::uint8_t b = trickle_.front();
  trickle_.pop_front();
  transport_->ToClient(&b, 1);
  trickling_ = true;
  std::weak_ptr<bool> alive = alive_;
  At(system_.Now() + vk::Nanos(1 + rng_() % 4) * vk::kMillisecond, [this, alive] {
    if (alive.lock()) Trickle();
  });
}

void NetServer::Garbage() {
  // A burst of 1 to 12 random bytes, which may include 255 and so be read as telnet commands.
  std::vector<std::uint8_t> junk(1 + rng_() % 12);
  for (auto& b : junk) b = std::uint8_t(rng_());
  if (transport_) Deliver(junk);
}

void NetServer::NotifyModemState() {
  // Line bits sit in the high nibble and changes in the low one. Example: going from 0x30 to CTS
  // alone gives 0x10 XOR 0x30 = 0x20, shifted down to 0x02, so 0x12 is sent.
  std::uint8_t state = std::uint8_t((cts_ ? 0x10 : 0) | (dsr_ ? 0x20 : 0) | (ri_ ? 0x40 : 0) | (dcd_ ? 0x80 : 0));
  state |= std::uint8_t(((state ^ lastState_) >> 4) & 0x0F);  // the deltas
  lastState_ = state & 0xF0;
  if (On(NetFault::kDropModemState)) return;
  std::vector<std::uint8_t> out;
  // With timed data agreed, the notification is preceded by an at-subnegotiation stamped with the
  // server's clock, epoch plus now.
  if (timed_) {
    std::vector<std::uint8_t> at = {kAt};
    PutBig(&at, std::uint64_t(options_.epoch + system_.Now()), 8);
    out = Subnegotiation(kTimedOption, at);
  }
  std::vector<std::uint8_t> notify = Subnegotiation(kComPortOption, {kNotifyModemState, state});
  out.insert(out.end(), notify.begin(), notify.end());
  if (On(NetFault::kRepeatModemState)) out.insert(out.end(), notify.begin(), notify.end());
  Out(std::move(out));
}

// ------------------------------------------------------------ from the client

void NetServer::Negotiation(std::uint8_t verb, std::uint8_t option) {
  if (option == kBinaryOption) {
    if (verb == kWill) Reply(kDo, option);
    else if (verb == kDo) Reply(kWill, option);
    return;
  }
  if (option == kComPortOption) {
    // Only the client's WILL for the COM port option is answered: accepted when options_.comPort
    // is set and refused otherwise; a DO gets no reply.
    if (verb == kWill) Reply(options_.comPort ? kDo : kDont, option);
    return;
  }
  if (option == kTimedOption) {
    // Timed data needs both the client's WILL and its DO. Once both have arrived, the clock id is
    // offered with kSameClock, once per connection. A WONT or DONT turns timed data off.
    if (verb == kWill || verb == kDo) {
      if (!options_.timed) {
        Reply(verb == kWill ? kDont : kWont, option);
        return;
      }
      Reply(verb == kWill ? kDo : kWill, option);
      (verb == kWill ? timedWill_ : timedDo_) = true;
      if (timedWill_ && timedDo_ && !offered_) {
        offered_ = true;
        std::vector<std::uint8_t> id = {kSameClock};
        for (const char* c = kClockId; *c; ++c) id.push_back(std::uint8_t(*c));
        Sub(kTimedOption, id);
      }
    } else {
      timed_ = timedWill_ = timedDo_ = false;
    }
    return;
  }
  if (verb == kWill) Reply(kDont, option);
  else if (verb == kDo) Reply(kWont, option);
}

void NetServer::Command(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  // Each command is first echoed with its code plus 100 and the client's value, so a baud rate
  // command 1 comes back as 101 with the same four bytes; then the command takes effect.
  std::vector<std::uint8_t> answer(value.size() + 1);
  answer[0] = std::uint8_t(command + 100);
  std::copy(value.begin(), value.end(), answer.begin() + 1);
  Sub(kComPortOption, answer);
  // The baud rate is four big-endian bytes; a value of any other length leaves hostRate_
  // unchanged.
  if (command == kBaudRate && value.size() == 4) hostRate_ = std::uint32_t(GetBig(value.data(), 4));
  if (command == kModemStateMask) NotifyModemState();
  if (command == kControl && value.size() == 1) {
    // Control values 8 and 9 set DTR on and off, 11 and 12 do the same for RTS, and 5 and 6 start
    // and end a break; other values do nothing here.
    switch (value[0]) {
      case 8: HostLines(true, rts_); break;
      case 9: HostLines(false, rts_); break;
      case 11: HostLines(dtr_, true); break;
      case 12: HostLines(dtr_, false); break;
      case 5:
        if (listener_) listener_->OnHostBreak(true);
        break;
      case 6:
        if (listener_) listener_->OnHostBreak(false);
        break;
      default: break;
    }
  }
}

void NetServer::HostLines(bool dtr, bool rts) {
  if (dtr == dtr_ && rts == rts_) return;
  dtr_ = dtr;
  rts_ = rts;
  if (listener_) listener_->OnHostLines(dtr, rts);
}

void NetServer::Data(std::uint8_t byte) {
  // A character is garbled when the host has set a rate that differs from the reader's; hostRate_
  // 0 means no rate was set yet.
  if (listener_) listener_->OnReceive(byte, hostRate_ != 0 && hostRate_ != rate_);
}

// The host's timed runs reach the reader when each character has ended on
// the host's line (never before now); the clock id confirms timed data.
void NetServer::Timed(const std::uint8_t* sub, std::size_t length) {
  if (length == 0) return;
  if (sub[0] == kSameClock) {
    // The client's clock id confirms timed data only after this server has offered its own and the
    // two strings match; any mismatch turns timed data off.
    timed_ = offered_ && std::string(sub + 1, sub + length) == kClockId;
    return;
  }
  // A run is kRun, an 8-byte start on the server's clock, a 4-byte character time, then the data,
  // so fewer than 13 bytes carry no character.
  if (sub[0] != kRun || length < 13) return;
  vk::Nanos start = vk::Nanos(GetBig(sub + 1, 8)) - options_.epoch;
  vk::Nanos ct = vk::Nanos(GetBig(sub + 9, 4));
  bool garbled = hostRate_ != 0 && hostRate_ != rate_;
  std::weak_ptr<bool> alive = alive_;
  for (std::size_t i = 13; i < length; ++i) {
    // Byte i is character i - 12 and ends at start + (i - 12) * ct: with start 0 and ct 1000, the
    // first data byte is due at 1000. A time already past is clamped to now.
    vk::Nanos at = std::max(system_.Now(), start + vk::Nanos(i - 12) * ct);
    At(at, [this, alive, b = sub[i], garbled] {
      if (alive.lock() && listener_) listener_->OnReceive(b, garbled);
    });
  }
}

// ------------------------------------------------------------ the reader's side

void NetServer::Send(const std::uint8_t* bytes, std::size_t length) {
  // At another rate than the host's port the characters come out as garbage.
  std::vector<std::uint8_t> sent(bytes, bytes + length);
  // A rate mismatch replaces each byte with a random one and keeps the count.
  if (hostRate_ != 0 && hostRate_ != rate_)
    for (auto& b : sent) b = std::uint8_t(rng_());
  const std::uint8_t* data = sent.data();
  vk::Nanos ct = vk::CharacterTime(rate_);
  // A send never starts before the previous one's characters have left the wire.
  vk::Nanos start = std::max(system_.Now(), wireEnd_);
  if (timed_) {
    // Worked out at once: the run leaves now with its times.
    for (std::size_t done = 0; done < length;) {
      // Example: 2500 bytes go out as runs of 1024, 1024 and 452, starting at start, start + 1024
      // ct and start + 2048 ct.
      std::size_t n = std::min(kLongestRun, length - done);
      vk::Nanos runStart = start + vk::Nanos(done) * ct;
      std::uint64_t farStart = std::uint64_t(options_.epoch + runStart);
      std::uint64_t farCt = std::uint64_t(ct);
      // The time faults change only what the run says, not wireEnd_, so Unsent and later sends
      // still follow the true times.
      if (On(NetFault::kFarFuture)) farStart = std::uint64_t(std::numeric_limits<std::int64_t>::max() - 1);
      if (On(NetFault::kBeforeEpoch)) farStart = rng_() % 2 ? 0 : std::uint64_t(options_.epoch / 2);
      if (On(NetFault::kSlowCharacter)) farCt = std::uint64_t(vk::kSecond);
      std::vector<std::uint8_t> run = {kRun};
      PutBig(&run, farStart, 8);
      PutBig(&run, farCt, 4);
      run.insert(run.end(), data + done, data + done + n);
      Out(Subnegotiation(kTimedOption, run));
      done += n;
    }
    wireEnd_ = start + vk::Nanos(length) * ct;
    return;
  }
  // One at a time: a range insert into the emptied queue takes a fresh block
  // each time, where appending reuses the one it has.
  for (std::size_t i = 0; i < length; ++i) unsent_.push_back(data[i]);
  // Only one pacing chain runs at a time, and a Send during it just lengthens the queue; the first
  // character leaves one character time after start.
  if (!pacing_) {
    pacing_ = true;
    wireEnd_ = start + ct;
    std::weak_ptr<bool> alive = alive_;
    At(wireEnd_, [this, alive] {
      if (alive.lock()) CharacterOut();
    });
  }
}

// Plain data: a character leaves when its time on the wire has ended.
void NetServer::CharacterOut() {
  pacing_ = false;
  if (unsent_.empty()) return;
  std::uint8_t b = unsent_.front();
  unsent_.pop_front();
  // A data byte of 255 is doubled so the client does not read it as a telnet command.
  if (b == kIac) Out({kIac, kIac});
  else Out({b});
  if (unsent_.empty()) return;
  pacing_ = true;
  wireEnd_ = system_.Now() + vk::CharacterTime(rate_);
  std::weak_ptr<bool> alive = alive_;
  At(wireEnd_, [this, alive] {
    if (alive.lock()) CharacterOut();
  });
}

std::size_t NetServer::Unsent() const {
  if (timed_) {
    vk::Nanos ct = vk::CharacterTime(rate_), left = wireEnd_ - system_.Now();
    // With timed data, counts the characters still due after the current one from the time left.
    // Example: ct 1000 and 3500 left gives (3500 + 999) / 1000 - 1 = 3; with 1000 or less left, it
    // gives 0.
    return left > ct && ct > 0 ? std::size_t((left + ct - 1) / ct - 1) : 0;
  }
  return unsent_.size() > 0 ? unsent_.size() - 1 : 0;  // the first is on the wire
}

// Keeps the character already on the wire and drops the rest.
void NetServer::DropUnsent() {
  while (unsent_.size() > 1) unsent_.pop_back();
}

void NetServer::SetModemLines(bool cts, bool dsr, bool ring, bool dcd) {
  // Only a change of a line is notified, and the notification then passes through the drop and
  // repeat faults.
  if (cts == cts_ && dsr == dsr_ && ring == ri_ && dcd == dcd_) return;
  cts_ = cts;
  dsr_ = dsr;
  ri_ = ring;
  dcd_ = dcd;
  NotifyModemState();
}

}  // namespace rig
