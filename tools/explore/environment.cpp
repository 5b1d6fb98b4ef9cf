// What the environment does to the readers while the clients run: cards in
// and out, unplugging, stops and starts, surprise removals, sleep, and the
// faults of each family; then healing everything before the quiet checks.
#include <algorithm>
#include <array>
#include <random>

#include "tools/explore/run.h"

namespace vx7::explore {

namespace {

// A reader fault as the explorer commits it at a rate, its parameters from
// the seed; a kind not named here takes the simulator's defaults.
sim::Fault ReaderFaultAtRate(sim::FaultKind kind, std::uint64_t seed) {
  sim::Fault f;
  f.kind = kind;
  switch (kind) {
    case sim::FaultKind::kNoise: f.count = 1 + seed % 7; break;
    case sim::FaultKind::kSplit: f.time = (1 + seed % 5) * 300 * kMillisecond; break;
    case sim::FaultKind::kDelay: f.time = (1 + seed % 4) * kSecond; break;
    case sim::FaultKind::kEndless: f.count = 20; break;
    case sim::FaultKind::kOversize: f.count = 1100; break;
    case sim::FaultKind::kWrongLength: f.delta = seed % 2 ? 1 : -1; break;
    case sim::FaultKind::kLongAtr: f.count = 40; break;
    case sim::FaultKind::kShortReply: {
      // A firmware that miscounts one reply of its own, whose size the host
      // knows: the identification, the status, an answer-to-reset. (A card's
      // answer a byte short, length and check agreeing, is beyond any host.)
      static const int letters[] = {0x60, 0x65, 0x62, 0x64};  // reader type, status, power-up, warm reset
      f.letter = letters[(seed >> 3) % 4];
      break;
    }
    case sim::FaultKind::kBusySpell:
      f.time = std::array<Nanos, 3>{500, 2000, 5000}[(seed >> 5) % 3] * kMillisecond;
      break;
    case sim::FaultKind::kRestart:
      // A start broken off early, late, or just as long as the host's
      // receive buffer of the reader's largest frame (1048 bytes) can hold
      // with the DLE of the new start: its STX then finds the buffer full.
      f.count = std::array<std::size_t, 3>{16, 400, 1045}[(seed >> 7) % 3];
      break;
    case sim::FaultKind::kStrayDle: f.count = (seed >> 9) % 3 ? 2 : 1; break;
    default: break;
  }
  return f;
}

}  // namespace

sim::FaultRates ReaderFaultRates(const Scenario& sc, std::uint64_t families, bool fromPowerOn) {
  sim::FaultRates rates;
  for (unsigned f = 0; f < kFamilies; ++f) {
    std::optional<sim::FaultKind> kind = ReaderFault(f);
    // unplug-reply has never set a rate (the plug family unplugs):
    // giving it one now would change every seed that drew it.
    if (!kind || f == kUnplugReply || !(families & (1ull << f))) continue;
    // A firmware that miscounts a reply does so from power-on.
    if (fromPowerOn && *kind != sim::FaultKind::kShortReply) continue;
    // A fault kept to one command's replies meets few of them: it strikes
    // those the more often.
    double rate = *kind == sim::FaultKind::kShortReply ? std::min(1.0, 5 * sc.rate[f]) : sc.rate[f];
    rates.Set(ReaderFaultAtRate(*kind, sc.seed), rate);
  }
  return rates;
}

// A generator for draws added to an action after its own: seeded from the
// scenario and the moment, so that the action's other draws, and so the
// scenario, stay as they were.
std::mt19937_64 SideDraws(std::uint64_t seed, Nanos now) {
  return std::mt19937_64(seed * 0xBF58476D1CE4E5B9ull ^ std::uint64_t(now));
}

void Run::SetFaults(bool on) {
  faultsOn_ = on;
  vk::FaultPlan plan;
  if (on && On(kResources)) {
    plan.seed = sc_.seed ^ 0xFA417;
    for (unsigned site = 0; site < vk::kFaultSites; ++site) plan.probability[site] = sc_.rate[kResources] / 4;
  }
  sys_->SetFaultPlan(plan);
  sim::FaultRates rates = on ? ReaderFaultRates(sc_, families_, false) : sim::FaultRates{};
  for (auto& r : readers_) {
    r.sim->ClearFaults();
    r.port->ClearFaults();
    r.sim->SetFaults(rates);
  }
}

vk::Preemption Run::Preemption() const {
  // The points and the chance from a generator of the family's own, so that
  // the scenario's other draws stay as they were.
  vk::Preemption p;
  if (!On(kPreempt)) return p;
  std::mt19937_64 rng(sc_.seed * 0x94D049BB133111EBull + 0x9EE);
  for (unsigned point = 0; point < vk::kPreemptionPoints; ++point)
    if (rng() % 2) p.points |= 1u << point;
  if (!p.points) p.points = vk::kAllPreemptionPoints;
  // The family's rates scaled to a chance per call: from a preemption now
  // and then up to one at every chosen call.
  p.probability = std::min(1.0, sc_.rate[kPreempt] * 12.5);
  // A thread switched away may be kept off for a time slice, in which
  // completions, card events and timers falling due come first: never, one
  // time in five or always, unless --preempt-slice says.
  static constexpr double kSlices[] = {0, 0.2, 1};
  double drawn = kSlices[rng() % 3];
  p.slice = limits_.slice >= 0 ? limits_.slice : drawn;
  p.seed = sc_.seed ^ 0x9EE3;
  return p;
}

void Run::Environment() {
  std::mt19937_64 rng(sc_.seed * 0x2545F4914F6CDD1Dull + 17);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::vector<unsigned> actions;
  for (unsigned f : {kCards, kPlug, kStopStart, kSurprise, kSleep, kPortFail, kPortDelay, kGarble, kLoseHead, kRemove,
                     kCancelStop, kHibernate, kSamDriver, kFifthReader})
    if (On(Family(f))) actions.push_back(f);
  for (int step = 0; step < steps_; ++step) {
    Delay(Nanos(pick(3000)) * kMillisecond);
    if (network_) NetworkStep();
    if (actions.empty()) continue;
    int i = pick(sc_.readers);
    ReaderState& r = readers_[size_t(i)];
    std::string who = "reader " + std::to_string(i);
    unsigned action = actions[size_t(pick(int(actions.size())))];
    // The actions on a reader; a fifth reader and vx7sam's reload leave the
    // readers' slots as they are.
    if (action != kCards && action != kFifthReader && action != kSamDriver) Touched(r);
    switch (action) {
      case kCards: {
        int slot = pick(5) == 0 ? 1 : 0;
        MoveCard(r, who, slot, sys_->Now() + Nanos(pick(500)) * kMillisecond, rng);
        break;
      }
      case kPlug:
        if (r.unplugged) {
          Log(who + ": plugged in");
          r.sim->Replug();
          r.unplugged = false;
        } else {
          Log(who + ": unplugged");
          r.sim->Unplug();
          r.unplugged = r.unpluggedSinceStart = true;
        }
        break;
      case kStopStart:
        if (r.removed || r.asleep) break;
        if (r.stopped) {
          StartStopped(r, who);
        } else {
          Log(who + ": query-stop");
          NTSTATUS s = sys_->Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE);
          Check("query-stop", s);
          if (NT_SUCCESS(s)) {
            if (On(kPreempt) && (On(kPortFail) || On(kPlug))) MaskRefusedAsTheReaderGoes(r, who);
            Check("stop", sys_->Pnp(r.port->Device(), IRP_MN_STOP_DEVICE));
            r.stopped = true;
            if (On(kCards)) CardMovedWhileStopped(r, who);
          }
        }
        break;
      case kSurprise:
        if (r.removed) {
          Enumerate(r, who);
        } else if (!r.stopped && !r.asleep) {
          Log(who + ": surprise removal");
          r.removed = true;
          Check("surprise removal", sys_->SurpriseRemoveDevice(r.port->Device()));
        }
        break;
      case kSleep: SleepOrWake(r, who, PowerSystemSleeping3); break;
      case kHibernate: SleepOrWake(r, who, PowerSystemHibernate); break;
      case kRemove:
        if (r.removed) Enumerate(r, who);
        else if (!r.stopped && !r.asleep) OrderlyRemoval(r, who, pick(3) == 0);
        break;
      case kCancelStop: {
        if (r.removed || r.asleep || r.stopped) break;
        Log(who + ": query-stop, to be cancelled");
        NTSTATUS s = sys_->Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE);
        Check("query-stop", s);
        if (!NT_SUCCESS(s)) break;
        Delay(Nanos(pick(1500)) * kMillisecond);
        Log(who + ": cancel-stop");
        Check("cancel-stop", sys_->Pnp(r.port->Device(), IRP_MN_CANCEL_STOP_DEVICE));
        break;
      }
      case kSamDriver: ReloadSamDriver(Nanos(pick(2000)) * kMillisecond); break;
      case kFifthReader: FifthReader(); break;
      case kPortFail: {
        vk::SerialFault f;
        f.kind = vk::SerialFault::Kind::Fail;
        f.major = pick(3) ? IRP_MJ_DEVICE_CONTROL : (pick(2) ? IRP_MJ_READ : IRP_MJ_WRITE);
        f.status = pick(2) ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
        std::mt19937_64 side = SideDraws(sc_.seed, sys_->Now());
        if (side() % 4 == 0) {
          // The port held by another program: the next start cannot open it.
          f.major = IRP_MJ_CREATE;
          f.status = STATUS_ACCESS_DENIED;
        } else if (f.major != IRP_MJ_DEVICE_CONTROL && side() % 3 == 0) {
          // A transfer that the serial driver's own time-outs cut short.
          f.status = STATUS_TIMEOUT;
        }
        // A port in trouble for a while (a failing adapter, a driver that
        // lost its hardware): every wait on its events fails, long enough
        // for card tracking to give the port up. From a generator of its
        // own, so that the draws above stay as they were.
        std::mt19937_64 spell = SideDraws(sc_.seed ^ 0x5BE11, sys_->Now());
        if (f.major == IRP_MJ_DEVICE_CONTROL && spell() % 4 == 0) {
          f.ioControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
          f.count = unsigned(6 + spell() % 20);
        }
        Log(who + (f.count > 1 ? ": serial port fails its next " + std::to_string(f.count) + " waits"
                               : std::string(": serial port fails a request")));
        r.port->AddFault(f);
        break;
      }
      case kPortDelay: {
        vk::SerialFault f;
        f.kind = vk::SerialFault::Kind::Delay;
        f.major = pick(2) ? IRP_MJ_DEVICE_CONTROL : IRP_MJ_READ;
        f.delay = Nanos(1 + pick(int(kLongestPortDelay / kMillisecond))) * kMillisecond;
        if (SideDraws(sc_.seed, sys_->Now())() % 4 == 0) {
          // A transmitter held back (flow control) beyond the driver's
          // write back-stop.
          f.major = IRP_MJ_WRITE;
          f.delay = 12 * kSecond;
        } else if (SideDraws(sc_.seed ^ 0x0BE4, sys_->Now())() % 5 == 0) {
          // A port slow to open (an adapter that powers up first): the next
          // start's IRP_MJ_CREATE is pended and carried out later. From a
          // generator of its own, so that the draws above stay as they were.
          f.major = IRP_MJ_CREATE;
        }
        Log(who + ": serial port late");
        r.port->AddFault(f);
        break;
      }
      case kGarble:
        if (r.garbled) {
          r.port->SetRate(r.rate);
          r.garbled = false;
        } else {
          r.rate = r.port->Rate();
          Log(who + ": reader sends at a garbled rate");
          r.port->SetRate(r.rate == 9600 ? 19200 : 9600);
          r.garbled = true;
        }
        break;
      case kLoseHead: {
        // A spell of trouble on the line: the next few replies, whichever
        // command and slot they answer, arrive without their heads (so
        // also every try of one exchange).
        int replies = 2 + pick(4);
        Log(who + ": the line loses the heads of the next " + std::to_string(replies) + " replies");
        sim::Fault f;
        f.kind = sim::FaultKind::kLoseHead;
        for (int n = 0; n < replies; ++n) r.sim->QueueFault(f);
        break;
      }
    }
    // The reader settles from the end of an action on it (a start may take
    // many seconds), not from its beginning.
    if (action != kCards && action != kFifthReader && action != kSamDriver)
      r.settledAt = std::max(r.settledAt, sys_->Now() + 5 * kSecond);
  }
}

