// The simulator's line on a pseudo-terminal, in real time: a monotonic clock
// with one-shot callbacks, and a far end whose bytes leave the master side
// one character time apart at the simulator's current rate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "modem_channel.h"
#include "platform/line.h"

namespace sim {

class RealTimeClock : public vk::EventQueue {
 public:
  RealTimeClock();
  // The simulator's time: the wall clock, or the due time of the event that
  // ran last when that is later (see SetLookAhead).
  vk::Nanos Now() const override;
  vk::Nanos WallNow() const;
  // CLOCK_MONOTONIC (ns) at the clock's time 0.
  std::int64_t Epoch() const { return start_; }
  Handle Schedule(vk::Nanos at, std::function<void()> fn) override;
  void Cancel(Handle handle) override;
  // Events due within `horizon` of the wall clock run at once, each at its
  // own time, the clock then leading the wall clock: a reply worked out and
  // paced in one wake. What leaves the simulator must then wait for its
  // time (ScheduleWall). 0, the default, runs every event at its time.
  void SetLookAhead(vk::Nanos horizon) { horizon_ = horizon; }
  // The host's clock has reached `at` (it told so with its timed data): the
  // look-ahead counts from there when that is ahead of the wall clock, so
  // that a host whose own clock leads (a chained exchange worked out ahead)
  // is answered in the wake that brought its command. Taken only up to
  // kMaxReach ahead of the wall clock.
  void Reach(vk::Nanos at);
  static constexpr vk::Nanos kMaxReach = 5 * vk::kSecond;
  bool Ahead() const { return Now() > WallNow(); }
  // Runs `fn` once the wall clock reaches `at`, never earlier.
  Handle ScheduleWall(vk::Nanos at, std::function<void()> fn);
  // Runs every callback that is due; returns the wall time at which the
  // next one is, or -1.
  vk::Nanos RunDue();

 private:
  std::int64_t start_;
  vk::Nanos lead_ = 0;       // the due time of the last event run
  vk::Nanos horizon_ = 0;    // how far ahead of the wall clock events run
  vk::Nanos reach_ = 0;      // the host's clock as it last told it
  vk::Nanos wallSeen_ = -1;  // the wall clock as read for the events RunDue runs
  Handle next_ = 1;
  std::map<std::pair<vk::Nanos, Handle>, std::function<void()>> events_;
  std::map<std::pair<vk::Nanos, Handle>, std::function<void()>> wall_;
};

// With modem lines (EnableModemLines) the pseudo-terminal is a UART's line:
// the reader's CTS and DSR and the host's DTR and RTS travel through the
// channel of modem_channel.h (served in the host's process by
// libvx7-modemlines.so), the host's characters reach the reader one
// character time apart at the rate the host set on its terminal, and
// garbled when that is not the reader's rate. Without them the host's
// characters arrive as they are written and its rate is not looked at.
class PtyLine : public vk::FarEnd {
 public:
  explicit PtyLine(RealTimeClock& clock) : clock_(clock) {}
  ~PtyLine() override;
  // Opens the master, puts the slave in raw mode; false on failure (errno set).
  bool Open();
  const std::string& Path() const { return path_; }
  int MasterFd() const { return master_; }
  // Reads what the host wrote and hands it to the listener.
  void OnReadable();

  // Publishes the modem lines in `dir`; false on failure (errno set).
  bool EnableModemLines(const std::string& dir);
  // The FIFO that brings the host's DTR and RTS (-1 without modem lines).
  int HostLinesFd() const { return hostFifo_; }
  void OnHostLinesReadable();
  // `path` becomes a symbolic link to the pseudo-terminal, following it
  // when it comes back as another one (as /dev/serial/by-id/ does).
  bool SetLink(const std::string& path);
  // The device vanishes (as a USB adapter pulled out: the host's terminal
  // is hung up, the link and the channel removed) and comes back as a new
  // pseudo-terminal, under the same link and with the same modem lines.
  void Vanish();
  bool Return();
  bool Present() const { return master_ >= 0; }

  void Attach(vk::FarEndListener* listener) override { listener_ = listener; }
  void Send(const std::uint8_t* data, std::size_t length) override;
  // The character whose time is running is on the wire already.
  std::size_t Unsent() const override;
  void DropUnsent() override;
  void SetRate(std::uint32_t bitsPerSecond) override { rate_ = bitsPerSecond; }
  std::uint32_t Rate() const override { return rate_; }
  // Without modem lines they are only remembered.
  void SetModemLines(bool cts, bool dsr, bool ring, bool dcd) override;
  bool HostDtr() const override { return channel_ ? hostDtr_ : true; }
  bool HostRts() const override { return channel_ ? hostRts_ : true; }
  vk::EventQueue& Clock() override { return clock_; }

 private:
  static constexpr std::size_t kGroup = 16;
  void ScheduleGroup();
  void SendGroup();
  std::size_t Started() const;
  void CloseModemLines();
  void Publish();
  std::uint32_t HostRate() const;

  RealTimeClock& clock_;
  vk::FarEndListener* listener_ = nullptr;
  int master_ = -1;
  int slave_ = -1;  // kept open so that the master never reads end-of-file
  std::string path_;
  // The reader's characters not written yet, with their times on the wire.
  struct Out {
    vk::Nanos start, end;
    std::uint8_t byte;
  };
  std::deque<Out> unsent_;
  bool sending_ = false;
  vk::EventQueue::Handle pacing_ = 0;
  std::size_t group_ = 0;  // the characters of the group under way
  std::uint32_t rate_ = 19200;
  bool cts_ = false, dsr_ = false, ring_ = false, dcd_ = false;
  // Modem lines.
  std::string linesDir_, link_;
  modem::ModemChannel* channel_ = nullptr;
  std::string channelPath_, fifoPath_;
  int hostFifo_ = -1;
  bool hostDtr_ = false, hostRts_ = false;
  vk::Nanos received_ = 0;  // when the last of the host's characters reaches the reader
};

}  // namespace sim
