#include "vk/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vk {

namespace {
speed_t Speed(std::uint32_t rate) {
  switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}
// A blocked TIOCMIWAIT ends only at a line change, a hang-up or a signal to
// its thread. SIGURG, which is ignored by default and which pcscd does not
// use, gets a handler while a waiter runs, and only then. What keeps it from
// surprising the process that loaded us:
//  - a SIGURG that already has someone else's handler is left alone: the
//    lines are then polled;
//  - a SIGURG that is not our own wake (out-of-band data goes only to a
//    socket's owner, who would have installed a handler of their own) is
//    given to the disposition we found, the default or ignore: nothing;
//  - the disposition found comes back with the last waiter, unless someone
//    installed theirs meanwhile, which is kept;
//  - the waiter unblocks SIGURG for itself, whatever its creator blocked;
//  - a waiter that our signal does not end (a handler installed since that
//    restarts the call) is left behind after kStopWaiterMs: it holds its own
//    copy of the descriptor and nothing of the line's, and ends at the
//    device's next line change or hang-up.
constexpr int kWakeSignal = SIGURG;
constexpr int kStopWaiterMs = 1000;
std::mutex g_wakeMutex;
int g_wakeUsers = 0;
struct sigaction g_wakeSaved {};

void OnWake(int signal, siginfo_t* info, void* context) {
  if (info && info->si_code == SI_TKILL && info->si_pid == getpid()) return;  // our own wake
  struct sigaction found = g_wakeSaved;
  if (found.sa_flags & SA_SIGINFO) {
    if (found.sa_sigaction) found.sa_sigaction(signal, info, context);
  } else if (found.sa_handler != SIG_DFL && found.sa_handler != SIG_IGN) {
    found.sa_handler(signal);
  }
}

bool Ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == OnWake; }

bool TakeWakeSignal() {
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  if (g_wakeUsers == 0) {
    struct sigaction current {};
    sigaction(kWakeSignal, nullptr, &current);
    if (!Ours(current) && (current.sa_flags & SA_SIGINFO)) return false;  // someone else's
    if (!Ours(current) && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) return false;
    struct sigaction wake {};
    wake.sa_sigaction = OnWake;
    wake.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait must end
    sigemptyset(&wake.sa_mask);
    sigaction(kWakeSignal, &wake, Ours(current) ? nullptr : &g_wakeSaved);
  }
  ++g_wakeUsers;
  return true;
}

void ReleaseWakeSignal() {
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  if (--g_wakeUsers > 0) return;
  struct sigaction current {};
  sigaction(kWakeSignal, nullptr, &current);
  if (Ours(current)) sigaction(kWakeSignal, &g_wakeSaved, nullptr);
}

// How often the reader thread reads the modem lines itself: often when
// nothing waits on them, rarely as a safety net when TIOCMIWAIT does. The
// longest it sleeps otherwise (a device without modem lines): what it waits
// for (the device's bytes, its hang-up, a stop) wakes it anyway.
constexpr int kPollLinesMs = 20;
constexpr int kCheckLinesMs = 1000;
}  // namespace

// The modem waiter's own state: it may outlive the line (see kStopWaiterMs).
struct TtyLine::ModemWait {
  int fd = -1;
  std::atomic<bool> stop{false}, done{false};
  std::mutex mutex;               // held while `post` runs, and to take it away
  std::function<void(int)> post;  // the line's, while it has not left the waiter behind
  ~ModemWait() {
    if (fd >= 0) close(fd);
  }
};

TtyLine::TtyLine(System& system, SerialPort& port) : system_(system), port_(port) {}

TtyLine::~TtyLine() {
  stop_ = true;
  WakeReader();
  StopModemWaiter();
  if (reader_.joinable()) reader_.join();
  port_.Attach(nullptr);
  port_.onRateChange = nullptr;
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

void TtyLine::WakeReader() {
  if (wake_ < 0) return;
  std::uint64_t one = 1;
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;  // an eventfd written often enough to fill it is awake already
}

bool TtyLine::Open(const std::string& path, std::string* error) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    *error = path + ": not a serial device";
    close(fd_);
    fd_ = -1;
    return false;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    *error = path + ": eventfd: " + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS8;
  tcsetattr(fd_, TCSANOW, &t);
  int lines = 0;
  modemLines_ = ioctl(fd_, TIOCMGET, &lines) == 0;
  port_.Attach(this);
  port_.onRateChange = [this](std::uint32_t rate) { ApplyRate(rate); };
  ApplyRate(port_.PortRate());
  // Without modem lines the reader counts as present with a card inserted.
  port_.SetModemLines(modemLines_ ? (lines & TIOCM_CTS) : true, modemLines_ ? (lines & TIOCM_DSR) : true);
  dsr_ = !modemLines_ || (lines & TIOCM_DSR);
  connected_ = true;
  if (modemLines_ && TakeWakeSignal()) {
    auto waiter = std::make_shared<ModemWait>();
    waiter->fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    // -1: the waiter ended (no TIOCMIWAIT here, or the device went away):
    // the reader thread polls.
    waiter->post = [this](int lines) {
      if (lines >= 0) {
        PostLines(lines);
        return;
      }
      waiting_ = false;
      WakeReader();  // the reader thread reads the lines itself from now on
    };
    waiter_ = waiter;
    waiting_ = true;
    modemWaiter_ = std::thread([waiter] { ModemWaiter(waiter); });
  }
  reader_ = std::thread([this] { Reader(); });
  return true;
}

