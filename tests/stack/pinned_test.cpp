// Behaviours that broke unseen before: empty card answers, the T=0 length
// substitution left alone, answers-to-reset without a card-type byte, power
// downs the reader does not acknowledge, the guard byte, PTS echoes that
// differ, refused rate changes, tracking events that change nothing, the SAM
// slot at a query-stop, across sleep and at removal, cleanup, exact buffer
// sizes, a port that will not open, and resets that leave no protocol.
#include <functional>

#include "reader/frame/vx7rd.h"
#include "sim/frame.h"
#include "stack_fixture.h"
#include "support/sim_fault.h"

namespace {

using vk::kMillisecond;
using vk::kSecond;
using vkt::Bytes;

// Sits between a simulated reader and its serial port and rewrites the
// reader's reply to a chosen command: answers the simulator never gives.
// Everything else passes unchanged (a reply leaves once it is complete).
class ReplyRewriter : public vk::FarEnd, public vk::FarEndListener {
 public:
  using Match = std::function<bool(const Bytes& command)>;
  using Edit = std::function<void(Bytes& reply)>;

  explicit ReplyRewriter(vk::SerialPort& port) : port_(port) { port_.Attach(this); }

  // The next reply to a command that `match` accepts goes through `edit`.
  void RewriteNext(Match match, Edit edit) { edits_.push_back({std::move(match), std::move(edit)}); }
  void RewriteNext(UCHAR letter, Edit edit) {
    RewriteNext([letter](const Bytes& c) { return !c.empty() && c[0] == letter; }, std::move(edit));
  }
  bool Pending() const { return !edits_.empty(); }
  // The reader's own rate changes stay off the line: it acts as one that
  // kept its rate.
  bool holdRate = false;

  // vk::FarEnd, for the simulator
  void Attach(vk::FarEndListener* listener) override { reader_ = listener; }
  void Send(const std::uint8_t* data, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      bool inFrame = replies_.InFrame();
      sim::FrameDecoder::Event e = replies_.Feed(data[i]);
      if (e == sim::FrameDecoder::Event::kFrame) {
        Forward(sim::EncodeFrame(Rewrite(replies_.Payload())));
      } else if (e != sim::FrameDecoder::Event::kNone) {
        Forward(replies_.Raw());
      } else if (!inFrame && !replies_.InFrame() && data[i] != sim::kDle) {
        Forward({data[i]});
      }
    }
  }
  std::size_t Unsent() const override { return port_.Unsent(); }
  void DropUnsent() override {
    replies_.Reset();
    port_.DropUnsent();
  }
  void SetRate(std::uint32_t rate) override {
    if (!holdRate) port_.SetRate(rate);
  }
  std::uint32_t Rate() const override { return port_.Rate(); }
  void SetModemLines(bool cts, bool dsr, bool ring, bool dcd) override { port_.SetModemLines(cts, dsr, ring, dcd); }
  bool HostDtr() const override { return port_.HostDtr(); }
  bool HostRts() const override { return port_.HostRts(); }
  vk::EventQueue& Clock() override { return port_.Clock(); }

  // vk::FarEndListener, for the port
  void OnReceive(std::uint8_t byte, bool garbled) override {
    if (!garbled && commands_.Feed(byte) == sim::FrameDecoder::Event::kFrame) lastCommand_ = commands_.Payload();
    if (reader_) reader_->OnReceive(byte, garbled);
  }
  void OnHostLines(bool dtr, bool rts) override {
    if (reader_) reader_->OnHostLines(dtr, rts);
  }
  void OnHostBreak(bool on) override {
    if (reader_) reader_->OnHostBreak(on);
  }

 private:
  void Forward(const Bytes& bytes) {
    if (!bytes.empty()) port_.Send(bytes.data(), bytes.size());
  }
  Bytes Rewrite(Bytes reply) {
    for (auto it = edits_.begin(); it != edits_.end(); ++it) {
      if (!it->first(lastCommand_)) continue;
      Edit edit = std::move(it->second);
      edits_.erase(it);
      edit(reply);
      break;
    }
    return reply;
  }

  vk::SerialPort& port_;
  vk::FarEndListener* reader_ = nullptr;
  sim::FrameDecoder replies_;
  sim::FrameDecoder commands_;
  Bytes lastCommand_;
  std::vector<std::pair<Match, Edit>> edits_;
};

