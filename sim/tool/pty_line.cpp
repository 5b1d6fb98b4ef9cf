#include "pty_line.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "missampled.h"

namespace sim {

namespace {
std::int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RealTimeClock::RealTimeClock() : start_(MonotonicNanos()) {}

vk::Nanos RealTimeClock::WallNow() const { return MonotonicNanos() - start_; }

// While RunDue runs the events of one wake, they all see the wall clock as
// it was read for them: one clock read a batch rather than one an event (and
// one every time an event asks for the time).
vk::Nanos RealTimeClock::Now() const { return std::max(wallSeen_ >= 0 ? wallSeen_ : WallNow(), lead_); }

vk::EventQueue::Handle RealTimeClock::Schedule(vk::Nanos at, std::function<void()> fn) {
  Handle h = next_++;
  events_.emplace(std::make_pair(at, h), std::move(fn));
  return h;
}

vk::EventQueue::Handle RealTimeClock::ScheduleWall(vk::Nanos at, std::function<void()> fn) {
  Handle h = next_++;
  wall_.emplace(std::make_pair(at, h), std::move(fn));
  return h;
}

void RealTimeClock::Cancel(Handle handle) {
  for (auto* events : {&events_, &wall_}) {
    for (auto it = events->begin(); it != events->end(); ++it) {
      if (it->first.second == handle) {
        events->erase(it);
        return;
      }
    }
  }
}

void RealTimeClock::Reach(vk::Nanos at) {
  if (horizon_ > 0) reach_ = std::max(reach_, std::min(at, WallNow() + kMaxReach));
}

vk::Nanos RealTimeClock::RunDue() {
  // The wall clock is read again only when nothing is due by the last
  // reading: never early, and events run by that reading do not pay for it.
  wallSeen_ = WallNow();
  auto due = [this](vk::Nanos wall) {
    return (!wall_.empty() && wall_.begin()->first.first <= wall) ||
           (!events_.empty() && events_.begin()->first.first <= std::max(wall, reach_) + horizon_);
  };
  for (;;) {
    if (!wall_.empty() && wall_.begin()->first.first <= wallSeen_) {
      auto node = wall_.extract(wall_.begin());
      node.mapped()();
      continue;
    }
    if (!events_.empty() && events_.begin()->first.first <= std::max(wallSeen_, reach_) + horizon_) {
      auto node = events_.extract(events_.begin());
      lead_ = std::max(lead_, node.key().first);
      node.mapped()();
      continue;
    }
    vk::Nanos wall = WallNow();
    if (wall > wallSeen_ && due(wall)) {
      wallSeen_ = wall;
      continue;
    }
    wallSeen_ = -1;
    vk::Nanos next = -1;
    if (!wall_.empty()) next = wall_.begin()->first.first;
    if (!events_.empty()) {
      vk::Nanos at = events_.begin()->first.first - horizon_;
      next = next < 0 ? at : std::min(next, at);
    }
    return next;
  }
}

PtyLine::~PtyLine() {
  CloseModemLines();
  if (!link_.empty()) unlink(link_.c_str());
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyLine::Open() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return false;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
  const char* name = ptsname(master_);
  if (!name) return false;
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) return false;
  termios tio{};
  if (tcgetattr(slave_, &tio) != 0) return false;
  cfmakeraw(&tio);
  if (tcsetattr(slave_, TCSANOW, &tio) != 0) return false;
  int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  return true;
}

void PtyLine::OnReadable() {
  std::uint8_t buf[512];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;
    if (!channel_) {
      for (ssize_t i = 0; i < n; ++i)
        if (listener_) listener_->OnReceive(buf[i], false);
      continue;
    }
    // A UART's line: the characters reach the reader in groups, each when
    // its last stop bit has, behind those still on their way, garbled when
    // the host's terminal runs at another rate than the reader.
    std::uint32_t hostRate = HostRate();
    bool garbled = hostRate != 0 && hostRate != rate_;
    vk::Nanos characterTime = vk::CharacterTime(hostRate ? hostRate : rate_);
    for (ssize_t i = 0; i < n; i += ssize_t(kGroup)) {
      std::vector<std::uint8_t> group(buf + i, buf + std::min<ssize_t>(n, i + ssize_t(kGroup)));
      received_ = std::max(received_, clock_.WallNow()) + vk::Nanos(group.size()) * characterTime;
      if (garbled)
        for (std::uint8_t& b : group) b = Missampled(b, hostRate, rate_);
      clock_.Schedule(received_, [this, group = std::move(group), garbled] {
        if (listener_) listener_->OnReceiveRun(group.data(), group.size(), garbled);
      });
    }
  }
}

