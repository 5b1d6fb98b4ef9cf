#include "tools/rig/drivers.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reader/interface.h"

namespace rig {

namespace {

namespace fs = std::filesystem;

// Where an installed program finds the modules, from its bin folder.
constexpr const char* kInstalledFromBin = "../lib/pcsc/drivers/serial";

bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The module named in a build tree's file in `dir`, or "".
std::string FromBuildTree(const std::string& dir, const char* module) {
  if (dir.empty()) return {};
  std::ifstream in(fs::path(dir) / kBuildTreeDrivers);
  const std::string key = std::string(module) + "=";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

}  // namespace

DriverPlaces DriverPlaces::OfThisProcess() {
  DriverPlaces places;
  if (const char* dir = std::getenv("VX7_DRIVER_DIR"); dir && *dir) places.driverDir = dir;
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) places.programDir = self.parent_path().string();
  // A shared object (the handler) knows its own path; for code in the main
  // program dladdr gives only what it was started as, which /proc/self/exe
  // already says better.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DriverPlaces::OfThisProcess), &info) && info.dli_fname &&
      info.dli_fname[0] == '/' && !fs::equivalent(info.dli_fname, "/proc/self/exe", error))
    places.objectDir = fs::path(info.dli_fname).parent_path().string();
  return places;
}

std::string LocateDriver(const char* module, const DriverPlaces& places, std::string* missing) {
  if (!places.driverDir.empty()) {
    fs::path path = fs::path(places.driverDir) / module;
    if (IsFile(path)) return path.string();
    if (missing) *missing = std::string("no ") + module + " in VX7_DRIVER_DIR (" + places.driverDir + ")";
    return {};
  }
  std::string looked;
  auto tried = [&](const fs::path& path) {
    if (IsFile(path)) return true;
    looked += (looked.empty() ? "" : ", ") + path.lexically_normal().string();
    return false;
  };
  if (!places.objectDir.empty() && tried(fs::path(places.objectDir) / module))
    return (fs::path(places.objectDir) / module).string();
  if (!places.programDir.empty()) {
    fs::path installed = (fs::path(places.programDir) / kInstalledFromBin / module).lexically_normal();
    if (tried(installed)) return installed.string();
  }
  for (const std::string& dir : {places.objectDir, places.programDir}) {
    std::string built = FromBuildTree(dir, module);
    if (!built.empty() && tried(built)) return built;
  }
  if (missing)
    *missing = std::string("cannot find ") + module + (looked.empty() ? "" : " (looked for " + looked + ")") +
               ": set VX7_DRIVER_DIR to the folder that holds it";
  return {};
}

Drivers Drivers::Located(const DriverPlaces& places) {
  Drivers d;
  std::string readerMissing, samMissing;
  d.reader = LocateDriver(VX7_READER_MODULE, places, &readerMissing);
  d.sam = LocateDriver(VX7_SAM_MODULE, places, &samMissing);
  d.missing = readerMissing.empty() ? samMissing : readerMissing;
  return d;
}

Drivers Drivers::Located() { return Located(DriverPlaces::OfThisProcess()); }

}  // namespace rig
