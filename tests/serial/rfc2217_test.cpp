// The client side of the network serial port: what its codec makes of the
// server's byte stream, however the stream is cut into reads, what it sends
// and answers, and how the line takes the far end's times.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/bytes.h"
#include "vk/rfc2217_codec.h"
#include "vk/rfc2217_line.h"

namespace {

using vkt::Bytes;
using namespace vk::telnet;

// Every event a decoder reports, each kind in the order it came, so whole event streams can be
// compared.
struct Seen {
  Bytes data;
  std::vector<std::pair<int, int>> negotiations;
  Bytes modemStates;
  std::vector<Bytes> timed;  // the timed-data option's subnegotiations
};

// Feeds the stream in pieces of chunk bytes, the last one shorter: 16 bytes in chunks of 5 go as
// 5, 5, 5 and 1, so an escape or subnegotiation may be split anywhere and the decoder must carry
// its state across Feed calls.
Seen Decode(const Bytes& stream, std::size_t chunk) {
  Seen seen;
  vk::Rfc2217Decoder decoder(
      {[&](std::uint8_t b) { seen.data.push_back(b); },
       [&](std::uint8_t verb, std::uint8_t option) {
         seen.negotiations.push_back({verb, option});
       },
       [&](std::uint8_t s) { seen.modemStates.push_back(s); },
       [&](const std::uint8_t* sub, std::size_t length) { seen.timed.push_back(Bytes(sub, sub + length)); }});
  for (std::size_t i = 0; i < stream.size(); i += chunk)
    decoder.Feed(stream.data() + i, std::min(chunk, stream.size() - i));
  return seen;
}

// Each case is decoded at every chunk size from 1 to the stream's length, and all four event lists
// must match every time.
TEST(Rfc2217Decoder, SameEventsHoweverTheStreamIsCut) {
  struct Case {
    const char* what;
    Bytes stream;
    Bytes data;
    std::vector<std::pair<int, int>> negotiations;
    Bytes modemStates;
    std::vector<Bytes> timed = {};
  };
  // A timed run of 0xFF bytes, 0xFF in its start too: every one doubled.
  Bytes ffRun = {kTimedData, 0, 0, 0, 0, 0, 0, 0xFF, 0x10, 0, 0, 0x20, 0x8A, 0xFF, 0x42, 0xFF};
  // The stream doubles each 0xFF of ffRun, while the reported subnegotiation must be ffRun
  // undoubled.
  Bytes ffStream = {kIac, kSb, kTimed};
  for (std::uint8_t b : ffRun) {
    ffStream.push_back(b);
    if (b == kIac) ffStream.push_back(kIac);
  }
  ffStream.insert(ffStream.end(), {kIac, kSe, 0x07});
  // A run's body: the kind byte, an 8-byte start and a 4-byte character time, then exactly
  // kMaxTimedRun data bytes.
  Bytes longest = {kIac, kSb, kTimed, kTimedData, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x20, 0x8A};
  longest.insert(longest.end(), vk::telnet::kMaxTimedRun, 0x55);
  // tooLong has one data byte more; the case below expects it dropped whole while its trailing
  // 0x09 is still data.
  Bytes tooLong = longest;
  tooLong.push_back(0x55);
  longest.insert(longest.end(), {kIac, kSe, 0x08});
  tooLong.insert(tooLong.end(), {kIac, kSe, 0x09});
  // The reported subnegotiation leaves out IAC SB and the option in front, and IAC SE and the data
  // byte behind.
  Bytes longestSub(longest.begin() + 3, longest.end() - 3);
  Bytes neverEnded = {kIac, kSb, kComPort, kIac, kIac};
  neverEnded.insert(neverEnded.end(), 4 + 17, 0x55);  // to its limit of 6, then one past the 16 more it may take
  // After the give-up, IAC IAC is an escaped data byte again, so the expected data is 0x10 0xFF
  // 0x03 with none of the 0x55 bytes.
  neverEnded.insert(neverEnded.end(), {0x10, kIac, kIac, 0x03});
  Bytes neverEndedRun = {kIac, kSb, kTimed, kTimedData};
  // The run's 12 bytes of start and character time, its longest data, and 17 more: one past the 16
  // it may take beyond its limit.
  neverEndedRun.insert(neverEndedRun.end(), 12 + vk::telnet::kMaxTimedRun + 17, 0x66);
  neverEndedRun.insert(neverEndedRun.end(), {0x10, 0x03});
  const Case cases[] = {
      {"data with a doubled IAC", {0x10, 0x02, kIac, kIac, 0x10, 0x03}, {0x10, 0x02, 0xFF, 0x10, 0x03}, {}, {}},
      {"negotiation between data",
       {0x41, kIac, kDo, kComPort, kIac, kWill, kBinary, 0x42},
       {0x41, 0x42},
       {{kDo, kComPort}, {kWill, kBinary}},
       {}},
      {"modem state", {kIac, kSb, kComPort, 107, 0x33, kIac, kSe, 0x60}, {0x60}, {}, {0x33}},
      {"modem state 0xFF escaped", {kIac, kSb, kComPort, 107, kIac, kIac, kIac, kSe}, {}, {}, {0xFF}},
      {"answers to settings are not modem states",
       {kIac, kSb, kComPort, 101, 0, 0, 0x4B, 0, kIac, kSe, kIac, kSb, kComPort, 105, 8, kIac, kSe},
       {},
       {},
       {}},
      {"another option's subnegotiation", {kIac, kSb, 24, 107, 0x30, kIac, kSe, 0x01}, {0x01}, {}, {}},
      {"an over-long subnegotiation is dropped whole",
       {kIac, kSb, kComPort, 107, 1, 2, 3, 4, 5, 6, 7, 8, kIac, kSe, 0x02},
       {0x02},
       {},
       {}},
      // A server that never ends a subnegotiation leaves the line deaf until
      // its next command: the subnegotiation is given up 16 bytes past its
      // limit, and what follows is data again.
      {"a subnegotiation never ended is given up", neverEnded, {0x10, 0xFF, 0x03}, {}, {}},
      {"a timed run never ended is given up", neverEndedRun, {0x10, 0x03}, {}, {}},
      {"a subnegotiation broken off by a command",
       {kIac, kSb, kComPort, 107, 0x30, kIac, kWill, kBinary, 0x03},
       {0x03},
       {{kWill, kBinary}},
       {}},
      {"NOP and a stray command byte carry nothing", {kIac, 241, 0x04, kIac, 0x99, 0x05}, {0x04, 0x05}, {}, {}},
      {"a timed run with 0xFF doubled in its time and its data", ffStream, {0x07}, {}, {}, {ffRun}},
      {"a timed notification time, then the notification",
       {kIac, kSb, kTimed, kTimedAt, 1, 2, 3, 4, 5, 6, 7, 8, kIac, kSe, kIac, kSb, kComPort, 107, 0x30, kIac, kSe},
       {},
       {},
       {0x30},
       {{kTimedAt, 1, 2, 3, 4, 5, 6, 7, 8}}},
      {"the longest timed run", longest, {0x08}, {}, {}, {longestSub}},
      {"a timed run over the longest is dropped whole", tooLong, {0x09}, {}, {}, {}},
      {"a timed run broken off by a command",
       {kIac, kSb, kTimed, kTimedData, 1, 2, kIac, kWont, kTimed, 0x0A},
       {0x0A},
       {{kWont, kTimed}},
       {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
      Seen seen = Decode(c.stream, chunk);
      EXPECT_EQ(seen.data, c.data) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.negotiations, c.negotiations) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.modemStates, c.modemStates) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.timed, c.timed) << c.what << ", reads of " << chunk;
    }
  }
}

