// vx7 info: who the reader is and what it holds: identification and
// firmware, vendor attributes, the line rate, each slot's state and each
// card's answer-to-reset with its analysis.
#include "tools/atr_text.h"
#include "tools/commands.h"

namespace vx7 {

namespace {

// Options of one info run: the system options plus the simulated card's kind; the command line
// limits it to t0, t1, dual or none, and any other value still gets a T=1 card.
struct InfoOptions {
  SystemOptions system;
  std::string card = "t1";  // simulated card in the user slot, or none
};

// Maps the slot state to a name by its value, 0 to 6; anything from 7 up reads "unknown", and 4,
// for example, gives "powered".
const char* StateName(ULONG state) {
  static const char* kNames[] = {"unknown", "absent", "present", "swallowed", "powered", "negotiable", "specific"};
  return state < 7 ? kNames[state] : "unknown";
}

// Zero bytes are dropped entirely, so padding and terminators vanish, while other unprintable
// bytes show as '.': bytes 'A', 0x01, 0x00 give "A.".
std::string Text(const Bytes& b) {
  std::string s;
  for (auto c : b)
    if (c) s += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
  return s;
}

// Runs the whole report: a simulated card goes into the user slot before the boot, since only the
// simulator has one (reader() is null with --port). Failed identification queries are skipped
// silently; only a failed boot, slot state or cold reset fails the command.
int Info(const InfoOptions& o, Output& out) {
  Machine m(o.system, out);
  if (m.reader() && o.card != "none")
    m.reader()->InsertCard(o.card == "t0"     ? sim::MakeT0Card(o.system.seed)
                           : o.card == "dual" ? sim::MakeDualCard(o.system.seed)
                                              : sim::MakeT1Card(o.system.seed),
                           0);
  if (!m.Boot()) return kExitFailed;
  auto& doc = out.document();
  // Each item goes both into the JSON document and into an answer line, which Answer prints only
  // outside JSON mode.
  auto report = [&](const std::string& key, const nlohmann::ordered_json& value, const std::string& text) {
    doc[key] = value;
    out.Answer(key + ": " + text);
  };

  Bytes id;
  if (m.Query(rig::ioctl::GetReaderType(16), &id) == STATUS_SUCCESS) {
    const std::string text = Text(id);
    report("reader", text, text);
    // The firmware is taken as the last four characters of the identification text: a 20-character
    // text gives characters 16 to 19.
    if (text.size() >= 4) report("firmware", text.substr(text.size() - 4), text.substr(text.size() - 4));
  }
  Bytes value;
  if (m.Query(rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_NAME, 64), &value) == STATUS_SUCCESS)
    report("vendor", Text(value), Text(value));
  if (m.Query(rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_IFD_TYPE, 64), &value) == STATUS_SUCCESS)
    report("ifd_type", Text(value), Text(value));
  if (m.Query(rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_IFD_VERSION, 4), &value) == STATUS_SUCCESS) {
    // The version is packed as major in the top byte, minor in the next, build in the low 16 bits:
    // 0x01020003 reads "1.2.3". A reply that does not read as a ULONG gives "0.0.0".
    ULONG v = rig::UlongOf(value).value_or(0);
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu", (unsigned long)(v >> 24), (unsigned long)(v >> 16 & 0xFF),
                  (unsigned long)(v & 0xFFFF));
    report("ifd_version", text, text);
  }
  report("line_rate", m.port().PortRate(), std::to_string(m.port().PortRate()) + " bit/s");

  bool ok = true;
  // The card slot first, then the SAM slot; each failure is recorded and the loop goes on to the
  // other slot.
  for (bool sam : {false, true}) {
    const std::string slot = sam ? "sam" : "card";
    nlohmann::ordered_json j;
    Bytes state;
    NTSTATUS s = m.Query(rig::ioctl::GetState(), &state, sam);
    if (s != STATUS_SUCCESS) {
      j["status"] = vk::StatusText(s);
      doc[slot] = j;
      out.Answer(slot + ": " + vk::StatusText(s));
      ok = false;
      continue;
    }
    ULONG st = rig::UlongOf(state).value_or(0);
    j["state"] = StateName(st);
    std::string line = slot + ": " + StateName(st);
    // Any state beyond absent triggers a cold reset, which also powers the card; its ATR is
    // analysed for the JSON document and again for the summary line.
    if (st > SCARD_ABSENT) {
      Bytes atr;
      s = m.Query(rig::ioctl::Power(SCARD_COLD_RESET), &atr, sam);
      if (s == STATUS_SUCCESS) {
        j["atr"] = AtrJson(atr, AnalyzeForReader(atr));
        line += ", ATR " + HexText(atr) + "\n  " + AtrSummary(AnalyzeForReader(atr));
      } else {
        j["reset"] = vk::StatusText(s);
        line += ", cold reset: " + vk::StatusText(s);
        ok = false;
      }
    }
    doc[slot] = j;
    out.Answer(line);
  }
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

void AddInfoCommand(Program& program) {
  // Shared so that the options outlive this function: the command's callback reads the values the
  // parser fills in later.
  auto o = std::make_shared<InfoOptions>();
  const Global& g = program.global();
  CLI::App* command = program.AddCommand(
      "info", "the reader's identification and firmware, line rate, slot states and each card's answer-to-reset",
      [o, &g] {
        // A copy, so that the shared global options stay as the user gave them.
        Global quiet = g;
        quiet.quiet = !g.json;  // the report is the answer; the boot steps only with --json
        Output out(quiet);
        return out.Finish(Info(*o, out));
      });
  command->add_option("--card", o->card, "simulated card in the user slot: t0, t1 (default), dual or none")
      ->check(CLI::IsMember({"t0", "t1", "dual", "none"}));
  Program::AddSystemOptions(command, o->system, true);
}

}  // namespace vx7
