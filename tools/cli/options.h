// CLI11 options that vx7 and vx7-readersim share.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "tools/cli/numbers.h"

namespace vx7cli {

// An option NAME taking such a number up to `max` into `target`; anything
// else is a usage error that says what was given.
template <class T>
CLI::Option* AddUnsigned(CLI::App* app, const std::string& name, T& target, std::uint64_t max,
                         const std::string& description) {
  CLI::Validator check(
      [max](std::string& text) {
        std::optional<std::uint64_t> v = ParseUnsigned(text);
        if (v && *v <= max) return std::string();
        return "not a number from 0 to " + (max == UINT64_MAX ? std::string("2^64-1") : std::to_string(max)) +
               " (decimal or 0x hex): " + text;
      },
      "");
  return app
      ->add_option_function<std::string>(
          name, [&target](const std::string& text) { target = static_cast<T>(*ParseUnsigned(text)); }, description)
      ->check(check)
      ->type_name("N");
}

}  // namespace vx7cli
