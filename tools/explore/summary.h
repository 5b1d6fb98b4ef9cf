// What a run of the explorer sums up, and its --json document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vk/system.h"

namespace vx7::explore {

struct Summary {
  std::uint64_t scenarios = 0, failures = 0, requests = 0, checkedTwice = 0;
  vk::Nanos virtualTime = 0;
};

// A failing seed of the run, with the command that replays it.
struct Failed {
  std::uint64_t seed;
  std::string text;  // "checker: message | checker: message"
  std::string replay;
  std::string Checker() const { return text.substr(0, text.find(':')); }
};

// A 64-bit FNV-1a of a file's bytes: which build of a driver ran.
std::string FileHash(const std::string& path);

// The run as one JSON document: what ran where, and what failed.
nlohmann::ordered_json SummaryJson(std::uint64_t first, std::uint64_t last, unsigned shardIndex, unsigned shardCount,
                                   const Summary& sum, const std::vector<Failed>& failed, double wall, bool complete);

}  // namespace vx7::explore
