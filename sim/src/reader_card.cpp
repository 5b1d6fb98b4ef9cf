// Card transport, the reader's side of the contacts: activation and the
// answer-to-reset, the PTS exchange, T=0 characters with the procedure
// bytes played by the reader, T=1 blocks, and the memory-card command set.
#include <algorithm>

#include "reader_protocol.h"
#include "sim/reader.h"

namespace sim {

using namespace protocol;

// Resets slot settings after an answer-to-reset: protocol, convention and CRC come from the card,
// and the rest take fixed defaults. The upper nibble of 0x4D is the BWI that T1Exchange uses.
void Reader::ApplyCardParameters(SlotData& s) {
  Card& card = *s.card;
  s.state.protocol = card.ActiveProtocol() == 1 ? 1 : 0;
  s.state.inverse = card.Inverse();
  s.state.crc = card.UsesCrc();
  s.state.guard = 0;
  s.state.waiting = 20;
  s.state.wtx = 0;
  s.state.bwiCwi = 0x4D;
}

Reader::Reply Reader::PowerUp(int slot, bool warm) {
  Reply r;
  r.delay = config_.commandTime;
  SlotData& s = slots_[slot];
  // With no card, the reply is a data reply with no data length, not a no-card reply.
  if (!s.card) {
    r.payload = Short(kReplyData, static_cast<std::uint8_t>(slot));
    return r;
  }
  // A warm reset of an unpowered card becomes a cold one.
  if (!s.state.powered) warm = false;
  Bytes atr = s.card->Reset(warm);
  r.delay += kResetTime;
  if (atr.empty()) {
    // No answer within the reset window: the reader deactivates the card.
    s.card->Deactivate();
    s.state.powered = false;
    // A silent card costs a second reset window on top of the first.
    r.delay += kResetTime;
    r.payload = Short(kReplyData, static_cast<std::uint8_t>(slot));
    return r;
  }
  s.state.powered = true;
  ApplyCardParameters(s);
  AtrInfo info = ParseAtr(atr);
  if (info.valid) s.state.bwiCwi = static_cast<std::uint8_t>(info.bwi << 4 | info.cwi);
  // The ATR is timed at 12 etu per character at F=372, D=1, so a 10-byte ATR adds 120 etu.
  r.delay += static_cast<vk::Nanos>(atr.size()) * 12 * Etu(372, 1);
  Bytes data;
  // From firmware 0x04 on, the card type byte comes before the ATR.
  if (firmware_ >= 0x04) data.push_back(s.card->CardType());
  data.insert(data.end(), atr.begin(), atr.end());
  r.payload = DataReply(kReplyData, static_cast<std::uint8_t>(slot), data);
  return r;
}

Reader::Reply Reader::CardExchange(int slot, const Bytes& block) {
  Reply r;
  r.delay = config_.commandTime;
  SlotData& s = slots_[slot];
  if (!s.card || !s.state.powered) {
    r.payload = Short(kReplyNoCard, static_cast<std::uint8_t>(slot));
    return r;
  }
  vk::Nanos t = 0;
  Bytes answer;
  // A block starting with 0xFF is always handled as PTS, whatever protocol the slot is in.
  if (!block.empty() && block[0] == 0xFF) answer = PtsExchange(s, block, &t);
  else if (s.state.protocol == 1) answer = T1Exchange(s, block, &t);
  else answer = T0Exchange(s, block, &t);
  r.delay += t;
  r.payload = DataReply(kReplyData, static_cast<std::uint8_t>(slot), answer);
  return r;
}

Bytes Reader::PtsExchange(SlotData& s, const Bytes& request, vk::Nanos* time) {
  vk::Nanos etu = Etu(372, 1);
  vk::Nanos silence = 9600 * etu;  // the initial waiting time
  *time = static_cast<vk::Nanos>(request.size()) * 12 * etu;
  // The rate check runs only when PTS0 bit 0x10 announces PTS1. An unknown Fi or Di, where the
  // lookup gives 0, skips the check.
  if (request.size() >= 3 && (request[1] & 0x10)) {
    unsigned f = FiToF(request[2] >> 4), d = DiToD(request[2] & 0x0F);
    if (f && d) {
      double rate = kCardClockHz * d / f;
      // The limit is 9600 baud for firmware below 0x10, otherwise 38400, each with 1% tolerance.
      double limit = (firmware_ < 0x10 ? 9600.0 : 38400.0) * 1.01;
      if (rate > limit) {
        // A card rate this firmware cannot run: the request is not passed on.
        *time += silence;
        return {};
      }
    }
  }
  Bytes answer = s.card->Pts(request);
  if (answer.empty()) {
    *time += silence;
    return {};
  }
  *time += static_cast<vk::Nanos>(answer.size()) * 12 * etu;
  // A successful PTS can switch the slot between T=0 and T=1.
  s.state.protocol = s.card->ActiveProtocol() == 1 ? 1 : 0;
  return answer;
}

Bytes Reader::T0Exchange(SlotData& s, const Bytes& tpdu, vk::Nanos* time) {
  Card& card = *s.card;
  vk::Nanos etu = Etu(card.F(), card.D());
  // A guard of 0xFF adds no extra time, so each character takes 12 + guard etu.
  unsigned guard = s.state.guard == 0xFF ? 0 : s.state.guard;
  vk::Nanos ch = static_cast<vk::Nanos>(12 + guard) * etu;
  // A waiting value of 0 counts as 10; the work waiting time is waiting × 960 etu.
  vk::Nanos wwt = static_cast<vk::Nanos>(s.state.waiting ? s.state.waiting : 10) * 960 * etu;
  *time = 0;
  if (tpdu.size() < 5) return {};
  *time += static_cast<vk::Nanos>(tpdu.size()) * ch;
  // A protocol or convention mismatch costs one full waiting time and returns nothing.
  if (card.ActiveProtocol() != 0 || card.Inverse() != s.state.inverse) {
    *time += wwt;  // the card cannot read the characters and stays silent
    return {};
  }
  // Older firmware counts the answer of a bare header in eight bits as
  // P3 + 2 (data and status word): P3 FF and FE wrap to 1 and 0.
  std::optional<std::size_t> limit;
  if (firmware_ < 0x11 && tpdu.size() == 5 && (tpdu[4] == 0xFF || tpdu[4] == 0xFE))
    limit = static_cast<std::size_t>((tpdu[4] + 2) & 0xFF);

  Bytes header(tpdu.begin(), tpdu.begin() + 5);
  Bytes data(tpdu.begin() + 5, tpdu.end());
  std::uint8_t ins = header[1];
  // P3 of 0 stands for 256 bytes.
  std::size_t le = header[4] ? header[4] : 256;
  // A bare header expects data from the card; any data after the header is sent to the card.
  bool outgoing = data.empty();

  Bytes stream;
  std::size_t pos = 0;
  bool timedOut = false;
  auto feed = [&](const std::uint8_t* bytes, std::size_t n) {
    vk::Nanos busy = 0;
    Bytes more = card.T0Receive(bytes, n, &busy);
    std::size_t nulls = 0;
    while (nulls < more.size() && more[nulls] == 0x60) ++nulls;
    // Each leading NULL (0x60) restarts the waiting time, so the card's busy time is shared among
    // them. With two NULLs and busy = 3 × wwt, each share is wwt, which does not time out.
    if (busy / static_cast<vk::Nanos>(nulls + 1) > wwt) timedOut = true;
    *time += busy;
    stream.insert(stream.end(), more.begin(), more.end());
  };
  auto next = [&](std::uint8_t* b) {
    // Each byte read from the card costs one character time; once timed out or out of bytes,
    // reading fails.
    if (timedOut || pos >= stream.size()) return false;
    *b = stream[pos++];
    *time += ch;
    return true;
  };

  card.T0Begin();
  feed(header.data(), header.size());
  Bytes response;
  std::size_t sent = 0;
  // The loop cap ends endless procedure bytes; whatever response has been gathered is then
  // returned.
  for (int guardLoop = 0; guardLoop < 4096; ++guardLoop) {
    std::uint8_t b;
    if (!next(&b)) {
      *time += wwt;
      return {};
    }
    if (b == 0x60) continue;
    // A byte of the form 6x (other than 0x60) or 9x is SW1, and its SW2 ends the exchange.
    if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
      std::uint8_t sw2;
      if (!next(&sw2)) {
        *time += wwt;
        return {};
      }
      response.push_back(b);
      response.push_back(sw2);
      break;
    }
    // INS sends all remaining data at once, or reads until Le bytes are in.
    if (b == ins) {
      if (!outgoing) {
        if (sent < data.size()) {
          *time += static_cast<vk::Nanos>(data.size() - sent) * ch;
          feed(data.data() + sent, data.size() - sent);
          sent = data.size();
        }
      } else {
        while (response.size() < le) {
          std::uint8_t d;
          if (!next(&d)) {
            *time += wwt;
            return {};
          }
          response.push_back(d);
        }
      }
      continue;
    }
    // The complement of INS moves a single byte in either direction.
    if (b == static_cast<std::uint8_t>(~ins)) {
      if (!outgoing) {
        if (sent < data.size()) {
          *time += ch;
          feed(data.data() + sent, 1);
          ++sent;
        }
      } else if (response.size() < le) {
        std::uint8_t d;
        if (!next(&d)) {
          *time += wwt;
          return {};
        }
        response.push_back(d);
      }
      continue;
    }
    return {};  // not a procedure byte: the exchange is given up
  }
  if (limit && response.size() > *limit) response.resize(*limit);
  return response;
}

