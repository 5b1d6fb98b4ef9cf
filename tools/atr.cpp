// vx7 atr: the smart card library's analysis of an answer-to-reset.
#include <cstdio>

#include "tools/atr_text.h"
#include "tools/commands.h"

namespace vx7 {

namespace {

struct AtrOptions {
  std::vector<std::string> hex;
};

int Atr(const AtrOptions& o, Output& out) {
  std::string joined;
  for (const auto& part : o.hex) joined += part + " ";
  auto atr = ParseHex(joined);
  if (!atr) {
    Error("malformed hex: '" + joined.substr(0, joined.size() - 1) + "'");
    return kExitUsage;
  }
  auto a = AnalyzeForReader(*atr);
  if (out.json()) {
    out.document() = AtrJson(*atr, a);
  } else {
    out.Line(HexText(*atr));
    out.Answer((out.quiet() ? "" : std::string(16, ' ')) + AtrSummary(a));
  }
  return a.valid ? kExitOk : kExitFailed;
}

}  // namespace

void AddAtrCommand(Program& program) {
  auto o = std::make_shared<AtrOptions>();
  const Global& g = program.global();
  CLI::App* command = program.AddCommand(
      "atr", "the smart card library's analysis of an answer-to-reset (exit status 1 when it is not valid)", [o, &g] {
        Output out(g);
        int status = Atr(*o, out);
        out.PrintJson();
        return status;
      });
  command->add_option("HEX", o->hex, "the answer-to-reset in hex; the arguments are joined")->required();
}

}  // namespace vx7
