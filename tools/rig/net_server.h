// A network serial port's server in the same process, on the system's
// virtual clock: the far end a simulated reader talks to, speaking the
// telnet COM port control option (and the timed-data option) to a
// vk::Rfc2217Line over an in-memory transport, as an access server would
// over TCP. It reads the client's stream with the simulator's own parser
// (none of the platform's codec), and breaks the way a broken or hostile
// server does, when told to: garbage, malformed subnegotiations, silence, a
// connection closed in the middle of a reply, absurd times, a trickle of
// single bytes, lost or repeated modem state notifications, and the COM port
// or timed option refused.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "com_port_server.h"
#include "tools/rig/net_faults.h"
#include "vk/port_host.h"
#include "vk/rfc2217_line.h"
#include "vk/rfc2217_transport.h"
#include "vk/system.h"

namespace rig {

struct NetServerOptions {
  bool comPort = true;  // takes the COM port control option
  bool timed = true;    // agrees to timed data
  vk::Nanos latency = 200 * vk::kMicrosecond;
  std::int64_t epoch = 3600 * vk::kSecond;  // the server's clock at the system's time 0
  std::uint64_t seed = 1;                   // its garbage
};

class NetServer : public vk::FarEnd, private vk::rfc2217::MemoryServer, private sim::ComPortParser::Events {
 public:
  NetServer(vk::System& system, NetServerOptions options);
  ~NetServer() override;
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // A new connection to this server, for a line (which owns it): any
  // earlier one is left as it is (closed, or about to be).
  std::unique_ptr<vk::rfc2217::MemoryTransport> Accept();
  // The clock id both ends share.
  static constexpr const char* kClockId = "3f1c2a4e-0000-4000-8000-00000000c10c";
  // Makes a line on `port` through this server and negotiates (from outside
  // the system's threads, or from one of them when `sleep` waits there);
  // null with `error` when the line could not be opened.
  std::unique_ptr<vk::Rfc2217Line> Connect(vk::SerialPort& port, std::string* error,
                                           std::function<void(vk::Nanos)> sleep = {});

  // Starts `fault` now, for `length`.
  void Inject(NetFault fault, vk::Nanos length);
  // Ends every fault now.
  void Calm();
  bool Connected() const { return transport_ && transport_->Connected(); }
  bool Timed() const { return timed_; }
  NetServerOptions& options() { return options_; }

  // ---- vk::FarEnd: the reader's side
  void Attach(vk::FarEndListener* listener) override { listener_ = listener; }
  void Send(const std::uint8_t* data, std::size_t length) override;
  std::size_t Unsent() const override;
  void DropUnsent() override;
  void SetRate(std::uint32_t bitsPerSecond) override { rate_ = bitsPerSecond; }
  std::uint32_t Rate() const override { return rate_; }
  void SetModemLines(bool cts, bool dsr, bool ring, bool dcd) override;
  bool HostDtr() const override { return dtr_; }
  bool HostRts() const override { return rts_; }
  vk::EventQueue& Clock() override { return system_; }

 private:
  // A timed event of the system's, its callable kept in the event itself:
  // the lambdas here capture a few words, so scheduling allocates nothing.
  template <class F>
  void At(vk::Nanos at, F&& fn) {
    system_.Host().Schedule(at, std::forward<F>(fn));
  }
  // ---- the client's side
  void FromClient(const std::uint8_t* bytes, std::size_t length) override { parser_.Feed(bytes, length); }
  void ClientClosed() override;
  void Data(std::uint8_t byte) override;
  void Negotiation(std::uint8_t verb, std::uint8_t option) override;
  void Command(std::uint8_t command, const std::vector<std::uint8_t>& value) override;
  void Timed(const std::uint8_t* sub, std::size_t length) override;

  bool On(NetFault f) const;
  void Reply(std::uint8_t verb, std::uint8_t option);
  void Sub(std::uint8_t option, const std::vector<std::uint8_t>& value);
  void NotifyModemState();
  // Everything for the client goes through here: the faults of the stream.
  void Out(std::vector<std::uint8_t> bytes, bool reply = false);
  void Deliver(const std::vector<std::uint8_t>& bytes);
  void Trickle();
  void Garbage();
  void HostLines(bool dtr, bool rts);
  void CharacterOut();
  void SpellEnds(NetFault fault);

  vk::System& system_;
  NetServerOptions options_;
  std::mt19937_64 rng_;
  vk::rfc2217::MemoryTransport* transport_ = nullptr;
  sim::ComPortParser parser_;
  vk::FarEndListener* listener_ = nullptr;
  std::uint32_t rate_ = 9600, hostRate_ = 0;
  bool dtr_ = false, rts_ = false;
  bool cts_ = false, dsr_ = false, ri_ = false, dcd_ = false;
  std::uint8_t lastState_ = 0;
  bool timedWill_ = false, timedDo_ = false, offered_ = false, timed_ = false;
  // The reader's characters: plain, each leaves when its time on the wire
  // ends; timed, they leave at once with their times.
  std::deque<std::uint8_t> unsent_;
  vk::Nanos wireEnd_ = 0;
  bool pacing_ = false;
  vk::Nanos until_[unsigned(NetFault::kCount)] = {};
  std::vector<std::uint8_t> held_;    // silence
  std::deque<std::uint8_t> trickle_;  // a trickle
  bool trickling_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rig
