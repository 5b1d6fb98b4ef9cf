/*
 * Records what the emulated kernel does and what crosses each serial line, and writes it as a
 * trace-event JSON document for a timeline viewer. Observe is handed each kernel event through
 * Observer and pairs starts with ends: requests by object, DPCs on a stack, work items per thread,
 * timers by object. AddLine hooks a port's onWire to log timed characters and keeps the simulated
 * reader's trace. Document matches these characters to trace frames and builds exchanges, card
 * presence and unplugged spans. Builder turns all tracks into rows and events, and anything still
 * open is drawn up to the system's current time.
 */
#include "tools/timeline.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include "platform/serial.h"
#include "platform/smclib.h"
#include "tools/machine.h"
#include "vk/irp_names.h"

namespace vx7 {

namespace {

using json = nlohmann::ordered_json;
// Marks an end not yet observed; Document replaces it with the run's end.
constexpr vk::Nanos kOpen = -1;

std::string IoctlName(ULONG code) {
  switch (code) {
// Stringizes the case label, so the returned name is the constant exactly as spelled.
#define NAME(c) \
  case c: return #c;
    NAME(IOCTL_SMARTCARD_POWER)
    NAME(IOCTL_SMARTCARD_GET_ATTRIBUTE)
    NAME(IOCTL_SMARTCARD_SET_ATTRIBUTE)
    NAME(IOCTL_SMARTCARD_CONFISCATE)
    NAME(IOCTL_SMARTCARD_TRANSMIT)
    NAME(IOCTL_SMARTCARD_EJECT)
    NAME(IOCTL_SMARTCARD_SWALLOW)
    NAME(IOCTL_SMARTCARD_IS_PRESENT)
    NAME(IOCTL_SMARTCARD_IS_ABSENT)
    NAME(IOCTL_SMARTCARD_SET_PROTOCOL)
    NAME(IOCTL_SMARTCARD_GET_STATE)
    NAME(IOCTL_SMARTCARD_GET_LAST_ERROR)
    NAME(IOCTL_SERIAL_SET_BAUD_RATE)
    NAME(IOCTL_SERIAL_SET_QUEUE_SIZE)
    NAME(IOCTL_SERIAL_SET_LINE_CONTROL)
    NAME(IOCTL_SERIAL_SET_BREAK_ON)
    NAME(IOCTL_SERIAL_SET_BREAK_OFF)
    NAME(IOCTL_SERIAL_SET_TIMEOUTS)
    NAME(IOCTL_SERIAL_GET_TIMEOUTS)
    NAME(IOCTL_SERIAL_SET_DTR)
    NAME(IOCTL_SERIAL_CLR_DTR)
    NAME(IOCTL_SERIAL_SET_RTS)
    NAME(IOCTL_SERIAL_CLR_RTS)
    NAME(IOCTL_SERIAL_GET_WAIT_MASK)
    NAME(IOCTL_SERIAL_SET_WAIT_MASK)
    NAME(IOCTL_SERIAL_WAIT_ON_MASK)
    NAME(IOCTL_SERIAL_PURGE)
    NAME(IOCTL_SERIAL_GET_BAUD_RATE)
    NAME(IOCTL_SERIAL_GET_LINE_CONTROL)
    NAME(IOCTL_SERIAL_GET_CHARS)
    NAME(IOCTL_SERIAL_SET_CHARS)
    NAME(IOCTL_SERIAL_GET_HANDFLOW)
    NAME(IOCTL_SERIAL_SET_HANDFLOW)
    NAME(IOCTL_SERIAL_GET_MODEMSTATUS)
    NAME(IOCTL_SERIAL_GET_COMMSTATUS)
    NAME(IOCTL_SERIAL_GET_DTRRTS)
#undef NAME
    case IOCTL_SMARTCARD_MRV_MEM_TRANSMIT: return "IOCTL_SMARTCARD_MRV_MEM_TRANSMIT";
    case IOCTL_SMARTCARD_GET_READER_TYPE: return "IOCTL_SMARTCARD_GET_READER_TYPE";
    default: {
      char text[40];
      // Unknown codes are shown in hex, for example 0x1234 as "device control 0x00001234"; that
      // needs 26 of the 40 bytes.
      std::snprintf(text, sizeof text, "device control 0x%08" PRIX32, std::uint32_t(code));
      return text;
    }
  }
}

// The name of a routine at `address`: its symbol when the module exports
// one starting exactly there, else the module and the offset in it.
std::string RoutineName(const void* address) {
  char text[64];
  Dl_info info{};
  if (!address) return "";
  // When no module contains the address, the raw pointer text is returned.
  if (!dladdr(address, &info)) {
    std::snprintf(text, sizeof text, "%p", address);
    return text;
  }
  // A symbol is used only when it starts exactly at the address; __cxa_demangle returns status 0
  // on success, and a name it cannot demangle is kept as it is.
  if (info.dli_sname && info.dli_saddr == address) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
  }
  std::string module = info.dli_fname ? info.dli_fname : "?";
  // When there is no '/', rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept.
  module = module.substr(module.rfind('/') + 1);
  // For example, address 0x7450 in a module based at 0x7000 gives "module.so+0x450".
  std::snprintf(text, sizeof text, "+0x%" PRIxPTR,
                reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  return module + text;
}

// Whole microseconds: a slice's end is then exactly its ts plus its dur,
// and rounding keeps the order of any two times, so slices that nest in
// nanoseconds nest as written.
std::int64_t Micros(vk::Nanos t) { return t >= 0 ? (t + 500) / 1000 : -((-t + 500) / 1000); }

// ---- tracks: the rows of the timeline, each a thread of a process in the
// format. Slices that do not nest go to further rows of the same name.
struct Slice {
  vk::Nanos start, end;
  std::string name, cat;
  json args;
};
struct Instant {
  vk::Nanos at;
  std::string name, cat;
  json args;
};
struct Span {  // a begin and end pair
  vk::Nanos start, end;
  std::string name, cat;
  json args;
};
// pid is the process the rows belong to; its slices are split into lanes, while its spans and
// instants go on the first lane only.
struct Track {
  int pid;
  std::string name;
  std::vector<Slice> slices;
  std::vector<Instant> instants;
  std::vector<Span> spans;  // in order, none overlapping
};

// Collects processes and tracks, then renders them as metadata, complete, begin/end and instant
// events.
class Builder {
 public:
  int Process(const std::string& name) {
    // Process ids start at 1 in creation order, so the first process made is the one the global
    // instants use.
    int pid = int(processes_.size()) + 1;
    processes_.push_back(name);
    return pid;
  }
  Track& Add(int pid, std::string name) {
    // Tracks are held by pointer, so a Track& returned earlier stays valid as more tracks are
    // added.
    tracks_.push_back(std::make_unique<Track>(Track{pid, std::move(name), {}, {}, {}}));
    return *tracks_.back();
  }
  void Global(Instant instant) { globals_.push_back(std::move(instant)); }

