/*
 * Puts one explorer run into a JSON document: the build and driver files, the seed range and
 * shard, the totals, and each failing seed with its checker, message and replay command. FileHash
 * identifies a driver file by a 64-bit digest of its bytes.
 */
#include "tools/explore/summary.h"

#include <cinttypes>
#include <cstdio>

#include "tools/explore/run.h"
#include "vx7_commit.h"  // VX7_COMMIT, written by the build

namespace vx7::explore {

std::string FileHash(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty string, not an error.
  if (!f) return "";
  std::uint64_t hash = kDigestStart;
  char buffer[1 << 16];
  // Reads in 64 KiB chunks and folds each one into the running digest, so the file is never held
  // whole.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) Fold(&hash, std::string_view(buffer, n));
  std::fclose(f);
  char text[20];
  // Sixteen lowercase hex digits, zero-padded.
  std::snprintf(text, sizeof text, "%016" PRIx64, hash);
  return text;
}

nlohmann::ordered_json SummaryJson(std::uint64_t first, std::uint64_t last, unsigned shardIndex, unsigned shardCount,
                                   const Summary& sum, const std::vector<Failed>& failed, double wall, bool complete) {
  nlohmann::ordered_json doc;
  doc["version"] = VX7_VERSION;
  doc["commit"] = VX7_COMMIT;
  doc["driver"] = {{"reader", Drivers().reader},
                   {"reader_fnv1a64", FileHash(Drivers().reader)},
                   {"sam", Drivers().sam},
                   {"sam_fnv1a64", FileHash(Drivers().sam)}};
  doc["seeds"] = {{"first", first}, {"last", last}};
  doc["shard"] = {{"index", shardIndex}, {"count", shardCount}};
  doc["scenarios"] = sum.scenarios;
  doc["failed"] = sum.failures;
  doc["determinism_checked"] = sum.checkedTwice;
  doc["requests"] = sum.requests;
  doc["virtual_time_s"] = double(sum.virtualTime) / 1e9;
  doc["wall_time_s"] = wall;
  doc["complete"] = complete;
  doc["failures"] = nlohmann::ordered_json::array();
  for (const Failed& f : failed) {
    // For "cards: timeout | plug: late" the message is "timeout | plug: late"; text without ": "
    // is kept whole.
    size_t colon = f.text.find(": ");
    doc["failures"].push_back({{"seed", f.seed},
                               {"checker", f.Checker()},
                               {"message", colon == std::string::npos ? f.text : f.text.substr(colon + 2)},
                               {"replay", f.replay}});
  }
  // An incomplete run never passes, even with no failures.
  doc["passed"] = failed.empty() && complete;
  return doc;
}

}  // namespace vx7::explore
