// The simulator's network serial port: the COM port commands a host sends,
// what the reader behind it is told, and the modem lines the host is told.
// Loopback sockets with bounded waits; nothing depends on timing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "com_port_server.h"
#include "support/bytes.h"

namespace {

using vkt::Bytes;
constexpr std::uint8_t IAC = 0xFF, SB = 0xFA, SE = 0xF0, WILL = 0xFB, DO = 0xFD, DONT = 0xFE, WONT = 0xFC;
constexpr std::uint8_t CPO = 44;
constexpr std::uint8_t TIMED = 224, SAME_CLOCK = 1, TIMED_DATA = 2, TIMED_AT = 3, TIMED_SPACED = 4, SPACED_OFFER = 5;
const std::string kBoot = "0123abcd-0000-4000-8000-00000000beef";

// `head` (IAC SB and the option) then `value` with 0xFF doubled, then IAC SE.
Bytes Subnegotiation(Bytes head, const Bytes& value) {
  for (auto v : value) {
    head.push_back(v);
    if (v == IAC) head.push_back(IAC);
  }
  head.push_back(IAC);
  head.push_back(SE);
  return head;
}

// A subnegotiation of the timed-data option.
Bytes TimedSub(const Bytes& value) { return Subnegotiation({IAC, SB, TIMED}, value); }

Bytes Big(std::uint64_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
  return out;
}

Bytes SameClock(const std::string& id) {
  Bytes v = {SAME_CLOCK};
  v.insert(v.end(), id.begin(), id.end());
  return TimedSub(v);
}

Bytes Sub(std::uint8_t command, const Bytes& value) { return Subnegotiation({IAC, SB, CPO, command}, value); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The simulator's boot id, with its offer of spaced runs.
Bytes ClockOffer(const std::string& id) { return SameClock(id) + TimedSub({SPACED_OFFER}); }

struct Recorder : vk::FarEndListener {
  const vk::EventQueue* clock = nullptr;
  std::vector<std::pair<std::uint8_t, bool>> received;
  std::vector<vk::Nanos> receivedAt;  // the simulator's clock at each character
  std::vector<std::pair<bool, bool>> lines;
  std::vector<vk::Nanos> linesAt;
  std::vector<bool> breaks;
  void OnReceive(std::uint8_t byte, bool garbled) override {
    received.push_back({byte, garbled});
    receivedAt.push_back(clock->Now());
  }
  void OnHostLines(bool dtr, bool rts) override {
    lines.push_back({dtr, rts});
    linesAt.push_back(clock->Now());
  }
  void OnHostBreak(bool on) override { breaks.push_back(on); }
};

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Listen(0));
    server_.SetBootId(kBoot);
    host_.clock = &clock_;
    server_.Attach(&host_);
    client_ = Connect();
    ASSERT_GE(client_, 0);
    ASSERT_TRUE(Readable(server_.ListenFd()));
    server_.OnAcceptable();
    ASSERT_GE(server_.ClientFd(), 0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_.Port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }
  // Sends from the host and lets the server take all of it.
  void HostSends(const Bytes& bytes) {
    ASSERT_EQ(send(client_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    // Loopback delivers what was sent before the next read; a second look
    // takes whatever a short read left behind.
    while (Readable(server_.ClientFd())) {
      server_.OnReadable();
      pollfd p{server_.ClientFd(), POLLIN, 0};
      if (server_.ClientFd() < 0 || poll(&p, 1, 0) == 0) break;
    }
  }
  // The reader sends: its characters leave at its rate on the real-time clock.
  void ReaderSends(const std::uint8_t* data, std::size_t length) {
    server_.Send(data, length);
    while (clock_.RunDue() >= 0) {
    }
  }
  // The host leaves and another connects: a new negotiation.
  void Reconnect() {
    close(client_);
    client_ = -1;
    ASSERT_TRUE(Readable(server_.ClientFd()));
    server_.OnReadable();
    ASSERT_LT(server_.ClientFd(), 0);
    client_ = Connect();
    ASSERT_TRUE(Readable(server_.ListenFd()));
    server_.OnAcceptable();
    ASSERT_GE(server_.ClientFd(), 0);
  }
  // The host and the simulator agree on timed data (same boot id).
  void AgreeTimed() {
    HostSends(Bytes{IAC, WILL, TIMED, IAC, DO, TIMED, IAC, WILL, CPO});
    Bytes offer = Bytes{IAC, DO, TIMED, IAC, WILL, TIMED} + ClockOffer(kBoot) + Bytes{IAC, DO, CPO} + Sub(107, {0});
    ASSERT_EQ(HostReads(offer.size()), offer);
    HostSends(SameClock(kBoot));
    ASSERT_TRUE(server_.Timed());
  }
  // Reads one subnegotiation of the timed-data option, a byte at a time,
  // and gives its value with 0xFF undoubled; empty when something else comes.
  Bytes HostReadsSubnegotiation() {
    auto next = [&]() -> int {
      std::uint8_t b;
      return Readable(client_) && recv(client_, &b, 1, 0) == 1 ? b : -1;
    };
    if (next() != IAC || next() != SB || next() != TIMED) return {};
    Bytes value;
    for (;;) {
      int b = next();
      if (b < 0) return {};
      if (b == IAC) {
        b = next();
        if (b == SE) return value;
        if (b != IAC) return {};
      }
      value.push_back(std::uint8_t(b));
    }
  }
  // Reads what the server sent until `expected` bytes have come.
  Bytes HostReads(std::size_t expected) {
    Bytes got;
    while (got.size() < expected && Readable(client_)) {
      std::uint8_t buf[256];
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  sim::RealTimeClock clock_;
  sim::ComPortServer server_{clock_};
  Recorder host_;
  int client_ = -1;
};

TEST_F(ComPortTest, NegotiatesSettingsAndReportsModemLines) {
  server_.SetModemLines(false, true, false, false);  // reader present, no card
  HostSends(Bytes{IAC, WILL, CPO, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 1 /* echo */} + Sub(1, {0, 0, 0x4B, 0}) +
            Sub(2, {8}) + Sub(5, {8}) + Sub(5, {11}) + Sub(11, {0x33}));
  EXPECT_EQ(server_.HostRate(), 19200u);
  EXPECT_TRUE(server_.HostDtr());
  EXPECT_TRUE(server_.HostRts());
  EXPECT_EQ(host_.lines, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
  // The modem lines go out as soon as the COM port option is agreed, before
  // the host asks for anything: clients wait for them.
  Bytes expected = Bytes{IAC, DO, CPO} + Sub(107, {0x20}) + Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WONT, 1} +
                   Sub(101, {0, 0, 0x4B, 0}) + Sub(102, {8}) + Sub(105, {8}) + Sub(105, {11}) + Sub(111, {0x33}) +
                   Sub(107, {0x20});
  EXPECT_EQ(HostReads(expected.size()), expected);

  // A card goes in, then out: CTS with its delta bit, within the mask.
  server_.SetModemLines(true, true, false, false);
  server_.SetModemLines(false, true, false, false);
  expected = Sub(107, {0x31}) + Sub(107, {0x21});
  EXPECT_EQ(HostReads(expected.size()), expected);
  // A change outside the mask is not reported.
  server_.SetModemLines(false, true, false, true);
  HostSends(Sub(5, {7}));  // DTR query: its answer is the next thing the host reads
  EXPECT_EQ(HostReads(7), Sub(105, {8}));
}

TEST_F(ComPortTest, DataReachesTheReaderGarbledOnlyAtAnotherRate) {
  HostSends(Bytes{IAC, WILL, CPO, 0x10, IAC, IAC, 0x03});  // no rate set yet: taken as right
  HostSends(Sub(1, {0, 0, 0x25, 0x80}) + Bytes{0x42});     // 9600 against the reader's 19200
  ASSERT_EQ(host_.received.size(), 4u);
  EXPECT_EQ(host_.received[3].second, true);
  EXPECT_NE(host_.received[3].first, 0x42) << "the reader's UART samples garbage, not the byte sent";
  // The other way round the host's port samples the reader's characters at
  // its own rate: garbage too.
  const std::uint8_t frame[] = {0x10, 0x02, 0x42};
  ReaderSends(frame, sizeof frame);
  // The option agreed with the lines, the rate's answer, then the characters.
  Bytes reply = Bytes{IAC, DO, CPO} + Sub(107, {0x00}) + Sub(101, {0, 0, 0x25, 0x80});
  Bytes got = HostReads(reply.size() + sizeof frame);
  ASSERT_EQ(got.size(), reply.size() + sizeof frame);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + std::ptrdiff_t(reply.size())), reply);
  for (std::size_t i = 0; i < sizeof frame; ++i) EXPECT_NE(got[reply.size() + i], frame[i]) << i;
  server_.SetRate(9600);
  HostSends(Bytes{0x43});
  ReaderSends(frame, sizeof frame);
  EXPECT_EQ(HostReads(sizeof frame), Bytes(frame, frame + sizeof frame));
  host_.received.erase(host_.received.begin() + 3);
  EXPECT_EQ(host_.received,
            (std::vector<std::pair<std::uint8_t, bool>>{{0x10, false}, {0xFF, false}, {0x03, false}, {0x43, false}}));
  HostSends(Sub(5, {5}) + Sub(5, {6}));
  EXPECT_EQ(host_.breaks, (std::vector<bool>{true, false}));
}

TEST_F(ComPortTest, MalformedCommandsAreIgnoredAndTheStreamGoesOn) {
  HostSends(Bytes{IAC, SB, CPO, 1, 0, 0, IAC, SE} +                    // rate with two value bytes
            Bytes{IAC, SB, CPO, 1, 1, 2, 3, 4, 5, 6, 7, 8, IAC, SE} +  // far too long
            Bytes{IAC, SB, 24, 0, IAC, SE} +                           // another option's subnegotiation
            Bytes{IAC, SB, CPO, 5, 8, IAC, WILL, CPO} +                // broken off by a command
            Bytes{0x55});
  EXPECT_EQ(server_.HostRate(), 0u);
  EXPECT_FALSE(server_.HostDtr());
  EXPECT_EQ(host_.received, (std::vector<std::pair<std::uint8_t, bool>>{{0x55, false}}));
  EXPECT_EQ(HostReads(10), (Bytes{IAC, DO, CPO} + Sub(107, {0x00})));
}

TEST_F(ComPortTest, OneHostAtATimeAndADisconnectDropsDtr) {
  HostSends(Bytes{IAC, WILL, CPO} + Sub(5, {8}) + Sub(5, {11}));
  int second = Connect();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(Readable(server_.ListenFd()));
  server_.OnAcceptable();
  ASSERT_TRUE(Readable(second));
  std::uint8_t b;
  EXPECT_EQ(recv(second, &b, 1, 0), 0) << "the second host is turned away";
  close(second);

  close(client_);
  client_ = -1;
  ASSERT_TRUE(Readable(server_.ClientFd()));
  server_.OnReadable();
  EXPECT_LT(server_.ClientFd(), 0);
  EXPECT_FALSE(server_.HostDtr());
  EXPECT_EQ(host_.lines.back(), (std::pair<bool, bool>{false, false}));
  EXPECT_EQ(server_.HostRate(), 0u);
}

// With look-ahead the simulator works out what is due within the horizon at
// once, its clock leading the wall clock, and holds what it writes for the
// host until the wall clock gets there: nothing leaves early, and the order
// of characters, modem lines and answers to the host's commands is kept.
TEST_F(ComPortTest, LookAheadHoldsWhatIsWrittenUntilItsTime) {
  clock_.SetLookAhead(30 * vk::kSecond);
  HostSends(Bytes{IAC, WILL, CPO});
  EXPECT_EQ(HostReads(10), (Bytes{IAC, DO, CPO} + Sub(107, {0x00})));
  const std::uint8_t frame[] = {0x10, 0x02, 0x42};
  vk::Nanos start = clock_.WallNow();
  // Far off: run at once, but nothing is sent.
  clock_.Schedule(start + 10 * vk::kSecond, [&] {
    server_.Send(frame, sizeof frame);
    server_.SetModemLines(true, false, false, false);
  });
  vk::Nanos next = clock_.RunDue();
  EXPECT_TRUE(clock_.Ahead());
  EXPECT_GE(clock_.Now(), start + 10 * vk::kSecond + 3 * vk::CharacterTime(19200));
  EXPECT_GE(next, start + 10 * vk::kSecond);
  pollfd p{client_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "written ahead of the wall clock, sent early";
  // What the host asks meanwhile is answered behind what is held.
  HostSends(Sub(5, {8}));
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(ComPortTest, LookAheadKeepsTheOrderOfWhatIsHeld) {
  clock_.SetLookAhead(30 * vk::kSecond);
  HostSends(Bytes{IAC, WILL, CPO});
  EXPECT_EQ(HostReads(10), (Bytes{IAC, DO, CPO} + Sub(107, {0x00})));
  const std::uint8_t frame[] = {0x10, 0x02, 0x42};
  clock_.Schedule(clock_.WallNow() + 2 * vk::kMillisecond, [&] {
    server_.Send(frame, sizeof frame);
    server_.SetModemLines(true, false, false, false);
  });
  clock_.RunDue();
  HostSends(Sub(5, {8}));
  while (clock_.RunDue() >= 0) {
  }
  // The lines changed as the frame's first character started; the frame is
  // sent once its last one ended; the host's command was taken after that.
  Bytes expected = Sub(107, {0x11}) + Bytes(frame, frame + sizeof frame) + Sub(105, {8});
  EXPECT_EQ(HostReads(expected.size()), expected);
}

// Timed data needs both ways agreed and the same machine: the simulator
// offers its boot id once the host said WILL and DO, and only the same id
// back turns it on. Another machine's id, a host that asks one way only, or
// one that never asks (pyserial, ser2net) leave the plain line.
TEST_F(ComPortTest, TimedDataOnlyWithBothWaysAgreedAndTheSameBootId) {
  struct Case {
    const char* what;
    Bytes hello;
    Bytes answer;
    Bytes confirm;
    bool timed;
  };
  const Case cases[] = {
      {"same machine",
       {IAC, WILL, TIMED, IAC, DO, TIMED},
       Bytes{IAC, DO, TIMED, IAC, WILL, TIMED} + ClockOffer(kBoot),
       SameClock(kBoot),
       true},
      {"another machine",
       {IAC, WILL, TIMED, IAC, DO, TIMED},
       Bytes{IAC, DO, TIMED, IAC, WILL, TIMED} + ClockOffer(kBoot),
       SameClock("0123abcd-0000-4000-8000-00000000beee"),
       false},
      {"one way only", {IAC, WILL, TIMED}, {IAC, DO, TIMED}, SameClock(kBoot), false},
      {"taken back after agreeing",
       {IAC, WILL, TIMED, IAC, DO, TIMED},
       Bytes{IAC, DO, TIMED, IAC, WILL, TIMED} + ClockOffer(kBoot),
       SameClock(kBoot) + Bytes{IAC, WONT, TIMED},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reconnect();
    HostSends(c.hello);
    EXPECT_EQ(HostReads(c.answer.size()), c.answer);
    HostSends(c.confirm);
    EXPECT_EQ(server_.Timed(), c.timed);
    // The reader's answer: with its times, or plain.
    const std::uint8_t frame[] = {0x10, 0xFF, 0x03};
    ReaderSends(frame, sizeof frame);
    server_.Flush();
    if (c.timed) {
      // Its start is the wall clock's, and has 0xFF doubled in it now and then.
      Bytes value = HostReadsSubnegotiation();
      ASSERT_EQ(value.size(), 1u + 8 + 4 + sizeof frame);
      EXPECT_EQ(value[0], TIMED_DATA);
      EXPECT_EQ(Bytes(value.end() - 3, value.end()), Bytes(frame, frame + sizeof frame));
    } else {
      EXPECT_EQ(HostReads(4), (Bytes{0x10, 0xFF, 0xFF, 0x03}));
    }
  }
  // Without a boot id (none readable) the option is refused like any other.
  Reconnect();
  server_.SetBootId("");
  HostSends(Bytes{IAC, WILL, TIMED, IAC, DO, TIMED});
  EXPECT_EQ(HostReads(6), (Bytes{IAC, DONT, TIMED, IAC, WONT, TIMED}));
}

// With timed data the host's characters reach the reader at their times on
// the host's line, not when they came in (garbled by the rate they were
// sent at), as its receive FIFO hands them over: a run when its last
// character has ended; the reader's answer and its line changes leave as soon as they
// are worked out, each with its time, in one segment, well before the wall
// clock gets there; a DTR change the host timed takes effect at its time.
TEST_F(ComPortTest, TimedDataKeepsNominalTimesBothWays) {
  clock_.SetLookAhead(30 * vk::kSecond);
  AgreeTimed();
  const vk::Nanos ct = vk::CharacterTime(19200);
  const vk::Nanos start = clock_.WallNow() + 10 * vk::kSecond;  // far ahead: nothing waits for it
  auto mono = [&](vk::Nanos t) { return std::uint64_t(t + clock_.Epoch()); };
  Bytes run = Bytes{TIMED_DATA} + Big(mono(start), 8) + Big(std::uint64_t(ct), 4) + Bytes{0x10, 0xFF, 0x03};
  Bytes dtr = TimedSub(Bytes{TIMED_AT} + Big(mono(start + 5 * ct), 8)) + Sub(5, {8});
  HostSends(TimedSub(run) + dtr);
  EXPECT_TRUE(host_.received.empty()) << "received before its time";
  EXPECT_TRUE(host_.lines.empty()) << "DTR changed before its time";
  clock_.RunDue();
  EXPECT_EQ(host_.received, (std::vector<std::pair<std::uint8_t, bool>>{{0x10, false}, {0xFF, false}, {0x03, false}}));
  EXPECT_EQ(host_.receivedAt, (std::vector<vk::Nanos>(3, start + 3 * ct)));
  EXPECT_EQ(host_.linesAt, (std::vector<vk::Nanos>{start + 5 * ct}));
  server_.Flush();
  EXPECT_EQ(HostReads(7), Sub(105, {8}));  // the answer to the DTR command

  // The reader answers 20 ms after the command; a card goes in meanwhile.
  const std::uint8_t reply[] = {0x10, 0x02, 0x60};
  vk::Nanos at = start + 3 * ct + 20 * vk::kMillisecond;
  clock_.Schedule(at - ct, [&] { server_.SetModemLines(true, false, false, false); });
  clock_.Schedule(at, [&] { server_.Send(reply, sizeof reply); });
  clock_.RunDue();
  server_.Flush();
  Bytes expected =
      TimedSub(Bytes{TIMED_AT} + Big(mono(at - ct), 8)) + Sub(107, {0x11}) +
      TimedSub(Bytes{TIMED_DATA} + Big(mono(at), 8) + Big(std::uint64_t(ct), 4) + Bytes(reply, reply + sizeof reply));
  EXPECT_EQ(HostReads(expected.size()), expected);
  EXPECT_LT(clock_.WallNow(), start) << "the test took 10 s?";

  // A run sent at another rate than the reader's is garbage to it, sampled
  // at the rate it was sent at even when the rate changes before its time.
  host_.received.clear();
  HostSends(
      Sub(1, Big(9600, 4)) +
      TimedSub(Bytes{TIMED_DATA} + Big(mono(start + vk::kSecond), 8) + Big(std::uint64_t(2 * ct), 4) + Bytes{0x42}) +
      Sub(1, Big(19200, 4)));
  clock_.RunDue();
  ASSERT_EQ(host_.received.size(), 1u);
  EXPECT_TRUE(host_.received[0].second);
  EXPECT_NE(host_.received[0].first, 0x42);
}

// With timed data the look-ahead counts from the host's clock when that
// leads the wall clock (a chained exchange the host works out ahead): its
// command is taken and answered in the wake that brought it, not a
// character at a time as the wall clock comes within reach. The reader's
// answer leaves at once with its times however long it is, and counts as
// unsent until its characters' times start. The simulator's own events
// beyond the look-ahead wait, and a host's claim far ahead reaches no
// further than a few seconds.
TEST_F(ComPortTest, TimedDataLookAheadFollowsTheHostsClock) {
  const vk::Nanos lookAhead = 50 * vk::kMillisecond;
  clock_.SetLookAhead(lookAhead);
  AgreeTimed();
  const vk::Nanos ct = vk::CharacterTime(19200);
  const vk::Nanos wall = clock_.WallNow();
  const vk::Nanos start = wall + 2 * vk::kSecond;  // the host's clock leads by 2 s
  auto mono = [&](vk::Nanos t) { return std::uint64_t(t + clock_.Epoch()); };
  bool ownEvent = false;
  clock_.Schedule(start + 5 * vk::kSecond, [&] { ownEvent = true; });
  const std::uint8_t reply[300] = {0x10, 0x02};
  const vk::Nanos at = start + 3 * ct + 20 * vk::kMillisecond;  // the reader answers 20 ms after the command
  HostSends(TimedSub(Bytes{TIMED_DATA} + Big(mono(start), 8) + Big(std::uint64_t(ct), 4) + Bytes{0x10, 0x02, 0x03}));
  clock_.Schedule(at, [&] { server_.Send(reply, sizeof reply); });
  vk::Nanos next = clock_.RunDue();
  EXPECT_EQ(host_.receivedAt, (std::vector<vk::Nanos>(3, start + 3 * ct)));
  EXPECT_EQ(clock_.Now(), at);
  // 300 characters: 156 ms on the wire, three times the look-ahead, in one run.
  EXPECT_EQ(server_.Unsent(), sizeof reply - 1) << "the first character's time is running";
  server_.Flush();
  Bytes value = HostReadsSubnegotiation();
  EXPECT_EQ(value,
            Bytes{TIMED_DATA} + Big(mono(at), 8) + Big(std::uint64_t(ct), 4) + Bytes(reply, reply + sizeof reply));
  EXPECT_FALSE(ownEvent) << "an event of the simulator's own beyond the look-ahead ran";
  EXPECT_EQ(next, start + 5 * vk::kSecond - lookAhead);

  // An answer written while the last is still on the wire starts after it.
  clock_.Schedule(at + 40 * ct, [&] { server_.Send(reply, 1); });
  clock_.RunDue();
  EXPECT_EQ(server_.Unsent(), sizeof reply - 40);
  server_.Flush();
  EXPECT_EQ(HostReadsSubnegotiation(),
            Bytes{TIMED_DATA} + Big(mono(at + 300 * ct), 8) + Big(std::uint64_t(ct), 4) + Bytes{0x10});

  // A host that claims to be an hour ahead pulls nothing beyond a few seconds.
  HostSends(TimedSub(Bytes{TIMED_AT} + Big(mono(wall + 3600 * vk::kSecond), 8)));
  clock_.RunDue();
  EXPECT_FALSE(ownEvent);
}

// The host's timed characters reach the reader as a receive FIFO of 16
// hands them over: a group when its last character has ended, so a frame the
// host writes a byte a run (a guard time between) costs one event a group
// rather than one a character. A group ends at 16 characters, at a pause of
// more than four character times, at a change of rate and before anything
// else the host sent (a timed DTR change comes after the characters before
// it). The same whether the host sends one run a character or the spaced
// characters in one message: only the bytes on the connection differ.
TEST_F(ComPortTest, TimedCharactersReachTheReaderAsAReceiveFifoHandsThemOver) {
  clock_.SetLookAhead(30 * vk::kSecond);
  AgreeTimed();
  const vk::Nanos ct = vk::CharacterTime(19200), gap = ct / 2;
  auto mono = [&](vk::Nanos t) { return std::uint64_t(t + clock_.Epoch()); };
  auto run = [&](vk::Nanos at, const Bytes& bytes) {
    return TimedSub(Bytes{TIMED_DATA} + Big(mono(at), 8) + Big(std::uint64_t(ct), 4) + bytes);
  };
  auto spaced = [&](vk::Nanos at, vk::Nanos spacing, const Bytes& bytes) {
    return TimedSub(Bytes{TIMED_SPACED} + Big(mono(at), 8) + Big(std::uint64_t(ct), 4) +
                    Big(std::uint64_t(spacing), 4) + bytes);
  };
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "spaced characters in one message" : "one run a character");
    // DTR low and the reader's rate again, at once, for the next round.
    HostSends(Sub(5, {9}) + Sub(1, Big(19200, 4)));
    clock_.RunDue();
    host_.received.clear();
    host_.receivedAt.clear();
    host_.linesAt.clear();
    const vk::Nanos start = clock_.Now() + vk::kSecond;  // after the round before
    Bytes stream, guarded;
    std::vector<vk::Nanos> ends;  // each character's end on the host's line
    vk::Nanos at = start;
    for (int i = 0; i < 20; ++i, at += ct + gap) {  // one a run, a guard time apart
      if (!joined) stream = stream + run(at, {std::uint8_t(i)});
      guarded.push_back(std::uint8_t(i));
      ends.push_back(at + ct);
    }
    if (joined) stream = spaced(start, ct + gap, guarded);
    at += 10 * ct;  // a pause: the FIFO's time-out
    stream = stream + (joined ? run(at, {20, 21}) : run(at, {20}) + run(at + ct, {21}));
    ends.push_back(at + ct);
    ends.push_back(at + 2 * ct);
    at += 2 * ct + 10 * ct;
    // Spaced wider than the FIFO's time-out: each character is a group.
    const vk::Nanos wide = 6 * ct;
    stream = stream + (joined ? spaced(at, wide, {22, 23}) : run(at, {22}) + run(at + wide, {23}));
    ends.push_back(at + ct);
    ends.push_back(at + wide + ct);
    at += wide + ct;
    stream = stream + TimedSub(Bytes{TIMED_AT} + Big(mono(at), 8)) + Sub(5, {8});  // DTR at the last one's end
    stream = stream + Sub(1, Big(9600, 4)) + run(at, {0x42});                      // at another rate: garbled
    HostSends(stream);
    clock_.RunDue();
    ASSERT_EQ(host_.received.size(), 25u);
    std::vector<vk::Nanos> expected;
    for (int i = 0; i < 16; ++i) expected.push_back(ends[15]);
    for (int i = 16; i < 20; ++i) expected.push_back(ends[19]);
    expected.push_back(ends[21]);
    expected.push_back(ends[21]);
    expected.push_back(ends[22]);
    expected.push_back(ends[23]);
    expected.push_back(at + ct);  // a group of its own
    EXPECT_EQ(host_.receivedAt, expected);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(host_.received[std::size_t(i)], std::make_pair(std::uint8_t(i), false)) << i;
    EXPECT_TRUE(host_.received[24].second);
    EXPECT_EQ(host_.linesAt, (std::vector<vk::Nanos>{ends[23]}));
    EXPECT_LE(host_.linesAt[0], host_.receivedAt[24]);
  }
}

// Malformed timed subnegotiations are dropped and the stream goes on: a run
// cut short, one with no characters or a character time of 0, one longer
// than the longest run, one broken off by a command.
TEST_F(ComPortTest, MalformedTimedDataIsDroppedAndTheStreamGoesOn) {
  clock_.SetLookAhead(30 * vk::kSecond);
  AgreeTimed();
  Bytes tooLong = Bytes{TIMED_DATA} + Big(std::uint64_t(clock_.Epoch()), 8) + Big(1000, 4);
  tooLong.insert(tooLong.end(), 1025, 0x41);
  HostSends(TimedSub(Bytes{TIMED_DATA, 0, 0, 0}) + TimedSub(Bytes{TIMED_DATA} + Big(1, 8) + Big(1000, 4)) +
            TimedSub(Bytes{TIMED_DATA} + Big(1, 8) + Big(0, 4) + Bytes{0x44}) + TimedSub(tooLong) +
            Bytes{IAC, SB, TIMED, TIMED_DATA, 1, 2, IAC, WILL, CPO} + TimedSub(Bytes{TIMED_AT, 1}) + Sub(5, {8}) +
            Bytes{0x55});
  clock_.RunDue();
  // The run with a character time of 0 has no time to go by: received as it came.
  EXPECT_EQ(host_.received, (std::vector<std::pair<std::uint8_t, bool>>{{0x44, false}, {0x55, false}}));
  EXPECT_TRUE(server_.HostDtr()) << "a malformed time does not hold the next command";
}

// Times the host gives are taken only within reach: a run stamped before the
// simulator began is received at once, one stamped an hour (or the largest
// time) ahead no later than a minute from now, and a timed command likewise;
// nothing waits for ever or overflows.
TEST_F(ComPortTest, HostTimesOutOfReachAreBounded) {
  clock_.SetLookAhead(30 * vk::kSecond);
  AgreeTimed();
  const vk::Nanos ct = vk::CharacterTime(19200);
  const vk::Nanos now = clock_.WallNow();
  auto run = [&](std::uint64_t at, std::uint8_t byte) {
    return TimedSub(Bytes{TIMED_DATA} + Big(at, 8) + Big(std::uint64_t(ct), 4) + Bytes{byte});
  };
  const std::uint64_t epoch = std::uint64_t(clock_.Epoch());
  HostSends(run(1, 0x01) + run(epoch + std::uint64_t(now + 3600 * vk::kSecond), 0x02) + run(~std::uint64_t(0), 0x03) +
            TimedSub(Bytes{TIMED_AT} + Big(~std::uint64_t(0), 8)) + Sub(5, {8}));
  clock_.RunDue();
  ASSERT_EQ(host_.received.size(), 1u) << "only the run from the past is due";
  EXPECT_EQ(host_.received[0].first, 0x01);
  // The rest comes within a minute and a character or two of now, in order.
  clock_.SetLookAhead(120 * vk::kSecond);
  clock_.RunDue();
  EXPECT_EQ(host_.received, (std::vector<std::pair<std::uint8_t, bool>>{{0x01, false}, {0x02, false}, {0x03, false}}));
  ASSERT_EQ(host_.receivedAt.size(), 3u);
  for (int i = 1; i < 3; ++i) EXPECT_LE(host_.receivedAt[i], now + 61 * vk::kSecond) << i;
  EXPECT_TRUE(server_.HostDtr());
}

}  // namespace