void TtyLine::ModemWaiter(const std::shared_ptr<ModemWait>& w) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  while (!w->stop) {
    if (ioctl(w->fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    int lines = 0;
    if (ioctl(w->fd, TIOCMGET, &lines) != 0) continue;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->post) w->post(lines & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD));
  }
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->post) w->post(-1);
  }
  w->done = true;
}

void TtyLine::StopModemWaiter() {
  if (!modemWaiter_.joinable()) return;
  waiter_->stop = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaiterMs);
  while (!waiter_->done && std::chrono::steady_clock::now() < until) {
    pthread_kill(modemWaiter_.native_handle(), kWakeSignal);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (waiter_->done) {
    modemWaiter_.join();
  } else {
    std::lock_guard<std::mutex> lock(waiter_->mutex);
    waiter_->post = nullptr;
    modemWaiter_.detach();
  }
  waiter_.reset();
  ReleaseWakeSignal();
}

// Hands a change of the modem lines to the scheduler.
void TtyLine::PostLines(int lines) {
  if (lastLines_.exchange(lines) == lines) return;
  bool cts = lines & TIOCM_CTS, dsr = lines & TIOCM_DSR;
  bool changed = dsr_ != dsr;
  dsr_ = dsr;
  system_.Post([this, cts, dsr] { port_.SetModemLines(cts, dsr); });
  if (changed) StatusChanged();
}

void TtyLine::ApplyRate(std::uint32_t rate) {
  if (rate == rate_) return;
  rate_ = rate;
  termios t{};
  if (tcgetattr(fd_, &t) == 0) {
    cfsetispeed(&t, Speed(rate));
    cfsetospeed(&t, Speed(rate));
    tcsetattr(fd_, TCSANOW, &t);
  }
  port_.SetRate(rate);  // the emulated line does not garble what the device sent
}

void TtyLine::OnReceive(std::uint8_t byte, bool) {
  ssize_t n;
  do {
    n = write(fd_, &byte, 1);
  } while (n < 0 && errno == EAGAIN);
}

void TtyLine::OnReceiveRun(const std::uint8_t* bytes, std::size_t length, bool) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd_, bytes + done, length - done);
    if (n > 0) done += std::size_t(n);
    else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  }
}

void TtyLine::OnHostLines(bool dtr, bool rts) {
  if (!modemLines_) return;
  int lines = 0;
  ioctl(fd_, TIOCMGET, &lines);
  lines = dtr ? lines | TIOCM_DTR : lines & ~TIOCM_DTR;
  lines = rts ? lines | TIOCM_RTS : lines & ~TIOCM_RTS;
  ioctl(fd_, TIOCMSET, &lines);
}

// Hands the device's bytes and modem-line changes to the scheduler. Between
// them the thread sleeps until the device sends, hangs up or the modem lines
// are due to be read (every kPollLinesMs when nothing else follows them, as
// a safety net every kCheckLinesMs when TIOCMIWAIT does), or it is woken
// (a stop, the modem waiter gone).
void TtyLine::Reader() {
  using Clock = std::chrono::steady_clock;
  // The lines are read once soon after the open as well: a change between
  // the open's own reading and the modem waiter's first wait is seen then,
  // not a safety-net period later.
  auto lastCheck = Clock::now() - std::chrono::milliseconds(waiting_ ? kCheckLinesMs - kPollLinesMs : 0);
  while (!stop_) {
    int timeout = kCheckLinesMs;
    if (modemLines_) {
      auto period = std::chrono::milliseconds(waiting_ ? kCheckLinesMs : kPollLinesMs);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(lastCheck + period - Clock::now()).count();
      timeout = int(std::clamp<decltype(left)>(left, 0, kCheckLinesMs));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = poll(p, 2, timeout);
    if (r > 0 && (p[1].revents & POLLIN)) {
      std::uint64_t count;
      ssize_t n = read(wake_, &count, sizeof count);
      (void)n;
    }
    const short device = r > 0 ? p[0].revents : 0;
    bool gone = !(device & POLLIN) && (device & (POLLHUP | POLLERR | POLLNVAL));
    if (device & POLLIN) {
      std::vector<std::uint8_t> buffer(256);
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n > 0) {
        received_ += std::uint64_t(n);
        buffer.resize(size_t(n));
        system_.Post([this, buffer] { port_.Send(buffer.data(), buffer.size()); });
      }
      // A terminal that was hung up (a USB adapter pulled out, a
      // pseudo-terminal whose master closed) polls readable and reads end
      // of file, or fails with EIO.
      gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (gone) {
      connected_ = false;
      system_.Post([this] { port_.SetModemLines(false, false); });  // the device went away
      StatusChanged();
      break;
    }
    auto now = Clock::now();
    if (modemLines_ && now - lastCheck >= std::chrono::milliseconds(waiting_ ? kCheckLinesMs : kPollLinesMs)) {
      lastCheck = now;
      int lines = 0;
      if (ioctl(fd_, TIOCMGET, &lines) == 0) PostLines(lines & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD));
    }
  }
}

}  // namespace vk
