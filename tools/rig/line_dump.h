// The characters on a serial port's line as text, for a program's line dump:
// a run of one direction a line.
#pragma once

#include <functional>
#include <string>

#include "vk/serial_port.h"
#include "vk/system.h"

namespace rig {

// From now on, the characters crossing `port` go to `emit` in runs: the hex
// bytes of one direction ("10 02 60 ..."; a garbled one followed by '?'),
// with the time of the run's first character. A run ends when the direction
// changes or no character follows within `gap`.
using EmitRun = std::function<void(vk::Nanos at, bool toHost, const std::string& bytes)>;
void DumpLineRuns(vk::System& system, vk::SerialPort& port, vk::Nanos gap, EmitRun emit);

}  // namespace rig
