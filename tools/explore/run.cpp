#include "tools/explore/run.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace vx7::explore {

bool DefinedStatus(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return true;
  if (status == NTSTATUS(-1) || status == NTSTATUS(-2) || status == NTSTATUS(-3)) return false;
  return (ULONG(status) >> 30) == 3;  // an error
}

rig::Drivers& Drivers() {
  static rig::Drivers drivers = rig::Drivers::Located();
  return drivers;
}
bool DriverReplaced() { return Drivers().reader != rig::Drivers::Located().reader; }
bool SamDriverReplaced() { return Drivers().sam != rig::Drivers::Located().sam; }

Outcome RunOne(std::uint64_t seed, const Limits& limits, const RunOptions& options) {
  Scenario s = Draw(seed);
  return Run(s, limits, options).Go();
}

Outcome Run::Go() {
  checkers_ = MakeCheckers();
  for (auto& checker : checkers_) checker->Attach(this, this);
  vk::System::Options so;
  so.seed = sc_.seed;
  so.echoLog = options_.log;
  so.echoViolations = false;
  so.preemption = Preemption();
  if (!options_.timeline.empty()) timeline_ = std::make_unique<Timeline>();
  // Only the timeline reads the system's histories back (the debug log,
  // each port's requests and wire): without it none are kept.
  if (!timeline_) so.history = 0;
  // Leftovers follow threads, timers, DPCs and work items as they come and
  // go; requests and the ends of DPCs and work items only the timeline.
  if (!timeline_)
    so.observedKinds &=
        ~(vk::ObservedKind(vk::KernelEvent::Kind::RequestSent) |
          vk::ObservedKind(vk::KernelEvent::Kind::RequestCompleted) |
          vk::ObservedKind(vk::KernelEvent::Kind::RequestFreed) | vk::ObservedKind(vk::KernelEvent::Kind::DpcEnded) |
          vk::ObservedKind(vk::KernelEvent::Kind::WorkItemEnded));
  if (std::uint64_t* digest = options_.digest)
    so.logSink = [digest](Nanos time, const std::string& text) {
      Fold(digest, std::string_view(reinterpret_cast<const char*>(&time), sizeof time));
      Fold(digest, text);
    };
  so.observer = [this, timeline = timeline_ ? timeline_->Observer() : vk::KernelObserver()](const vk::KernelEvent& e) {
    leftovers_.On(e);
    if (timeline) timeline(e);
  };
  rig_ = std::make_unique<rig::Rig>(so, Drivers());
  sys_ = &rig_->sys();
  Boot();
  if (out_.failures.empty() && !sys_->Run([&] { Body(); })) {
    // Every thread is blocked and nothing is due: the threads still
    // inside the drivers can never be taken out safely.
    Tell([&](Checker& c) { c.Stalled(Stall::kEveryThreadBlocked, action_); });
    wedged_ = true;
  }
  Teardown();
  if (timeline_) {
    std::string error;
    if (!timeline_->Write(options_.timeline, *sys_, &error)) out_.failures.push_back("timeline: " + error);
  }
  out_.virtualTime = sys_->Now();
  if (options_.digest) {
    Fold(options_.digest, std::to_string(out_.virtualTime) + " " + std::to_string(out_.requests));
    for (auto& f : out_.failures) Fold(options_.digest, f);
  }
  readers_.clear();
  network_.reset();
  // Threads blocked inside a driver cannot be unwound through its code:
  // the system is left as it is (each scenario of a range has a process
  // of its own).
  if (wedged_) rig_->Abandon();
  rig_.reset();
  sys_ = nullptr;
  return out_;
}

void Run::Fail(const std::string& checker, const std::string& message, Nanos at) {
  if (at < 0) at = sys_->Now();
  if (out_.failures.size() < 8)
    out_.failures.push_back(checker + ": " + message + " (at " + std::to_string(double(at) / 1e9) + " s)");
}

void Run::Boot() {
  if (!NT_SUCCESS(rig_->LoadReaderDriver())) {
    Fail("boot", "vx7rd did not load");
    return;
  }
  for (int i = 0; i < sc_.readers; ++i) {
    ReaderState& r = readers_.emplace_back();
    rig_->Port(unsigned(i + 1));
    sim::ReaderConfig config;
    config.firmware = sc_.reader[i].firmware;
    std::string id = "VX710RD SIM " + config.firmware;
    config.identification.assign(id.begin(), id.end());
    r.readerId = config.identification;
    r.readerId[9] = 0x52;  // the driver's marks
    r.readerId[10] = 0x44;
    r.cardTypeByte = std::stoi(config.firmware, nullptr, 16) >= 0x04;
    config.seed = sc_.seed * 31 + unsigned(i);
    config.faults = ReaderFaultRates(sc_, families_, true);
    r.card = MakeCard(sc_.reader[i].card, *sys_, sc_.seed * 7 + unsigned(i));
    r.sam = sc_.reader[i].sam ? MakeCard(CardKind::T0, *sys_, sc_.seed * 11 + unsigned(i), true) : CardSet{};
    config.userCard = r.card.card;
    config.sam = r.sam.card;
    if (r.card.app) r.apps[0].push_back(r.card.app.get());
    r.presence.push_back({0, r.card.card != nullptr});
    if (r.sam.app) r.apps[1].push_back(r.sam.app.get());
    rig_->Connect(r, unsigned(i + 1), config, NetworkThrough(i));
    if (options_.trace) {
      int index = i;
      r.sim->GetTrace().SetSink(
          [index](const sim::TraceEntry& e) { std::printf("  line %d %s\n", index, sim::Trace::Format(e).c_str()); });
    } else if (std::uint64_t* digest = options_.digest) {
      r.sim->GetTrace().SetSink([digest](const sim::TraceEntry& e) { Fold(digest, sim::Trace::Format(e)); });
      r.sim->GetTrace().SetKeep(false);
    } else {
      r.sim->GetTrace().SetKeep(false);
    }
    if (timeline_) timeline_->AddLine(*sys_, *r.port, *r.sim, "line \\Device\\Serial" + std::to_string(i + 1));
    if (!NT_SUCCESS(rig_->Add(r)) || !NT_SUCCESS(rig_->Start(r))) {
      Fail("boot", "reader " + std::to_string(i) + " did not start");
      return;
    }
    r.rate = r.sim->Rate();
  }
  // The spare serial ports a fifth reader is enumerated on, made before any
  // kernel resource may fail.
  if (On(kFifthReader))
    for (unsigned n = 5; n <= 9; ++n) rig_->Port(n);
  if (!NT_SUCCESS(rig_->LoadSamDriver())) Fail("boot", "vx7sam did not load");
  samLoads_ = rig_->samDriver() ? 1 : 0;
  Tell([](Checker& c) { c.Booted(); });
}

