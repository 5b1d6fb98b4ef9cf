// The handler's log, in the project's log family (tools/log/log.h): its own
// messages, the driver's debug output and the line dump, each line starting
// with "ifd-vx7: ".
//
// Inside pcscd every line goes through pcscd's own logger (its log_msg, found
// at run time): error lines at its error priority, info at info, debug and
// dump at debug, so that pcscd's --debug, --foreground and syslog apply to
// them as to every reader's. Outside pcscd (a test's or a benchmark's host)
// they go to stderr.
//
//   VX7_IFD_LOG_LEVEL  the levels printed: names joined by commas
//                      ("error,info,debug,dump", "all", "none") or the mask
//                      (1 error, 2 info, 4 debug, 8 dump). Unset: error and
//                      info, and debug too when VX7_IFD_LOG is set, joined
//                      with the levels the reader.conf entries name
//                      (log:LEVELS, see options.h); set, it alone decides.
//   VX7_IFD_LOG        where the debug and dump lines go instead of pcscd's
//                      log while the system runs: "stderr" (or "1") or a
//                      file, kept under 4 MB by starting it anew, the
//                      previous one kept as FILE.1.
//
// This header names no type of the emulated kernel nor of pcsc-lite, so
// that both sides of the handler can include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/log/log.h"

namespace vk {
class System;
class SerialPort;
}  // namespace vk

namespace vx7ifd {

// The handler's log; its levels are read from the environment at its first
// use.
vx7log::Log& HandlerLog();
// Adds the levels a reader.conf entry names, unless VX7_IFD_LOG_LEVEL chose
// them. The driver's debug output is asked for when the system boots, with
// the first reader: a later entry adds it for the next boot only.
void AddEntryLevels(unsigned levels);

// Where the debug and dump lines go for one run of the system: opened at its
// boot, and they go nowhere again once it is destroyed.
class DriverLog {
 public:
  // The driver's log when the debug or the dump level is on; nullptr
  // otherwise, or when VX7_IFD_LOG's file cannot be opened (said at the
  // error level).
  static std::shared_ptr<DriverLog> Open();
  ~DriverLog();
  DriverLog(const DriverLog&) = delete;
  DriverLog& operator=(const DriverLog&) = delete;

  // A DbgPrint text at `time` (nanoseconds since the log was opened): the
  // texts are joined into lines, one a message, at the debug level.
  void Add(std::int64_t time, const std::string& text);
  // Nanoseconds since the log was opened: where a system booted later
  // starts on the log's time scale.
  std::int64_t Age() const;

 private:
  explicit DriverLog(std::shared_ptr<vx7log::Sink> sink);

  std::shared_ptr<vx7log::Sink> sink_;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  vx7log::LineJoiner joiner_;
};

// At the dump level, the characters on `port`'s line, each run of one
// direction a line ("line R H>R | 10 02 ..."), stamped `since` plus the
// system's time; nothing when the level is off. On the loop, when the reader
// is plugged.
void DumpLine(vk::System& system, vk::SerialPort& port, int reader, std::int64_t since);

}  // namespace vx7ifd