// A card in or out of a slot at `at`; a new card's seed and kind are drawn
// from `rng`.
void Run::MoveCard(ReaderState& r, const std::string& who, int slot, Nanos at, std::mt19937_64& rng) {
  // Not before a move still to come: the slot changes in the order of the
  // moves, as the model hears of them.
  at = std::max(at, r.cardAt[slot]);
  if (r.sim->CardIn(slot)) {
    Log(who + ": card out of slot " + std::to_string(slot));
    // The checkers hear of the change first: one that takes effect now runs
    // the driver's card tracking inside the simulator's call, and a thread
    // preempted there lets a request end on it.
    CardMoved(r, slot, false, at);
    r.sim->RemoveCard(slot, at);
    return;
  }
  CardSet& set = slot ? r.sam : r.card;
  if (!set.card) {
    // The card's seed is drawn before its kind.
    std::uint64_t seed = rng();
    CardKind kind = slot ? CardKind::T0 : CardKind(1 + int(rng() % 4));
    set = MakeCard(kind, *sys_, seed, slot == 1);
    if (set.app) r.apps[slot].push_back(set.app.get());
  }
  Log(who + ": card into slot " + std::to_string(slot) + " (" + Traits(set.card.get()).text + ")");
  CardMoved(r, slot, true, at);
  r.sim->InsertCard(set.card, slot, at);
}

