// vx7 watch: card insertions and removals in both slots (the card slot and,
// through \Device\VX7SAM, the SAM slot) as the driver's card tracking reports
// them, on a reader in real time (--port) or on the simulated reader with
// scripted events.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

#include "tools/commands.h"

namespace vx7 {

namespace {

struct WatchOptions {
  SystemOptions system;
  // Simulated reader: "insert@1,remove@3,sam:remove@4" (seconds of virtual time).
  std::string events = "insert@1,remove@3,insert@5,remove@8";
  unsigned count = 0;  // stop after this many events (0: the script's, or never with --port)
};

struct Event {
  bool sam;
  bool insert;
  double seconds;
};

bool ParseEvents(const std::string& text, std::vector<Event>* events, std::string* error) {
  std::stringstream in(text);
  std::string item;
  double last = 0;
  while (std::getline(in, item, ',')) {
    auto at = item.find('@');
    std::string what = item.substr(0, at);
    bool sam = false;
    if (what.rfind("sam:", 0) == 0) {
      sam = true;
      what = what.substr(4);
    } else if (what.rfind("card:", 0) == 0) {
      what = what.substr(5);
    }
    if (at == std::string::npos || (what != "insert" && what != "remove")) {
      *error = "an event is [card:|sam:]insert@SECONDS or [card:|sam:]remove@SECONDS: " + item;
      return false;
    }
    char* end = nullptr;
    double s = std::strtod(item.c_str() + at + 1, &end);
    if (*end || s < last || s > 1e6) {
      *error = "event times are seconds in increasing order: " + item;
      return false;
    }
    last = s;
    events->push_back({sam, what == "insert", s});
  }
  return true;
}

// One slot being watched: its state and the request that waits for its
// next change.
struct Slot {
  const char* name;  // as printed: "card slot", "SAM slot"
  const char* key;   // in JSON: "card", "sam"
  bool sam;
  bool present = false;
  std::shared_ptr<vk::UserRequest> waiting;
};

int Watch(const WatchOptions& o, Output& out) {
  std::vector<Event> script;
  std::string error;
  const bool simulated = o.system.port.empty();
  if (simulated && !ParseEvents(o.events, &script, &error)) {
    Error(error);
    return kExitUsage;
  }
  Machine m(o.system, out);
  if (!m.Boot()) return kExitFailed;

  Slot slots[2] = {{"card slot", "card", false, false, nullptr}, {"SAM slot", "sam", true, false, nullptr}};
  int watched = 0;
  // Each slot's state as the driver has it now.
  auto states = [&]() {
    watched = m.HasSamSlot() ? 2 : 1;
    if (!m.HasSamSlot()) Error("the SAM slot cannot be reached (\\Device\\VX7SAM): watching the card slot alone");
    for (int i = 0; i < watched; ++i) {
      Bytes state;
      NTSTATUS s = m.Query(rig::ioctl::GetState(), &state, slots[i].sam);
      std::optional<ULONG> st = rig::UlongOf(state);
      if (s != STATUS_SUCCESS || !st) {
        Error(std::string(slots[i].name) + " state: " + vk::StatusText(s));
        return false;
      }
      slots[i].present = *st > SCARD_ABSENT;
    }
    return true;
  };
  if (!states()) return kExitFailed;

  // The script counts from the end of the boot; only events that change a
  // slot (the simulated card slot starts empty, the SAM slot holds a SAM)
  // are waited for.
  struct Expected {
    int slot;
    bool insert;
    double seconds;
  };
  std::vector<Expected> expected;
  if (simulated) {
    bool full[2] = {slots[0].present, slots[1].present};
    const vk::Nanos booted = m.sys().Now();
    for (const Event& e : script) {
      const int slot = e.sam ? 1 : 0;
      if (slot >= watched) continue;
      if (e.insert != full[slot]) expected.push_back({slot, e.insert, e.seconds});
      full[slot] = e.insert;
      const vk::Nanos at = booted + vk::Nanos(e.seconds * 1e9);
      if (e.insert)
        m.reader()->InsertCard(e.sam ? sim::MakeSam(o.system.seed) : sim::MakeT1Card(o.system.seed), slot, at);
      else m.reader()->RemoveCard(slot, at);
    }
  }
  const unsigned changes = unsigned(expected.size());

  auto& events = out.document()["events"];
  events = nlohmann::ordered_json::array();
  auto print = [&](const char* key, const char* name, const char* what) {
    const double t = double(m.sys().Now()) / 1e9;
    events.push_back({{"time", t}, {"slot", key}, {"event", what}});
    char line[96];
    std::snprintf(line, sizeof line, "[%11.6f s] %s: %s", t, name, what);
    out.Answer(line);
    std::fflush(stdout);
  };
  auto printState = [&](const Slot& slot) { print(slot.key, slot.name, slot.present ? "card present" : "empty"); };
  for (int i = 0; i < watched; ++i) printState(slots[i]);

  auto wait = [&](Slot& slot) {
    slot.waiting = m.Start(slot.present ? rig::ioctl::IsAbsent() : rig::ioctl::IsPresent(), slot.sam);
  };
  // Ends the requests still waiting, before the system goes or the reader's
  // device is removed.
  auto endWaits = [&] {
    for (int i = 0; i < watched; ++i) {
      if (!slots[i].waiting || slots[i].waiting->done) continue;
      m.sys().CancelRequest(slots[i].waiting);
      m.sys().Wait(slots[i].waiting);
    }
  };
  for (int i = 0; i < watched; ++i) wait(slots[i]);
  const unsigned limit = o.count ? std::min(o.count, simulated ? changes : o.count) : simulated ? changes : 0;
  int status = kExitOk;
  unsigned n = 0;
  bool failed = false, there = true;
  std::vector<bool> seen(expected.size(), false);
  while (!failed && (limit == 0 || n < limit)) {
    // False when nothing can happen any more (the script has run out).
    if (!m.sys().RunUntil([&] {
          return (there && (slots[0].waiting->done || (watched > 1 && slots[1].waiting->done))) ||
                 (!simulated && m.LineChanged());
        }))
      break;
    // A real reader that goes (unplugged, powered off, its cable pulled) is
    // said so; the requests on its slots end, and when it comes back it is
    // started again and its slots' states said anew.
    if (!simulated && m.ReaderThere() != there) {
      there = !there;
      if (!there) {
        endWaits();
        print("reader", "reader", "unplugged");
        ++n;
        m.ReaderGone();
        continue;
      }
      print("reader", "reader", "plugged in");
      ++n;
      if (!m.ReaderBack() || !states()) {
        status = kExitFailed;
        break;
      }
      for (int i = 0; i < watched; ++i) {
        printState(slots[i]);
        wait(slots[i]);
      }
      continue;
    }
    if (!there) continue;
    for (int i = 0; i < watched && (limit == 0 || n < limit); ++i) {
      Slot& slot = slots[i];
      if (!slot.waiting->done) continue;
      if (slot.waiting->status != STATUS_SUCCESS) {
        // A reader that went while its request waited is said above.
        if (!simulated && !m.ReaderThere()) continue;
        Error(std::string(slot.name) + ": " +
              (slot.present ? "IOCTL_SMARTCARD_IS_ABSENT: " : "IOCTL_SMARTCARD_IS_PRESENT: ") +
              vk::StatusText(slot.waiting->status));
        status = kExitFailed;
        failed = true;
        break;
      }
      slot.present = !slot.present;
      print(slot.key, slot.name, slot.present ? "card inserted" : "card removed");
      ++n;
      for (std::size_t k = 0; k < expected.size(); ++k)
        if (!seen[k] && expected[k].slot == i) {
          seen[k] = true;
          break;
        }
      wait(slot);
    }
  }
  if (there) endWaits();
  // A scripted change that never came is said, not passed over: the driver
  // learns of the SAM slot's changes only from the reader's status, which
  // it asks for when the reader starts.
  if (status == kExitOk && (o.count == 0 || n < limit)) {
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (seen[k]) continue;
      char text[160];
      std::snprintf(text, sizeof text, "%s: the %s at %g s was not reported by the driver%s",
                    slots[expected[k].slot].name, expected[k].insert ? "insertion" : "removal", expected[k].seconds,
                    expected[k].slot == 1 ? " (it learns of the SAM slot's changes only when the reader starts)" : "");
      Error(text);
      status = kExitFailed;
    }
  }
  return status;
}

}  // namespace

void AddWatchCommand(Program& program) {
  auto o = std::make_shared<WatchOptions>();
  const Global& g = program.global();
  CLI::App* command = program.AddCommand("watch", "card insertions and removals in both slots as they happen", [o, &g] {
    Output out(g);
    return out.Finish(Watch(*o, out));
  });
  command->footer(
      "With --port it watches a real reader until interrupted (or --count events); on the simulated reader\n"
      "the cards come and go as --events says (\"sam:\" before an event puts it in the SAM slot).");
  command->add_option("--events", o->events,
                      "simulated reader: [sam:]insert@SECONDS and [sam:]remove@SECONDS, comma-separated (virtual "
                      "time)");
  command->add_option("--count", o->count, "stop after this many events");
  Program::AddSystemOptions(command, o->system, true);
}

}  // namespace vx7
