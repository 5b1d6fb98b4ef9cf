// vx7 watch: card insertions and removals in the user slot as the driver's
// card tracking reports them, on a reader in real time (--port) or on the
// simulated reader with scripted events.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/commands.h"

namespace vx7 {

namespace {

struct WatchOptions {
  SystemOptions system;
  // Simulated reader: "insert@1,remove@3" (seconds of virtual time).
  std::string events = "insert@1,remove@3,insert@5,remove@8";
  unsigned count = 0;  // stop after this many events (0: the script's, or never with --port)
};

struct Event {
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
    if (at == std::string::npos || (what != "insert" && what != "remove")) {
      *error = "an event is insert@SECONDS or remove@SECONDS: " + item;
      return false;
    }
    char* end = nullptr;
    double s = std::strtod(item.c_str() + at + 1, &end);
    if (*end || s < last || s > 1e6) {
      *error = "event times are seconds in increasing order: " + item;
      return false;
    }
    last = s;
    events->push_back({what == "insert", s});
  }
  return true;
}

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
  // The script counts from the end of the boot; only events that change the
  // slot (the simulated slot starts empty) are waited for.
  unsigned changes = 0;
  bool full = false;
  const vk::Nanos booted = m.sys().Now();
  if (simulated)
    for (const Event& e : script) {
      if (e.insert != full) ++changes;
      full = e.insert;
      const vk::Nanos at = booted + vk::Nanos(e.seconds * 1e9);
      if (e.insert) m.reader()->InsertCard(sim::MakeT1Card(o.system.seed), 0, at);
      else m.reader()->RemoveCard(0, at);
    }
  Bytes state;
  NTSTATUS s = m.Query(IOCTL_SMARTCARD_GET_STATE, {}, 4, &state);
  if (s != STATUS_SUCCESS || state.size() < 4) {
    Error("card slot state: " + vk::StatusText(s));
    return kExitFailed;
  }
  ULONG st;
  std::memcpy(&st, state.data(), 4);
  bool present = st > SCARD_ABSENT;
  auto& events = out.document()["events"];
  events = nlohmann::ordered_json::array();
  auto print = [&](const char* what) {
    const double t = double(m.sys().Now()) / 1e9;
    events.push_back({{"time", t}, {"slot", "card"}, {"event", what}});
    char line[80];
    std::snprintf(line, sizeof line, "[%11.6f s] card slot: %s", t, what);
    out.Answer(line);
  };
  print(present ? "card present" : "empty");
  const unsigned limit = o.count ? std::min(o.count, simulated ? changes : o.count) : simulated ? changes : 0;
  for (unsigned n = 0; limit == 0 || n < limit; ++n) {
    auto request = m.Start(present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT);
    m.sys().Wait(request);
    if (request->status == STATUS_PENDING) {  // nothing more can happen
      m.sys().CancelRequest(request);
      m.sys().Wait(request);
      break;
    }
    if (request->status != STATUS_SUCCESS) {
      Error(std::string(present ? "IOCTL_SMARTCARD_IS_ABSENT: " : "IOCTL_SMARTCARD_IS_PRESENT: ") +
            vk::StatusText(request->status));
      return kExitFailed;
    }
    present = !present;
    print(present ? "card inserted" : "card removed");
    std::fflush(stdout);
  }
  return kExitOk;
}

}  // namespace

void AddWatchCommand(Program& program) {
  auto o = std::make_shared<WatchOptions>();
  const Global& g = program.global();
  CLI::App* command =
      program.AddCommand("watch", "card insertions and removals in the user slot as they happen", [o, &g] {
        Output out(g);
        return out.Finish(Watch(*o, out));
      });
  command->footer(
      "With --port it watches a real reader until interrupted (or --count events); on the simulated reader\n"
      "the cards come and go as --events says.");
  command->add_option("--events", o->events,
                      "simulated reader: insert@SECONDS and remove@SECONDS, comma-separated (virtual time)");
  command->add_option("--count", o->count, "stop after this many events");
  Program::AddSystemOptions(command, o->system, true);
}

}  // namespace vx7