class Pinned : public vkt::Stack {
 protected:
  // Plugs and starts a reader whose replies pass through `line`.
  Reader& PlugRewritten(sim::ReaderConfig config = DefaultConfig()) {
    return Plug(config, 0, true, [this](vk::SerialPort& port) -> vk::FarEnd& {
      line = std::make_unique<ReplyRewriter>(port);
      return *line;
    });
  }
  Reader& PlugWith(std::shared_ptr<sim::Card> card, const char* firmware = "0011", unsigned port = 0) {
    sim::ReaderConfig config = DefaultConfig();
    config.userCard = std::move(card);
    config.firmware = firmware;
    return Plug(config, port);
  }
  // The payload of the only command with `letter` since `mark`.
  Bytes OnlyCommand(Reader& r, size_t mark, UCHAR letter) {
    std::vector<Bytes> found;
    for (auto& c : Commands(r, mark))
      if (!c.empty() && c[0] == letter) found.push_back(c);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Bytes() : found[0];
  }
  // The card's answer alone, behind the SCARD_IO_REQUEST header of a transmit.
  static Bytes Answer(const Result& r) { return r.data.size() < 8 ? Bytes() : Bytes(r.data.begin() + 8, r.data.end()); }

  std::unique_ptr<ReplyRewriter> line;
};

const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

// A data reply without the card's answer (64 xx 00 00): nothing came back
// from the card. Under T=0 that is a time-out; in raw mode the bytes go as
// they are, and no bytes is an answer too. The library selects no raw mode
// through SET_PROTOCOL (the reader does not offer it), so the test selects it
// in the slot's record, as a caller of the reader function would find it.
TEST_F(Pinned, AnEmptyCardAnswerIsATimeOutUnderT0AndNothingInRawMode) {
  auto config = DefaultConfig();
  config.userCard = sim::MakeT0Card();
  auto& r = PlugRewritten(config);
  struct Case {
    ULONG protocol;
    NTSTATUS status;
  };
  const Case cases[] = {{SCARD_PROTOCOL_T0, STATUS_IO_TIMEOUT}, {SCARD_PROTOCOL_RAW, STATUS_SUCCESS}};
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.protocol == SCARD_PROTOCOL_RAW ? "raw" : "T=0");
      ResetAndSelect(file, SCARD_PROTOCOL_T0);
      if (c.protocol == SCARD_PROTOCOL_RAW)
        r.de()->SmartcardExtension.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_RAW;
      line->RewriteNext(RDDCMD_CARD_EXCHANGE, [](Bytes& reply) { reply = {RDDRSP_DATA, reply[1], 0x00, 0x00}; });
      sys().ClearLog();
      auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(c.protocol, kChallenge), 300);
      EXPECT_FALSE(line->Pending());
      EXPECT_EQ(t.status, c.status) << std::hex << t.status;
      EXPECT_TRUE(t.data.empty());
      EXPECT_EQ(sys().FindLog("[Vxr_SmartcardIoRequest]Unknown protocol\n") >= 0, c.protocol == SCARD_PROTOCOL_RAW);
    }
  }));
}

// The T=0 length substitution is for a bare case-2 header on old firmware
// only: on newer firmware, and on a command that carries data, P3 goes out
// as the caller wrote it.
TEST_F(Pinned, P3IsSentUnchangedWithoutTheFixupOrWithCommandData) {
  struct Case {
    const char* name;
    const char* firmware;
    Bytes apdu;
  };
  Bytes update = {0x00, 0xD6, 0x00, 0x00, 0xFF};
  update.resize(5 + 0xFF, 0x5A);
  Bytes shorter = {0x00, 0xD6, 0x00, 0x00, 0xFE};
  shorter.resize(5 + 0xFE, 0x5A);
  const Case cases[] = {
      {"newer firmware, read of 255", "0011", {0x00, 0xB0, 0x00, 0x00, 0xFF}},
      {"newer firmware, read of 254", "0011", {0x00, 0xB0, 0x00, 0x00, 0xFE}},
      {"old firmware, 255 bytes of data", "0010", update},
      {"old firmware, 254 bytes of data", "0010", shorter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& r = PlugWith(sim::MakeT0Card(), c.firmware);
    ASSERT_EQ(r.card()->LeFixup, std::string(c.firmware) == "0010");
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      ResetAndSelect(file, SCARD_PROTOCOL_T0);
      size_t mark = Mark(r);
      auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, c.apdu), 600);
      EXPECT_EQ(t.status, STATUS_SUCCESS);
      Bytes sent = OnlyCommand(r, mark, RDDCMD_CARD_EXCHANGE);
      ASSERT_EQ(sent.size(), 5 + c.apdu.size());
      EXPECT_EQ(Bytes(sent.begin() + 5, sent.end()), c.apdu);
      sys().Close(file);
      r.file = nullptr;
    }));
    sys().RemoveDevice(r.port->Device());
  }
}

