/*
 * Writes a port's line traffic as hex runs and uses the system's scheduler as an idle timer: each
 * character cancels the pending flush and schedules another one `gap` later, so a run ends after a
 * quiet gap.
 */
#include "tools/rig/line_dump.h"

#include <cstdio>
#include <memory>

namespace rig {

void DumpLineRuns(vk::System& system, vk::SerialPort& port, vk::Nanos gap, EmitRun emit) {
  struct Run {
    bool toHost = false;
    vk::Nanos at = 0;
    std::string bytes;
    vk::System::Handle flush = 0;
  };
  auto run = std::make_shared<Run>();
  auto flush = [run, emit = std::move(emit)] {
    if (run->bytes.empty()) return;
    emit(run->at, run->toHost, run->bytes);
    run->bytes.clear();
  };
  port.onWire = [&system, run, flush, gap](const vk::WireCharacter& c) {
    // A change of direction flushes at once, so each run holds a single direction.
    if (!run->bytes.empty() && c.toHost != run->toHost) flush();
    if (run->bytes.empty()) {
      run->toHost = c.toHost;
      run->at = c.time;
    } else {
      run->bytes += ' ';
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", c.byte);
    run->bytes += hex;
    if (c.garbled) run->bytes += '?';
    system.Cancel(run->flush);
    run->flush = system.Schedule(system.Now() + gap, flush);
  };
}

}  // namespace rig
