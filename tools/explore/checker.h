// The explorer's checkers: each one looks at a run through the hooks below,
// which the runner calls as things happen, and reports what it finds as
// failures under its name. Checkers only observe: none of them steers the
// run (the liveness checker's probe of the quiet stack is the one exception,
// and it runs once everything else has ended).
//
// To add one: a file under checkers/ with a class derived from Checker that
// overrides the hooks it needs, and a line in checkers/registry.cpp (the
// registry's order is the order in which the checkers hear each hook, and so
// the order of their failures).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/explore/cards.h"
#include "tools/explore/leftovers.h"
#include "tools/explore/model.h"
#include "tools/explore/scenario.h"
#include "tools/rig/rig.h"

namespace vx7::explore {

// The longest a request may take with the device started, awake and
// plugged: every exchange of a request is bounded by its tries and
// time-outs (three tries of a 10 s write back-stop and a 300 s first byte),
// a request may wait for one request of the other slot, and a chained
// transmission holds several exchanges.
constexpr Nanos kRequestBound = 4 * 3600 * kSecond;
// How long after the faults stop every reader must answer again: a request
// in flight then may still wait out every try of one exchange (three tries
// of a 10 s write back-stop and a 300 s first byte), and the system's own
// recovery (wake, start, enumeration) and the checks take another minute.
constexpr Nanos kRecoveryBound = (3 * (10 + 300) + 60) * kSecond;

// The longest the port-delay family holds a device control back: card
// tracking's status read among them, so that the driver may see a card
// change that much later than it took effect.
constexpr Nanos kLongestPortDelay = 3 * kSecond;

// The internal codes of the reader's exchange, which must never reach a caller.
bool DefinedStatus(NTSTATUS status);

// A reader of the run (its port and simulated reader), and what the
// environment did to it.
struct ReaderState : rig::Reader {
  CardSet card, sam;
  std::vector<RecordingApplication*> apps[2];  // every processor card that was in each slot
  bool stopped = false, asleep = false, unplugged = false, removed = false, garbled = false;
  bool unpluggedSinceStart = false;
  // The card client's handle: open (or being opened); told to let go (an
  // orderly removal asks the applications first).
  bool held = false, letGo = false;
  std::uint32_t rate = 0;
  int busy = 0;              // environment actions on this reader in progress
  Nanos disturbedUntil = 0;  // the end of the last stop, sleep, removal or unplug
  // What the environment did: every action on the reader counts, and a
  // card change in a slot; the driver needs a while after each to catch up.
  std::uint64_t epoch = 0, cardEpoch[2] = {};
  Nanos settledAt = 0, cardSettledAt[2] = {};
  Nanos cardAt[2] = {-1, -1};  // when the last card change took effect
  // When the card slot held a card: (from, present) in time order.
  std::vector<std::pair<Nanos, bool>> presence;
  Bytes readerId;
  bool cardTypeByte = true;
  // Normal: plugged, started, awake, on its own rate, and its driver still
  // has the port (it gives the port up when the reader goes).
  bool Normal() const { return !stopped && !asleep && !unplugged && !removed && !garbled && port->IsOpen(); }
};

// A request of a client, as the checkers see it.
struct Tracked {
  std::string what;
  ULONG code = 0;
  Bytes apdu;
  ULONG protocol = 0;
  const std::vector<RecordingApplication*>* apps = nullptr;  // the slot's cards
  Nanos start = 0;
  bool bounded = true;
  std::shared_ptr<vk::UserRequest> request;
  // For the model: the reader and slot (-1: not modelled), the call, and
  // the slot as it was at the start.
  int reader = -1, slot = 0;
  Nanos end = -1;  // when it completed
  rig::Call call;
  Around around;
  std::uint64_t epoch = 0, cardEpoch = 0;
};

// Which reader and slot a request is on, for the model (reader -1: none).
struct Where {
  int reader = -1, slot = 0;
};

// What a checker may look at: the run as it stands.
class Stack {
 public:
  virtual Nanos Now() const = 0;
  virtual bool On(Family f) const = 0;
  virtual bool FaultsOn() const = 0;
  virtual Nanos FaultsStopped() const = 0;
  virtual const std::deque<ReaderState>& Readers() const = 0;
  virtual const std::vector<Tracked>& Requests() const = 0;
  virtual const Leftovers& Left() const = 0;
  virtual const vk::System& System() const = 0;
  // Whether anything failed so far.
  virtual bool Failed() const = 0;

