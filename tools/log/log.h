// A log family for the programs of the project: one prefix per program,
// four levels chosen by a mask, and sinks that take whole lines.
//
// The levels are bits, so that any set of them can be chosen:
//   error  something failed: a request, a reader's start, a module's load
//   info   what changed: a reader started, stopped or came back
//   debug  the driver's own messages (DbgPrint), one line a message
//   dump   the line dump: the characters on the serial lines and the
//          periodic requests (presence polls)
// A level is formatted only when it is chosen and has somewhere to go, so
// that a level that is off costs one load and a test per message.
//
// Nothing here knows the emulated kernel: a time is nanoseconds as a plain
// integer.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vx7log {

enum Level : unsigned {
  kError = 1,
  kInfo = 2,
  kDebug = 4,
  kDump = 8,
};
constexpr unsigned kAllLevels = kError | kInfo | kDebug | kDump;

// A set of levels as people write it: names joined by commas ("error,info",
// "debug,dump"), "all", "none", or the mask as a number ("3", "0xF").
// Nothing when a name is unknown or the number has bits beyond the four.
std::optional<unsigned> ParseLevels(std::string_view text);
// The set as ParseLevels reads it back: "error,info", "none".
std::string LevelsText(unsigned levels);

// "[   12.345678]": a time in seconds, as the project's logs stamp lines.
std::string Stamp(std::int64_t nanos);

// Where lines go. Write takes one whole line without its '\n'; it is called
// from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A stream the sink does not own (stderr, stdout), flushed after each line.
std::shared_ptr<Sink> StreamSink(std::FILE* stream);
// A file opened for appending and kept under `capBytes`: the line that takes
// it past starts it anew, the previous one kept as PATH.1. nullptr with
// `error` set when it cannot be opened.
std::shared_ptr<Sink> FileSink(const std::string& path, long capBytes, std::string* error);

class Log {
 public:
  // Every line starts with `prefix` ("ifd-vx7: "). The chosen levels all go
  // to `sink` until routed elsewhere.
  explicit Log(std::string prefix, unsigned levels = kError | kInfo, std::shared_ptr<Sink> sink = StreamSink(stderr));
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  unsigned Levels() const;
  void SetLevels(unsigned levels);
  // Sends the `levels` to `sink` from now on (nullptr: nowhere).
  void Route(unsigned levels, std::shared_ptr<Sink> sink);
  // Whatever goes to `sink` goes nowhere from now on; other routes stay.
  void Unroute(const std::shared_ptr<Sink>& sink);

  // True when a line of `level` would be written: chosen and routed.
  bool On(Level level) const { return (live_.load(std::memory_order_relaxed) & level) != 0; }

  // One line: the prefix, then `text`.
  void Write(Level level, std::string_view text);
  // One line formatted as printf does.
  void Print(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Dump(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void VPrint(Level level, const char* format, std::va_list args);
  void Update();  // mutex_ held

  const std::string prefix_;
  std::atomic<unsigned> live_{0};  // chosen and routed
  mutable std::mutex mutex_;
  unsigned levels_ = 0;
  std::shared_ptr<Sink> routes_[4];  // by the level's bit number
};

// Text that comes in pieces (a driver's debug prints, a message in several
// calls) joined into lines, one a message. Each line is given with the time
// of its first piece; '\r' is dropped, and a line that reaches `maxBytes`
// is given as it is and the rest starts a new one. From any thread.
class LineJoiner {
 public:
  using Emit = std::function<void(std::int64_t time, std::string_view line)>;
  explicit LineJoiner(Emit emit, std::size_t maxBytes = 4096);

  void Add(std::int64_t time, std::string_view text);

 private:
  void Give();  // mutex_ held

  const Emit emit_;
  const std::size_t maxBytes_;
  std::mutex mutex_;
  std::string pending_;
  bool started_ = false;  // a line is under way (it may be empty so far)
  std::int64_t start_ = 0;
};

}  // namespace vx7log
