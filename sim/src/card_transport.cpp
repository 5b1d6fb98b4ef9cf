// Card transport, the card's side of the contacts: timing units, check
// codes, the PTS answer, T=0 procedure bytes and characters, T=1 blocks with
// chaining, waiting-time extensions and error recovery.
#include <algorithm>

#include "card_parts.h"
#include "sim/card.h"

namespace sim {

using namespace cardparts;

// The even INS codes of ISO/IEC 7816-4 whose command carries no data and whose
// answer does. Their odd forms (B1, B3, CB, CD) carry a data object in the
// command (an offset or a tag list), so under T=0 they are sent as incoming
// commands and their answer comes back through GET RESPONSE. Commands that
// carry nothing either way work in both directions; MANAGE CHANNEL is here
// because opening a channel answers its number.
bool IsOutgoingT0Ins(std::uint8_t ins) {
  switch (ins) {
    case 0xB0:  // READ BINARY
    case 0xB2:  // READ RECORD(S)
    case 0x84:  // GET CHALLENGE
    case 0xC0:  // GET RESPONSE
    case 0xCA:  // GET DATA
    case 0xCC:  // GET NEXT DATA
    case 0x70:  // MANAGE CHANNEL
      return true;
    default: return false;
  }
}

vk::Nanos Etu(unsigned f, unsigned d) {
  if (d == 0) d = 1;
  return static_cast<vk::Nanos>(static_cast<double>(f) * 1e9 / (static_cast<double>(d) * kCardClockHz));
}

vk::Nanos BlockWaitingTime(std::uint8_t bwi, unsigned f, unsigned d) {
  double seconds = static_cast<double>(1u << (bwi & 0x0F)) * 960.0 * 372.0 / kCardClockHz;
  return static_cast<vk::Nanos>(seconds * 1e9) + 11 * Etu(f, d);
}

std::uint8_t Lrc(const std::uint8_t* data, std::size_t length) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < length; ++i) x ^= data[i];
  return x;
}

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

Bytes ProcessorCard::Pts(const Bytes& request) {
  if (!active_ || stuck_ || config_.mute) return {};
  if (!ptsAllowed_) return {};
  ptsAllowed_ = false;
  auto refuse = [&] {
    stuck_ = true;
    return Bytes{};
  };
  if (config_.pts == PtsMode::kSilent) return refuse();
  if (request.size() < 3 || request[0] != 0xFF) return refuse();
  std::uint8_t pts0 = request[1];
  std::size_t expected = 3 + ((pts0 & 0x10) ? 1 : 0) + ((pts0 & 0x20) ? 1 : 0) + ((pts0 & 0x40) ? 1 : 0);
  if (request.size() != expected) return refuse();
  if (Lrc(request.data(), request.size()) != 0) return refuse();
  int t = pts0 & 0x0F;
  if (t > 1 || !(info_.protocols & (1u << t))) return refuse();
  if (info_.fixedMode && t != info_.fixedProtocol) return refuse();
  unsigned f = 372, d = 1;
  if (pts0 & 0x10) {
    std::uint8_t pts1 = request[2];
    std::uint8_t fi = pts1 >> 4, di = pts1 & 0x0F;
    f = FiToF(fi);
    d = DiToD(di);
    bool isDefault = (fi <= 1 && di == 1);
    bool supported = info_.hasTa1 && f != 0 && d != 0 && f == FiToF(info_.fi) && d <= DiToD(info_.di);
    if (!isDefault && !supported) return refuse();
  }
  Bytes answer = request;
  switch (config_.pts) {
    case PtsMode::kAccept:
      protocol_ = t;
      f_ = f;
      d_ = d;
      break;
    case PtsMode::kBadCheck: answer.back() ^= 0x01; break;
    case PtsMode::kWrongEcho:
      if (pts0 & 0x10) answer[2] ^= 0x01;
      else answer[1] ^= 0x01;
      answer.back() = 0;
      answer.back() = Lrc(answer.data(), answer.size() - 1);
      break;
    case PtsMode::kSilent: break;
  }
  return answer;
}

// ----- T=0, card side --------------------------------------------------------

void ProcessorCard::T0Begin() {
  t0Header_.clear();
  t0Data_.clear();
  t0Need_ = 0;
  t0FirstSent_ = false;
}

