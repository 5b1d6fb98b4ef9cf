// vx7-readersim: the simulated reader in real time, on a pseudo-terminal or
// as a network serial port (RFC 2217) on the loopback address.
//
//   vx7-readersim --pty [options]
//   vx7-readersim --rfc2217 PORT [options]
//
// Prints "pty: PATH" or "rfc2217: rfc2217://127.0.0.1:PORT" as its first
// line and serves the line until SIGTERM or SIGINT. See docs/simulator.md
// for the options.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com_port_server.h"
#include "pty_line.h"
#include "sim/reader.h"
#include "tools/cli/options.h"
#include "vicc_bridge.h"

namespace {

// How far the simulator's clock may lead the wall clock on the network
// serial port: a short reply with the reader's and the card's delays.
constexpr vk::Nanos kLookAhead = 50 * vk::kMillisecond;

// Self-pipe: the signal handler writes one byte to the write end, and the main loop polls the read
// end, so SIGTERM or SIGINT wakes the ppoll and ends the loop at its next check rather than inside
// the handler.
int gSignalPipe[2] = {-1, -1};

// Only write, which is async-signal-safe, runs here. The byte's value does not matter, since the
// loop stops once the read end is readable and never reads it out.
void OnSignal(int) {
  char c = 1;
  ssize_t ignored = write(gSignalPipe[1], &c, 1);
  (void)ignored;
}

// What --help adds after the options: the fault syntax and the kinds as the
// simulator's table names them, with the older spellings it still takes.
std::string FaultHelp() {
  // Built at run time, so the KIND list always matches the simulator's own fault table.
  std::string text =
      "FAULT = KIND[,time=MS][,count=N][,delta=N][,letter=HEX][,slot=N][,cuts=A/B/...]; --fault-rate adds\n"
      ",p=PROBABILITY (one rate per KIND, drawn in the order of KIND below).\n";
  // Appends the names after the label, four to a line, with continuation lines indented by eight
  // spaces: for six names a to f it gives "KIND =  a b c d", then a newline, then "        e f".
  auto list = [&text](const char* label, const std::vector<const char*>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
      text += std::string(i == 0 ? label : i % 4 ? " " : "\n        ") + names[i];
    text += "\n";
  };
  std::vector<const char*> names, aliases;
  for (const sim::FaultKindName& k : sim::kFaultKinds) {
    names.push_back(k.name);
    // A kind whose alias is empty has no older spelling and is left out of the "also" list.
    if (*k.alias) aliases.push_back(k.alias);
  }
  list("KIND =  ", names);
  list("also:   ", aliases);
  text +=
      "Prints \"pty: PATH\" or \"rfc2217: rfc2217://127.0.0.1:PORT\" first and serves the line until SIGTERM\n"
      "or SIGINT. Exit status: 0 stopped, 1 the line could not be opened, 2 usage error.";
  return text;
}

// Splits the text on every comma, looks up the first part as a kind and applies each later
// key=value to *fault. The time is in milliseconds and may be fractional, so "time=1.5" becomes
// 1500000 ns. The p key is accepted only when probability is non-null, so --fault rejects it while
// --fault-rate needs it.
bool ParseFault(const std::string& text, sim::Fault* fault, double* probability) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // A first part that FaultKindNamed does not recognise rejects the whole value.
  std::optional<sim::FaultKind> kind = sim::FaultKindNamed(parts[0]);
  if (!kind) return false;
  fault->kind = *kind;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos) return false;
    std::string key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
    char* end = nullptr;
    // letter is read as hex, the others as decimal. Each of these conversions sets end, which the
    // check below relies on.
    if (key == "time") fault->time = static_cast<vk::Nanos>(std::strtod(value.c_str(), &end) * 1e6);
    else if (key == "count") fault->count = std::strtoul(value.c_str(), &end, 10);
    else if (key == "delta") fault->delta = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    else if (key == "letter") fault->letter = static_cast<int>(std::strtol(value.c_str(), &end, 16));
    else if (key == "slot") fault->slot = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    else if (key == "p" && probability) *probability = std::strtod(value.c_str(), &end);
    else if (key == "cuts") {
      // The value is split on '/' and each number is appended to fault->cuts, so "cuts=3/7" adds 3
      // and then 7. The continue skips the trailing-text check below, which these numbers do not
      // go through.
      std::size_t f = 0;
      while (f <= value.size()) {
        std::size_t slash = value.find('/', f);
        fault->cuts.push_back(std::strtoul(value.substr(f, slash - f).c_str(), nullptr, 10));
        if (slash == std::string::npos) break;
        f = slash + 1;
      }
      continue;
    } else return false;
    // Rejects a value with characters after its number, such as "time=5ms".
    if (!end || *end) return false;
  }
  return true;
}

}  // namespace