 protected:
  ~Stack() = default;
};

// The requests the liveness checker sends to the quiet stack, through the
// runner (so that every other checker sees them too).
class Probe {
 public:
  virtual PFILE_OBJECT OpenReader(int i) = 0;
  virtual void Close(PFILE_OBJECT file) = 0;
  virtual rig::Slot CardSlot(PFILE_OBJECT file) = 0;
  virtual rig::Slot SamSlotOfReader(PFILE_OBJECT file) = 0;
  // A request checked like a client's; Issue prints it with -v.
  virtual rig::Request Issue(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call,
                             Nanos wait, const std::vector<RecordingApplication*>* app, const Bytes& apdu = {},
                             ULONG protocol = 0) = 0;
  virtual rig::Request Track(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call,
                             Nanos wait, const std::vector<RecordingApplication*>* app, const Bytes& apdu = {},
                             ULONG protocol = 0) = 0;

 protected:
  ~Probe() = default;
};

// Where failures go: the runner keeps them with their time.
class Verdicts {
 public:
  // `at`: when it happened, if not now (a verifier report read at the end).
  virtual void Fail(const std::string& checker, const std::string& message, Nanos at = -1) = 0;

 protected:
  ~Verdicts() = default;
};

// How a run stalled, as the runner finds it (it has to stop waiting).
enum class Stall {
  kEveryThreadBlocked,  // nothing can run and nothing is due
  kEnvironment,         // an environment action never returned
  kClients,             // clients still in a request long after the faults stopped
};

class Checker {
 public:
  explicit Checker(std::string name) : name_(std::move(name)) {}
  virtual ~Checker() = default;
  const std::string& Name() const { return name_; }
  void Attach(const Stack* stack, Verdicts* verdicts) {
    stack_ = stack;
    verdicts_ = verdicts;
  }

  // ---- the hooks, in the order of a run
  // Every reader has booted with its cards.
  virtual void Booted() {}
  // A client's request starts (a checker may note what it needs in it) and
  // has ended.
  virtual void RequestStarted(Tracked&) {}
  virtual void RequestEnded(const Tracked&) {}
  // The environment got a status from the Plug and Play or power manager.
  virtual void EnvironmentAnswered(const std::string&, NTSTATUS) {}
  // A request outside the clients' sessions (one pending when its handle
  // is closed) is overdue (`what` says by how much), and has ended.
  virtual void PendingOverdue(const std::string&) {}
  virtual void PendingEnded(const std::string&, NTSTATUS) {}
  // The environment acted on a reader, or changed the card in a slot
  // (taking effect at `at`).
  virtual void ReaderTouched(int) {}
  virtual void CardMoved(int, int, bool, Nanos) {}
  // The run stalled: `what` is the environment's last action.
  virtual void Stalled(Stall, const std::string&) {}
  // Everything has ended and the readers were enumerated again: the stack
  // may be probed.
  virtual void Quiet(Probe&) {}
  // A second later, nothing running but the system.
  virtual void AtRest() {}
  // The readers were removed: `stuck` are the threads still inside a driver.
  virtual void ReadersRemoved(const std::vector<std::string>&) {}
  // The drivers were unloaded and the system checked its teardown.
  virtual void TornDown() {}

 protected:
  const Stack& stack() const { return *stack_; }
  void Fail(const std::string& message, Nanos at = -1) { verdicts_->Fail(name_, message, at); }
  // A failure under another name (one checker may judge several things).
  void FailAs(const std::string& checker, const std::string& message, Nanos at = -1) {
    verdicts_->Fail(checker, message, at);
  }

 private:
  std::string name_;
  const Stack* stack_ = nullptr;
  Verdicts* verdicts_ = nullptr;
};

// Every checker, in the order in which they hear each hook.
std::vector<std::unique_ptr<Checker>> MakeCheckers();

}  // namespace vx7::explore
