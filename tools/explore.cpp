// vx7 explore: each seed draws a whole scenario (readers, firmware, cards,
// which faults are on and how often), runs clients on both slots of every
// reader while the environment changes cards, unplugs readers, stops, starts,
// removes, sleeps and injects faults, then heals the environment and checks
// that the stack works again. Checkers only observe: they never steer a run.
#include "tools/explore.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/smclib.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "tools/rig/rig.h"
#include "tools/timeline.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace vx7 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vk::kMillisecond;
using vk::kSecond;
using vk::Nanos;

// ------------------------------------------------------------ scenario

// What the environment and the clients may do; each seed switches a random
// subset of these on (swarm testing), so that rare combinations get runs
// where they are not drowned by every other fault.
enum Family : unsigned {
  kCards,      // cards inserted and removed at any moment
  kPlug,       // the reader unplugged and plugged back in (DSR)
  kStopStart,  // query-stop, stop, start
  kSurprise,   // surprise removal, then the reader enumerated again
  kSleep,      // system sleep and wake
  kResources,  // kernel resource requests fail by chance
  kCancel,     // clients cancel their requests
  kNak,        // simulated reader faults, each at its own rate
  kBadCheck,
  kNoise,
  kSplit,
  kLate,
  kSilence,
  kEndless,
  kOversize,
  kWrongLength,
  kLongAtr,
  kUnplugReply,
  kPortFail,   // the serial port fails a request
  kPortDelay,  // the serial port carries a request out late
  kGarble,     // the reader sends at a rate the port does not expect
  kLoseHead,   // a reply's head is lost on the line (drawn last: older seeds keep their scenarios)
  kFamilies
};

const char* FamilyName(unsigned f) {
  static const char* const names[kFamilies] = {"cards",     "plug",         "stop-start", "surprise-removal",
                                               "sleep",     "resources",    "cancel",     "nak",
                                               "bad-check", "noise",        "split",      "late-reply",
                                               "silence",   "no-dle-etx",   "oversize",   "wrong-length",
                                               "long-atr",  "unplug-reply", "port-fail",  "port-delay",
                                               "garble",    "lost-head"};
  return f < kFamilies ? names[f] : "?";
}

enum class CardKind { None, T0, T1, Dual, Memory };
const char* CardName(CardKind k) {
  switch (k) {
    case CardKind::None: return "none";
    case CardKind::T0: return "t0";
    case CardKind::T1: return "t1";
    case CardKind::Dual: return "dual";
    case CardKind::Memory: return "memory";
  }
  return "?";
}

struct ReaderPlan {
  std::string firmware;
  CardKind card = CardKind::None;
  bool sam = true;
};

struct Scenario {
  std::uint64_t seed = 1;
  int readers = 1;
  ReaderPlan reader[4];
  std::uint32_t families = 0;
  double rate[kFamilies] = {};
  int steps = 0;       // environment actions
  int operations = 0;  // per client
  bool samClient = true;
  int samIndex = 0;
};

// What a shrunk run keeps of its scenario.
struct Limits {
  int steps = 1 << 30;
  std::uint32_t families = ~0u;
};

Scenario Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 0x5CE7A710);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Scenario s;
  s.seed = seed;
  s.readers = 1 + (chance(0.6) ? 0 : pick(4));
  static const char* const firmware[] = {"0010", "0011", "0012"};
  for (int i = 0; i < 4; ++i) {
    s.reader[i].firmware = firmware[pick(3)];
    s.reader[i].card = CardKind(pick(5));
    s.reader[i].sam = !chance(0.1);
  }
  static const double rates[] = {0.003, 0.02, 0.08};
  for (unsigned f = 0; f < kLoseHead; ++f) {
    if (chance(f == kCards ? 0.8 : 0.35)) s.families |= 1u << f;
    s.rate[f] = rates[pick(3)];
  }
  s.steps = 4 + pick(30);
  s.operations = 4 + pick(24);
  s.samClient = !chance(0.2);
  s.samIndex = pick(s.readers);
  for (unsigned f = kLoseHead; f < kFamilies; ++f) {
    if (chance(0.35)) s.families |= 1u << f;
    s.rate[f] = rates[pick(3)];
  }
  return s;
}

std::string Describe(const Scenario& s, const Limits& l) {
  std::string text = std::to_string(s.readers) + " reader(s):";
  for (int i = 0; i < s.readers; ++i)
    text += std::string(" [fw ") + s.reader[i].firmware + ", card " + CardName(s.reader[i].card) +
            (s.reader[i].sam ? ", sam" : ", no sam") + "]";
  text += "; faults:";
  std::uint32_t on = s.families & l.families;
  if (!on) text += " none";
  for (unsigned f = 0; f < kFamilies; ++f)
    if (on & (1u << f)) text += std::string(" ") + FamilyName(f);
  text += "; " + std::to_string(std::min(s.steps, l.steps)) + " environment steps, " +
          std::to_string(std::min(s.operations, l.steps)) + " operations per client";
  return text;
}

// ------------------------------------------------------------ the cards

// A card application over the simulated file system that remembers every
// answer it gave, so that a checker can tell whether a TRANSMIT returned
// exactly what the card said.
class RecordingApplication : public sim::CardApplication {
 public:
  explicit RecordingApplication(vk::EventQueue& clock, std::uint64_t seed) : clock_(clock), fs_(seed) {}
  sim::ApduResult Execute(const Bytes& a) override {
    sim::ApduResult r;
    if (a.size() < 4) {
      r.sw1 = 0x67;
      r.sw2 = 0x00;
    } else {
      Bytes data;
      int le = -1;
      if (a.size() == 5) {
        le = a[4] ? a[4] : 256;
      } else if (a.size() > 5) {
        size_t lc = a[4];
        if (a.size() >= 5 + lc) data.assign(a.begin() + 5, a.begin() + 5 + long(lc));
        if (a.size() == 6 + lc) le = a[5 + lc] ? a[5 + lc] : 256;
      }
      r = fs_.Execute(a[0], a[1], a[2], a[3], data, le);
    }
    Bytes answer = r.data;
    answer.push_back(r.sw1);
    answer.push_back(r.sw2);
    answers.push_back({clock_.Now(), a, answer});
    return r;
  }
  void PowerOn(bool) override { fs_.Reset(); }

