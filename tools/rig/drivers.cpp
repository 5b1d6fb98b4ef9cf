#include "tools/rig/drivers.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "reader/interface.h"

namespace rig {

namespace {

namespace fs = std::filesystem;

bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::string LocateDriver(const char* module, const std::string& buildPath) {
  if (const char* dir = std::getenv("VX7_DRIVER_DIR"); dir && *dir) return std::string(dir) + "/" + module;
  // A shared object (the handler) knows its own path; the main program's
  // name here is only what it was started as, so its folder comes from
  // /proc/self/exe.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LocateDriver), &info) && info.dli_fname && info.dli_fname[0] == '/') {
    fs::path beside = fs::path(info.dli_fname).parent_path() / module;
    if (IsFile(beside)) return beside.string();
  }
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path installed = self.parent_path().parent_path() / VX7_INSTALLED_DRIVER_DIR / module;
    if (IsFile(installed)) return installed.string();
  }
  return buildPath;
}

Drivers Drivers::Located() {
  return {LocateDriver(VX7_READER_MODULE, VX7RD_PATH), LocateDriver(VX7_SAM_MODULE, VX7SAM_PATH)};
}

}  // namespace rig