ApduResult ProcessorCard::RunT0(const Bytes& h, const Bytes& data) {
  std::uint8_t ins = h[1];
  CardApplication* app = config_.application.get();
  // GET RESPONSE after 61xx is the card's own; an application sees it only
  // when nothing is kept.
  if (ins == 0xC0 && (app ? !t0Pending_.empty() : h[0] == 0x00)) {
    int le = h[4] ? h[4] : 256;
    if (t0Pending_.empty()) return Sw(0x69, 0x85);
    if (static_cast<std::size_t>(le) > t0Pending_.size()) return Sw(0x6C, static_cast<std::uint8_t>(t0Pending_.size()));
    ApduResult r;
    r.data.assign(t0Pending_.begin(), t0Pending_.begin() + le);
    t0Pending_.erase(t0Pending_.begin(), t0Pending_.begin() + le);
    if (!t0Pending_.empty()) {
      r.sw1 = 0x61;
      r.sw2 = t0Pending_.size() >= 256 ? 0 : static_cast<std::uint8_t>(t0Pending_.size());  // 00: 256 or more
    }
    return r;
  }
  t0Pending_.clear();
  if (t0Incoming_) {
    ApduResult r;
    if (app) {
      // Case 1 (P3 00: the bare header) or case 3; a case 4 command is sent
      // as its case 3 form and its answer kept for GET RESPONSE.
      Bytes apdu(h.begin(), h.begin() + (data.empty() ? 4 : 5));
      apdu.insert(apdu.end(), data.begin(), data.end());
      r = app->Execute(apdu);
    } else {
      r = fs_.Execute(h[0], ins, h[2], h[3], data, 256);
    }
    if (!r.data.empty() && r.sw1 == 0x90) {
      t0Pending_ = r.data;
      r.data.clear();
      r.sw1 = 0x61;
      r.sw2 = t0Pending_.size() >= 256 ? 0 : static_cast<std::uint8_t>(t0Pending_.size());  // 00: 256 or more
    }
    r.data.clear();
    return r;
  }
  int le = h[4] ? h[4] : 256;
  ApduResult r = app ? app->Execute(h) : fs_.Execute(h[0], ins, h[2], h[3], {}, le);
  if (!r.data.empty() && r.data.size() != static_cast<std::size_t>(le)) {
    // 6C 00 asks for 256 bytes, the most a short Le can take.
    std::uint8_t available = r.data.size() >= 256 ? 0 : static_cast<std::uint8_t>(r.data.size());
    return Sw(0x6C, available);
  }
  return r;
}

Bytes ProcessorCard::T0Procedure1() {
  Bytes out(config_.t0NullBytes, 0x60);
  return out;
}

Bytes ProcessorCard::T0Receive(const std::uint8_t* data, std::size_t length, vk::Nanos* busy) {
  *busy = 0;
  Bytes out;
  if (!active_ || stuck_ || protocol_ != 0 || config_.mute) return out;
  std::uint8_t ins = t0Header_.size() > 1 ? t0Header_[1] : 0;
  auto finish = [&](const ApduResult& r, bool outgoing) {
    Bytes nulls = T0Procedure1();
    out.insert(out.end(), nulls.begin(), nulls.end());
    if (outgoing && !r.data.empty()) {
      std::uint8_t ins = t0Header_[1];
      switch (config_.t0Procedure) {
        case T0Procedure::kAllAtOnce:
          out.push_back(ins);
          out.insert(out.end(), r.data.begin(), r.data.end());
          break;
        case T0Procedure::kByteByByte:
          for (std::uint8_t b : r.data) {
            out.push_back(static_cast<std::uint8_t>(~ins));
            out.push_back(b);
          }
          break;
        case T0Procedure::kMixed:
          out.push_back(static_cast<std::uint8_t>(~ins));
          out.push_back(r.data[0]);
          if (r.data.size() > 1) {
            out.push_back(ins);
            out.insert(out.end(), r.data.begin() + 1, r.data.end());
          }
          break;
      }
    }
    out.push_back(r.sw1);
    out.push_back(r.sw2);
    *busy = config_.processingTime;
    t0Header_.clear();
    t0Need_ = 0;
  };

  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t b = data[i];
    if (t0Header_.size() < 5) {
      t0Header_.push_back(b);
      if (t0Header_.size() < 5) continue;
      ins = t0Header_[1];
      t0Data_.clear();
      if ((ins & 0xF0) == 0x60 || (ins & 0xF0) == 0x90) {
        finish(Sw(0x6D, 0x00), false);
        return out;
      }
      bool incoming, outgoing;
      if (config_.application) {
        // The application judges CLA and INS; the card only needs the
        // direction (see IsOutgoingT0Ins).
        outgoing = IsOutgoingT0Ins(ins);
        incoming = !outgoing;
      } else {
        incoming = ins == 0xA4 || ins == 0xD6;
        outgoing = ins == 0xB0 || ins == 0x84 || ins == 0xC0;
        if (t0Header_[0] != 0x00) {
          finish(Sw(0x6E, 0x00), false);
          return out;
        }
        if (!incoming && !outgoing) {
          finish(Sw(0x6D, 0x00), false);
          return out;
        }
      }
      t0Incoming_ = incoming;
      if (outgoing) {
        finish(RunT0(t0Header_, {}), true);
        return out;
      }
      t0Need_ = t0Header_[4];
      if (t0Need_ == 0) {
        finish(RunT0(t0Header_, {}), false);
        return out;
      }
      Bytes nulls = T0Procedure1();
      out.insert(out.end(), nulls.begin(), nulls.end());
      t0FirstSent_ = config_.t0Procedure == T0Procedure::kAllAtOnce;
      out.push_back(t0FirstSent_ ? ins : static_cast<std::uint8_t>(~ins));
      continue;
    }
    if (t0Need_ == 0) continue;  // surplus characters are not read
    t0Data_.push_back(b);
    if (--t0Need_ == 0) {
      finish(RunT0(t0Header_, t0Data_), false);
      return out;
    }
    if (config_.t0Procedure == T0Procedure::kByteByByte) {
      out.push_back(static_cast<std::uint8_t>(~ins));
    } else if (config_.t0Procedure == T0Procedure::kMixed && !t0FirstSent_) {
      t0FirstSent_ = true;
      out.push_back(ins);
    }
  }
  return out;
}

