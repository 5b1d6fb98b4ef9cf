// The explorer's reference model: what each slot of each reader is (card,
// power, answer-to-reset, protocol, state) as far as the requests and the
// environment's actions let one know it, and from that, what each request
// must return. The model follows the driver only while it can: any action
// of the environment on a reader, and any outcome it did not foresee, make
// the slot unknown until a reset answers again.
//
// For each request it decides, from the slot before it and what happened
// during it, the statuses that are right:
//  - exact: the slot was known and settled and nothing disturbed it, so the
//    smart card library's refusals (no card, no protocol selected, a
//    protocol not in force...) and the answers that need no reader (state,
//    attributes, reader type) have one right status and output;
//  - on a calm line (no fault family of the line on) the requests that talk
//    to the reader must succeed as well;
//  - otherwise any failure is allowed, and what a success carries is still
//    checked (the card's own answer-to-reset, its own answer to the command,
//    the reader's identification).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/card.h"
#include "tools/explore/cards.h"
#include "tools/rig/ioctl.h"
#include "vk/system.h"

namespace vx7::explore {

// One slot as the driver should see it.
struct SlotModel {
  bool known = true;
  ULONG state = SCARD_ABSENT;
  Bytes atr;           // of the last reset that answered (state >= SCARD_NEGOTIABLE)
  ULONG protocol = 0;  // selected; 0 none
  // A selection failed after its PTS: no protocol is in force, and the card
  // may have taken the new one, so the next selection has no sure outcome
  // until a reset.
  bool ptsUnsure = false;
};

// The slot around one request: what the model knew before it, and what the
// environment did to the reader and the slot while it ran.
struct Around {
  SlotModel before;
  bool cardSlot = true;       // the user card slot (its presence is tracked; the SAM slot's is not)
  bool settled = false;       // nothing happened to the reader or the slot for a while before it
  bool undisturbed = false;   // and nothing during it
  bool normalAtEnd = false;   // the reader plugged, started and awake at its end
  bool lineCalm = false;      // no line fault family could strike
  bool resourcesCalm = true;  // no kernel resource could fail
  bool mayBeCancelled = false;
  // The cards in the slot at the start and at the end (the same when no
  // card changed), and whether the slot held a card at some moment of it
  // and was empty at some moment of it.
  std::shared_ptr<sim::Card> cardAtStart, cardAtEnd;
  bool presentSometime = false, absentSometime = false;
  // For a presence request that ended unanswered: since when the slot has
  // been as it waited for (-1: it is not so at the end), and since when
  // the driver can have seen it so (nothing done to the reader, the card
  // change and the reader's settling past every exchange they came during);
  // the request's own times.
  Nanos wantedSince = -1, seenSince = 0, start = 0, end = 0;
  // The reader-type identification the reader gives, with the driver's
  // marks at bytes 9 and 10.
  Bytes readerId;
  bool cardTypeByte = true;  // the firmware puts the card-type byte ahead of the answer-to-reset
};

// What the model made of one request: the failure to report, if any.
struct Judgement {
  std::string failure;  // empty: the outcome is one the model allows
  std::string checker = "model";
};

// The answer-to-reset the driver reports for a memory card.
extern const Bytes kMemoryCardAtr;

// Whether a card is one the model expects to work (not mute, a PTS it
// answers rightly).
bool CardBehaves(const sim::Card* card);

// Whether GET_READER_TYPE's answer says the driver has not learnt the
// reader's type (an identification of zeros).
bool ReaderTypeUnknown(NTSTATUS status, const Bytes& identification);

// Judges a finished request on a slot and brings the slot's model up to date.
Judgement JudgeRequest(const rig::Call& call, ULONG protocol, const vk::UserRequest& request, const Around& around,
                       SlotModel* slot);

// The environment changed the card in a slot: a user card slot, whose
// presence the driver tracks, settles to the new state; the SAM slot's
// change is found only by the next request.
void CardChanged(SlotModel* slot, bool cardSlot, bool present);
// The environment did something to the reader the model cannot follow.
void Disturbed(SlotModel* slot);

}  // namespace vx7::explore