  struct Answer {
    Nanos time;
    Bytes command;
    Bytes answer;
  };
  std::vector<Answer> answers;

 private:
  vk::EventQueue& clock_;
  sim::FileSystem fs_;
};

struct CardSet {
  std::shared_ptr<sim::Card> card;
  std::shared_ptr<RecordingApplication> app;  // null for memory cards
};

CardSet MakeCard(CardKind kind, vk::EventQueue& clock, std::uint64_t seed, bool sam = false) {
  CardSet set;
  if (kind == CardKind::None) return set;
  if (kind == CardKind::Memory) {
    set.card = sim::MakeMemoryCard(seed & 1);
    return set;
  }
  sim::ProcessorCardConfig c;
  c.seed = seed;
  c.atr.ta1 = sam ? 0x11 : 0x13;
  c.atr.t0 = kind != CardKind::T1;
  c.atr.t1 = kind != CardKind::T0;
  set.app = std::make_shared<RecordingApplication>(clock, seed);
  c.application = set.app;
  set.card = std::make_shared<sim::ProcessorCard>(c);
  return set;
}

// ------------------------------------------------------------ one run

// The internal codes of the reader's exchange, which must never reach a caller.
bool DefinedStatus(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return true;
  if (status == NTSTATUS(-1) || status == NTSTATUS(-2) || status == NTSTATUS(-3)) return false;
  return (ULONG(status) >> 30) == 3;  // an error
}

// The driver modules every run loads: where the rig finds them, the reader
// driver's replaced by --driver.
rig::Drivers& Drivers() {
  static rig::Drivers drivers = rig::Drivers::Located();
  return drivers;
}
// Whether --driver replaced the reader driver (the replay command names it).
bool DriverReplaced() { return Drivers().reader != rig::Drivers::Located().reader; }

struct RunOptions {
  bool log = false;
  bool trace = false;
  std::string timeline;  // write the run to this file
  bool verbose = false;  // print each request
};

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

// The longest a request may take with the device started, awake and
// plugged: every exchange of a request is bounded by its tries and
// time-outs (three tries of a 10 s write back-stop and a 300 s first byte),
// a request may wait for one request of the other slot, and a chained
// transmission holds several exchanges.
constexpr Nanos kRequestBound = 4 * 3600 * kSecond;

// What the kernel still holds at a moment: threads that have not returned,
// timers set, DPCs and work items queued, each named (threads by their name,
// the others by their routine). Fed by the kernel's observer; it only
// records.
class Leftovers {
 public:
  void On(const vk::KernelEvent& e) {
    using Kind = vk::KernelEvent::Kind;
    switch (e.kind) {
      case Kind::ThreadStarted: threads_[e.thread] = e.name; break;
      case Kind::ThreadEnded: threads_.erase(e.thread); break;
      case Kind::TimerSet: {
        auto dpc = static_cast<const KDPC*>(e.routine);
        timers_[e.object] = dpc ? Name(reinterpret_cast<const void*>(dpc->DeferredRoutine)) : kNoDpc;
        break;
      }
      case Kind::TimerCancelled:
      case Kind::TimerExpired: timers_.erase(e.object); break;
      case Kind::DpcQueued: dpcs_[e.object] = Name(e.routine); break;
      case Kind::DpcStarted:
      case Kind::DpcRemoved: dpcs_.erase(e.object); break;
      case Kind::WorkItemQueued: workItems_[e.object] = Name(e.routine); break;
      case Kind::WorkItemStarted: workItems_.erase(e.object); break;
      default: break;
    }
  }
  // Each thing left, as "thread 'card client 0'", "timer of Vxr_ReadTimeoutDpc"
  // and so on; threads named in `expected` are the system's own.
  std::vector<std::string> Left(bool threads, const std::vector<std::string>& expected) const {
    std::vector<std::string> left;
    if (threads)
      for (auto& [id, name] : threads_)
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
          left.push_back("thread '" + name + "' still running");
    for (auto& [object, name] : timers_) left.push_back("timer still set (DPC " + *name + ")");
    for (auto& [object, name] : dpcs_) left.push_back("DPC " + *name + " still queued");
    for (auto& [object, name] : workItems_) left.push_back("work item " + *name + " still queued");
    return left;
  }

 private:
  // A routine's name, looked up once per routine: the same few are named
  // again and again.
  const std::string* Name(const void* routine) {
    auto [it, added] = names_.try_emplace(routine);
    if (added) {
      Dl_info info{};
      if (routine && dladdr(routine, &info) && info.dli_sname) {
        it->second = info.dli_sname;
      } else {
        char text[32];
        std::snprintf(text, sizeof text, "%p", routine);
        it->second = text;
      }
    }
    return &it->second;
  }
  inline static const std::string kNoDpcName = "no DPC";
  static constexpr const std::string* kNoDpc = &kNoDpcName;
  std::map<std::uint64_t, std::string> threads_;
  std::map<const void*, const std::string*> timers_, dpcs_, workItems_;
  std::map<const void*, std::string> names_;  // never erased: the pointers above stay valid
};

class Run {
 public:
  Run(const Scenario& s, const Limits& l, const RunOptions& o) : sc_(s), limits_(l), options_(o) {
    families_ = s.families & l.families;
    steps_ = std::min(s.steps, l.steps);
    operations_ = std::min(s.operations, l.steps);
  }

