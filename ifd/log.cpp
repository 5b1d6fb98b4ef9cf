#include "ifd/log.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "tools/rig/line_dump.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace vx7ifd {

namespace {

constexpr long kLogFileBytes = 4L << 20;
// A run of characters on a line ends when the direction changes or the line
// was quiet this long.
constexpr vk::Nanos kRunGap = 20 * vk::kMillisecond;

bool Set(const char* value) { return value && *value; }

// pcscd's own logger, which it exports to the handlers it loads: its levels
// (debug, info, error, critical: 0 to 3), --debug, --foreground and syslog
// apply to the handler's lines as to every reader's. Found at run time, so
// that the handler also runs in a host of its own (a test, a benchmark),
// whose log is stderr.
using PcscdLogMsg = void (*)(int priority, const char* format, ...);
constexpr int kPcscdDebug = 0, kPcscdInfo = 1, kPcscdError = 2;

class PcscdSink final : public vx7log::Sink {
 public:
  PcscdSink(PcscdLogMsg logMsg, int priority) : logMsg_(logMsg), priority_(priority) {}
  void Write(std::string_view line) override { logMsg_(priority_, "%.*s", static_cast<int>(line.size()), line.data()); }

 private:
  const PcscdLogMsg logMsg_;
  const int priority_;
};

PcscdLogMsg FindPcscdLog() { return reinterpret_cast<PcscdLogMsg>(dlsym(RTLD_DEFAULT, "log_msg")); }

// Where a level goes when nothing else is said: pcscd's log at its matching
// priority, or stderr outside pcscd.
std::shared_ptr<vx7log::Sink> HostSink(int priority) {
  if (PcscdLogMsg logMsg = FindPcscdLog()) return std::make_shared<PcscdSink>(logMsg, priority);
  return vx7log::StreamSink(stderr);
}

}  // namespace

vx7log::Log& HandlerLog() {
  // Never destroyed, nor are its sinks: pcscd ends with exit() while the
  // handler's threads (the loop, the recovery watch) may still log, and a log
  // destroyed under them would crash the daemon on its way out. pcscd's
  // logger is plain C with no destructor: it stays usable to the end.
  struct Handler {
    vx7log::Log log{"ifd-vx7: ", vx7log::kError | vx7log::kInfo, HostSink(kPcscdError)};
    Handler() {
      log.Route(vx7log::kInfo, HostSink(kPcscdInfo));
      // The debug and dump lines have nowhere to go until a system runs.
      log.Route(vx7log::kDebug | vx7log::kDump, nullptr);
      unsigned levels = vx7log::kError | vx7log::kInfo;
      if (Set(std::getenv("VX7_IFD_LOG"))) levels |= vx7log::kDebug;
      if (const char* text = std::getenv("VX7_IFD_LOG_LEVEL"); Set(text)) {
        if (auto chosen = vx7log::ParseLevels(text)) levels = *chosen;
        else
          log.Error(
              "VX7_IFD_LOG_LEVEL: %s is no set of levels (error, info, debug, dump, all, none or a mask of 1, 2, "
              "4, 8): keeping %s",
              text, vx7log::LevelsText(levels).c_str());
      }
      log.SetLevels(levels);
    }
  };
  static Handler* handler = new Handler;
  return handler->log;
}

namespace {
bool LevelsFromEnvironment() {
  const char* text = std::getenv("VX7_IFD_LOG_LEVEL");
  return Set(text) && vx7log::ParseLevels(text).has_value();
}
}  // namespace

void AddEntryLevels(unsigned levels) {
  if (LevelsFromEnvironment()) return;  // the operator's environment decides
  vx7log::Log& log = HandlerLog();
  log.SetLevels(log.Levels() | levels);
}

std::shared_ptr<DriverLog> DriverLog::Open() {
  vx7log::Log& log = HandlerLog();
  if (!(log.Levels() & (vx7log::kDebug | vx7log::kDump))) return nullptr;
  const char* where = std::getenv("VX7_IFD_LOG");
  std::shared_ptr<vx7log::Sink> sink;
  if (!Set(where)) {
    sink = HostSink(kPcscdDebug);
  } else if (std::strcmp(where, "stderr") == 0 || std::strcmp(where, "1") == 0) {
    sink = vx7log::StreamSink(stderr);
  } else {
    std::string error;
    sink = vx7log::FileSink(where, kLogFileBytes, &error);
    if (!sink) {
      log.Error("VX7_IFD_LOG: cannot open %s: %s", where, error.c_str());
      return nullptr;
    }
  }
  log.Route(vx7log::kDebug | vx7log::kDump, sink);
  return std::shared_ptr<DriverLog>(new DriverLog(std::move(sink)));
}

DriverLog::DriverLog(std::shared_ptr<vx7log::Sink> sink)
    : sink_(std::move(sink)), joiner_([](std::int64_t time, std::string_view line) {
        std::string text = vx7log::Stamp(time);
        text += ' ';
        text += line;
        HandlerLog().Write(vx7log::kDebug, text);
      }) {}

DriverLog::~DriverLog() { HandlerLog().Unroute(sink_); }

void DriverLog::Add(std::int64_t time, const std::string& text) { joiner_.Add(time, text); }

std::int64_t DriverLog::Age() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - opened_).count();
}

void DumpLine(vk::System& system, vk::SerialPort& port, int reader, std::int64_t since) {
  if (!HandlerLog().On(vx7log::kDump)) return;
  rig::DumpLineRuns(system, port, kRunGap, [reader, since](vk::Nanos at, bool toHost, const std::string& bytes) {
    HandlerLog().Dump("%s line %d %s | %s", vx7log::Stamp(since + at).c_str(), reader, toHost ? "R>H" : "H>R",
                      bytes.c_str());
  });
}

}  // namespace vx7ifd