  json Events() {
    json events = json::array();
    for (std::size_t p = 0; p < processes_.size(); ++p) {
      int pid = int(p) + 1;
      events.push_back(
          {{"ph", "M"}, {"pid", pid}, {"tid", 0}, {"name", "process_name"}, {"args", {{"name", processes_[p]}}}});
      events.push_back(
          {{"ph", "M"}, {"pid", pid}, {"tid", 0}, {"name", "process_sort_index"}, {"args", {{"sort_index", pid}}}});
    }
    // tid counts across all tracks, so each lane of each track gets a distinct thread id in the
    // document.
    int tid = 0;
    for (auto& track : tracks_) {
      std::vector<std::vector<Slice*>> lanes = Lanes(*track);
      // A track with no slices still gets one row, so its name, spans and instants appear.
      if (lanes.empty()) lanes.emplace_back();
      for (std::size_t l = 0; l < lanes.size(); ++l) {
        ++tid;
        // Extra lanes repeat the name with a number, for example "timers (2)".
        std::string name = l == 0 ? track->name : track->name + " (" + std::to_string(l + 1) + ")";
        events.push_back(
            {{"ph", "M"}, {"pid", track->pid}, {"tid", tid}, {"name", "thread_name"}, {"args", {{"name", name}}}});
        events.push_back({{"ph", "M"},
                          {"pid", track->pid},
                          {"tid", tid},
                          {"name", "thread_sort_index"},
                          {"args", {{"sort_index", tid}}}});
        // Everything of one row in time order; at equal times an end before
        // a begin, and a longer slice before the ones it holds.
        struct Out {
          vk::Nanos ts;
          int rank;
          vk::Nanos length;
          json event;
        };
        std::vector<Out> row;
        auto base = [&](const char* ph, vk::Nanos ts, const std::string& name, const std::string& cat) {
          return json{{"ph", ph}, {"pid", track->pid}, {"tid", tid}, {"ts", Micros(ts)}, {"name", name}, {"cat", cat}};
        };
        for (Slice* s : lanes[l]) {
          json e = base("X", s->start, s->name, s->cat);
          // The duration comes from the rounded ends, so ts + dur equals the rounded end: 1400 ns
          // to 2600 ns gives ts 1 and dur 3 - 1 = 2.
          e["dur"] = Micros(s->end) - Micros(s->start);
          if (!s->args.empty()) e["args"] = s->args;
          row.push_back({s->start, 1, s->end - s->start, std::move(e)});
        }
        if (l == 0) {
          for (Span& s : track->spans) {
            json b = base("B", s.start, s.name, s.cat);
            if (!s.args.empty()) b["args"] = s.args;
            // At equal times the rank puts E (0) before X (1) before B (2) before instants (3), so
            // a span ending at t closes before another begins there.
            row.push_back({s.start, 2, 0, std::move(b)});
            row.push_back({s.end, 0, 0, base("E", s.end, s.name, s.cat)});
          }
          for (Instant& i : track->instants) {
            json e = base("i", i.at, i.name, i.cat);
            e["s"] = "t";
            if (!i.args.empty()) e["args"] = i.args;
            row.push_back({i.at, 3, 0, std::move(e)});
          }
        }
        // A stable sort keeps the insertion order of events that tie on time, rank and length.
        std::stable_sort(row.begin(), row.end(), [](const Out& a, const Out& b) {
          if (a.ts != b.ts) return a.ts < b.ts;
          if (a.rank != b.rank) return a.rank < b.rank;
          return a.length > b.length;
        });
        for (Out& o : row) events.push_back(std::move(o.event));
      }
    }
    for (Instant& i : globals_) {
      // Global-scope instants ("s": "g") go on pid 1, tid 0, the first process.
      json e{{"ph", "i"}, {"pid", 1}, {"tid", 0}, {"ts", Micros(i.at)}, {"name", i.name}, {"cat", i.cat}, {"s", "g"}};
      if (!i.args.empty()) e["args"] = i.args;
      events.push_back(std::move(e));
    }
    return events;
  }

