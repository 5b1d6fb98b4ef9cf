// vx7: the command-line program of the VX710RD driver stack.
//
// Every command that talks to a reader boots the emulated system, loads vx7rd
// and vx7sam, and either plugs a simulated reader into serial port 1 or, with
// --port, runs in real time against a reader on a serial device. The commands
// live in their own files (demo.cpp, apdu.cpp, ...); main only parses.
#include <cstdio>

#include "tools/cli/options.h"
#include "tools/commands.h"
#include "tools/explore/explore.h"

namespace vx7 {

// Exactly one command must be given; with none, or with two, parse throws a ParseError, which Main
// turns into the usage status.
Program::Program() : app_("vx7: the VX710RD driver stack on the emulated kernel, with a simulated or a real reader") {
  app_.set_version_flag("--version", std::string("vx7 ") + VX7_VERSION);
  app_.add_flag("-q,--quiet", global_.quiet, "print the answers alone (responses, analyses), no steps");
  app_.add_flag("--json", global_.json, "print the results as one JSON document");
  app_.require_subcommand(1);
  app_.fallthrough();  // -q and --json after the command too
  app_.footer(
      "Exit status: 0 done, 1 a request failed or the reader did not start, 2 usage error,\n"
      "3 an error status word (apdu --fail-on-error).\n"
      "Run 'vx7 COMMAND --help' for a command's options.");
}

// Pairs the subcommand with its run function so that Main can find and run the one that was
// parsed; callers add their options through the returned pointer.
CLI::App* Program::AddCommand(const std::string& name, const std::string& description, std::function<int()> run) {
  CLI::App* command = app_.add_subcommand(name, description);
  commands_.emplace_back(command, std::move(run));
  return command;
}

void Program::AddSystemOptions(CLI::App* command, SystemOptions& o, bool port) {
  vx7cli::AddUnsigned(command, "--seed", o.seed, UINT64_MAX,
                      "scheduler and simulator seed (default 1); the same seed gives the same run");
  command->add_flag("--log", o.log, "print the driver's debug output on standard error as it happens");
  command->add_flag("--trace", o.trace, "print the decoded line traffic of the simulated reader");
  command->add_option("--firmware", o.firmware, "firmware version the simulated reader reports (four digits)")
      ->check([](const std::string& text) {
        // A check returns an empty string to accept and a message to refuse: "0011" passes, while
        // "11" and "00a1" fail.
        bool ok = text.size() == 4 && text.find_first_not_of("0123456789") == std::string::npos;
        return ok ? std::string() : "four digits, such as 0011";
      });
  // The option is kept so that --port can exclude it below.
  CLI::Option* timeline =
      command
          ->add_option("--timeline", o.timeline,
                       "write the run as a timeline to FILE (Trace Event JSON, which Perfetto opens: ui.perfetto.dev)")
          ->type_name("FILE")
          ->check([](const std::string& text) { return text.empty() ? "an empty file name" : ""; });
  // Only commands that pass port = true get --port; since it excludes --timeline, giving both is a
  // parse error and not a run.
  if (port)
    command
        ->add_option("--port", o.port,
                     "a reader in real time on a serial device (/dev/ttyS0, /dev/serial/by-id/..., the pty of\n"
                     "vx7-readersim --pty) or on an RFC 2217 COM port server (rfc2217://HOST:PORT)")
        ->check([](const std::string& text) { return text.empty() ? "an empty device name" : ""; })
        ->excludes(timeline);
}

// Matches a registered command by name; Main uses it only to word a parse error.
bool Program::IsCommand(const std::string& name) const {
  for (auto& [command, run] : commands_)
    if (command->check_name(name)) return true;
  return false;
}

int Program::Main(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app_.exit(e);  // help on standard output, status 0
  } catch (const CLI::CallForAllHelp& e) {
    return app_.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app_.exit(e);
  } catch (const CLI::ParseError& e) {
    // With no arguments at all, the full help goes to standard error, not standard output as with
    // --help.
    if (argc < 2) {
      std::fputs(app_.help().c_str(), stderr);
    } else if (argv[1][0] != '-' && !IsCommand(argv[1])) {
      std::fprintf(stderr, "vx7: unknown command '%s'\n", argv[1]);
      std::fprintf(stderr, "Run 'vx7 --help' for the commands.\n");
    } else {
      std::fprintf(stderr, "vx7: %s\n", e.what());
      std::fprintf(stderr, "Run 'vx7 --help' or 'vx7 COMMAND --help' for usage.\n");
    }
    return kExitUsage;
  }
  // At most one command is parsed, so the first parsed one found is the one that runs, and its
  // result becomes the exit status.
  for (auto& [command, run] : commands_)
    if (command->parsed()) return run();
  // Reached only when no registered command reports being parsed.
  return kExitUsage;
}

}  // namespace vx7

// Each command must be registered before Main parses, or its name would be refused as unknown.
int main(int argc, char** argv) {
  vx7::Program program;
  vx7::AddDemoCommand(program);
  vx7::AddApduCommand(program);
  vx7::AddAtrCommand(program);
  vx7::AddInfoCommand(program);
  vx7::AddWatchCommand(program);
  vx7::AddExploreCommand(program);
  return program.Main(argc, argv);
}
