// Faults on demand and at a seeded rate, hostile input, and the trace.

#include <functional>
#include <set>
#include <string>

#include "sim_fixture.h"
#include "support/sim_fault.h"

namespace simtest {
namespace {

using sim::Fault;
using sim::FaultKind;
using vkt::FaultOf;

// Longest pause between two received bytes, and where it fell.
std::pair<vk::Nanos, std::size_t> LongestGap(const std::vector<Received>& r) {
  // The loop starts at index 1, so each byte is compared with the one before it. With fewer than
  // two bytes it returns {0, 0}. The strict > keeps the first of equal gaps; for times 0, 5, 12,
  // 13 the gaps are 5, 7, 1, so {7, 2} comes back.
  vk::Nanos gap = 0;
  std::size_t at = 0;
  for (std::size_t i = 1; i < r.size(); ++i)
    if (r[i].time - r[i - 1].time > gap) {
      gap = r[i].time - r[i - 1].time;
      // The index is that of the byte after the pause, not before it.
      at = i;
    }
  return {gap, at};
}

// Every kind has one name of its own, in kebab-case, and any older spelling
// leads to it; no spelling of one kind is taken for another.
TEST(FaultNames, OneSpellingPerKindAndTheOlderOnesStillLeadToIt) {
  // One set holds every name and alias of all kinds, so a clash between two different kinds fails
  // as well as a repeat within one kind.
  std::set<std::string> spellings;
  for (const sim::FaultKindName& k : sim::kFaultKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(sim::FaultName(k.kind), k.name);
    std::string name = k.name;
    EXPECT_FALSE(name.empty());
    // Only lowercase letters, digits and hyphens pass; with the two checks below, a name like
    // "-nak" or "nak-" fails too.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
    EXPECT_NE(name.front(), '-');
    EXPECT_NE(name.back(), '-');
    EXPECT_EQ(sim::FaultKindNamed(k.name), k.kind);
    EXPECT_TRUE(spellings.insert(name).second) << "spelled twice";
    // Only a non-empty alias is looked up and added to the set.
    if (*k.alias) {
      EXPECT_EQ(sim::FaultKindNamed(k.alias), k.kind) << k.alias;
      EXPECT_TRUE(spellings.insert(k.alias).second) << k.alias << " spelled twice";
    }
  }
  // Lookup must match exactly: an empty string, an underscore, capitals, a trailing space or a
  // trailing comma each give nullopt rather than a near match.
  for (const char* unknown : {"", "bad_check", "Bad-Check", "bad-check ", "nak,"})
    EXPECT_EQ(sim::FaultKindNamed(unknown), std::nullopt) << '"' << unknown << '"';
}

// Every case runs in turn on one started reader, so each case depends on the one before it having
// used up its fault.
TEST_F(SimTest, EachFaultShowsOnTheLine) {
  // Each case queues its faults, sends one command, runs the clock for the wait, then checks the
  // timed bytes and their concatenation, and whether the carried-out counter rose by one.
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    Bytes command;
    vk::Nanos wait;
    bool carriedOut;
    std::function<void(const std::vector<Received>&, const Bytes&)> check;
  };
  // Both commands address slot 0 and are reused by many cases and by the check after each one.
  const Bytes status = Cmd(0x65, 0);
  const Bytes type = Cmd(0x60, 0);
  const Case cases[] = {
      {"nak",
       {FaultOf(FaultKind::kNak)},
       status,
       1 * kS,
       false,
       [](const auto&, const Bytes& all) {
         // The whole line output is this one six-byte frame, and the command is not counted as
         // carried out.
         EXPECT_EQ(all, (Bytes{0x10, 0x02, 0x15, 0x15, 0x10, 0x03}));
       }},
      {"bad check",
       {FaultOf(FaultKind::kBadCheck)},
       status,
       1 * kS,
       true,
       [](const auto&, const Bytes& all) {
         bool bad = false;
         // FirstFrame reports the broken check through the flag and returns no frame, though the
         // command itself was still carried out.
         EXPECT_FALSE(FirstFrame(all, &bad).has_value());
         EXPECT_TRUE(bad);
       }},
      {"noise",
       {FaultOf(FaultKind::kNoise).Count(12)},
       status,
       1 * kS,
       true,
       [](const auto&, const Bytes& all) {
         // None of the twelve noise bytes is a DLE, so none can open a frame, and the real DLE STX
         // lands at indexes 12 and 13.
         ASSERT_GE(all.size(), 14u);
         for (std::size_t i = 0; i < 12; ++i) EXPECT_NE(all[i], 0x10);
         EXPECT_EQ(all[12], 0x10);
         EXPECT_EQ(all[13], 0x02);
         // If no frame is found, at(0) on the empty fallback throws, and the test fails rather
         // than reading past the end.
         EXPECT_EQ(FirstFrame(all).value_or(Bytes{}).at(0), 0x61);
       }},
      {"split at random, 2.5 s apart",
       {FaultOf(FaultKind::kSplit).Time(2500 * kMs)},
       type,
       30 * kS,
       true,
       [](const std::vector<Received>& r, const Bytes& all) {
         // Splitting changes only the timing; the 20-byte payload arrives whole.
         EXPECT_EQ(FirstFrame(all).value_or(Bytes{}).size(), 20u);
         ASSERT_GE(r.size(), 2u);
         EXPECT_GE(r[1].time - r[0].time, 2500 * kMs);  // between DLE and STX
         EXPECT_GE(LongestGap(r).first, 2500 * kMs);
       }},
      {"split in 3-byte chunks",
       {FaultOf(FaultKind::kSplit).Time(100 * kMs).Count(3)},
       type,
       10 * kS,
       true,
       [](const std::vector<Received>& r, const Bytes& all) {
         EXPECT_TRUE(FirstFrame(all).has_value());
         // With Count(3) the pause comes before every third byte, at indexes 3, 6, 9 and so on.
         for (std::size_t i = 3; i < r.size(); i += 3) EXPECT_GE(r[i].time - r[i - 1].time, 100 * kMs);
       }},
      {"delay past 60 s",
       {FaultOf(FaultKind::kDelay).Time(61 * kS)},
       status,
       70 * kS,
       true,
       [](const std::vector<Received>& r, const Bytes& all) { EXPECT_TRUE(FirstFrame(all).has_value()); }},
      {"delay past 300 s",
       {FaultOf(FaultKind::kDelay).Time(301 * kS)},
       status,
       310 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) { EXPECT_TRUE(FirstFrame(all).has_value()); }},
      {"silence",
       {FaultOf(FaultKind::kSilence)},
       status,
       400 * kS,
       false,
       [](const std::vector<Received>& r, const Bytes&) { EXPECT_TRUE(r.empty()); }},
      {"endless",
       {FaultOf(FaultKind::kEndless).Count(3000)},
       status,
       10 * kS,
       true,
       [](const std::vector<Received>& r, const Bytes& all) {
         // 3002 is the two-byte start plus the 3000 endless bytes. None of the bytes after the
         // start is a DLE, so no frame end ever comes.
         ASSERT_EQ(all.size(), 3002u);
         EXPECT_EQ(all[0], 0x10);
         for (std::size_t i = 2; i < all.size(); ++i) ASSERT_NE(all[i], 0x10);
         EXPECT_LT(LongestGap(r).first, 2 * kMs);  // no pause for a 2 s time-out to end
       }},
      {"oversize",
       {FaultOf(FaultKind::kOversize).Count(1100)},
       status,
       10 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) {
         // The payload is 1100 bytes; DataOf strips the four header bytes, which leaves 1096.
         EXPECT_GT(all.size(), 1048u);
         Bytes p = FirstFrame(all).value_or(Bytes{});
         ASSERT_EQ(p.size(), 1100u);
         EXPECT_EQ(DataOf(p).size(), 1096u);
       }},
      {"wrong length",
       {FaultOf(FaultKind::kWrongLength).Delta(5)},
       type,
       1 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) {
         Bytes p = FirstFrame(all).value_or(Bytes{});
         ASSERT_EQ(p.size(), 20u);
         // Byte 3 is the length field. The real data is 16 bytes (20 minus 4 header bytes), so
         // Delta(5) shows as 21 while the frame stays 20 bytes.
         EXPECT_EQ(p[3], 16 + 5);
       }},
      {"short reply: the length and the check agree with what is sent",
       {FaultOf(FaultKind::kShortReply)},
       type,
       1 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) {
         bool bad = false;
         Bytes p = FirstFrame(all, &bad).value_or(Bytes{});
         // One data byte is dropped, and both the length field and the check are made for the
         // shorter reply, so no bad check is flagged.
         EXPECT_FALSE(bad);
         ASSERT_EQ(p.size(), 19u);
         EXPECT_EQ(p[3], 15);
       }},
      {"head lost, through the DLE STX",
       {FaultOf(FaultKind::kLoseHead)},
       status,
       1 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) {
         // ACK slot 0 status: 61 00 00 02 .. .. check DLE ETX, without DLE STX.
         ASSERT_GE(all.size(), 3u);
         // Without the leading DLE STX the first byte is the payload's letter. The frame end is
         // still sent, but FirstFrame finds no start.
         EXPECT_EQ(all[0], 0x61);
         EXPECT_EQ(Bytes(all.end() - 2, all.end()), (Bytes{0x10, 0x03}));
         EXPECT_FALSE(FirstFrame(all).has_value());
       }},
      {"head lost with noise ahead: the noise goes first",
       {FaultOf(FaultKind::kNoise).Count(4), FaultOf(FaultKind::kLoseHead).Count(5)},
       status,
       1 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) {
         ASSERT_GE(all.size(), 3u);
         // The noise is sent ahead of the cut, so the cut bites into the frame and not into the
         // noise.
         EXPECT_NE(all[0], 0x10);  // the frame's STX, then the payload: no DLE STX left
         EXPECT_FALSE(FirstFrame(all).has_value());
         EXPECT_EQ(Bytes(all.end() - 2, all.end()), (Bytes{0x10, 0x03}));
       }},
      {"odd reply: ACK for a command answered with data",
       {FaultOf(FaultKind::kOddReply).Count(1)},
       status,
       1 * kS,
       false,
       [](const auto&, const Bytes& all) {
         // Each odd reply is well framed but does not fit its command, and the command is not
         // counted as carried out.
         EXPECT_EQ(FirstFrame(all), (Bytes{0x62, 0x00, 0x00, 0x00}));
       }},
      {"odd reply: the status letter for a power-down, whose reply is ACK",
       {FaultOf(FaultKind::kOddReply).Count(1)},
       Cmd(0x63, 1),
       1 * kS,
       false,
       [](const auto&, const Bytes& all) {
         EXPECT_EQ(FirstFrame(all), (Bytes{0x61, 0x01, 0x00, 0x00}));
       }},
      {"odd reply: a data reply with no data",
       {FaultOf(FaultKind::kOddReply).Count(2)},
       type,
       1 * kS,
       false,
       [](const auto&, const Bytes& all) {
         EXPECT_EQ(FirstFrame(all), (Bytes{0x64, 0x00, 0x00, 0x00}));
       }},
      {"odd reply: a data reply cut off after its slot byte",
       {FaultOf(FaultKind::kOddReply).Count(3)},
       Cmd(0x62, 1),
       1 * kS,
       false,
       [](const auto&, const Bytes& all) {
         EXPECT_EQ(FirstFrame(all), (Bytes{0x64, 0x01}));
       }},
      {"restart: a broken-off start, then the whole reply",
       {FaultOf(FaultKind::kRestart).Count(5)},
       status,
       1 * kS,
       true,
       [](const auto&, const Bytes& all) {
         ASSERT_GE(all.size(), 7u);
         // The five bytes after DLE STX come from Count(5). Because this start is never ended, the
         // whole stream does not parse, but from byte 7 onward the full reply does.
         EXPECT_EQ(Bytes(all.begin(), all.begin() + 7), (Bytes{0x10, 0x02, 0x41, 0x42, 0x43, 0x44, 0x45}));
         EXPECT_FALSE(FirstFrame(all).has_value());
         EXPECT_EQ(FirstFrame(Bytes(all.begin() + 7, all.end())).value_or(Bytes{0}).at(0), 0x61);
       }},
      {"stray DLEs: two, each before a plain byte; without them the frame is whole",
       {FaultOf(FaultKind::kStrayDle)},
       type,
       1 * kS,
       true,
       [](const auto&, const Bytes& all) {
         EXPECT_FALSE(FirstFrame(all).has_value());
         Bytes mended;
         int lone = 0;
         for (std::size_t i = 0; i < all.size(); ++i) {
           // A DLE before DLE, STX or ETX is kept as a pair. A DLE before any other byte is
           // counted and dropped, and the next pass keeps the plain byte. A DLE at the very end is
           // kept.
           bool pair = all[i] == 0x10 && i + 1 < all.size();
           if (pair && (all[i + 1] == 0x10 || all[i + 1] == 0x02 || all[i + 1] == 0x03)) {
             mended.push_back(all[i]);
             mended.push_back(all[++i]);
           } else if (pair) {
             ++lone;
           } else {
             mended.push_back(all[i]);
           }
         }
         EXPECT_EQ(lone, 2);
         // With the two stray DLEs taken out, the normal 20-byte reply parses.
         EXPECT_EQ(FirstFrame(mended).value_or(Bytes{}).size(), 20u);
       }},
      {"noise and split together",
       {FaultOf(FaultKind::kNoise).Count(4), FaultOf(FaultKind::kSplit).Count(5)},
       type,
       10 * kS,
       true,
       [](const std::vector<Received>&, const Bytes& all) {
         // Noise and splitting together still leave one intact 20-byte reply.
         EXPECT_EQ(FirstFrame(all).value_or(Bytes{}).size(), 20u);
       }},
  };
  // Start runs once for all cases, so the Must(status) check after each case shows that its fault
  // did not carry over to the next reply.
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader->QueueFaults(c.faults);
    // The rise in the counter over this one command shows whether it ran.
    std::uint64_t before = reader->CommandsCarriedOut();
    // Clearing the received bytes lets the check see only this command's reply.
    line.received.clear();
    line.HostWrite(Frame(c.command));
    clock.RunFor(c.wait);
    c.check(line.received, line.ReceivedBytes());
    EXPECT_EQ(reader->CommandsCarriedOut() - before, c.carriedOut ? 1u : 0u);
    // The fault was for one reply only.
    EXPECT_EQ(Must(status).at(0), 0x61);
  }
}

