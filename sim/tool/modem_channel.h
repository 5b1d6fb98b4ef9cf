// Modem lines for a pseudo-terminal: the channel through which the simulator
// drives a UART's input lines (CTS, DSR, RI, DCD) and sees the host's output
// lines (DTR, RTS) on a pseudo-terminal, which has none of its own.
//
// The simulator (vx7-readersim --pty --modem-lines DIR) creates, for the
// pseudo-terminal whose slave device is MAJOR:MINOR,
//   DIR/tty-MAJOR-MINOR       a shared page holding `ModemChannel`,
//   DIR/tty-MAJOR-MINOR.host  a FIFO on which each change of the host's lines
//                             arrives as one byte (kHostDtr | kHostRts), in order.
// In the host's process, libvx7-modemlines.so (LD_PRELOAD, with
// VX7_MODEM_LINES=DIR in its environment) serves TIOCMGET, TIOCMSET,
// TIOCMBIS, TIOCMBIC, TIOCMIWAIT and TIOCGICOUNT on a descriptor of that
// slave from the channel; everything else about the descriptor (termios,
// reads, writes, poll, hang-up) is the pseudo-terminal's own.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace modem {

constexpr std::uint32_t kMagic = 0x4d375856;  // "VX7M"
constexpr std::uint32_t kVersion = 1;

// Bits of the FIFO's bytes.
constexpr std::uint8_t kHostDtr = 0x01;
constexpr std::uint8_t kHostRts = 0x02;

// Indexes into `ModemChannel::counts`, the transitions of each input line
// (what TIOCGICOUNT reports and TIOCMIWAIT compares).
enum Counter { kCts, kDsr, kRng, kDcd, kCounters };

struct ModemChannel {
  std::uint32_t magic;
  std::uint32_t version;
  std::atomic<std::uint32_t> device;  // TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD, as the device drives them
  // Bumped after every change of `device`, `counts` or `gone`, then woken
  // (a futex shared between the processes): what TIOCMIWAIT sleeps on.
  std::atomic<std::uint32_t> changes;
  std::atomic<std::uint32_t> counts[kCounters];
  std::atomic<std::uint32_t> host;  // TIOCM_DTR | TIOCM_RTS, as the host last set them
  // The device vanished (its pseudo-terminal is being closed): every modem
  // call fails with EIO, as on a hung-up terminal.
  std::atomic<std::uint32_t> gone;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the channel is shared between processes");

inline std::string ChannelPath(const std::string& dir, dev_t slave) {
  return dir + "/tty-" + std::to_string(major(slave)) + "-" + std::to_string(minor(slave));
}
inline std::string HostFifoPath(const std::string& dir, dev_t slave) { return ChannelPath(dir, slave) + ".host"; }

}  // namespace modem
