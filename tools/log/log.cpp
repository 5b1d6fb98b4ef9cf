/*
 * Parses level sets and prints them back, stamps times, and writes lines through sinks: a stream
 * flushed per line, or a size-capped file rotated to PATH.1. Log keeps a sink for each of the four
 * level bits and caches in an atomic the levels both chosen and routed, so that a message that is
 * off is rejected without the mutex or formatting. Formatted text gets the prefix and is handed
 * whole to the sink outside the lock. LineJoiner gathers pieces of text into lines stamped with
 * the time of their first character.
 */
#include "tools/log/log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ranges>
#include <utility>

namespace vx7log {

namespace {

// The order here is the order LevelsText writes names in; each value is one level bit.
constexpr std::array<std::pair<std::string_view, unsigned>, 4> kNames{{
    {"error", kError},
    {"info", kInfo},
    {"debug", kDebug},
    {"dump", kDump},
}};

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A "0x" prefix counts only when digits follow it: "0x" alone parses as 0 with text left over and
// is refused. Trailing characters and bits beyond the four levels are refused too: "0xF" gives 15,
// "0x1F" gives nothing.
std::optional<unsigned> ParseMask(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size() || (value & ~kAllLevels) != 0) return std::nullopt;
  return value;
}

class StreamSinkImpl final : public Sink {
 public:
  explicit StreamSinkImpl(std::FILE* stream) : stream_(stream) {}
  void Write(std::string_view line) override {
    // One call a line: lines from several threads do not interleave.
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stream_);
    std::fflush(stream_);
  }

 private:
  std::FILE* stream_;
};

class FileSinkImpl final : public Sink {
 public:
  // The byte count starts from the file's position as ftell reports it, so text already there
  // counts toward the cap.
  FileSinkImpl(std::string path, long cap, std::FILE* file)
      : path_(std::move(path)), cap_(cap), file_(file), written_(std::ftell(file)) {}
  ~FileSinkImpl() override {
    if (file_) std::fclose(file_);
  }

  // Counts the bytes actually written plus the newline; once past the cap the file is renamed to
  // PATH.1 and reopened empty, so the crossing line stays in the old file. With cap 1000 and 990
  // written, a 20-byte line makes 1011 and rotates. If the reopen fails, later lines are dropped.
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    std::size_t n = std::fwrite(line.data(), 1, line.size(), file_);
    if (std::fputc('\n', file_) != EOF) ++n;
    std::fflush(file_);
    written_ += long(n);
    if (written_ > cap_) {
      std::fclose(file_);
      std::rename(path_.c_str(), (path_ + ".1").c_str());
      file_ = std::fopen(path_.c_str(), "w");
      written_ = 0;
    }
  }

 private:
  std::mutex mutex_;
  const std::string path_;
  const long cap_;
  std::FILE* file_;
  long written_;
};

}  // namespace

// A leading digit means a mask; otherwise names are comma-separated, trimmed and case-insensitive
// ("Error, info" gives 3). An empty part, as in "error,", is an unknown name and refuses the whole
// text.
std::optional<unsigned> ParseLevels(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(text.front()))) return ParseMask(text);
  if (SameName(text, "all")) return kAllLevels;
  if (SameName(text, "none")) return 0u;
  unsigned levels = 0;
  for (auto part : std::views::split(text, ',')) {
    std::string_view name = Trim(std::string_view(part.begin(), part.end()));
    auto known = std::ranges::find_if(kNames, [&](const auto& n) { return SameName(name, n.first); });
    if (known == kNames.end()) return std::nullopt;
    levels |= known->second;
  }
  return levels;
}

// Bits beyond the four are ignored: 5 gives "error,debug", 0 gives "none".
std::string LevelsText(unsigned levels) {
  std::string text;
  for (const auto& [name, bit] : kNames) {
    if (!(levels & bit)) continue;
    if (!text.empty()) text += ',';
    text += name;
  }
  return text.empty() ? "none" : text;
}

// Seconds with six decimals in a 12-wide field: 12345678000 ns gives "[   12.345678]".
std::string Stamp(std::int64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "[%12.6f]", double(nanos) / 1e9);
  return text;
}

