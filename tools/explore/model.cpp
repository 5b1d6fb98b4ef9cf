#include "tools/explore/model.h"

#include <algorithm>

#include "sim/atr.h"

namespace vx7::explore {

const Bytes kMemoryCardAtr = {0x3B, 0xBF, 0x18, 0x00, 0x80, 0x31, 0x70, 0x35, 0x53, 0x54, 0x41, 0x52,
                              0x43, 0x4F, 0x53, 0x20, 0x53, 0x32, 0x31, 0x20, 0x43, 0x90, 0x00, 0x9B};

bool CardBehaves(const sim::Card* card) { return card && Traits(card).behaves; }

bool ReaderTypeUnknown(NTSTATUS status, const Bytes& identification) {
  return status == STATUS_SUCCESS && identification == Bytes(VX7_READER_ID_LENGTH, 0);
}

namespace {

bool Gone(NTSTATUS s) { return s == STATUS_DEVICE_REMOVED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE; }

std::string Hex(const Bytes& b) { return b.empty() ? "nothing" : vk::Hex(b); }

// The answers-to-reset a reset of `card` may rightly report: its own, the
// fixed one of a memory card, and, when the reader's identification may
// have been lost at the start (the driver then does not know of the
// card-type byte), the same with that byte in front.
std::vector<Bytes> AtrsOf(sim::Card* card, bool cardTypeByte, bool lineCalm) {
  std::vector<Bytes> atrs;
  if (!card) return atrs;
  const CardTraits& t = Traits(card);
  if (card->Memory() && cardTypeByte) atrs.push_back(kMemoryCardAtr);
  if (!card->Memory() || !cardTypeByte) atrs.push_back(t.atr);
  if (!lineCalm && cardTypeByte) {
    Bytes typed = t.atr;
    typed.insert(typed.begin(), card->CardType());
    atrs.push_back(typed);
  }
  return atrs;
}

// What the library makes of an answer-to-reset: the state it leaves, and the
// protocols it offers.
ULONG StateAfterReset(const Bytes& atr) { return sim::ParseAtr(atr).fixedMode ? SCARD_SPECIFIC : SCARD_NEGOTIABLE; }
ULONG ProtocolsOf(const Bytes& atr) {
  sim::AtrInfo info = sim::ParseAtr(atr);
  ULONG p = 0;
  if (info.fixedMode) return info.fixedProtocol == 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  if (info.protocols & 1) p |= SCARD_PROTOCOL_T0;
  if (info.protocols & 2) p |= SCARD_PROTOCOL_T1;
  if (!info.protocols) p = SCARD_PROTOCOL_T0;
  return p;
}

std::string RequestName(ULONG code) {
  switch (code) {
    case IOCTL_SMARTCARD_POWER: return "POWER";
    case IOCTL_SMARTCARD_SET_PROTOCOL: return "SET_PROTOCOL";
    case IOCTL_SMARTCARD_TRANSMIT: return "TRANSMIT";
    case IOCTL_SMARTCARD_GET_STATE: return "GET_STATE";
    case IOCTL_SMARTCARD_GET_ATTRIBUTE: return "GET_ATTRIBUTE";
    case IOCTL_SMARTCARD_IS_PRESENT: return "IS_PRESENT";
    case IOCTL_SMARTCARD_IS_ABSENT: return "IS_ABSENT";
    case IOCTL_SMARTCARD_MRV_MEM_TRANSMIT: return "MEM_TRANSMIT";
    case IOCTL_SMARTCARD_GET_READER_TYPE: return "GET_READER_TYPE";
    case IOCTL_SMARTCARD_SET_BAUD_RATE: return "SET_BAUD_RATE";
    default: return "control " + std::to_string(code);
  }
}

std::string StatusList(const std::vector<NTSTATUS>& list) {
  std::string text;
  for (NTSTATUS s : list) text += (text.empty() ? "" : " or ") + vk::StatusText(s);
  return text;
}

// The request's verdict in the making.
struct Expect {
  std::vector<NTSTATUS> statuses;  // the right ones
  bool anyFailure = false;         // any failure besides them
  bool stateAccepted = false;      // the library takes the request in this state: never its INVALID_DEVICE_STATE
  bool line = false;               // the request talks to the reader
};

}  // namespace

void CardChanged(SlotModel* slot, bool cardSlot, bool present) {
  if (!cardSlot) {
    slot->known = false;
    return;
  }
  // The driver follows the card slot only while the reader works as the
  // model knows it: a slot it lost track of stays so.
  bool known = slot->known;
  *slot = SlotModel{};
  slot->known = known;
  slot->state = present ? SCARD_SWALLOWED : SCARD_ABSENT;
}

void Disturbed(SlotModel* slot) { slot->known = false; }

Judgement JudgeRequest(const rig::Call& call, ULONG protocol, const vk::UserRequest& request, const Around& a,
                       SlotModel* slot) {
  Judgement j;
  const SlotModel& m = a.before;
  const NTSTATUS status = request.status;
  const Bytes& out = request.output;
  // The library's view of the slot is the model's, and stayed so.
  const bool exact = m.known && a.settled && a.undisturbed;
  sim::Card* card = a.cardAtStart.get();
  const bool cardSame = a.cardAtStart == a.cardAtEnd;
  // Whether the driver sees a card: the card slot's presence is tracked; the
  // SAM slot's is whatever the driver last found.
  const bool present = a.cardSlot ? m.state > SCARD_ABSENT : true;
  const bool behaves = cardSame && CardBehaves(card);
  auto fail = [&](const std::string& text) {
    if (j.failure.empty()) j.failure = text;
  };
  Expect e;
  ULONG value = 0;  // the ULONG a success must return, when one
  bool checkValue = false;

  switch (call.code) {
    case IOCTL_SMARTCARD_POWER: {
      ULONG action = *rig::UlongOf(call.input);
      if (!present) {
        e.statuses = {STATUS_NO_MEDIA};
        break;
      }
      e.line = true;
      if (!card && !a.cardSlot) {
        // No SAM fitted: a reset finds nothing; a power down has nothing to do.
        if (action == SCARD_POWER_DOWN) e.statuses = {STATUS_SUCCESS};
        e.anyFailure = true;
        break;
      }
      if (action == SCARD_POWER_DOWN) {
        e.statuses = {STATUS_SUCCESS};
      } else if (card && Traits(card).mute) {
        e.statuses = {STATUS_UNRECOGNIZED_MEDIA};
      } else if (card && card->Memory() && !a.cardTypeByte) {
        // The oldest firmware does not read memory cards.
        e.statuses = {STATUS_SUCCESS, STATUS_UNRECOGNIZED_MEDIA};
      } else if (action == SCARD_WARM_RESET && m.state < SCARD_NEGOTIABLE) {
        // A warm reset of a card that is not active: the reader may
        // activate it or find no answer.
        e.statuses = {STATUS_SUCCESS, STATUS_UNRECOGNIZED_MEDIA};
      } else {
        e.statuses = {STATUS_SUCCESS};
      }
      break;
    }
    case IOCTL_SMARTCARD_SET_PROTOCOL: {
      ULONG mask = *rig::UlongOf(call.input);
      if (!present) {
        e.statuses = {STATUS_NO_MEDIA};
      } else if (m.state < SCARD_NEGOTIABLE) {
        e.statuses = {STATUS_INVALID_DEVICE_STATE};
      } else if (m.atr == kMemoryCardAtr) {
        // A memory card is answered at once, whatever the mask.
        e.statuses = {STATUS_SUCCESS};
        value = PROTOCOL_MEMORY_CARD, checkValue = true;
      } else if (m.state == SCARD_SPECIFIC && m.protocol) {
        // A protocol in force stays; another is refused without a new reset.
        if (mask & m.protocol) {
          e.statuses = {STATUS_SUCCESS};
          e.line = true;
          value = m.protocol, checkValue = true;
        } else {
          e.statuses = {STATUS_INVALID_DEVICE_STATE};
        }
      } else {
        ULONG p = mask & ProtocolsOf(m.atr);
        if (!p) {
          e.statuses = {STATUS_INVALID_PARAMETER};
        } else {
          e.statuses = {STATUS_SUCCESS};
          e.line = true;
          // A card that may have left its first protocol at an earlier PTS
          // may not take another.
          if (m.ptsUnsure) e.anyFailure = true;
          value = (p & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0, checkValue = true;
        }
      }
      break;
    }
    case IOCTL_SMARTCARD_TRANSMIT:
      if (!present) {
        e.statuses = {STATUS_NO_MEDIA};
      } else if (!m.protocol || protocol != m.protocol) {
        e.statuses = {STATUS_INVALID_DEVICE_STATE};
      } else if (m.protocol == PROTOCOL_MEMORY_CARD) {
        e.statuses = {STATUS_INVALID_DEVICE_REQUEST};  // no transmission protocol for a memory card
      } else {
        e.statuses = {STATUS_SUCCESS};
        e.line = true;
        e.stateAccepted = true;
        // A card that does not behave may be stuck after its PTS.
        if (!behaves) e.anyFailure = true;
      }
      break;
    case IOCTL_SMARTCARD_GET_STATE:
      e.statuses = {STATUS_SUCCESS};
      value = m.state, checkValue = true;
      break;
    case IOCTL_SMARTCARD_GET_ATTRIBUTE: {
      ULONG tag = *rig::UlongOf(call.input);
      auto fits = [&](size_t n) { return call.outputLength >= n ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL; };
      switch (tag) {
        case SCARD_ATTR_VENDOR_NAME:
        case SCARD_ATTR_VENDOR_IFD_TYPE: e.statuses = {fits(7)}; break;
        case SCARD_ATTR_ATR_STRING:
          e.statuses = {m.state <= SCARD_SWALLOWED || m.atr.empty() ? STATUS_NO_MEDIA : fits(m.atr.size())};
          break;
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
          e.statuses = {fits(4)};
          value = m.protocol, checkValue = true;
          break;
        default: e.statuses = {fits(4)}; break;
      }
      break;
    }
    case IOCTL_SMARTCARD_GET_READER_TYPE:
      e.statuses = {call.outputLength >= VX7_READER_ID_LENGTH ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL};
      break;
    case IOCTL_SMARTCARD_IS_PRESENT:
    case IOCTL_SMARTCARD_IS_ABSENT: {
      bool wantPresent = call.code == IOCTL_SMARTCARD_IS_PRESENT;
      // Answered at once when the slot is so; parked until it changes (or
      // the request is cancelled) otherwise. The SAM slot's presence is not
      // tracked: the driver keeps what it last knew.
      e.statuses = {wantPresent == present ? STATUS_SUCCESS : STATUS_CANCELLED};
      break;
    }
    case IOCTL_SMARTCARD_MRV_MEM_TRANSMIT:
      e.statuses = {STATUS_SUCCESS};
      e.line = true;
      break;
    default: e.anyFailure = true; break;
  }

  // ---- the status
  if (!exact) e.anyFailure = true;
  if (e.line && (!a.lineCalm || !a.undisturbed)) e.anyFailure = true;
  if (!a.resourcesCalm) e.anyFailure = true;
  if (a.mayBeCancelled) e.statuses.push_back(STATUS_CANCELLED);
  if (!a.undisturbed) e.statuses.push_back(STATUS_CANCELLED);
  // A presence request may complete whenever the slot was so at some
  // moment of it, once anything moved.
  if ((call.code == IOCTL_SMARTCARD_IS_PRESENT || call.code == IOCTL_SMARTCARD_IS_ABSENT) && !exact)
    e.statuses.push_back(STATUS_SUCCESS);
  // Not exact: the model cannot tell; what a success carries is still judged.
  // Whatever the line does, the library's refusal of the slot's state is
  // not among the failures of a request it takes in that state.
  const bool anyFailureFits =
      e.anyFailure && NT_ERROR(status) && !(e.stateAccepted && status == STATUS_INVALID_DEVICE_STATE);
  bool allowed = !exact || std::find(e.statuses.begin(), e.statuses.end(), status) != e.statuses.end() ||
                 anyFailureFits || (Gone(status) && !a.undisturbed);
  std::string what = RequestName(call.code);
  if (!allowed)
    fail(what + " returned " + vk::StatusText(status) + ", the model expects " + StatusList(e.statuses) +
         (e.anyFailure ? " or a failure" : "") + " (slot state " + std::to_string(m.state) + ", protocol " +
         std::to_string(m.protocol) + ")");

  // ---- a presence request that waited in vain
  // A request parked for a state the slot has had for a good while, since
  // the reader last settled, must have been completed: the lines show it,
  // and card tracking completes the parked request on what it reads. That
  // holds across a stop and start, a sleep or an unplugging of the reader
  // meanwhile (the request stays parked through them).
  if ((call.code == IOCTL_SMARTCARD_IS_PRESENT || call.code == IOCTL_SMARTCARD_IS_ABSENT) &&
      status == STATUS_CANCELLED && a.cardSlot && a.normalAtEnd && a.lineCalm && a.resourcesCalm &&
      a.wantedSince >= 0) {
    Nanos since = std::max({a.wantedSince, a.seenSince, a.start});
    constexpr Nanos kTrackingBound = 2 * vk::kSecond;
    if (a.end - since > kTrackingBound)
      fail(RequestName(call.code) + " waited " + std::to_string((a.end - since) / vk::kMillisecond) +
           " ms with the slot as it waited for, and was cancelled");
  }

  // ---- what a success carries
  if (status == STATUS_SUCCESS) {
    switch (call.code) {
      case IOCTL_SMARTCARD_POWER: {
        ULONG action = *rig::UlongOf(call.input);
        if (action == SCARD_POWER_DOWN) {
          if (!out.empty()) fail("POWER down returned " + Hex(out));
          break;
        }
        std::vector<Bytes> atrs = AtrsOf(card, a.cardTypeByte, a.lineCalm);
        if (!cardSame) {
          auto more = AtrsOf(a.cardAtEnd.get(), a.cardTypeByte, a.lineCalm);
          atrs.insert(atrs.end(), more.begin(), more.end());
        }
        bool oldMemory = (card && card->Memory() && !a.cardTypeByte);
        // A card taken out just before the request may still have answered
        // (the change was on its way to the reader): nothing to compare with.
        bool cardLeaving = atrs.empty() && !a.settled;
        if (!oldMemory && !cardLeaving && std::find(atrs.begin(), atrs.end(), out) == atrs.end())
          fail("POWER returned the answer-to-reset " + Hex(out) + ", not the card's " +
               (atrs.empty() ? std::string("(no card)") : Hex(atrs[0])));
        if (out.size() != request.information) fail("POWER's information is not the answer's length");
        break;
      }
      case IOCTL_SMARTCARD_SET_PROTOCOL: {
        auto p = rig::UlongOf(out);
        if (!p || out.size() != 4) fail("SET_PROTOCOL succeeded with " + Hex(out));
        else if (checkValue && exact && *p != value)
          fail("SET_PROTOCOL selected " + std::to_string(*p) + ", the model expects " + std::to_string(value));
        else if (*p != SCARD_PROTOCOL_T0 && *p != SCARD_PROTOCOL_T1 && *p != PROTOCOL_MEMORY_CARD)
          fail("SET_PROTOCOL selected " + std::to_string(*p));
        break;
      }
      case IOCTL_SMARTCARD_GET_STATE: {
        auto s = rig::UlongOf(out);
        if (!s) fail("GET_STATE succeeded with " + Hex(out));
        else if (exact && *s != value)
          fail("GET_STATE says " + std::to_string(*s) + ", the model expects " + std::to_string(value));
        break;
      }
      case IOCTL_SMARTCARD_GET_ATTRIBUTE: {
        ULONG tag = *rig::UlongOf(call.input);
        auto text = [](const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); };
        if (tag == SCARD_ATTR_VENDOR_NAME && out != text("MORVANE")) fail("the vendor name is " + Hex(out));
        else if (tag == SCARD_ATTR_VENDOR_IFD_TYPE && out != text("VX710RD")) fail("the reader type is " + Hex(out));
        else if (tag == SCARD_ATTR_ATR_STRING && exact && out != m.atr)
          fail("the answer-to-reset attribute is " + Hex(out) + ", POWER returned " + Hex(m.atr));
        else if (tag == SCARD_ATTR_CURRENT_PROTOCOL_TYPE && exact && rig::UlongOf(out) != value)
          fail("the current protocol attribute is " + Hex(out) + ", SET_PROTOCOL selected " + std::to_string(value));
        break;
      }
      case IOCTL_SMARTCARD_GET_READER_TYPE:
        if (out != a.readerId && !ReaderTypeUnknown(status, out))
          fail("the reader's identification is " + Hex(out) + ", the reader gave " + Hex(a.readerId));
        break;
      case IOCTL_SMARTCARD_IS_PRESENT:
        if (a.cardSlot && !a.presentSometime && a.settled && a.undisturbed)
          fail("IS_PRESENT completed while the slot stayed empty");
        break;
      case IOCTL_SMARTCARD_IS_ABSENT:
        if (a.cardSlot && !a.absentSometime && a.settled && a.undisturbed)
          fail("IS_ABSENT completed while the card stayed in");
        break;
      case IOCTL_SMARTCARD_MRV_MEM_TRANSMIT: {
        // The reader's memory-card read: status 00 and the bytes, from a
        // powered memory card only. A reply that is not a data reply (the
        // odd-reply fault: ACK, or data with nothing in it) gives success
        // with no output: nothing to judge then.
        if (out.empty() || out[0] != 0x00) break;
        sim::MemoryCard* memory = card ? card->Memory() : nullptr;
        if (!memory && a.cardAtEnd) memory = a.cardAtEnd->Memory();
        if (!memory) {
          if (cardSame)
            fail("a memory-card command succeeded on " + std::string(card ? "a processor card" : "an empty slot"));
          break;
        }
        if (call.input.size() == 4 && call.input[0] == 0x01) {
          size_t at = size_t(call.input[1] << 8 | call.input[2]), n = call.input[3] ? call.input[3] : 256;
          const Bytes& c = memory->Contents();
          if (at + n <= c.size() &&
              Bytes(out.begin() + 1, out.end()) != Bytes(c.begin() + long(at), c.begin() + long(at + n)))
            fail("a memory-card read returned " + Hex(out) + ", the card holds " +
                 Hex(Bytes(c.begin() + long(at), c.begin() + long(at + n))));
        }
        break;
      }
      default: break;
    }
  }

  // ---- the slot after it
  // An outcome the model foresaw exactly keeps it in step; a request that
  // changes nothing of the slot keeps what it knew; anything else leaves the
  // slot unknown until a reset answers.
  const bool foreseen = exact && std::find(e.statuses.begin(), e.statuses.end(), status) != e.statuses.end() &&
                        !(status == STATUS_CANCELLED && e.line);  // a cancelled exchange may have reached the reader
  const bool changes = call.code == IOCTL_SMARTCARD_POWER || call.code == IOCTL_SMARTCARD_SET_PROTOCOL ||
                       call.code == IOCTL_SMARTCARD_TRANSMIT || call.code == IOCTL_SMARTCARD_MRV_MEM_TRANSMIT;
  // A request that changes nothing leaves the slot as the requests that
  // ended while it ran left it (a presence request of card tracking stays
  // parked across a whole session of the client's).
  SlotModel next = changes ? m : *slot;
  if (changes) next.known = foreseen || (status == STATUS_SUCCESS && m.known && a.undisturbed);
  if (call.code == IOCTL_SMARTCARD_POWER) {
    ULONG action = *rig::UlongOf(call.input);
    if (status == STATUS_SUCCESS || status == STATUS_UNRECOGNIZED_MEDIA) next.ptsUnsure = false;
    if (status == STATUS_SUCCESS) {
      // A reset that answered, or a power down, tells the slot's state
      // whatever the model knew before (unless a change of the card was
      // still on its way to the driver).
      next.known = a.settled;
      next.protocol = 0;
      if (action == SCARD_POWER_DOWN) {
        next.state = SCARD_SWALLOWED;
        next.atr.clear();
      } else {
        next.atr = out;
        next.state = StateAfterReset(out);
      }
    } else if (status == STATUS_UNRECOGNIZED_MEDIA) {
      // No answer: the card is powered down (SWALLOWED), or left PRESENT
      // when that power down failed; either way no protocol.
      next.known = false;
      next.atr.clear();
      next.protocol = 0;
    }
  } else if (call.code == IOCTL_SMARTCARD_SET_PROTOCOL) {
    // A selection that succeeded tells the protocol in force whatever the
    // model knew; a refused mask leaves none.
    if (status == STATUS_SUCCESS && out.size() == 4) {
      next.protocol = *rig::UlongOf(out);
      next.state = SCARD_SPECIFIC;
    } else if (status == STATUS_INVALID_PARAMETER && foreseen) {
      next.protocol = 0;
    } else if (exact && NT_ERROR(status) && !foreseen && status != STATUS_NO_MEDIA && !Gone(status) &&
               status != STATUS_INVALID_PARAMETER && status != STATUS_BUFFER_TOO_SMALL) {
      // A selection the library took that then failed at the reader (the
      // parameter command or the PTS before it lost, refused, cut short or
      // cancelled), the slot's state left as it was:
      ULONG mask = *rig::UlongOf(call.input);
      const bool reselection = m.state == SCARD_SPECIFIC &&
                               (m.protocol == SCARD_PROTOCOL_T0 || m.protocol == SCARD_PROTOCOL_T1) &&
                               (mask & m.protocol);
      if (reselection) {
        // the protocol in force asked for again: no PTS went out, so the
        // card is still in it and it stays selected;
        next.known = true;
      } else if (m.state == SCARD_NEGOTIABLE && m.atr != kMemoryCardAtr && (mask & ProtocolsOf(m.atr))) {
        // after a PTS (or a try at one) nobody knows the card's protocol
        // for sure: none is selected until a reset.
        next.known = true;
        next.protocol = 0;
        next.ptsUnsure = true;
      }
    }
  }
  // A change of the card still on its way to the driver may come before or
  // after what this request did to the slot.
  if (!a.undisturbed || (changes && !a.settled)) next.known = false;
  *slot = next;
  return j;
}

}  // namespace vx7::explore
