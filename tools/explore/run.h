// One run of the explorer: a scenario's readers on the rig, the environment
// acting on them, clients on both slots of every reader, and the checkers
// that only observe. Its parts: run.cpp (boot, the run's threads, teardown,
// what the checkers hear), environment.cpp (faults and what is done to the
// readers), clients.cpp and extras.cpp (the requests); the checkers are in
// checkers/, behind checker.h.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/explore/cards.h"
#include "tools/explore/checker.h"
#include "tools/explore/leftovers.h"
#include "tools/explore/model.h"
#include "tools/explore/scenario.h"
#include "tools/rig/rig.h"
#include "tools/timeline.h"

namespace vx7::explore {

struct RunOptions {
  bool log = false;
  bool trace = false;
  std::string timeline;  // write the run to this file
  bool verbose = false;  // print each request
  // The determinism check's hash: when set, the driver log, the line trace
  // and the environment's actions are folded into it as they come, and the
  // outcome at the end.
  std::uint64_t* digest = nullptr;
};

// FNV-1a: folds bytes into a hash that starts at kDigestStart.
constexpr std::uint64_t kDigestStart = 0xCBF29CE484222325ull;
inline void Fold(std::uint64_t* digest, std::string_view bytes) {
  std::uint64_t h = *digest;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
  *digest = h;
}

struct Outcome {
  std::vector<std::string> failures;  // "checker: message"
  Nanos virtualTime = 0;
  std::uint64_t requests = 0;
  // The first checker that failed, for shrinking.
  std::string FirstChecker() const {
    if (failures.empty()) return {};
    return failures[0].substr(0, failures[0].find(':'));
  }
};

// The driver modules every run loads: where the rig finds them, the reader
// driver's replaced by --driver, the SAM driver's by --sam-driver.
rig::Drivers& Drivers();
// Whether --driver (--sam-driver) replaced the reader (SAM) driver: the
// replay command names it.
bool DriverReplaced();
bool SamDriverReplaced();

// The runner: boots the scenario's readers, runs the environment and the
// clients, heals, lets the checkers probe the quiet stack and tears down;
// it tells every checker what happens as it happens.
class Run : private Stack, private Probe, private Verdicts {
 public:
  Run(const Scenario& s, const Limits& l, const RunOptions& o) : sc_(s), limits_(l), options_(o) {
    families_ = s.families & l.families;
    steps_ = std::min(s.steps, l.steps);
    operations_ = std::min(s.operations, l.steps);
  }

  Outcome Go();

 private:
  // ---- run.cpp: the run's life
  void Fail(const std::string& checker, const std::string& message, Nanos at = -1) override;
  bool On(Family f) const override { return families_ & (1ull << f); }
  void Boot();
  void Delay(Nanos t);
  void Body();
  void Log(const std::string& text);
  void Teardown();

  // ---- environment.cpp
  // Where and how often threads are preempted (the preempt family), from boot on.
  vk::Preemption Preemption() const;
  void SetFaults(bool on);
  void Environment();
  // What a real system does once the faults stop: the reader plugged in and
  // its line clean again, a sleeping system woken once, stopped devices
  // started; then, once the clients have let go, removed readers enumerated
  // again and readers whose driver gave up their port removed and started
  // anew (as the IFD handler does), vx7sam loaded if it is not.
  void Heal();
  void Reenumerate();
  // The environment's actions of the families that act on the whole stack.
  void MoveCard(ReaderState& r, const std::string& who, int slot, Nanos at, std::mt19937_64& rng);
  void CardMovedWhileStopped(ReaderState& r, const std::string& who);
  void StartStopped(ReaderState& r, const std::string& who);
  void MaskRefusedAsTheReaderGoes(ReaderState& r, const std::string& who);
  void SleepOrWake(ReaderState& r, const std::string& who, SYSTEM_POWER_STATE state);
  void OrderlyRemoval(ReaderState& r, const std::string& who, bool cancel);
  void Enumerate(ReaderState& r, const std::string& who);
  void FifthReader();
  void ReloadSamDriver(Nanos down);

  // ---- network.cpp: readers behind a network serial port (the scenario's
  // `network`); nothing of it exists in a scenario without one.
  struct Network;
  // What Rig::Connect puts between reader `i`'s port and its simulator.
  rig::Rig::Through NetworkThrough(int i);
  std::uint32_t NetworkFaults() const;
  void NetworkStep();
  void NetworkReconnect(int i, bool mayRefuse);
  void NetworkHeal();

