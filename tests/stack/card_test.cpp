// Card services against the simulated reader: what goes to the reader for
// each request, and how malformed replies are refused.
#include "reader/frame/vx7rd.h"
#include "stack_fixture.h"
#include "support/sim_fault.h"

namespace {

using vk::kMillisecond;
using vk::kSecond;
using vkt::Bytes;

class Card : public vkt::Stack {
 protected:
  Result Power(PFILE_OBJECT f, ULONG action, ULONG out = 64, bool sam = false) {
    return Control(f, IOCTL_SMARTCARD_POWER, Ulong(action), out, sam);
  }
  std::shared_ptr<sim::ProcessorCard> CardWith(sim::AtrParameters atr) {
    sim::ProcessorCardConfig config;
    config.atr = atr;
    return std::make_shared<sim::ProcessorCard>(config);
  }
};

TEST(CardServices, T0WaitingValueFromWiAndTheDIndex) {
  EXPECT_EQ(Vxr_T0WaitingValue(10, 1), 20);
  EXPECT_EQ(Vxr_T0WaitingValue(10, 3), 50);
  EXPECT_EQ(Vxr_T0WaitingValue(10, 6), 0xFF);
  EXPECT_EQ(Vxr_T0WaitingValue(10, 11), 2);
  EXPECT_EQ(Vxr_T0WaitingValue(10, 0), 10);
  EXPECT_EQ(Vxr_T0WaitingValue(10, 7), 10);
}

// A thread kept off its processor for a while after each call to the serial
// port (a time slice given to another thread) finds the reader's reply come
// in whole before it set its character mask: the reply waiting in the port
// is taken all the same, with no wait for a first byte that came already.
TEST_F(Card, AReplyThatCameBeforeTheMaskWasSetIsTaken) {
  auto& r = Plug();
  vk::Preemption slices = vk::Preemption::At({vk::PreemptionPoint::CallDriver});
  slices.slice = 1;
  sys().SetPreemption(slices);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    vk::Nanos start = sys().Now();
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    auto challenge =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_EQ(challenge.status, STATUS_SUCCESS);
    // No first-byte time waited out (300 s), no try repeated.
    EXPECT_LT(sys().Now() - start, 10 * kSecond);
    EXPECT_LT(sys().FindLog("[Vxr_ReadWrite]Wait on mask TIMEOUT ! \n"), 0);
  }));
  EXPECT_GT(sys().Preemptions(), 0u);
  sys().SetPreemption({});
}

TEST_F(Card, ColdResetWhosePowerDownIsRefusedSendsNoPowerUp) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    for (int i = 0; i < 3; ++i) r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kNak));  // every try of the power down
    size_t mark = Mark(r);
    EXPECT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_DEVICE_DATA_ERROR);
    for (auto& c : Commands(r, mark)) EXPECT_NE(c[0], RDDCMD_POWER_UP);
    EXPECT_EQ(r.de()->SmartcardExtension.CardCapabilities.ATR.Length, 0);
  }));
}

TEST_F(Card, WarmResetWithoutAnswerPowersTheSlotDown) {
  auto config = DefaultConfig();
  sim::ProcessorCardConfig mute;
  mute.mute = true;
  config.userCard = std::make_shared<sim::ProcessorCard>(mute);
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    size_t mark = Mark(r);
    auto result = Power(f, SCARD_WARM_RESET);
    EXPECT_EQ(result.status, STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_TRUE(result.data.empty());
    auto commands = Commands(r, mark);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], Bytes({RDDCMD_WARM_RESET, 0x00, 0x00}));
    EXPECT_EQ(commands[1], Bytes({RDDCMD_POWER_DOWN, 0x00, 0x00}));
  }));
}

