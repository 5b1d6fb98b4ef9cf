/*
 * Simulates a card reader on the far end of a serial line. Host bytes arrive in OnReceive, which
 * feeds a frame decoder; each complete payload goes to HandleFrame. HandleFrame picks faults, runs
 * Execute for the command and hands the reply to Transmit, which spoils, frames, traces and sends
 * it. The flags present_, dtr_, booted_ and readyAt_ decide whether incoming bytes are heard at
 * all, and Hold drops pending output when the link goes away. Card insertion and removal,
 * unplugging and replugging run at once, or via At when given a later clock time.
 */
#include "sim/reader.h"

#include <algorithm>

#include "reader_protocol.h"

namespace sim {

using namespace protocol;

Reader::Reader(vk::FarEnd& line, ReaderConfig config)
    : line_(line),
      config_(std::move(config)),
      rng_(config_.seed),
      rates_(config_.faults),
      alive_(std::make_shared<bool>(true)) {
  // The version uses at most four characters, padded on the left with '0', so "11" becomes "0011".
  std::string digits = config_.firmware.substr(0, 4);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  identification_ = config_.identification;
  // An identification of any length other than 16 is replaced by a fixed 12-character text plus
  // four zero bytes, and the next loop overwrites those four bytes.
  if (identification_.size() != 16) {
    const char* text = "VX710RD SIM ";
    identification_.assign(text, text + 12);
    identification_.resize(16);
  }
  for (int i = 0; i < 4; ++i) identification_[12 + i] = static_cast<std::uint8_t>(digits[i]);
  // Each digit byte minus '0' is one base-16 place, so "0011" gives 0x11; PowerUp, PtsExchange and
  // T0Exchange branch on this value.
  firmware_ = 0;
  for (int i = 0; i < 4; ++i)
    firmware_ = firmware_ * 16u + (static_cast<std::uint32_t>(identification_[12 + i]) - 0x30u);

  slots_[0].card = config_.userCard;
  slots_[1].card = config_.sam;
  slots_[0].state.present = slots_[0].card != nullptr;
  slots_[1].state.present = slots_[1].card != nullptr;

  // Attaching first lets line callbacks reach this reader before the modem lines are set from
  // present_ and slot 0.
  line_.Attach(this);
  line_.SetRate(config_.initialRate);
  UpdateLines();
  // Without DTR handling, DTR counts as raised, so the reader boots at once with no settle time.
  // With it, booting starts here only if host DTR is already up; otherwise it waits for
  // OnHostLines.
  dtr_ = config_.useDtr ? line_.HostDtr() : true;
  if (dtr_) {
    booted_ = true;
    readyAt_ = line_.Clock().Now() + (config_.useDtr ? config_.bootSettle : 0);
  }
}

// Holders of a copy of alive_ can see the reader is gone, and detaching stops further line
// callbacks.
Reader::~Reader() {
  *alive_ = false;
  line_.Attach(nullptr);
}

bool Reader::Listening() const { return ListeningAt(line_.Clock().Now()); }

// Bytes are heard only while plugged in, with DTR up and the settle time over.
bool Reader::ListeningAt(vk::Nanos now) const { return present_ && dtr_ && now >= readyAt_; }

// Any slot number other than 1 is treated as slot 0.
std::shared_ptr<Card> Reader::CardIn(int slot) const { return slots_[slot == 1 ? 1 : 0].card; }

void Reader::Event(const std::string& name, const std::string& fields) {
  if (!trace_.Wanted()) return;
  TraceEntry e;
  e.time = line_.Clock().Now();
  e.direction = Direction::kEvent;
  e.name = name;
  e.fields = fields;
  trace_.Record(std::move(e));
}

// The first line means plugged in with a card in slot 0, the second means plugged in; unplugging
// drops both.
void Reader::UpdateLines() { line_.SetModemLines(present_ && slots_[0].card != nullptr, present_); }

void Reader::InsertCard(std::shared_ptr<Card> card, int slot, vk::Nanos at) {
  slot = slot == 1 ? 1 : 0;
  auto insert = [this, card, slot] {
    SlotData& s = slots_[slot];
    // The old card is deactivated and the slot state cleared, so the new card starts unpowered.
    if (s.card) s.card->Deactivate();
    s.card = card;
    s.state = SlotState{};
    s.state.present = card != nullptr;
    UpdateLines();
    Event("INSERT", "slot=" + std::to_string(slot));
  };
  if (at <= line_.Clock().Now()) insert();
  else At(at, insert);
}

void Reader::RemoveCard(int slot, vk::Nanos at) {
  slot = slot == 1 ? 1 : 0;
  auto remove = [this, slot] {
    SlotData& s = slots_[slot];
    // The card is deactivated before being dropped, and both modem lines are recomputed
    // afterwards.
    if (s.card) s.card->Deactivate();
    s.card = nullptr;
    s.state = SlotState{};
    UpdateLines();
    Event("REMOVE", "slot=" + std::to_string(slot));
  };
  if (at <= line_.Clock().Now()) remove();
  else At(at, remove);
}

void Reader::Unplug(vk::Nanos at) {
  auto unplug = [this] {
    // A second unplug does nothing. Slots keep their cards and presence flags but lose all other
    // state, such as power.
    if (!present_) return;
    present_ = false;
    Hold();
    for (SlotData& s : slots_) {
      if (s.card) s.card->Deactivate();
      bool present = s.state.present;
      s.state = SlotState{};
      s.state.present = present;
    }
    UpdateLines();
    Event("UNPLUG", "DSR=0");
  };
  if (at <= line_.Clock().Now()) unplug();
  else At(at, unplug);
}

void Reader::Replug(vk::Nanos at) {
  auto replug = [this] {
    if (present_) return;
    present_ = true;
    line_.SetRate(config_.initialRate);
    // booted_ is cleared so that the next DTR rise waits the full boot settle time, not the
    // shorter DTR settle time.
    booted_ = false;
    if (dtr_) {
      booted_ = true;
      readyAt_ = line_.Clock().Now() + (config_.useDtr ? config_.bootSettle : 0);
    }
    UpdateLines();
    Event("REPLUG", "DSR=1");
  };
  if (at <= line_.Clock().Now()) replug();
  else At(at, replug);
}

void Reader::Hold() {
  // Besides bumping generation_, this clears busy_, drops bytes not yet sent and discards any
  // partly decoded frame.
  ++generation_;
  busy_ = false;
  line_.DropUnsent();
  decoder_.Reset();
}

void Reader::OnHostLines(bool dtr, bool rts) {
  (void)rts;
  // When DTR handling is off, or the level has not changed, the call is ignored; RTS is never
  // used.
  if (!config_.useDtr || dtr == dtr_) return;
  dtr_ = dtr;
  Event("DTR", dtr ? "1" : "0");
  if (!dtr) {
    Hold();
    return;
  }
  if (!present_) return;
  // The first rise after power-up or replug waits bootSettle; later rises wait dtrSettle.
  readyAt_ = line_.Clock().Now() + (booted_ ? config_.dtrSettle : config_.bootSettle);
  booted_ = true;
}

void Reader::OnHostBreak(bool on) {
  // A break throws away the partial frame; the end of the break does nothing.
  if (on) {
    decoder_.Reset();
    Event("BREAK", "");
  }
}

void Reader::OnReceive(std::uint8_t byte, bool garbled) {
  (void)garbled;  // the byte already is what the UART sampled
  vk::Nanos now = line_.Clock().Now();
  if (!ListeningAt(now)) return;
  // A gap longer than interCharacterTimeout inside a frame discards it before this byte is fed, so
  // the byte can begin a new frame.
  if (decoder_.InFrame() && now - lastByte_ > config_.interCharacterTimeout) {
    Event("DROPPED", "unfinished frame");
    decoder_.Reset();
  }
  lastByte_ = now;
  switch (decoder_.Feed(byte)) {
    case FrameDecoder::Event::kNone: return;
    case FrameDecoder::Event::kFrame: HandleFrame(decoder_.Payload()); return;
    case FrameDecoder::Event::kBadCheck: Nak("bad check"); return;
    case FrameDecoder::Event::kBrokenDle: Nak("broken DLE sequence"); return;
    case FrameDecoder::Event::kOverflow: Nak("frame too long"); return;
  }
}

void Reader::Nak(const char* why) {
  if (trace_.Wanted()) {
    TraceEntry e;
    e.time = line_.Clock().Now();
    e.direction = Direction::kHostToReader;
    e.raw = decoder_.Raw();
    e.name = "BAD_FRAME";
    e.fields = why;
    trace_.Record(std::move(e));
  }
  // The bad frame is traced even when busy, but no NAK goes out then.
  if (busy_) {
    Event("IGNORED", "reader busy");
    return;
  }
  Transmit(kNakLetter, Bytes{kNakLetter}, config_.commandTime, {}, 0);
}

void Reader::HandleFrame(const Bytes& payload) {
  if (trace_.Wanted()) {
    TraceEntry e;
    e.time = line_.Clock().Now();
    e.direction = Direction::kHostToReader;
    e.raw = decoder_.Raw();
    DescribeCommand(payload, &e.name, &e.fields);
    trace_.Record(std::move(e));
  }
  if (busy_) {
    Event("IGNORED", "reader busy");
    return;
  }
  // During a busy spell set by a fault, every frame gets a NAK and no command runs.
  if (line_.Clock().Now() < nakUntil_) {
    Event("NAK", "busy spell");
    Transmit(kNakLetter, Bytes{kNakLetter}, config_.commandTime, {}, 0);
    return;
  }
  std::uint8_t letter = payload.empty() ? 0 : payload[0];
  // Short payloads give letter 0 and slot -1; with slot -1, PickFaults only matches faults with no
  // slot set.
  int slot = payload.size() > 1 ? payload[1] : -1;
  std::vector<Fault> faults = PickFaults(letter, slot);
  // Faults are picked before Execute, so a fault that replaces the command leaves card and slot
  // state untouched.
  if (FaultInsteadOfCommand(faults, letter, slot)) return;
  bool malformed = false;
  Reply r = Execute(payload, &malformed);
  if (malformed) {
    Event("NAK", payload.empty() ? "empty payload" : "unknown or malformed command");
    Transmit(kNakLetter, Bytes{kNakLetter}, config_.commandTime, {}, 0);
    return;
  }
  // Only well-formed commands are counted, and an empty reply sends nothing.
  ++commands_;
  if (r.payload.empty()) return;
  Transmit(letter, std::move(r.payload), r.delay, faults, r.newRate);
}

void Reader::Transmit(std::uint8_t letter, Bytes payload, vk::Nanos delay, const std::vector<Fault>& faults,
                      std::uint32_t newRate) {
  // Payload faults act before framing and frame faults after, so a wrong length still gets a
  // correct check byte unless a check fault spoils it too.
  SpoilPayload(letter, &payload, faults);
  Outgoing out;
  out.bytes = EncodeFrame(payload);
  out.delay = delay;
  SpoilFrame(payload, faults, &out);

  vk::Nanos now = line_.Clock().Now();
  if (trace_.Wanted()) {
    TraceEntry e;
    // The trace entry is stamped with the time the reply is due on the line, not the current time.
    e.time = now + out.delay;
    e.direction = Direction::kReaderToHost;
    e.raw = out.bytes;
    DescribeReply(payload, letter, &e.name, &e.fields);
    if (!out.traceName.empty()) e.name = out.traceName;
    if (!out.faults.empty()) e.fields += (e.fields.empty() ? "fault=" : " fault=") + out.faults;
    trace_.Record(std::move(e));
  }
  SendReply(std::move(out.bytes), std::move(out.cuts), now + out.delay, out.gap, newRate);
}

Reader::Reply Reader::Execute(const Bytes& p, bool* malformed) {
  Reply r;
  r.delay = config_.commandTime;
  *malformed = true;
  if (p.size() < 3) return r;
  std::uint8_t letter = p[0];
  std::uint8_t slot = p[1];
  bool perSlot = letter != kReaderType && letter != kReaderStatus;
  // Reader type and status ignore the slot byte; every other command needs slot 0 or 1.
  if (perSlot && slot > 1) return r;
  SlotData* s = perSlot ? &slots_[slot] : nullptr;
  switch (letter) {
    case kReaderType: {
      r.payload = DataReply(kReplyType, config_.readerTypeByte1, identification_);
      break;
    }
    case kReaderStatus: {
      auto flags = [](const SlotData& d) {
        // For example, a powered card gives 0x08 | 0x04 = 0x0C; an empty slot gives 0.
        return static_cast<std::uint8_t>((d.card ? 0x08 : 0) | (d.state.powered ? 0x04 : 0));
      };
      r.payload = DataReply(kReplyStatus, 0x00, Bytes{flags(slots_[0]), flags(slots_[1])});
      break;
    }
    case kSetParameters: {
      if (p.size() < 8) return r;
      std::uint8_t flags = p[3];
      // Layout: flags in byte 3, then guard, waiting, bwiCwi and wtx. A wtx sent with flags
      // exactly 0x04 is stored and acknowledged even with no card.
      if (flags & 0x04) s->state.wtx = p[7];
      if (flags == 0x04) {  // waiting-time extension alone
        r.payload = Short(kReplyAck, slot);
        break;
      }
      if (!s->card || !s->state.powered) {
        r.payload = Short(kReplyNoCard, slot);
        break;
      }
      s->state.protocol = (flags & 0x10) ? 1 : 0;
      s->state.crc = (flags & 0x01) != 0;
      s->state.inverse = (flags & 0x02) != 0;
      s->state.guard = p[4];
      s->state.waiting = p[5];
      s->state.bwiCwi = p[6];
      r.payload = Short(kReplyAck, slot);
      break;
    }
    case kPowerUp:
    case kWarmReset: r = PowerUp(slot, letter == kWarmReset); break;
    case kPowerDown:
      // Power down is acknowledged whether or not a card is present.
      if (s->card) s->card->Deactivate();
      s->state.powered = false;
      s->state.wtx = 0;
      r.payload = Short(kReplyAck, slot);
      break;
    case kCardExchange:
    case kMemTransmit: {
      if (p.size() < 5) return r;
      // The block length is big-endian in bytes 3–4 and must match exactly: 0x00 0x05 requires a
      // 10-byte payload.
      std::size_t n = static_cast<std::size_t>(p[3] << 8 | p[4]);
      if (p.size() != 5 + n) return r;
      Bytes block(p.begin() + 5, p.end());
      r = letter == kCardExchange ? CardExchange(slot, block) : MemTransmit(slot, block);
      break;
    }
    default: return r;
  }
  *malformed = false;
  return r;
}
}  // namespace sim
