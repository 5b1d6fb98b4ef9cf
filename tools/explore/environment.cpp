// What the environment does to the readers while the clients run: cards in
// and out, unplugging, stops and starts, surprise removals, sleep, and the
// faults of each family; then healing everything before the quiet checks.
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
    default: break;
  }
  return f;
}

}  // namespace

void Run::SetFaults(bool on) {
  faultsOn_ = on;
  vk::FaultPlan plan;
  if (on && On(kResources)) {
    plan.seed = sc_.seed ^ 0xFA417;
    for (unsigned site = 0; site < vk::kFaultSites; ++site) plan.probability[site] = sc_.rate[kResources] / 4;
  }
  sys_->SetFaultPlan(plan);
  sim::FaultRates rates;
  for (unsigned f = 0; f < kFamilies; ++f) {
    std::optional<sim::FaultKind> kind = ReaderFault(f);
    // unplug-reply has never set a rate (the plug family unplugs):
    // giving it one now would change every seed that drew it.
    if (on && kind && f != kUnplugReply && On(Family(f))) rates.Set(ReaderFaultAtRate(*kind, sc_.seed), sc_.rate[f]);
  }
  for (auto& r : readers_) {
    r.sim->ClearFaults();
    r.port->ClearFaults();
    r.sim->SetFaults(rates);
  }
}

void Run::Environment() {
  std::mt19937_64 rng(sc_.seed * 0x2545F4914F6CDD1Dull + 17);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::vector<unsigned> actions;
  for (unsigned f : {kCards, kPlug, kStopStart, kSurprise, kSleep, kPortFail, kPortDelay, kGarble, kLoseHead})
    if (On(Family(f))) actions.push_back(f);
  for (int step = 0; step < steps_; ++step) {
    Delay(Nanos(pick(3000)) * kMillisecond);
    if (actions.empty()) continue;
    int i = pick(sc_.readers);
    ReaderState& r = readers_[size_t(i)];
    std::string who = "reader " + std::to_string(i);
    unsigned action = actions[size_t(pick(int(actions.size())))];
    if (action != kCards) Touched(r);
    switch (action) {
      case kCards: {
        int slot = pick(5) == 0 ? 1 : 0;
        Nanos at = sys_->Now() + Nanos(pick(500)) * kMillisecond;
        if (r.sim->CardIn(slot)) {
          Log(who + ": card out of slot " + std::to_string(slot));
          r.sim->RemoveCard(slot, at);
          CardMoved(r, slot, false, at);
        } else {
          CardSet& set = slot ? r.sam : r.card;
          if (!set.card) {
            // The card's seed is drawn before its kind.
            std::uint64_t seed = rng();
            CardKind kind = slot ? CardKind::T0 : CardKind(1 + pick(4));
            set = MakeCard(kind, *sys_, seed, slot == 1);
            if (set.app) r.apps[slot].push_back(set.app.get());
          }
          Log(who + ": card into slot " + std::to_string(slot) + " (" + Traits(set.card.get()).text + ")");
          r.sim->InsertCard(set.card, slot, at);
          CardMoved(r, slot, true, at);
        }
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
          Log(who + ": start");
          Check("start", sys_->StartDevice(r.port->Device()));
          r.stopped = false;
          if (!r.port->Device()->AttachedDevice) r.removed = true;  // a failed start is followed by removal
          r.unpluggedSinceStart = r.unplugged;
        } else {
          Log(who + ": query-stop");
          NTSTATUS s = sys_->Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE);
          Check("query-stop", s);
          if (NT_SUCCESS(s)) {
            Check("stop", sys_->Pnp(r.port->Device(), IRP_MN_STOP_DEVICE));
            r.stopped = true;
          }
        }
        break;
      case kSurprise:
        if (r.removed) {
          if (r.port->Device()->AttachedDevice) break;  // the removal waits for the last handle
          Log(who + ": enumerated again");
          NTSTATUS s = rig_->Add(r);
          Check("AddDevice", s);
          if (NT_SUCCESS(s)) {
            s = sys_->StartDevice(r.port->Device());
            Check("start", s);
            r.removed = !NT_SUCCESS(s);
            r.stopped = r.asleep = false;
            r.unpluggedSinceStart = r.unplugged;
          }
        } else if (!r.stopped && !r.asleep) {
          Log(who + ": surprise removal");
          Check("surprise removal", sys_->SurpriseRemoveDevice(r.port->Device()));
          r.removed = true;
        }
        break;
      case kSleep:
        if (r.removed || r.stopped) break;
        if (r.asleep) {
          Log(who + ": wake");
          NTSTATUS s = sys_->SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking);
          Check("wake", s);
          // The system is awake whatever the reader made of it: a wake
          // whose device power request could not be made leaves the reader
          // to power itself up, and no power manager sends a second S0.
          r.asleep = false;
        } else {
          Log(who + ": sleep");
          NTSTATUS s = sys_->SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3);
          Check("query-power", s);
          if (NT_SUCCESS(s)) {
            Check("sleep", sys_->SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3));
            r.asleep = true;
          }
        }
        break;
      case kPortFail: {
        vk::SerialFault f;
        f.kind = vk::SerialFault::Kind::Fail;
        f.major = pick(3) ? IRP_MJ_DEVICE_CONTROL : (pick(2) ? IRP_MJ_READ : IRP_MJ_WRITE);
        f.status = pick(2) ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
        Log(who + ": serial port fails a request");
        r.port->AddFault(f);
        break;
      }
      case kPortDelay: {
        vk::SerialFault f;
        f.kind = vk::SerialFault::Kind::Delay;
        f.major = pick(2) ? IRP_MJ_DEVICE_CONTROL : IRP_MJ_READ;
        f.delay = Nanos(1 + pick(3000)) * kMillisecond;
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
  }
}

