// The driver's debug output under pcscd, when VX7_IFD_LOG asks for it:
// "stderr" (pcscd's own log when it runs in the foreground) or a file path.
// DbgPrint texts are joined into lines, one a message, each with the time
// since the system started; a file is kept under kLogFileBytes by starting
// it anew, the previous one kept as PATH.1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vx7ifd {

class DriverLog {
 public:
  // The log VX7_IFD_LOG asks for; nullptr when it asks for none.
  static std::shared_ptr<DriverLog> FromEnvironment();
  ~DriverLog();

  // A DbgPrint text at `time` (nanoseconds since the system started).
  void Add(std::int64_t time, const std::string& text);

 private:
  static constexpr std::size_t kLineBytes = 4096;
  static constexpr long kLogFileBytes = 4L << 20;

  void Emit();

  std::mutex mutex_;
  std::FILE* out_ = nullptr;
  std::string path_;
  long written_ = 0;
  std::string pending_;
  std::int64_t start_ = 0;
};

}  // namespace vx7ifd
