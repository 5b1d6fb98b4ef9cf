// vx7 atr: an answer-to-reset byte by byte, with the smart card library's
// analysis; --list analyses a whole list (pcsc-tools' smartcard_list.txt
// format: an answer-to-reset per line, descriptions indented).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/atr_breakdown.h"
#include "tools/atr_text.h"
#include "tools/commands.h"

namespace vx7 {

namespace {

struct AtrOptions {
  // hex holds the answer-to-reset split over arguments; list holds the list file's name, with "-"
  // for standard input.
  std::vector<std::string> hex;
  std::string list;
};

// Builds the library's view of the answer-to-reset, then adds the breakdown of every byte, the
// TCK, any trailing bytes, the meaning of the historical bytes and the problem found.
nlohmann::ordered_json FullJson(const Bytes& atr) {
  vk::smclib::AtrAnalysis analysis = AnalyzeForReader(atr);
  auto j = AtrJson(atr, analysis);
  AtrBreakdown br = BreakDownAtr(atr);
  if (!analysis.valid) {
    // The library gives no values for an answer it refuses: the answer's
    // own bytes say them, not the library's defaults.
    auto reservedOr = [](unsigned v) { return v ? nlohmann::ordered_json(v) : nlohmann::ordered_json("reserved"); };
    // A zero Fi or Di from the answer's own bytes is shown as "reserved" instead of a number.
    AtrParameters own = ParametersOf(br);
    j["protocols"] = own.protocols;
    j["Fi"] = reservedOr(own.f);
    j["Di"] = reservedOr(own.d);
    j["FI"] = own.fi;
    j["DI"] = own.di;
    j["N"] = own.n;
    j["historical"] = HexCompact(own.historical);
  }
  j["bytes"] = nlohmann::ordered_json::array();
  for (const AtrByte& b : br.bytes) {
    char value[4];
    // Two hex digits and a terminator fit in the four bytes.
    std::snprintf(value, sizeof value, "%02X", b.value);
    j["bytes"].push_back({{"offset", b.offset}, {"name", b.name}, {"value", value}, {"meaning", b.meaning}});
  }
  j["tck"] = br.tck;
  j["tck_fine"] = br.tckFine;
  j["trailing"] = br.trailing;
  j["historical_meaning"] = br.historical;
  j["problem"] = br.problem;
  return j;
}

void PrintBreakdown(const Bytes& atr) {
  AtrBreakdown br = BreakDownAtr(atr);
  std::printf("%s\n", HexText(atr).c_str());
  if (br.rawInverse) std::printf("  (inverse convention as read on the line; decoded below)\n");
  for (const AtrByte& b : br.bytes) std::printf("  %-5s %02X  %s\n", b.name.c_str(), b.value, b.meaning.c_str());
  if (!br.historical.empty()) std::printf("  historical bytes: %s\n", br.historical.c_str());
  if (!br.tck.empty()) std::printf("  TCK: %s\n", br.tck.c_str());
  if (!br.problem.empty()) std::printf("  problem: %s\n", br.problem.c_str());
  std::printf("  library: %s\n", AtrSummary(AnalyzeForReader(atr)).c_str());
}

int One(const AtrOptions& o, Output& out) {
  std::string joined;
  // Each part is followed by a space, so "3B" "96" and "3B 96" parse alike; the error message
  // drops the final space.
  for (const auto& part : o.hex) joined += part + " ";
  auto atr = ParseHex(joined);
  if (!atr) {
    Error("malformed hex: '" + joined.substr(0, joined.size() - 1) + "'");
    return kExitUsage;
  }
  auto a = AnalyzeForReader(*atr);
  // JSON gets the full document, quiet mode only the library's summary, and anything else the
  // byte-by-byte listing.
  if (out.json()) out.document() = FullJson(*atr);
  else if (out.quiet()) out.Answer(AtrSummary(a));
  else PrintBreakdown(*atr);
  // The exit status follows the library's verdict, even when the output was printed in full.
  return a.valid ? kExitOk : kExitFailed;
}

int List(const AtrOptions& o, Output& out) {
  std::ifstream file;
  if (o.list != "-") {
    file.open(o.list);
    if (!file) {
      Error("cannot read " + o.list);
      return kExitUsage;
    }
  }
  // "-" reads standard input; any other name was opened above.
  std::istream& in = o.list == "-" ? std::cin : file;
  std::string line;
  std::size_t total = 0, valid = 0, skipped = 0;
  auto& doc = out.document();
  doc["atrs"] = nlohmann::ordered_json::array();
  while (std::getline(in, line)) {
    // Lines that are empty, indented or start with # are passed over without being counted as
    // skipped.
    if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#') continue;  // descriptions, comments
    auto atr = ParseHex(line);
    if (!atr) {  // patterns such as "3B 8F 80 01 .. 00"
      ++skipped;
      continue;
    }
    ++total;
    auto a = AnalyzeForReader(*atr);
    // valid counts the answers the library accepts, so total minus valid is the number it refused.
    valid += a.valid;
    if (out.json()) doc["atrs"].push_back(FullJson(*atr));
    else out.Answer(HexText(*atr) + "  " + AtrSummary(a));
  }
  doc["count"] = total;
  doc["valid"] = valid;
  doc["skipped"] = skipped;
  // Quiet mode writes the count to stderr, so stdout holds only the lines of answers-to-reset.
  if (!out.json())
    std::fprintf(out.quiet() ? stderr : stdout, "%zu answers-to-reset, %zu valid; %zu lines skipped (not plain hex)\n",
                 total, valid, skipped);
  // A list succeeds even when some entries are refused or skipped; the counts report those.
  return kExitOk;
}

}  // namespace

void AddAtrCommand(Program& program) {
  auto o = std::make_shared<AtrOptions>();
  const Global& g = program.global();
  CLI::App* command = program.AddCommand(
      "atr", "an answer-to-reset byte by byte (ISO/IEC 7816-3) with the smart card library's analysis", [o, &g] {
        Output out(g);
        // --list chooses List; otherwise the hex arguments are analysed as one answer-to-reset.
        return out.Finish(o->list.empty() ? One(*o, out) : List(*o, out));
      });
  command->footer(
      "Exit status 1 when the library refuses the answer-to-reset. With --list, one line per answer-to-reset\n"
      "of the file (pcsc-tools' smartcard_list.txt format; - for standard input), and a count at the end.");
  auto* hex = command->add_option("HEX", o->hex, "the answer-to-reset in hex; the arguments are joined");
  auto* list = command->add_option("--list", o->list, "analyse every answer-to-reset of a list file");
  // Hex arguments and --list cannot be given together.
  hex->excludes(list);
  command->callback([o] {
    // A run with neither hex arguments nor --list is refused as a validation error.
    if (o->hex.empty() && o->list.empty())
      throw CLI::ValidationError("atr", "an answer-to-reset in hex, or --list FILE");
  });
}

}  // namespace vx7