  Outcome Go() {
    vk::System::Options so;
    so.seed = sc_.seed;
    so.echoLog = options_.log;
    so.echoViolations = false;
    if (!options_.timeline.empty()) timeline_ = std::make_unique<Timeline>();
    // Leftovers follow threads, timers, DPCs and work items; requests only
    // the timeline.
    if (!timeline_)
      so.observedKinds &= ~(vk::ObservedKind(vk::KernelEvent::Kind::RequestSent) |
                            vk::ObservedKind(vk::KernelEvent::Kind::RequestCompleted) |
                            vk::ObservedKind(vk::KernelEvent::Kind::RequestFreed));
    so.observer = [this,
                   timeline = timeline_ ? timeline_->Observer() : vk::KernelObserver()](const vk::KernelEvent& e) {
      leftovers_.On(e);
      if (timeline) timeline(e);
    };
    rig_ = std::make_unique<rig::Rig>(so, Drivers());
    sys_ = &rig_->sys();
    Boot();
    if (out_.failures.empty() && !sys_->Run([&] { Body(); })) {
      // Every thread is blocked and nothing is due: the threads still
      // inside the drivers can never be taken out safely.
      std::string blocked;
      for (auto& t : tracked_)
        if (!t.request->done) blocked += (blocked.empty() ? "" : ", ") + t.what;
      Fail("completion", "every thread blocked" + (blocked.empty() ? std::string() : " (waiting: " + blocked + ")"));
      wedged_ = true;
    }
    Teardown();
    if (timeline_) {
      std::string error;
      if (!timeline_->Write(options_.timeline, *sys_, &error)) out_.failures.push_back("timeline: " + error);
    }
    out_.virtualTime = sys_->Now();
    readers_.clear();
    // Threads blocked inside a driver cannot be unwound through its code:
    // the system is left as it is (each scenario of a range has a process
    // of its own).
    if (wedged_) rig_->Abandon();
    rig_.reset();
    sys_ = nullptr;
    return out_;
  }

 private:
  // A reader of the run (its port and simulated reader), and what the
  // environment did to it.
  struct ReaderState : rig::Reader {
    CardSet card, sam;
    std::vector<RecordingApplication*> apps[2];  // every processor card that was in each slot
    bool stopped = false, asleep = false, unplugged = false, removed = false, garbled = false;
    bool unpluggedSinceStart = false;
    std::uint32_t rate = 0;
    int busy = 0;              // environment actions on this reader in progress
    Nanos disturbedUntil = 0;  // the end of the last stop, sleep, removal or unplug
  };

  // `at`: when it happened, if not now (a verifier report read at the end).
  void Fail(const std::string& checker, const std::string& message, Nanos at = -1) {
    if (at < 0) at = sys_->Now();
    if (out_.failures.size() < 8)
      out_.failures.push_back(checker + ": " + message + " (at " + std::to_string(double(at) / 1e9) + " s)");
  }
  bool On(Family f) const { return families_ & (1u << f); }