TEST_F(Card, MalformedAnswerToResetRepliesAreRefusedWithoutCopying) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kLongAtr).Count(70).Letter(RDDCMD_POWER_UP));
    EXPECT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(r.de()->SmartcardExtension.CardCapabilities.ATR.Length, 0);

    // states more bytes than it sends
    r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kWrongLength).Delta(5).Letter(RDDCMD_POWER_UP));
    EXPECT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_DEVICE_DATA_ERROR);

    // A caller's buffer too small for the answer: refused, nothing written past it.
    auto small = Power(f, SCARD_COLD_RESET, 4);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(small.data.empty());
  }));
}

// An answer-to-reset at each bound of its length: 33 bytes, the longest
// ISO/IEC 7816-3 allows (every interface byte and fifteen historical bytes),
// is taken; one the reader pads up to the record's 64 bytes reaches the
// library, which refuses it as no card it knows (STATUS_UNRECOGNIZED_MEDIA);
// one beyond the record is the driver's to refuse (STATUS_DEVICE_DATA_ERROR).
TEST_F(Card, AnswerToResetLengthAtEachBound) {
  sim::AtrParameters longest;
  longest.ta1 = 0x11;
  longest.tb1 = 0x00;
  longest.tc1 = 0x00;
  longest.ta2 = 0x01;  // T=1, fixed
  longest.tb2 = 0x00;
  longest.tc2 = 10;
  longest.t1 = true;
  longest.t15 = {0x03, 0x00, 0x00};
  longest.historical = Bytes(15, 0x41);
  auto card = CardWith(longest);
  auto& r = PlugWithCard(card);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    auto atr = Power(f, SCARD_COLD_RESET);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data.size(), 33u);
    EXPECT_EQ(atr.data, card->Atr());
    struct Padded {
      std::size_t length;
      NTSTATUS status;
    };
    for (Padded p : {Padded{64, STATUS_UNRECOGNIZED_MEDIA}, Padded{65, STATUS_DEVICE_DATA_ERROR}}) {
      SCOPED_TRACE(p.length);
      r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kLongAtr).Count(p.length).Letter(RDDCMD_POWER_UP));
      EXPECT_EQ(Power(f, SCARD_COLD_RESET).status, p.status);
    }
    EXPECT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
  }));
}

// A selection whose parameter command the reader never answers: after a
// PTS nobody knows the card's protocol for sure, so none is selected and a
// transmit is refused until a reset; the protocol in force asked for again
// sends no PTS, so the card is still in it and it stays selected.
TEST_F(Card, AFailedParameterCommandLeavesNoProtocolOnlyAfterAPts) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    auto& selected = r.de()->SmartcardExtension.CardCapabilities.Protocol.Selected;
    const Bytes challenge = Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08});
    auto selectUnanswered = [&] {
      r.sim->SetFaults(
          sim::FaultRates{}.Set(vkt::FaultOf(sim::FaultKind::kSilence).Letter(RDDCMD_SET_PARAMETERS), 1.0));
      NTSTATUS status = Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status;
      r.sim->ClearFaults();
      return status;
    };
    {
      SCOPED_TRACE("past a PTS");
      ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
      ASSERT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_NEGOTIABLE));
      EXPECT_TRUE(NT_ERROR(selectUnanswered()));
      EXPECT_EQ(selected, ULONG(SCARD_PROTOCOL_UNDEFINED));
      EXPECT_EQ(Control(f, IOCTL_SMARTCARD_TRANSMIT, challenge, 300).status, STATUS_INVALID_DEVICE_STATE);
    }
    {
      SCOPED_TRACE("the protocol in force asked for again");
      ResetAndSelect(f, SCARD_PROTOCOL_T1);
      EXPECT_TRUE(NT_ERROR(selectUnanswered()));
      EXPECT_EQ(selected, ULONG(SCARD_PROTOCOL_T1));
      EXPECT_EQ(Control(f, IOCTL_SMARTCARD_TRANSMIT, challenge, 300).status, STATUS_SUCCESS);
    }
  }));
}

