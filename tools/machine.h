// What the commands of vx7 share: the global options, the way results are
// printed (text, answers only, or JSON) and a booted system with the two
// drivers and a reader, simulated or on a serial device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/smclib.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "tools/hex.h"
#include "tools/rig/rig.h"
#include "tools/timeline.h"
#include "vk/device_line.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace vx7 {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;      // a request failed, the reader did not start
constexpr int kExitUsage = 2;       // the command line is wrong
constexpr int kExitStatusWord = 3;  // apdu --fail-on-error: a card answered with an error status word

// Options every command takes.
struct Global {
  bool quiet = false;  // the answers alone
  bool json = false;   // one JSON document on standard output
};

// Options of the commands that boot a system.
struct SystemOptions {
  std::uint64_t seed = 1;
  std::string firmware = "0011";
  bool log = false;
  bool trace = false;
  std::string port;      // a real serial device or rfc2217://HOST:PORT: real time instead of the simulator
  std::string timeline;  // write the run to this file (simulated reader only)
};

// Where a command's results go. In text mode each request is one line with
// the virtual time; with -q only what the command calls answers; with --json
// everything is collected and printed as one document at the end.
class Output {
 public:
  explicit Output(const Global& g) : global_(g) {}
  bool quiet() const { return global_.quiet; }
  bool json() const { return global_.json; }
  bool text() const { return !global_.quiet && !global_.json; }

  void Heading(const std::string& text);
  // One request: its name, status and returned bytes.
  void Step(std::int64_t nanos, const std::string& what, NTSTATUS status, const Bytes& data = {});
  // A free line in text mode.
  void Line(const std::string& text);
  // A line that is an answer: printed in text and quiet mode.
  void Answer(const std::string& text);

  nlohmann::ordered_json& document() { return document_; }
  void PrintJson() const;
  // Something failed after the command's result was known (the timeline
  // could not be written).
  void FailLate() { failedLate_ = true; }
  // Prints the JSON document and gives the exit status. A document of a
  // command that failed says why in "error" (what Error printed, else the
  // request that failed); one that succeeded with messages lists them in
  // "warnings".
  int Finish(int status);

 private:
  const Global& global_;
  nlohmann::ordered_json document_ = nlohmann::ordered_json::object();
  std::string section_;
  std::string failedStep_;  // the last request that failed, with its status
  bool failedLate_ = false;
};

// One booted system with the two drivers and a reader on serial port 1 (the
// rig), whose requests are printed as steps.
class Machine {
 public:
  Machine(const SystemOptions& o, Output& out);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  vk::System& sys() { return rig_->sys(); }
  sim::Reader* reader() { return reader_.sim.get(); }  // null with --port
  vk::SerialPort& port() { return *reader_.port; }
  Output& out() { return out_; }
  const SystemOptions& options() const { return options_; }

  // Loads the drivers, starts the reader and opens both slots.
  bool Boot();

  // A reader on a real line (--port): whether it is there (the line open
  // and, where it has modem lines, DSR high), and whether that changed
  // since the last call (the line says so as it happens).
  bool ReaderThere() const;
  bool LineChanged() { return lineChanged_.exchange(false); }
  // The reader went: the slots are closed, the SAM access driver unloaded
  // and the reader's device removed, as the Plug and Play manager does.
  void ReaderGone();
  // The reader is back: its device is added and started again and both
  // slots opened. False (with the reason printed) when it does not start.
  bool ReaderBack();

  // A device control on the card slot, or on the SAM slot through
  // \Device\VX7SAM, printed as one step.
  NTSTATUS Control(const std::string& what, const rig::Call& call, Bytes* output = nullptr, bool samSlot = false);
  // The same, returned without printing.
  NTSTATUS Query(const rig::Call& call, Bytes* output, bool samSlot = false);
  // Starts a device control on the card slot (or the SAM slot); it
  // completes asynchronously.
  rig::Request Start(const rig::Call& call, bool samSlot = false);
  // Whether \Device\VX7SAM was opened (the SAM slot can be reached).
  bool HasSamSlot() const { return samFile_ != nullptr; }
  void Step(const std::string& what, NTSTATUS status, const Bytes& data = {});

 private:
  rig::Slot SlotOf(bool samSlot) const;

  SystemOptions options_;
  Output& out_;
  std::unique_ptr<Timeline> timeline_;  // outlives the system, which tells it of its last events
  std::unique_ptr<rig::Rig> rig_;
  rig::Reader reader_;  // its far end goes before the system it is attached to
  std::string error_;
  std::atomic<bool> lineChanged_{false};
  PFILE_OBJECT file_ = nullptr;
  PFILE_OBJECT samFile_ = nullptr;
};

// Prints "vx7: TEXT" on standard error; a JSON document says it too.
void Error(const std::string& text);
// What Error printed so far.
const std::vector<std::string>& Errors();

}  // namespace vx7