TEST(Rfc2217Encoder, EscapesDataAndValues) {
  // EscapeData doubles each 0xFF. A rate command is 1 followed by the rate in four big-endian
  // bytes: 38400 = 0x00009600.
  EXPECT_EQ(vk::rfc2217::EscapeData(Bytes{0x01, 0xFF, 0x02}.data(), 3), (Bytes{0x01, 0xFF, 0xFF, 0x02}));
  EXPECT_EQ(vk::rfc2217::BaudRate(38400), (Bytes{kIac, kSb, kComPort, 1, 0x00, 0x00, 0x96, 0x00, kIac, kSe}));
  // A value byte of 0xFF is doubled inside the subnegotiation.
  EXPECT_EQ(vk::rfc2217::Command(kSetModemStateMask, {0xFF}), (Bytes{kIac, kSb, kComPort, 11, 0xFF, 0xFF, kIac, kSe}));
}

// The host's timed runs and times, and what a receiver makes of them: the
// start and character time back, a long run split with each part's start,
// and a malformed run (too short, no characters, a character time no line
// has, over the longest) refused rather than read past its end.
TEST(Rfc2217Timed, RunsEncodeAndParseBackAndMalformedOnesAreRefused) {
  // parts is where the encoder must split the run: each piece's parsed start and length.
  struct Case {
    const char* what;
    Bytes data;
    std::int64_t start, characterTime;
    std::vector<std::pair<std::int64_t, std::size_t>> parts;  // each subnegotiation's start and length
  };
  // Worked split: kMaxTimedRun + 1 bytes at 100 ns each become a full piece at 5000 and a one-byte
  // piece at 5000 plus 100 ns for every byte before it.
  const Case cases[] = {
      {"one character", {0x42}, 1000, 520833, {{1000, 1}}},
      {"0xFF in the data and the start", {0xFF, 0x10, 0xFF}, 0x00FF00FF00FF00FF, 260417, {{0x00FF00FF00FF00FF, 3}}},
      {"a run one over the longest",
       Bytes(vk::telnet::kMaxTimedRun + 1, 0x33),
       5000,
       100,
       {{5000, vk::telnet::kMaxTimedRun}, {5000 + 100 * std::int64_t(vk::telnet::kMaxTimedRun), 1}}},
  };
  for (const Case& c : cases) {
    Bytes stream;
    vk::rfc2217::TimedData(&stream, c.data.data(), c.data.size(), c.start, c.characterTime);
    // The encoded stream goes through the decoder in 7-byte reads; every piece must come out as a
    // timed subnegotiation and none as plain data.
    Seen seen = Decode(stream, 7);
    ASSERT_EQ(seen.timed.size(), c.parts.size()) << c.what;
    EXPECT_TRUE(seen.data.empty()) << c.what;
    Bytes joined;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      vk::rfc2217::TimedRun run;
      ASSERT_TRUE(vk::rfc2217::ParseTimedData(seen.timed[i].data(), seen.timed[i].size(), &run)) << c.what;
      EXPECT_EQ(run.start, c.parts[i].first) << c.what;
      EXPECT_EQ(run.length, c.parts[i].second) << c.what;
      EXPECT_EQ(run.characterTime, c.characterTime) << c.what;
      // Joined back, the pieces' data must equal the input, so no byte is lost or repeated at a
      // split.
      joined.insert(joined.end(), run.data, run.data + run.length);
    }
    EXPECT_EQ(joined, c.data) << c.what;
  }
  // Each malformed body is refused: after the kind byte come an 8-byte start and a 4-byte
  // character time, and at least one data byte must follow.
  const Bytes refused[] = {
      {kTimedData, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x20},            // cut inside its character time
      {kTimedData, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x20, 0x8A},      // no character
      {kTimedData, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x42},      // a character time of 0
      {kTimedData, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0, 0, 0, 0x42},   // over two seconds a character
      {kTimedAt, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x20, 0x8A, 0x42},  // not a run
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    vk::rfc2217::TimedRun run;
    EXPECT_FALSE(vk::rfc2217::ParseTimedData(refused[i].data(), refused[i].size(), &run)) << "refused case " << i;
  }
  // A body one data byte over kMaxTimedRun is refused by the parser itself, not only by the
  // decoder.
  Bytes over = {kTimedData, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x20, 0x8A};
  over.insert(over.end(), vk::telnet::kMaxTimedRun + 1, 0x42);
  vk::rfc2217::TimedRun run;
  EXPECT_FALSE(vk::rfc2217::ParseTimedData(over.data(), over.size(), &run));
}