TEST_F(SimTest, ReplyDelayReachesTheFirstByteTimeOut) {
  Start();
  reader->QueueFault(FaultOf(FaultKind::kDelay).Time(61 * kS));
  line.received.clear();
  vk::Nanos sent = clock.Now();
  line.HostWrite(Frame(Cmd(0x65, 0)));
  // The predicate ends the run as soon as a frame is in, so the measured time is the delay itself
  // and not the full 100 s.
  clock.RunFor(100 * kS, [&] { return HasFrame(); });
  ASSERT_FALSE(line.received.empty());
  EXPECT_GE(line.received.front().time - sent, 61 * kS);
}

// A busy spell NAKs the command that meets it and every command until it
// ends, none carried out; then the reader answers again.
TEST_F(SimTest, ABusySpellNaksEveryCommandUntilItEnds) {
  Start();
  // The busy spell lasts 300 ms; three commands at 50 ms each take 150 ms, so all of them fall
  // inside it.
  reader->QueueFault(FaultOf(FaultKind::kBusySpell).Time(300 * kMs));
  const Bytes nak = {0x10, 0x02, 0x15, 0x15, 0x10, 0x03};
  std::uint64_t before = reader->CommandsCarriedOut();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    line.received.clear();
    line.HostWrite(Frame(Cmd(0x65, 0)));
    clock.RunFor(50 * kMs);
    EXPECT_EQ(line.ReceivedBytes(), nak);
  }
  EXPECT_EQ(reader->CommandsCarriedOut(), before);
  // Another 300 ms puts the clock 450 ms past the start, beyond the spell.
  clock.RunFor(300 * kMs);
  EXPECT_EQ(Must(Cmd(0x65, 0)).at(0), 0x61);
}