// ----- T=1, card side --------------------------------------------------------

Bytes ProcessorCard::Block(std::uint8_t pcb, const Bytes& inf) const {
  Bytes b = {0x00, pcb, static_cast<std::uint8_t>(inf.size())};
  b.insert(b.end(), inf.begin(), inf.end());
  if (info_.crc) {
    std::uint16_t crc = Crc16(b.data(), b.size());
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc));
  } else {
    b.push_back(Lrc(b.data(), b.size()));
  }
  return b;
}

Bytes ProcessorCard::Send(Bytes block) {
  lastBlock_ = block;
  if (corruptNext_ > 0) {
    --corruptNext_;
    block.back() ^= 0x5A;
  }
  return block;
}

Bytes ProcessorCard::RBlock(std::uint8_t error) {
  return Send(Block(static_cast<std::uint8_t>(0x80 | (nr_ << 4) | error), {}));
}

Bytes ProcessorCard::NextChunk() {
  std::size_t n = std::min<std::size_t>(ifsd_, txRemaining_.size());
  Bytes chunk(txRemaining_.begin(), txRemaining_.begin() + static_cast<long>(n));
  txRemaining_.erase(txRemaining_.begin(), txRemaining_.begin() + static_cast<long>(n));
  bool more = !txRemaining_.empty();
  std::uint8_t pcb = static_cast<std::uint8_t>((ns_ << 6) | (more ? 0x20 : 0));
  ns_ ^= 1;
  txChaining_ = more;
  return Block(pcb, chunk);
}

Bytes ProcessorCard::StartAnswer(Bytes response, vk::Nanos* busy) {
  if (ifsRequest_) {
    deferred_ = std::move(response);
    deferredValid_ = true;
    std::uint8_t size = *ifsRequest_;
    ifsRequest_.reset();
    return Send(Block(0xC1, {size}));
  }
  txRemaining_ = std::move(response);
  return Send(NextChunk());
}

ApduResult ProcessorCard::RunApdu(const Bytes& a) {
  if (a.size() < 4) return Sw(0x67, 0x00);
  if (config_.application) return config_.application->Execute(a);
  Bytes data;
  int le = -1;
  if (a.size() == 5) {
    le = a[4] ? a[4] : 256;
  } else if (a.size() > 5) {
    std::size_t lc = a[4];
    if (lc == 0) return Sw(0x67, 0x00);  // extended lengths are not supported
    if (a.size() == 5 + lc) {
    } else if (a.size() == 6 + lc) {
      le = a.back() ? a.back() : 256;
    } else {
      return Sw(0x67, 0x00);
    }
    data.assign(a.begin() + 5, a.begin() + 5 + static_cast<long>(lc));
  }
  return fs_.Execute(a[0], a[1], a[2], a[3], data, le);
}

