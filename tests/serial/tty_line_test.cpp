// The serial device line (vk::TtyLine) on a real pseudo-terminal whose modem
// lines libvx7-modemlines.so serves (linked in ahead of the C library, so
// its ioctl and close are the ones TtyLine calls) from the channel the
// simulator's line publishes. Real time by nature: bounded waits on events,
// no timing assertions.

#include "vk/tty_line.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pty_line.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace {

// The library reads VX7_MODEM_LINES once, at the first modem request: one
// folder for the whole program.
const std::string& LinesDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/vx7-tty-test-XXXXXX";
    std::string made = mkdtemp(name) ? name : "/tmp";
    setenv("VX7_MODEM_LINES", made.c_str(), 1);
    return made;
  }();
  return dir;
}

// The host lines the device saw, in order.
struct HostLines : vk::FarEndListener {
  std::vector<std::pair<bool, bool>> seen;
  void OnReceive(std::uint8_t, bool) override {}
  void OnHostLines(bool dtr, bool rts) override { seen.emplace_back(dtr, rts); }
};

void OtherHandler(int) {}

class TtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinesDir();
    ASSERT_TRUE(device_.Open());
    ASSERT_TRUE(device_.EnableModemLines(LinesDir()));
    device_.Attach(&host_);
    options_.realTime = true;
    sys_ = std::make_unique<vk::System>(options_);
    port_ = &sys_->AddSerialPort(1);
  }
  void TearDown() override {
    line_.reset();
    sys_.reset();
    sigaction(SIGURG, &saved_, nullptr);
  }
  void OpenLine() {
    line_ = std::make_unique<vk::TtyLine>(*sys_, *port_);
    std::string error;
    ASSERT_TRUE(line_->Open(device_.Path(), &error)) << error;
  }
  // Runs the system until `done` holds, for at most 5 s.
  bool Within(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    sys_->RunUntil([&] { return done() || std::chrono::steady_clock::now() > end; });
    return done();
  }
  // The host lines the device has been told of since the last call.
  std::vector<std::pair<bool, bool>> HostLinesSeen() {
    device_.OnHostLinesReadable();
    auto seen = std::move(host_.seen);
    host_.seen.clear();
    return seen;
  }
  static struct sigaction Urg() {
    struct sigaction now {};
    sigaction(SIGURG, nullptr, &now);
    return now;
  }
  static bool Default(const struct sigaction& a) { return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL; }

  sim::RealTimeClock clock_;
  sim::PtyLine device_{clock_};
  HostLines host_;
  vk::System::Options options_;
  std::unique_ptr<vk::System> sys_;
  vk::SerialPort* port_ = nullptr;
  std::unique_ptr<vk::TtyLine> line_;
  struct sigaction saved_ = Urg();
};

TEST_F(TtyLineTest, ModemLinesBothWaysAndTheWakeSignalOnlyWhileOpen) {
  device_.SetModemLines(false, true, false, false);
  OpenLine();
  EXPECT_TRUE(line_->LineStatus().modemLines);
  EXPECT_TRUE(Within([&] { return port_->Dsr() && !port_->Cts(); }));
  EXPECT_FALSE(Default(Urg())) << "TIOCMIWAIT's waiter has its wake signal";
  // A card in and out, and a SIGURG that is none of ours meanwhile: the
  // waiter follows each change.
  device_.SetModemLines(true, true, false, false);
  EXPECT_TRUE(Within([&] { return port_->Cts(); }));
  kill(getpid(), SIGURG);
  device_.SetModemLines(false, true, false, false);
  EXPECT_TRUE(Within([&] { return !port_->Cts(); }));
  // Open raised DTR and RTS; the port's changes reach the device in order.
  EXPECT_EQ(HostLinesSeen(), (std::vector<std::pair<bool, bool>>{{true, true}}));
  line_->OnHostLines(false, true);
  line_->OnHostLines(true, true);
  EXPECT_EQ(HostLinesSeen(), (std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}));
  line_.reset();
  EXPECT_EQ(HostLinesSeen(), (std::vector<std::pair<bool, bool>>{{false, false}})) << "DTR drops at close";
  EXPECT_TRUE(Default(Urg())) << "the disposition found comes back";
}

TEST_F(TtyLineTest, AHandlerOfSomeoneElsesIsLeftAloneAndTheLinesArePolled) {
  struct sigaction theirs {};
  theirs.sa_handler = OtherHandler;
  sigemptyset(&theirs.sa_mask);
  theirs.sa_flags = SA_RESTART;
  // Installed before the line opens: kept, and the line polls.
  sigaction(SIGURG, &theirs, nullptr);
  OpenLine();
  EXPECT_EQ(Urg().sa_handler, OtherHandler);
  device_.SetModemLines(true, true, false, false);
  EXPECT_TRUE(Within([&] { return port_->Cts() && port_->Dsr(); }));
  line_.reset();
  EXPECT_EQ(Urg().sa_handler, OtherHandler);
  // Installed while the line is open: kept when it closes.
  sigaction(SIGURG, &saved_, nullptr);
  OpenLine();
  EXPECT_FALSE(Default(Urg()));
  sigaction(SIGURG, &theirs, nullptr);
  line_.reset();
  EXPECT_EQ(Urg().sa_handler, OtherHandler);
  // Ignored since: the wake never arrives, and the waiter is left behind
  // (it ends at the next line change) rather than hang the close.
  sigaction(SIGURG, &saved_, nullptr);
  OpenLine();
  signal(SIGURG, SIG_IGN);
  auto start = std::chrono::steady_clock::now();
  line_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Urg().sa_handler, SIG_IGN);
  device_.SetModemLines(false, true, false, false);
}

TEST_F(TtyLineTest, ADeviceThatVanishesIsSeenGone) {
  device_.SetModemLines(true, true, false, false);
  OpenLine();
  EXPECT_TRUE(Within([&] { return port_->Dsr(); }));
  device_.Vanish();  // the terminal hangs up: it polls readable and reads end of file
  // The reader thread marks the line gone and posts the lines' drop to the
  // scheduler: both are seen, in either order.
  EXPECT_TRUE(Within([&] { return !line_->LineStatus().connected && !port_->Dsr() && !port_->Cts(); }));
}

TEST_F(TtyLineTest, APlainPseudoTerminalShowsAReaderWithACard) {
  sim::PtyLine plain(clock_);
  ASSERT_TRUE(plain.Open());
  line_ = std::make_unique<vk::TtyLine>(*sys_, *port_);
  std::string error;
  ASSERT_TRUE(line_->Open(plain.Path(), &error)) << error;
  EXPECT_FALSE(line_->LineStatus().modemLines);
  EXPECT_TRUE(port_->Cts() && port_->Dsr());
  EXPECT_TRUE(Default(Urg())) << "no waiter, no wake signal";
}

}  // namespace