TEST_F(SimTest, FaultFiltersAndLongAtrAndUnplug) {
  Start();
  Fault onType = FaultOf(FaultKind::kBadCheck);
  // The letter filter keeps this fault for a type command (0x60), so the status command first
  // passes through and the fault stays queued.
  onType.letter = 0x60;
  reader->QueueFault(onType);
  Fault longAtr = FaultOf(FaultKind::kLongAtr).Count(80);
  // The slot filter leaves slot 0's power-up with its normal ATR.
  longAtr.slot = 1;
  reader->QueueFault(longAtr);
  EXPECT_TRUE(Ask(Cmd(0x65, 0)).has_value());  // not the filtered letter
  EXPECT_EQ(DataOf(PowerUp(0)).size(), 1 + sim::MakeT0Card()->Atr().size());
  EXPECT_EQ(DataOf(PowerUp(1)).size(), 81u);  // card-type byte and 80 ATR bytes
  // The queued bad check is spent on the first type command, so the second one gets a good reply.
  EXPECT_FALSE(Ask(Cmd(0x60, 0)).has_value());
  EXPECT_TRUE(Ask(Cmd(0x60, 0)).has_value());

  reader->QueueFault(FaultOf(FaultKind::kUnplug));
  // After an unplug there is no reply within 2 s, and both modem lines read low.
  EXPECT_FALSE(Ask(Cmd(0x65, 0), 2 * kS).has_value());
  EXPECT_FALSE(line.Dsr());
  EXPECT_FALSE(line.Cts());
}