Bytes Reader::T1Exchange(SlotData& s, const Bytes& block, vk::Nanos* time) {
  Card& card = *s.card;
  vk::Nanos etu = Etu(card.F(), card.D());
  vk::Nanos ch = 12 * etu;
  // The BWI comes from the upper nibble. A pending extension multiplies the block waiting time
  // once and is then cleared.
  vk::Nanos bwt = BlockWaitingTime(static_cast<std::uint8_t>(s.state.bwiCwi >> 4), card.F(), card.D());
  if (s.state.wtx) bwt *= s.state.wtx;
  s.state.wtx = 0;  // an extension holds for one block only
  *time = static_cast<vk::Nanos>(block.size()) * ch;
  if (card.ActiveProtocol() != 1 || card.Inverse() != s.state.inverse) {
    *time += bwt;
    return {};
  }
  vk::Nanos busy = 0;
  Bytes answer = card.T1Receive(block, &busy);
  // A card that is silent or busy past the block waiting time costs that time and yields no
  // answer.
  if (answer.empty() || busy > bwt) {
    *time += bwt;
    return {};
  }
  // The reader finds the block's end from LEN and the error detection code
  // it was told to expect.
  if (answer.size() >= 3) {
    // With LEN 4 and LRC, 3 + 4 + 1 = 8 bytes are kept, and any bytes after that are cut.
    std::size_t expected = 3 + answer[2] + (s.state.crc ? 2 : 1);
    if (answer.size() > expected) answer.resize(expected);
  }
  *time += busy + static_cast<vk::Nanos>(answer.size()) * ch;
  return answer;
}

