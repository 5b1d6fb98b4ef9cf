// A real device as the far end of an emulated port, for the real-time mode:
// what the driver writes on the port goes out on the device, what the device
// sends arrives on the port, and the device's modem lines become the port's.
//
// Two kinds of device are understood:
//   - a serial device or pseudo-terminal path ("/dev/ttyS0", "/dev/pts/3"):
//     vk::TtyLine;
//   - a serial port behind a network access server that speaks the telnet
//     COM port control option of RFC 2217 ("rfc2217://HOST:PORT"):
//     vk::Rfc2217Line. Unlike a pseudo-terminal it carries DTR, RTS, the
//     rate, and CTS and DSR, so card insertion and removal reach the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/line.h"
#include "platform/nt.h"

namespace vk {

class System;
class SerialPort;

class DeviceLine : public FarEndListener {
 public:
  ~DeviceLine() override = default;

  // What the line knows of the device on its far end, from any thread: the
  // ground for a message that names why no reader answers.
  struct Status {
    bool connected = false;      // the device, or the connection to the server, is open
    bool modemLines = false;     // the device reports modem lines
    bool dsr = false;            // DSR as last reported (meaningful with modemLines)
    std::uint64_t received = 0;  // characters received from the device since it was opened
  };
  Status LineStatus() const { return {connected_, modemLines_, dsr_, received_}; }
  // Called, on the thread that saw it, when `connected` or `dsr` changes:
  // whoever watches the line need not poll it. Set before the line runs.
  std::function<void()> onStatusChange;

 protected:
  void StatusChanged() {
    if (onStatusChange) onStatusChange();
  }
  std::atomic<bool> connected_{false}, modemLines_{false}, dsr_{false};
  std::atomic<std::uint64_t> received_{0};
};

// Device names: "rfc2217://HOST:PORT" names a network serial port (HOST a
// name or an address, an IPv6 one bracketed or not, PORT a number, trailing
// slashes allowed); any other name is a serial device's path.
constexpr std::string_view kNetworkPortScheme = "rfc2217://";
bool IsNetworkPort(const std::string& device);
namespace rfc2217 {
// A network serial port's name into its host and port; false when `device`
// is not such a name.
bool ParseAddress(const std::string& device, std::string* host, std::string* port);
}  // namespace rfc2217

// Why no reader answers on `device`, for the user: the connection closed, DSR
// low ("reader not connected or not powered"), or nothing answering at all.
// `line` may be null (the device could not be opened).
std::string NoReaderMessage(const DeviceLine* line, const std::string& device);

// Starts the reader device attached to `port` (System::StartDevice), giving
// the start at most `limit`: after it the port's wait, reads and writes are ended
// every 50 ms until the start has returned, so a silent line cannot hold it
// for the minutes of the driver's own time-outs. Returns the start's status.
NTSTATUS StartWithin(System& system, SerialPort& port, Nanos limit);

// Opens `device` as the far end of `port`; nullptr with `error` set when it
// cannot be used. `onStatusChange` becomes the line's (set before it runs).
std::unique_ptr<DeviceLine> OpenDeviceLine(System& system, SerialPort& port, const std::string& device,
                                           std::string* error, std::function<void()> onStatusChange = {});

}  // namespace vk