  // ---- clients.cpp
  // Issues a request on a slot; `wait` < 0 waits for it, else it is
  // cancelled after `wait` unless done. -v prints it.
  // `where` names the reader and slot for the model (reader -1: none).
  rig::Request Issue(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call, Nanos wait,
                     const std::vector<RecordingApplication*>* app, const Bytes& apdu = {},
                     ULONG protocol = 0) override;
  // The same, unprinted: a request tracked by the checkers.
  rig::Request Track(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call, Nanos wait,
                     const std::vector<RecordingApplication*>* app, const Bytes& apdu = {},
                     ULONG protocol = 0) override;
  // The two halves of Track, for a request the client leaves running:
  // Begin starts it and returns its entry in tracked_, Finish waits for
  // it and tells the checkers how it ended.
  size_t Begin(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call, bool bounded,
               const std::vector<RecordingApplication*>* app, const Bytes& apdu = {}, ULONG protocol = 0);
  void Finish(size_t index);
  PFILE_OBJECT OpenReader(int i) override;
  static bool Gone(NTSTATUS s);
  // What a client knows of its slot from the answers it got.
  struct Session {
    bool powered = false;
    bool memory = false;
    ULONG offered = 0;   // protocols the answer-to-reset offers
    ULONG protocol = 0;  // selected
  };
  // One request on a slot: mostly the next step of a session (reset,
  // select, exchange), now and then anything at all.
  void Operation(std::mt19937_64& rng, const rig::Slot& slot, Where where, bool viaSam, Session* session,
                 const std::vector<RecordingApplication*>* app, NTSTATUS* last);
  void Misuse(std::mt19937_64& rng, const rig::Slot& slot, Where where, const std::string& who, Nanos cancelAfter,
              Session* session, const std::vector<RecordingApplication*>* app, rig::Request* r);
  // Card tracking as a resource manager does it (the scenario's `tracking`):
  // a presence request parked on the card slot at all times, IS_ABSENT
  // after a card was seen, IS_PRESENT after it went, asked again as soon as
  // the client sees the last one ended; after a while it is cancelled and
  // asked again, as a resource manager's wait with a time-out.
  struct Watcher {
    rig::Request request;  // the parked request, or null
    size_t index = 0;      // its entry in tracked_
    bool wantPresent = true;
    Nanos until = 0;  // cancelled then
  };
  // Ends what ended (or is due), parks the next request; returns the status
  // of the request that ended (STATUS_PENDING: none).
  NTSTATUS Watch(std::mt19937_64& rng, const rig::Slot& slot, int i, Watcher* w);
  // Cancels the parked request and waits for it (before the handle closes).
  void Unwatch(const rig::Slot& slot, Watcher* w);
  void CardClient(int i);
  void SamClient();
  // ---- extras.cpp: requests the sessions do not send (the reader's rate,
  // SET_ATTRIBUTE, the raw protocol), and a handle closed with a request
  // pending.
  void Extra(std::mt19937_64& rng, const rig::Slot& slot, Where where, const std::string& who, rig::Request* r);
  void ClosePending(std::mt19937_64& rng, int i, PFILE_OBJECT* file);
  // Whether the reader may be given another line rate than its own: no
  // family may make its device anew or lose the reply that switches it.
  bool RateMayChange() const;
  // Which reader an index of \Device\VX7SAM reaches (-1: none), from the
  // reader's unit as the SAM slot reports it.
  int SamTarget(PFILE_OBJECT sam, std::uint8_t index);

  // ---- what the checkers hear and see
  // A status the environment got from the Plug and Play or power manager.
  void Check(const std::string& what, NTSTATUS status);
  // The environment acted on a reader, or changed the card in a slot
  // (taking effect at `at`).
  void Touched(ReaderState& r, Nanos settle = 5 * kSecond);
  void CardMoved(ReaderState& r, int slot, bool present, Nanos at);
  int IndexOf(const ReaderState& r) const;
  // Every checker hears `hook`, in the registry's order.
  template <typename Hook>
  void Tell(Hook&& hook) {
    for (auto& checker : checkers_) hook(*checker);
  }
  // Once everything has ended: the readers enumerated again, the checkers'
  // probe of the quiet stack, and the stack at rest.
  void Quiet();
  Nanos Now() const override { return sys_->Now(); }
  bool FaultsOn() const override { return faultsOn_; }
  Nanos FaultsStopped() const override { return faultsStopped_; }
  const std::deque<ReaderState>& Readers() const override { return readers_; }
  const std::vector<Tracked>& Requests() const override { return tracked_; }
  const Leftovers& Left() const override { return leftovers_; }
  const vk::System& System() const override { return *sys_; }
  bool Failed() const override { return !out_.failures.empty(); }
  void Close(PFILE_OBJECT file) override { sys_->Close(file); }
  rig::Slot CardSlot(PFILE_OBJECT file) override { return rig_->CardSlot(file); }
  rig::Slot SamSlotOfReader(PFILE_OBJECT file) override { return rig_->SamSlotOfReader(file); }

  const struct Scenario& sc_;
  Limits limits_;
  RunOptions options_;
  std::uint64_t families_ = 0;
  int steps_ = 0, operations_ = 0;
  std::unique_ptr<Timeline> timeline_;  // outlives the system, which tells it of its last events
  std::unique_ptr<rig::Rig> rig_;
  vk::System* sys_ = nullptr;  // the rig's
  std::deque<ReaderState> readers_;
  std::vector<Tracked> tracked_;
  std::string action_;  // the environment's last action
  Nanos actionStart_ = 0;
  bool wedged_ = false;
  bool faultsOn_ = false;
  Nanos faultsStopped_ = 0;
  bool stopClients_ = false;      // the faults stopped: clients end after the request in flight
  bool environmentDone_ = false;  // the environment has taken its last step
  // vx7sam: the SAM client's handle is open (or being opened); it is told
  // to let go before the driver is stopped; loads so far.
  bool samHeld_ = false, samLetGo_ = false;
  int samLoads_ = 0;
  double misuse_ = 0.05;  // the share of a client's requests drawn at random
  Outcome out_;
  Leftovers leftovers_;
  std::vector<std::unique_ptr<Checker>> checkers_;
  std::shared_ptr<Network> network_;  // outlives the simulated readers
};

// Draws the scenario of `seed` and runs it.
Outcome RunOne(std::uint64_t seed, const Limits& limits, const RunOptions& options);

}  // namespace vx7::explore