// The client's side of the negotiation against scripted servers: what it
// answers, whether it takes the COM port option and timed data, and what the
// server's messages then become.
struct Conversation {
  // Everything the client does while reading a stream; a modem state's time is -1 where the cases
  // give none, and the four flags are the client's state after the whole stream.
  Bytes sent = {};  // the client's answers
  Bytes data = {};
  std::vector<std::pair<int, std::int64_t>> modemStates = {};  // with their times
  std::vector<std::tuple<std::int64_t, std::int64_t, Bytes>> runs = {};
  bool comPortAccepted = false, comPortRefused = false, timed = false, spaced = false;
  // The defaulted comparison compares every field in order.
  bool operator==(const Conversation&) const = default;
};

// Runs a client with the given boot id over the stream in chunks of the given size, collects its
// answers and events, then reads its flags.
Conversation Converse(const std::string& bootId, const Bytes& stream, std::size_t chunk) {
  Conversation seen;
  vk::rfc2217::Client client(
      {
          [&](const Bytes& answer) { seen.sent.insert(seen.sent.end(), answer.begin(), answer.end()); },
          [&](std::uint8_t b) { seen.data.push_back(b); },
          [&](std::uint8_t state, std::int64_t at) {
            seen.modemStates.push_back({state, at});
          },
          [&](const vk::rfc2217::TimedRun& run) {
            seen.runs.push_back({run.start, run.characterTime, Bytes(run.data, run.data + run.length)});
          },
      },
      bootId);
  for (std::size_t i = 0; i < stream.size(); i += chunk)
    client.Feed(stream.data() + i, std::min(chunk, stream.size() - i));
  seen.comPortAccepted = client.ComPortAccepted();
  seen.comPortRefused = client.ComPortRefused();
  seen.timed = client.Timed();
  seen.spaced = client.SpacedRuns();
  return seen;
}

