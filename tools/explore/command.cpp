// vx7 explore: each seed draws a whole scenario (readers, firmware, cards,
// which faults are on and how often), runs clients on both slots of every
// reader while the environment changes cards, unplugs readers, stops, starts,
// removes, sleeps and injects faults, then heals the environment and checks
// that the stack works again. Checkers only observe: they never steer a run.
//
// This file is the command: its options, one scenario, or a range of seeds
// in worker processes, each scenario in a process of its own. A run is in
// run.h, the shrinking of a failing seed in shrink.h, the --json document
// in summary.h.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/numbers.h"
#include "tools/explore/explore.h"
#include "tools/explore/run.h"
#include "tools/explore/shrink.h"
#include "tools/explore/summary.h"

namespace vx7 {
namespace {

using namespace vx7::explore;

// ------------------------------------------------------------ one scenario in a process of its own

// A scenario still running after this long on the wall clock is stuck.
constexpr unsigned kWatchdogSeconds = 120;

// A scenario's report, as a worker sends it on: "ok SEED NANOS REQUESTS" or
// "fail SEED NANOS REQUESTS TEXT", and with the determinism check the hash
// of its log, trace and outcome.
struct Report {
  std::string line;
  std::uint64_t digest = 0;
  bool digested = false;
};

// A scenario that runs kWatchdogSeconds on the wall clock is stuck (its
// virtual time no longer advances to an end): its process reports it and
// ends.
volatile sig_atomic_t g_watchdogFd = -1;
char g_watchdogLine[128];

void Watchdog(int) {
  if (g_watchdogFd >= 0) {
    ssize_t ignored = write(g_watchdogFd, g_watchdogLine, std::strlen(g_watchdogLine));
    (void)ignored;
  }
  _exit(3);
}

std::string ReportLine(std::uint64_t seed, const Outcome& o) {
  char head[96];
  std::snprintf(head, sizeof head, "%s %" PRIu64 " %" PRId64 " %" PRIu64, o.failures.empty() ? "ok" : "fail", seed,
                std::int64_t(o.virtualTime), o.requests);
  std::string text;
  for (auto& f : o.failures) text += (text.empty() ? "" : " | ") + f;
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return head + (text.empty() ? "" : " " + text) + "\n";
}

// Writes all of `text` to `fd`.
void WriteAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += size_t(n);
  }
}

// Runs one scenario in this process under the watchdog, which writes the
// scenario's "watchdog" report to `fd` and ends the process when it hangs.
Outcome RunWatched(std::uint64_t seed, const Limits& limits, int fd, std::uint64_t* digest) {
  g_watchdogFd = fd;
  signal(SIGALRM, Watchdog);
  std::snprintf(g_watchdogLine, sizeof g_watchdogLine,
                "fail %" PRIu64 " 0 0 watchdog: still running after %u s of wall time\n", seed, kWatchdogSeconds);
  alarm(kWatchdogSeconds);
  RunOptions options;
  options.digest = digest;
  Outcome o = RunOne(seed, limits, options);
  alarm(0);
  return o;
}

// How the process running a scenario (its own, or a worker) ended, when the
// scenario took it down: "" when it ended by itself (0, or 3 after the
// watchdog's report) having reported the scenario.
std::string CrashText(int status, bool reported) {
  if (WIFSIGNALED(status)) return "crash: signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)
    return "crash: exit status " + std::to_string(WEXITSTATUS(status));
  return reported ? "" : "crash: the scenario reported nothing";
}

