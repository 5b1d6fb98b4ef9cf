// The stack when the world misbehaves: removal during a request, readers
// that lie or vanish mid-exchange, events during a callback, a gate that
// closes again, a serial driver that answers at once forever.
#include "reader/frame/vx7rd.h"
#include "stack_fixture.h"
#include "support/sim_fault.h"

namespace sim {
void PrintTo(FaultKind kind, std::ostream* os) { *os << FaultName(kind); }
}  // namespace sim

namespace {

using vk::kMillisecond;
using vk::kSecond;
using vkt::Bytes;
using vkt::FaultOf;

// Holds the port's next modem-status reads (count 0: every one) back by
// `delay`.
vk::SerialFault LateStatusReads(vk::Nanos delay, unsigned count = 1) {
  vk::SerialFault late;
  late.kind = vk::SerialFault::Kind::Delay;
  late.ioControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
  late.count = count;
  late.delay = delay;
  return late;
}

class Misbehaving : public vkt::Stack {
 protected:
  // A READ BINARY of 256 bytes of the simulated cards' EF 0001 (byte i =
  // i mod 256), as it must come back: the data and 90 00.
  static Bytes WholeReadOfEf0001() {
    Bytes whole;
    for (int i = 0; i < 256; ++i) whole.push_back(std::uint8_t(i));
    whole.push_back(0x90);
    whole.push_back(0x00);
    return whole;
  }
  size_t Count(vk::SerialPort& port, UCHAR major) {
    size_t n = 0;
    for (auto& r : port.Requests()) n += r.major == major;
    return n;
  }
};

// A SAM-slot request is still in its exchange when the reader goes: removal
// must wait for it before it frees the slot's records (orderly and surprise).
TEST_F(Misbehaving, RemovalWaitsForASamSlotRequestInsideTheDriver) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
    auto& r = Plug(DefaultConfig(), surprise ? 2 : 1);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond).Slot(1));
      auto sam = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
      Wait(100 * kMillisecond);
      ASSERT_FALSE(sam->done);
      sys().Close(file);
      r.file = nullptr;
      bool removed = false;
      sys().CreateThread("pnp", [&] {
        if (surprise) sys().SurpriseRemoveDevice(r.port->Device());
        else sys().RemoveDevice(r.port->Device());
        removed = true;
      });
      Wait(500 * kMillisecond);
      EXPECT_FALSE(removed) << "removal went on while the SAM request was inside";
      sys().Wait(sam);
      EXPECT_EQ(sam->status, STATUS_SUCCESS);
      Wait(5 * kSecond);
      EXPECT_TRUE(removed);
    }));
    EXPECT_EQ(r.port->Device()->AttachedDevice, nullptr);
  }
}

// A reader whose DSR is low from the start: card tracking queues the port's
// close, and a removal that comes before the worker runs must neither free
// the queued work item nor close the port a second time.
TEST_F(Misbehaving, AReaderLostAtStartIsClosedOnceWhenRemovedAtOnce) {
  auto& r = Plug(DefaultConfig(), 0, false);
  r.sim->Unplug();
  ASSERT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  sys().RemoveDevice(r.port->Device());
  EXPECT_EQ(Count(*r.port, IRP_MJ_CLOSE), 1u);
  EXPECT_EQ(r.port->Device()->AttachedDevice, nullptr);
}

// Query-stop, a request waits at the gate, cancel-stop wakes it, and a
// second query-stop closes the gate before it ran: it must wait again, not
// slip into the library with the gate closed.
TEST_F(Misbehaving, ARequestWokenAtTheGateLooksAgainBeforeEntering) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ULONG tag = SCARD_ATTR_VENDOR_NAME;
    auto waiting = CardSlot(file).Start(rig::ioctl::GetAttribute(tag, 32));
    Wait(100 * kMillisecond);
    ASSERT_FALSE(waiting->done);
    // Both from this thread, with no wait in between for the woken request.
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Wait(kSecond);
    EXPECT_FALSE(waiting->done) << "a request entered with the gate closed";
    EXPECT_EQ(r.de()->IoCount, 0);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    sys().Wait(waiting);
    EXPECT_EQ(waiting->status, STATUS_SUCCESS);
  }));
}

// A serial driver that refuses every wait at once while its status reads
// succeed at once: the cycle must end after a bounded number of steps,
// without nesting completions and without looping at the same instant, and
// the port is given up (closed, to be enumerated again) whether the
// refusals begin while tracking waits (a card event ends its wait) or as a
// request that talked to the reader restarts tracking on its way out: left
// open with tracking stopped, no card event would ever be seen again.
TEST_F(Misbehaving, CardTrackingEndsWhenTheSerialDriverRefusesEveryWait) {
  for (bool inCallback : {false, true}) {
    SCOPED_TRACE(inCallback ? "the refusals begin in a request" : "the refusals begin with a card event");
    auto& r = PlugWithCard(inCallback ? sim::MakeT0Card() : nullptr);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      Wait(kSecond);
      size_t logged = sys().Log().size();
      r.port->ClearRequests();
      r.port->AddFault(
          {vk::SerialFault::Kind::Fail, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, 0, STATUS_INVALID_PARAMETER});
      if (inCallback) {
        // The exchange's own wait is refused too.
        EXPECT_NE(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
      } else {
        r.sim->InsertCard(sim::MakeT0Card(), 0);  // ends the pending wait: the refusals begin
      }
      Wait(kSecond);
      EXPECT_GE(sys().FindLog("[Vxr_SerialEvent] the serial port keeps failing, tracking stops\n", logged), 0);
      size_t reads = 0;
      for (auto& q : r.port->Requests()) reads += q.ioControlCode == IOCTL_SERIAL_GET_MODEMSTATUS;
      EXPECT_LE(reads, size_t(VXR_TRACKING_FAILURE_LIMIT + 1));
      EXPECT_FALSE(r.port->IsOpen()) << "card tracking stopped and the port kept";
      r.port->ClearFaults();
    }));
  }
  EXPECT_EQ(sys().CountViolations(vk::Rule::CompletionNestedTooDeep), 0u);
}