 private:
  // Puts each slice in the first row where it nests: it starts after the
  // row's open slices have ended or lies inside the innermost one.
  static std::vector<std::vector<Slice*>> Lanes(Track& track) {
    std::vector<Slice*> order;
    for (Slice& s : track.slices) order.push_back(&s);
    // Sorted by start, and at equal starts the longer slice first, so an enclosing slice is placed
    // before what it holds.
    std::stable_sort(order.begin(), order.end(), [](const Slice* a, const Slice* b) {
      return a->start != b->start ? a->start < b->start : a->end > b->end;
    });
    std::vector<std::vector<Slice*>> lanes;
    std::vector<std::vector<vk::Nanos>> open;  // per row, the ends of the slices open there
    for (Slice* s : order) {
      std::size_t l = 0;
      for (; l < lanes.size(); ++l) {
        auto& ends = open[l];
        // Pops slices that ended by this start; a zero-length slice at exactly an open slice's end
        // stays inside it: open end 10 and slice [10,10] leave 10 on the stack, and 10 >= 10 lets
        // it nest.
        while (!ends.empty() && ends.back() <= s->start && !(ends.back() == s->start && s->end == s->start)) {
          ends.pop_back();
        }
        // The slice fits when the row is empty or the innermost open slice ends no earlier than it
        // does; otherwise the next lane is tried.
        if (ends.empty() || ends.back() >= s->end) break;
      }
      // No existing lane fits, so a new lane and its stack of ends are opened.
      if (l == lanes.size()) {
        lanes.emplace_back();
        open.emplace_back();
      }
      lanes[l].push_back(s);
      open[l].push_back(s->end);
    }
    return lanes;
  }

