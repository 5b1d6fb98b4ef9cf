// Host CPU and memory of a process, as the benchmarks read them from /proc:
// the time on CPU of all its threads (nanoseconds, from each thread's
// schedstat), how often its threads went to sleep of their own accord (each
// such sleep is a wake later: voluntary context switches) and its resident
// set.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vx7bench {

struct Cpu {
  std::int64_t nanos = 0;
  std::int64_t sleeps = 0;

  // pid 0: this process.
  static Cpu OfProcess(pid_t pid) {
    std::string base = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    Cpu cpu;
    DIR* dir = opendir((base + "/task").c_str());
    if (!dir) return cpu;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = std::fopen((base + "/task/" + e->d_name + "/schedstat").c_str(), "r");
      if (!f) continue;
      long long run = 0;
      if (std::fscanf(f, "%lld", &run) == 1) cpu.nanos += run;
      std::fclose(f);
      f = std::fopen((base + "/task/" + e->d_name + "/status").c_str(), "r");
      if (!f) continue;
      char line[256];
      long long n = 0;
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) cpu.sleeps += n;
      std::fclose(f);
    }
    closedir(dir);
    return cpu;
  }
};

inline long RssKb(pid_t pid) {
  std::string path = (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// The CPU and resident set of other processes over the timed rounds.
class Watch {
 public:
  explicit Watch(std::vector<pid_t> pids) : pids_(std::move(pids)), cpu_(pids_.size()), rss_(pids_.size()) {}
  void Start() {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      cpu_[i] = Cpu::OfProcess(pids_[i]);
      rss_[i] = RssKb(pids_[i]);
    }
  }
  // " pid P cpu_us C rss_kb BEFORE AFTER wakes W" for each process, CPU and
  // wakes per round.
  std::string Report(int rounds) const {
    std::string text;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      char line[200];
      Cpu now = Cpu::OfProcess(pids_[i]);
      std::snprintf(line, sizeof line, " pid %d cpu_us %.1f rss_kb %ld %ld wakes %.2f", int(pids_[i]),
                    double(now.nanos - cpu_[i].nanos) / 1e3 / rounds, rss_[i], RssKb(pids_[i]),
                    double(now.sleeps - cpu_[i].sleeps) / rounds);
      text += line;
    }
    return text;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<Cpu> cpu_;
  std::vector<long> rss_;
};

}  // namespace vx7bench