void Run::Heal() {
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
  Delay(5 * kSecond);
  for (size_t i = 0; i < readers_.size(); ++i) {
    ReaderState& r = readers_[i];
    PDEVICE_OBJECT pdo = r.port->Device();
    // A reader that was unplugged since its start has given up its port;
    // so has one whose serial port failed so many requests in a row that
    // card tracking took the port for gone (the port-fail family does
    // that on purpose). The system brings it back with a stop and a start.
    // So does a reader whose line lost the heads of replies: the start's
    // reader-type query and the one more query a reset makes may both
    // have been lost, and the driver then keeps the defaults (no card-type
    // byte) until its next start.
    bool portGivenUp = On(kPortFail) && !r.port->IsOpen();
    if (!r.removed && (r.unpluggedSinceStart || portGivenUp || On(kLoseHead))) {
      for (int tries = 0; tries < 50; ++tries) {
        NTSTATUS s = sys_->Pnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
        if (NT_SUCCESS(s)) {
          Touched(r);
          Check("stop", sys_->Pnp(pdo, IRP_MN_STOP_DEVICE));
          Check("start", sys_->StartDevice(pdo));
          if (!pdo->AttachedDevice) r.removed = true;
          break;
        }
        Delay(10 * kSecond);
      }
      r.unpluggedSinceStart = false;
    }
  }
}

void Run::Reenumerate() {
  for (size_t i = 0; i < readers_.size(); ++i) {
    ReaderState& r = readers_[i];
    PDEVICE_OBJECT pdo = r.port->Device();
    if (!r.removed || pdo->AttachedDevice) continue;
    Touched(r);
    NTSTATUS s = rig_->Add(r);
    if (s != STATUS_SUCCESS) Fail("liveness", "reader " + std::to_string(i) + " AddDevice " + vk::StatusText(s));
    if (s == STATUS_SUCCESS) {
      s = sys_->StartDevice(pdo);
      if (s != STATUS_SUCCESS) Fail("liveness", "reader " + std::to_string(i) + " start " + vk::StatusText(s));
    }
    r.removed = false;
  }
}

}  // namespace vx7::explore