  std::vector<std::string> processes_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::vector<Instant> globals_;
};

std::string HexOf(const std::vector<std::uint8_t>& bytes) { return vk::Hex(bytes); }

}  // namespace

std::string RequestName(UCHAR major, UCHAR minor, ULONG code) {
  // Both kinds of device control are named by their code; PnP and power requests add their minor
  // function to the major name.
  if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL) return IoctlName(code);
  if (major == IRP_MJ_PNP) return "IRP_MJ_PNP " + vk::PnpMinorName(minor);
  if (major == IRP_MJ_POWER) return "IRP_MJ_POWER " + vk::PowerMinorName(minor);
  return vk::IrpMajorName(major);
}

const std::string& Timeline::Name(const void* routine) {
  auto it = names_.find(routine);
  // Each routine is resolved once; Observe keeps pointers to the returned strings and shares them
  // across events.
  if (it == names_.end()) it = names_.emplace(routine, RoutineName(routine)).first;
  return it->second;
}

vk::KernelObserver Timeline::Observer() {
  // Captures this, so the Timeline must outlive every call of the returned observer.
  return [this](const vk::KernelEvent& e) { Observe(e); };
}

void Timeline::Observe(const vk::KernelEvent& e) {
  using Kind = vk::KernelEvent::Kind;
  switch (e.kind) {
    case Kind::ThreadStarted:
      threadIndex_[e.thread] = threads_.size();
      threads_.push_back({e.thread, e.name, e.time});
      break;
    case Kind::ThreadEnded:
      if (auto it = threadIndex_.find(e.thread); it != threadIndex_.end()) threads_[it->second].end = e.time;
      break;
    case Kind::RequestSent: {
      // A request already open that is sent on to another device only extends its path; the first
      // send fixes thread, start and function.
      auto it = openRequests_.find(e.object);
      if (it == openRequests_.end()) {
        openRequests_[e.object] = requests_.size();
        requests_.push_back({e.thread, e.time, kOpen, {e.name}, e.major, e.minor, e.code});
      } else {
        requests_[it->second].path.push_back(e.name);
      }
      break;
    }
    case Kind::RequestCompleted:
      // Completion of an object with no open record is ignored.
      if (auto it = openRequests_.find(e.object); it != openRequests_.end()) {
        Request& r = requests_[it->second];
        r.end = e.time;
        r.status = e.status;
        r.information = e.information;
      }
      break;
    // Freeing ends the pairing, so a later request at the same address starts a new record.
    case Kind::RequestFreed: openRequests_.erase(e.object); break;
    // DPC ends pair with the most recent start, so nested runs close innermost first.
    case Kind::DpcStarted: runningDpcs_.emplace_back(e.time, &Name(e.routine)); break;
    case Kind::DpcEnded:
      if (!runningDpcs_.empty()) {
        dpcs_.push_back({runningDpcs_.back().first, e.time, runningDpcs_.back().second});
        runningDpcs_.pop_back();
      }
      break;
    case Kind::TimerSet: {
      // The event's routine field carries the timer's KDPC; the timer is named after its
      // DeferredRoutine.
      const auto* dpc = static_cast<const KDPC*>(e.routine);
      const std::string* routine = dpc ? &Name(reinterpret_cast<const void*>(dpc->DeferredRoutine)) : nullptr;
      openTimers_[e.object] = timers_.size();
      timers_.push_back({e.time, e.due, kOpen, routine});
      break;
    }
    case Kind::DpcQueued:
    case Kind::DpcRemoved: break;  // the DPC's run is what the timeline shows
    case Kind::WorkItemQueued: queuedWork_[e.object] = {e.time, &Name(e.routine)}; break;
    case Kind::WorkItemStarted: {
      auto it = queuedWork_.find(e.object);
      // Without a queued record, the queue time is the start time and the routine comes from the
      // start event.
      WorkItem w{e.thread, e.time, e.time, kOpen, &Name(e.routine)};
      if (it != queuedWork_.end()) {
        w.queued = it->second.first;
        w.routine = it->second.second;
        queuedWork_.erase(it);
      }
      // A per-thread stack, so each end closes the latest work item started on that thread.
      runningWork_[e.thread].push_back(w);
      break;
    }
    case Kind::WorkItemEnded:
      if (auto it = runningWork_.find(e.thread); it != runningWork_.end() && !it->second.empty()) {
        WorkItem w = it->second.back();
        it->second.pop_back();
        w.end = e.time;
        workItems_.push_back(w);
      }
      break;
    case Kind::TimerCancelled:
    case Kind::TimerExpired:
      if (auto it = openTimers_.find(e.object); it != openTimers_.end()) {
        timers_[it->second].end = e.time;
        // expired tells expiry from cancellation for the slice's "ended" argument.
        timers_[it->second].expired = e.kind == Kind::TimerExpired;
        openTimers_.erase(it);
      }
      break;
  }
}

