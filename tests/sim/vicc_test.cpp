// The bridge to a virtual card process (vicc): message framing, a connection
// that inserts the card and a closing that removes it, the card playing T=0
// and T=1 itself while the peer sees whole APDUs, and what a broken peer
// leads to. The peer is the test's end of a socket; its answers are queued in
// the socket before the card call that reads them, so nothing waits on time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "vicc_bridge.h"

namespace simtest {
namespace {

// vicc's own ISO/IEC 7816 card: T=1, TA1 13, IFSC 32 by default.
const Bytes kViccAtr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
// T=0 only.
const Bytes kT0Atr = {0x3B, 0x02, 0x14, 0x50};
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

Bytes Framed(const Bytes& payload) {
  Bytes f(2 + payload.size());
  f[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// The test's end of a connection to the bridge.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Write(const Bytes& raw) {
    if (raw.empty()) return;
    ASSERT_EQ(send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  }
  void Answer(const Bytes& payload) { Write(Framed(payload)); }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The whole messages the bridge sent since the last call. Everything the
  // bridge writes is in the socket when its call returns.
  std::vector<Bytes> Messages() {
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      rx_.insert(rx_.end(), buf, buf + n);
    }
    std::vector<Bytes> out;
    while (rx_.size() >= 2) {
      std::size_t length = static_cast<std::size_t>(rx_[0] << 8 | rx_[1]);
      if (rx_.size() < 2 + length) break;
      out.emplace_back(rx_.begin() + 2, rx_.begin() + 2 + static_cast<long>(length));
      rx_.erase(rx_.begin(), rx_.begin() + 2 + static_cast<long>(length));
    }
    return out;
  }

  // True when the bridge closed its end (after whatever it sent before).
  bool ClosedByBridge() {
    Messages();
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    std::uint8_t b;
    return recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  Bytes rx_;
};

using Messages = std::vector<Bytes>;

// ----- framing -----------------------------------------------------------------

TEST(ViccConnection, EveryMessageIsOneWriteOfLengthAndPayload) {
  // A sequenced-packet pair keeps each write a record of its own.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  Peer peer(sv[1]);
  sim::ViccConnection c(sv[0], 1 * kS);
  Bytes longApdu = {0x00, 0xD6, 0x00, 0x00, 0xFF};
  longApdu.resize(300, 0x5A);
  c.PowerOn(false);
  c.PowerOn(true);
  c.PowerOff();
  EXPECT_TRUE(c.SendMessage(longApdu));
  std::vector<Bytes> records;
  std::uint8_t buf[1024];
  for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) records.emplace_back(buf, buf + n);
  Bytes longFrame = Concat({0x01, 0x2C}, longApdu);
  EXPECT_EQ(records, (Messages{{0x00, 0x01, 0x01}, {0x00, 0x01, 0x02}, {0x00, 0x01, 0x00}, longFrame}));
}

TEST(ViccConnection, AnswerSplitIntoDataAndStatusWordAndFailuresGive6F00Once) {
  using sim::ApduResult;
  struct Case {
    const char* what;
    Bytes raw;  // what the peer has sent when the card calls
    bool close;
    ApduResult expect;
  };
  // Good answers are followed by a second one, for the next call.
  const Bytes next = Framed({0x90, 0x00});
  const Case cases[] = {
      {"data and status word", Concat(Framed({0xAA, 0xBB, 0x90, 0x00}), next), false, {{0xAA, 0xBB}, 0x90, 0x00}},
      {"status word alone", Concat(Framed({0x6A, 0x82}), next), false, {{}, 0x6A, 0x82}},
      {"zero length", {0x00, 0x00, 0x90, 0x00}, false, {{}, 0x6F, 0x00}},
      {"length above the bound", {0x10, 0x01, 0x90, 0x00}, false, {{}, 0x6F, 0x00}},
      {"largest length", {0xFF, 0xFF, 0x90, 0x00}, false, {{}, 0x6F, 0x00}},
      {"no status word", Framed({0x90}), false, {{}, 0x6F, 0x00}},
      {"closed in the middle of the length", {0x00}, true, {{}, 0x6F, 0x00}},
      {"closed in the middle of the payload", {0x00, 0x05, 0x01, 0x02}, true, {{}, 0x6F, 0x00}},
      {"closed", {}, true, {{}, 0x6F, 0x00}},
      {"silent (no time to wait)", {}, false, {{}, 0x6F, 0x00}},
      {"half a message, then silent", {0x00, 0x04, 0x01}, false, {{}, 0x6F, 0x00}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Peer peer(sv[1]);
    sim::ViccConnection c(sv[0], 0);  // a zero time-out: what is not there has failed
    std::vector<std::string> failures;
    c.SetFailureHandler([&](const std::string& why) { failures.push_back(why); });
    peer.Write(k.raw);
    if (k.close) peer.ShutdownWrite();
    ApduResult r = c.Execute(kChallenge);
    EXPECT_EQ(r.data, k.expect.data);
    EXPECT_EQ(r.sw1, k.expect.sw1);
    EXPECT_EQ(r.sw2, k.expect.sw2);
    EXPECT_EQ(peer.Messages(), Messages{kChallenge});
    bool failed = k.expect.sw1 == 0x6F;
    EXPECT_EQ(failures.size(), failed ? 1u : 0u);
    EXPECT_EQ(c.Alive(), !failed);
    if (failed) {
      // Dead: answers at once, sends nothing, reports nothing again.
      c.PowerOn(false);
      EXPECT_EQ(c.Execute(kChallenge).sw1, 0x6F);
      EXPECT_TRUE(peer.ClosedByBridge());
      EXPECT_EQ(failures.size(), 1u);
    } else {
      EXPECT_EQ(c.Execute(kChallenge).sw1, 0x90);  // the next message was left whole
    }
  }
}

// ----- the bridge with the reader -----------------------------------------------

class ViccTest : public SimTest {
 protected:
  void SetUp() override {
    Start(Config(nullptr));
    bridge = std::make_unique<sim::ViccBridge>(*reader, clock);
    ASSERT_TRUE(bridge->Listen(0));
    ASSERT_NE(bridge->Port(), 0);
  }

  // Lets the bridge take what is waiting on its sockets, then runs what it
  // scheduled.
  void Pump() {
    std::vector<pollfd> fds = bridge->PollFds();
    ASSERT_GT(poll(fds.data(), fds.size(), 2000), 0);
    bridge->OnPoll(fds.data(), fds.size());
    clock.RunFor(1 * kMs);
  }

  // A new connection to the bridge, accepted.
  std::unique_ptr<Peer> Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bridge->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto peer = std::make_unique<Peer>(fd);
    Pump();
    return peer;
  }

  // A vicc that answers the ATR request with `atr`.
  std::unique_ptr<Peer> Insert(const Bytes& atr) {
    auto peer = Connect();
    EXPECT_EQ(peer->Messages(), Messages{{0x04}});
    peer->Answer(atr);
    Pump();
    return peer;
  }

  bool UserCardPresent() {
    Bytes r = Must(Cmd(0x65, 0));
    return r.size() >= 6 && (r[4] & 0x08);
  }

  Bytes Send(std::uint8_t pcb, const Bytes& inf) { return Exchange(0, T1(pcb, inf)); }

  std::unique_ptr<sim::ViccBridge> bridge;
};

TEST_F(ViccTest, ConnectionInsertsTheCardWithViccsAtrAndClosingRemovesIt) {
  EXPECT_FALSE(UserCardPresent());
  auto peer = Insert(kViccAtr);
  EXPECT_TRUE(UserCardPresent());
  // The answer-to-reset is vicc's; power up, warm reset and power down
  // reach it as control bytes.
  EXPECT_EQ(DataOf(PowerUp(0)), Concat({0x01}, kViccAtr));
  EXPECT_EQ(peer->Messages(), Messages{{0x01}});
  EXPECT_EQ(DataOf(Must(Cmd(0x64, 0))), Concat({0x01}, kViccAtr));
  EXPECT_EQ(peer->Messages(), Messages{{0x02}});
  Must(Cmd(0x63, 0));
  EXPECT_EQ(peer->Messages(), Messages{{0x00}});

  // A second vicc meanwhile is turned away; the first stays.
  auto second = Connect();
  EXPECT_TRUE(second->ClosedByBridge());
  EXPECT_TRUE(UserCardPresent());
  EXPECT_EQ(reader->CardIn(0), bridge->Card());

  // vicc going away is the card leaving; the next vicc is a new card.
  peer->Close();
  Pump();
  EXPECT_FALSE(UserCardPresent());
  EXPECT_EQ(reader->CardIn(0), nullptr);
  auto third = Insert(kT0Atr);
  EXPECT_TRUE(UserCardPresent());
  EXPECT_EQ(DataOf(PowerUp(0)), Concat({0x01}, kT0Atr));
}

TEST_F(ViccTest, BrokenAnswerToResetLeavesTheSlotEmptyAndFree) {
  const std::pair<const char*, Bytes> cases[] = {
      {"one byte", Framed({0x3B})},
      {"34 bytes", Framed(Concat({0x3B, 0x0F}, Bytes(32, 0x41)))},
      {"zero length", {0x00, 0x00}},
      {"length above the bound", {0xFF, 0xFF, 0x3B}},
  };
  for (const auto& [what, raw] : cases) {
    SCOPED_TRACE(what);
    auto peer = Connect();
    EXPECT_EQ(peer->Messages(), Messages{{0x04}});
    peer->Write(raw);
    Pump();
    EXPECT_TRUE(peer->ClosedByBridge());
    EXPECT_EQ(reader->CardIn(0), nullptr);
    EXPECT_FALSE(bridge->Busy());
  }
  // Closing before answering frees the slot too; a good vicc then gets in.
  auto quitter = Connect();
  quitter->Close();
  Pump();
  EXPECT_FALSE(bridge->Busy());
  auto good = Insert(Concat({0x3B, 0x0F}, Bytes(15, 0x41)));  // 17 bytes: within bounds
  EXPECT_TRUE(UserCardPresent());
  // A vicc that never answers the ATR request is given up after the time-out.
  good->Close();
  Pump();
  auto mute = Connect();
  EXPECT_TRUE(bridge->Busy());
  clock.RunFor(11 * kS);
  EXPECT_FALSE(bridge->Busy());
  EXPECT_TRUE(mute->ClosedByBridge());
}

TEST_F(ViccTest, T1ApduReachesViccWholeAndItsAnswerComesBackChained) {
  auto peer = Insert(kViccAtr);
  Select(0, 0x10);
  peer->Messages();
  // 65 bytes to the card in IFSC 32 blocks: vicc sees nothing until the last.
  Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 60};
  for (int i = 0; i < 60; ++i) apdu.push_back(static_cast<std::uint8_t>(0xA0 + i));
  Bytes answer;
  for (int i = 0; i < 70; ++i) answer.push_back(static_cast<std::uint8_t>(i));
  answer.insert(answer.end(), {0x90, 0x00});
  peer->Answer(answer);
  EXPECT_EQ(Send(0x20, Bytes(apdu.begin(), apdu.begin() + 32)), T1(0x90, {}));
  EXPECT_EQ(Send(0x60, Bytes(apdu.begin() + 32, apdu.begin() + 64)), T1(0x80, {}));
  EXPECT_TRUE(peer->Messages().empty());
  // 72 bytes back in IFSD 32 blocks, each further one asked for by R(N(R)).
  Bytes got;
  Bytes b = Send(0x00, Bytes(apdu.begin() + 64, apdu.end()));
  EXPECT_EQ(peer->Messages(), Messages{apdu});
  std::uint8_t nr = 1;
  int blocks = 1;
  while (b.size() > 4 && (b[1] & 0x20) && blocks < 10) {
    got.insert(got.end(), b.begin() + 3, b.end() - 1);
    b = Send(static_cast<std::uint8_t>(0x80 | nr << 4), {});
    nr ^= 1;
    ++blocks;
  }
  ASSERT_GE(b.size(), 4u);
  got.insert(got.end(), b.begin() + 3, b.end() - 1);
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(got, answer);
  EXPECT_TRUE(peer->Messages().empty());
}

TEST_F(ViccTest, T0TpdusBecomeApdusByTheDirectionOfIns) {
  auto peer = Insert(kT0Atr);
  Select(0, 0x00);
  peer->Messages();
  struct Case {
    const char* what;
    Bytes tpdu;
    Bytes viccAnswer;  // empty: vicc is not asked
    Bytes viccGets;
    Bytes hostGets;
  };
  const Case cases[] = {
      {"case 2, Le = P3",
       {0x00, 0xB0, 0x00, 0x00, 0x04},
       {0x01, 0x02, 0x03, 0x04, 0x90, 0x00},
       {0x00, 0xB0, 0x00, 0x00, 0x04},
       {0x01, 0x02, 0x03, 0x04, 0x90, 0x00}},
      {"case 2, answer shorter than Le",
       {0x00, 0xCA, 0x00, 0x5A, 0x08},
       {0x11, 0x22, 0x90, 0x00},
       {0x00, 0xCA, 0x00, 0x5A, 0x08},
       {0x6C, 0x02}},
      {"case 2, error without data",
       {0x00, 0xB2, 0x01, 0x0C, 0x00},
       {0x6A, 0x83},
       {0x00, 0xB2, 0x01, 0x0C, 0x00},
       {0x6A, 0x83}},
      {"case 1, any CLA", {0x80, 0x10, 0x00, 0x00, 0x00}, {0x90, 0x00}, {0x80, 0x10, 0x00, 0x00}, {0x90, 0x00}},
      {"case 3",
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
       {0x90, 0x00},
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
       {0x90, 0x00}},
      {"case 4: the answer waits behind 61xx",
       {0x00, 0x88, 0x00, 0x00, 0x02, 0xC1, 0xC2},
       {0xD1, 0xD2, 0xD3, 0x90, 0x00},
       {0x00, 0x88, 0x00, 0x00, 0x02, 0xC1, 0xC2},
       {0x61, 0x03}},
      {"GET RESPONSE from the card", {0x00, 0xC0, 0x00, 0x00, 0x03}, {}, {}, {0xD1, 0xD2, 0xD3, 0x90, 0x00}},
      {"GET RESPONSE with nothing kept goes to vicc",
       {0x00, 0xC0, 0x00, 0x00, 0x02},
       {0x69, 0x85},
       {0x00, 0xC0, 0x00, 0x00, 0x02},
       {0x69, 0x85}},
      {"odd INS carries data: incoming",
       {0x00, 0xCB, 0x3F, 0xFF, 0x02, 0x5C, 0x00},
       {0x53, 0x01, 0xAA, 0x90, 0x00},
       {0x00, 0xCB, 0x3F, 0xFF, 0x02, 0x5C, 0x00},
       {0x61, 0x03}},
      {"a warning keeps no data",
       {0x00, 0x88, 0x00, 0x00, 0x01, 0xC1},
       {0xD1, 0x62, 0x83},
       {0x00, 0x88, 0x00, 0x00, 0x01, 0xC1},
       {0x62, 0x83}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.viccAnswer.empty()) peer->Answer(k.viccAnswer);
    EXPECT_EQ(Exchange(0, k.tpdu), k.hostGets);
    EXPECT_EQ(peer->Messages(), k.viccGets.empty() ? Messages{} : Messages{k.viccGets});
  }
  EXPECT_EQ(reader->CardIn(0), bridge->Card());
}

TEST_F(ViccTest, BrokenAnswerGives6F00AndRemovesTheCard) {
  struct Case {
    const char* what;
    Bytes raw;
    bool close;
  };
  const Case cases[] = {
      {"zero length", {0x00, 0x00}, false},
      {"length above the bound", {0x10, 0x01, 0x90, 0x00}, false},
      {"closed in the middle of a message", {0x00, 0x0A, 0x01, 0x02}, true},
      {"closed instead of answering", {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto peer = Insert(kViccAtr);
    Select(0, 0x10);
    peer->Messages();
    peer->Write(k.raw);
    if (k.close) peer->ShutdownWrite();
    EXPECT_EQ(Send(0x00, kChallenge), T1(0x00, {0x6F, 0x00}));
    EXPECT_EQ(peer->Messages(), Messages{kChallenge});
    EXPECT_TRUE(peer->ClosedByBridge());
    EXPECT_EQ(reader->CardIn(0), nullptr);
    EXPECT_FALSE(UserCardPresent());
    EXPECT_FALSE(bridge->Busy());
  }
  // Under T=0 too; and vicc speaking unasked between commands ends it as well.
  auto peer = Insert(kT0Atr);
  Select(0, 0x00);
  peer->Write({0x00, 0x00});
  EXPECT_EQ(Exchange(0, kChallenge), (Bytes{0x6F, 0x00}));
  EXPECT_EQ(reader->CardIn(0), nullptr);
  auto chatty = Insert(kT0Atr);
  chatty->Answer({0x90, 0x00});
  Pump();
  EXPECT_EQ(reader->CardIn(0), nullptr);
  EXPECT_TRUE(chatty->ClosedByBridge());
}

}  // namespace
}  // namespace simtest