// Parses the options, builds the cards and the reader's configuration, and opens the chosen line.
// It then runs one poll loop that alternates between running due simulator events and waiting on
// the line, the signal pipe, standard input and the vicc bridge. Returns 0 on a signal, 1 when a
// line, socket or poll fails, and 2 on a usage error.
int main(int argc, char** argv) {
  bool pty = false, trace = false, commands = false;
  std::string modemLines, link;
  // -1 means --rfc2217 was not given; 0 is a valid value that asks for any free port.
  int rfc2217 = -1;
  int viccPort = 0;
  std::string userAtrText, ptsText = "accept", procedureText = "all";
  sim::ReaderConfig config;
  std::string user = "t1", samKind = "t0";
  sim::Bytes userAtr;
  sim::PtsMode pts = sim::PtsMode::kAccept;
  sim::T0Procedure procedure = sim::T0Procedure::kAllAtOnce;
  unsigned nullBytes = 0;
  // A negative value keeps the card's own processing time; the option accepts only non-negative
  // numbers.
  double cardTimeMs = -1;
  std::uint64_t seed = 1;
  std::vector<sim::Fault> oneShot;
  // A negative time means nothing is scheduled; the options accept only non-negative seconds.
  double insertAt = -1, removeAt = -1, unplugAt = -1, replugAt = -1;

  std::vector<std::string> oneShotText, rateText;
  // The firmware default is taken from the reader configuration, so --firmware only overrides it.
  std::string firmware = config.firmware, id;
  CLI::App app(
      "vx7-readersim: the simulated VX710RD reader and its cards in real time, on a pseudo-terminal or\n"
      "as a network serial port (RFC 2217) on the loopback address");
  app.set_version_flag("--version", std::string("vx7-readersim ") + VX7_VERSION);
  app.footer(FaultHelp());
  CLI::Option* ptyOption = app.add_flag("--pty", pty, "serve a pseudo-terminal (no modem lines)");
  CLI::Option* tcpOption =
      vx7cli::AddUnsigned(&app, "--rfc2217", rfc2217, 65535, "serve RFC 2217 on 127.0.0.1:PORT (0: any free port)")
          ->type_name("PORT");
  // --pty and --rfc2217 cannot be combined; the check that one of them is given comes after
  // parsing.
  ptyOption->excludes(tcpOption);
  app.add_flag("--commands", commands,
               "read commands from standard input, one a line: insert, remove, unplug, replug (and with --pty:\n"
               "vanish, return)");
  app.add_option("--modem-lines", modemLines,
                 "with --pty: CTS, DSR and the host's DTR and RTS through DIR, for a host that runs with\n"
                 "libvx7-modemlines.so and VX7_MODEM_LINES=DIR")
      ->type_name("DIR");
  app.add_option("--link", link,
                 "with --pty: PATH is a symbolic link to the pseudo-terminal, kept when it vanishes and\n"
                 "returns as another one")
      ->type_name("PATH");
  app.add_option("--firmware", firmware, "firmware digits (default 0011)")->check([](const std::string& text) {
    // Accepts one to eight decimal digits. CLI11 treats an empty returned string as success and
    // any other string as the error message.
    bool ok = !text.empty() && text.size() <= 8 && text.find_first_not_of("0123456789") == std::string::npos;
    return ok ? std::string() : "digits, such as 0011: " + text;
  });
  app.add_option("--id", id, "16 identification bytes in hex")->check([](const std::string& text) {
    sim::Bytes bytes;
    return sim::ParseHex(text, &bytes) && bytes.size() == 16 ? std::string() : "16 bytes in hex: " + text;
  });
  app.add_option("--user", user, "the user card (default t1)")
      ->check(CLI::IsMember({"t0", "t1", "dual", "memory", "memory-pin", "mute", "vicc", "none"}));
  vx7cli::AddUnsigned(&app, "--vicc-port", viccPort, 65535,
                      "with --user vicc: where vicc connects on 127.0.0.1 (0: any free port)");
  app.add_option("--user-atr", userAtrText, "answer-to-reset of the user card (processor cards), in hex")
      ->check([](const std::string& text) {
        sim::Bytes bytes;
        return sim::ParseHex(text, &bytes) && !bytes.empty() ? std::string() : "hex bytes: " + text;
      });
  app.add_option("--sam", samKind, "the SAM (default t0)")->check(CLI::IsMember({"t0", "t1", "none"}));
  app.add_option("--pts", ptsText, "how the user card answers a PTS (older spellings: badcheck, wrongecho)")
      ->check(CLI::IsMember({"accept", "silent", "bad-check", "wrong-echo", "badcheck", "wrongecho"}));
  app.add_option("--t0-procedure", procedureText, "how the user card sends T=0 procedure bytes")
      ->check(CLI::IsMember({"all", "byte", "mixed"}));
  vx7cli::AddUnsigned(&app, "--null-bytes", nullBytes, 255, "60 (NULL) bytes before each T=0 procedure byte");
  app.add_option("--card-time", cardTimeMs, "user card's time per command in ms (T=1: above BWT asks WTX)")
      ->check(CLI::NonNegativeNumber);
  vx7cli::AddUnsigned(&app, "--seed", seed, UINT64_MAX, "seed of the fault generator and the cards (default 1)");
  app.add_option("--fault", oneShotText, "one-shot fault for the next matching reply (repeatable)")
      ->type_name("FAULT")
      ->allow_extra_args(false);
  app.add_option("--fault-rate", rateText, "fault at a rate: FAULT,p=PROBABILITY (repeatable)")
      ->type_name("FAULT")
      ->allow_extra_args(false);
  app.add_option("--insert-at", insertAt, "insert the user card at S seconds")->check(CLI::NonNegativeNumber);
  app.add_option("--remove-at", removeAt, "remove the user card at S seconds")->check(CLI::NonNegativeNumber);
  app.add_option("--unplug-at", unplugAt, "unplug the reader at S seconds")->check(CLI::NonNegativeNumber);
  app.add_option("--replug-at", replugAt, "plug the reader back at S seconds")->check(CLI::NonNegativeNumber);
  app.add_flag("--trace", trace, "decoded trace of the line on standard error");
  // Each usage error prints the reason and a hint, then exits with status 2, as the help footer
  // states.
  auto usage = [](const std::string& text) {
    std::fprintf(stderr, "vx7-readersim: %s\nRun 'vx7-readersim --help' for usage.\n", text.c_str());
    return 2;
  };
  // Help and version requests arrive as exceptions and exit through CLI11 with its own status. Any
  // other parse error is a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  if (!pty && rfc2217 < 0) return usage("--pty or --rfc2217 PORT");
  // Both options configure only the pseudo-terminal, so they are refused with --rfc2217.
  if (!pty && (!modemLines.empty() || !link.empty())) return usage("--modem-lines and --link go with --pty");
  config.firmware = firmware;
  // The return values are ignored here because the option checks already accepted the same text.
  if (!id.empty()) sim::ParseHex(id, &config.identification);
  if (!userAtrText.empty()) sim::ParseHex(userAtrText, &userAtr);
  // Each older spelling maps to the same mode as its hyphenated form; any other value keeps
  // kAccept.
  if (ptsText == "silent") pts = sim::PtsMode::kSilent;
  else if (ptsText == "bad-check" || ptsText == "badcheck") pts = sim::PtsMode::kBadCheck;
  else if (ptsText == "wrong-echo" || ptsText == "wrongecho") pts = sim::PtsMode::kWrongEcho;
  if (procedureText == "byte") procedure = sim::T0Procedure::kByteByByte;
  else if (procedureText == "mixed") procedure = sim::T0Procedure::kMixed;
  for (const std::string& text : oneShotText) {
    sim::Fault f;
    // Passing a null probability makes ParseFault reject "p=", so a one-shot fault cannot carry a
    // rate.
    if (!ParseFault(text, &f, nullptr)) return usage("bad value for --fault: " + text);
    oneShot.push_back(f);
  }
  for (const std::string& text : rateText) {
    sim::Fault f;
    // Starting at -1 makes a missing p fail the range check, so every --fault-rate needs a value
    // from 0 to 1 inclusive.
    double p = -1;
    if (!ParseFault(text, &f, &p) || p < 0 || p > 1) return usage("bad value for --fault-rate: " + text);
    config.faults.Set(f, p);
  }

  // Returns null for any kind other than t0, t1 or dual, which the caller reports as an unknown
  // card.
  auto processor = [&](const std::string& kind, std::uint64_t cardSeed) -> std::shared_ptr<sim::ProcessorCard> {
    std::shared_ptr<sim::ProcessorCard> c;
    if (kind == "t0") c = sim::MakeT0Card(cardSeed);
    else if (kind == "t1") c = sim::MakeT1Card(cardSeed);
    else if (kind == "dual") c = sim::MakeDualCard(cardSeed);
    return c;
  };
  std::shared_ptr<sim::Card> userCard;
  if (user == "memory") userCard = sim::MakeMemoryCard(false);
  else if (user == "memory-pin") userCard = sim::MakeMemoryCard(true);
  else if (user == "mute") {
    sim::ProcessorCardConfig c;
    c.mute = true;
    userCard = std::make_shared<sim::ProcessorCard>(c);
  } else if (user != "none" && user != "vicc") {  // vicc: the slot stays empty until vicc connects
    auto c = processor(user, seed);
    if (!c) {
      std::fprintf(stderr, "vx7-readersim: unknown user card %s\n", user.c_str());
      return 2;
    }
    // The factory card is replaced by a configured one only if some card option differs from its
    // default. An ATR that was not given is copied from the factory card, so only the chosen
    // settings change.
    if (!userAtr.empty() || pts != sim::PtsMode::kAccept || procedure != sim::T0Procedure::kAllAtOnce || nullBytes ||
        cardTimeMs >= 0) {
      sim::ProcessorCardConfig cfg;
      cfg.rawAtr = userAtr.empty() ? c->Atr() : userAtr;
      cfg.pts = pts;
      cfg.t0Procedure = procedure;
      cfg.t0NullBytes = nullBytes;
      if (cardTimeMs >= 0) cfg.processingTime = static_cast<vk::Nanos>(cardTimeMs * 1e6);
      cfg.seed = seed;
      c = std::make_shared<sim::ProcessorCard>(cfg);
    }
    userCard = c;
  }
  std::shared_ptr<sim::Card> sam;
  // The SAM is seeded with seed + 1, so it does not share the user card's seed.
  if (samKind == "t0") sam = sim::MakeSam(seed + 1);
  else if (samKind == "t1") sam = sim::MakeT1Card(seed + 1);
  else if (samKind != "none") {
    std::fprintf(stderr, "vx7-readersim: unknown SAM %s\n", samKind.c_str());
    return 2;
  }

  // Created before the handlers are installed, so OnSignal never writes to -1.
  if (pipe(gSignalPipe) != 0) {
    std::perror("vx7-readersim: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // sa_flags stays zero. ppoll returns EINTR on a signal in any case, and the loop treats that as
  // an ordinary wake.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a peer that has gone would otherwise kill the process with SIGPIPE; with the signal
  // ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  // Both lines are built on the shared clock, but only the one that line points to is given to the
  // reader. line starts at the pseudo-terminal and switches to the TCP server when --rfc2217 is
  // set.
  sim::RealTimeClock clock;
  sim::PtyLine ptyLine(clock);
  sim::ComPortServer tcpLine(clock);
  vk::FarEnd* line = &ptyLine;
  if (pty && !ptyLine.Open()) {
    std::fprintf(stderr, "vx7-readersim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  // modemLines and link can be non-empty here only with --pty, as checked after parsing.
  if (!modemLines.empty() && !ptyLine.EnableModemLines(modemLines)) {
    std::fprintf(stderr, "vx7-readersim: cannot publish the modem lines in %s: %s\n", modemLines.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!link.empty() && !ptyLine.SetLink(link)) {
    std::fprintf(stderr, "vx7-readersim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    return 1;
  }
  if (rfc2217 >= 0) {
    line = &tcpLine;
    if (!tcpLine.Listen(static_cast<std::uint16_t>(rfc2217))) {
      std::fprintf(stderr, "vx7-readersim: cannot listen on 127.0.0.1:%d: %s\n", rfc2217, std::strerror(errno));
      return 1;
    }
  }
  config.userCard = userCard;
  config.sam = sam;
  config.seed = seed;
  // A pseudo-terminal has no DTR: the reader acts as if it were raised and
  // settled from the start. The network serial port carries the host's DTR,
  // and so does a pseudo-terminal with modem lines.
  config.useDtr = !pty || !modemLines.empty();
  // The reader takes the line by reference, so ptyLine and tcpLine must outlive it. Both are
  // declared before it, which also means they are destroyed after it.
  sim::Reader reader(*line, config);
  // The program runs for as long as it is left: its trace is printed with
  // --trace and never kept.
  reader.GetTrace().SetKeep(false);
  if (trace) {
    reader.GetTrace().SetSink(
        [](const sim::TraceEntry& e) { std::fprintf(stderr, "%s\n", sim::Trace::Format(e).c_str()); });
  }
  for (const sim::Fault& f : oneShot) reader.QueueFault(f);
  // Converts seconds to nanoseconds on the simulator's clock: 2.5 s becomes 2500000000.
  auto seconds = [](double s) { return static_cast<vk::Nanos>(s * 1e9); };
  if (removeAt >= 0) reader.RemoveCard(0, seconds(removeAt));
  // When there is no user card (none or vicc), the inserted card is a T=1 card made with the same
  // seed.
  if (insertAt >= 0) reader.InsertCard(userCard ? userCard : sim::MakeT1Card(seed), 0, seconds(insertAt));
  if (unplugAt >= 0) reader.Unplug(seconds(unplugAt));
  if (replugAt >= 0) reader.Replug(seconds(replugAt));
  std::unique_ptr<sim::ViccBridge> vicc;
  if (user == "vicc") {
    vicc = std::make_unique<sim::ViccBridge>(reader, clock);
    if (!vicc->Listen(static_cast<std::uint16_t>(viccPort))) {
      std::fprintf(stderr, "vx7-readersim: cannot listen on 127.0.0.1:%d: %s\n", viccPort, std::strerror(errno));
      return 1;
    }
  }

  // Everything the simulator sends goes through one door that holds it
  // until its time (the network serial port's, or the pseudo-terminal's
  // groups): a reply is worked out and paced at once, and the simulator
  // wakes to send it rather than also for the reader's delay, the card's
  // characters and each of the host's characters. Input from the host then
  // counts from the simulator's clock, at most the horizon late. The vicc
  // bridge keeps every event at its time (the card's answer comes from
  // another process, in real time).
  if (!vicc) clock.SetLookAhead(kLookAhead);
  // The loop's timed waits end when asked, not up to the default 50 us
  // later: a reply leaves at its time on the line.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  if (pty) std::printf("pty: %s\n", ptyLine.Path().c_str());
  else std::printf("rfc2217: rfc2217://127.0.0.1:%u\n", tcpLine.Port());
  if (vicc) std::printf("vicc: 127.0.0.1:%u\n", vicc->Port());
  // A controlling process reads this first line to find the line. Flushing makes it visible at
  // once, even when stdout is a fully buffered pipe.
  std::fflush(stdout);

  // Commands on standard input, one a line.
  std::string pendingInput;
  bool readCommands = commands;
  // Reads what standard input has and keeps any partial line in pendingInput for the next read.
  // Each complete line is run after trailing carriage returns and spaces are trimmed. "vanish" and
  // "return" are accepted only with --pty.
  auto onCommands = [&] {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      readCommands = false;  // end of input: the simulator goes on serving
      return;
    }
    pendingInput.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pendingInput.find('\n')) != std::string::npos;) {
      std::string command = pendingInput.substr(0, nl);
      pendingInput.erase(0, nl + 1);
      while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.pop_back();
      if (command == "insert") reader.InsertCard(userCard ? userCard : sim::MakeT1Card(seed), 0);
      else if (command == "remove") reader.RemoveCard(0);
      else if (command == "unplug") reader.Unplug();
      else if (command == "replug") reader.Replug();
      else if (pty && command == "vanish") ptyLine.Vanish();
      else if (pty && command == "return") {
        // The pseudo-terminal comes back under a new path, which is printed as another "pty:"
        // line.
        if (ptyLine.Return()) std::printf("pty: %s\n", ptyLine.Path().c_str());
        else std::fprintf(stderr, "vx7-readersim: the pseudo-terminal cannot come back: %s\n", std::strerror(errno));
        std::fflush(stdout);
      } else if (!command.empty()) std::fprintf(stderr, "vx7-readersim: unknown command %s\n", command.c_str());
    }
    if (pendingInput.size() > 4096) pendingInput.clear();  // no line that long is a command
  };

  // watches and fds are filled in the same order, so fds[i] belongs to watches[i].
  struct Watch {
    int fd;
    std::function<void()> onReadable;
  };
  bool stop = false;
  std::vector<Watch> watches;  // kept between rounds: no allocation a wake
  std::vector<pollfd> fds;
  // The watch list is rebuilt every round because descriptors come and go: a client connects or
  // disconnects, the pseudo-terminal vanishes or returns, standard input ends.
  for (;;) {
    watches.clear();
    watches.push_back({gSignalPipe[0], [&] { stop = true; }});
    if (pty && ptyLine.Present()) watches.push_back({ptyLine.MasterFd(), [&] { ptyLine.OnReadable(); }});
    if (ptyLine.HostLinesFd() >= 0) watches.push_back({ptyLine.HostLinesFd(), [&] { ptyLine.OnHostLinesReadable(); }});
    if (rfc2217 >= 0) {
      watches.push_back({tcpLine.ListenFd(), [&] { tcpLine.OnAcceptable(); }});
      if (tcpLine.ClientFd() >= 0) watches.push_back({tcpLine.ClientFd(), [&] { tcpLine.OnReadable(); }});
    }
    if (readCommands) watches.push_back({STDIN_FILENO, onCommands});
    if (vicc) {
      // Each vicc descriptor gets its own watch. The lambda keeps a copy of its pollfd and passes
      // it to the bridge alone, marked readable.
      for (pollfd p : vicc->PollFds()) {
        watches.push_back({p.fd, [&vicc, p]() mutable {
                             p.revents = POLLIN;
                             vicc->OnPoll(&p, 1);
                           }});
      }
    }

    // Runs every due event and returns the time of the next one, or a negative value when none is
    // pending.
    vk::Nanos next = clock.RunDue();
    // With timed data, what this wake worked out leaves now, in one piece.
    if (rfc2217 >= 0) tcpLine.Flush();
    timespec timeout{};
    if (next >= 0) {
      // The wait lasts until the next event by the wall clock and is never negative: an event 1.5
      // s away gives tv_sec 1 and tv_nsec 500000000.
      vk::Nanos wait = std::max<vk::Nanos>(0, next - clock.WallNow());
      timeout.tv_sec = static_cast<time_t>(wait / vk::kSecond);
      timeout.tv_nsec = static_cast<long>(wait % vk::kSecond);
    }
    fds.clear();
    for (const Watch& w : watches) fds.push_back({w.fd, POLLIN, 0});
    // A null timeout waits without limit when nothing is scheduled, until a descriptor or the
    // signal pipe wakes it.
    int n = ppoll(fds.data(), fds.size(), next >= 0 ? &timeout : nullptr, nullptr);
    // EINTR from a signal is not an error: n is negative, so nothing is dispatched, and the next
    // round finds the signal pipe readable.
    if (n < 0 && errno != EINTR) {
      std::perror("vx7-readersim: poll");
      return 1;
    }
    // Hang-up and error conditions are dispatched to the watch's handler, the same as readable
    // data.
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) watches[i].onReadable();
    // stop is checked after the round's dispatch, so other descriptors ready in the same round are
    // still served.
    if (stop) break;
  }
  return 0;
}