void Timeline::AddLine(vk::System& system, vk::SerialPort& port, sim::Reader& reader, const std::string& name) {
  auto line = std::make_unique<Line>();
  Line* l = line.get();
  l->name = name;
  l->port = &port;
  l->reader = &reader;
  l->added = system.Now();
  // Card state at this moment seeds the presence spans that Document draws from added.
  l->cards[0] = reader.CardIn(0) != nullptr;
  l->cards[1] = reader.CardIn(1) != nullptr;
  // Keeps the reader's trace entries, which Document walks to find frames.
  reader.GetTrace().SetKeep(true);
  // The earlier hook is chained, so observers installed before still see every character.
  auto previous = std::move(port.onWire);
  port.onWire = [l, previous](const vk::WireCharacter& c) {
    // Characters from the reader take ten bits at its rate; the port sends
    // at its own rate and frame.
    const SERIAL_LINE_CONTROL& frame = l->port->LineControl();
    // Start bit, data bits, optional parity, and stop bits, with any setting other than one stop
    // bit counted as 2: 8 data bits, even parity and one stop bit give 11.
    unsigned bits = 1 + frame.WordLength + (frame.Parity != NO_PARITY ? 1 : 0) + (frame.StopBits == STOP_BIT_1 ? 1 : 2);
    vk::Nanos length = c.toHost ? vk::CharacterTime(l->port->Rate()) : vk::CharacterTime(l->port->PortRate(), bits);
    (c.toHost ? l->toHost : l->toReader).push_back({c.time, length, c.byte, c.garbled});
    if (previous) previous(c);
  };
  lines_.push_back(std::move(line));
}

