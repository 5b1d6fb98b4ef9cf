// vx7 apdu: commands to the card in the user slot or the SAM, from the command
// line, a script file or standard input.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/atr_text.h"
#include "tools/commands.h"

namespace vx7 {

namespace {

// slot chooses between the user slot and the SAM; card chooses the simulated card inserted into
// the user slot. failOnError makes error status words stop the run.
struct ApduOptions {
  SystemOptions system;
  std::string slot = "card";
  std::string protocol;  // t0, t1, or empty: the first one the answer-to-reset offers
  std::string card = "t1";
  std::vector<std::string> hex;
  std::string file;
  bool failOnError = false;
};

struct Command {
  // Says where a command came from, so every error can point to its argument or its script line.
  std::string where;  // "argument 2", "script.apdu line 4"
  Bytes apdu;
};

// The commands to send, checked for their form before anything is booted.
bool CollectCommands(const ApduOptions& o, std::vector<Command>* commands) {
  // Hex arguments come first, in order, followed by the lines of the script; arguments are
  // numbered from 1.
  for (size_t i = 0; i < o.hex.size(); ++i) {
    auto apdu = ParseHex(o.hex[i]);
    if (!apdu) {
      Error("malformed hex in argument " + std::to_string(i + 1) + ": '" + o.hex[i] + "'");
      return false;
    }
    commands->push_back({"argument " + std::to_string(i + 1), std::move(*apdu)});
  }
  std::string file = o.file;
  // With no file and no hex arguments, a script is read from standard input, but only when
  // standard input is not a terminal.
  if (file.empty() && o.hex.empty() && !isatty(STDIN_FILENO)) file = "-";
  if (!file.empty()) {
    std::ifstream stream;
    // The name "-" means standard input, so the file stream stays unopened and std::cin is read
    // instead.
    if (file != "-") {
      stream.open(file);
      if (!stream) {
        Error("cannot read " + file);
        return false;
      }
    }
    std::vector<ScriptLine> lines;
    std::string error;
    const std::string name = file == "-" ? "standard input" : file;
    if (!ReadApduScript(file == "-" ? std::cin : stream, &lines, &error)) {
      Error(name + " " + error);
      return false;
    }
    for (auto& l : lines) commands->push_back({name + " line " + std::to_string(l.line), std::move(l.apdu)});
  }
  // Every failure returns false before anything is booted; Apdu turns that into kExitUsage.
  if (commands->empty()) {
    Error("no APDU given (hex arguments, --file FILE, or a script on standard input)");
    return false;
  }
  // Every APDU's form is checked before the first one is sent, so a malformed line stops the whole
  // run.
  for (const Command& c : *commands) {
    ApduForm form = CheckApdu(c.apdu);
    if (!form.valid) {
      Error(c.where + ": " + HexText(c.apdu) + " is not a command APDU: " + form.error);
      return false;
    }
  }
  return true;
}

int Apdu(const ApduOptions& o, Output& out) {
  std::vector<Command> commands;
  if (!CollectCommands(o, &commands)) return kExitUsage;
  const bool sam = o.slot == "sam";
  Machine m(o.system, out);
  // A card is inserted, into slot 0, only when the user slot is chosen and a reader exists; a SAM
  // run inserts nothing.
  if (!sam && m.reader()) {
    std::shared_ptr<sim::ProcessorCard> card = o.card == "t0"     ? sim::MakeT0Card(o.system.seed)
                                               : o.card == "dual" ? sim::MakeDualCard(o.system.seed)
                                                                  : sim::MakeT1Card(o.system.seed);
    m.reader()->InsertCard(card, 0);
  }
  auto& doc = out.document();
  doc["slot"] = sam ? "sam" : "card";
  // The slot is recorded in the document before booting, so the output names the slot even when
  // booting fails.
  if (!m.Boot()) return kExitFailed;

  Bytes atr;
  // A cold reset powers the chosen slot and returns the answer-to-reset in atr.
  NTSTATUS s = m.Control("IOCTL_SMARTCARD_POWER cold reset", rig::ioctl::Power(SCARD_COLD_RESET), &atr, sam);
  if (s != STATUS_SUCCESS) {
    Error("cold reset of the " + std::string(sam ? "SAM" : "card") + ": " + vk::StatusText(s));
    return kExitFailed;
  }
  auto analysis = AnalyzeForReader(atr);
  doc["atr"] = HexText(atr);
  out.Line(std::string(16, ' ') + AtrSummary(analysis));
  // An explicit --protocol wins. Otherwise T=1 is chosen only when the library accepts the
  // answer-to-reset and its first protocol is 1, so a refused answer-to-reset falls back to T=0.
  ULONG protocol = o.protocol == "t0"                              ? SCARD_PROTOCOL_T0
                   : o.protocol == "t1"                            ? SCARD_PROTOCOL_T1
                   : analysis.valid && analysis.firstProtocol == 1 ? SCARD_PROTOCOL_T1
                                                                   : SCARD_PROTOCOL_T0;
  const char* protocolName = protocol == SCARD_PROTOCOL_T1 ? "T=1" : "T=0";
  doc["protocol"] = protocolName;
  s = m.Control(std::string("IOCTL_SMARTCARD_SET_PROTOCOL ") + protocolName, rig::ioctl::SetProtocol(protocol), nullptr,
                sam);
  if (s != STATUS_SUCCESS) {
    Error(std::string("protocol ") + protocolName + ": " + vk::StatusText(s));
    return kExitFailed;
  }

  doc["responses"] = nlohmann::ordered_json::array();
  int status = kExitOk;
  for (const Command& c : commands) {
    Bytes reply;
    // The reply starts with 8 bytes that the code skips, followed by the response, which ends in
    // the two status-word bytes. The buffer therefore holds 65536 data bytes, the largest extended
    // Ne, plus those 10 bytes.
    s = m.Control("IOCTL_SMARTCARD_TRANSMIT " + HexText(c.apdu), rig::ioctl::Transmit(protocol, c.apdu, 65536 + 10),
                  &reply, sam);
    nlohmann::ordered_json entry = {{"command", HexText(c.apdu)}, {"status", vk::StatusText(s)}};
    // A reply shorter than 10 bytes has no room for a status word. The first such reply, or the
    // first transmit failure, stops the run with kExitFailed, and only its command and status
    // reach the document.
    if (s != STATUS_SUCCESS || reply.size() < 10) {
      if (out.json()) doc["responses"].push_back(std::move(entry));
      Error(c.where + " (" + HexText(c.apdu) +
            "): " + (s != STATUS_SUCCESS ? vk::StatusText(s) : "a response without a status word"));
      status = kExitFailed;
      break;
    }
    // Skips the 8 leading bytes of the reply; the data is the response without its last two bytes,
    // SW1 and SW2.
    const Bytes response(reply.begin() + 8, reply.end());
    const Bytes data(response.begin(), response.end() - 2);
    const std::uint8_t sw1 = response[response.size() - 2], sw2 = response.back();
    const StatusWord sw = DescribeStatusWord(sw1, sw2);
    char swText[8];
    std::snprintf(swText, sizeof swText, "%02X%02X", sw1, sw2);
    entry["response"] = HexText(response);
    entry["data"] = HexText(data);
    entry["sw"] = swText;
    entry["kind"] = KindName(sw.kind);
    entry["meaning"] = sw.meaning;
    // Kept only for the JSON document: a script of a million APDUs keeps
    // nothing of the ones already answered.
    if (out.json()) doc["responses"].push_back(std::move(entry));
    // Quiet mode prints only the response hex, status word included; otherwise the data is printed
    // with the status word's kind and meaning.
    if (out.quiet()) out.Answer(HexText(response));
    else
      out.Line("response " + (data.empty() ? std::string("(no data)") : HexText(data)) + "  SW " + swText + " " +
               KindName(sw.kind) + ": " + sw.meaning);
    // Only error status words stop the run; warnings and proprietary words are reported and the
    // run goes on.
    if (o.failOnError && sw.kind == StatusWord::Kind::kError) {
      Error(c.where + " (" + HexText(c.apdu) + "): SW " + swText + " " + sw.meaning);
      status = kExitStatusWord;
      break;
    }
  }
  // ok is true only when every command was answered and none stopped the run.
  doc["ok"] = status == kExitOk;
  return status;
}

}  // namespace

void AddApduCommand(Program& program) {
  // The options live in a shared_ptr captured by the callback, because the options registered
  // below write into its fields when the command line is parsed.
  auto o = std::make_shared<ApduOptions>();
  const Global& g = program.global();
  CLI::App* command = program.AddCommand(
      "apdu", "send command APDUs to the card or the SAM; each response with its status word's meaning", [o, &g] {
        Output out(g);
        return out.Finish(Apdu(*o, out));
      });
  command->footer(
      "One APDU per argument (quote it to keep spaces: \"00 84 00 00 08\"), or one per line from --file\n"
      "or standard input (# starts a comment). Each APDU's form (ISO/IEC 7816-4 cases 1 to 4, short or\n"
      "extended) is checked before anything is sent; a malformed one is a usage error (exit status 2).\n"
      "With -q each response is printed alone as hex, status word included.");
  command->add_option("HEX", o->hex, "command APDUs in hex");
  command->add_option("-f,--file", o->file, "a script of APDUs, one per line; - for standard input");
  command->add_option("--slot", o->slot, "card (the user slot, default) or sam")->check(CLI::IsMember({"card", "sam"}));
  command->add_option("--protocol", o->protocol, "t0 or t1 (default: the first the answer-to-reset offers)")
      ->check(CLI::IsMember({"t0", "t1"}));
  command->add_option("--card", o->card, "simulated card in the user slot: t0, t1 (default) or dual")
      ->check(CLI::IsMember({"t0", "t1", "dual"}));
  command->add_flag("--fail-on-error", o->failOnError,
                    "stop at the first error status word (64XX to 6FXX) and exit with status 3");
  Program::AddSystemOptions(command, o->system, true);
}

}  // namespace vx7
