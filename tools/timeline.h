// A run as a timeline in the Trace Event format (the JSON that Perfetto and
// Chromium's trace viewer open): the emulated kernel's threads with the
// requests each sent as slices, DPCs, timers and the debug log; per serial
// line the characters in each direction grouped into the frames the
// simulated reader decoded and sent, the exchanges (a command and its reply),
// the reader's events and the cards in its two slots. Times are the system's
// virtual time in microseconds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/reader.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace vx7 {

class Timeline {
 public:
  Timeline() = default;
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // To be given as System::Options::observer before the system boots; the
  // timeline must outlive the system.
  vk::KernelObserver Observer();

  // A serial port with the simulated reader behind it. Both must stay until
  // the timeline is written. Takes the port's onWire (calling the one it
  // finds) and keeps the reader's trace entries.
  void AddLine(vk::System& system, vk::SerialPort& port, sim::Reader& reader, const std::string& name);

  // The document, at the system's present time: whatever is still open
  // (requests, timers, threads, cards) ends there and says so.
  nlohmann::ordered_json Document(const vk::System& system) const;
  // Writes the document to `path`; false with `error` set when it cannot.
  bool Write(const std::string& path, const vk::System& system, std::string* error) const;

 private:
  struct Thread {
    std::uint64_t id;
    std::string name;
    vk::Nanos start;
    vk::Nanos end = -1;  // -1: still running
  };
  struct Request {
    std::uint64_t thread;
    vk::Nanos start;
    vk::Nanos end = -1;             // -1: never completed
    std::vector<std::string> path;  // the devices it was sent to, top first
    UCHAR major, minor;
    ULONG code;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
  };
  struct Dpc {
    vk::Nanos start, end;
    const std::string* routine;
  };
  struct Timer {
    vk::Nanos start, due;
    vk::Nanos end = -1;
    const std::string* dpcRoutine;  // null: a timer without a DPC
    bool expired = false;
  };
  struct WorkItem {
    std::uint64_t thread;
    vk::Nanos queued, start, end;
    const std::string* routine;
  };
  struct Character {
    vk::Nanos end;     // when it was fully received
    vk::Nanos length;  // its time on the line
    std::uint8_t byte;
    bool garbled;
  };
  struct Line {
    std::string name;
    vk::SerialPort* port;
    sim::Reader* reader;
    vk::Nanos added;
    bool cards[2];  // what the slots held when the line was added
    std::vector<Character> toReader, toHost;
  };

  void Observe(const vk::KernelEvent& e);
  // Names routines while their modules are loaded.
  const std::string& Name(const void* routine);

  std::vector<Thread> threads_;
  std::map<std::uint64_t, std::size_t> threadIndex_;
  std::vector<Request> requests_;
  std::map<const void*, std::size_t> openRequests_;
  std::vector<Dpc> dpcs_;
  std::vector<std::pair<vk::Nanos, const std::string*>> runningDpcs_;
  std::vector<Timer> timers_;
  std::map<const void*, std::size_t> openTimers_;
  std::vector<WorkItem> workItems_;
  std::map<const void*, std::pair<vk::Nanos, const std::string*>> queuedWork_;  // queued, not yet running
  std::map<std::uint64_t, std::vector<WorkItem>> runningWork_;                  // per worker thread
  std::vector<std::unique_ptr<Line>> lines_;
  std::map<const void*, std::string> names_;
};

// "IOCTL_SMARTCARD_TRANSMIT", "IRP_MJ_READ", "IRP_MJ_PNP IRP_MN_START_DEVICE".
std::string RequestName(UCHAR major, UCHAR minor, ULONG code);

}  // namespace vx7