Bytes ProcessorCard::T1Receive(const Bytes& block, vk::Nanos* busy) {
  *busy = 0;
  if (!active_ || stuck_ || protocol_ != 1 || config_.mute) return {};
  ++blocksReceived_;
  if (ignoreNext_ > 0) {
    --ignoreNext_;
    return {};
  }
  std::size_t edc = info_.crc ? 2 : 1;
  if (block.size() < 3 + edc) return RBlock(2);
  std::size_t body = block.size() - edc;
  bool edcOk;
  if (info_.crc) {
    std::uint16_t crc = Crc16(block.data(), body);
    edcOk = block[body] == static_cast<std::uint8_t>(crc >> 8) && block[body + 1] == static_cast<std::uint8_t>(crc);
  } else {
    edcOk = Lrc(block.data(), body) == block[body];
  }
  if (!edcOk) return RBlock(1);
  std::size_t len = block[2];
  if (len == 0xFF || block.size() != 3 + len + edc) return RBlock(2);
  std::uint8_t pcb = block[1];
  Bytes inf(block.begin() + 3, block.begin() + 3 + static_cast<long>(len));

  if ((pcb & 0x80) == 0) {  // I-block
    if (len > ifsc_) return RBlock(2);
    std::uint8_t ns = (pcb >> 6) & 1;
    if (ns != nr_) return RBlock(2);
    txChaining_ = false;
    txRemaining_.clear();
    nr_ ^= 1;
    rxChain_.insert(rxChain_.end(), inf.begin(), inf.end());
    if (rxChain_.size() > 1024) {
      rxChain_.clear();
      return RBlock(2);
    }
    if (pcb & 0x20) return RBlock(0);  // acknowledges, asks for the next part
    Bytes apdu = std::move(rxChain_);
    rxChain_.clear();
    ApduResult r = RunApdu(apdu);
    Bytes response = r.data;
    response.push_back(r.sw1);
    response.push_back(r.sw2);
    vk::Nanos bwt = BlockWaitingTime(info_.bwi, f_, d_);
    if (config_.processingTime > bwt) {
      wtxPending_ = true;
      pendingResponse_ = std::move(response);
      vk::Nanos m = (config_.processingTime + bwt - 1) / bwt;
      if (m > 255) m = 255;
      return Send(Block(0xC3, {static_cast<std::uint8_t>(m)}));
    }
    *busy = config_.processingTime;
    return StartAnswer(std::move(response), busy);
  }

  if ((pcb & 0xC0) == 0x80) {  // R-block
    if ((pcb & 0x2C) != 0 || len != 0) return RBlock(2);
    std::uint8_t nr = (pcb >> 4) & 1;
    // Only an R-block that reports no error acknowledges a chained block;
    // one that reports an error asks for the last block again, whatever its
    // N(R) says (a host that lost count must not skip a part of the answer).
    if (txChaining_ && nr == ns_ && (pcb & 0x03) == 0) return Send(NextChunk());
    if (lastBlock_.empty()) return RBlock(2);
    return Send(lastBlock_);
  }

  switch (pcb) {  // S-block
    case 0xC0:    // RESYNCH request
      ns_ = nr_ = 0;
      ifsd_ = 32;
      ifsc_ = info_.ifsc;
      rxChain_.clear();
      txRemaining_.clear();
      txChaining_ = false;
      wtxPending_ = false;
      deferredValid_ = false;
      ++resyncs_;
      return Send(Block(0xE0, {}));
    case 0xC1:  // IFS request
      if (len != 1 || inf[0] == 0 || inf[0] == 0xFF) return RBlock(2);
      ifsd_ = inf[0];
      return Send(Block(0xE1, inf));
    case 0xC2:  // ABORT request
      rxChain_.clear();
      txRemaining_.clear();
      txChaining_ = false;
      return Send(Block(0xE2, {}));
    case 0xE3:  // WTX response
      if (!wtxPending_ || len != 1) return RBlock(2);
      wtxPending_ = false;
      *busy = config_.processingTime;
      return StartAnswer(std::move(pendingResponse_), busy);
    case 0xE1:  // IFS response to the card's own request
      if (!deferredValid_ || len != 1 || inf[0] == 0 || inf[0] == 0xFF) return RBlock(2);
      ifsc_ = inf[0];
      deferredValid_ = false;
      txRemaining_ = std::move(deferred_);
      return Send(NextChunk());
    default: return RBlock(2);
  }
}
}  // namespace sim
