#include "ifd/recovery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ifd/log.h"
#include "vk/rfc2217_line.h"

namespace vx7ifd {

namespace {

// How often the watch looks for readers to bring back, and how long a probe
// of a network serial port may take.
constexpr int kWatchMs = 250;
// While every reader runs on a live line the watch is woken by the lines'
// changes and otherwise looks only this often.
constexpr int kIdleWatchMs = 1000;
constexpr int kProbeMs = 200;

// Whether the device behind `device` can be opened again: the path exists
// and can be opened for reading and writing, or the network serial port's
// server takes a connection within `ms`. Off the loop: it may block.
bool Reachable(const std::string& device, int ms) {
  std::string host, service;
  if (!vk::rfc2217::ParseAddress(device, &host, &service)) return access(device.c_str(), R_OK | W_OK) == 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a && !ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soError = 0;
      socklen_t len = sizeof soError;
      ok = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
    }
    close(fd);
  }
  freeaddrinfo(list);
  return ok;
}

}  // namespace

void Recovery::Start() {
  thread_ = std::thread([this] { Watch(); });
}

void Recovery::Stop() {
  { std::lock_guard<std::mutex> lock(mutex_); }  // the watch sees the stop or is asleep for the notice
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Recovery::Poke() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poked_ = true;
  }
  cv_.notify_all();
}

// Every kWatchMs, a reader that pcscd holds and that is gone is restarted
// when its device answers again (DSR high on a line that is still there, or
// a device that can be opened again). Meanwhile its calls answer at once
// that the reader is gone.
// While all is well (every reader pcscd holds runs on a live line) the watch
// sleeps until a line changes or a reader is found gone (Poke), looking
// anyway every kIdleWatchMs: a process that serves APDUs is not woken four
// times a second for nothing.
// The watch's lock covers its sleep only, so that a poke never comes between
// its look at the flags and its sleep (and is then missed until the next
// look); a probe runs without it.
void Recovery::Watch() {
  bool attention = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(attention ? kWatchMs : kIdleWatchMs),
                   [&] { return loop_.Stopping() || (!attention && poked_.load()); });
      poked_ = false;
      if (loop_.Stopping()) break;
    }
    attention = false;
    for (int index = 0; index < Readers::kReaders; ++index) {
      ReaderUnit& rd = readers_[index];
      if (rd.restarting) attention = true;
      if (!rd.wanted || rd.restarting) continue;
      if (!readers_.Gone(index)) {
        // The line is down under a running reader: whatever exchange is
        // under way will get no answer, and ends now rather than after the
        // driver's time-outs; the driver then closes the port.
        vk::DeviceLine::Status line = rd.LineStatus();
        if (rd.running && (!line.connected || (line.modemLines && !line.dsr))) {
          attention = true;
          loop_.Post([&rd] {
            if (rd.port) rd.port->AbortTransfers();
          });
        }
        continue;
      }
      attention = true;
      vk::DeviceLine::Status line = rd.LineStatus();
      bool back = line.connected ? (!line.modemLines || line.dsr) : Reachable(rd.device, kProbeMs);
      if (!back) continue;
      rd.restarting = true;
      bool posted = loop_.Post([this, index] {
        loop_.System().CreateThread("ifd restart", [this, index] {
          ReaderUnit& rd = readers_[index];
          if (rd.wanted) {
            std::string device = rd.device;
            if (readers_.Restart(index).empty()) HandlerLog().Info("reader %d on %s is back", index, device.c_str());
          }
          rd.restarting = false;
        });
      });
      if (!posted) rd.restarting = false;
    }
  }
}

}  // namespace vx7ifd
