// The checkers that look at each request as it ends (status, completion,
// transmit, at-most-once, and the model's judgement) and at the stack once it
// is quiet (card-state, liveness, leftover); they only observe.
#include "tools/explore/run.h"

namespace vx7::explore {

void Run::Check(const std::string& what, NTSTATUS status) {
  // A query refused because the device is in use is the manager's
  // ordinary answer.
  if (what.rfind("query", 0) == 0 && status == STATUS_DEVICE_BUSY) return;
  if (!DefinedStatus(status)) Fail("status", what + " returned " + vk::StatusText(status));
}

void Run::Finished(Tracked& t) {
  t.end = sys_->Now();
  const auto& r = *t.request;
  if (!DefinedStatus(r.status)) Fail("status", t.what + " completed with " + vk::StatusText(r.status));
  if (t.bounded && sys_->Now() - t.start > kRequestBound)
    Fail("completion", t.what + " took " + std::to_string((sys_->Now() - t.start) / kSecond) + " s");
  if (r.status == STATUS_SUCCESS && t.code == IOCTL_SMARTCARD_TRANSMIT && t.apps) CheckTransmit(t);
  if (t.code == IOCTL_SMARTCARD_TRANSMIT && t.protocol == SCARD_PROTOCOL_T0 && t.apps) CheckOnce(t);
  if (t.reader >= 0 && DefinedStatus(r.status)) {
    ReaderState& reader = readers_[size_t(t.reader)];
    Around a = t.around;
    AroundEnd(t, &a);
    Judgement j = JudgeRequest(t.call, t.protocol, r, a, &reader.model[t.slot]);
    if (!j.failure.empty()) Fail(j.checker, t.what + ": " + j.failure);
  }
}

bool Run::LineCalm() const {
  if (!faultsOn_) return true;
  for (unsigned f = 0; f < kFamilies; ++f)
    if (On(Family(f)) && (ReaderFault(f) || f == kPortFail || f == kPortDelay || f == kGarble || f == kLoseHead))
      return false;
  return true;
}

Around Run::AroundStart(int reader, int slot, const rig::Call& call, Nanos wait) {
  ReaderState& r = readers_[size_t(reader)];
  Around a;
  a.before = r.model[slot];
  a.cardSlot = slot == 0;
  Nanos now = sys_->Now();
  a.settled = r.Normal() && now >= r.settledAt && now >= r.cardSettledAt[slot];
  a.lineCalm = LineCalm();
  a.resourcesCalm = !(faultsOn_ && On(kResources));
  a.mayBeCancelled = wait >= 0;
  a.cardAtStart = r.sim->CardIn(slot);
  a.readerId = r.readerId;
  a.cardTypeByte = r.cardTypeByte;
  (void)call;
  return a;
}

namespace {
bool TalksToTheReader(ULONG code) {
  return code == IOCTL_SMARTCARD_POWER || code == IOCTL_SMARTCARD_SET_PROTOCOL || code == IOCTL_SMARTCARD_TRANSMIT ||
         code == IOCTL_SMARTCARD_MRV_MEM_TRANSMIT || code == IOCTL_SMARTCARD_SET_BAUD_RATE;
}
}  // namespace

Nanos Run::CardSeenFrom(int reader, int slot) const {
  const ReaderState& r = readers_[size_t(reader)];
  Nanos at = r.cardAt[slot];
  if (at < 0) return 0;
  Nanos seen = at;
  for (const Tracked& o : tracked_) {
    if (o.reader != reader || !TalksToTheReader(o.code) || o.start > at) continue;
    if (o.end < 0) return -1;  // still at the reader
    seen = std::max(seen, o.end);
  }
  return seen;
}

void Run::AroundEnd(const Tracked& t, Around* a) {
  ReaderState& r = readers_[size_t(t.reader)];
  Nanos now = sys_->Now();
  Nanos seen = CardSeenFrom(t.reader, t.slot);
  if (seen < 0 || t.start < seen + kSecond) a->settled = false;
  a->undisturbed = r.Normal() && r.epoch == t.epoch && r.cardEpoch[t.slot] == t.cardEpoch;
  a->lineCalm = a->lineCalm && LineCalm();
  a->resourcesCalm = a->resourcesCalm && !(faultsOn_ && On(kResources));
  a->cardAtEnd = r.sim->CardIn(t.slot);
  // Whether the card slot held a card, and was empty, at some moment of the
  // request (a change takes the driver a moment to see: the window reaches
  // a second back).
  bool present = !r.presence.empty() && r.presence.front().second;
  bool sawPresent = false, sawAbsent = false;
  for (auto& [at, in] : r.presence) {
    if (at <= t.start - kSecond) present = in;
    if (at > t.start - kSecond && at <= now) (in ? sawPresent : sawAbsent) = true;
  }
  (present ? sawPresent : sawAbsent) = true;
  a->presentSometime = sawPresent;
  a->absentSometime = sawAbsent;
  // Since when the card slot has been as a presence request waits for.
  bool wantPresent = t.code == IOCTL_SMARTCARD_IS_PRESENT;
  if (t.slot == 0 && (t.code == IOCTL_SMARTCARD_IS_PRESENT || t.code == IOCTL_SMARTCARD_IS_ABSENT) &&
      !r.presence.empty() && r.presence.back().second == wantPresent && r.presence.back().first <= now) {
    Nanos since = 0;
    for (auto it = r.presence.rbegin(); it != r.presence.rend() && it->second == wantPresent; ++it) since = it->first;
    a->wantedSince = since;
  }
  a->seenSince = std::max(r.settledAt, seen < 0 ? now : seen + kSecond);
  a->start = t.start;
  a->end = now;
}

// A T=0 command the card carried out more than once for one request: a try
// sent again after the card may have had it. (Under T=1 the card tells a
// block it has taken from a new one; only a resynchronisation, which ISO/IEC
// 7816-3 follows with the command again, makes it carry one out twice.)
void Run::CheckOnce(const Tracked& t) {
  for (RecordingApplication* app : *t.apps) {
    int times = 0;
    for (auto it = app->answers.rbegin(); it != app->answers.rend() && it->time >= t.start; ++it)
      if (it->command == t.apdu) times++;
    if (times > 1)
      Fail("at-most-once", t.what + ": the card carried out " + vk::Hex(t.apdu) + " " + std::to_string(times) +
                               " times for one request");
  }
}

void Run::Touched(ReaderState& r, Nanos settle) {
  r.epoch++;
  r.settledAt = std::max(r.settledAt, sys_->Now() + settle);
  for (auto& slot : r.model) Disturbed(&slot);
}

void Run::CardMoved(ReaderState& r, int slot, bool present, Nanos at) {
  r.cardEpoch[slot]++;
  r.cardSettledAt[slot] = std::max(r.cardSettledAt[slot], at + kSecond);
  r.cardAt[slot] = at;
  if (slot == 0) r.presence.push_back({at, present});
  CardChanged(&r.model[slot], slot == 0, present);
}

// A successful TRANSMIT returns exactly what the card answered to that
// command during the request.
void Run::CheckTransmit(const Tracked& t) {
  const auto& out = t.request->output;
  if (out.size() < 10) {
    Fail("transmit", t.what + " succeeded with " + std::to_string(out.size()) + " output bytes");
    return;
  }
  Bytes answer(out.begin() + 8, out.end());
  bool outgoing = sim::IsOutgoingT0Ins(t.apdu[1]);
  for (RecordingApplication* app : *t.apps) {
    for (auto it = app->answers.rbegin(); it != app->answers.rend() && it->time >= t.start; ++it) {
      Bytes expected = it->answer;
      if (it->command != t.apdu) {
        // Older firmware reads 255 or 254 bytes under T=0 as 256 and trims
        // the answer.
        Bytes asked = t.apdu;
        if (!(t.protocol == SCARD_PROTOCOL_T0 && asked.size() == 5 && (asked[4] == 0xFF || asked[4] == 0xFE))) continue;
        const long wanted = asked[4];
        asked[4] = 0x00;
        if (it->command != asked) continue;
        if (expected.size() == 258) expected.erase(expected.begin() + wanted, expected.begin() + 256);
      }
      if (expected == answer) return;
      // Under T=0 an incoming command's answer data waits for GET RESPONSE.
      size_t data = it->answer.size() - 2;
      if (t.protocol == SCARD_PROTOCOL_T0 && !outgoing && data && answer.size() == 2 && answer[0] == 0x61 &&
          answer[1] == std::uint8_t(data))
        return;
      // Under T=0 an outgoing command sends exactly P3 bytes: a card with
      // fewer to give says how many (6C xx) instead.
      if (t.protocol == SCARD_PROTOCOL_T0 && outgoing && answer.size() == 2 && answer[0] == 0x6C &&
          answer[1] == std::uint8_t(data) && data != (t.apdu[4] ? t.apdu[4] : 256u))
        return;
    }
  }
  std::string seen;
  for (RecordingApplication* app : *t.apps)
    for (auto& a : app->answers)
      if (a.time >= t.start) seen += " [" + vk::Hex(a.command) + " -> " + vk::Hex(a.answer) + "]";
  Fail("transmit", t.what + " succeeded with " + vk::Hex(answer) + ", which the card never answered to " +
                       vk::Hex(t.apdu) +
                       "; the card answered during the request:" + (seen.empty() ? " nothing" : seen));
}

void Run::Quiet() {
  Reenumerate();
  Delay(5 * kSecond);
  for (int i = 0; i < sc_.readers; ++i) {
    ReaderState& r = readers_[size_t(i)];
    std::string who = "reader " + std::to_string(i);
    PFILE_OBJECT file = OpenReader(i);
    if (!file) {
      Fail("liveness", who + " cannot be opened once quiet");
      continue;
    }
    auto state = Issue(rig_->CardSlot(file), {i, 0}, who + " GET_STATE (quiet)", rig::ioctl::GetState(4), -1, nullptr);
    ULONG s = rig::UlongOf(state->output).value_or(0);
    bool present = r.sim->CardIn(0) != nullptr;
    if (state->status != STATUS_SUCCESS || (present != (s > SCARD_ABSENT)))
      Fail("card-state", who + ": the driver says state " + std::to_string(s) + ", the slot " +
                             (present ? "holds a card" : "is empty"));
    // A reader whose type this start never learnt (the driver asks once
    // more at a reset, not again) may read every answer-to-reset off by the
    // card-type byte until it is started anew: its cards need not work.
    auto type = Issue(rig_->CardSlot(file), {i, 0}, who + " GET_READER_TYPE (quiet)", rig::ioctl::GetReaderType(64), -1,
                      nullptr);
    const bool typeKnown = !ReaderTypeUnknown(type->status, type->output);
    for (int slot = 0; slot < 2 && typeKnown; ++slot) {
      auto card = r.sim->CardIn(slot);
      const std::vector<RecordingApplication*>* app = &r.apps[slot];
      // A mute card, or one that answers its PTS wrongly, need not work.
      if (!card || card->Memory() || !CardBehaves(card.get())) continue;
      // The SAM slot on the reader's own handle, as the SAM access driver reaches it.
      bool internal = slot == 1;
      rig::Slot on = internal ? rig_->SamSlotOfReader(file) : rig_->CardSlot(file);
      std::string where = who + (internal ? " SAM slot" : " card slot") + " (quiet) ";
      auto power = Track(on, {i, slot}, where + "POWER", rig::ioctl::Power(SCARD_COLD_RESET, 64), -1, nullptr);
      if (power->status != STATUS_SUCCESS) {
        Fail("liveness", where + "cold reset: " + vk::StatusText(power->status));
        continue;
      }
      auto protocol = Track(on, {i, slot}, where + "SET_PROTOCOL",
                            rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 4), -1, nullptr);
      if (protocol->status != STATUS_SUCCESS || protocol->output.size() != 4) {
        Fail("liveness", where + "SET_PROTOCOL: " + vk::StatusText(protocol->status));
        continue;
      }
      ULONG p = *rig::UlongOf(protocol->output);
      Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
      auto request = Track(on, {i, slot}, where + "TRANSMIT", rig::ioctl::Transmit(p, apdu, 64), -1, app, apdu, p);
      if (request->status != STATUS_SUCCESS) Fail("liveness", where + "TRANSMIT: " + vk::StatusText(request->status));
    }
    sys_->Close(file);
  }
  // At rest: no client, no environment action, every request answered.
  // A timer still set or a DPC or work item still queued would run into a
  // driver that has nothing to do.
  Delay(kSecond);
  for (auto& left : leftovers_.Left(false, {})) Fail("leftover", "at rest: " + left);
}

}  // namespace vx7::explore