// A SAM taken out unseen (the SAM slot's presence is not tracked): the
// reader answers the parameter command of the protocol asked for again
// with "no card", which is STATUS_NO_MEDIA and leaves no protocol, so that
// a transmit is refused until a reset.
TEST_F(Card, AParameterCommandAnsweredNoCardIsNoMedia) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET, 64, true).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4, true).status, STATUS_SUCCESS);
    r.sim->RemoveCard(1);
    EXPECT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4, true).status, STATUS_NO_MEDIA);
    EXPECT_EQ(r.de()->SamExtension.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_UNDEFINED));
    EXPECT_EQ(
        Control(f, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}), 300, true)
            .status,
        STATUS_INVALID_DEVICE_STATE);
  }));
}

TEST_F(Card, PtsRefusedThenWarmResetAndTheDefaultPts) {
  auto config = DefaultConfig();
  auto card = sim::MakeDualCard();
  card->SetPtsMode(sim::PtsMode::kBadCheck);
  config.userCard = card;
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    size_t mark = Mark(r);
    sys().ClearLog();
    auto selected = Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    auto commands = Commands(r, mark);
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0][0], RDDCMD_CARD_EXCHANGE);
    EXPECT_EQ(commands[0][5], 0xFF);
    EXPECT_EQ(commands[0][6], 0x11);  // T=1 wins when both are allowed
    EXPECT_EQ(commands[1][0], RDDCMD_WARM_RESET);
    EXPECT_EQ(commands[2][7], 0x11);  // default rate: Fl = 1, Dl = 1
    EXPECT_EQ(commands[3][0], RDDCMD_SET_PARAMETERS);
    EXPECT_GE(sys().FindLog("[SetProtocol] PTS selection fial\n"), 0);
    EXPECT_EQ(selected.status, STATUS_SUCCESS);
  }));
}

TEST_F(Card, ProtocolParametersForAnInverseCrcCardAndNoPtsForANonProtocol) {
  sim::AtrParameters atr;
  atr.inverse = true;
  atr.t0 = false;
  atr.t1 = true;
  atr.crc = true;
  atr.ta2 = 0x01;  // specific mode: no PTS
  auto config = DefaultConfig();
  config.userCard = CardWith(atr);
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    size_t mark = Mark(r);
    EXPECT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    auto commands = Commands(r, mark);
    ASSERT_GE(commands.size(), 1u);
    EXPECT_EQ(commands[0][0], RDDCMD_SET_PARAMETERS);
    EXPECT_EQ(commands[0][3], 0x13);
  }));

  // A negotiable card asked for a protocol it does not offer: no PTS at all.
  auto dual = Plug(DefaultConfig(), 0, true).sim.get();
  (void)dual;
  auto& t1 = readers.back();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(t1);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    size_t mark = Mark(t1);
    EXPECT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4).status, STATUS_INVALID_PARAMETER);
    for (auto& c : Commands(t1, mark)) EXPECT_NE(c[0], RDDCMD_CARD_EXCHANGE);
    EXPECT_FALSE(t1.card()->ReaderBusy);
  }));
}

TEST_F(Card, T1WaitingTimeExtensionIsToldToTheReaderFirst) {
  auto config = DefaultConfig();
  auto card = sim::MakeT1Card();
  config.userCard = card;
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    // A command that takes the card three block waiting times asks for a WTX.
    card->SetProcessingTime(3 * 1600 * kMillisecond);
    size_t mark = Mark(r);
    auto reply = Control(f, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 64);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    bool sawUpdate = false;
    for (auto& c : Commands(r, mark))
      if (c.size() == 8 && c[0] == RDDCMD_SET_PARAMETERS && c[3] == 0x04) {
        sawUpdate = true;
        EXPECT_EQ(Bytes(c.begin(), c.begin() + 7), Bytes({0x61, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}));
        EXPECT_GE(c[7], 1);
      }
    EXPECT_TRUE(sawUpdate);
  }));
}

