// vx7 explore: each seed draws a whole scenario (readers, firmware, cards,
// which faults are on and how often), runs clients on both slots of every
// reader while the environment changes cards, unplugs readers, stops, starts,
// removes, sleeps and injects faults, then heals the environment and checks
// that the stack works again. Checkers only observe: they never steer a run.
//
// This file is the command: one scenario, or a range of seeds in worker
// processes, and the shrinking of a failing seed. A run is in run.h.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/numbers.h"
#include "tools/explore/explore.h"
#include "tools/explore/run.h"

namespace vx7 {
namespace {

using namespace vx7::explore;

// ------------------------------------------------------------ shrinking

// A scenario still running after this long on the wall clock is stuck.
constexpr unsigned kWatchdogSeconds = 120;

// The first checker that fails in a run of its own process, so that a run
// that crashes, or hangs past the watchdog, costs the shrinking no more than
// that try: "crash" or "watchdog" then.
std::string IsolatedFirstChecker(std::uint64_t seed, const Limits& limits) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(kWatchdogSeconds);
    std::string checker = RunOne(seed, limits, RunOptions{}).FirstChecker();
    ssize_t ignored = write(fds[1], checker.data(), checker.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string checker;
  char buffer[64];
  for (ssize_t n; pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) checker.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return {};
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "watchdog" : "crash";
  return checker;
}

// A shorter run that fails the same checker: fewer steps first, then fault
// families switched off one at a time.
Limits Shrink(std::uint64_t seed, const Limits& start, const std::string& checker) {
  Scenario s = Draw(seed);
  Limits best = start;
  auto fails = [&](const Limits& l) { return IsolatedFirstChecker(seed, l) == checker; };
  int steps = std::max(s.steps, s.operations);
  for (int n = 1; n < steps; n *= 2) {
    Limits l = best;
    l.steps = n;
    if (fails(l)) {
      best = l;
      break;
    }
  }
  for (unsigned f = 0; f < kFamilies; ++f) {
    if (!(s.families & best.families & (1u << f))) continue;
    Limits l = best;
    l.families &= ~(1u << f);
    if (fails(l)) best = l;
  }
  return best;
}

std::string ReplayCommand(std::uint64_t seed, const Limits& l) {
  std::string command = "vx7 explore --seed " + std::to_string(seed);
  if (l.steps != Limits{}.steps) command += " --steps " + std::to_string(l.steps);
  if (l.families != Limits{}.families) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", l.families & ((1u << kFamilies) - 1));
    command += std::string(" --faults 0x") + hex;
  }
  if (DriverReplaced()) command += " --driver " + Drivers().reader;
  if (SamDriverReplaced()) command += " --sam-driver " + Drivers().sam;
  return command + " --log";
}

// ------------------------------------------------------------ the program

int Usage(const char* error) {
  if (error) std::fprintf(stderr, "vx7 explore: %s\n", error);
  std::fputs(
      "usage: vx7 explore [--seed N | --seeds A..B] [--jobs N] [--steps N] [--faults MASK|NAMES] [--log] [--trace] "
      "[-v]\n"
      "                   [--timeline FILE]\n"
      "  runs seeded scenarios of the whole stack under faults and checks its invariants;\n"
      "  --seed N replays one scenario (--log, --trace and -v show it), --seeds A..B runs a range\n"
      "  in --jobs worker processes; a failing seed is shrunk and printed as a command\n",
      error ? stderr : stdout);
  return 2;
}

struct Summary {
  std::uint64_t scenarios = 0, failures = 0, requests = 0;
  Nanos virtualTime = 0;
};

// Runs seeds first, first + stride, ... up to last; reports each as a line
// on `out`: "ok SEED NANOS REQUESTS" or "fail SEED NANOS REQUESTS TEXT".
// A scenario that runs kWatchdogSeconds on the wall clock is stuck (its
// virtual time no longer advances to an end): the worker reports it and
// stops.
volatile sig_atomic_t g_watchdogFd = -1;
char g_watchdogLine[128];

void Watchdog(int) {
  if (g_watchdogFd >= 0) {
    ssize_t ignored = write(g_watchdogFd, g_watchdogLine, std::strlen(g_watchdogLine));
    (void)ignored;
  }
  _exit(3);
}

void Worker(std::uint64_t first, std::uint64_t last, std::uint64_t stride, const Limits& limits, FILE* out) {
  RunOptions quiet;
  for (std::uint64_t seed = first; seed <= last; seed += stride) {
    // Each scenario runs in a process of its own, so that one that crashes
    // is reported with its seed and the others go on.
    std::fflush(out);
    pid_t pid = fork();
    if (pid == 0) {
      g_watchdogFd = fileno(out);
      signal(SIGALRM, Watchdog);
      std::snprintf(g_watchdogLine, sizeof g_watchdogLine,
                    "fail %" PRIu64 " 0 0 watchdog: still running after %u s of wall time\n", seed, kWatchdogSeconds);
      alarm(kWatchdogSeconds);
      Outcome o = RunOne(seed, limits, quiet);
      alarm(0);
      if (o.failures.empty()) {
        std::fprintf(out, "ok %" PRIu64 " %" PRId64 " %" PRIu64 "\n", seed, std::int64_t(o.virtualTime), o.requests);
      } else {
        std::string text;
        for (auto& f : o.failures) text += (text.empty() ? "" : " | ") + f;
        for (auto& c : text)
          if (c == '\n') c = ' ';
        std::fprintf(out, "fail %" PRIu64 " %" PRId64 " %" PRIu64 " %s\n", seed, std::int64_t(o.virtualTime),
                     o.requests, text.c_str());
      }
      std::fflush(out);
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
      std::fprintf(out, "fail %" PRIu64 " 0 0 crash: no process for the scenario\n", seed);
    } else if (WIFSIGNALED(status)) {
      std::fprintf(out, "fail %" PRIu64 " 0 0 crash: signal %d\n", seed, WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3) {
      std::fprintf(out, "fail %" PRIu64 " 0 0 crash: exit status %d\n", seed, WEXITSTATUS(status));
    }
    std::fflush(out);
    if (seed + stride < seed) break;
  }
}

}  // namespace

struct ExploreOptions {
  std::string seed, seeds;
  unsigned jobs = 1;
  int steps = 0;
  std::vector<std::string> faults;  // a mask, or families by name
  std::string driver, samDriver;
  bool log = false, trace = false, verbose = false;
  std::string timeline;
};

int Explore(const ExploreOptions& eo, Output& out) {
  std::uint64_t first = 1, last = 1;
  bool range = false;
  unsigned jobs = eo.jobs;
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
  if (jobs == 0 || jobs > 256) return Usage("--jobs takes 1 to 256");
  if (eo.steps > 0) limits.steps = eo.steps;
  if (!eo.faults.empty()) {
    std::uint64_t v = 0;
    if (eo.faults.size() == 1 && number(eo.faults[0], &v)) {
      limits.families = std::uint32_t(v);
    } else {
      limits.families = 0;
      for (const std::string& name : eo.faults) {
        unsigned f = FamilyNamed(name);
        if (f == kFamilies) return Usage(("--faults: no family " + name).c_str());
        limits.families |= 1u << f;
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
  auto failure = [&](std::uint64_t seed, const std::string& text) {
    out.Answer("FAIL seed " + std::to_string(seed) + ": " + text);
    std::fflush(stdout);
    doc["failures"].push_back({{"seed", seed}, {"failure", text}});
  };
  auto replay = [&](std::uint64_t seed, const std::string& command) {
    out.Answer("replay: " + command);
    for (auto& f : doc["failures"])
      if (f["seed"] == seed && !f.contains("replay")) f["replay"] = command;
  };
  doc["failures"] = nlohmann::ordered_json::array();
  if (!range) {
    Scenario s = Draw(first);
    out.Line("seed " + std::to_string(first) + ": " + Describe(s, limits));
    std::fflush(stdout);
    Outcome o = Run(s, limits, options).Go();
    doc["seed"] = first;
    doc["scenario"] = Describe(s, limits);
    for (auto& f : o.failures) failure(first, f);
    char summary[128];
    std::snprintf(summary, sizeof summary, "%s: %" PRIu64 " requests, %.1f s of virtual time",
                  o.failures.empty() ? "passed" : "failed", o.requests, double(o.virtualTime) / 1e9);
    out.Line(summary);
    doc["passed"] = o.failures.empty();
    doc["requests"] = o.requests;
    doc["virtual_seconds"] = double(o.virtualTime) / 1e9;
    if (!o.failures.empty() && !options.log && !options.trace && !options.verbose) {
      Limits shrunk = Shrink(first, limits, o.FirstChecker());
      replay(first, ReplayCommand(first, shrunk));
    }
    return o.failures.empty() ? kExitOk : kExitFailed;
  }

  auto wallStart = std::chrono::steady_clock::now();
  std::uint64_t count = last - first + 1;
  if (jobs > count) jobs = unsigned(count);
  std::vector<FILE*> pipes;
  std::vector<pid_t> children;
  std::fflush(stdout);
  for (unsigned j = 0; j < jobs; ++j) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::perror("vx7 explore: pipe");
      return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("vx7 explore: fork");
      return 2;
    }
    if (pid == 0) {
      close(fds[0]);
      FILE* out = fdopen(fds[1], "w");
      Worker(first + j, last, jobs, limits, out);
      std::fclose(out);
      _exit(0);
    }
    close(fds[1]);
    pipes.push_back(fdopen(fds[0], "r"));
    children.push_back(pid);
  }
  // Each worker's lines are read in turn; a worker that is ahead waits in
  // its pipe, which is enough for an even split of seeds.
  Summary sum;
  std::vector<std::pair<std::uint64_t, std::string>> failed;
  std::vector<bool> open(jobs, true);
  std::vector<std::uint64_t> next(jobs);  // the next seed each worker reports
  for (unsigned j = 0; j < jobs; ++j) next[j] = first + j;
  char line[1 << 16];
  for (unsigned live = jobs; live > 0;) {
    for (unsigned j = 0; j < jobs; ++j) {
      if (!open[j]) continue;
      if (!std::fgets(line, sizeof line, pipes[j])) {
        open[j] = false;
        live--;
        continue;
      }
      char kind[8] = {};
      std::uint64_t seed = 0, requests = 0;
      std::int64_t nanos = 0;
      int used = 0;
      if (std::sscanf(line, "%7s %" SCNu64 " %" SCNd64 " %" SCNu64 " %n", kind, &seed, &nanos, &requests, &used) < 4)
        continue;
      next[j] = seed + jobs;
      sum.scenarios++;
      sum.requests += requests;
      sum.virtualTime += nanos;
      if (std::strcmp(kind, "fail") == 0) {
        sum.failures++;
        std::string text = line + used;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        failure(seed, text);
        failed.push_back({seed, text});
      }
    }
  }
  bool crashed = false;
  for (unsigned j = 0; j < jobs; ++j) {
    int status = 0;
    waitpid(children[j], &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    crashed = true;
    if (WIFSIGNALED(status)) {
      failure(next[j], "crash: signal " + std::to_string(WTERMSIG(status)));
      replay(next[j], "vx7 explore --seed " + std::to_string(next[j]));
    }
  }
  for (FILE* f : pipes) std::fclose(f);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (sum.scenarios < count) {
    std::string text = std::to_string(count - sum.scenarios) +
                       " scenario(s) never reported (a worker crashed; replay the seeds after the last one "
                       "reported with --seed)";
    out.Answer("FAIL: " + text);
    doc["unreported"] = count - sum.scenarios;
    Error(text);
    crashed = true;
  }
  // Shrink the first few failures.
  for (size_t k = 0; k < failed.size() && k < 5; ++k) {
    std::string checker = failed[k].second.substr(0, failed[k].second.find(':'));
    if (checker == "watchdog") {
      replay(failed[k].first, "vx7 explore --seed " + std::to_string(failed[k].first) + " --log");
      continue;
    }
    Limits shrunk = Shrink(failed[k].first, limits, checker);
    replay(failed[k].first, ReplayCommand(failed[k].first, shrunk));
  }
  char summary[192];
  std::snprintf(summary, sizeof summary,
                "%" PRIu64 " scenarios, %" PRIu64 " failures, %" PRIu64
                " requests, %.1f scenarios/s, %.1f h of virtual time in %.1f s",
                sum.scenarios, sum.failures, sum.requests, wall > 0 ? double(sum.scenarios) / wall : 0.0,
                double(sum.virtualTime) / 1e9 / 3600, wall);
  out.Line(summary);
  doc["scenarios"] = sum.scenarios;
  doc["failed"] = sum.failures;
  doc["requests"] = sum.requests;
  doc["virtual_hours"] = double(sum.virtualTime) / 1e9 / 3600;
  doc["wall_seconds"] = wall;
  return sum.failures || crashed ? kExitFailed : kExitOk;
}

void AddExploreCommand(Program& program) {
  auto o = std::make_shared<ExploreOptions>();
  const Global& g = program.global();
  CLI::App* command =
      program.AddCommand("explore", "seeded scenarios of the whole stack under faults, checked by invariants", [o, &g] {
        Output out(g);
        return out.Finish(Explore(*o, out));
      });
  command->footer(
      "Each seed draws readers, firmware, cards and which faults are on; clients on both slots run while the\n"
      "environment changes cards, unplugs, stops, removes, sleeps and injects faults; then it heals and the\n"
      "checkers look. Exit status 1 when a seed fails; a failing seed is shrunk and printed as a command.");
  command->add_option("--seed", o->seed, "replay one scenario (default 1)");
  command->add_option("--seeds", o->seeds, "run the seeds A..B");
  command->add_option("--jobs", o->jobs, "worker processes for --seeds (default 1)");
  command->add_option("--steps", o->steps, "at most N environment steps and operations per client");
  command
      ->add_option("--faults", o->faults,
                   "only these fault families: a mask (as a shrunk replay prints it) or names, comma-separated")
      ->delimiter(',')
      ->type_name("MASK|NAMES");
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