// The link's own results never reach a caller: every reader function
// returns an NTSTATUS failure for a reader that NAKs, garbles or cuts off
// every reply (the verifier also reports any request completed with them).
struct LinkCase {
  const char* name;
  sim::FaultKind kind;
  NTSTATUS expected;
};
class LinkResults : public vkt::Stack, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkResults, BecomeNtStatusFailuresForEveryReaderFunction) {
  const LinkCase& c = GetParam();
  auto& r = PlugWithCard(sim::MakeDualCard());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    // Every reply of the reader is broken from here on.
    auto failing = [&] { r.sim->SetFaults(sim::FaultRates{}.Set(FaultOf(c.kind), 1.0)); };
    failing();
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, c.expected);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64).status, c.expected);
    r.sim->ClearFaults();
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    failing();
    auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_NE(t.status, STATUS_SUCCESS);
    EXPECT_TRUE(t.status & 0x80000000u) << std::hex << t.status;
    EXPECT_EQ(t.status & 0x20000000u, 0u) << std::hex << t.status;
    r.sim->ClearFaults();
  }));
  EXPECT_EQ(sys().CountViolations(vk::Rule::IrpCompletedWithUndefinedStatus), 0u);
}

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Faults, LinkResults,
                         ::testing::Values(LinkCase{"Nak", sim::FaultKind::kNak, STATUS_DEVICE_PROTOCOL_ERROR},
                                           LinkCase{"BadCheck", sim::FaultKind::kBadCheck, STATUS_DEVICE_DATA_ERROR},
                                           // A frame's end with no start: the reply's head lost on the line.
                                           LinkCase{"LostHead", sim::FaultKind::kLoseHead, STATUS_DEVICE_DATA_ERROR}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// A serial read or write that the serial driver ends with STATUS_TIMEOUT
// (its own time-outs ran out) did not do its work; NT_SUCCESS takes 0x102
// for a success, so it must never become a request's status: a power down
// that did not happen reported done (explorer seed 388523). Every request
// of the port's major function fails with it, on every try.
TEST_F(Misbehaving, ASerialRequestEndedWithStatusTimeoutFailsTheRequest) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    for (UCHAR major : {UCHAR(IRP_MJ_READ), UCHAR(IRP_MJ_WRITE)}) {
      SCOPED_TRACE(major == IRP_MJ_READ ? "read" : "write");
      r.port->AddFault({vk::SerialFault::Kind::Fail, major, 0, 0, STATUS_TIMEOUT});
      auto& sc = r.de()->SmartcardExtension;
      ULONG before = sc.ReaderCapabilities.CurrentState;
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0).status, STATUS_IO_TIMEOUT);
      EXPECT_LE(sc.ReaderCapabilities.CurrentState, ULONG(SCARD_PRESENT));
      EXPECT_LT(sc.ReaderCapabilities.CurrentState, before);
      auto vendor = Control(file, IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, {0x01}, 16);
      EXPECT_EQ(vendor.status, STATUS_IO_TIMEOUT);
      r.port->ClearFaults();
      ResetAndSelect(file, SCARD_PROTOCOL_T1);
    }
  }));
  EXPECT_EQ(sys().CountViolations(vk::Rule::IrpCompletedWithUndefinedStatus), 0u);
}

// Every fault the simulated reader offers, once and on every reply, against
// every card service: each request ends with STATUS_SUCCESS or an NTSTATUS
// failure (never a private code), a transmit that succeeds carries at least
// a status word, and the stack works again once the reader behaves.
class EveryFault : public vkt::Stack, public ::testing::WithParamInterface<sim::FaultKind> {};

TEST_P(EveryFault, EndsEveryRequestWithADefinedStatusAndHeals) {
  auto& r = PlugWithCard(sim::MakeDualCard());
  auto defined = [](NTSTATUS s) { return s == STATUS_SUCCESS || ((ULONG(s) >> 30) == 3 && !(ULONG(s) & 0x20000000u)); };
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool always : {false, true}) {
      SCOPED_TRACE(always ? "on every reply" : "once");
      const sim::FaultKind kind = GetParam();
      const sim::Fault f = FaultOf(kind)
                               .Count(kind == sim::FaultKind::kOversize  ? 1100
                                      : kind == sim::FaultKind::kLongAtr ? 70
                                                                         : 3)
                               .Time(500 * kMillisecond);
      auto arm = [&] {
        if (always) r.sim->SetFaults(sim::FaultRates{}.Set(f, 1.0));
        else r.sim->QueueFault(f);
      };
      struct Step {
        ULONG code;
        Bytes input;
        ULONG output;
      };
      const Step steps[] = {
          {IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64},
          {IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4},
          {IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300},
          {IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64},
          {IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4},
          {IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300},
          {IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, {0x00, 0x01, 0x02}, 64},
      };
      for (const Step& step : steps) {
        arm();
        auto result = Control(file, step.code, step.input, step.output);
        EXPECT_TRUE(defined(result.status)) << "control " << std::hex << step.code << " ended with " << result.status;
        if (step.code == IOCTL_SMARTCARD_TRANSMIT && result.status == STATUS_SUCCESS) {
          EXPECT_GE(result.data.size(), 8u + 2u) << "a transmit succeeded without a status word";
        }
        if (!always) r.sim->ClearFaults();
      }
      r.sim->ClearFaults();
      r.sim->Replug();
      Wait(5 * kSecond);
      // Healed: if the port is still open, the card works again.
      if (r.port->IsOpen()) {
        EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
        auto t =
            Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
        EXPECT_EQ(t.status, STATUS_SUCCESS);
      }
    }
  }));
}

// Every kind in the simulator's table, so that a new kind is tried here too.
std::vector<sim::FaultKind> AllFaultKinds() {
  std::vector<sim::FaultKind> kinds;
  for (const sim::FaultKindName& k : sim::kFaultKinds) kinds.push_back(k.kind);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Reader, EveryFault, ::testing::ValuesIn(AllFaultKinds()),
                         [](const ::testing::TestParamInfo<sim::FaultKind>& info) {
                           std::string out;
                           for (const char* c = sim::FaultName(info.param); *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) out += *c;
                           return out;
                         });

// A reply whose length field disagrees with its bytes, either way, or that
// is not a data reply at all, fails the transmit instead of handing the
// application a shifted or empty answer.
TEST_F(Misbehaving, ATransmitReplyThatDisagreesWithItselfIsADataError) {
  auto& r = PlugWithCard(sim::MakeT0Card());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T0);
    for (int delta : {-1, +1}) {
      sim::Fault f = FaultOf(sim::FaultKind::kWrongLength).Letter(RDDCMD_CARD_EXCHANGE);
      f.delta = delta;
      r.sim->QueueFault(f);
      auto t =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
      EXPECT_EQ(t.status, STATUS_DEVICE_DATA_ERROR) << "length off by " << delta;
      EXPECT_TRUE(t.data.empty());
    }
    // And the stack still works afterwards.
    auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_EQ(t.status, STATUS_SUCCESS);
  }));
}