TEST_F(SimTest, FaultRatesRepeatFromTheSeed) {
  // Each run builds a fresh clock, line and reader, so only the seed differs between runs.
  auto run = [](std::uint64_t seed) {
    VirtualClock c;
    TestLine l{c};
    sim::ReaderConfig config;
    config.seed = seed;
    config.faults.Set(FaultOf(FaultKind::kNak), 0.3).Set(FaultOf(FaultKind::kSplit).Time(20 * kMs), 0.3);
    sim::Reader r(l, config);
    // The host raises its lines, then 3 s pass before the first command.
    l.SetHostLines(true, true);
    c.RunFor(3 * kS);
    std::vector<std::string> outcome;
    for (int i = 0; i < 40; ++i) {
      l.received.clear();
      l.HostWrite(Frame(Cmd(0x65, 0)));
      c.RunFor(2 * kS);
      Bytes all = l.ReceivedBytes();
      std::optional<Bytes> p = FirstFrame(all);
      // Outcomes look like "nak0", "ok0" or "ok20": the reply kind followed by the longest pause
      // in milliseconds.
      std::string s = !p ? "none" : (*p == Bytes{0x15}) ? "nak" : "ok";
      s += std::to_string(LongestGap(l.received).first / kMs);
      outcome.push_back(s);
    }
    return outcome;
  };
  std::vector<std::string> a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a, b);
  // Seed 8 must change at least one of the 40 outcomes.
  EXPECT_NE(a, c);
  int naks = 0, splits = 0;
  for (const std::string& s : a) {
    naks += s.rfind("nak", 0) == 0;
    // A reply counts as split only when it is good and had a pause of at least 1 ms.
    splits += s.rfind("ok", 0) == 0 && s != "ok0";
  }
  EXPECT_GT(naks, 3);
  EXPECT_GT(splits, 3);
}

