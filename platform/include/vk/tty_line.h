// A real serial device (or pseudo-terminal) as the far end of an emulated
// port, for the real-time mode: what the driver writes on the port goes out
// on the device, what the device sends arrives on the port. The port's rate
// and DTR/RTS are applied to the device; its modem lines are read back
// where the device has them (a pseudo-terminal has none: CTS and DSR are
// then reported high).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "vk/device_line.h"
#include "vk/serial_port.h"

namespace vk {

class TtyLine : public DeviceLine {
 public:
  TtyLine(System& system, SerialPort& port);
  ~TtyLine() override;
  // Opens the device; false with `error` set when it cannot be used.
  bool Open(const std::string& path, std::string* error);

  void OnReceive(std::uint8_t byte, bool garbled) override;
  void OnReceiveRun(const std::uint8_t* bytes, std::size_t length, bool garbled) override;
  bool HasOwnUart() const override { return true; }
  void OnHostLines(bool dtr, bool rts) override;

 private:
  void ApplyRate(std::uint32_t rate);
  void Reader();
  // Follows the modem lines with TIOCMIWAIT where the device's driver
  // supports it; otherwise (pseudo-terminals, some USB adapters) it returns
  // at once and the reader thread polls them.
  struct ModemWait;
  static void ModemWaiter(const std::shared_ptr<ModemWait>& waiter);
  void PostLines(int lines);
  void StopModemWaiter();
  // Ends the reader thread's sleep: it looks again at what it waits for.
  void WakeReader();

  System& system_;
  SerialPort& port_;
  int fd_ = -1;
  int wake_ = -1;  // an eventfd in the reader thread's poll: stop, or the modem waiter gone
  std::uint32_t rate_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};  // the modem waiter follows the lines
  std::shared_ptr<ModemWait> waiter_;
  std::atomic<int> lastLines_{-1};
  std::thread reader_, modemWaiter_;
};

}  // namespace vk