// The substitution holds for its own exchange only: a T=0 read of 256 bytes
// right after a substituted one, and then a T=1 card's read on the same
// slot, get their answers byte for byte.
TEST_F(Pinned, AT1AnswerAfterASubstitutedT0ReadPassesUnchanged) {
  auto& r = PlugWith(sim::MakeT0Card(), "0010");
  ASSERT_TRUE(r.card()->LeFixup);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T0);
    const Bytes selectFile = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, selectFile), 300).status,
              STATUS_SUCCESS);
    size_t mark = Mark(r);
    auto read =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0xFF}), 600);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(OnlyCommand(r, mark, RDDCMD_CARD_EXCHANGE)[9], 0x00);  // substituted
    ASSERT_EQ(Answer(read).size(), 255u + 2);
    Bytes whole;
    for (int i = 0; i < 256; ++i) whole.push_back(std::uint8_t(i));
    whole.push_back(0x90);
    whole.push_back(0x00);
    // The next read, of 256 bytes, needs no substitution: its 258 bytes
    // are the card's as they are.
    auto all =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x00}), 600);
    ASSERT_EQ(all.status, STATUS_SUCCESS);
    EXPECT_EQ(Answer(all), whole);

    r.sim->RemoveCard(0);
    Wait(kSecond);
    r.sim->InsertCard(sim::MakeT1Card(), 0);
    Wait(kSecond);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, selectFile), 300).status,
              STATUS_SUCCESS);
    auto t1 = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00}), 600);
    ASSERT_EQ(t1.status, STATUS_SUCCESS);
    EXPECT_EQ(Answer(t1), whole);
  }));
}

// Firmware below 0004 puts no card-type byte ahead of the answer-to-reset:
// the answer starts at the reply's fifth byte, and no card is a memory card.
TEST_F(Pinned, AnAnswerToResetWithoutCardTypeByteIsTakenWhole) {
  auto& r = PlugWith(sim::MakeT1Card(), "0003");
  ASSERT_FALSE(r.card()->CardTypeByte);
  ASSERT_FALSE(r.de()->SamExtension.ReaderExtension->CardTypeByte);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool sam : {false, true}) {
      SCOPED_TRACE(sam ? "SAM slot" : "card slot");
      PSMARTCARD_EXTENSION slot = sam ? &r.de()->SamExtension : &r.de()->SmartcardExtension;
      slot->ReaderExtension->MemoryCard = TRUE;  // left by an earlier card
      Bytes expected = std::static_pointer_cast<sim::ProcessorCard>(r.sim->CardIn(sam ? 1 : 0))->Atr();
      auto atr = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, sam);
      ASSERT_EQ(atr.status, STATUS_SUCCESS);
      EXPECT_EQ(atr.data, expected);
      EXPECT_EQ(Bytes(slot->CardCapabilities.ATR.Buffer,
                      slot->CardCapabilities.ATR.Buffer + slot->CardCapabilities.ATR.Length),
                expected);
      EXPECT_FALSE(slot->ReaderExtension->MemoryCard);
      EXPECT_EQ(
          Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4, sam).status,
          STATUS_SUCCESS);
    }
  }));
}