// A queued fault goes before the rates; of the rates, the first kind that
// hits and whose filters match the command is committed.
TEST_F(SimTest, AQueuedFaultGoesFirstThenTheFirstMatchingRateInTheOrderOfTheKinds) {
  sim::ReaderConfig config = Config();
  // Both rates are 1.0, so a rate fault hits every command; the NAK is filtered to letter 0x60.
  config.faults.Set(FaultOf(FaultKind::kNak).Letter(0x60), 1.0).Set(FaultOf(FaultKind::kBadCheck), 1.0);
  Start(config);
  const Bytes status = Cmd(0x65, 0), type = Cmd(0x60, 0);
  reader->QueueFault(FaultOf(FaultKind::kWrongLength).Delta(5));
  // The queued wrong length wins over both rates: the status length field 2 becomes 7.
  EXPECT_EQ(Ask(status).value_or(Bytes{}).at(3), 2 + 5);
  EXPECT_FALSE(Ask(status).has_value());  // bad check: the NAK is only for 60
  EXPECT_TRUE(HasFrame());
  // The type command matches the NAK, which comes first in the order of kinds, so the bad check is
  // not applied.
  EXPECT_EQ(Ask(type), Bytes{0x15});
  // Clearing the rates brings back the plain status reply.
  reader->SetFaults({});
  EXPECT_EQ(Must(status).at(0), 0x61);
}