// An answer-to-reset that cannot be used (too long, cut short) fails the
// reset and leaves no protocol of the earlier session behind.
TEST_F(Misbehaving, ARefusedAnswerToResetLeavesNoProtocol) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    sim::Fault longAtr = FaultOf(sim::FaultKind::kLongAtr);
    longAtr.count = 80;
    r.sim->QueueFault(longAtr);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64).status, STATUS_DEVICE_DATA_ERROR);
    auto& sc = r.de()->SmartcardExtension;
    EXPECT_EQ(sc.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_UNDEFINED));
    EXPECT_LE(sc.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_NE(t.status, STATUS_SUCCESS);
  }));
}

// A protocol selected again without a reset does not start the card's T=1
// block sequence over: the card goes on from where it was, so the library
// must too. Otherwise the card takes the next command's block for a repeat
// and answers it with its last answer, which came back as the new command's
// (explorer seed 106424: a READ BINARY returned only its last chained block).
TEST_F(Misbehaving, T1SelectedAgainWithoutAResetKeepsTheBlockSequence) {
  auto& r = PlugWithCard(sim::MakeT1Card());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    // EF 0001 holds byte i = i mod 256; its first 256 bytes come back in a
    // chain of two blocks.
    const Bytes whole = WholeReadOfEf0001();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto select = Control(file, IOCTL_SMARTCARD_TRANSMIT,
                            Transmit(SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}), 300);
      ASSERT_EQ(select.status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
      auto read =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00}), 300);
      ASSERT_EQ(read.status, STATUS_SUCCESS);
      ASSERT_GE(read.data.size(), 8u);
      EXPECT_EQ(Bytes(read.data.begin() + 8, read.data.end()), whole);
    }
  }));
}

// A card keeps the protocol chosen after its answer-to-reset until the next
// reset. A dual card in T=1 asked for T=0 without a reset refuses, and the
// T=1 selected again afterwards goes on with the card's block sequence: a
// chained READ BINARY comes back whole (explorer seed 208971: the library
// started its sequence over, and the 256-byte answer came back as its last
// 16 bytes with 90 00, reported as a success). When T=1 is selected anew
// after blocks went to the card (a selection that lost the protocol in
// force), both ends start in step through a resynchronisation.
TEST_F(Misbehaving, AProtocolChangeWithoutAResetIsRefusedAndT1StaysInStep) {
  auto card = sim::MakeDualCard();
  auto& r = PlugWithCard(card);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    const Bytes whole = WholeReadOfEf0001();
    auto apdu = [&](const Bytes& command) {
      return Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, command), 300);
    };
    auto readWhole = [&] {
      auto read = apdu({0x00, 0xB0, 0x00, 0x00, 0x00});
      ASSERT_EQ(read.status, STATUS_SUCCESS);
      ASSERT_GE(read.data.size(), 8u);
      EXPECT_EQ(Bytes(read.data.begin() + 8, read.data.end()), whole);
    };
    ASSERT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}).status, STATUS_SUCCESS);
    readWhole();
    Bytes update = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02};
    ASSERT_EQ(apdu(update).status, STATUS_SUCCESS);
    Bytes write = {0x00, 0xD6, 0x00, 0x00, 0x40};
    write.resize(5 + 0x40, 0x5A);
    ASSERT_EQ(apdu(write).status, STATUS_SUCCESS);

    auto& sc = r.de()->SmartcardExtension;
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4).status,
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sc.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_T1));
    // Both allowed: the protocol in force is kept, not the preferred one.
    auto both = Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(both.status, STATUS_SUCCESS);
    EXPECT_EQ(both.data, Ulong(SCARD_PROTOCOL_T1));
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    ASSERT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}).status, STATUS_SUCCESS);
    readWhole();
    EXPECT_EQ(card->ResyncCount(), 0);

    // The protocol in force was lost without a reset: selecting T=1 anew
    // resynchronises before the next command.
    sc.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    readWhole();
    EXPECT_EQ(card->ResyncCount(), 1);

    // After a reset the card takes T=0.
    ResetAndSelect(file, SCARD_PROTOCOL_T0);
  }));
}

// A T=1 command cancelled in the middle of its chain stops before its next
// block; the card's place in the sequence is then unknown to the library,
// so the next command starts with a resynchronisation and comes back whole,
// on either slot.
TEST_F(Misbehaving, AT1CommandCancelledInItsChainLeavesTheNextOneWhole) {
  auto card = sim::MakeT1Card();
  auto samCard = sim::MakeT1Card();
  sim::ReaderConfig config = DefaultConfig();
  config.userCard = card;
  config.sam = samCard;
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    const Bytes whole = WholeReadOfEf0001();
    for (bool sam : {false, true}) {
      SCOPED_TRACE(sam ? "SAM slot" : "card slot");
      const auto& target = sam ? samCard : card;
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, sam).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4, sam).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT,
                        Transmit(SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}), 300, sam)
                    .status,
                STATUS_SUCCESS);
      int resyncs = target->ResyncCount();
      // The first block of the answer arrives late; the request is
      // cancelled while it is on its way.
      r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond).Letter(RDDCMD_CARD_EXCHANGE).Slot(sam));
      Bytes in = Transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00});
      auto read = sys().StartIoControl(file, IOCTL_SMARTCARD_TRANSMIT, in.data(), ULONG(in.size()), 300, sam);
      Wait(1 * kSecond);
      ASSERT_FALSE(read->done);
      sys().CancelRequest(read);
      sys().Wait(read);
      EXPECT_EQ(read->status, STATUS_CANCELLED);
      auto again = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00}),
                           300, sam);
      ASSERT_EQ(again.status, STATUS_SUCCESS);
      ASSERT_GE(again.data.size(), 8u);
      EXPECT_EQ(Bytes(again.data.begin() + 8, again.data.end()), whole);
      EXPECT_EQ(target->ResyncCount(), resyncs + 1);
    }
  }));
}

// The PTS switched the card to T=1, then telling the reader failed: the
// card is no longer in its earlier protocol, so no protocol stays selected
// and a T=0 command is refused instead of returning a T=1 block as its
// answer.
TEST_F(Misbehaving, AProtocolSelectionThatFailsAfterThePtsLeavesNoProtocol) {
  auto& r = PlugWithCard(sim::MakeDualCard());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T0);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    r.sim->SetFaults(sim::FaultRates{}.Set(FaultOf(sim::FaultKind::kNak).Letter(RDDCMD_SET_PARAMETERS), 1.0));
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status,
              STATUS_DEVICE_PROTOCOL_ERROR);
    r.sim->ClearFaults();
    EXPECT_EQ(r.de()->SmartcardExtension.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_UNDEFINED));
    auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_NE(t.status, STATUS_SUCCESS);
    // A reset makes the card usable again.
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
  }));
}