// Runs one scenario in a process of its own, so that one that crashes is
// reported with its seed and the others go on.
Report RunIsolated(std::uint64_t seed, const Limits& limits, bool digest) {
  Report report;
  char crash[96];
  int fds[2];
  if (pipe(fds) != 0) {
    std::snprintf(crash, sizeof crash, "fail %" PRIu64 " 0 0 crash: no pipe for the scenario\n", seed);
    report.line = crash;
    return report;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::uint64_t hash = kDigestStart;
    Outcome o = RunWatched(seed, limits, fds[1], digest ? &hash : nullptr);
    std::string text = ReportLine(seed, o);
    if (digest) text += "digest " + std::to_string(hash) + "\n";
    WriteAll(fds[1], text);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) {
    std::snprintf(crash, sizeof crash, "fail %" PRIu64 " 0 0 crash: no process for the scenario\n", seed);
    report.line = crash;
    return report;
  }
  size_t end = text.find('\n');
  report.line = text.substr(0, end == std::string::npos ? text.size() : end + 1);
  size_t at = text.find("digest ");
  if (at != std::string::npos) {
    report.digest = std::strtoull(text.c_str() + at + 7, nullptr, 10);
    report.digested = true;
  }
  std::string crashed = CrashText(status, !report.line.empty());
  if (!crashed.empty()) {
    report.line = "fail " + std::to_string(seed) + " 0 0 " + crashed + "\n";
    report.digested = false;
  }
  return report;
}

// ------------------------------------------------------------ shrinking

// The first checker that fails in a run of its own process, so that a run
// that crashes, or hangs past the watchdog, costs the shrinking no more than
// that try: "crash" or "watchdog" then.
std::string IsolatedFirstChecker(std::uint64_t seed, const Limits& limits) {
  std::string line = RunIsolated(seed, limits, false).line;
  int used = 0;
  if (line.rfind("fail ", 0) != 0 || std::sscanf(line.c_str(), "%*s %*s %*s %*s %n", &used) < 0 || used == 0) return {};
  return line.substr(size_t(used), line.find(':', size_t(used)) - size_t(used));
}

// ------------------------------------------------------------ the program

int Usage(const char* error) {
  if (error) std::fprintf(stderr, "vx7 explore: %s\n", error);
  std::fputs(
      "usage: vx7 explore [--seed N | --seeds A..B [--shard K/N] [--determinism N]] [--jobs N] [--steps N]\n"
      "                   [--faults MASK|NAMES] [--driver MODULE] [--log] [--trace] [-v] [--timeline FILE]\n"
      "  runs seeded scenarios of the whole stack under faults and checks its invariants;\n"
      "  --seed N replays one scenario (--log, --trace and -v show it), --seeds A..B runs a range\n"
      "  in --jobs worker processes; a failing seed is shrunk and printed as a command;\n"
      "  -q prints the failures alone, --json one summary document\n",
      error ? stderr : stdout);
  return 2;
}

// Whether the determinism check runs `seed` twice: one seed in `every`,
// chosen by the seed alone (not by its place in a range, a shard or a
// worker), spread evenly over any shards.
bool CheckedTwice(std::uint64_t seed, unsigned every) {
  if (every == 0) return false;
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) % every == 0;
}

// Runs the seeds first, first + stride, ... up to last in this process, each
// on a system of its own, and reports each as a line on `fd`. A scenario that
// fails may leave anything behind (a system wedged in a driver, a driver's
// records), so the worker ends after reporting it and the next seeds go to
// a new one; a scenario that crashes or hangs past the watchdog ends the worker,
// and the parent names its seed. A seed the determinism check chooses runs a
// second time; a different hash of the log, trace and outcome fails it. After
// a first run that passed, the second is the worker's next system: it starts
// from the state a fork of the worker would (the same process, the first
// run's system gone), without the fork's copied pages, and a crash or a hang
// of it is its seed's, as for any run of the worker. After one that failed,
// which may have left anything behind, it runs in a process of its own.
// A worker hands its seeds on to a new one after this many, so that what
// builds up slowly over many systems in one process (the heap's layout, a
// table keyed by address) stays bounded: it says so with kHandOver.
constexpr unsigned kSeedsPerWorker = 1000;
constexpr const char* kHandOver = "hand over\n";