TEST_F(SimTest, CommandsArrivingWhileTheReaderIsBusyAreIgnored) {
  Start();
  // The type reply is held back 5 s, so a second command sent at 1 s meets a busy reader.
  reader->QueueFault(FaultOf(FaultKind::kDelay).Time(5 * kS));
  line.HostWrite(Frame(Cmd(0x60, 0)));
  clock.RunFor(1 * kS);
  line.HostWrite(Frame(Cmd(0x65, 0)));
  clock.RunFor(10 * kS);
  Bytes all = line.ReceivedBytes();
  std::size_t end = 0;
  // end is the index just past the first frame; if it equals the size, no reply to the second
  // command arrived.
  std::optional<Bytes> first = FirstFrame(all, nullptr, &end);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0], 0x60);
  EXPECT_EQ(end, all.size());  // and nothing after it
}

TEST_F(SimTest, HostileInputNeverBreaksTheReader) {
  // A dual card, a fixed seed and low rates of splits and short-length replies run under the
  // hostile input.
  sim::ReaderConfig config = Config(sim::MakeDualCard());
  config.seed = 99;
  config.faults.Set(FaultOf(FaultKind::kSplit).Time(1 * kMs), 0.1);
  config.faults.Set(FaultOf(FaultKind::kWrongLength).Delta(-3), 0.05);
  Start(config);
  // The input has its own seeded Rng, so the same 400 rounds repeat on every run.
  sim::Rng rng(2024);
  // The list of letters also includes a DLE, 0x15 and 0x00.
  const std::uint8_t letters[] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x67, 0x6B, 0x10, 0x15, 0x00};
  for (int round = 0; round < 400; ++round) {
    Bytes wire;
    switch (rng.Below(4)) {
      case 0: {  // bytes at random, DLEs frequent
        std::size_t n = rng.Below(300);
        // DLEs at a 20% rate push the reader through its escape and framing paths often.
        for (std::size_t i = 0; i < n; ++i) wire.push_back(rng.Chance(0.2) ? 0x10 : rng.Byte());
        break;
      }
      case 1: {  // a framed command with random arguments
        // The slot is drawn from 0 to 2.
        Bytes p = {letters[rng.Below(sizeof letters)], static_cast<std::uint8_t>(rng.Below(3)), 0x00};
        std::size_t n = rng.Below(40);
        for (std::size_t i = 0; i < n; ++i) p.push_back(rng.Byte());
        wire = Frame(p);
        break;
      }
      case 2: {  // a well-formed block command with a random block
        Bytes block;
        std::size_t n = rng.Below(280);
        for (std::size_t i = 0; i < n; ++i) block.push_back(rng.Byte());
        // In 30% of rounds the first block byte is set to 0xFF.
        if (rng.Chance(0.3) && !block.empty()) block[0] = 0xFF;
        wire = Frame(BlockCmd(rng.Chance(0.5) ? 0x67 : 0x6B, static_cast<std::uint8_t>(rng.Below(2)), block));
        break;
      }
      case 3: {  // a frame far beyond what the reader keeps
        Bytes p(5000, 0x41);
        wire = Frame(p);
        break;
      }
    }
    // A changed host rate makes the reader receive garbled bytes.
    if (rng.Chance(0.05)) line.SetHostRate(rng.Chance(0.5) ? 9600 : 19200);
    // Dropping and raising the first host line mid-run resets the line during the rounds.
    if (rng.Chance(0.03)) line.SetHostLines(false, true), line.SetHostLines(true, true);
    line.HostWrite(wire);
    // The run waits until the line is idle (at most 30 s), then pauses up to 399 ms more.
    clock.RunFor(30 * kS, [&] { return line.Idle(); });
    clock.RunFor(static_cast<vk::Nanos>(rng.Below(400)) * kMs);
  }
  // Afterwards it still answers, at its own rate.
  reader->ClearFaults();
  // Faults already committed, such as long delays, still run out in these 400 s.
  clock.RunFor(400 * kS);  // every late reply is out
  // The host is set back to the reader's own rate, and the lines are dropped and raised so the
  // reader starts clean.
  line.SetHostRate(line.Rate());
  line.SetHostLines(false, true);
  line.SetHostLines(true, true);
  clock.RunFor(20 * kS);
  EXPECT_EQ(Must(Cmd(0x65, 0)).at(0), 0x61);
}