// A power down is done only when the reader acknowledges it (0x62); any
// other reply letter is a data error, and the card is no longer taken for
// one in a protocol.
TEST_F(Pinned, APowerDownAnsweredWithAnotherLetterIsADataError) {
  auto& r = PlugRewritten();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (UCHAR letter : {UCHAR(RDDRSP_DATA), UCHAR(RDDRSP_NO_CARD), UCHAR(RDDRSP_STATUS)}) {
      SCOPED_TRACE("reply letter " + std::to_string(letter));
      ResetAndSelect(file, SCARD_PROTOCOL_T1);
      ASSERT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
      line->RewriteNext(RDDCMD_POWER_DOWN, [letter](Bytes& reply) { reply[0] = letter; });
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0).status, STATUS_DEVICE_DATA_ERROR);
      EXPECT_FALSE(line->Pending());
      vkt::Settle();
      EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_PRESENT));
    }
  }));
}

// The guard byte N told to the reader: under T=0 at least 3, and 0xFF (the
// minimum guard time) also becomes 3; under T=1 it goes as the card gave it.
struct GuardCase {
  ULONG protocol;
  UCHAR n;
  UCHAR sent;
};
void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << "T=" << (c.protocol == SCARD_PROTOCOL_T1) << " N=" << int(c.n) << " -> " << int(c.sent);
}
class GuardByte : public Pinned, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardByte, GoesToTheReaderInTheProtocolParameters) {
  const GuardCase& c = GetParam();
  sim::ProcessorCardConfig card;
  card.atr.ta1 = 0x11;
  card.atr.t0 = c.protocol == SCARD_PROTOCOL_T0;
  card.atr.t1 = c.protocol == SCARD_PROTOCOL_T1;
  card.atr.tc1 = c.n;
  auto& r = PlugWith(std::make_shared<sim::ProcessorCard>(card));
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(r.de()->SmartcardExtension.CardCapabilities.N, c.n);
    size_t mark = Mark(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(c.protocol), 4).status, STATUS_SUCCESS);
    Bytes parameters = OnlyCommand(r, mark, RDDCMD_SET_PARAMETERS);
    ASSERT_EQ(parameters.size(), 8u);
    EXPECT_EQ(parameters[4], c.sent);
  }));
}

INSTANTIATE_TEST_SUITE_P(Table, GuardByte,
                         ::testing::Values(GuardCase{SCARD_PROTOCOL_T0, 0xFF, 3}, GuardCase{SCARD_PROTOCOL_T0, 2, 3},
                                           GuardCase{SCARD_PROTOCOL_T0, 5, 5}, GuardCase{SCARD_PROTOCOL_T1, 0xFF, 0xFF},
                                           GuardCase{SCARD_PROTOCOL_T1, 2, 2}, GuardCase{SCARD_PROTOCOL_T1, 5, 5}));

// A PTS is confirmed only by its exact echo: an answer with another PTS0 or
// PTS1 (whose check byte is right) fails it, and the warm reset and the PTS
// at the default rate follow.
TEST_F(Pinned, APtsEchoThatDiffersFromTheRequestFailsThePts) {
  struct Case {
    const char* name;
    size_t at;  // reply byte changed: 5 PTS0, 6 PTS1
  };
  const Case cases[] = {{"PTS0 differs", 5}, {"PTS1 differs", 6}};
  auto config = DefaultConfig();
  config.userCard = sim::MakeDualCard();
  auto& r = PlugRewritten(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
      size_t mark = Mark(r);
      line->RewriteNext(
          [](const Bytes& command) {
            return command.size() > 5 && command[0] == RDDCMD_CARD_EXCHANGE && command[5] == 0xFF;
          },
          [&c](Bytes& reply) {
            ASSERT_EQ(reply.size(), 8u);
            reply[c.at] ^= 0x01;
            reply[7] = UCHAR(reply[4] ^ reply[5] ^ reply[6]);
          });
      sys().ClearLog();
      auto selected = Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
      EXPECT_FALSE(line->Pending());
      auto commands = Commands(r, mark);
      ASSERT_EQ(commands.size(), 4u);
      EXPECT_EQ(commands[0][0], RDDCMD_CARD_EXCHANGE);
      EXPECT_EQ(commands[1], Bytes({RDDCMD_WARM_RESET, 0x00, 0x00}));
      EXPECT_EQ(Bytes(commands[2].begin() + 5, commands[2].end()), Bytes({0xFF, 0x11, 0x11, 0xFF ^ 0x11 ^ 0x11}));
      EXPECT_EQ(commands[3][0], RDDCMD_SET_PARAMETERS);
      EXPECT_GE(sys().FindLog("[SetProtocol] PTS selection fial\n"), 0);
      EXPECT_GE(sys().FindLog("[SetProtocol] PTS selection Set default SUCCESS\n"), 0);
      ASSERT_EQ(selected.status, STATUS_SUCCESS);
      EXPECT_EQ(selected.data, Ulong(SCARD_PROTOCOL_T1));
      auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, kChallenge), 300);
      EXPECT_EQ(t.status, STATUS_SUCCESS);
      EXPECT_EQ(Answer(t).size(), 8u + 2);
    }
  }));
}