// Half the stops of a scenario with cards see the card slot change while
// the reader is stopped and are started again a moment later: a presence
// request parked before the stop must learn of the change after the start
// (drawn apart, so that the scenario's other draws stay as they were).
void Run::CardMovedWhileStopped(ReaderState& r, const std::string& who) {
  std::mt19937_64 side = SideDraws(sc_.seed ^ 0x570C, sys_->Now());
  if (side() % 2) return;
  Delay(Nanos(side() % 1500) * kMillisecond);
  MoveCard(r, who, 0, sys_->Now(), side);
  Delay(Nanos(200 + side() % 2000) * kMillisecond);
  StartStopped(r, who);
}

// With threads preempted and the port or the plug failing, the port refuses the zero wait mask
// of the stop that follows, so that the stop cancels the tracking wait
// instead, and the reader is unplugged within a time slice of that moment:
// the wait ends, card tracking finds the reader gone and frees its request,
// maybe while the stop is inside IoCancelIrp. The reader is plugged in again
// a moment later (drawn apart, so that the other draws stay as they were).
void Run::MaskRefusedAsTheReaderGoes(ReaderState& r, const std::string& who) {
  if (r.unplugged) return;
  std::mt19937_64 side = SideDraws(sc_.seed ^ 0xCA9C, sys_->Now());
  vk::SerialFault f;
  f.kind = vk::SerialFault::Kind::Fail;
  f.major = IRP_MJ_DEVICE_CONTROL;
  f.ioControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
  Log(who + ": serial port refuses the next wait mask; the reader is unplugged meanwhile");
  r.port->AddFault(f);
  Nanos at = sys_->Now() + Nanos(side() % std::uint64_t(vk::kPreemptionSlice));
  r.sim->Unplug(at);
  r.sim->Replug(at + Nanos(200 + side() % 1000) * kMillisecond);
  r.unpluggedSinceStart = true;
}