void Worker(std::uint64_t first, std::uint64_t last, std::uint64_t stride, const Limits& limits, unsigned every,
            int fd) {
  unsigned ran = 0;
  for (std::uint64_t seed = first; seed <= last; seed += stride) {
    bool twice = CheckedTwice(seed, every);
    std::uint64_t hash = kDigestStart;
    Outcome o = RunWatched(seed, limits, fd, twice ? &hash : nullptr);
    std::string line = ReportLine(seed, o);
    if (twice) {
      Report again;
      if (o.failures.empty()) {
        std::uint64_t second = kDigestStart;
        RunWatched(seed, limits, fd, &second);
        again.digest = second;
        again.digested = true;
      } else {
        again = RunIsolated(seed, limits, true);
      }
      if (again.digested && again.digest != hash) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "determinism: a second run differs (hash of its log, trace and outcome %016" PRIx64
                      ", first %016" PRIx64 ")",
                      again.digest, hash);
        line.pop_back();  // its newline
        if (line.rfind("ok ", 0) == 0) line = "fail " + line.substr(3) + " " + text;
        else line += std::string(" | ") + text;
        line += "\n";
      }
    }
    WriteAll(fd, line);
    if (line.rfind("fail ", 0) == 0 || seed + stride < seed) break;
    if (++ran == kSeedsPerWorker && seed + stride <= last) {
      WriteAll(fd, kHandOver);
      break;
    }
  }
}

// A worker process running Worker from `first` on; its lines come on `out`.
struct WorkerProcess {
  pid_t pid = -1;
  FILE* out = nullptr;
};

bool StartWorker(WorkerProcess* w, std::uint64_t first, std::uint64_t last, std::uint64_t stride, const Limits& limits,
                 unsigned every) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("vx7 explore: pipe");
    return false;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("vx7 explore: fork");
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    Worker(first, last, stride, limits, every, fds[1]);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  w->pid = pid;
  w->out = fdopen(fds[0], "r");
  return true;
}

}  // namespace

struct ExploreOptions {
  std::string seed, seeds, shard;
  unsigned jobs = 1;
  int steps = 0;
  std::vector<std::string> faults;  // a mask, or families by name
  std::string driver, samDriver;
  bool log = false, trace = false, verbose = false;
  std::string timeline;
  unsigned determinism = 50;  // every N-th seed of a range twice; 0: never
  double slice = -1;          // the preempt family's own draw
};

