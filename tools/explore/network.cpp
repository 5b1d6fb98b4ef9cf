// Readers behind a network serial port (the scenario's `network`): between
// the port and the simulated reader, an Rfc2217Line over an in-memory
// stream to a server of the rig's, on the system's virtual clock. Where the
// line may fail anyway, the servers break at seeded moments; a connection
// the server closes is a reader whose cable was pulled (DSR and CTS drop),
// and the reader comes back on a new connection, as the IFD handler's
// recovery brings it back.
#include <random>

#include "tools/explore/run.h"
#include "tools/rig/net_server.h"
#include "vk/rfc2217_line.h"

namespace vx7::explore {

struct Run::Network {
  explicit Network(std::uint64_t seed) : rng(seed * 0x9FB21C651E98DF25ull + 0x2217) {}
  std::mt19937_64 rng;  // the family's own draws
  struct Behind {
    std::unique_ptr<rig::NetServer> server;
    std::unique_ptr<vk::Rfc2217Line> line;
    bool closed = false;  // the server closed the connection (or will, at its next reply)
    Nanos back = 0;       // then: when the cable is plugged back in
  };
  Behind behind[4];
  ~Network() {
    for (Behind& b : behind) b.line.reset();  // the lines first: their servers hear them go
  }
};

rig::Rig::Through Run::NetworkThrough(int i) {
  if (!(sc_.network.readers >> i & 1)) return {};
  if (!network_) network_ = std::make_shared<Network>(sc_.seed);
  rig::NetServerOptions options;
  options.timed = sc_.network.timed;
  options.latency = sc_.network.latency;
  options.seed = sc_.seed * 13 + unsigned(i);
  options.epoch = Nanos(1 + sc_.seed % 1000) * kSecond;
  Network::Behind& b = network_->behind[i];
  b.server = std::make_unique<rig::NetServer>(*sys_, options);
  return [this, i, &b](vk::SerialPort& port) -> vk::FarEnd& {
    std::string error;
    b.line = b.server->Connect(port, &error);
    if (!b.line) Fail("boot", "reader " + std::to_string(i) + ": " + error);
    return *b.server;
  };
}

// The servers' faults are line faults: only while the faults are on, and
// only where a family of the line is on too (a calm line has none).
std::uint32_t Run::NetworkFaults() const {
  if (!faultsOn_) return 0;
  std::uint32_t faults = sc_.network.faults;
  bool lineMayFail = false;
  for (unsigned f = 0; f < kFamilies; ++f) lineMayFail = lineMayFail || (On(Family(f)) && LineFault(f));
  // The plug family plugs the reader back in on its own; a closed
  // connection stays closed until the cable comes back.
  if (On(kPlug)) faults &= ~(1u << unsigned(rig::NetFault::kClose));
  return lineMayFail ? faults : 0;
}

// Reconnects reader `i`'s line; the server may refuse the COM port option
// once (an access server whose port is still held), and the next try is
// taken.
void Run::NetworkReconnect(int i, bool mayRefuse) {
  Network::Behind& b = network_->behind[i];
  ReaderState& r = readers_[size_t(i)];
  std::string who = "reader " + std::to_string(i);
  auto sleep = [this](Nanos t) { Delay(t); };
  b.line.reset();
  if (mayRefuse && network_->rng() % 3 == 0) {
    b.server->options().comPort = false;
    std::string error;
    auto refused = b.server->Connect(*r.port, &error, sleep);
    b.server->options().comPort = true;
    Log(who + ": network serial port refused: " + error);
    if (refused) Fail("network", who + ": a line opened on a server that refused the COM port option");
  }
  std::string error;
  b.line = b.server->Connect(*r.port, &error, sleep);
  if (!b.line) {
    Fail("network", who + ": the network serial port did not open again: " + error);
    return;
  }
  Log(who + std::string(": network serial port connected again") + (b.line->Timed() ? " (timed data)" : ""));
  b.closed = false;
  r.unplugged = false;
  Touched(r);
}

void Run::NetworkStep() {
  std::uint32_t faults = NetworkFaults();
  for (int i = 0; i < sc_.readers; ++i) {
    Network::Behind& b = network_->behind[i];
    if (!b.server) continue;
    ReaderState& r = readers_[size_t(i)];
    std::string who = "reader " + std::to_string(i);
    if (b.closed && sys_->Now() >= b.back) {
      NetworkReconnect(i, true);
      continue;
    }
    // Each draw from the family's own generator, whether or not it is used.
    std::uint64_t chance = network_->rng(), which = network_->rng(), length = network_->rng();
    if (!faults || b.closed || double(chance % 1000) >= sc_.network.rate * 1000) continue;
    std::vector<unsigned> on;
    for (unsigned f = 0; f < kNetFaults; ++f)
      if (faults >> f & 1) on.push_back(f);
    auto fault = rig::NetFault(on[which % on.size()]);
    // A spell short enough that the lines are told again within the lag the
    // model allows a card change.
    Nanos spell = Nanos(50 + length % 750) * kMillisecond;
    Touched(r);
    if (fault == rig::NetFault::kClose) {
      Log(who + ": the network serial port's server closes the connection");
      b.closed = true;
      b.back = sys_->Now() + Nanos(500 + length % 3000) * kMillisecond;
      r.unplugged = r.unpluggedSinceStart = true;
      b.server->Inject(fault, spell);
      continue;
    }
    Log(who + ": network serial port server: " + rig::NetFaultName(fault) + " for " +
        std::to_string(spell / kMillisecond) + " ms");
    b.server->Inject(fault, spell);
  }
}

// Once the faults stop: every server calm (the lines told again), every
// closed connection made anew.
void Run::NetworkHeal() {
  for (int i = 0; i < sc_.readers; ++i) {
    Network::Behind& b = network_->behind[i];
    if (!b.server) continue;
    b.server->Calm();
    if (b.closed || !b.line || !b.line->LineStatus().connected) NetworkReconnect(i, false);
  }
}

}  // namespace vx7::explore
