// The telnet COM port control protocol as the client speaks it: the server's
// stream decoded, the client's messages encoded, and the client's side of
// the option negotiation. No socket, no clock.
#include "vk/rfc2217_codec.h"

#include <algorithm>
#include <cstring>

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
// How far past its limit a subnegotiation may run before it is taken for
// one the server never ends: no server that ends its subnegotiations comes
// near, and the line reads data again instead of waiting for the server's
// next command.
constexpr std::size_t kNeverEnded = 16;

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
          beyond_ = 0;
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
        } else if (++beyond_ > kNeverEnded) {
          state_ = State::Data;  // given up: what follows is data
        } else {
          subTooLong_ = true;
        }
        break;
      case State::SubIac:
        if (b == kSe) {
          EndSubnegotiation();
          state_ = State::Data;
        } else if (b == kIac) {
          state_ = State::Sub;
          if (sub_.size() < SubLimit(sub_)) sub_.push_back(kIac);
          else if (++beyond_ > kNeverEnded) state_ = State::Data;
          else subTooLong_ = true;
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
  // Written straight into `out` a piece at a time, escaped as it is put: on
  // a network serial port every run the host sends passes here, and a
  // buffer that is cleared and used again allocates nothing.
  for (std::size_t done = 0; done < length;) {
    std::size_t n = std::min(kMaxTimedRun, length - done);
    // The option, the kind, the start and the character time, each of the
    // 13 bytes of the value doubled at worst.
    std::uint8_t head[3 + 2 * 13];
    std::size_t h = 0;
    auto put = [&head, &h](std::uint8_t b) {
      head[h++] = b;
      if (b == kIac) head[h++] = kIac;
    };
    head[h++] = kIac;
    head[h++] = kSb;
    head[h++] = kTimed;
    put(kTimedData);
    const std::uint64_t at = std::uint64_t(start + std::int64_t(done) * characterTime);
    for (int i = 7; i >= 0; --i) put(std::uint8_t(at >> (8 * i)));
    for (int i = 3; i >= 0; --i) put(std::uint8_t(std::uint64_t(characterTime) >> (8 * i)));
    out->insert(out->end(), head, head + h);
    const std::uint8_t* run = data + done;
    for (const std::uint8_t* end = run + n; run < end;) {  // the characters, 0xFF doubled
      const auto* iac = static_cast<const std::uint8_t*>(std::memchr(run, kIac, std::size_t(end - run)));
      const std::uint8_t* stop = iac ? iac + 1 : end;
      out->insert(out->end(), run, stop);
      if (iac) out->push_back(kIac);
      run = stop;
    }
    out->insert(out->end(), {kIac, kSe});
    done += n;
  }
}

void SpacedData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
                std::int64_t characterTime, std::int64_t spacing) {
  std::vector<std::uint8_t> value = {kSpacedData};
  value.reserve(1 + 16 + length);
  PutBig(&value, std::uint64_t(start), 8);
  PutBig(&value, std::uint64_t(characterTime), 4);
  PutBig(&value, std::uint64_t(spacing), 4);
  value.insert(value.end(), data, data + std::min(length, kMaxTimedRun));
  PutSub(out, kTimed, value.data(), value.size());
}

void TimedRuns::Add(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t length, std::int64_t start,
                    std::int64_t characterTime, bool spaced) {
  if (length == 0) return;
  if (!pending_.empty() && characterTime == characterTime_ && pending_.size() + length <= kMaxTimedRun) {
    // The spacing a join gives: one pending character leaves it open.
    const std::int64_t spacing = pending_.size() == 1 ? start - start_ : spacing_;
    const std::int64_t next = start_ + std::int64_t(pending_.size()) * spacing;
    const bool even = start == next && (length == 1 || spacing == characterTime);
    const bool allowed = spacing == characterTime || (spaced && spacing > characterTime && spacing <= kSecond);
    if (even && allowed) {
      spacing_ = spacing;
      pending_.insert(pending_.end(), data, data + length);
      return;
    }
  }
  Finish(out);
  if (length > kMaxTimedRun) {  // never joined: split as it is
    TimedData(out, data, length, start, characterTime);
    return;
  }
  pending_.assign(data, data + length);
  start_ = start;
  characterTime_ = characterTime;
  spacing_ = characterTime;
}