// A card inserted while a SAM-slot callback talks to the reader completes
// the card slot's parked request once the callback has left, without
// waiting for another change of CTS.
TEST_F(Misbehaving, ACardInsertedDuringACallbackIsReportedWhenItEnds) {
  auto& r = PlugWithCard(nullptr);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto present = CardSlot(file).StartIsPresent();
    Wait(100 * kMillisecond);
    ASSERT_FALSE(present->done);
    r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond).Slot(1));
    auto sam = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
    Wait(500 * kMillisecond);
    r.sim->InsertCard(sim::MakeT1Card(), 0);
    sys().Wait(sam);
    Wait(100 * kMillisecond);
    EXPECT_TRUE(present->done);
    EXPECT_EQ(present->status, STATUS_SUCCESS);
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    if (!present->done) sys().CancelRequest(present);
  }));
}

// The reader's DSR drops during a slow exchange: once the callback ends the
// port is closed and the interfaces disabled, as for a drop at rest.
TEST_F(Misbehaving, AReaderLostDuringAnExchangeIsClosedWhenTheCallbackEnds) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond));
    auto power = CardSlot(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
    Wait(500 * kMillisecond);
    r.sim->Unplug();
    sys().Wait(power);
    Wait(kSecond);
    EXPECT_FALSE(r.port->IsOpen());
    for (auto& i : sys().Interfaces()) {
      if (i.pdo == r.port->Device()) {
        EXPECT_FALSE(i.enabled);
      }
    }
  }));
}

// A try abandoned after its frame went out, because a request to the serial
// port could not be built: the reader's reply to it is still coming. Every
// later command must still get its own reply, not the one before it.
TEST_F(Misbehaving, TheReplyToAnAbandonedTryIsNotTakenByTheNextCommand) {
  auto& r = PlugWithCard(sim::MakeT0Card());  // no block numbers to notice a stale answer
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T0);
    vkt::Settle();
    // Fail one request build at each point of the next exchange in turn
    // (under the card's guard time the frame goes out a byte per request);
    // with two or three in a row, also the next try's drop of the reply.
    for (std::uint64_t n = 0; n < 90; ++n) {
      SCOPED_TRACE("request build " + std::to_string(n % 30) + " fails, " + std::to_string(1 + n / 30) + " in a row");
      vk::FaultPlan plan;
      plan.sites = vk::SiteBit(vk::FaultSite::IoControlRequest);
      plan.countdown = n % 30;
      plan.repeat = unsigned(1 + n / 30);
      sys().SetFaultPlan(plan);
      Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
      sys().SetFaultPlan(vk::FaultPlan{});
      vk::Nanos before = sys().Now();
      // Three different answers in a row: each must be the command's own.
      auto read =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x04}), 300);
      auto challenge =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
      auto unknown =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0xEE, 0x00, 0x00}), 300);
      ASSERT_EQ(challenge.status, STATUS_SUCCESS);
      EXPECT_EQ(challenge.data.size(), 8u + 8u + 2u);
      ASSERT_EQ(unknown.status, STATUS_SUCCESS);
      ASSERT_EQ(unknown.data.size(), 8u + 2u);
      EXPECT_EQ(unknown.data[8], 0x6D);
      EXPECT_EQ(read.status, STATUS_SUCCESS);
      // Dropping the abandoned reply costs its arrival, not a reply time-out.
      EXPECT_LT(sys().Now() - before, 2 * kSecond);
    }
  }));
}

// The reply to an abandoned try that never comes (the reader lost the
// command) is waited for a bounded time, not the 300 s of a first byte, and
// the next command then gets its own answer; the log says what happened.
//
// Under T=1, whose tries go again after a lost reply (a T=0 command does not:
// the card may have carried it out).
TEST_F(Misbehaving, AnAbandonedTrysReplyThatNeverComesHoldsTheNextCommandBriefly) {
  auto& r = PlugWithCard(sim::MakeT1Card());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    vkt::Settle();
    // The command's frame goes out, the reader stays silent, and the try
    // is abandoned when a serial request after the frame cannot be built
    // (three in a row: the later tries' drops fail too, so the reply stays
    // outstanding). The first such request is found by trying each.
    for (unsigned n = 0; n < 40 && !r.card()->ReplyOutstanding; ++n) {
      r.sim->ClearFaults();
      r.sim->QueueFault(FaultOf(sim::FaultKind::kSilence));
      vk::FaultPlan plan;
      plan.sites = vk::SiteBit(vk::FaultSite::IoControlRequest);
      plan.countdown = n;
      plan.repeat = 3;
      sys().SetFaultPlan(plan);
      Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
      sys().SetFaultPlan(vk::FaultPlan{});
    }
    r.sim->ClearFaults();
    ASSERT_TRUE(r.card()->ReplyOutstanding);
    sys().ClearLog();
    vk::Nanos before = sys().Now();
    auto challenge =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_EQ(challenge.status, STATUS_SUCCESS);
    EXPECT_EQ(challenge.data.size(), 8u + 8u + 2u);
    EXPECT_LT(sys().Now() - before, 12 * kSecond);
    EXPECT_GE(sys().FindLog("[Vxr_ReadWrite] the reply to an abandoned try did not come\n"), 0);
    EXPECT_LT(sys().FindLog("[Vxr_ReadWrite]Wait on mask TIMEOUT ! \n"), 0);
  }));
}

// A presence or absence request parked across a stop and start, the card
// inserted or removed while the device was stopped: the start takes the new
// state from the reader, so the first status read sees no change, yet it
// shows what the request waits for and completes it.
TEST_F(Misbehaving, APresenceRequestParkedAcrossAStopAndStartCompletesWhenTheCardChanged) {
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "inserted while stopped" : "removed while stopped");
    auto& r = insert ? PlugWithCard(nullptr) : PlugWithCard(sim::MakeT1Card());
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      auto parked = CardSlot(file).Start(insert ? rig::ioctl::IsPresent() : rig::ioctl::IsAbsent());
      Wait(100 * kMillisecond);
      ASSERT_FALSE(parked->done);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      if (insert) r.sim->InsertCard(sim::MakeT1Card());
      else r.sim->RemoveCard();
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
      Wait(1 * kSecond);
      ASSERT_TRUE(parked->done);
      EXPECT_EQ(parked->status, STATUS_SUCCESS);
      // One parked for the state as it is stays parked after a restart.
      auto stays = CardSlot(file).Start(insert ? rig::ioctl::IsAbsent() : rig::ioctl::IsPresent());
      Wait(100 * kMillisecond);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
      Wait(1 * kSecond);
      EXPECT_FALSE(stays->done);
      sys().CancelRequest(stays);
      sys().Wait(stays);
      EXPECT_EQ(stays->status, STATUS_CANCELLED);
    }));
  }
}