// A rate change the reader refuses (its answer's first byte is not 00)
// fails, and neither the port nor the stored rate moves: the reader still
// runs at the old rate. On either slot.
TEST_F(Pinned, ARateChangeTheReaderRefusesLeavesThePortAtItsRate) {
  auto& r = PlugRewritten();
  line->holdRate = true;
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool sam : {false, true}) {
      SCOPED_TRACE(sam ? "SAM slot" : "card slot");
      line->RewriteNext(RDDCMD_MEM_TRANSMIT, [](Bytes& reply) { reply = {RDDRSP_DATA, reply[1], 0x00, 0x01, 0x01}; });
      r.port->ClearRequests();
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_BAUD_RATE, {0x80, 0x00, 0x04}, 16, sam).status,
                STATUS_DEVICE_DATA_ERROR);
      EXPECT_FALSE(line->Pending());
      EXPECT_EQ(r.port->PortRate(), 19200u);
      EXPECT_EQ(r.card()->SerialBaudRate, 19200u);
      for (auto& q : r.port->Requests()) EXPECT_NE(q.ioControlCode, ULONG(IOCTL_SERIAL_SET_BAUD_RATE));
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, sam).status, STATUS_SUCCESS);
    }
  }));
}

// The two slots share one line, whose rate lives in the card slot's record:
// a change through the SAM slot moves the port and that record, and the next
// start configures the port at that rate.
TEST_F(Pinned, ARateChangeThroughTheSamSlotMovesThePortAndTheCardSlotsRate) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto change = Control(file, IOCTL_SMARTCARD_SET_BAUD_RATE, {0x80, 0x00, 0x04}, 16, true);
    ASSERT_EQ(change.status, STATUS_SUCCESS);
    EXPECT_EQ(change.data, Bytes({0x00}));
    EXPECT_EQ(r.port->PortRate(), 4800u);
    EXPECT_EQ(r.sim->Rate(), 4800u);
    EXPECT_EQ(r.card()->SerialBaudRate, 4800u);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    sys().Close(file);
    r.file = nullptr;
  }));
  ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_EQ(r.port->PortRate(), 4800u);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, true).status, STATUS_SUCCESS);
  }));
}

// A status read after DSR went down and up again with the card in reports
// the card inserted once more: the state of the powered card stays as it
// is, and the parked request is completed all the same.
TEST_F(Pinned, AnInsertionSeenForATrackedCardChangesNothingButCompletesTheRequest) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
    vkt::Settle();  // the restarted tracking's first status read
    ASSERT_EQ(r.card()->TrackedCardState, ULONG(SCARD_SWALLOWED));
    auto absent = CardSlot(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    ASSERT_FALSE(absent->done);
    // DSR drops and comes back before the status read that the change
    // brings is answered.
    vk::SerialFault late;
    late.kind = vk::SerialFault::Kind::Delay;
    late.ioControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
    late.delay = kMillisecond;
    r.port->AddFault(late);
    r.port->SetModemLines(true, false);
    r.port->SetModemLines(true, true);
    Wait(100 * kMillisecond);
    EXPECT_TRUE(absent->done);
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    auto& sc = r.de()->SmartcardExtension;
    EXPECT_EQ(sc.ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
    EXPECT_EQ(sc.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_T1));
    EXPECT_EQ(r.card()->TrackedCardState, ULONG(SCARD_SWALLOWED));
    auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, kChallenge), 300);
    EXPECT_EQ(t.status, STATUS_SUCCESS);
    if (!absent->done) sys().CancelRequest(absent);
  }));
}