int Explore(const ExploreOptions& eo, Output& out) {
  std::uint64_t first = 1, last = 1;
  bool range = false;
  unsigned jobs = eo.jobs;
  unsigned shardIndex = 1, shardCount = 1;
  Limits limits;
  RunOptions options;
  auto number = [&](const std::string& text, std::uint64_t* v) {
    std::optional<std::uint64_t> n = vx7cli::ParseUnsigned(text);
    if (n) *v = *n;
    return n.has_value();
  };
  if (!eo.seed.empty() && !eo.seeds.empty()) return Usage("--seed or --seeds, not both");
  if (!eo.seed.empty()) {
    if (!number(eo.seed, &first)) return Usage("--seed takes a number");
    last = first;
  }
  if (!eo.seeds.empty()) {
    size_t dots = eo.seeds.find("..");
    if (dots == std::string::npos || !number(eo.seeds.substr(0, dots), &first) ||
        !number(eo.seeds.substr(dots + 2), &last) || last < first)
      return Usage("--seeds takes A..B with A <= B");
    range = true;
  }
  if (!eo.shard.empty()) {
    std::uint64_t k = 0, n = 0;
    size_t slash = eo.shard.find('/');
    if (!range) return Usage("--shard divides a range: give it with --seeds");
    if (slash == std::string::npos || !number(eo.shard.substr(0, slash), &k) ||
        !number(eo.shard.substr(slash + 1), &n) || n == 0 || n > 1u << 20 || k == 0 || k > n)
      return Usage("--shard takes K/N with 1 <= K <= N");
    shardIndex = unsigned(k);
    shardCount = unsigned(n);
  }
  if (jobs == 0 || jobs > 256) return Usage("--jobs takes 1 to 256");
  if (eo.steps > 0) limits.steps = eo.steps;
  if (eo.slice > 1 || (eo.slice < 0 && eo.slice != -1)) return Usage("--preempt-slice takes a chance from 0 to 1");
  limits.slice = eo.slice;
  if (!eo.faults.empty()) {
    std::uint64_t v = 0;
    if (eo.faults.size() == 1 && number(eo.faults[0], &v)) {
      limits.families = v;
    } else {
      limits.families = 0;
      for (const std::string& name : eo.faults) {
        unsigned f = FamilyNamed(name);
        if (f == kFamilies) return Usage(("--faults: no family " + name).c_str());
        limits.families |= 1ull << f;
      }
    }
  }
  options.log = eo.log;
  options.trace = eo.trace;
  options.timeline = eo.timeline;
  if (range && !options.timeline.empty()) return Usage("--timeline writes one scenario: give it with --seed");
  options.verbose = eo.verbose;
  // Without the modules no scenario can run: said once, not by every seed.
  rig::Drivers& drivers = Drivers();
  if (!eo.driver.empty()) drivers.reader = eo.driver;
  if (!eo.samDriver.empty()) drivers.sam = eo.samDriver;
  if (drivers.sam.empty() || drivers.reader.empty()) {
    Error(drivers.missing);
    return kExitFailed;
  }

  auto& doc = out.document();
  auto wallStart = std::chrono::steady_clock::now();
  auto wallTime = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(); };

  if (!range) {
    Scenario s = Draw(first);
    out.Line("seed " + std::to_string(first) + ": " + Describe(s, limits));
    std::fflush(stdout);
    Outcome o = Run(s, limits, options).Go();
    std::vector<Failed> failed;
    for (auto& f : o.failures) {
      out.Answer("FAIL seed " + std::to_string(first) + ": " + f);
      failed.push_back({first, f, ""});
    }
    char summary[128];
    std::snprintf(summary, sizeof summary, "%s: %" PRIu64 " requests, %.1f s of virtual time",
                  o.failures.empty() ? "passed" : "failed", o.requests, double(o.virtualTime) / 1e9);
    out.Line(summary);
    if (!o.failures.empty()) {
      std::string replay = ReplayCommand(first, limits);
      if (!options.log && !options.trace && !options.verbose)
        replay = ReplayCommand(first, Shrink(first, limits, o.FirstChecker(), IsolatedFirstChecker));
      for (Failed& f : failed) f.replay = replay;
      out.Answer("replay: " + replay);
    }
    Summary sum;
    sum.scenarios = 1;
    sum.failures = failed.empty() ? 0 : 1;
    sum.requests = o.requests;
    sum.virtualTime = o.virtualTime;
    doc.update(SummaryJson(first, last, 1, 1, sum, failed, wallTime(), true));
    doc["seed"] = first;
    doc["scenario"] = Describe(s, limits);
    return o.failures.empty() ? kExitOk : kExitFailed;
  }

  // The shard's seeds: those of the range with seed % N == K - 1, from
  // `start` on every N-th; worker j takes every jobs-th of them from its j-th.
  std::uint64_t start = first + (shardIndex - 1 + shardCount - first % shardCount) % shardCount;
  std::uint64_t count = start <= last && start >= first ? (last - start) / shardCount + 1 : 0;
  if (jobs > count) jobs = unsigned(std::max<std::uint64_t>(count, 1));
  std::uint64_t stride = std::uint64_t(jobs) * shardCount;
  // The modules are loaded and bound once, here, for every worker: each
  // scenario's system finds them mapped, their data as loaded. One that
  // does not load is left to the scenarios to report.