// A SAM-slot presence request parked across a stop and start is ended as
// cancelled (no card event happened), not with success.
TEST_F(Misbehaving, ASamPresenceRequestEndedByARestartIsCancelled) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto absent = SamSlotOf(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    ASSERT_FALSE(absent->done);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    sys().Wait(absent);
    EXPECT_EQ(absent->status, STATUS_CANCELLED);
  }));
}

// A reset is held at the serial port while the card leaves, and card
// tracking sees it go: the reset then finds no card, and the slot must stay
// absent rather than being taken for a powered-down card that is not there.
TEST_F(Misbehaving, AResetThatOutlivesItsCardLeavesTheSlotAbsent) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    for (ULONG kind : {ULONG(SCARD_COLD_RESET), ULONG(SCARD_POWER_DOWN)}) {
      SCOPED_TRACE("power " + std::to_string(kind));
      if (!r.sim->CardIn(0)) r.sim->InsertCard(sim::MakeT1Card(), 0);
      Wait(kSecond);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
      vk::SerialFault late;
      late.kind = vk::SerialFault::Kind::Delay;
      late.ioControlCode = IOCTL_SERIAL_PURGE;
      late.delay = 2 * kSecond;
      r.port->AddFault(late);
      auto power = CardSlot(file).Start(rig::ioctl::Power(kind));
      Wait(500 * kMillisecond);
      r.sim->RemoveCard(0);
      sys().Wait(power);
      Wait(100 * kMillisecond);
      EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
      auto state = Control(file, IOCTL_SMARTCARD_GET_STATE, {}, 4);
      ASSERT_EQ(state.status, STATUS_SUCCESS);
      EXPECT_EQ(state.data, Ulong(SCARD_ABSENT));
    }
  }));
}

// The reply of an abandoned try that is too long for the receive buffer
// goes on arriving after the buffer is full: the next exchange drops it to
// its end. Dropping only up to the overflow let its rest end the next
// command's reply (explorer seed 7885: a SAM transmit then took the card
// slot's memory-card reply, which came after it, for its own answer). Here
// the SAM's first command loses its collection at once to the port, its
// oversized reply comes in whole, and the second command must get its own
// answer: a T=0 command is sent once, so a reply spoilt by that rest fails.
TEST_F(Misbehaving, AnOversizedAbandonedReplyIsDroppedToItsEnd) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, true).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4, true).status, STATUS_SUCCESS);
    const Bytes challenge = Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08});
    r.sim->QueueFault(FaultOf(sim::FaultKind::kOversize).Count(1100).Slot(1));
    r.port->AddFault({vk::SerialFault::Kind::Fail, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_COMMSTATUS, 1,
                      STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_NE(Control(file, IOCTL_SMARTCARD_TRANSMIT, challenge, 300, true).status, STATUS_SUCCESS);
    auto second = Control(file, IOCTL_SMARTCARD_TRANSMIT, challenge, 300, true);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    ASSERT_EQ(second.data.size(), 8u + 10u);
    EXPECT_EQ(Bytes(second.data.end() - 2, second.data.end()), (Bytes{0x90, 0x00}));
  }));
}

// A reader whose identification reply comes a byte short, its length and
// check agreeing: the reply is not taken (its check byte would become the
// last version digit and end the identification), so the reader type stays
// unknown and GET_READER_TYPE never gives a short identification; the late
// query of the first reset meets the same reply and learns nothing either.
TEST_F(Misbehaving, AReaderTypeReplyOneByteShortIsNotTaken) {
  sim::ReaderConfig config = DefaultConfig();
  config.faults.Set(FaultOf(sim::FaultKind::kShortReply).Letter(0x60), 1.0);  // the reader-type command
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    auto id = Control(file, IOCTL_SMARTCARD_GET_READER_TYPE, {}, 16);
    ASSERT_EQ(id.status, STATUS_SUCCESS);
    EXPECT_EQ(id.data, Bytes(16, 0x00));
    EXPECT_FALSE(r.card()->ReaderTypeKnown);
  }));
}

// A start whose status query gets no answer leaves the card state unknown;
// card tracking's first status read must then set it, also when tracking had
// seen the same card before a stop, and also when the slot is empty (a card
// taken out while the device was stopped: left unknown, the state let every
// reset through to the reader, which found no card, until the next start).
TEST_F(Misbehaving, AStartWithoutAStatusAnswerLearnsTheCardFromTracking) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "the card stays" : "the card taken out while stopped");
    auto& r = Plug();
    ASSERT_TRUE(sys().Run([&] {
      vkt::Settle();
      ASSERT_EQ(r.card()->TrackedCardState, ULONG(SCARD_SWALLOWED));
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      if (!keep) r.sim->RemoveCard(0);
      for (int i = 0; i < 3; ++i) r.sim->QueueFault(FaultOf(sim::FaultKind::kSilence).Letter(0x65));
      ASSERT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
      vkt::Settle();
      EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState,
                ULONG(keep ? SCARD_SWALLOWED : SCARD_ABSENT));
      if (!keep) {
        PFILE_OBJECT file = Open(r);
        EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_NO_MEDIA);
      }
    }));
  }
}

// A start whose status query gets no answer leaves the card state unknown
// until card tracking reads the lines. A presence request parked across that
// stop and start ends when the lines show what it waits for, and stays
// parked when they show the state it was parked for: learning the state is
// no card event. The same when the read that learns it comes back while a
// callback of the SAM slot talks to the reader, and the callback, not
// tracking, tells the parked request on its way out (explorer seed 409312:
// IS_ABSENT completed with the card in all along, the state learnt during
// the callback taken for a change).
class StateLearnt : public vkt::Stack, public ::testing::WithParamInterface<bool> {};