void Run::Delay(Nanos t) {
  LARGE_INTEGER due;
  due.QuadPart = -(t / 100);
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

void Run::Body() {
  int running = 0;
  auto thread = [&](std::string name, std::function<void()> body) {
    running++;
    sys_->CreateThread(std::move(name), [&running, body = std::move(body)] {
      body();
      running--;
    });
  };
  misuse_ = sc_.misuse;
  SetFaults(true);
  thread("environment", [&] {
    Environment();
    environmentDone_ = true;
  });
  for (int i = 0; i < sc_.readers; ++i) thread("card client " + std::to_string(i), [this, i] { CardClient(i); });
  if (sc_.samClient && rig_->samDriver()) thread("sam client", [this] { SamClient(); });
  // Each action of the environment returns within the bound of a request
  // (a start of an unplugged reader alone waits out the first-byte time of
  // every try of its two queries); the run as a whole may take far longer.
  actionStart_ = sys_->Now();
  while (!environmentDone_ && sys_->Now() < actionStart_ + 3 * kSecond + kRequestBound) Delay(10 * kSecond);
  if (!environmentDone_) {
    Tell([&](Checker& c) { c.Stalled(Stall::kEnvironment, action_); });
    wedged_ = true;
    return;
  }
  // Heal as a real system does: every fault off, every reader plugged, the
  // system awake, stopped readers started. The clients end the request in
  // flight and let go.
  SetFaults(false);
  Heal();
  Nanos deadline = sys_->Now() + kRequestBound;
  while (running > 0 && sys_->Now() < deadline) Delay(10 * kSecond);
  if (running > 0) {
    Tell([&](Checker& c) { c.Stalled(Stall::kClients, action_); });
    return;
  }
  Delay(5 * kSecond);
  Quiet();
}

void Run::Quiet() {
  Reenumerate();
  Delay(5 * kSecond);
  Tell([&](Checker& c) { c.Quiet(*this); });
  // At rest: no client, no environment action, every request answered.
  Delay(kSecond);
  Tell([](Checker& c) { c.AtRest(); });
}

void Run::Check(const std::string& what, NTSTATUS status) {
  Tell([&](Checker& c) { c.EnvironmentAnswered(what, status); });
}

int Run::IndexOf(const ReaderState& r) const {
  for (size_t i = 0; i < readers_.size(); ++i)
    if (&readers_[i] == &r) return int(i);
  return -1;
}

void Run::Touched(ReaderState& r, Nanos settle) {
  r.epoch++;
  r.settledAt = std::max(r.settledAt, sys_->Now() + settle);
  int i = IndexOf(r);
  Tell([&](Checker& c) { c.ReaderTouched(i); });
}

void Run::CardMoved(ReaderState& r, int slot, bool present, Nanos at) {
  r.cardEpoch[slot]++;
  r.cardSettledAt[slot] = std::max(r.cardSettledAt[slot], at + kSecond);
  r.cardAt[slot] = at;
  if (slot == 0) r.presence.push_back({at, present});
  int i = IndexOf(r);
  Tell([&](Checker& c) { c.CardMoved(i, slot, present, at); });
}

void Run::Log(const std::string& text) {
  action_ = text;
  actionStart_ = sys_->Now();
  if (options_.digest) Fold(options_.digest, text);
  if (options_.verbose || options_.log)
    std::fprintf(stderr, "[%11.6f s] environment: %s\n", double(sys_->Now()) / 1e9, text.c_str());
}

void Run::Teardown() {
  if (wedged_) return;  // a thread is stuck inside a driver: nothing can be removed safely
  rig_->RemoveReaders();
  // What the removals set going has its time to finish. A thread still
  // inside a driver then is stuck there: the drivers stay loaded.
  sys_->RunFor(kSecond);
  auto stuck = leftovers_.Left(true, {"system worker"});
  stuck.erase(std::remove_if(stuck.begin(), stuck.end(), [](const std::string& s) { return s.rfind("thread", 0); }),
              stuck.end());
  Tell([&](Checker& c) { c.ReadersRemoved(stuck); });
  if (!stuck.empty()) {
    wedged_ = true;
    return;
  }
  rig_->UnloadDrivers();
  // What is still there after the unloads was left behind by a driver.
  sys_->RunFor(kSecond);
  sys_->CheckTeardown();
  Tell([](Checker& c) { c.TornDown(); });
}

}  // namespace vx7::explore