#ifndef VX7_COVERAGE
  rig::KeepLoaded(drivers.reader, nullptr);
  rig::KeepLoaded(drivers.sam, nullptr);
#endif
  // Worker j runs every jobs-th seed of the shard from its j-th; one that
  // ends before its seeds do (after a failure, a crash or a hang) is
  // followed by another from the seed after the last it reported.
  std::vector<WorkerProcess> workers(jobs);
  std::vector<std::uint64_t> next(jobs);  // the next seed each worker reports
  std::vector<bool> ending(jobs, false);  // its last line was a failure, or it handed over
  unsigned live = 0;
  std::fflush(stdout);
  for (unsigned j = 0; j < jobs && count > 0; ++j) {
    next[j] = start + j * shardCount;
    if (!StartWorker(&workers[j], next[j], last, stride, limits, eo.determinism)) return 2;
    live++;
  }
  // Each worker's lines are read in turn; a worker that is ahead waits in
  // its pipe, which is enough for an even split of seeds.
  Summary sum;
  std::vector<Failed> failed;
  bool crashed = false;
  char line[1 << 16];
  auto report = [&](const char* text) {
    char kind[8] = {};
    std::uint64_t seed = 0, requests = 0;
    std::int64_t nanos = 0;
    int used = 0;
    if (std::sscanf(text, "%7s %" SCNu64 " %" SCNd64 " %" SCNu64 " %n", kind, &seed, &nanos, &requests, &used) < 4)
      return false;
    sum.scenarios++;
    sum.requests += requests;
    sum.virtualTime += nanos;
    if (CheckedTwice(seed, eo.determinism)) sum.checkedTwice++;
    if (std::strcmp(kind, "fail") != 0) return true;
    sum.failures++;
    std::string failure = text + used;
    if (!failure.empty() && failure.back() == '\n') failure.pop_back();
    out.Answer("FAIL seed " + std::to_string(seed) + ": " + failure);
    std::fflush(stdout);
    failed.push_back({seed, failure, ""});
    return true;
  };
  // Worker j's next line, in its turn: its report, or the crash of the seed
  // it was running. A worker that ended after a failing seed (reported in
  // its last turn), or that handed its seeds over, is followed by the next
  // at once, for this turn.
  auto turn = [&](unsigned j) {
    WorkerProcess& w = workers[j];
    while (w.out) {
      if (std::fgets(line, sizeof line, w.out)) {
        if (std::strcmp(line, kHandOver) == 0) {
          ending[j] = true;
          continue;
        }
        if (!report(line)) return;
        ending[j] = std::strncmp(line, "fail ", 5) == 0;
        next[j] = next[j] + stride < next[j] ? last + 1 : next[j] + stride;
        return;
      }
      std::fclose(w.out);
      w.out = nullptr;
      live--;
      int status = 0;
      if (waitpid(w.pid, &status, 0) < 0) status = 0;
      if (next[j] > last) return;
      bool ended = ending[j];
      if (!ended) {
        char text[128];
        std::snprintf(text, sizeof text, "fail %" PRIu64 " 0 0 %s\n", next[j], CrashText(status, false).c_str());
        report(text);
        if (next[j] + stride < next[j] || next[j] + stride > last) return;
        next[j] += stride;
      }
      ending[j] = false;
      if (!StartWorker(&w, next[j], last, stride, limits, eo.determinism)) {
        crashed = true;
        return;
      }
      live++;
      if (!ended) return;
    }
  };
  while (live > 0)
    for (unsigned j = 0; j < jobs; ++j) turn(j);
  double wall = wallTime();
  if (sum.scenarios < count) {
    std::string text = std::to_string(count - sum.scenarios) +
                       " scenario(s) never reported (a worker crashed; replay the seeds after the last one "
                       "reported with --seed)";
    out.Answer("FAIL: " + text);
    doc["unreported"] = count - sum.scenarios;
    Error(text);
    crashed = true;
  }
  // The first few failures are shrunk; the others replay whole.
  for (size_t k = 0; k < failed.size(); ++k) {
    Failed& f = failed[k];
    std::string checker = f.Checker();
    if (!f.replay.empty()) continue;  // a crashed worker's, named above
    if (checker == "watchdog") {
      f.replay = "vx7 explore --seed " + std::to_string(f.seed) + " --log";
    } else if (checker == "determinism" || f.text.find("| determinism:") != std::string::npos) {
      // Two runs of the same seed to compare: the first difference is the
      // nondeterminism.
      f.replay = ReplayCommand(f.seed, limits) + " --trace (twice, and compare the outputs)";
    } else {
      f.replay = ReplayCommand(f.seed, k < 5 ? Shrink(f.seed, limits, checker, IsolatedFirstChecker) : limits);
    }
    if (k < 5) out.Answer("replay: " + f.replay);
  }
  char summary[192];
  std::snprintf(summary, sizeof summary,
                "%" PRIu64 " scenarios, %" PRIu64 " failures, %" PRIu64
                " requests, %.1f scenarios/s, %.1f h of virtual time in %.1f s",
                sum.scenarios, sum.failures, sum.requests, wall > 0 ? double(sum.scenarios) / wall : 0.0,
                double(sum.virtualTime) / 1e9 / 3600, wall);
  out.Line(summary);
  doc.update(SummaryJson(first, last, shardIndex, shardCount, sum, failed, wall, !crashed));
  return sum.failures || crashed ? kExitFailed : kExitOk;
}