TEST_F(Card, AChainedT1ResponseTakesSeveralExchangesAndOneRearm) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    // Select EF 0001 (300 bytes) and read 256 of them: more than one IFSC.
    ASSERT_EQ(Control(f, IOCTL_SMARTCARD_TRANSMIT,
                      Transmit(SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01}), 64)
                  .status,
              STATUS_SUCCESS);
    size_t mark = Mark(r);
    r.port->ClearRequests();
    auto read = Control(f, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00}), 600);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.data.size(), 8u + 256 + 2);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(read.data[8 + size_t(i)], i);
    size_t exchanges = 0;
    for (auto& c : Commands(r, mark)) exchanges += c[0] == RDDCMD_CARD_EXCHANGE;
    EXPECT_GE(exchanges, 2u);  // the card's answer comes in a chain
    size_t rearms = 0;
    for (auto& q : r.port->Requests())
      rearms += q.major == IRP_MJ_DEVICE_CONTROL && q.ioControlCode == IOCTL_SERIAL_SET_WAIT_MASK &&
                q.data == Ulong(CARD_TRACKING_WAIT_MASK);
    EXPECT_EQ(rearms, 1u);

    // A 69-byte command goes out in blocks of the card's IFSC (32).
    ASSERT_EQ(Control(f, IOCTL_SMARTCARD_TRANSMIT,
                      Transmit(SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x02}), 64)
                  .status,
              STATUS_SUCCESS);
    Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x40};
    update.resize(5 + 64, 0x5A);
    mark = Mark(r);
    r.port->ClearRequests();
    auto written = Control(f, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, update), 64);
    ASSERT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(written.data.begin() + 8, written.data.end()), Bytes({0x90, 0x00}));
    exchanges = 0;
    for (auto& c : Commands(r, mark)) exchanges += c[0] == RDDCMD_CARD_EXCHANGE;
    EXPECT_GE(exchanges, 3u);
    rearms = 0;
    for (auto& q : r.port->Requests())
      rearms += q.major == IRP_MJ_DEVICE_CONTROL && q.ioControlCode == IOCTL_SERIAL_SET_WAIT_MASK &&
                q.data == Ulong(CARD_TRACKING_WAIT_MASK);
    EXPECT_EQ(rearms, 1u);
  }));
}

TEST_F(Card, SamSlotCallsSetReaderBusyInTheCardSlotRecord) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    bool busySeen = false;
    r.sim->GetTrace().SetSink([&](const sim::TraceEntry& e) {
      if (e.direction == sim::Direction::kHostToReader && r.card()->ReaderBusy) busySeen = true;
    });
    EXPECT_EQ(Power(f, SCARD_COLD_RESET, 64, true).status, STATUS_SUCCESS);
    r.sim->GetTrace().SetSink(nullptr);
    EXPECT_TRUE(busySeen);
    EXPECT_FALSE(r.card()->ReaderBusy);
    EXPECT_FALSE(r.de()->SamExtension.ReaderExtension->ReaderBusy);
  }));
}

TEST_F(Card, AStatedAnswerLengthBeyondTheReplyIsRefused) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kWrongLength).Delta(40).Letter(RDDCMD_CARD_EXCHANGE));
    auto reply = Control(f, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 64);
    EXPECT_EQ(reply.status, STATUS_DEVICE_DATA_ERROR);
  }));
}

}  // namespace

// The reader type is asked again only when the start's query got no answer,
// at most once per start, before the first reset on either slot: a reader
// that answered with a reply to be ignored (second byte not 0x00) keeps the
// defaults and is not asked before every reset.
struct ReaderTypeCase {
  const char* name;
  int lostAtStart;         // type queries of the start (and after) that get no answer
  std::uint8_t byte1;      // second byte of the reader's type reply
  int asksAfterStart;      // type frames the resets that follow send (a query is up to three tries)
  bool cardTypeByteAfter;  // what the resets leave
};
class ReaderTypeAgain : public Card, public ::testing::WithParamInterface<ReaderTypeCase> {};

