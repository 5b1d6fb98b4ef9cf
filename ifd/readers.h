// The readers of the handler's system: the reader driver, the SAM driver,
// and up to kReaders readers, each the reader driver's unit on a serial
// port of its own whose far end is a device path. A reader is plugged
// (the port's line opened), started and opened alone; the SAM driver is
// loaded again whenever the set of running readers changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ifd/loop.h"
#include "ifd/stack.h"
#include "vk/device_line.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace vx7ifd {

// The card state of a slot as the last state request brought it.
struct Tracked {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint32_t state = 0;
  bool asking = false;
  std::uint64_t answers = 0;
};

// One reader: its serial port, the device on the port's far end, and its
// opened reader device. Loop thread only, but for the atomics and `tracked`.
struct ReaderUnit {
  std::string device;
  vk::SerialPort* port = nullptr;
  std::unique_ptr<vk::DeviceLine> line;  // replaced under lineMutex
  std::mutex lineMutex;
  PFILE_OBJECT file = nullptr;
  int unit = -1;      // the reader driver's unit ("\Device\VX7RD<unit>")
  int samIndex = -1;  // its place in the SAM driver's table, -1: none
  bool everOpen = false;
  // wanted: pcscd holds the reader (set and cleared by the handler's calls);
  // running: started and not yet found gone; restarting: a restart is
  // under way on the loop.
  // starting: the first start, which pcscd may have stopped waiting for.
  std::atomic<bool> wanted{false}, running{false}, gone{false}, restarting{false}, starting{false};
  Tracked tracked[2];

  // What the line knows, from any thread (nothing connected without a line).
  vk::DeviceLine::Status LineStatus() {
    std::lock_guard<std::mutex> lock(lineMutex);
    return line ? line->LineStatus() : vk::DeviceLine::Status{};
  }
  void SetLine(std::unique_ptr<vk::DeviceLine> l) {
    std::unique_ptr<vk::DeviceLine> old;
    std::lock_guard<std::mutex> lock(lineMutex);
    old = std::move(line);
    line = std::move(l);
  }
};

class Readers {
 public:
  static constexpr int kReaders = 4;

  // `lineNews` is called, from any thread, when a line changed or a request
  // found its reader gone: the recovery watch's wake-up.
  Readers(Loop& loop, std::function<void()> lineNews) : loop_(loop), lineNews_(std::move(lineNews)) {}

  ReaderUnit& operator[](int index) { return units_[index]; }
  const ReaderUnit& operator[](int index) const { return units_[index]; }

  // On the loop's thread: loads the reader driver (Loop::Start's boot), and
  // ends every reader and both drivers (its teardown).
  std::string Boot();
  void Teardown();

  // The rest from a thread of the system.
  // Plugs reader `index` on `device` and starts it; an error text when no
  // reader answered. A reader pcscd holds keeps its line meanwhile, to be
  // started again when it answers (see Recovery).
  std::string Start(int index, const std::string& device);
  // Closes and removes the reader's device; its line goes too unless kept.
  void Stop(int index, bool keepLine = false);
  // Starts a reader that pcscd holds again on its device; an error text
  // when it did not answer. The SAM driver's table follows either way.
  std::string Restart(int index);
  // Loads the SAM driver again for the set of running readers.
  void ReloadSam();

  // One device control on a slot of `rd` (slot 1 through the SAM driver),
  // the request kept in `p` for a cancel.
  Reply Carry(ReaderUnit& rd, int slot, ULONG ioctl, const Bytes& in, std::uint32_t outputLength, Pending* p);
  // Cancels `p`'s request, and ends the port's transfers until the driver
  // has given it back. On the loop.
  void Cancel(ReaderUnit& rd, const std::shared_ptr<Pending>& p);

  // From any thread: whether pcscd should take the reader for gone.
  bool Gone(int index) const;

  // Where the system's time 0 falls on the driver log's time scale.
  void SetLogTime(std::int64_t since) { logTime_ = since; }

 private:
  void Open(ReaderUnit& rd);
  static std::string NoReader(ReaderUnit& rd);

  Loop& loop_;
  const std::function<void()> lineNews_;
  std::string samPath_;
  PDRIVER_OBJECT rd_ = nullptr, sam_ = nullptr;
  PFILE_OBJECT samFile_ = nullptr;
  bool samReloading_ = false;  // loop only
  int requests_ = 0;           // in flight; loop only
  std::int64_t logTime_ = 0;
  ReaderUnit units_[kReaders];
};

}  // namespace vx7ifd