TEST_F(SimTest, TraceNamesCommandsRepliesAndEvents) {
  Start();
  // Clearing the trace and setting the sink here means only the events below are recorded and
  // formatted.
  reader->GetTrace().Clear();
  std::vector<std::string> lines;
  reader->GetTrace().SetSink([&](const sim::TraceEntry& e) { lines.push_back(sim::Trace::Format(e)); });
  Must(Cmd(0x60, 0));
  reader->RemoveCard(0);
  const auto& entries = reader->GetTrace().Entries();
  // The three entries are the command, its reply and the card removal.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].direction, sim::Direction::kHostToReader);
  EXPECT_EQ(entries[0].name, "READER_TYPE");
  EXPECT_EQ(entries[0].raw, Frame(Cmd(0x60, 0)));
  EXPECT_EQ(entries[1].direction, sim::Direction::kReaderToHost);
  EXPECT_EQ(entries[1].name, "TYPE");
  // The traced raw reply is as long as what the line received.
  EXPECT_EQ(entries[1].raw.size(), line.received.size());
  EXPECT_GE(entries[1].time, entries[0].time);
  EXPECT_EQ(entries[2].name, "REMOVE");
  ASSERT_EQ(lines.size(), 3u);
  // The formatted line holds the direction marker, the command name, the slot and the raw frame in
  // hex.
  EXPECT_NE(lines[0].find("H>R READER_TYPE slot=0 | 10 02 60 00 00 60 10 03"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("R>H TYPE len=16 data=56 58 37"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace simtest