// The rate the host set on its terminal (the slave's termios, which the
// simulator holds open), 0 when it is not one of the usual rates.
std::uint32_t PtyLine::HostRate() const {
  termios t{};
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
  switch (cfgetospeed(&t)) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

bool PtyLine::EnableModemLines(const std::string& dir) {
  linesDir_ = dir;
  struct stat st {};
  if (fstat(slave_, &st) != 0) return false;
  channelPath_ = modem::ChannelPath(dir, st.st_rdev);
  fifoPath_ = modem::HostFifoPath(dir, st.st_rdev);
  // A FIFO left by a simulator that was killed is replaced.
  unlink(fifoPath_.c_str());
  if (mkfifo(fifoPath_.c_str(), 0600) != 0) return false;
  // Opened for reading and writing: it never reads end-of-file between hosts.
  hostFifo_ = open(fifoPath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (hostFifo_ < 0) return false;
  std::string temporary = channelPath_ + ".new";
  int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void* p = MAP_FAILED;
  if (ftruncate(fd, sizeof(modem::ModemChannel)) == 0)
    p = mmap(nullptr, sizeof(modem::ModemChannel), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  channel_ = static_cast<modem::ModemChannel*>(p);
  channel_->magic = modem::kMagic;
  channel_->version = modem::kVersion;
  hostDtr_ = hostRts_ = false;
  Publish();
  // In place at once, complete: a host never maps a half-made channel.
  return rename(temporary.c_str(), channelPath_.c_str()) == 0;
}

void PtyLine::SetModemLines(bool cts, bool dsr, bool ring, bool dcd) {
  bool was[modem::kCounters] = {cts_, dsr_, ring_, dcd_};
  cts_ = cts;
  dsr_ = dsr;
  ring_ = ring;
  dcd_ = dcd;
  if (!channel_) return;
  bool now[modem::kCounters] = {cts, dsr, ring, dcd};
  for (int i = 0; i < modem::kCounters; ++i)
    if (was[i] != now[i]) channel_->counts[i].fetch_add(1);
  Publish();
}

// The reader's lines into the channel, and every waiting host woken.
void PtyLine::Publish() {
  std::uint32_t lines =
      (cts_ ? TIOCM_CTS : 0) | (dsr_ ? TIOCM_DSR : 0) | (ring_ ? TIOCM_RNG : 0) | (dcd_ ? TIOCM_CD : 0);
  channel_->device.store(lines);
  channel_->changes.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&channel_->changes), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void PtyLine::OnHostLinesReadable() {
  std::uint8_t buf[64];
  for (;;) {
    ssize_t n = read(hostFifo_, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      hostDtr_ = buf[i] & modem::kHostDtr;
      hostRts_ = buf[i] & modem::kHostRts;
      if (listener_) listener_->OnHostLines(hostDtr_, hostRts_);
    }
  }
}

void PtyLine::CloseModemLines() {
  if (!channel_) return;
  channel_->gone.store(1);
  Publish();
  unlink(channelPath_.c_str());
  unlink(fifoPath_.c_str());
  munmap(channel_, sizeof(modem::ModemChannel));
  channel_ = nullptr;
  if (hostFifo_ >= 0) close(hostFifo_);
  hostFifo_ = -1;
}

bool PtyLine::SetLink(const std::string& path) {
  link_ = path;
  std::string temporary = path + ".new";
  unlink(temporary.c_str());
  if (symlink(path_.c_str(), temporary.c_str()) != 0) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

void PtyLine::Vanish() {
  if (master_ < 0) return;
  if (!link_.empty()) unlink(link_.c_str());
  // Nothing more reaches the host, not even what was on the wire.
  if (sending_) clock_.Cancel(pacing_);
  sending_ = false;
  unsent_.clear();
  bool dtr = hostDtr_, rts = hostRts_;
  CloseModemLines();
  close(slave_);
  close(master_);  // the host's terminal hangs up
  slave_ = master_ = -1;
  // The host's lines went with the device.
  if (listener_ && (dtr || rts)) listener_->OnHostLines(false, false);
}

bool PtyLine::Return() {
  if (master_ >= 0) return true;
  if (!Open()) return false;
  if (!linesDir_.empty() && !EnableModemLines(linesDir_)) return false;
  return link_.empty() || SetLink(link_);
}

// The reader's characters get their times on the wire as they are written,
// one character time apart at its rate behind those still queued: a rate
// switch, a late wake or a clock that runs ahead changes none of them.
void PtyLine::Send(const std::uint8_t* data, std::size_t length) {
  vk::Nanos ct = vk::CharacterTime(rate_);
  vk::Nanos start = std::max(clock_.Now(), unsent_.empty() ? vk::Nanos(0) : unsent_.back().end);
  for (std::size_t i = 0; i < length; ++i, start += ct) unsent_.push_back({start, start + ct, data[i]});
  if (!sending_ && !unsent_.empty()) ScheduleGroup();
}

// The characters leave in groups of up to kGroup, each group written when
// the wall clock reaches the end of its last character (never earlier, even
// when the simulator's clock runs ahead): the host gets them as a UART's
// receive FIFO or a USB adapter hands them over, with one wake a group.
void PtyLine::ScheduleGroup() {
  sending_ = true;
  group_ = std::min(unsent_.size(), kGroup);
  pacing_ = clock_.ScheduleWall(unsent_[group_ - 1].end, [this] { SendGroup(); });
}

void PtyLine::SendGroup() {
  if (master_ < 0) {
    sending_ = false;
    unsent_.clear();
    return;
  }
  std::uint8_t buf[kGroup];
  for (std::size_t i = 0; i < group_; ++i) buf[i] = unsent_[i].byte;
  ssize_t n = write(master_, buf, group_);
  // A full pty buffer (nobody reading) just retries a group later.
  if (n > 0) unsent_.erase(unsent_.begin(), unsent_.begin() + n);
  if (unsent_.empty()) {
    sending_ = false;
    return;
  }
  if (n <= 0) {
    vk::Nanos retry = clock_.WallNow() + vk::Nanos(kGroup) * vk::CharacterTime(rate_);
    pacing_ = clock_.ScheduleWall(retry, [this] { SendGroup(); });
    return;
  }
  ScheduleGroup();
}

// The characters whose time has started are on the wire.
std::size_t PtyLine::Started() const {
  vk::Nanos now = clock_.Now();
  auto first = std::partition_point(unsent_.begin(), unsent_.end(), [now](const Out& c) { return c.start <= now; });
  return std::size_t(first - unsent_.begin());
}

std::size_t PtyLine::Unsent() const { return unsent_.size() - Started(); }

// What is on the wire still arrives, each group at its time.
void PtyLine::DropUnsent() {
  unsent_.resize(Started());
  if (!sending_) return;
  clock_.Cancel(pacing_);
  sending_ = false;
  if (!unsent_.empty()) ScheduleGroup();
}

}  // namespace sim
