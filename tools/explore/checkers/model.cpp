// model: each request on a modelled slot ends as the reference model
// (model.h) allows, judged from the slot before it and what the environment
// did to the reader and the slot while it ran. This checker keeps each
// slot's model and what it needs to know of the run around each request.
#include <algorithm>
#include <array>

#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

bool TalksToTheReader(ULONG code) {
  return code == IOCTL_SMARTCARD_POWER || code == IOCTL_SMARTCARD_SET_PROTOCOL || code == IOCTL_SMARTCARD_TRANSMIT ||
         code == IOCTL_SMARTCARD_MRV_MEM_TRANSMIT || code == IOCTL_SMARTCARD_SET_BAUD_RATE;
}

class ModelChecker : public Checker {
 public:
  ModelChecker() : Checker("model") {}

  void Booted() override {
    for (const ReaderState& r : stack().Readers()) {
      auto& slots = model_.emplace_back();
      slots[0].state = r.card.card ? SCARD_SWALLOWED : SCARD_ABSENT;
      slots[1].state = SCARD_SWALLOWED;
    }
  }

  void RequestStarted(Tracked& t) override {
    if (t.reader >= 0) t.around = AroundStart(t.reader, t.slot, t.bounded);
  }

  void RequestEnded(const Tracked& t) override {
    if (t.reader < 0 || !DefinedStatus(t.request->status)) return;
    Around& a = ended_;
    a = t.around;  // into the room the last request's left: no allocation
    AroundEnd(t, &a);
    Judgement j = JudgeRequest(t.call, t.protocol, *t.request, a, &model_[size_t(t.reader)][t.slot]);
    a.cardAtStart.reset();  // the cards are the run's: not kept past the judgement
    a.cardAtEnd.reset();
    if (!j.failure.empty()) FailAs(j.checker, t.what + ": " + j.failure);
  }

  void ReaderTouched(int reader) override {
    if (reader < 0 || size_t(reader) >= model_.size()) return;  // not one of the scenario's readers
    for (auto& slot : model_[size_t(reader)]) Disturbed(&slot);
  }

  void CardMoved(int reader, int slot, bool present, Nanos) override {
    if (reader < 0 || size_t(reader) >= model_.size()) return;
    CardChanged(&model_[size_t(reader)][slot], slot == 0, present);
  }

 private:
  bool LineCalm() const {
    if (!stack().FaultsOn()) return true;
    for (unsigned f = 0; f < kFamilies; ++f)
      if (stack().On(Family(f)) && LineFault(f)) return false;
    return true;
  }
  bool ResourcesCalm() const { return !(stack().FaultsOn() && stack().On(kResources)); }

  // The slot around a request, for the model: at its start, then completed
  // at its end.
  Around AroundStart(int reader, int slot, bool waited) const {
    const ReaderState& r = stack().Readers()[size_t(reader)];
    Around a;
    a.before = model_[size_t(reader)][slot];
    a.cardSlot = slot == 0;
    Nanos now = stack().Now();
    a.settled = r.Normal() && now >= r.settledAt && now >= r.cardSettledAt[slot];
    a.lineCalm = LineCalm();
    a.resourcesCalm = ResourcesCalm();
    a.mayBeCancelled = !waited;
    a.cardAtStart = r.sim->CardIn(slot);
    a.readerId = r.readerId;
    a.cardTypeByte = r.cardTypeByte;
    return a;
  }

  // When the driver can have seen what happened at `at`: card tracking
  // waits while the reader is busy with an exchange, so what happens during
  // one is seen after it (-1: not yet).
  Nanos SeenFrom(int reader, Nanos at) const {
    Nanos seen = at;
    const std::vector<Tracked>& all = stack().Requests();
    for (std::size_t i : Talking(reader)) {
      const Tracked& o = all[i];
      if (o.start > at) continue;
      if (o.end < 0) return -1;  // still at the reader
      seen = std::max(seen, o.end);
    }
    return seen;
  }
  // The requests that talk to a reader, as their places in the run's list
  // of requests, which only grows (an entry's reader, code and start are
  // set before it joins, and stay): brought up to date as they are asked for.
  const std::vector<std::size_t>& Talking(int reader) const {
    const std::vector<Tracked>& all = stack().Requests();
    for (; scanned_ < all.size(); ++scanned_) {
      const Tracked& o = all[scanned_];
      if (o.reader < 0 || !TalksToTheReader(o.code)) continue;
      if (std::size_t(o.reader) >= talking_.size()) talking_.resize(std::size_t(o.reader) + 1);
      talking_[std::size_t(o.reader)].push_back(scanned_);
    }
    static const std::vector<std::size_t> kNone;
    return std::size_t(reader) < talking_.size() ? talking_[std::size_t(reader)] : kNone;
  }

  // The last card change in a slot.
  Nanos CardSeenFrom(int reader, int slot) const {
    Nanos at = stack().Readers()[size_t(reader)].cardAt[slot];
    return at < 0 ? 0 : SeenFrom(reader, at);
  }

  void AroundEnd(const Tracked& t, Around* a) const {
    const ReaderState& r = stack().Readers()[size_t(t.reader)];
    Nanos now = stack().Now();
    Nanos seen = CardSeenFrom(t.reader, t.slot);
    if (seen < 0 || t.start < seen + kSecond) a->settled = false;
    a->undisturbed = r.Normal() && r.epoch == t.epoch && r.cardEpoch[t.slot] == t.cardEpoch;
    a->normalAtEnd = r.Normal();
    a->lineCalm = a->lineCalm && LineCalm();
    a->resourcesCalm = a->resourcesCalm && ResourcesCalm();
    a->cardAtEnd = r.sim->CardIn(t.slot);
    // Whether the card slot held a card, and was empty, at some moment of the
    // request. A change takes the driver a moment to see: the window reaches
    // a second back, and as far again as a late serial port may hold the
    // status read that follows the change (the driver completes the parked
    // request on whatever that read finds).
    const Nanos lag = kSecond + (stack().FaultsOn() && stack().On(kPortDelay) ? kLongestPortDelay : 0);
    bool present = !r.presence.empty() && r.presence.front().second;
    bool sawPresent = false, sawAbsent = false;
    for (auto& [at, in] : r.presence) {
      if (at <= t.start - lag) present = in;
      if (at > t.start - lag && at <= now) (in ? sawPresent : sawAbsent) = true;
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
    // The reader settled: an exchange under way then (begun while the reader
    // was away, it waits out its whole time-out for a reply that never
    // comes) keeps card tracking off until it ends.
    Nanos settled = SeenFrom(t.reader, r.settledAt);
    if (settled < 0) settled = now;
    else if (settled > r.settledAt) settled += kSecond;
    a->seenSince = std::max(seen < 0 ? now : seen + kSecond, settled);
    a->start = t.start;
    a->end = now;
  }

  std::vector<std::array<SlotModel, 2>> model_;            // each reader's card and SAM slot
  Around ended_;                                           // the request being judged, completed at its end
  mutable std::vector<std::vector<std::size_t>> talking_;  // Talking(): each reader's requests so far
  mutable std::size_t scanned_ = 0;                        // the requests Talking() has looked at
};

}  // namespace

std::unique_ptr<Checker> MakeModelChecker() { return std::make_unique<ModelChecker>(); }

}  // namespace vx7::explore