std::shared_ptr<Sink> StreamSink(std::FILE* stream) { return std::make_shared<StreamSinkImpl>(stream); }

// `error` is written only when the open fails, and then it must not be null.
std::shared_ptr<Sink> FileSink(const std::string& path, long capBytes, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (!file) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::make_shared<FileSinkImpl>(path, capBytes, file);
}

// Every level starts out routed to the one sink; bits beyond the four are dropped.
Log::Log(std::string prefix, unsigned levels, std::shared_ptr<Sink> sink) : prefix_(std::move(prefix)) {
  std::lock_guard<std::mutex> lock(mutex_);
  levels_ = levels & kAllLevels;
  for (auto& route : routes_) route = sink;
  Update();
}

unsigned Log::Levels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return levels_;
}

void Log::SetLevels(unsigned levels) {
  std::lock_guard<std::mutex> lock(mutex_);
  levels_ = levels & kAllLevels;
  Update();
}

// Route indexes by bit number: levels 0xC route debug and dump, bits 2 and 3.
void Log::Route(unsigned levels, std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int bit = 0; bit < 4; ++bit)
    if (levels & (1u << bit)) routes_[bit] = sink;
  Update();
}

// Matches by pointer identity, so only routes holding this very sink are cleared.
void Log::Unroute(const std::shared_ptr<Sink>& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& route : routes_)
    if (route == sink) route = nullptr;
  Update();
}

// live_ is what On reads without the lock, so every change to levels or routes must end here with
// the mutex held.
void Log::Update() {
  unsigned routed = 0;
  for (int bit = 0; bit < 4; ++bit)
    if (routes_[bit]) routed |= 1u << bit;
  live_.store(levels_ & routed, std::memory_order_relaxed);
}

// Checked without the lock first; the sink is copied under the lock, so a concurrent Unroute
// cannot destroy it mid-write, and written outside the lock. The level's bit number picks the
// route: kDump, 8, gives index 3.
void Log::Write(Level level, std::string_view text) {
  if (!On(level)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = routes_[std::countr_zero(unsigned(level)) & 3];
  }
  if (!sink) return;
  std::string line = prefix_;
  line += text;
  sink->Write(line);
}

// Formats in two passes: a va_list can be consumed only once, so a copy measures the length first.
// The string of n characters has room for the terminator at its end, so n + 1 may be passed; a
// format error (negative n) writes nothing.
void Log::VPrint(Level level, const char* format, std::va_list args) {
  if (!On(level)) return;
  std::va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n < 0) return;
  std::string text(std::size_t(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  Write(level, text);
}

void Log::Print(Level level, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  VPrint(level, format, args);
  va_end(args);
}

// Expands to the four level methods, each Print with its level fixed.
#define VX7LOG_LEVEL_PRINT(Name, level)     \
  void Log::Name(const char* format, ...) { \
    std::va_list args;                      \
    va_start(args, format);                 \
    VPrint(level, format, args);            \
    va_end(args);                           \
  }
VX7LOG_LEVEL_PRINT(Error, kError)
VX7LOG_LEVEL_PRINT(Info, kInfo)
VX7LOG_LEVEL_PRINT(Debug, kDebug)
VX7LOG_LEVEL_PRINT(Dump, kDump)
#undef VX7LOG_LEVEL_PRINT

LineJoiner::LineJoiner(Emit emit, std::size_t maxBytes) : emit_(std::move(emit)), maxBytes_(maxBytes) {}

// A line takes the time of the Add call that brought its first character, even a '\r' that is then
// dropped. A '\n' always emits, even an empty line; reaching maxBytes emits at once, and the next
// character starts a new line. Text without a final '\n' waits for later calls.
void LineJoiner::Add(std::int64_t time, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (char c : text) {
    if (!started_) {
      started_ = true;
      start_ = time;
    }
    if (c == '\n') {
      Give();
    } else if (c != '\r') {
      pending_ += c;
      if (pending_.size() >= maxBytes_) Give();
    }
  }
}

void LineJoiner::Give() {
  emit_(start_, pending_);
  pending_.clear();
  started_ = false;
}

}  // namespace vx7log