void Run::StartStopped(ReaderState& r, const std::string& who) {
  Log(who + ": start");
  Check("start", sys_->StartDevice(r.port->Device()));
  r.stopped = false;
  if (!r.port->Device()->AttachedDevice) r.removed = true;  // a failed start is followed by removal
  r.unpluggedSinceStart = r.unplugged;
}

void Run::SleepOrWake(ReaderState& r, const std::string& who, SYSTEM_POWER_STATE state) {
  if (r.removed || r.stopped) return;
  PDEVICE_OBJECT pdo = r.port->Device();
  if (r.asleep) {
    Log(who + ": wake");
    // With the kernel short of resources, the wake's device power request
    // may not be made (and the reader's own request for it later neither):
    // the next one or two fail.
    std::mt19937_64 side = SideDraws(sc_.seed, sys_->Now());
    bool starved = faultsOn_ && On(kResources) && side() % 2 == 0;
    if (starved) sys_->FailNextPowerRequest(unsigned(1 + side() % 2));
    // The system is awake whatever the reader made of it: a wake whose
    // device power request could not be made leaves the reader to power
    // itself up, and no power manager sends a second S0.
    Check("wake", sys_->SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking));
    r.asleep = false;
    return;
  }
  const char* what = state == PowerSystemHibernate ? "hibernate" : "sleep";
  Log(who + ": " + what);
  NTSTATUS s = sys_->SystemPower(pdo, IRP_MN_QUERY_POWER, state);
  Check("query-power", s);
  if (NT_SUCCESS(s)) {
    Check(what, sys_->SystemPower(pdo, IRP_MN_SET_POWER, state));
    r.asleep = true;
  }
}

