/*
 * Writes the driver's debug texts as time-stamped lines to stderr or to the file VX7_IFD_LOG
 * names. Add collects characters into pending_ under the mutex, and Emit prints and flushes them
 * at each newline or at kLineBytes, rotating a file once it passes kLogFileBytes.
 */
#include "ifd/driver_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vx7ifd {

std::shared_ptr<DriverLog> DriverLog::FromEnvironment() {
  const char* where = std::getenv("VX7_IFD_LOG");
  if (!where || !*where) return nullptr;
  auto log = std::make_shared<DriverLog>();
  if (std::strcmp(where, "stderr") == 0 || std::strcmp(where, "1") == 0) {
    log->out_ = stderr;
  } else {
    log->path_ = where;
    log->out_ = std::fopen(where, "a");
    if (!log->out_) {
      std::fprintf(stderr, "ifd-vx7: VX7_IFD_LOG: cannot open %s: %s\n", where, std::strerror(errno));
      return nullptr;
    }
    log->written_ = std::ftell(log->out_);
  }
  return log;
}

DriverLog::~DriverLog() {
  if (out_ && out_ != stderr) std::fclose(out_);
}

void DriverLog::Add(std::int64_t time, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A line joined from several texts carries the time of the first one.
  if (pending_.empty()) start_ = time;
  for (char c : text) {
    if (c == '\n') {
      Emit();
    } else if (c != '\r') {
      pending_ += c;
      if (pending_.size() >= kLineBytes) Emit();
    }
  }
}

void DriverLog::Emit() {
  if (!out_) return;
  int n = std::fprintf(out_, "ifd-vx7: [%12.6f] %s\n", double(start_) / 1e9, pending_.c_str());
  std::fflush(out_);
  pending_.clear();
  if (n > 0) written_ += n;
  // Only a file rotates; if the reopen fails, out_ stays null and later lines are dropped.
  if (!path_.empty() && written_ > kLogFileBytes) {
    std::fclose(out_);
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    out_ = std::fopen(path_.c_str(), "w");
    written_ = 0;
  }
}

}  // namespace vx7ifd
