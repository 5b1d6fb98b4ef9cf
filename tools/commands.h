// The commands of vx7. Each lives in its own file and adds itself to the
// command line with one Add... function, called from main in vx7.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tools/machine.h"

namespace vx7 {

// The program's command line: the commands register here and main runs the
// one that was chosen.
class Program {
 public:
  Program();
  CLI::App& app() { return app_; }
  const Global& global() const { return global_; }

  // A new command; `run` is called after a successful parse and returns the
  // exit status.
  CLI::App* AddCommand(const std::string& name, const std::string& description, std::function<int()> run);
  // --seed, --firmware, --log, --trace (and --port when `port`) into `o`.
  static void AddSystemOptions(CLI::App* command, SystemOptions& o, bool port);

  int Main(int argc, char** argv);

 private:
  bool IsCommand(const std::string& name) const;

  CLI::App app_;
  Global global_;
  std::vector<std::pair<CLI::App*, std::function<int()>>> commands_;
};

void AddDemoCommand(Program& program);
void AddApduCommand(Program& program);
void AddAtrCommand(Program& program);
void AddInfoCommand(Program& program);
void AddWatchCommand(Program& program);

}  // namespace vx7