TEST_P(StateLearnt, FromTheLinesEndsOnlyARequestThatWaitsForIt) {
  struct Case {
    const char* name;
    bool cardBefore, cardAfter;
    bool ends;
  };
  const bool duringCallback = GetParam();
  for (const Case& c : {Case{"empty throughout, presence asked", false, false, false},
                        Case{"a card throughout, absence asked", true, true, false},
                        Case{"taken out while stopped, absence asked", true, false, true},
                        Case{"put in while stopped, presence asked", false, true, true}}) {
    SCOPED_TRACE(std::string(c.name) + (duringCallback ? ", learnt during a SAM callback" : ""));
    auto& r = c.cardBefore ? PlugWithCard(sim::MakeT1Card()) : PlugWithCard(nullptr);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      auto parked = CardSlot(file).Start(c.cardBefore ? rig::ioctl::IsAbsent() : rig::ioctl::IsPresent());
      Wait(100 * kMillisecond);
      ASSERT_FALSE(parked->done);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      if (c.cardBefore && !c.cardAfter) r.sim->RemoveCard();
      if (!c.cardBefore && c.cardAfter) r.sim->InsertCard(sim::MakeT1Card());
      for (int i = 0; i < 3; ++i) r.sim->QueueFault(FaultOf(sim::FaultKind::kSilence).Letter(0x65));
      if (duringCallback) {
        // Tracking's first read comes back while the SAM slot's reset is
        // at the reader.
        r.port->AddFault(LateStatusReads(10 * kMillisecond));
      }
      ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
      if (duringCallback) {
        auto sam = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
        sys().Wait(sam);
        EXPECT_EQ(sam->status, STATUS_SUCCESS);
      }
      Wait(1 * kSecond);
      EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState,
                ULONG(c.cardAfter ? SCARD_SWALLOWED : SCARD_ABSENT));
      EXPECT_EQ(parked->done, c.ends);
      if (!parked->done) sys().CancelRequest(parked);
      sys().Wait(parked);
      EXPECT_EQ(parked->status, c.ends ? STATUS_SUCCESS : STATUS_CANCELLED);
      sys().Close(file);
      r.file = nullptr;
    }));
    // The reader goes before the next case plugs its own: one unit at a time.
    rig().Remove(r);
  }
}
INSTANTIATE_TEST_SUITE_P(Misbehaving, StateLearnt, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DuringASamCallback" : "AtRest"; });

// A card taken out while the device was stopped, an absence request parked
// from before the stop: the first status read after the start shows what
// the request waits for, but a callback of the SAM slot talks to the reader
// as that read comes back (the read is held up by the serial driver), so
// tracking completes nothing then. The callback tells the parked request
// when it leaves, as it tells one of a card that moved meanwhile.
TEST_F(Misbehaving, AStateShownDuringACallbackEndsTheRequestThatWaitsForIt) {
  auto& r = PlugWithCard(sim::MakeT1Card());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto parked = CardSlot(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    ASSERT_FALSE(parked->done);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    r.sim->RemoveCard();
    r.port->AddFault(LateStatusReads(10 * kMillisecond));
    ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    auto sam = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
    sys().Wait(sam);
    EXPECT_EQ(sam->status, STATUS_SUCCESS);
    Wait(1 * kSecond);
    EXPECT_TRUE(parked->done);
    if (!parked->done) sys().CancelRequest(parked);
    sys().Wait(parked);
    EXPECT_EQ(parked->status, STATUS_SUCCESS);
  }));
}

// A card moves during a callback; the status read of tracking's restart
// comes back late, when a second callback, waiting for the reader, has
// begun, so tracking takes the new state over and completes nothing. An
// application then asks for the state the card has just left: the library
// answers from the new state and parks the request. The change the second
// callback saw came before that request and is no card event for it when
// the callback leaves (explorer seeds 521201, 638143, 901745, 946002:
// IS_PRESENT completed while the slot stayed empty). A real change
// afterwards still ends it.
TEST_F(Misbehaving, ACardChangeSeenBeforeARequestParkedDuringACallbackDoesNotEndIt) {
  for (bool cardBefore : {true, false}) {
    SCOPED_TRACE(cardBefore ? "the card taken out, presence asked" : "a card put in, absence asked");
    auto& r = PlugWithCard(cardBefore ? sim::MakeT1Card() : nullptr);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      // Two SAM-slot resets, each of whose replies the reader holds back.
      for (int i = 0; i < 4; ++i) r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(700 * kMillisecond).Slot(1));
      r.port->AddFault(LateStatusReads(10 * kMillisecond));
      auto first = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
      Wait(50 * kMillisecond);  // the first at the reader before the second comes, whatever the scheduler's seed
      auto second = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
      Wait(250 * kMillisecond);
      if (cardBefore) r.sim->RemoveCard(0);
      else r.sim->InsertCard(sim::MakeT1Card(), 0);
      sys().Wait(first);
      Wait(200 * kMillisecond);
      ASSERT_FALSE(second->done) << "the second reset no longer spans the parking";
      EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState,
                ULONG(cardBefore ? SCARD_ABSENT : SCARD_SWALLOWED));
      auto parked = CardSlot(file).Start(cardBefore ? rig::ioctl::IsPresent() : rig::ioctl::IsAbsent());
      Wait(100 * kMillisecond);
      ASSERT_FALSE(parked->done);
      sys().Wait(second);
      Wait(100 * kMillisecond);
      EXPECT_FALSE(parked->done) << "completed with the slot as it was parked for";
      if (cardBefore) r.sim->InsertCard(sim::MakeT1Card(), 0);
      else r.sim->RemoveCard(0);
      Wait(kSecond);
      EXPECT_TRUE(parked->done);
      if (!parked->done) sys().CancelRequest(parked);
      sys().Wait(parked);
      EXPECT_EQ(parked->status, STATUS_SUCCESS);
      sys().Close(file);
      r.file = nullptr;
    }));
    // The reader goes before the next case plugs its own: one unit at a time.
    rig().Remove(r);
  }
}

// A start whose reader-type query is lost on the line: the driver does not
// know that this firmware puts a card-type byte ahead of every answer-to-
// reset. It asks again before the next reset, so both slots read their
// cards' answers right instead of refusing every card until a restart.
TEST_F(Misbehaving, AReaderTypeLostAtStartIsAskedForAgainBeforeAReset) {
  sim::ReaderConfig config = DefaultConfig();
  config.firmware = "0011";
  sim::Fault lost = FaultOf(sim::FaultKind::kSilence).Letter(0x60);
  auto& r = Plug(config, 0, false);
  for (int i = 0; i < 3; ++i) r.sim->QueueFault(lost);
  ASSERT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  ASSERT_FALSE(r.card()->CardTypeByte);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool internal : {true, false}) {
      SCOPED_TRACE(internal ? "SAM slot" : "card slot");
      auto atr = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, internal);
      ASSERT_EQ(atr.status, STATUS_SUCCESS);
      ASSERT_FALSE(atr.data.empty());
      EXPECT_EQ(atr.data[0], 0x3B);
      EXPECT_EQ(
          Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4, internal).status,
          STATUS_SUCCESS);
    }
    EXPECT_TRUE(r.card()->CardTypeByte);
    EXPECT_TRUE(r.de()->SamExtension.ReaderExtension->CardTypeByte);
  }));
}