Reader::Reply Reader::MemTransmit(int slot, const Bytes& b) {
  Reply r;
  r.delay = config_.commandTime;
  Bytes d;
  auto done = [&] {
    r.payload = DataReply(kReplyData, static_cast<std::uint8_t>(slot), d);
    return r;
  };
  // Every error comes back as a data reply holding a single status byte.
  if (b.empty()) {
    d = {kMemMalformed};
    return done();
  }
  if (b[0] == kMemSetRate) {
    if (b.size() < 3) {
      d = {kMemMalformed};
    } else if (b[2] >= 1 && b[2] <= 6) {
      d = {0x00};
      r.newRate = kRateByCode[b[2]];
    } else {
      d = {MemoryCard::kBadAddress};
    }
    return done();
  }
  // Set rate needs no card. Every other command is checked in this order: command range, card
  // present, memory card, then power.
  if (b[0] < kMemRead || b[0] > kMemInfo) {
    d = {kMemUnknown};
    return done();
  }
  SlotData& s = slots_[slot];
  if (!s.card) {
    d = {kMemNoCard};
    return done();
  }
  MemoryCard* m = s.card->Memory();
  if (!m) {
    d = {kMemNotMemoryCard};
    return done();
  }
  if (!s.state.powered) {
    d = {kMemNotPowered};
    return done();
  }
  // The address is big-endian in bytes 1–2, or 0 when the command is shorter.
  std::size_t address = b.size() >= 3 ? static_cast<std::size_t>(b[1] << 8 | b[2]) : 0;
  switch (b[0]) {
    case kMemRead: {
      if (b.size() != 4) {
        d = {kMemMalformed};
        break;
      }
      // A count of 0 means 256. Timing is charged for every requested byte even when the read
      // fails: 16 bytes add 1.6 ms.
      std::size_t n = b[3] ? b[3] : 256;
      Bytes data;
      std::uint8_t st = m->Read(address, n, &data);
      d = {st};
      if (st == MemoryCard::kOk) d.insert(d.end(), data.begin(), data.end());
      r.delay += static_cast<vk::Nanos>(n) * 100 * vk::kMicrosecond;
      break;
    }
    case kMemWrite: {
      // A write takes 1–255 bytes, exactly as many as byte 3 states, at 2 ms each.
      if (b.size() < 4 || b[3] == 0 || b.size() != 4u + b[3]) {
        d = {kMemMalformed};
        break;
      }
      d = {m->Write(address, Bytes(b.begin() + 4, b.end()))};
      r.delay += static_cast<vk::Nanos>(b[3]) * 2 * vk::kMillisecond;
      break;
    }
    case kMemVerify: {
      // Verify accepts zero data bytes and replies with the status and the remaining count.
      if (b.size() < 4 || b.size() != 4u + b[3]) {
        d = {kMemMalformed};
        break;
      }
      std::uint8_t left = 0;
      std::uint8_t st = m->Verify(Bytes(b.begin() + 4, b.end()), &left);
      d = {st, left};
      break;
    }
    case kMemInfo:
      // The size is sent big-endian in two bytes, followed by 1 if the card is protected.
      d = {MemoryCard::kOk, m->CardType(), static_cast<std::uint8_t>(m->Size() >> 8),
           static_cast<std::uint8_t>(m->Size()), static_cast<std::uint8_t>(m->Protected() ? 1 : 0)};
      break;
  }
  return done();
}
}  // namespace sim