void AddExploreCommand(Program& program) {
  auto o = std::make_shared<ExploreOptions>();
  CLI::App* command = program.AddCommand(
      "explore", "seeded scenarios of the whole stack under faults, checked by invariants", [o, &program] {
        Output out(program.global());
        return out.Finish(Explore(*o, out));
      });
  command->footer(
      "Each seed draws readers, firmware, cards and which faults are on; clients on both slots run while the\n"
      "environment changes cards, unplugs, stops, removes, sleeps and injects faults; then it heals and the\n"
      "checkers look. Exit status 1 when a seed fails; a failing seed is shrunk and printed as a command.");
  command->add_option("--seed", o->seed, "replay one scenario (default 1)");
  command->add_option("--seeds", o->seeds, "run the seeds A..B");
  command->add_option("--jobs", o->jobs, "worker processes for --seeds (default 1)");
  command->add_option("--shard", o->shard, "with --seeds: only the seeds with seed % N == K - 1")->type_name("K/N");
  command
      ->add_option("--determinism", o->determinism,
                   "with --seeds: run one seed in N twice and compare the hashes of their log, trace and "
                   "outcome (default 50; 0: never)")
      ->type_name("N");
  command->add_option("--steps", o->steps, "at most N environment steps and operations per client");
  command
      ->add_option("--faults", o->faults,
                   "only these fault families: a mask (as a shrunk replay prints it) or names, comma-separated")
      ->delimiter(',')
      ->type_name("MASK|NAMES");
  command
      ->add_option("--preempt-slice", o->slice,
                   "with the preempt family: the chance that a thread switched away stays off for a time slice "
                   "(default: drawn per seed, never, 20 % or always)")
      ->type_name("P");
  command->add_option("--driver", o->driver, "load this reader driver module instead of the one built with vx7")
      ->check(CLI::ExistingFile);
  command->add_option("--sam-driver", o->samDriver, "load this SAM driver module instead of the one built with vx7")
      ->check(CLI::ExistingFile);
  command->add_flag("--log", o->log, "print the driver's debug output and the environment's actions");
  command->add_flag("--trace", o->trace, "print the decoded line traffic of the simulated readers");
  command->add_option("--timeline", o->timeline, "with --seed: write the run as a timeline (Trace Event JSON)")
      ->type_name("FILE");
  command->add_flag("-v,--verbose", o->verbose, "print every request with its status");
}

}  // namespace vx7