  void Boot() {
    if (!NT_SUCCESS(rig_->LoadReaderDriver())) {
      Fail("boot", "vx7rd did not load");
      return;
    }
    for (int i = 0; i < sc_.readers; ++i) {
      ReaderState& r = readers_.emplace_back();
      rig_->Port(unsigned(i + 1));
      sim::ReaderConfig config;
      config.firmware = sc_.reader[i].firmware;
      config.seed = sc_.seed * 31 + unsigned(i);
      r.card = MakeCard(sc_.reader[i].card, *sys_, sc_.seed * 7 + unsigned(i));
      r.sam = sc_.reader[i].sam ? MakeCard(CardKind::T0, *sys_, sc_.seed * 11 + unsigned(i), true) : CardSet{};
      config.userCard = r.card.card;
      config.sam = r.sam.card;
      if (r.card.app) r.apps[0].push_back(r.card.app.get());
      if (r.sam.app) r.apps[1].push_back(r.sam.app.get());
      rig_->Connect(r, unsigned(i + 1), config);
      if (options_.trace) {
        int index = i;
        r.sim->GetTrace().SetSink(
            [index](const sim::TraceEntry& e) { std::printf("  line %d %s\n", index, sim::Trace::Format(e).c_str()); });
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
    if (!NT_SUCCESS(rig_->LoadSamDriver())) Fail("boot", "vx7sam did not load");
  }

  // ---- the threads of a run
  void Delay(Nanos t) {
    LARGE_INTEGER due;
    due.QuadPart = -(t / 100);
    KeDelayExecutionThread(KernelMode, FALSE, &due);
  }

  void Body() {
    int running = 0;
    auto thread = [&](std::string name, std::function<void()> body) {
      running++;
      sys_->CreateThread(std::move(name), [&running, body = std::move(body)] {
        body();
        running--;
      });
    };
    SetFaults(true);
    bool environmentDone = false;
    thread("environment", [&] {
      Environment();
      environmentDone = true;
    });
    for (int i = 0; i < sc_.readers; ++i) thread("card client " + std::to_string(i), [this, i] { CardClient(i); });
    if (sc_.samClient && rig_->samDriver()) thread("sam client", [this] { SamClient(); });
    // Each action of the environment returns within the bound of a request
    // (a start of an unplugged reader alone waits out the first-byte time of
    // every try of its two queries); the run as a whole may take far longer.
    actionStart_ = sys_->Now();
    while (!environmentDone && sys_->Now() < actionStart_ + 3 * kSecond + kRequestBound) Delay(10 * kSecond);
    if (!environmentDone) {
      Fail("completion", "environment: " + action_ + " never returned");
      wedged_ = true;
      return;
    }
    // Heal: every fault off, every reader plugged, awake, started. The clients
    // then finish what they were doing.
    SetFaults(false);
    Heal();
    Nanos deadline = sys_->Now() + kRequestBound;
    while (running > 0 && sys_->Now() < deadline) Delay(10 * kSecond);
    if (running > 0) {
      for (auto& t : tracked_)
        if (!t.request->done) Fail("completion", t.what + " never completed");
      return;
    }
    Delay(5 * kSecond);
    Quiet();
  }

  // ---- faults
  void SetFaults(bool on) {
    vk::FaultPlan plan;
    if (on && On(kResources)) {
      plan.seed = sc_.seed ^ 0xFA417;
      for (unsigned site = 0; site < vk::kFaultSites; ++site) plan.probability[site] = sc_.rate[kResources] / 4;
    }
    sys_->SetFaultPlan(plan);
    for (auto& r : readers_) {
      r.sim->ClearFaults();
      r.port->ClearFaults();
      if (!on) continue;
      auto rate = [&](Family f, sim::Fault fault) {
        if (On(f)) r.sim->SetFaultRate(fault, sc_.rate[f]);
      };
      sim::Fault f;
      f.kind = sim::FaultKind::kNak;
      rate(kNak, f);
      f.kind = sim::FaultKind::kBadCheck;
      rate(kBadCheck, f);
      f = {};
      f.kind = sim::FaultKind::kNoise;
      f.count = 1 + sc_.seed % 7;
      rate(kNoise, f);
      f = {};
      f.kind = sim::FaultKind::kSplit;
      f.time = (1 + sc_.seed % 5) * 300 * kMillisecond;
      rate(kSplit, f);
      f = {};
      f.kind = sim::FaultKind::kDelay;
      f.time = (1 + sc_.seed % 4) * kSecond;
      rate(kLate, f);
      f = {};
      f.kind = sim::FaultKind::kSilence;
      rate(kSilence, f);
      f.kind = sim::FaultKind::kEndless;
      f.count = 20;
      rate(kEndless, f);
      f = {};
      f.kind = sim::FaultKind::kOversize;
      f.count = 1100;
      rate(kOversize, f);
      f = {};
      f.kind = sim::FaultKind::kWrongLength;
      f.delta = sc_.seed % 2 ? 1 : -1;
      rate(kWrongLength, f);
      f = {};
      f.kind = sim::FaultKind::kLongAtr;
      f.count = 40;
      rate(kLongAtr, f);
      f = {};
      f.kind = sim::FaultKind::kLoseHead;
      rate(kLoseHead, f);
    }
  }

  // ---- the environment
  void Environment() {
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
      switch (actions[size_t(pick(int(actions.size())))]) {
        case kCards: {
          int slot = pick(5) == 0 ? 1 : 0;
          Nanos at = sys_->Now() + Nanos(pick(500)) * kMillisecond;
          if (r.sim->CardIn(slot)) {
            Log(who + ": card out of slot " + std::to_string(slot));
            r.sim->RemoveCard(slot, at);
          } else {
            CardSet& set = slot ? r.sam : r.card;
            if (!set.card) {
              // The card's seed is drawn before its kind.
              std::uint64_t seed = rng();
              CardKind kind = slot ? CardKind::T0 : CardKind(1 + pick(4));
              set = MakeCard(kind, *sys_, seed, slot == 1);
              if (set.app) r.apps[slot].push_back(set.app.get());
            }
            Log(who + ": card into slot " + std::to_string(slot));
            r.sim->InsertCard(set.card, slot, at);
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

  // A status the environment got from the Plug and Play or power manager.
  void Check(const std::string& what, NTSTATUS status) {
    // A query refused because the device is in use is the manager's
    // ordinary answer.
    if (what.rfind("query", 0) == 0 && status == STATUS_DEVICE_BUSY) return;
    if (!DefinedStatus(status)) Fail("status", what + " returned " + vk::StatusText(status));
  }

  void Heal() {
    for (size_t i = 0; i < readers_.size(); ++i) {
      ReaderState& r = readers_[i];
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

  // Brings removed readers back once their clients have let go.
  void Reenumerate() {
    for (size_t i = 0; i < readers_.size(); ++i) {
      ReaderState& r = readers_[i];
      PDEVICE_OBJECT pdo = r.port->Device();
      if (!r.removed || pdo->AttachedDevice) continue;
      NTSTATUS s = rig_->Add(r);
      if (s != STATUS_SUCCESS) Fail("liveness", "reader " + std::to_string(i) + " AddDevice " + vk::StatusText(s));
      if (s == STATUS_SUCCESS) {
        s = sys_->StartDevice(pdo);
        if (s != STATUS_SUCCESS) Fail("liveness", "reader " + std::to_string(i) + " start " + vk::StatusText(s));
      }
      r.removed = false;
    }
  }

  // ---- requests and their checkers
  struct Tracked {
    std::string what;
    ULONG code = 0;
    Bytes apdu;
    ULONG protocol = 0;
    const std::vector<RecordingApplication*>* apps = nullptr;  // the slot's cards
    Nanos start = 0;
    bool bounded = true;
    std::shared_ptr<vk::UserRequest> request;
  };

  // Issues a request on a slot; `wait` < 0 waits for it, else it is
  // cancelled after `wait` unless done. -v prints it.
  rig::Request Issue(const rig::Slot& slot, const std::string& what, const rig::Call& call, Nanos wait,
                     const std::vector<RecordingApplication*>* app, const Bytes& apdu = {}, ULONG protocol = 0) {
    rig::Request request = Track(slot, what, call, wait, app, apdu, protocol);
    if (options_.verbose)
      std::fprintf(stderr, "[%11.6f s] %-40s %s\n", double(sys_->Now()) / 1e9, what.c_str(),
                   vk::StatusText(request->status).c_str());
    return request;
  }

  // The same, unprinted: a request tracked by the checkers.
  rig::Request Track(const rig::Slot& slot, const std::string& what, const rig::Call& call, Nanos wait,
                     const std::vector<RecordingApplication*>* app, const Bytes& apdu = {}, ULONG protocol = 0) {
    out_.requests++;
    auto request = slot.Start(call);
    size_t index = tracked_.size();
    tracked_.push_back({what, call.code, apdu, protocol, app, sys_->Now(), wait < 0, request});
    if (wait >= 0) {
      LARGE_INTEGER due;
      due.QuadPart = -(wait / 100);
      if (!request->done) KeWaitForSingleObject(&request->event, Executive, KernelMode, FALSE, &due);
      if (!request->done) slot.Cancel(request);
    }
    sys_->Wait(request);
    Finished(tracked_[index]);
    return request;
  }

  void Finished(const Tracked& t) {
    const auto& r = *t.request;
    if (!DefinedStatus(r.status)) Fail("status", t.what + " completed with " + vk::StatusText(r.status));
    if (t.bounded && sys_->Now() - t.start > kRequestBound)
      Fail("completion", t.what + " took " + std::to_string((sys_->Now() - t.start) / kSecond) + " s");
    if (r.status == STATUS_SUCCESS && t.code == IOCTL_SMARTCARD_TRANSMIT && t.apps) CheckTransmit(t);
  }

  // A successful TRANSMIT returns exactly what the card answered to that
  // command during the request.
  void CheckTransmit(const Tracked& t) {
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
          // Older firmware reads 255 bytes under T=0 as 256 and trims the answer.
          Bytes asked = t.apdu;
          if (!(t.protocol == SCARD_PROTOCOL_T0 && asked.size() == 5 && asked[4] == 0xFF)) continue;
          asked[4] = 0x00;
          if (it->command != asked) continue;
          if (expected.size() == 258) expected.erase(expected.begin() + 255);
        }
        if (expected == answer) return;
        // Under T=0 an incoming command's answer data waits for GET RESPONSE.
        size_t data = it->answer.size() - 2;
        if (t.protocol == SCARD_PROTOCOL_T0 && !outgoing && data && answer.size() == 2 && answer[0] == 0x61 &&
            answer[1] == std::uint8_t(data))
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

  PFILE_OBJECT OpenReader(int i) {
    PFILE_OBJECT file = nullptr;
    rig_->OpenReader(readers_[size_t(i)], &file);
    return file;
  }

  static bool Gone(NTSTATUS s) {
    return s == STATUS_DEVICE_REMOVED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE;
  }

  // One random operation on a slot: the card slot through the reader's
  // handle, or the SAM slot of reader `index` through the SAM device.
  void Operation(std::mt19937_64& rng, const rig::Slot& slot, bool viaSam, int index,
                 const std::vector<RecordingApplication*>* app, ULONG* protocol, NTSTATUS* last) {
    namespace ioctl = rig::ioctl;
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    std::string where = viaSam ? "sam client " : "card client ";
    where += std::to_string(index) + ": ";
    Nanos cancelAfter = On(kCancel) && pick(4) == 0 ? Nanos(pick(2000)) * kMillisecond : -1;
    std::shared_ptr<vk::UserRequest> r;
    switch (pick(12)) {
      case 0:
      case 1: {
        static const ULONG kinds[] = {SCARD_COLD_RESET, SCARD_WARM_RESET, SCARD_POWER_DOWN};
        ULONG kind = kinds[pick(3)];
        r = Issue(slot, where + "POWER " + std::to_string(kind), ioctl::Power(kind, 64), cancelAfter, nullptr);
        *protocol = 0;
        break;
      }
      case 2: {
        static const ULONG masks[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1};
        r = Issue(slot, where + "SET_PROTOCOL", ioctl::SetProtocol(masks[pick(3)], 4), cancelAfter, nullptr);
        if (r->status == STATUS_SUCCESS && r->output.size() == 4) *protocol = *rig::UlongOf(r->output);
        break;
      }
      case 3:
      case 4:
      case 5: {
        static const Bytes apdus[] = {
            {0x00, 0x84, 0x00, 0x00, 0x08},              // short: GET CHALLENGE
            {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01},  // SELECT EF 0001
            {0x00, 0xB0, 0x00, 0x00, 0x00},              // long: READ BINARY 256
            {0x00, 0xB0, 0x00, 0x10, 0xFF},
        };
        Bytes apdu = apdus[pick(4)];
        if (pick(4) == 0) {
          // Chained under T=1: UPDATE BINARY of EF 0002 with 64 bytes.
          apdu = {0x00, 0xD6, 0x00, 0x00, 0x40};
          for (int k = 0; k < 64; ++k) apdu.push_back(std::uint8_t(rng()));
        }
        ULONG p = *protocol ? *protocol : (pick(2) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0);
        r = Issue(slot, where + "TRANSMIT " + vk::Hex(Bytes(apdu.begin(), apdu.begin() + 4)),
                  ioctl::Transmit(p, apdu, 600), cancelAfter, app, apdu, p);
        break;
      }
      case 6: {
        static const ULONG tags[] = {SCARD_ATTR_VENDOR_NAME, SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_ATTR_DEVICE_UNIT,
                                     SCARD_ATTR_ATR_STRING, SCARD_ATTR_CURRENT_PROTOCOL_TYPE};
        // The room for the answer is drawn before the tag.
        ULONG length = ULONG(pick(2) ? 64 : 2);
        ULONG tag = tags[pick(5)];
        r = Issue(slot, where + "GET_ATTRIBUTE", ioctl::GetAttribute(tag, length), -1, nullptr);
        break;
      }
      case 7:
      case 8: {
        bool present = pick(2);
        r = Issue(slot, where + (present ? "IS_PRESENT" : "IS_ABSENT"),
                  present ? ioctl::IsPresent() : ioctl::IsAbsent(), Nanos(pick(5000)) * kMillisecond, nullptr);
        break;
      }
      case 9: r = Issue(slot, where + "GET_STATE", ioctl::GetState(4), -1, nullptr); break;
      case 10: r = Issue(slot, where + "GET_READER_TYPE", ioctl::GetReaderType(64), -1, nullptr); break;
      case 11: {
        // A memory-card read of 16 bytes at 0.
        Bytes mem = {0x00, 0x00, 0x00, 0x10};
        r = Issue(slot, where + "MEM_TRANSMIT", ioctl::MemTransmit(mem, 64), cancelAfter, nullptr);
        break;
      }
    }
    *last = r->status;
  }

  void CardClient(int i) {
    std::mt19937_64 rng(sc_.seed * 0xD1B54A32D192ED03ull + 100 + unsigned(i));
    PFILE_OBJECT file = nullptr;
    ULONG protocol = 0;
    for (int op = 0; op < operations_; ++op) {
      Delay(Nanos(rng() % 1500) * kMillisecond);
      if (!file) file = OpenReader(i);
      if (!file) continue;
      NTSTATUS last = STATUS_SUCCESS;
      Operation(rng, rig_->CardSlot(file), false, i, &readers_[size_t(i)].apps[0], &protocol, &last);
      if (Gone(last)) {
        sys_->Close(file);
        file = nullptr;
      }
    }
    if (file) sys_->Close(file);
  }

  void SamClient() {
    std::mt19937_64 rng(sc_.seed * 0xD1B54A32D192ED03ull + 7);
    PFILE_OBJECT file = nullptr;
    if (!NT_SUCCESS(rig_->OpenSam(&file))) return;
    ULONG protocol = 0;
    for (int op = 0; op < operations_; ++op) {
      Delay(Nanos(rng() % 1500) * kMillisecond);
      NTSTATUS last = STATUS_SUCCESS;
      Operation(rng, rig_->SamSlot(file, std::uint8_t(sc_.samIndex)), true, sc_.samIndex,
                &readers_[size_t(sc_.samIndex)].apps[1], &protocol, &last);
    }
    sys_->Close(file);
  }

  // ---- once quiet: the driver agrees with the simulator, and both slots work
  void Quiet() {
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
      auto state = Issue(rig_->CardSlot(file), who + " GET_STATE (quiet)", rig::ioctl::GetState(4), -1, nullptr);
      ULONG s = rig::UlongOf(state->output).value_or(0);
      bool present = r.sim->CardIn(0) != nullptr;
      if (state->status != STATUS_SUCCESS || (present != (s > SCARD_ABSENT)))
        Fail("card-state", who + ": the driver says state " + std::to_string(s) + ", the slot " +
                               (present ? "holds a card" : "is empty"));
      for (int slot = 0; slot < 2; ++slot) {
        auto card = r.sim->CardIn(slot);
        const std::vector<RecordingApplication*>* app = &r.apps[slot];
        if (!card || card->Memory()) continue;
        // The SAM slot on the reader's own handle, as the SAM access driver reaches it.
        bool internal = slot == 1;
        rig::Slot on = internal ? rig_->SamSlotOfReader(file) : rig_->CardSlot(file);
        std::string where = who + (internal ? " SAM slot" : " card slot") + " (quiet) ";
        auto power = Track(on, where + "POWER", rig::ioctl::Power(SCARD_COLD_RESET, 64), -1, nullptr);
        if (power->status != STATUS_SUCCESS) {
          Fail("liveness", where + "cold reset: " + vk::StatusText(power->status));
          continue;
        }
        auto protocol = Track(on, where + "SET_PROTOCOL",
                              rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 4), -1, nullptr);
        if (protocol->status != STATUS_SUCCESS || protocol->output.size() != 4) {
          Fail("liveness", where + "SET_PROTOCOL: " + vk::StatusText(protocol->status));
          continue;
        }
        ULONG p = *rig::UlongOf(protocol->output);
        Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
        auto request = Track(on, where + "TRANSMIT", rig::ioctl::Transmit(p, apdu, 64), -1, app, apdu, p);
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

  void Log(const std::string& text) {
    action_ = text;
    actionStart_ = sys_->Now();
    if (options_.verbose || options_.log)
      std::fprintf(stderr, "[%11.6f s] environment: %s\n", double(sys_->Now()) / 1e9, text.c_str());
  }

  void Teardown() {
    if (wedged_) return;  // a thread is stuck inside a driver: nothing can be removed safely
    rig_->RemoveReaders();
    // What the removals set going has its time to finish. A thread still
    // inside a driver then is stuck there: the drivers stay loaded.
    sys_->RunFor(kSecond);
    auto stuck = leftovers_.Left(true, {"system worker"});
    stuck.erase(std::remove_if(stuck.begin(), stuck.end(), [](const std::string& s) { return s.rfind("thread", 0); }),
                stuck.end());
    for (auto& left : stuck) Fail("leftover", "after removal: " + left);
    if (!stuck.empty()) {
      wedged_ = true;
      return;
    }
    rig_->UnloadDrivers();
    // What is still there after the unloads was left behind by a driver.
    sys_->RunFor(kSecond);
    for (auto& left : leftovers_.Left(true, {"system worker"})) Fail("leftover", "after teardown: " + left);
    sys_->CheckTeardown();
    for (auto& v : sys_->Violations()) Fail("verifier", std::string(vk::RuleName(v.rule)) + ": " + v.message, v.time);
    for (auto& [tag, blocks] : sys_->Pool().liveBlocksByTag)
      Fail("pool", std::to_string(blocks) + " block(s) of '" + vk::TagText(tag) + "' left");
    for (auto& t : tracked_)
      if (!t.request->done) Fail("completion", t.what + " never completed");
  }

  const struct Scenario& sc_;
  Limits limits_;
  RunOptions options_;
  std::uint32_t families_ = 0;
  int steps_ = 0, operations_ = 0;
  std::unique_ptr<Timeline> timeline_;  // outlives the system, which tells it of its last events
  std::unique_ptr<rig::Rig> rig_;
  vk::System* sys_ = nullptr;  // the rig's
  std::deque<ReaderState> readers_;
  std::vector<Tracked> tracked_;
  std::string action_;  // the environment's last action
  Nanos actionStart_ = 0;
  bool wedged_ = false;
  Outcome out_;
  Leftovers leftovers_;
};

Outcome RunOne(std::uint64_t seed, const Limits& limits, const RunOptions& options) {
  Scenario s = Draw(seed);
  return Run(s, limits, options).Go();
}

// ------------------------------------------------------------ shrinking

// A shorter run that fails the same checker: fewer steps first, then fault
// families switched off one at a time.
// A scenario still running after this long on the wall clock is stuck.
constexpr unsigned kWatchdogSeconds = 120;

// The first checker that fails in a run of its own process, so that a run
// that crashes, or hangs past the watchdog, costs the shrinking no more than
// that try: "crash" or "watchdog" then.
std::string IsolatedFirstChecker(std::uint64_t seed, const Limits& limits) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(kWatchdogSeconds);
    std::string checker = RunOne(seed, limits, RunOptions{}).FirstChecker();
    ssize_t ignored = write(fds[1], checker.data(), checker.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string checker;
  char buffer[64];
  for (ssize_t n; pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) checker.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return {};
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "watchdog" : "crash";
  return checker;
}

Limits Shrink(std::uint64_t seed, const Limits& start, const std::string& checker) {
  Scenario s = Draw(seed);
  Limits best = start;
  auto fails = [&](const Limits& l) { return IsolatedFirstChecker(seed, l) == checker; };
  int steps = std::max(s.steps, s.operations);
  for (int n = 1; n < steps; n *= 2) {
    Limits l = best;
    l.steps = n;
    if (fails(l)) {
      best = l;
      break;
    }
  }
  for (unsigned f = 0; f < kFamilies; ++f) {
    if (!(s.families & best.families & (1u << f))) continue;
    Limits l = best;
    l.families &= ~(1u << f);
    if (fails(l)) best = l;
  }
  return best;
}

std::string ReplayCommand(std::uint64_t seed, const Limits& l) {
  std::string command = "vx7 explore --seed " + std::to_string(seed);
  if (l.steps != Limits{}.steps) command += " --steps " + std::to_string(l.steps);
  if (l.families != Limits{}.families) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", l.families & ((1u << kFamilies) - 1));
    command += std::string(" --faults 0x") + hex;
  }
  if (DriverReplaced()) command += " --driver " + Drivers().reader;
  return command + " --log";
}

// ------------------------------------------------------------ the program

int Usage(const char* error) {
  if (error) std::fprintf(stderr, "vx7 explore: %s\n", error);
  std::fputs(
      "usage: vx7 explore [--seed N | --seeds A..B] [--jobs N] [--steps N] [--faults MASK] [--log] [--trace] [-v]\n"
      "                   [--timeline FILE]\n"
      "  runs seeded scenarios of the whole stack under faults and checks its invariants;\n"
      "  --seed N replays one scenario (--log, --trace and -v show it), --seeds A..B runs a range\n"
      "  in --jobs worker processes; a failing seed is shrunk and printed as a command\n",
      error ? stderr : stdout);
  return 2;
}

struct Summary {
  std::uint64_t scenarios = 0, failures = 0, requests = 0;
  Nanos virtualTime = 0;
};

// Runs seeds first, first + stride, ... up to last; reports each as a line
// on `out`: "ok SEED NANOS REQUESTS" or "fail SEED NANOS REQUESTS TEXT".
// A scenario that runs kWatchdogSeconds on the wall clock is stuck (its
// virtual time no longer advances to an end): the worker reports it and
// stops.
volatile sig_atomic_t g_watchdogFd = -1;
char g_watchdogLine[128];

void Watchdog(int) {
  if (g_watchdogFd >= 0) {
    ssize_t ignored = write(g_watchdogFd, g_watchdogLine, std::strlen(g_watchdogLine));
    (void)ignored;
  }
  _exit(3);
}

void Worker(std::uint64_t first, std::uint64_t last, std::uint64_t stride, const Limits& limits, FILE* out) {
  RunOptions quiet;
  for (std::uint64_t seed = first; seed <= last; seed += stride) {
    // Each scenario runs in a process of its own, so that one that crashes
    // is reported with its seed and the others go on.
    std::fflush(out);
    pid_t pid = fork();
    if (pid == 0) {
      g_watchdogFd = fileno(out);
      signal(SIGALRM, Watchdog);
      std::snprintf(g_watchdogLine, sizeof g_watchdogLine,
                    "fail %" PRIu64 " 0 0 watchdog: still running after %u s of wall time\n", seed, kWatchdogSeconds);
      alarm(kWatchdogSeconds);
      Outcome o = RunOne(seed, limits, quiet);
      alarm(0);
      if (o.failures.empty()) {
        std::fprintf(out, "ok %" PRIu64 " %" PRId64 " %" PRIu64 "\n", seed, std::int64_t(o.virtualTime), o.requests);
      } else {
        std::string text;
        for (auto& f : o.failures) text += (text.empty() ? "" : " | ") + f;
        for (auto& c : text)
          if (c == '\n') c = ' ';
        std::fprintf(out, "fail %" PRIu64 " %" PRId64 " %" PRIu64 " %s\n", seed, std::int64_t(o.virtualTime),
                     o.requests, text.c_str());
      }
      std::fflush(out);
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
      std::fprintf(out, "fail %" PRIu64 " 0 0 crash: no process for the scenario\n", seed);
    } else if (WIFSIGNALED(status)) {
      std::fprintf(out, "fail %" PRIu64 " 0 0 crash: signal %d\n", seed, WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3) {
      std::fprintf(out, "fail %" PRIu64 " 0 0 crash: exit status %d\n", seed, WEXITSTATUS(status));
    }
    std::fflush(out);
    if (seed + stride < seed) break;
  }
}

}  // namespace

struct ExploreOptions {
  std::string seed, seeds;
  unsigned jobs = 1;
  int steps = 0;
  std::string faults;
  std::string driver;
  bool log = false, trace = false, verbose = false;
  std::string timeline;
};

int Explore(const ExploreOptions& eo) {
  std::uint64_t first = 1, last = 1;
  bool range = false;
  unsigned jobs = eo.jobs;
  Limits limits;
  RunOptions options;
  auto number = [&](const std::string& text, std::uint64_t* v) {
    char* end = nullptr;
    *v = std::strtoull(text.c_str(), &end, 0);
    return !text.empty() && *end == 0;
  };
  if (!eo.seed.empty() && !eo.seeds.empty()) return Usage("--seed or --seeds, not both");
  if (!eo.driver.empty()) Drivers().reader = eo.driver;
  if (!eo.seed.empty()) {
    if (!number(eo.seed, &first)) return Usage("--seed takes a number");
    last = first;
  }
  if (!eo.seeds.empty()) {
    size_t dots = eo.seeds.find("..");
    if (dots == std::string::npos || !number(eo.seeds.substr(0, dots), &first) ||
        !number(eo.seeds.substr(dots + 2), &last) || last < first)
      return Usage("--seeds takes A..B with A <= B");
    range = true;
  }
  if (jobs == 0 || jobs > 256) return Usage("--jobs takes 1 to 256");
  if (eo.steps > 0) limits.steps = eo.steps;
  if (!eo.faults.empty()) {
    std::uint64_t v = 0;
    if (!number(eo.faults, &v)) return Usage("--faults takes a mask");
    limits.families = std::uint32_t(v);
  }
  options.log = eo.log;
  options.trace = eo.trace;
  options.timeline = eo.timeline;
  if (range && !options.timeline.empty()) return Usage("--timeline writes one scenario: give it with --seed");
  options.verbose = eo.verbose;

  if (!range) {
    Scenario s = Draw(first);
    std::printf("seed %" PRIu64 ": %s\n", first, Describe(s, limits).c_str());
    std::fflush(stdout);
    Outcome o = Run(s, limits, options).Go();
    for (auto& f : o.failures) std::printf("FAIL seed %" PRIu64 ": %s\n", first, f.c_str());
    std::printf("%s: %" PRIu64 " requests, %.1f s of virtual time\n", o.failures.empty() ? "passed" : "failed",
                o.requests, double(o.virtualTime) / 1e9);
    if (!o.failures.empty() && !options.log && !options.trace && !options.verbose) {
      Limits shrunk = Shrink(first, limits, o.FirstChecker());
      std::printf("replay: %s\n", ReplayCommand(first, shrunk).c_str());
    }
    return o.failures.empty() ? 0 : 1;
  }

  auto wallStart = std::chrono::steady_clock::now();
  std::uint64_t count = last - first + 1;
  if (jobs > count) jobs = unsigned(count);
  std::vector<FILE*> pipes;
  std::vector<pid_t> children;
  std::fflush(stdout);
  for (unsigned j = 0; j < jobs; ++j) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::perror("vx7 explore: pipe");
      return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("vx7 explore: fork");
      return 2;
    }
    if (pid == 0) {
      close(fds[0]);
      FILE* out = fdopen(fds[1], "w");
      Worker(first + j, last, jobs, limits, out);
      std::fclose(out);
      _exit(0);
    }
    close(fds[1]);
    pipes.push_back(fdopen(fds[0], "r"));
    children.push_back(pid);
  }
  // Each worker's lines are read in turn; a worker that is ahead waits in
  // its pipe, which is enough for an even split of seeds.
  Summary sum;
  std::vector<std::pair<std::uint64_t, std::string>> failed;
  std::vector<bool> open(jobs, true);
  std::vector<std::uint64_t> next(jobs);  // the next seed each worker reports
  for (unsigned j = 0; j < jobs; ++j) next[j] = first + j;
  char line[1 << 16];
  for (unsigned live = jobs; live > 0;) {
    for (unsigned j = 0; j < jobs; ++j) {
      if (!open[j]) continue;
      if (!std::fgets(line, sizeof line, pipes[j])) {
        open[j] = false;
        live--;
        continue;
      }
      char kind[8] = {};
      std::uint64_t seed = 0, requests = 0;
      std::int64_t nanos = 0;
      int used = 0;
      if (std::sscanf(line, "%7s %" SCNu64 " %" SCNd64 " %" SCNu64 " %n", kind, &seed, &nanos, &requests, &used) < 4)
        continue;
      next[j] = seed + jobs;
      sum.scenarios++;
      sum.requests += requests;
      sum.virtualTime += nanos;
      if (std::strcmp(kind, "fail") == 0) {
        sum.failures++;
        std::string text = line + used;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::printf("FAIL seed %" PRIu64 ": %s\n", seed, text.c_str());
        std::fflush(stdout);
        failed.push_back({seed, text});
      }
    }
  }
  bool crashed = false;
  for (unsigned j = 0; j < jobs; ++j) {
    int status = 0;
    waitpid(children[j], &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    crashed = true;
    if (WIFSIGNALED(status))
      std::printf("FAIL seed %" PRIu64 ": crash: signal %d (replay: vx7 explore --seed %" PRIu64 ")\n", next[j],
                  WTERMSIG(status), next[j]);
  }
  for (FILE* f : pipes) std::fclose(f);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (sum.scenarios < count) {
    std::printf("FAIL: %" PRIu64
                " scenario(s) never reported (a worker crashed; replay the seeds after the last one "
                "reported with --seed)\n",
                count - sum.scenarios);
    crashed = true;
  }
  // Shrink the first few failures.
  for (size_t k = 0; k < failed.size() && k < 5; ++k) {
    std::string checker = failed[k].second.substr(0, failed[k].second.find(':'));
    if (checker == "watchdog") {
      std::printf("replay: vx7 explore --seed %" PRIu64 " --log\n", failed[k].first);
      continue;
    }
    Limits shrunk = Shrink(failed[k].first, limits, checker);
    std::printf("replay: %s\n", ReplayCommand(failed[k].first, shrunk).c_str());
  }
  std::printf("%" PRIu64 " scenarios, %" PRIu64 " failures, %" PRIu64
              " requests, %.1f scenarios/s, %.1f h of virtual "
              "time in %.1f s\n",
              sum.scenarios, sum.failures, sum.requests, wall > 0 ? double(sum.scenarios) / wall : 0.0,
              double(sum.virtualTime) / 1e9 / 3600, wall);
  return sum.failures || crashed ? 1 : 0;
}

void AddExploreCommand(Program& program) {
  auto o = std::make_shared<ExploreOptions>();
  CLI::App* command =
      program.AddCommand("explore", "seeded scenarios of the whole stack under faults, checked by invariants",
                         [o] { return Explore(*o); });
  command->footer(
      "Each seed draws readers, firmware, cards and which faults are on; clients on both slots run while the\n"
      "environment changes cards, unplugs, stops, removes, sleeps and injects faults; then it heals and the\n"
      "checkers look. Exit status 1 when a seed fails; a failing seed is shrunk and printed as a command.");
  command->add_option("--seed", o->seed, "replay one scenario (default 1)");
  command->add_option("--seeds", o->seeds, "run the seeds A..B");
  command->add_option("--jobs", o->jobs, "worker processes for --seeds (default 1)");
  command->add_option("--steps", o->steps, "at most N environment steps and operations per client");
  command->add_option("--faults", o->faults, "only the fault families of this mask (as a shrunk replay prints it)");
  command->add_option("--driver", o->driver, "load this reader driver module instead of the one built with vx7")
      ->check(CLI::ExistingFile);
  command->add_flag("--log", o->log, "print the driver's debug output and the environment's actions");
  command->add_flag("--trace", o->trace, "print the decoded line traffic of the simulated readers");
  command->add_option("--timeline", o->timeline, "with --seed: write the run as a timeline (Trace Event JSON)")
      ->type_name("FILE");
  command->add_flag("-v,--verbose", o->verbose, "print every request with its status");
}

}  // namespace vx7