// Both slots' requests count at the gate: a query-stop while a SAM-slot
// request is inside the driver is refused as for a card-slot one.
TEST_F(Pinned, AQueryStopIsRefusedWhileASamSlotRequestIsInside) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond).Slot(1));
    auto inside = SamSlotOf(file).Start(rig::ioctl::Power(SCARD_COLD_RESET));
    Wait(100 * kMillisecond);
    ASSERT_FALSE(inside->done);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);
    sys().Wait(inside);
    EXPECT_EQ(inside->status, STATUS_SUCCESS);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  }));
}

// Cleanup on the reader device completes the card slot's parked presence
// request, with success: the application that parked it is going. The SAM
// slot's parked request is not the handle's and stays parked.
TEST_F(Pinned, CleanupCompletesTheCardSlotsParkedRequestOnly) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto card = CardSlot(file).StartIsAbsent();
    auto sam = SamSlotOf(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    ASSERT_FALSE(card->done);
    ASSERT_FALSE(sam->done);
    EXPECT_EQ(Cleanup(file), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_TRUE(card->done);
    EXPECT_EQ(card->status, STATUS_SUCCESS);
    EXPECT_EQ(card->information, 0u);
    EXPECT_FALSE(sam->done);
    sys().CancelRequest(sam);
    sys().Wait(sam);
    EXPECT_EQ(sam->status, STATUS_CANCELLED);
    if (!card->done) sys().CancelRequest(card);
  }));
}

// Across sleep nothing is sent to the reader; at the wake a powered card in
// either slot is left for a reset: no protocol, SCARD_SWALLOWED, and a
// transmit is refused until the card is reset and a protocol selected.
TEST_F(Pinned, APoweredCardInEitherSlotIsLeftForAResetAfterSleep) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    const ULONG protocol[2] = {SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0};  // the card, the SAM
    for (bool sam : {false, true}) {
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, sam).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol[sam]), 4, sam).status, STATUS_SUCCESS);
    }
    vkt::Settle();
    size_t mark = Mark(r);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    Wait(kSecond);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_TRUE(Commands(r, mark).empty());
    for (bool sam : {false, true}) {
      SCOPED_TRACE(sam ? "SAM slot" : "card slot");
      auto& slot = sam ? r.de()->SamExtension : r.de()->SmartcardExtension;
      EXPECT_EQ(slot.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
      EXPECT_EQ(slot.CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_UNDEFINED));
      auto t = Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(protocol[sam], kChallenge), 300, sam);
      EXPECT_EQ(t.status, STATUS_INVALID_DEVICE_STATE);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, sam).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol[sam]), 4, sam).status, STATUS_SUCCESS);
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(protocol[sam], kChallenge), 300, sam).status,
                STATUS_SUCCESS);
    }
  }));
}

// A presence request parked on the SAM slot when the device is removed ends
// as removed: no card event happened. Orderly and surprise removal.
TEST_F(Pinned, ASamPresenceRequestParkedAtRemovalEndsAsRemoved) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
    auto& r = Plug(DefaultConfig(), surprise ? 2 : 1);
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      auto absent = SamSlotOf(file).StartIsAbsent();
      Wait(100 * kMillisecond);
      ASSERT_FALSE(absent->done);
      sys().Close(file);
      r.file = nullptr;
      Wait(100 * kMillisecond);
      ASSERT_FALSE(absent->done);
      if (surprise) EXPECT_EQ(sys().SurpriseRemoveDevice(r.port->Device()), STATUS_SUCCESS);
      else EXPECT_EQ(sys().RemoveDevice(r.port->Device()), STATUS_SUCCESS);
      sys().Wait(absent);
      EXPECT_EQ(absent->status, STATUS_DEVICE_REMOVED);
      EXPECT_EQ(absent->information, 0u);
    }));
    EXPECT_EQ(r.port->Device()->AttachedDevice, nullptr);
  }
}

