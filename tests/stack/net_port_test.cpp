// A reader behind a network serial port, on virtual time: the line's own
// code (negotiation, modem state, timed runs and the trust limits on the
// server's times, the close) over an in-memory stream to a server of the
// rig's, and what each of that server's faults leaves the stack with.
#include <string>

#include "stack_fixture.h"
#include "tools/rig/net_server.h"
#include "vk/rfc2217_line.h"

namespace {

using rig::NetFault;
using vk::kMillisecond;
using vk::kSecond;
using vkt::Bytes;

class NetPort : public vkt::Stack {
 protected:
  void TearDown() override {
    // The readers go first (the stack's teardown), then their lines, then
    // the servers.
    for (auto& r : readers) {
      if (r.file) sys().Close(r.file);
      rig().Remove(r);
      r.file = nullptr;
    }
    lines_.clear();
    Stack::TearDown();
    servers_.clear();
  }

  // A reader behind a new server with `options`; null when its line could
  // not be opened (`error` then says why).
  Reader* PlugBehind(rig::NetServerOptions options, std::string* error = nullptr) {
    options.seed = vkt::Seed();
    auto& server = *servers_.emplace_back(std::make_unique<rig::NetServer>(sys(), options));
    std::string why;
    bool opened = true;
    Reader& r = Plug(DefaultConfig(), 0, false, [&](vk::SerialPort& port) -> vk::FarEnd& {
      auto line = server.Connect(port, &why);
      opened = line != nullptr;
      if (line) lines_.push_back(std::move(line));
      return server;
    });
    if (error) *error = why;
    if (!opened) return nullptr;
    EXPECT_EQ(rig().Start(r), STATUS_SUCCESS);
    return &r;
  }
  rig::NetServer& server(size_t i = 0) { return *servers_[i]; }
  vk::Rfc2217Line& line(size_t i = 0) { return *lines_[i]; }

  // A cold reset and a challenge on the T=1 card: the answer-to-reset the
  // card has and 8 bytes with 90 00, or a failure; never a success with
  // other data. Returns whether both succeeded.
  bool Session(Reader& r, PFILE_OBJECT file) {
    auto atr = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    EXPECT_FALSE(NT_SUCCESS(atr.status) && atr.status != STATUS_SUCCESS) << vk::StatusText(atr.status);
    if (atr.status != STATUS_SUCCESS) return false;
    EXPECT_EQ(atr.data, std::static_pointer_cast<sim::ProcessorCard>(r.sim->CardIn(0))->Atr());
    auto protocol = Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4);
    if (protocol.status != STATUS_SUCCESS) return false;
    auto challenge =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    if (challenge.status != STATUS_SUCCESS) return false;
    EXPECT_EQ(challenge.data.size(), 18u);
    EXPECT_EQ(challenge.data.size() == 18 ? challenge.data[16] * 256 + challenge.data[17] : 0, 0x9000);
    return true;
  }

  std::vector<std::unique_ptr<rig::NetServer>> servers_;
  std::vector<std::unique_ptr<vk::Rfc2217Line>> lines_;
};

TEST_F(NetPort, NegotiatesAndRunsASessionWithAndWithoutTimedData) {
  for (bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "timed data" : "plain RFC 2217");
    rig::NetServerOptions options;
    options.timed = timed;
    Reader* r = PlugBehind(options);
    ASSERT_NE(r, nullptr);
    size_t i = servers_.size() - 1;
    EXPECT_EQ(line(i).Timed(), timed);
    EXPECT_EQ(server(i).Timed(), timed);
    auto status = line(i).LineStatus();
    EXPECT_TRUE(status.connected);
    EXPECT_TRUE(status.modemLines);
    EXPECT_TRUE(status.dsr);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(*r);
      vk::Nanos start = sys().Now();
      EXPECT_TRUE(Session(*r, file));
      // A few frames at 9600 bit/s: well under a second either way.
      EXPECT_LT(sys().Now() - start, 2 * kSecond);
    }));
  }
}

TEST_F(NetPort, ARefusedComPortOptionOpensNoLine) {
  rig::NetServerOptions options;
  options.comPort = false;
  std::string error;
  EXPECT_EQ(PlugBehind(options, &error), nullptr);
  EXPECT_NE(error.find("does not take the COM port control option"), std::string::npos) << error;
}

// Each fault for a spell while the client works: every request ends (no
// hang), a failure is a clear status and a success has the right data; once
// the spell is over, a session succeeds again, and the times a server gave
// never held the line for longer than the trust limits allow.
TEST_F(NetPort, EachFaultOfTheServerLeavesTheStackWhole) {
  for (unsigned f = 0; f < unsigned(NetFault::kCount); ++f) {
    NetFault fault = NetFault(f);
    if (fault == NetFault::kClose) continue;  // below
    SCOPED_TRACE(rig::NetFaultName(fault));
    Reader* r = PlugBehind({});
    ASSERT_NE(r, nullptr);
    rig::NetServer& s = server(servers_.size() - 1);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(*r);
      ASSERT_TRUE(Session(*r, file));
      for (int round = 0; round < 4; ++round) {
        s.Inject(fault, 800 * kMillisecond);
        vk::Nanos start = sys().Now();
        Session(*r, file);
        // A request's own time-outs bound it, whatever the server did.
        EXPECT_LT(sys().Now() - start, 60 * kSecond);
      }
      s.Calm();
      Wait(2 * kSecond);
      bool healed = false;
      for (int tries = 0; tries < 3 && !healed; ++tries) healed = Session(*r, file);
      EXPECT_TRUE(healed);
    }));
    r->file ? sys().Close(r->file) : void();
    r->file = nullptr;
    rig().Remove(*r);
  }
}