// Concatenates byte strings in order.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The hello asks for binary mode both ways and offers the COM port option; only a client with a
// non-empty boot id adds WILL and DO for timed data between them.
TEST(Rfc2217Client, OpensWithBinaryTimedDataWhenItHasABootIdAndTheComPort) {
  const std::string id = "8c2d1f0e-3b4a-4c5d-9e6f-0a1b2c3d4e5f";
  vk::rfc2217::Client with({[](const Bytes&) {}, [](std::uint8_t) {}, [](std::uint8_t, std::int64_t) {},
                            [](const vk::rfc2217::TimedRun&) {}},
                           id);
  vk::rfc2217::Client without({[](const Bytes&) {}, [](std::uint8_t) {}, [](std::uint8_t, std::int64_t) {},
                               [](const vk::rfc2217::TimedRun&) {}},
                              "");
  EXPECT_EQ(with.Hello(), (Bytes{kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kTimed, kIac, kDo, kTimed, kIac,
                                 kWill, kComPort}));
  EXPECT_EQ(without.Hello(), (Bytes{kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kComPort}));
}

TEST(Rfc2217Client, AnswersTheServerAndAgreesOnTimedDataOnlyOnTheSameClock) {
  using namespace vk::rfc2217;
  const std::string id = "8c2d1f0e-3b4a-4c5d-9e6f-0a1b2c3d4e5f";
  const std::string other = "00000000-3b4a-4c5d-9e6f-0a1b2c3d4e5f";
  // Server messages are numbered kServerOffset above the client's; the raw 107 used for modem
  // states in the decoder cases is this number.
  const std::uint8_t notify = kServerOffset + kNotifyModemState;
  // The agreement: the server says WILL and DO for timed data, then names the client's own boot
  // id; the client confirms by sending SameClock(id) back.
  const Bytes agree = Join({Negotiate(kWill, kTimed), Negotiate(kDo, kTimed), SameClock(id)});
  Bytes run;  // 10 02 FF at 0x0102030405060708, 520833 ns each
  TimedData(&run, Bytes{0x10, 0x02, 0xFF}.data(), 3, 0x0102030405060708, 520833);
  Bytes at;
  TimedAt(&at, 0x00FF00FF00FF00FF);
  struct Case {
    const char* what;
    std::string bootId;
    Bytes stream;
    Conversation expected;
  };
  // A server whose negotiations match the hello draws no answer; unknown options are declined with
  // DONT for WILL and WONT for DO. Without an agreed clock a run's characters come out as plain
  // data, a TimedAt gives nothing and notifications get -1; with one, a TimedAt time goes to the
  // next notification only.
  const Case cases[] = {
      {"a plain server takes binary mode and the COM port, and refuses timed data",
       id,
       Join({Negotiate(kDo, kBinary),
             Negotiate(kWill, kBinary),
             Negotiate(kDont, kTimed),
             Negotiate(kWont, kTimed),
             Negotiate(kDo, kComPort),
             Command(notify, {0x30}),
             {0x41}}),
       {.data = {0x41}, .modemStates = {{0x30, -1}}, .comPortAccepted = true}},
      {"other options are declined once each",
       id,
       Join({Negotiate(kWill, 1), Negotiate(kDo, 24), Negotiate(kWill, 3)}),
       {.sent = Join({Negotiate(kDont, 1), Negotiate(kWont, 24), Negotiate(kDont, 3)})}},
      {"a server without the COM port option", id, Negotiate(kDont, kComPort), {.comPortRefused = true}},
      {"the same clock: confirmed, then runs and notifications carry their times",
       id,
       Join({agree, run, at, Command(notify, {0x30}), Command(notify, {0x20})}),
       {.sent = SameClock(id),
        .modemStates = {{0x30, 0x00FF00FF00FF00FF}, {0x20, -1}},
        .runs = {{0x0102030405060708, 520833, {0x10, 0x02, 0xFF}}},
        .timed = true}},
      {"another machine's clock: refused, and runs are plain data",
       id,
       Join({Negotiate(kWill, kTimed), Negotiate(kDo, kTimed), SameClock(other), run, at, Command(notify, {0x30})}),
       {.sent = Join({Negotiate(kWont, kTimed), Negotiate(kDont, kTimed)}),
        .data = {0x10, 0x02, 0xFF},
        .modemStates = {{0x30, -1}}}},
      {"a clock offered before the server said both WILL and DO is ignored",
       id,
       Join({Negotiate(kWill, kTimed), SameClock(id), run}),
       {.data = {0x10, 0x02, 0xFF}}},
      {"with no boot id of its own the client declines timed data as any other option",
       "",
       Join({Negotiate(kWill, kTimed), Negotiate(kDo, kTimed), SameClock(""), run}),
       {.sent = Join({Negotiate(kDont, kTimed), Negotiate(kWont, kTimed)}), .data = {0x10, 0x02, 0xFF}}},
      {"timed data taken back: runs are plain data again, times are not taken",
       id,
       Join({agree, Negotiate(kWont, kTimed), run, at, Command(notify, {0x30})}),
       {.sent = SameClock(id), .data = {0x10, 0x02, 0xFF}, .modemStates = {{0x30, -1}}}},
      {"the server's offer of spaced runs is taken with timed data",
       id,
       Join({agree, {kIac, kSb, kTimed, kSpacedRuns, kIac, kSe}}),
       {.sent = SameClock(id), .timed = true, .spaced = true}},
      {"an offer of spaced runs without timed data, or with it taken back, is not taken",
       id,
       Join({Negotiate(kWill, kTimed), {kIac, kSb, kTimed, kSpacedRuns, kIac, kSe}, agree, Negotiate(kWont, kTimed)}),
       {.sent = SameClock(id)}},
      {"a time is the next notification's only",
       id,
       Join({agree, at, Command(notify, {0x30}), Command(notify, {0x10})}),
       {.sent = SameClock(id), .modemStates = {{0x30, 0x00FF00FF00FF00FF}, {0x10, -1}}, .timed = true}},
  };
  for (const Case& c : cases) {
    // Reads of 1 byte, 5 bytes and the whole stream must give the same answers, events and flags.
    for (std::size_t chunk : {std::size_t(1), std::size_t(5), c.stream.size()}) {
      Conversation seen = Converse(c.bootId, c.stream, chunk);
      EXPECT_EQ(seen.sent, c.expected.sent) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.data, c.expected.data) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.modemStates, c.expected.modemStates) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.runs, c.expected.runs) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.comPortAccepted, c.expected.comPortAccepted) << c.what;
      EXPECT_EQ(seen.comPortRefused, c.expected.comPortRefused) << c.what;
      EXPECT_EQ(seen.timed, c.expected.timed) << c.what;
      EXPECT_EQ(seen.spaced, c.expected.spaced) << c.what;
    }
  }
}