// A callback whose restart of card tracking cannot get its request (a
// passing shortage) tries again: a card removed afterwards is still seen,
// though no other callback follows. Inside a callback only that restart
// allocates an IRP.
TEST_F(Misbehaving, ATrackingRestartThatFailsOnceIsTriedAgain) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    vk::FaultPlan plan;
    plan.sites = vk::SiteBit(vk::FaultSite::Irp);
    plan.countdown = 0;
    plan.repeat = 1;
    sys().SetFaultPlan(plan);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    EXPECT_EQ(sys().Faults().fired[size_t(vk::FaultSite::Irp)], 1u);
    sys().SetFaultPlan(vk::FaultPlan{});
    auto absent = CardSlot(file).StartIsAbsent();
    Wait(500 * kMillisecond);
    ASSERT_FALSE(absent->done);
    r.sim->RemoveCard(0);
    Wait(kSecond);
    EXPECT_TRUE(absent->done);
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    if (!absent->done) sys().CancelRequest(absent);
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
  }));
}

// A callback whose restart of card tracking fails on every try leaves a card
// state that nothing updates: a card removed afterwards would still be
// reported in for good. The device gives its port up instead (closed, both
// interfaces disabled), as card tracking does on a port that keeps failing,
// so that it is removed and started anew. Refused by a shortage (the new
// cycle's request) or by the serial driver (every wait mask).
TEST_F(Misbehaving, ATrackingRestartThatFailsOnEveryTryGivesThePortUp) {
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "the serial driver refuses the mask" : "no request for the new cycle");
    auto& r = Plug();
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      vk::SerialFault refuse;
      refuse.ioControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
      refuse.count = 0;  // every one: the exchange's own too
      vk::FaultPlan plan;
      plan.sites = vk::SiteBit(vk::FaultSite::Irp);
      plan.repeat = VXR_TRACKING_RESTART_TRIES;
      if (serial) r.port->AddFault(refuse);
      else sys().SetFaultPlan(plan);
      auto power = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
      if (!serial) {
        EXPECT_EQ(power.status, STATUS_SUCCESS);
        EXPECT_EQ(sys().Faults().fired[size_t(vk::FaultSite::Irp)], size_t(VXR_TRACKING_RESTART_TRIES));
      }
      sys().SetFaultPlan(vk::FaultPlan{});
      r.port->ClearFaults();
      Wait(100 * kMillisecond);
      EXPECT_FALSE(r.port->IsOpen()) << "tracking is off and the port is kept";
      for (auto& i : sys().Interfaces()) EXPECT_FALSE(i.pdo == r.port->Device() && i.enabled);
      sys().Close(file);
      r.file = nullptr;
    }));
    EXPECT_EQ(sys().RemoveDevice(r.port->Device()), STATUS_SUCCESS);
  }
}

// A callback whose exchange fails before it takes the wait mask leaves the
// tracking cycle waiting at the serial driver; the restart ends that wait,
// and then cannot get the request of the new cycle. The ended request is
// gone by then: the next try must not wait for it to come back (it never
// would, and tracking would stop for good) nor cancel it.
TEST_F(Misbehaving, ATrackingRestartThatLosesItsRequestAfterEndingTheOldCycleStartsAfresh) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    vk::SerialFault purge;
    purge.ioControlCode = IOCTL_SERIAL_PURGE;
    purge.count = 3;  // every try of the reset
    r.port->AddFault(purge);
    vk::FaultPlan plan;
    plan.sites = vk::SiteBit(vk::FaultSite::Irp);
    plan.repeat = 1;
    sys().SetFaultPlan(plan);
    EXPECT_NE(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    EXPECT_EQ(sys().Faults().fired[size_t(vk::FaultSite::Irp)], 1u);
    sys().SetFaultPlan(vk::FaultPlan{});
    // The retry started a cycle; the callbacks after it restart it again.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    auto absent = CardSlot(file).StartIsAbsent();
    Wait(500 * kMillisecond);
    ASSERT_FALSE(absent->done);
    r.sim->RemoveCard(0);
    Wait(kSecond);
    EXPECT_TRUE(absent->done) << "the removal was not seen: card tracking stopped";
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    if (!absent->done) sys().CancelRequest(absent);
  }));
}

// A reply longer than the receive buffer is cut off while the reader still
// sends it. Its rest must not be taken for the next try's reply, nor that
// try's reply for the command after it: every later command gets its own.
TEST_F(Misbehaving, TheRestOfAnOversizeReplyIsNotTakenByTheNextTry) {
  auto& r = PlugWithCard(sim::MakeT0Card());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool internal : {true, false}) {
      SCOPED_TRACE(internal ? "SAM slot reset" : "card slot reset");
      r.sim->QueueFault(FaultOf(sim::FaultKind::kOversize).Count(1100));
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, internal).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4).status, STATUS_SUCCESS);
      auto challenge =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
      ASSERT_EQ(challenge.status, STATUS_SUCCESS);
      EXPECT_EQ(challenge.data.size(), 8u + 8u + 2u);
      auto unknown =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0xEE, 0x00, 0x00}), 300);
      ASSERT_EQ(unknown.status, STATUS_SUCCESS);
      ASSERT_EQ(unknown.data.size(), 8u + 2u);
      EXPECT_EQ(unknown.data[8], 0x6D);
    }
  }));
}

// Card tracking is off while a callback talks to the reader. A card reset
// by a callback that it was inserted into and removed from meanwhile leaves
// the tracked state as it was (absent) and a reset state behind: the status
// read that follows the callback must set the slot absent all the same.
TEST_F(Misbehaving, ACardThatCameAndWentDuringAResetIsAbsentAfterIt) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    // A SAM-slot reset holds the line while the card leaves; the card
    // slot's reset waits behind it, already past the library's check.
    r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond).Slot(1).Letter(0x62));
    auto sam = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
    Wait(100 * kMillisecond);
    r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(kSecond).Slot(0).Letter(0x63));
    r.sim->QueueFault(FaultOf(sim::FaultKind::kDelay).Time(kSecond).Slot(0).Letter(0x62));
    auto card = CardSlot(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
    Wait(400 * kMillisecond);
    r.sim->RemoveCard(0);
    sys().Wait(sam);
    vkt::Settle();  // tracking's first read after the SAM callback, when the serial port answers it late
    ASSERT_EQ(r.card()->TrackedCardState, ULONG(SCARD_ABSENT));
    ASSERT_FALSE(card->done);
    // In while the card slot's power-down is answered, out while its
    // answer-to-reset is on the way.
    Wait(500 * kMillisecond);
    r.sim->InsertCard(sim::MakeT1Card(), 0);
    Wait(kSecond);
    r.sim->RemoveCard(0);
    sys().Wait(card);
    EXPECT_EQ(card->status, STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
  }));
}

