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

#include <memory>
#include <string>

#include "platform/line.h"

namespace vk {

class System;
class SerialPort;

class DeviceLine : public FarEndListener {
 public:
  ~DeviceLine() override = default;
};

// Opens `device` as the far end of `port`; nullptr with `error` set when it
// cannot be used.
std::unique_ptr<DeviceLine> OpenDeviceLine(System& system, SerialPort& port, const std::string& device,
                                           std::string* error);

}  // namespace vk
