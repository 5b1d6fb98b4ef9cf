#include "tools/rig/drivers.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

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

// A module kept loaded, and its writable data as it was loaded: each range
// of a writable segment that the loader does not make read-only after
// relocation.
struct KeptModule {
  void* handle = nullptr;
  struct Range {
    unsigned char* at;
    std::vector<unsigned char> loaded;
  };
  std::vector<Range> ranges;
};

// Copies a module's data byte by byte, as it lies: under AddressSanitizer
// the red zones between its variables are copied too, unchecked.
__attribute__((no_sanitize("address"))) void CopyData(unsigned char* to, const unsigned char* from, size_t size) {
  volatile unsigned char* out = to;
  for (size_t i = 0; i < size; ++i) out[i] = from[i];
}

std::vector<KeptModule>& Kept() {
  static std::vector<KeptModule> kept;
  return kept;
}

// The writable ranges of the module loaded at `base`.
struct Segments {
  ElfW(Addr) base;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable;
  bool found = false;
};

int FindSegments(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Segments*>(data);
  if (info->dlpi_addr != s->base) return 0;
  std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  std::uintptr_t relroBegin = 0, relroEnd = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_GNU_RELRO) continue;
    // What the loader protects: whole pages from the start.
    relroBegin = (info->dlpi_addr + p.p_vaddr) & ~(page - 1);
    relroEnd = (info->dlpi_addr + p.p_vaddr + p.p_memsz) & ~(page - 1);
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || !(p.p_flags & PF_W)) continue;
    std::uintptr_t begin = info->dlpi_addr + p.p_vaddr, end = begin + p.p_memsz;
    if (relroBegin < relroEnd && relroBegin <= begin && begin < relroEnd) begin = std::min(relroEnd, end);
    if (begin < end) s->writable.emplace_back(begin, end);
  }
  s->found = true;
  return 1;
}

}  // namespace

bool KeepLoaded(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = dlerror();
    return false;
  }
  for (const KeptModule& m : Kept())
    if (m.handle == handle) {
      dlclose(handle);  // kept already: one reference is enough
      return true;
    }
  link_map* map = nullptr;
  Segments segments;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) {
    segments.base = map->l_addr;
    dl_iterate_phdr(FindSegments, &segments);
  }
  if (!segments.found) {
    if (error) *error = "cannot find the segments of " + path;
    dlclose(handle);
    return false;
  }
  KeptModule& m = Kept().emplace_back();
  m.handle = handle;
  for (auto [begin, end] : segments.writable) {
    auto* at = reinterpret_cast<unsigned char*>(begin);
    KeptModule::Range& r = m.ranges.emplace_back(KeptModule::Range{at, std::vector<unsigned char>(end - begin)});
    CopyData(r.loaded.data(), at, r.loaded.size());
  }
  return true;
}

void FreshModule(void* module) {
  for (const KeptModule& m : Kept())
    if (m.handle == module)
      for (const KeptModule::Range& r : m.ranges) CopyData(r.at, r.loaded.data(), r.loaded.size());
}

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
