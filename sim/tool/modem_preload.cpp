// libvx7-modemlines.so: a pseudo-terminal's missing modem lines, for the
// process that uses it (LD_PRELOAD, with VX7_MODEM_LINES=DIR set).
//
// The modem-line requests (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC,
// TIOCMIWAIT, TIOCGICOUNT) on a descriptor of a pseudo-terminal slave for
// which the simulator published a channel in DIR (modem_channel.h) are served
// from that channel; every other request, and every descriptor without a
// channel, goes to the C library's ioctl unchanged. Without VX7_MODEM_LINES
// the library changes nothing.
//
// As a UART's driver does, DTR and RTS rise when the descriptor is first
// used for its modem lines (a real port raises them at open) and drop when
// it is closed (HUPCL). A vanished device (the simulator marks the channel
// gone, then closes the pseudo-terminal) fails every request with EIO.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "modem_channel.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

IoctlFn RealIoctl() {
  static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return fn;
}
CloseFn RealClose() {
  static CloseFn fn = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  return fn;
}

const char* Dir() {
  static const char* dir = std::getenv("VX7_MODEM_LINES");
  return dir && *dir ? dir : nullptr;
}

// The channels mapped so far, by the slave's device number and the channel
// file's inode (a device that came back has a new channel). A mapping is
// kept for the process's life: a few pages, one per device that appeared.
struct Mapping {
  dev_t rdev = 0;
  ino_t ino = 0;
  modem::ModemChannel* channel = nullptr;
};
constexpr int kMappings = 64;
Mapping g_mappings[kMappings];
int g_mapped = 0;

// Descriptors in use for their modem lines, for the DTR drop at close.
struct Use {
  int fd = -1;
  modem::ModemChannel* channel = nullptr;
  dev_t rdev = 0;
};
constexpr int kUses = 64;
Use g_uses[kUses];
std::atomic<int> g_inUse{0};  // how many g_uses are set: close() looks only then
std::mutex g_mutex;

// Tells the simulator of the host's new lines.
void Announce(dev_t rdev, std::uint32_t host) {
  std::string fifo = modem::HostFifoPath(Dir(), rdev);
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // nobody listens any more
  std::uint8_t b = ((host & TIOCM_DTR) ? modem::kHostDtr : 0) | ((host & TIOCM_RTS) ? modem::kHostRts : 0);
  ssize_t ignored = write(fd, &b, 1);
  (void)ignored;
  RealClose()(fd);
}

void SetHost(modem::ModemChannel* c, dev_t rdev, std::uint32_t host) {
  host &= TIOCM_DTR | TIOCM_RTS;
  if (c->host.exchange(host) != host) Announce(rdev, host);
}