void TimedRuns::Finish(std::vector<std::uint8_t>* out) {
  if (pending_.empty()) return;
  if (spacing_ == characterTime_) TimedData(out, pending_.data(), pending_.size(), start_, characterTime_);
  else SpacedData(out, pending_.data(), pending_.size(), start_, characterTime_, spacing_);
  pending_.clear();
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

std::vector<std::uint8_t> PortSettings(std::uint32_t rate, bool dtr, bool rts) {
  std::vector<std::uint8_t> out;
  for (const auto& part :
       {BaudRate(rate), Command(kSetDataSize, {8}), Command(kSetParity, {1}), Command(kSetStopSize, {1}),
        Command(kSetControl, {kNoFlowControl}), Command(kSetLineStateMask, {0}),
        Command(kSetModemStateMask, {std::uint8_t(kCts | kDsr | kRi | kDcd | 0x0F)}),
        Command(kSetControl, {dtr ? kDtrOn : kDtrOff}), Command(kSetControl, {rts ? kRtsOn : kRtsOff})})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ------------------------------------------------------------ the client's negotiation

Client::Client(Handler handler, std::string bootId)
    : handler_(std::move(handler)),
      decoder_({
          [this](std::uint8_t b) { handler_.data(b); },
          [this](std::uint8_t verb, std::uint8_t option) { OnNegotiation(verb, option); },
          [this](std::uint8_t state) { OnModemState(state); },
          [this](const std::uint8_t* sub, std::size_t length) { OnTimed(sub, length); },
      }),
      bootId_(std::move(bootId)) {}

std::vector<std::uint8_t> Client::Hello() const {
  std::vector<std::uint8_t> hello;
  auto add = [&hello](std::uint8_t verb, std::uint8_t option) {
    for (std::uint8_t b : {kIac, verb, option}) hello.push_back(b);
  };
  add(kWill, kBinary);
  add(kDo, kBinary);
  if (!bootId_.empty()) {
    add(kWill, kTimed);
    add(kDo, kTimed);
  }
  add(kWill, kComPort);
  return hello;
}

// The client asked for binary both ways and for the COM port option; the
// server's agreement needs no answer. Anything else is declined once.
void Client::OnNegotiation(std::uint8_t verb, std::uint8_t option) {
  if (option == kTimed && !bootId_.empty()) {
    if (verb == kDo) timedDo_ = true;
    else if (verb == kWill) timedWill_ = true;
    else timed_ = timedDo_ = timedWill_ = spacedRuns_ = false;  // refused, or taken back
    return;
  }
  if (verb == kDo) {
    if (option == kComPort) comPortAccepted_ = true;
    else if (option != kBinary) handler_.send(Negotiate(kWont, option));
  } else if (verb == kWill) {
    if (option != kBinary) handler_.send(Negotiate(kDont, option));
  } else if (verb == kDont && option == kComPort) {
    comPortRefused_ = true;
  }
}

// The server's timed-data messages. Its boot id, once it agreed both ways:
// the same one is confirmed and from then on both ends send timed data;
// another machine's is refused. A timed run counts as timed only once the
// ends agreed (otherwise its characters are plain data).
void Client::OnTimed(const std::uint8_t* sub, std::size_t length) {
  if (length == 0) return;
  if (sub[0] == kSameClock) {
    if (bootId_.empty() || !timedDo_ || !timedWill_ || timed_) return;
    if (std::string(sub + 1, sub + length) == bootId_) {
      handler_.send(SameClock(bootId_));
      timed_ = true;
    } else {
      timedDo_ = timedWill_ = false;
      handler_.send({kIac, kWont, kTimed, kIac, kDont, kTimed});
    }
    return;
  }
  if (sub[0] == kSpacedRuns) {
    spacedRuns_ = true;
    return;
  }
  if (sub[0] == kTimedAt) {
    if (timed_ && length == 9) modemAt_ = std::int64_t(GetBig(sub + 1, 8));
    return;
  }
  TimedRun run;
  if (!ParseTimedData(sub, length, &run)) return;
  if (timed_) {
    handler_.timedRun(run);
    return;
  }
  for (std::size_t i = 0; i < run.length; ++i) handler_.data(run.data[i]);
}

// A notification takes the time the server gave just before it, if any.
void Client::OnModemState(std::uint8_t state) {
  std::int64_t at = modemAt_;
  modemAt_ = -1;
  handler_.modemState(state, at);
}

}  // namespace rfc2217

}  // namespace vk
