// Where the two driver modules are loaded from: one rule for every program
// that loads them (vx7, vx7 explore, the IFD handler, the tests and the
// benchmarks). No path of the build tree is compiled into any of them.
#pragma once

#include <string>

namespace rig {

// The file the build writes beside each of its programs and libraries that
// load the drivers, naming the build tree's modules ("vx7rd.so=PATH", one a
// line). An install never copies it, so an installed program or handler
// never looks into a build folder.
inline constexpr const char* kBuildTreeDrivers = "vx7-drivers.build-tree";

// The folders the rule looks in.
struct DriverPlaces {
  std::string driverDir;   // $VX7_DRIVER_DIR ("" when unset or empty)
  std::string objectDir;   // the folder of the shared object holding this code ("" in a program)
  std::string programDir;  // the folder of the running program
  static DriverPlaces OfThisProcess();
};

struct Drivers {
  std::string reader;  // vx7rd.so
  std::string sam;     // vx7sam.so
  // Empty when both were found; else which one was not and where it was
  // looked for.
  std::string missing;

  // Each module is $VX7_DRIVER_DIR/NAME when that is set, and nothing else;
  // else an installed copy, beside the shared object that holds this code
  // (the IFD handler, in pcsc-lite's handler folder) or in that folder
  // beside the program's bin folder (an installed vx7); else, for a program
  // or library run from the build tree, the module its build-tree file
  // names.
  static Drivers Located();
  static Drivers Located(const DriverPlaces& places);
};

// A program that runs one system after another in a process (vx7 explore's
// workers) keeps the modules it loads mapped and bound (RTLD_NOW) from the
// first system on, instead of loading, binding and unloading them for each.
// Each system still gets a fresh module: the module's writable data, as it
// was once loaded, is put back whenever a system loads the module while none
// of its drivers holds it (the rig passes System::Options::moduleLoaded).
// False with `error` set when the module cannot be loaded.
bool KeepLoaded(const std::string& path, std::string* error);
// Puts a kept module's data back as it was loaded; nothing for another.
void FreshModule(void* module);

// The path of one module (VX7_READER_MODULE, VX7_SAM_MODULE) by that rule;
// "" with `missing` set when it is nowhere.
std::string LocateDriver(const char* module, const DriverPlaces& places, std::string* missing);

}  // namespace rig
