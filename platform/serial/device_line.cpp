// The device lines' factory and what goes with it: device names, the start
// of a reader on a line, and the message that says why no reader answers.
#include "vk/device_line.h"

#include <regex>

#include "vk/rfc2217_line.h"
#include "vk/serial_port.h"
#include "vk/system.h"
#include "vk/tty_line.h"

namespace vk {

namespace rfc2217 {

bool ParseAddress(const std::string& device, std::string* host, std::string* port) {
  // The host runs to the last colon followed only by digits (and trailing
  // slashes), so that an IPv6 address needs no brackets either.
  static const std::regex kName(R"(rfc2217://([\s\S]+):([0-9]+)/*)");
  std::smatch match;
  if (!std::regex_match(device, match, kName)) return false;
  *host = match[1];
  *port = match[2];
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return true;
}

}  // namespace rfc2217

bool IsNetworkPort(const std::string& device) { return device.starts_with(kNetworkPortScheme); }

std::string NoReaderMessage(const DeviceLine* line, const std::string& device) {
  if (line) {
    DeviceLine::Status s = line->LineStatus();
    if (!s.connected) return device + ": the connection closed (reader or server gone)";
    if (s.modemLines && !s.dsr) return "no reader on " + device + ": reader not connected or not powered (DSR low)";
  }
  return "no reader answering on " + device + ": check the cable, the rate and DSR";
}

NTSTATUS StartWithin(System& system, SerialPort& port, Nanos limit) {
  bool done = false;
  EventQueue::Handle pending = 0;
  std::function<void()> abort = [&] {
    if (done) return;
    port.AbortTransfers();
    pending = system.Schedule(system.Now() + 50 * kMillisecond, abort);
  };
  pending = system.Schedule(system.Now() + limit, abort);
  NTSTATUS status = system.StartDevice(port.Device());
  done = true;
  system.Cancel(pending);
  return status;
}

std::unique_ptr<DeviceLine> OpenDeviceLine(System& system, SerialPort& port, const std::string& device,
                                           std::string* error, std::function<void()> onStatusChange) {
  if (IsNetworkPort(device)) {
    auto line = std::make_unique<Rfc2217Line>(system, port);
    line->onStatusChange = std::move(onStatusChange);
    if (!line->Open(device, error)) return nullptr;
    return line;
  }
  auto line = std::make_unique<TtyLine>(system, port);
  line->onStatusChange = std::move(onStatusChange);
  if (!line->Open(device, error)) return nullptr;
  return line;
}

}  // namespace vk