// Card tracking restarted at the end of a callback reads the modem status
// first; when the serial driver answers that read late, the next callback's
// exchange has already set the wait mask to its own events. The cycle must
// not then wait on them: it would take the exchange's characters, refuse
// the exchange's own waits, spin on every character and be left at the
// serial driver at removal.
TEST_F(Misbehaving, ATrackingStatusReadAnsweredLateDoesNotWaitOnAnExchangesEvents) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    r.port->AddFault(LateStatusReads(2 * kMillisecond, 0));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("exchange " + std::to_string(i));
      auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 64);
      ASSERT_EQ(t.status, STATUS_SUCCESS);
      EXPECT_EQ(t.data.size(), 8u + 10u);
    }
    Wait(100 * kMillisecond);
    // Exactly one cycle is left, waiting on the tracking events.
    size_t waits = 0;
    for (const auto& q : r.port->Requests())
      if (q.ioControlCode == IOCTL_SERIAL_GET_MODEMSTATUS) ++waits;
    EXPECT_LT(waits, 20u) << "tracking spun on the exchanges' characters";
    r.sim->RemoveCard(0);
    Wait(100 * kMillisecond);
    auto state = Control(file, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state.data, Ulong(SCARD_ABSENT));
  }));
}

// The first modem-status read of a tracking cycle restarted after a callback
// comes back late, after an application has parked a request for the card's
// removal: the card is still there, so the request must stay parked until
// the card really goes.
TEST_F(Misbehaving, ARemovalRequestParkedBeforeTrackingsFirstReadWaitsForTheRemoval) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    r.port->AddFault(LateStatusReads(5 * kMillisecond));
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    auto absent = CardSlot(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    EXPECT_FALSE(absent->done) << "completed with the card still in the slot";
    r.sim->RemoveCard(0);
    Wait(kSecond);
    ASSERT_TRUE(absent->done);
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
  }));
}

// A wait that the serial driver fails reported no event on the lines: the
// status read after it ends a parked request only as the first read of a
// cycle does, for a change or for the state the request waits for, not one
// parked for the state the slot has had all along (explorer seed 429856:
// IS_PRESENT completed while the slot stayed empty). The cycle goes on, and
// a real change afterwards still ends the request.
TEST_F(Misbehaving, AStatusReadAfterAFailedWaitIsNoCardEvent) {
  for (bool card : {false, true}) {
    SCOPED_TRACE(card ? "a card in, absence asked" : "the slot empty, presence asked");
    auto& r = PlugWithCard(card ? sim::MakeT1Card() : nullptr);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      auto parked = CardSlot(file).Start(card ? rig::ioctl::IsAbsent() : rig::ioctl::IsPresent());
      Wait(100 * kMillisecond);
      ASSERT_FALSE(parked->done);
      // The restart after a SAM-slot request reads the lines late; the wait
      // that follows that read is refused at once.
      r.port->AddFault(LateStatusReads(10 * kMillisecond, 0));
      auto sam = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
      sys().Wait(sam);
      ASSERT_EQ(sam->status, STATUS_SUCCESS);
      r.port->ClearRequests();
      r.port->AddFault(
          {vk::SerialFault::Kind::Fail, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, 1, STATUS_INVALID_PARAMETER});
      Wait(kSecond);
      size_t reads = 0;
      for (auto& q : r.port->Requests()) reads += q.ioControlCode == IOCTL_SERIAL_GET_MODEMSTATUS;
      ASSERT_GE(reads, 1u) << "no status read followed the refused wait";
      EXPECT_FALSE(parked->done) << "completed with the slot as it was parked for";
      if (card) r.sim->RemoveCard(0);
      else r.sim->InsertCard(sim::MakeT1Card());
      Wait(kSecond);
      EXPECT_TRUE(parked->done);
      if (!parked->done) sys().CancelRequest(parked);
      sys().Wait(parked);
      EXPECT_EQ(parked->status, STATUS_SUCCESS);
    }));
  }
}

}  // namespace

// A T=0 command reaches the card at most once: a try whose frame went out
// and whose reply was lost or spoilt is not sent again, for the card may
// have carried the command out (a debit, a PIN check, a write); the request
// fails instead. Only the reader's NAK, which says it did not take the
// frame, is tried again. A T=1 block still goes again: the card answers a
// block it already took with an error block and the library asks for the
// answer, so it still runs once.
TEST_F(Misbehaving, ACardCommandIsCarriedOutAtMostOncePerRequest) {
  struct Counting : sim::CardApplication {
    int runs = 0;
    sim::ApduResult Execute(const Bytes&) override {
      runs++;
      sim::ApduResult r;
      r.data = {1, 2, 3, 4, 5, 6, 7, 8};
      return r;
    }
  };
  struct Case {
    sim::FaultKind fault;
    ULONG protocol;
    bool succeeds;
  };
  const Case cases[] = {
      {sim::FaultKind::kNak, SCARD_PROTOCOL_T0, true},
      {sim::FaultKind::kBadCheck, SCARD_PROTOCOL_T0, false},
      {sim::FaultKind::kLoseHead, SCARD_PROTOCOL_T0, false},
      {sim::FaultKind::kLoseHead, SCARD_PROTOCOL_T1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sim::FaultName(c.fault)) +
                 (c.protocol == SCARD_PROTOCOL_T0 ? " under T=0" : " under T=1"));
    auto app = std::make_shared<Counting>();
    sim::ProcessorCardConfig config;
    config.atr.t0 = c.protocol == SCARD_PROTOCOL_T0;
    config.atr.t1 = c.protocol == SCARD_PROTOCOL_T1;
    config.application = app;
    auto& r = PlugWithCard(std::make_shared<sim::ProcessorCard>(config));
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      ResetAndSelect(file, c.protocol);
      r.sim->QueueFault(FaultOf(c.fault));
      auto challenge =
          Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(c.protocol, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
      EXPECT_EQ(app->runs, 1);
      if (c.succeeds) {
        EXPECT_EQ(challenge.status, STATUS_SUCCESS);
        EXPECT_EQ(challenge.data.size(), 8u + 8u + 2u);
      } else {
        EXPECT_TRUE(NT_ERROR(challenge.status)) << vk::StatusText(challenge.status);
      }
      sys().Close(file);
    }));
  }
}