// Timed runs gathered for one segment: runs that go on evenly where the
// pending one leaves off join it, into one kTimedData message back to back
// or one kSpacedData message spaced (where the server takes it), and every
// character keeps its start and character time whatever the messages are.
TEST(Rfc2217Timed, GatheredRunsJoinWhereTheyGoOnEvenlyAndKeepEveryCharactersTime) {
  // One call to Add: its characters back to back from start, characterTime apart.
  struct Run {
    std::int64_t start, characterTime;
    Bytes data;
  };
  // One character's own start and character time, the unit compared at the end whatever the
  // messages were.
  struct Character {
    std::int64_t start, characterTime;
    std::uint8_t byte;
    bool operator==(const Character&) const = default;
  };
  // Guard-spaced characters start ct + guard = 572417 ns apart.
  const std::int64_t ct = 260417, guard = 312000;
  // n one-byte runs spacing apart from `from`; the bytes cycle 0xF0 to 0xFF, so 0xFF doubling is
  // exercised.
  auto single = [&](int n, std::int64_t spacing, std::int64_t from = 1000) {
    std::vector<Run> runs;
    for (int i = 0; i < n; ++i) runs.push_back({from + i * spacing, ct, {std::uint8_t(0xF0 + i % 16)}});
    return runs;
  };
  auto plus = [](std::vector<Run> a, const std::vector<Run>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<Run> runs;
    bool spaced;
    Bytes kinds;  // the messages' kinds, in order
  };
  // Guard-spaced single characters join into one kSpacedData only where spaced is allowed,
  // otherwise each is its own kTimedData; a change of spacing or character time, an overlap, a
  // pause over a second, or reaching kMaxTimedRun starts a new message.
  const Case cases[] = {
      {"a frame a character at a time, guard-spaced", single(19, ct + guard), true, {kSpacedData}},
      {"the same where the server takes no spaced runs",
       single(3, ct + guard),
       false,
       {kTimedData, kTimedData, kTimedData}},
      {"back to back: one run", single(5, ct), false, {kTimedData}},
      {"runs of several back to back", {{1000, ct, {1, 2}}, {1000 + 2 * ct, ct, {3, 4, 5}}}, true, {kTimedData}},
      {"a run of several after spaced characters starts anew",
       {{1000, ct, {1}}, {1000 + ct + guard, ct, {2}}, {1000 + 2 * (ct + guard), ct, {3, 4}}},
       true,
       {kSpacedData, kTimedData}},
      {"a pause of another length starts anew",
       plus(single(3, ct + guard), single(2, ct + guard, 9000000)),
       true,
       {kSpacedData, kSpacedData}},
      {"another character time starts anew",
       {{1000, ct, {1}}, {1000 + ct, 2 * ct, {2}}},
       true,
       {kTimedData, kTimedData}},
      {"a character that starts before the last one ended",
       {{1000, ct, {1}}, {1000 + ct / 2, ct, {2}}},
       true,
       {kTimedData, kTimedData}},
      {"a pause over a second", single(2, 2'000'000'000), true, {kTimedData, kTimedData}},
      {"at most the longest run a message", single(int(kMaxTimedRun) + 1, ct + guard), true, {kSpacedData, kTimedData}},
      {"a run over the longest goes as it is",
       {{1000, ct, {1}}, {1000 + ct, ct, Bytes(kMaxTimedRun + 1, 0xFF)}},
       true,
       {kTimedData, kTimedData, kTimedData}},
  };
  for (const Case& c : cases) {
    Bytes stream;
    vk::rfc2217::TimedRuns runs;
    std::vector<Character> sent;
    for (const Run& r : c.runs) {
      // Expected starts: the run {1000 + 2 × ct, ct, {3, 4, 5}} gives characters at 1000 + 2ct,
      // 1000 + 3ct and 1000 + 4ct.
      runs.Add(&stream, r.data.data(), r.data.size(), r.start, r.characterTime, c.spaced);
      for (std::size_t i = 0; i < r.data.size(); ++i)
        sent.push_back({r.start + std::int64_t(i) * r.characterTime, r.characterTime, r.data[i]});
    }
    // Finish writes out whatever is still pending; the second call must append nothing.
    runs.Finish(&stream);
    runs.Finish(&stream);  // nothing pending: nothing more
    // The messages, 0xFF undoubled (the client's decoder takes no kSpacedData: a server never sends it).
    std::vector<Bytes> messages;
    // Each message must start IAC SB kTimed and end IAC SE, and a 0xFF inside must be doubled,
    // which is undone here.
    for (std::size_t i = 0; i < stream.size();) {
      // Five bytes is the least a message takes: IAC SB, the option, IAC SE.
      ASSERT_TRUE(stream.size() - i >= 5 && stream[i] == kIac && stream[i + 1] == kSb && stream[i + 2] == kTimed)
          << c.what;
      Bytes m;
      for (i += 3; i + 1 < stream.size() && !(stream[i] == kIac && stream[i + 1] == kSe); ++i) {
        if (stream[i] == kIac) {
          ASSERT_EQ(stream[++i], kIac) << c.what;
        }
        m.push_back(stream[i]);
      }
      i += 2;
      messages.push_back(m);
    }
    Bytes kinds;
    std::vector<Character> received;
    for (const Bytes& m : messages) {
      kinds.push_back(m[0]);
      // A kSpacedData message has a 4-byte spacing after the 13 bytes of kind, start and character
      // time, 17 in all; both kinds must carry at least one character.
      std::size_t head = m[0] == kSpacedData ? 17 : 13;
      ASSERT_GT(m.size(), head) << c.what;
      // Reads n bytes at `at` as a big-endian number.
      auto big = [&](std::size_t at, int n) {
        std::int64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | m[at + std::size_t(i)];
        return v;
      };
      std::int64_t start = big(1, 8), characterTime = big(9, 4);
      // A kTimedData message spaces its characters by the character time; a kSpacedData message
      // must space them further apart.
      std::int64_t spacing = m[0] == kSpacedData ? big(13, 4) : characterTime;
      if (m[0] == kSpacedData) {
        EXPECT_GT(spacing, characterTime) << c.what;
      }
      // Worked: in a kSpacedData message from 1000 with spacing ct + guard, the third character
      // starts at 1000 + 2 × 572417.
      for (std::size_t i = head; i < m.size(); ++i)
        received.push_back({start + std::int64_t(i - head) * spacing, characterTime, m[i]});
    }
    EXPECT_EQ(kinds, c.kinds) << c.what;
    // Every character must come back with the same start and character time, in order, however the
    // runs were grouped.
    EXPECT_EQ(received, sent) << c.what;
  }
}

}  // namespace

// A far end's times on the system's clock: taken as given within reach, and
// bounded where a broken or lying server would otherwise push the system's
// clock (and every answer after it) far ahead or before its beginning.
TEST(Rfc2217Timed, FarTimesAreTakenOnlyWithinReachOfTheWallClock) {
  // epoch is the far clock's reading when the system began and wall the system's time now; a far
  // time maps to far − epoch, bounded below by 0 and above by wall + kMaxTimedLead. Worked: epoch
  // + 2 s gives 2 s; an hour ahead gives 7 s + lead.
  const vk::Nanos epoch = 1000 * vk::kSecond, wall = 7 * vk::kSecond;
  const std::int64_t lead = vk::rfc2217::kMaxTimedLead;
  struct Case {
    const char* what;
    std::int64_t far;
    vk::Nanos expected;
  };
  // The last cases take the bounds at the int64 extremes: INT64_MAX still gives wall + lead and
  // INT64_MIN gives 0.
  const Case cases[] = {
      {"now", epoch + wall, wall},
      {"in the past", epoch + 2 * vk::kSecond, 2 * vk::kSecond},
      {"ahead within reach", epoch + wall + lead, wall + lead},
      {"an hour ahead", epoch + wall + 3600 * vk::kSecond, wall + lead},
      {"the largest time", INT64_MAX, wall + lead},
      {"before the system began", epoch - 1, 0},
      {"negative (the top bit set on the wire)", INT64_MIN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vk::rfc2217::FarTime(c.far, epoch, wall), c.expected) << c.what;
}

// A far end's character time is taken where it fits the line's rate (any
// framing of 7 to 12 bits), and replaced by the rate's own otherwise: a
// server that says a second per character would stretch a 30-byte reply to
// half a minute.
TEST(Rfc2217Timed, CharacterTimesAreTakenOnlyWhereTheyAgreeWithTheRate) {
  // own is the rate's own character time; a far value is taken only where it equals
  // CharacterTime(rate, bits) for a framing of 7 to 12 bits.
  const std::uint32_t rate = 9600;
  const vk::Nanos own = vk::CharacterTime(rate);
  struct Case {
    const char* what;
    std::int64_t far;
    vk::Nanos expected;
  };
  // Worked: a 1200 bit/s character time is eight times 9600's, matching no framing of 7 to 12
  // bits, so own is used; 13 bits, 0 and negative values also fall back to own.
  const Case cases[] = {
      {"10 bits, as the simulator frames", own, own},
      {"11 bits (parity)", vk::CharacterTime(rate, 11), vk::CharacterTime(rate, 11)},
      {"7 bits, the shortest framing", vk::CharacterTime(rate, 7), vk::CharacterTime(rate, 7)},
      {"12 bits, the longest framing", vk::CharacterTime(rate, 12), vk::CharacterTime(rate, 12)},
      {"a second per character", vk::kSecond, own},
      {"another rate's (1200 bit/s)", vk::CharacterTime(1200), own},
      {"a little too long (13 bits)", vk::CharacterTime(rate, 13), own},
      {"none", 0, own},
      {"negative", -1, own},
  };
  for (const Case& c : cases) EXPECT_EQ(vk::rfc2217::AgreedCharacterTime(c.far, rate), c.expected) << c.what;
}