void Run::OrderlyRemoval(ReaderState& r, const std::string& who, bool cancel) {
  // The manager asks the applications first, and the card client lets go
  // of its handle as the resource manager does; a handle still open after
  // a while vetoes the removal before any driver hears of it.
  Log(who + ": removal asked for");
  r.letGo = true;
  for (int waited = 0; r.held && waited < 100; ++waited) Delay(100 * kMillisecond);
  if (r.held) {
    Log(who + ": removal vetoed, a handle is open");
    r.letGo = false;
    return;
  }
  PDEVICE_OBJECT pdo = r.port->Device();
  Log(who + ": query-remove");
  NTSTATUS s = sys_->Pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  Check("query-remove", s);
  if (NT_SUCCESS(s) && !cancel) {
    Log(who + ": remove");
    // Removed from the moment the request goes down: a device control that
    // comes while the driver waits for the others to leave is refused.
    r.removed = true;
    Check("remove", sys_->Pnp(pdo, IRP_MN_REMOVE_DEVICE));
  } else {
    Log(who + ": cancel-remove");
    Check("cancel-remove", sys_->Pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE));
  }
  r.letGo = false;
}

void Run::Enumerate(ReaderState& r, const std::string& who) {
  if (r.port->Device()->AttachedDevice) return;  // the removal waits for the last handle
  Log(who + ": enumerated again");
  NTSTATUS s = rig_->Add(r);
  Check("AddDevice", s);
  if (!NT_SUCCESS(s)) return;
  s = sys_->StartDevice(r.port->Device());
  Check("start", s);
  r.removed = !NT_SUCCESS(s);
  r.stopped = r.asleep = false;
  r.unpluggedSinceStart = r.unplugged;
}

// A fifth reader while four reader devices exist: the driver holds four
// units, and its AddDevice refuses the fifth with STATUS_INSUFFICIENT_RESOURCES,
// leaving no device behind. Readers of the scenario's own are joined, for
// the moment of the action, by added (never started) readers on spare ports
// until four exist; those are removed again.
void Run::FifthReader() {
  int held = 0;
  for (auto& r : readers_) {
    // A removal waiting for the last handle, or under way, gives its unit
    // back at a moment this thread does not see.
    if (r.removed && r.fdo()) return;
    held += r.fdo() != nullptr;
  }
  std::vector<rig::Reader> extra;
  unsigned port = 5;
  for (; held < 4; ++held, ++port) {
    rig::Reader& e = extra.emplace_back();
    e.index = port;
    e.port = &rig_->Port(port);
    NTSTATUS s = rig_->Add(e);
    Check("AddDevice", s);
    if (!NT_SUCCESS(s)) break;  // a resource fault: no fifth this time
  }
  if (held == 4) {
    Log("a fifth reader enumerated");
    rig::Reader fifth;
    fifth.index = 9;
    fifth.port = &rig_->Port(9);
    NTSTATUS s = rig_->Add(fifth);
    if (s != STATUS_INSUFFICIENT_RESOURCES || fifth.fdo())
      Fail("status",
           "a fifth reader's AddDevice returned " + vk::StatusText(s) + (fifth.fdo() ? " and left its device" : ""));
    if (fifth.fdo()) sys_->RemoveDevice(fifth.pdo());
  }
  for (auto& e : extra)
    if (e.fdo()) Check("remove", sys_->RemoveDevice(e.pdo()));
}

