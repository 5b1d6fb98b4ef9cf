// The simulator's pseudo-terminal line (sim::PtyLine) in real time, with the
// simulator's look-ahead: the reader's characters reach the host in groups,
// never before the wall clock reaches the end of a group's last character,
// and the host's characters reach the reader in the wake that read them, at
// the end of their character times. Bounded waits on events; the only
// timing assertions are lower bounds (nothing early), which a slow machine
// cannot break.

#include "pty_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Listener : vk::FarEndListener {
  const vk::EventQueue* clock = nullptr;
  std::vector<std::uint8_t> received;
  std::vector<vk::Nanos> receivedAt;
  void OnReceive(std::uint8_t byte, bool) override {
    received.push_back(byte);
    receivedAt.push_back(clock->Now());
  }
  void OnHostLines(bool, bool) override {}
};

class PtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetLookAhead(50 * vk::kMillisecond);
    ASSERT_TRUE(line_.Open());
    line_.Attach(&listener_);
    listener_.clock = &clock_;
    host_ = open(line_.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(host_, &t), 0);
    cfmakeraw(&t);
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    ASSERT_EQ(tcsetattr(host_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    if (host_ >= 0) close(host_);
  }

  // The host reads until `count` bytes have come or the wall clock reaches
  // `until`, running the simulator's due events meanwhile; each byte with
  // the wall time at which it was read.
  void HostReads(std::size_t count, vk::Nanos until) {
    while (got_.size() < count && clock_.WallNow() < until) {
      vk::Nanos next = clock_.RunDue();
      vk::Nanos wait = next < 0 ? until - clock_.WallNow() : std::min(next, until) - clock_.WallNow();
      pollfd p{host_, POLLIN, 0};
      poll(&p, 1, int(std::max<vk::Nanos>(0, wait) / vk::kMillisecond) + 1);
      std::uint8_t buf[64];
      ssize_t n = read(host_, buf, sizeof buf);
      vk::Nanos at = clock_.WallNow();
      for (ssize_t i = 0; i < n; ++i) {
        got_.push_back(buf[i]);
        gotAt_.push_back(at);
      }
    }
  }

  sim::RealTimeClock clock_;
  sim::PtyLine line_{clock_};
  Listener listener_;
  int host_ = -1;
  std::vector<std::uint8_t> got_;
  std::vector<vk::Nanos> gotAt_;
};

// A reply of 40 characters at 38400 bit/s worked out ahead of the wall
// clock: its characters keep the times they got when it was written (a rate
// switch right after changes none of them), count as unsent until their
// times start, and reach the host in groups of 16, 16 and 8, none before
// the wall clock has reached the end of its group's last character. A
// reply dropped on the way (the reader reset) still delivers what was on
// the wire, at its time, and nothing after it.
TEST_F(PtyLineTest, TheReadersCharactersLeaveInGroupsNeverBeforeTheirTime) {
  const vk::Nanos ct = vk::CharacterTime(38400);
  struct Case {
    const char* name;
    bool drop;              // the reader drops its output after 20.5 characters
    std::size_t delivered;  // what reaches the host
  };
  for (const Case& c : {Case{"whole reply", false, 40}, Case{"dropped after 21 started", true, 21}}) {
    SCOPED_TRACE(c.name);
    got_.clear();
    gotAt_.clear();
    line_.SetRate(38400);
    std::uint8_t reply[40];
    for (int i = 0; i < 40; ++i) reply[i] = std::uint8_t(0x30 + i);
    clock_.SetLookAhead(2 * vk::kSecond);
    const vk::Nanos t = clock_.WallNow() + 500 * vk::kMillisecond;  // within the look-ahead: runs at once
    std::size_t unsentAt5 = 0, unsentAfterSwitch = 0;
    clock_.Schedule(t, [&] { line_.Send(reply, sizeof reply); });
    clock_.Schedule(t + 5 * ct + ct / 2, [&] {
      unsentAt5 = line_.Unsent();
      line_.SetRate(9600);
      unsentAfterSwitch = line_.Unsent();
    });
    if (c.drop) clock_.Schedule(t + 20 * ct + ct / 2, [&] { line_.DropUnsent(); });
    clock_.RunDue();
    EXPECT_EQ(unsentAt5, 34u) << "six characters have started";
    EXPECT_EQ(unsentAfterSwitch, 34u);
    EXPECT_LT(clock_.WallNow(), t) << "the machine took half a second for a few events?";
    HostReads(c.delivered, t + 40 * ct + 2 * vk::kSecond);
    ASSERT_EQ(got_.size(), c.delivered);
    for (std::size_t i = 0; i < got_.size(); ++i) {
      EXPECT_EQ(got_[i], reply[i]) << i;
      std::size_t groupEnd = std::min(c.delivered, (i / 16 + 1) * 16);
      EXPECT_GE(gotAt_[i], t + vk::Nanos(groupEnd) * ct) << "character " << i << " came early";
    }
    // Nothing more comes once the whole reply's time is over.
    HostReads(c.delivered + 1, std::max(clock_.WallNow(), t + 40 * ct) + 20 * vk::kMillisecond);
    EXPECT_EQ(got_.size(), c.delivered);
    EXPECT_EQ(line_.Unsent(), 0u);
  }
}

// With modem lines the host's characters take their character time at the
// rate set on its terminal, from when the simulator read them, and reach the
// reader in the wake that read them (the look-ahead runs their end), as one
// group.
TEST_F(PtyLineTest, TheHostsCharactersReachTheReaderInTheWakeThatReadThem) {
  char dir[] = "/tmp/vx7-pty-line-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(line_.EnableModemLines(dir));
  line_.SetRate(19200);
  const std::uint8_t command[] = {0x10, 0x02, 0x65};
  const vk::Nanos before = clock_.WallNow();
  ASSERT_EQ(write(host_, command, sizeof command), ssize_t(sizeof command));
  pollfd p{line_.MasterFd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  line_.OnReadable();
  clock_.RunDue();
  ASSERT_EQ(listener_.received, std::vector<std::uint8_t>(command, command + sizeof command));
  const vk::Nanos ct = vk::CharacterTime(19200);
  EXPECT_EQ(listener_.receivedAt, std::vector<vk::Nanos>(3, listener_.receivedAt[0]));
  EXPECT_GE(listener_.receivedAt[0], before + 3 * ct);
  line_.Vanish();  // removes the channel
  rmdir(dir);
}

}  // namespace