TEST_P(ReaderTypeAgain, OnlyWhenTheStartGotNoAnswerAndOncePerStart) {
  const ReaderTypeCase& c = GetParam();
  sim::ReaderConfig config = DefaultConfig();
  config.firmware = "0011";
  config.readerTypeByte1 = c.byte1;
  auto& r = Plug(config, 0, false);
  for (int i = 0; i < c.lostAtStart; ++i) r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kSilence).Letter(0x60));
  ASSERT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  size_t mark = Mark(r);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    for (int round = 0; round < 2; ++round) {
      for (bool sam : {true, false}) {
        Power(f, SCARD_COLD_RESET, 64, sam);
        Power(f, SCARD_WARM_RESET, 64, sam);
      }
    }
    int asks = 0;
    for (auto& command : Commands(r, mark)) {
      if (command[0] != RDDCMD_READER_TYPE) continue;
      ++asks;
      EXPECT_EQ(command[1], 0x00);  // a reader-wide query
    }
    EXPECT_EQ(asks, c.asksAfterStart);
    EXPECT_EQ(bool(r.card()->CardTypeByte), c.cardTypeByteAfter);
    EXPECT_EQ(bool(r.de()->SamExtension.ReaderExtension->CardTypeByte), c.cardTypeByteAfter);
  }));
  // A new start asks again at its own query, and not later when answered.
  ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
  mark = Mark(r);
  ASSERT_TRUE(sys().Run([&] {
    Power(r.file, SCARD_COLD_RESET, 64, true);
    for (auto& command : Commands(r, mark)) EXPECT_NE(command[0], RDDCMD_READER_TYPE);
  }));
}

void PrintTo(const ReaderTypeCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Start, ReaderTypeAgain,
    ::testing::Values(ReaderTypeCase{"Answered", 0, 0x00, 0, true},
                      // Answered with a reply to be ignored: the defaults stay, no second query.
                      ReaderTypeCase{"AnsweredToBeIgnored", 0, 0x01, 0, false},
                      // Lost at start: one more query, by the first reset (on the SAM slot here).
                      ReaderTypeCase{"LostAtStart", 3, 0x00, 1, true},
                      // Lost at start and again (three tries): no third query until the next start.
                      ReaderTypeCase{"LostTwice", 6, 0x00, 3, false}),
    [](const ::testing::TestParamInfo<ReaderTypeCase>& info) { return std::string(info.param.name); });

// A PTS answered with a reply letter other than the data letter (the slot
// has no card to talk to) counts as a PTS that succeeded and changes
// nothing: no warm reset, no second PTS, and the selection goes on.
TEST_F(Card, APtsAnsweredWithoutDataChangesNothingAndTheSelectionGoesOn) {
  auto& r = PlugWithCard(sim::MakeDualCard());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT f = Open(r);
    ASSERT_EQ(Power(f, SCARD_COLD_RESET).status, STATUS_SUCCESS);
    auto& sc = r.de()->SmartcardExtension;
    ASSERT_EQ(sc.ReaderCapabilities.CurrentState, ULONG(SCARD_NEGOTIABLE));
    UCHAR dl = sc.CardCapabilities.Dl;
    // The card leaves once the selection has begun, before its PTS reaches
    // the reader, which answers with its no-card letter.
    size_t mark = Mark(r);
    sys().ClearLog();
    r.sim->RemoveCard(0, sys().Now() + 1 * kMillisecond);
    auto selected = Control(f, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4);
    auto commands = Commands(r, mark);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0][0], RDDCMD_CARD_EXCHANGE);
    EXPECT_EQ(commands[1][0], RDDCMD_SET_PARAMETERS);
    for (auto& c : commands) EXPECT_NE(c[0], RDDCMD_WARM_RESET);
    EXPECT_GE(sys().FindLog("[SetProtocol] PTS selection success\n"), 0);
    EXPECT_LT(sys().FindLog("[SetProtocol] PTS selection fial\n"), 0);
    EXPECT_EQ(sc.CardCapabilities.Dl, dl);
    EXPECT_NE(selected.status, STATUS_SUCCESS);
  }));
}