json Timeline::Document(const vk::System& system) const {
  const vk::Nanos end = system.Now();
  Builder b;
  // Made first, so the kernel is pid 1 and receives the global verifier instants.
  const int kernel = b.Process("emulated kernel");

  // The scheduler's context: DPCs, and requests sent from DPCs, timer
  // expiries and the line's interrupts.
  Track& scheduler = b.Add(kernel, "DPCs and interrupts");
  Track& timers = b.Add(kernel, "timers");
  Track& log = b.Add(kernel, "debug log");

  // Threads: one row per name, reused by a later thread of that name once
  // the earlier ones have ended.
  std::map<std::uint64_t, Track*> threadTrack;
  {
    struct Row {
      Track* track;
      vk::Nanos busyUntil;  // kOpen: a thread on it runs to the end
    };
    std::map<std::string, std::vector<Row>> rows;
    for (const Thread& t : threads_) {
      auto& named = rows[t.name];
      Row* row = nullptr;
      for (Row& r : named)
        if (r.busyUntil != kOpen && r.busyUntil <= t.start) {
          row = &r;
          break;
        }
      if (!row) {
        std::string name = named.empty() ? t.name : t.name + " #" + std::to_string(named.size() + 1);
        named.push_back({&b.Add(kernel, name), 0});
        row = &named.back();
      }
      row->busyUntil = t.end;
      threadTrack[t.id] = row->track;
    }
  }

  for (const Request& r : requests_) {
    auto it = threadTrack.find(r.thread);
    // Requests from threads with no recorded start, such as DPC context, go on the scheduler row.
    Track& track = it == threadTrack.end() ? scheduler : *it->second;
    json args;
    std::string path;
    for (const std::string& device : r.path) path += (path.empty() ? "" : " > ") + device;
    args["sent to"] = path;
    if (r.end == kOpen) {
      args["status"] = "not completed at the end of the run";
    } else {
      args["status"] = vk::StatusText(r.status);
      args["information"] = std::uint64_t(r.information);
    }
    // A request never completed is drawn up to the run's end.
    track.slices.push_back(
        {r.start, r.end == kOpen ? end : r.end, RequestName(r.major, r.minor, r.code), "request", std::move(args)});
  }

  for (const Dpc& d : dpcs_) scheduler.slices.push_back({d.start, d.end, "DPC " + *d.routine, "dpc", {}});
  // DPCs still on the stack at the end are drawn up to the end as well.
  for (const auto& [start, routine] : runningDpcs_)
    scheduler.slices.push_back({start, end, "DPC " + *routine, "dpc", {{"ended", "still running"}}});
  auto workItem = [&](const WorkItem& w, vk::Nanos until, json args) {
    auto it = threadTrack.find(w.thread);
    Track& track = it == threadTrack.end() ? scheduler : *it->second;
    // The slice begins when the item started running, so the queue time is kept as an argument.
    args["queued at (µs)"] = Micros(w.queued);
    track.slices.push_back({w.start, until, "work item " + *w.routine, "work item", std::move(args)});
  };
  for (const WorkItem& w : workItems_) workItem(w, w.end, json::object());
  for (const auto& [thread, running] : runningWork_)
    for (const WorkItem& w : running) workItem(w, end, {{"ended", "still running at the end of the run"}});
  for (const Timer& t : timers_) {
    json args{{"due at (µs)", Micros(t.due)},
              {"ended", t.end == kOpen ? "still set at the end of the run"
                        : t.expired    ? "expired"
                                       : "cancelled"}};
    std::string name = t.dpcRoutine ? "timer: DPC " + *t.dpcRoutine : "timer";
    timers.slices.push_back({t.start, t.end == kOpen ? end : t.end, name, "timer", std::move(args)});
  }
  // Log lines become instants on their row, and verifier violations become global instants that
  // span every row.
  for (const vk::LogLine& l : system.Log()) log.instants.push_back({l.time, l.text, "log", {}});
  for (const vk::Violation& v : system.Violations())
    b.Global({v.time, std::string("verifier: ") + vk::RuleName(v.rule), "verifier", {{"message", v.message}}});

  // ---- the lines
  for (const auto& line : lines_) {
    // Each line becomes its own process after the kernel, in AddLine order.
    const int pid = b.Process(line->name);
    Track& toReader = b.Add(pid, "host to reader");
    Track& toHost = b.Add(pid, "reader to host");
    Track& exchanges = b.Add(pid, "exchanges");
    Track& reader = b.Add(pid, "reader");
    // Index 0 is the card slot and 1 the SAM slot, matching the "slot=1" test below.
    Track* slots[2] = {&b.Add(pid, "card slot"), &b.Add(pid, "SAM slot")};

    struct Frame {
      vk::Nanos start, end;
      const sim::TraceEntry* entry;
    };
    const auto& hr = line->toReader;
    const auto& rh = line->toHost;
    std::vector<bool> usedHr(hr.size()), usedRh(rh.size());
    std::size_t cursor = 0;  // the first character from the reader not yet taken by a reply
    std::optional<Frame> command;
    auto exchange = [&](const Frame& c, const Frame* reply) {
      json args{{"command", c.entry->fields}};
      if (reply) args["reply"] = reply->entry->name + (reply->entry->fields.empty() ? "" : " " + reply->entry->fields);
      exchanges.slices.push_back({c.start, reply ? reply->end : c.end,
                                  reply ? c.entry->name : c.entry->name + " (no reply)", "exchange", std::move(args)});
    };
    auto frameSlice = [](Track& track, const Frame& f, std::size_t characters, std::size_t garbled) {
      json args{{"fields", f.entry->fields}, {"bytes", HexOf(f.entry->raw)}};
      if (characters != f.entry->raw.size()) args["characters on the line"] = characters;
      if (garbled) args["garbled"] = garbled;
      track.slices.push_back({f.start, f.end, f.entry->name, "frame", std::move(args)});
    };
    bool present[2] = {line->cards[0], line->cards[1]};
    vk::Nanos since[2] = {line->added, line->added};
    vk::Nanos unplugged = kOpen;  // since when the reader is unplugged

    for (const sim::TraceEntry& e : line->reader->GetTrace().Entries()) {
      const std::size_t n = e.raw.size();
      if (e.direction == sim::Direction::kHostToReader) {
        // The frame ends with the character received at the entry's time.
        auto last =
            std::lower_bound(hr.begin(), hr.end(), e.time, [](const Character& c, vk::Nanos t) { return c.end < t; });
        if (last != hr.end() && last->end != e.time) last = hr.end();
        Frame f{e.time, e.time, &e};
        std::size_t taken = 0, garbled = 0;
        if (last != hr.end() && n > 0) {
          std::size_t i = std::size_t(last - hr.begin());
          // The frame is the n characters ending there, fewer when the line has fewer: n 5 and
          // last index 12 take indices 8 to 12.
          std::size_t first = i + 1 >= n ? i + 1 - n : 0;
          for (std::size_t k = first; k <= i; ++k) {
            usedHr[k] = true;
            garbled += hr[k].garbled;
          }
          taken = i + 1 - first;
          f.start = hr[first].end - hr[first].length;
        }
        frameSlice(toReader, f, taken, garbled);
        // A command still waiting when the next one arrives is closed as "(no reply)".
        if (command) exchange(*command, nullptr);
        command = f;
      } else if (e.direction == sim::Direction::kReaderToHost) {
        // The reply leaves at the entry's time, behind anything still queued.
        while (cursor < rh.size() && rh[cursor].end - rh[cursor].length < e.time) ++cursor;
        Frame f{e.time, e.time, &e};
        std::size_t taken = 0, garbled = 0;
        // Matches the reply byte by byte, accepting garbled characters; a mismatch stops it, so a
        // short count shows in "characters on the line".
        while (taken < n && cursor < rh.size() && (rh[cursor].byte == e.raw[taken] || rh[cursor].garbled)) {
          if (taken == 0) f.start = rh[cursor].end - rh[cursor].length;
          f.end = rh[cursor].end;
          garbled += rh[cursor].garbled;
          usedRh[cursor++] = true;
          ++taken;
        }
        frameSlice(toHost, f, taken, garbled);
        if (command) exchange(*command, &f);
        command.reset();
      } else {
        reader.instants.push_back({e.time, e.name, "reader", {{"fields", e.fields}}});
        // Any fields other than exactly "slot=1" count as slot 0.
        int slot = e.fields == "slot=1" ? 1 : 0;
        if (e.name == "INSERT" || e.name == "REMOVE") {
          // Either event closes an open presence span, so an INSERT while present closes the span
          // and opens a new one.
          if (present[slot]) slots[slot]->spans.push_back({since[slot], e.time, "card present", "card", {}});
          present[slot] = e.name == "INSERT";
          since[slot] = e.time;
        } else if (e.name == "UNPLUG" && unplugged == kOpen) {
          unplugged = e.time;
        } else if (e.name == "REPLUG" && unplugged != kOpen) {
          reader.spans.push_back({unplugged, e.time, "unplugged", "reader", {}});
          unplugged = kOpen;
        }
      }
    }
    // A command left without a reply at the end of the trace is closed as "(no reply)".
    if (command) exchange(*command, nullptr);
    for (int s = 0; s < 2; ++s)
      if (present[s])
        slots[s]->spans.push_back(
            {since[s], end, "card present", "card", {{"ended", "still in at the end of the run"}}});
    if (unplugged != kOpen)
      reader.spans.push_back({unplugged, end, "unplugged", "reader", {{"ended", "still unplugged at the end"}}});

    // Characters outside every frame, in runs without a pause of more than
    // two characters: bytes sent to a reader that was not listening, noise,
    // parts of frames that were dropped.
    auto unframed = [](Track& track, const std::vector<Character>& chars, const std::vector<bool>& used) {
      std::size_t i = 0;
      while (i < chars.size()) {
        if (used[i]) {
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        // A run continues while the next character starts at most two character lengths after the
        // previous one ends: with 100 ns characters, a gap of up to 200 ns.
        while (j < chars.size() && !used[j] && chars[j].end - chars[j].length <= chars[j - 1].end + 2 * chars[j].length)
          ++j;
        std::vector<std::uint8_t> bytes;
        std::size_t garbled = 0;
        for (std::size_t k = i; k < j; ++k) {
          bytes.push_back(chars[k].byte);
          garbled += chars[k].garbled;
        }
        json args{{"bytes", HexOf(bytes)}};
        if (garbled) args["garbled"] = garbled;
        // Spans the first character's start to the last one's end, named like "3 bytes outside a
        // frame".
        track.slices.push_back({chars[i].end - chars[i].length, chars[j - 1].end,
                                std::to_string(j - i) + (j - i == 1 ? " byte" : " bytes") + " outside a frame",
                                "characters", std::move(args)});
        i = j;
      }
    };
    unframed(toReader, hr, usedHr);
    unframed(toHost, rh, usedRh);
  }

  json document;
  document["traceEvents"] = b.Events();
  document["displayTimeUnit"] = "ms";
  document["otherData"] = {{"generator", "vx7"}, {"clock", "virtual time of the emulated system"}};
  return document;
}

bool Timeline::Write(const std::string& path, const vk::System& system, std::string* error) const {
  // Truncates any earlier file at the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = "cannot write the timeline to " + path;
    return false;
  }
  out << Document(system).dump() << '\n';
  // Checked after close, so a failure while flushing is reported as well.
  out.close();
  if (!out) {
    *error = "cannot write the timeline to " + path;
    return false;
  }
  return true;
}

}  // namespace vx7