// A timed reply whose times are absurd is taken within the trust limits: a
// second per character is replaced by the rate's own, a start far ahead is
// held to the limit past the host's own reach.
TEST_F(NetPort, AbsurdTimesDoNotStretchAReply) {
  Reader* r = PlugBehind({});
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(line().Timed());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(*r);
    ASSERT_TRUE(Session(*r, file));
    for (NetFault fault : {NetFault::kSlowCharacter, NetFault::kFarFuture, NetFault::kBeforeEpoch}) {
      SCOPED_TRACE(rig::NetFaultName(fault));
      server().Inject(fault, 10 * kSecond);
      vk::Nanos start = sys().Now();
      EXPECT_TRUE(Session(*r, file));
      // Three exchanges, each reply taken no later than 250 ms past the host's end.
      EXPECT_LT(sys().Now() - start, 3 * kSecond);
      server().Calm();
    }
  }));
}

// A connection the server closes in the middle of a reply is a reader whose
// cable was pulled: DSR drops, card tracking gives the port up; a new
// connection and a new start bring the reader back.
TEST_F(NetPort, AConnectionClosedMidReplyIsAPulledCable) {
  Reader* r = PlugBehind({});
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(*r);
    ASSERT_TRUE(Session(*r, file));
    server().Inject(NetFault::kClose, 10 * kSecond);
    auto atr = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    EXPECT_FALSE(NT_SUCCESS(atr.status)) << vk::StatusText(atr.status);
    Wait(3 * kSecond);
    EXPECT_FALSE(line().LineStatus().connected);
    EXPECT_FALSE(r->port->Dsr());
    EXPECT_FALSE(r->port->Cts());
    EXPECT_FALSE(r->port->IsOpen()) << "card tracking keeps a port whose reader is gone";
    sys().Close(file);
    r->file = nullptr;
  }));
  EXPECT_FALSE(server().Connected());
  // The handler's way back: the dead device removed, a new connection, a new start.
  rig().Remove(*r);
  std::string error;
  auto again = server().Connect(*r->port, &error);
  ASSERT_NE(again, nullptr) << error;
  lines_.push_back(std::move(again));
  ASSERT_EQ(rig().Add(*r), STATUS_SUCCESS);
  ASSERT_EQ(rig().Start(*r), STATUS_SUCCESS);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(*r);
    EXPECT_TRUE(Session(*r, file));
  }));
}

// A card removed while the server loses its notifications is seen once they
// come again; repeated ones change nothing.
TEST_F(NetPort, ModemStateLostOrRepeatedEndsRight) {
  Reader* r = PlugBehind({});
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(*r);
    server().Inject(NetFault::kRepeatModemState, 60 * kSecond);
    server().Inject(NetFault::kDropModemState, 2 * kSecond);
    auto absent = CardSlot(file).StartIsAbsent();
    r->sim->RemoveCard(0);
    Wait(1 * kSecond);
    EXPECT_FALSE(absent->done) << "a removal nobody was told of";
    Wait(2 * kSecond);
    EXPECT_TRUE(absent->done);
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    r->sim->InsertCard(sim::MakeT1Card(vkt::Seed()), 0);
    Wait(1 * kSecond);
    auto present = CardSlot(file).StartIsPresent();
    vkt::Settle();
    EXPECT_TRUE(present->done);
    EXPECT_EQ(present->status, STATUS_SUCCESS);
  }));
}

}  // namespace

namespace {

// A close the line's negotiation saw is seen again once the line runs, as a
// socket's end is: a line never looks connected over a closed transport.
class MemoryTransport : public vkt::SystemTest {};

TEST_F(MemoryTransport, ACloseSeenWhileOpeningIsSeenAgainOnceWatched) {
  struct Server : vk::rfc2217::MemoryServer {
    void FromClient(const std::uint8_t*, std::size_t) override {}
    void ClientClosed() override {}
  } server;
  vk::rfc2217::MemoryTransport transport(sys(), 100 * vk::kMicrosecond, vk::kSecond, "id");
  std::string error;
  EXPECT_FALSE(transport.Open("x", &error));  // nobody listens
  EXPECT_EQ(error, "connection refused");
  transport.Listen(&server);
  ASSERT_TRUE(transport.Open("x", &error));
  const std::uint8_t hello[] = {1, 2, 3};
  transport.ToClient(hello, sizeof hello);
  transport.Close();
  Bytes got;
  EXPECT_FALSE(transport.Pump(
      vk::kSecond, [] { return false; },
      [&](const std::uint8_t* b, std::size_t n) { got.insert(got.end(), b, b + n); }));
  EXPECT_EQ(got, Bytes({1, 2, 3}));
  bool closed = false;
  transport.Watch([&](const std::uint8_t*, std::size_t n) { closed = closed || n == 0; });
  sys().RunFor(vk::kMillisecond);
  EXPECT_TRUE(closed);
}

}  // namespace
