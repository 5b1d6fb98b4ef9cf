#include "ifd/options.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "tools/log/log.h"

namespace vx7ifd {

namespace {

constexpr char kSeparator = '@';
constexpr std::string_view kControlsAll = "all", kControlsCard = "card";

// "all" or "card"; false for anything else.
bool ParseControls(std::string_view value, bool* all) {
  if (value == kControlsAll) *all = true;
  else if (value == kControlsCard) *all = false;
  else return false;
  return true;
}

}  // namespace

EntryOptions ParseDeviceName(const std::string& deviceName) {
  EntryOptions o;
  std::string_view rest = deviceName;
  std::size_t at = rest.find(kSeparator);
  o.device = std::string(rest.substr(0, at));
  if (const char* env = std::getenv("VX7_IFD_CONTROLS"); env && *env) {
    if (!ParseControls(env, &o.readerControls)) o.error += "VX7_IFD_CONTROLS=" + std::string(env) + " (all or card)";
  }
  while (at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
    at = rest.find(kSeparator);
    std::string_view option = rest.substr(0, at);
    if (option.empty()) continue;
    std::size_t equals = option.find_first_of(":=");
    std::string_view name = option.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
    bool understood = false;
    if (name == "log") {
      std::string names(value);
      std::replace(names.begin(), names.end(), '.', ',');
      if (auto levels = vx7log::ParseLevels(names)) {
        o.levels |= *levels;
        understood = true;
      }
    } else if (name == "controls") {
      understood = ParseControls(value, &o.readerControls);
    }
    if (!understood) {
      if (!o.error.empty()) o.error += ", ";
      o.error += std::string(option);
    }
  }
  return o;
}

}  // namespace vx7ifd