// The channel of `fd`'s device, or nullptr (not a pseudo-terminal slave the
// simulator serves).
modem::ModemChannel* ChannelOf(int fd, dev_t* rdev) {
  if (!Dir()) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  std::string path = modem::ChannelPath(Dir(), st.st_rdev);
  struct stat cs {};
  if (stat(path.c_str(), &cs) != 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  modem::ModemChannel* channel = nullptr;
  for (int i = 0; i < g_mapped && !channel; ++i)
    if (g_mappings[i].rdev == st.st_rdev && g_mappings[i].ino == cs.st_ino) channel = g_mappings[i].channel;
  if (!channel) {
    if (g_mapped == kMappings) return nullptr;
    int cfd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (cfd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(modem::ModemChannel), PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
    RealClose()(cfd);
    if (p == MAP_FAILED) return nullptr;
    channel = static_cast<modem::ModemChannel*>(p);
    if (channel->magic != modem::kMagic || channel->version != modem::kVersion) {
      munmap(p, sizeof(modem::ModemChannel));
      return nullptr;
    }
    g_mappings[g_mapped++] = {st.st_rdev, cs.st_ino, channel};
  }
  *rdev = st.st_rdev;
  // First use of this descriptor: the port's open raised DTR and RTS.
  for (Use& u : g_uses) {
    if (u.fd != fd) continue;
    if (u.channel == channel) return channel;
    u = Use{};  // the number of a descriptor closed behind our back, used again
    --g_inUse;
  }
  for (Use& u : g_uses) {
    if (u.fd >= 0) continue;
    u = {fd, channel, st.st_rdev};
    ++g_inUse;
    break;
  }
  if (!channel->gone.load()) SetHost(channel, st.st_rdev, TIOCM_DTR | TIOCM_RTS);
  return channel;
}

int Fail(int error) {
  errno = error;
  return -1;
}

std::uint32_t Counted(const modem::ModemChannel* c, int i) { return c->counts[i].load(); }

// TIOCMIWAIT: until one of the lines in `mask` changes. A signal ends the
// wait with EINTR (the futex's own), a vanished device with EIO.
int WaitForChange(int fd, modem::ModemChannel* c, unsigned long mask) {
  const int lines[modem::kCounters] = {TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CD};
  std::uint32_t before[modem::kCounters];
  for (int i = 0; i < modem::kCounters; ++i) before[i] = Counted(c, i);
  for (;;) {
    std::uint32_t seen = c->changes.load();
    if (c->gone.load()) return Fail(EIO);
    for (int i = 0; i < modem::kCounters; ++i)
      if ((mask & unsigned(lines[i])) && Counted(c, i) != before[i]) return 0;
    // A device that went without a word (the simulator killed) hangs the
    // terminal up: looked at every 200 ms.
    timespec limit{0, 200 * 1000 * 1000};
    long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&c->changes), FUTEX_WAIT, seen, &limit, nullptr, 0);
    if (r != 0 && errno == EINTR) return Fail(EINTR);
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) return Fail(EIO);
  }
}

int Serve(int fd, modem::ModemChannel* c, dev_t rdev, unsigned long request, void* arg) {
  if (c->gone.load()) return Fail(EIO);
  switch (request) {
    case TIOCMGET: {
      if (!arg) return Fail(EFAULT);
      *static_cast<int*>(arg) = int(c->device.load() | c->host.load());
      return 0;
    }
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
      if (!arg) return Fail(EFAULT);
      std::uint32_t v = std::uint32_t(*static_cast<int*>(arg)) & (TIOCM_DTR | TIOCM_RTS);
      std::lock_guard<std::mutex> lock(g_mutex);  // the changes reach the FIFO in the order they were made
      std::uint32_t host = c->host.load();
      host = request == TIOCMSET ? v : request == TIOCMBIS ? (host | v) : (host & ~v);
      SetHost(c, rdev, host);
      return 0;
    }
    case TIOCMIWAIT: return WaitForChange(fd, c, reinterpret_cast<unsigned long>(arg));
    case TIOCGICOUNT: {
      if (!arg) return Fail(EFAULT);
      serial_icounter_struct counts{};
      counts.cts = int(Counted(c, modem::kCts));
      counts.dsr = int(Counted(c, modem::kDsr));
      counts.rng = int(Counted(c, modem::kRng));
      counts.dcd = int(Counted(c, modem::kDcd));
      *static_cast<serial_icounter_struct*>(arg) = counts;
      return 0;
    }
    default: return Fail(ENOTTY);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  switch (request) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMIWAIT:
    case TIOCGICOUNT:
      if (dev_t rdev = 0; modem::ModemChannel* c = ChannelOf(fd, &rdev)) return Serve(fd, c, rdev, request, arg);
      break;
    default: break;
  }
  return RealIoctl()(fd, request, arg);
}

__attribute__((visibility("default"))) int close(int fd) {
  if (g_inUse.load() > 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Use& u : g_uses) {
      if (u.fd != fd) continue;
      if (!u.channel->gone.load()) SetHost(u.channel, u.rdev, 0);  // HUPCL
      u = Use{};
      --g_inUse;
    }
  }
  return RealClose()(fd);
}

}  // extern "C"