// Output buffers of exactly the answer's size are enough, one byte less is
// not: the memory-card transmit (a memory card's 8 bytes and status, a
// processor card's one status byte) and the reader identification (16).
TEST_F(Pinned, OutputBuffersOfExactlyTheAnswersSizeAreEnough) {
  struct Case {
    const char* name;
    bool sam;
    ULONG code;
    Bytes input;
    ULONG size;
  };
  const Case cases[] = {
      {"memory read, card slot", false, IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, {0x01, 0x00, 0x00, 0x08}, 9},
      {"memory read, SAM slot", true, IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, {0x01, 0x00, 0x00, 0x08}, 1},
      {"reader type, card slot", false, IOCTL_SMARTCARD_GET_READER_TYPE, {}, 16},
      {"reader type, SAM slot", true, IOCTL_SMARTCARD_GET_READER_TYPE, {}, 16},
  };
  auto config = DefaultConfig();
  config.userCard = sim::MakeMemoryCard();
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto fits = Control(file, c.code, c.input, c.size, c.sam);
      EXPECT_EQ(fits.status, STATUS_SUCCESS);
      EXPECT_EQ(fits.data.size(), c.size);
      sys().ClearLog();
      auto small = Control(file, c.code, c.input, c.size - 1, c.sam);
      EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
      EXPECT_TRUE(small.data.empty());
      if (c.code == IOCTL_SMARTCARD_MRV_MEM_TRANSMIT) {
        EXPECT_GE(sys().FindLog("[Vxr_SmartcardMorvane] Buffer too small to fit the returned data"), 0);
      }
    }
  }));
}

// The serial port refuses to open: the start fails with the port's own
// status, the manager removes the device, and nothing is left of it: no
// command went to the reader, no close to the port that never opened, no
// record, and its unit number is free again.
TEST_F(Pinned, AStartWhosePortWillNotOpenFailsWithThePortsStatus) {
  for (NTSTATUS refusal : {STATUS_ACCESS_DENIED, STATUS_INSUFFICIENT_RESOURCES}) {
    SCOPED_TRACE(std::to_string(refusal));
    auto& r = Plug(DefaultConfig(), 0, false);
    vk::SerialFault fault;
    fault.major = IRP_MJ_CREATE;
    fault.status = refusal;
    r.port->AddFault(fault);
    EXPECT_EQ(sys().StartDevice(r.port->Device()), refusal);
    EXPECT_FALSE(r.port->IsOpen());
    EXPECT_EQ(r.port->Device()->AttachedDevice, nullptr);
    EXPECT_EQ(r.sim->CommandsCarriedOut(), 0u);
    for (auto& q : r.port->Requests()) EXPECT_NE(q.major, IRP_MJ_CLOSE);
    for (auto& i : sys().Interfaces()) EXPECT_FALSE(i.pdo == r.port->Device() && i.enabled);
    EXPECT_EQ(sys().Pool().liveBlocksByTag.count(vk::PoolTag("Ddk ")), 0u);
    EXPECT_EQ(sys().FindDevice(VX7_READER_NAME_PREFIX L"0"), nullptr);
  }
  auto& next = Plug();
  EXPECT_EQ(next.de()->DeviceIndex, 0u);
}

// Every reset leaves no protocol selected, on either slot: a transmit is
// refused until a protocol is selected again, and the current protocol
// attribute says none.
TEST_F(Pinned, AResetLeavesNoProtocolUntilOneIsSelected) {
  auto& r = Plug();
  const ULONG protocol[2] = {SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0};  // the card, the SAM
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool sam : {false, true}) {
      for (ULONG reset : {ULONG(SCARD_COLD_RESET), ULONG(SCARD_WARM_RESET)}) {
        SCOPED_TRACE(std::string(sam ? "SAM slot, " : "card slot, ") + (reset == SCARD_COLD_RESET ? "cold" : "warm"));
        ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, sam).status, STATUS_SUCCESS);
        ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol[sam]), 4, sam).status, STATUS_SUCCESS);
        ASSERT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(protocol[sam], kChallenge), 300, sam).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(reset), 64, sam).status, STATUS_SUCCESS);
        auto current = Control(file, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 4, sam);
        EXPECT_EQ(current.status, STATUS_SUCCESS);
        EXPECT_EQ(current.data, Ulong(SCARD_PROTOCOL_UNDEFINED));
        EXPECT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(protocol[sam], kChallenge), 300, sam).status,
                  STATUS_INVALID_DEVICE_STATE);
        ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol[sam]), 4, sam).status, STATUS_SUCCESS);
        EXPECT_EQ(Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(protocol[sam], kChallenge), 300, sam).status,
                  STATUS_SUCCESS);
      }
    }
  }));
}

}  // namespace
