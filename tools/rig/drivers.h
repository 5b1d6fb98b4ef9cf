// Where the two driver modules are loaded from: one rule for every program
// that loads them.
#pragma once

#include <string>

namespace rig {

struct Drivers {
  std::string reader;  // vx7rd.so
  std::string sam;     // vx7sam.so

  // Each module is $VX7_DRIVER_DIR/NAME when that is set; else an installed
  // copy: beside the shared object that holds this code (the IFD handler, in
  // pcsc-lite's handler folder) or in that folder beside the program's bin
  // folder (an installed vx7); else the module the build tree made.
  static Drivers Located();
};

// The path of one module (VX7_READER_MODULE, VX7_SAM_MODULE) by that rule,
// `buildPath` being the build tree's.
std::string LocateDriver(const char* module, const std::string& buildPath);

}  // namespace rig
