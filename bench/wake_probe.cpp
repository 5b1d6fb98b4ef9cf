// What a wake costs on this machine: the host CPU (schedstat) a thread is
// charged per wake when it does nothing but sleep in ppoll for a given time
// and wake again. On a virtual machine a wake after a long sleep costs several
// times one after a short sleep (the CPU idles, caches and the host's state go
// cold), so a process's CPU per APDU follows how many of its wakes come after
// a long sleep. bench/realtime_bench.sh prints this beside the stacks' figures.
//
// Usage: wake_probe [SLEEP-US...]   (default 100 1000 10000 38000)
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "cpu.h"

int main(int argc, char** argv) {
  std::vector<long> sleeps;
  for (int i = 1; i < argc; ++i) sleeps.push_back(std::atol(argv[i]));
  if (sleeps.empty()) sleeps = {100, 1000, 10000, 38000};
  prctl(PR_SET_TIMERSLACK, 1UL);  // as the system's and the simulator's loops
  for (long us : sleeps) {
    if (us <= 0) {
      std::fprintf(stderr, "wake_probe: bad sleep %ld\n", us);
      return 2;
    }
    // About a second and a half of sleeping per length, at least 20 wakes.
    int wakes = int(std::max(20L, 1500000L / us));
    if (wakes > 2000) wakes = 2000;
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    ppoll(nullptr, 0, &ts, nullptr);  // settle
    vx7bench::Cpu before = vx7bench::Cpu::OfProcess(0);
    for (int i = 0; i < wakes; ++i) ppoll(nullptr, 0, &ts, nullptr);
    vx7bench::Cpu after = vx7bench::Cpu::OfProcess(0);
    std::printf("%ssleep_us %ld cpu_us %.1f", us == sleeps.front() ? "" : " ", us,
                double(after.nanos - before.nanos) / 1e3 / wakes);
  }
  std::printf("\n");
  return 0;
}