// vx7sam stopped and started again, as a service is: its SAM client is told
// first and lets go of \Device\VX7SAM (the I/O manager would hold the
// unload until then); the new load finds the readers started then and not
// held open by another client (the device is exclusive).
void Run::ReloadSamDriver(Nanos down) {
  if (rig_->samDriver()) {
    Log("vx7sam stopped");
    samLetGo_ = true;
    // Its request may wait at a reader's closed gate (a sleeping system):
    // the stop then waits no longer and the driver stays.
    for (int waited = 0; samHeld_ && waited < 100; ++waited) Delay(100 * kMillisecond);
    if (samHeld_) {
      Log("vx7sam stays: its handle is still open");
      samLetGo_ = false;
      return;
    }
    rig_->UnloadSamDriver();
  }
  Delay(down);
  Log("vx7sam loaded");
  NTSTATUS s = rig_->LoadSamDriver();
  // No reader to be found is the load's ordinary failure.
  Check("vx7sam load", s);
  if (NT_SUCCESS(s)) samLoads_++;
  samLetGo_ = false;
}

void Run::Heal() {
  faultsStopped_ = sys_->Now();
  stopClients_ = true;
  if (network_) NetworkHeal();
  for (size_t i = 0; i < readers_.size(); ++i) {
    ReaderState& r = readers_[i];
    Touched(r);
    if (r.garbled) r.port->SetRate(r.rate), r.garbled = false;
    if (r.unplugged) r.sim->Replug(), r.unplugged = false;
    PDEVICE_OBJECT pdo = r.port->Device();
    // A system left asleep wakes, once, as a power manager wakes it; a
    // wake that fails leaves the reader to power itself up.
    if (r.asleep) {
      Check("wake", sys_->SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking));
      r.asleep = false;
    }
    if (r.stopped) {
      Check("start", sys_->StartDevice(pdo));
      r.stopped = false;
      r.unpluggedSinceStart = false;
      if (!pdo->AttachedDevice) r.removed = true;
    }
  }
}

void Run::Reenumerate() {
  for (size_t i = 0; i < readers_.size(); ++i) {
    ReaderState& r = readers_[i];
    PDEVICE_OBJECT pdo = r.port->Device();
    std::string who = "reader " + std::to_string(i);
    // A reader whose driver gave up its port (the reader went away, or the
    // port failed until card tracking took it for gone) does not come back
    // by itself: the IFD handler removes the dead device and starts a new
    // one once the line is back, and so does this.
    // Nor does one whose interfaces the kernel refused to enable again at a
    // cancel-remove (the Plug and Play manager takes no failure of that
    // request): no application finds it until it is enumerated anew.
    bool hidden = false;
    if (sys_->Faults().fired[unsigned(vk::FaultSite::InterfaceState)])
      for (const vk::InterfaceState& i : sys_->Interfaces()) hidden = hidden || (i.pdo == pdo && !i.enabled);
    if (!r.removed && pdo->AttachedDevice && (!r.port->IsOpen() || hidden)) {
      Touched(r);
      Log(who + (hidden ? ": its interfaces stayed disabled" : ": its port was given up") +
          "; removed and enumerated again");
      NTSTATUS s = sys_->RemoveDevice(pdo);
      if (!NT_SUCCESS(s)) Fail("liveness", who + " remove " + vk::StatusText(s));
      r.removed = true;
    }
    if (!r.removed || pdo->AttachedDevice) continue;
    Touched(r);
    NTSTATUS s = rig_->Add(r);
    if (s != STATUS_SUCCESS) Fail("liveness", who + " AddDevice " + vk::StatusText(s));
    if (s == STATUS_SUCCESS) {
      s = sys_->StartDevice(pdo);
      if (s != STATUS_SUCCESS) Fail("liveness", who + " start " + vk::StatusText(s));
    }
    r.removed = false;
  }
  if (!rig_->samDriver() && samLoads_ > 0 && NT_SUCCESS(rig_->LoadSamDriver())) samLoads_++;
}

}  // namespace vx7::explore
