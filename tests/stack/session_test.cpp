// A card session through the whole stack: power, protocol, transmission,
// vendor controls and card tracking, on both slots.
#include "stack_fixture.h"

namespace {

using vk::kMillisecond;
using vk::kSecond;
using vkt::Bytes;

class Session : public vkt::Stack {};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(Session, StartQueriesTheReaderAndBothSlotsReportTheVendorStrings) {
  auto& r = Plug();
  EXPECT_GE(sys().FindLog("[Vxr_StartDevice] get reader type success\n"), 0);
  EXPECT_GE(sys().FindLog("[Vxr_StartDevice] get reader status success\n"), 0);
  EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
  EXPECT_EQ(r.de()->SamExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
  EXPECT_TRUE(r.card()->CardTypeByte);
  EXPECT_FALSE(r.card()->LeFixup);
  int enabled = 0;
  for (auto& i : sys().Interfaces()) enabled += i.pdo == r.port->Device() && i.enabled;
  EXPECT_EQ(enabled, 2);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    for (bool internal : {false, true}) {
      auto vendor = Control(file, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 32, internal);
      EXPECT_EQ(vendor.status, STATUS_SUCCESS);
      EXPECT_EQ(Text(vendor.data).substr(0, 7), "MORVANE");
      auto type = Control(file, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_IFD_TYPE), 32, internal);
      EXPECT_EQ(Text(type.data).substr(0, 7), "VX710RD");
    }
  }));
}

TEST_F(Session, T1CardColdResetProtocolAndTransmit) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto atr = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data,
              r.sim->CardIn(0) ? std::static_pointer_cast<sim::ProcessorCard>(r.sim->CardIn(0))->Atr() : Bytes());
    auto protocol = Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(protocol.status, STATUS_SUCCESS);
    EXPECT_EQ(protocol.data, Ulong(SCARD_PROTOCOL_T1));
    auto challenge =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    ASSERT_EQ(challenge.status, STATUS_SUCCESS);
    ASSERT_EQ(challenge.data.size(), 8u + 10u);
    EXPECT_EQ(challenge.data[16], 0x90);
    EXPECT_EQ(challenge.data[17], 0x00);
    // Tracking is running again after the callbacks.
    vkt::Settle();  // a step the serial port completes late
    EXPECT_TRUE(r.port->WaitPending());
    EXPECT_FALSE(r.card()->ReaderBusy);
  }));
}

TEST_F(Session, OldFirmwareT0ReadOf255BytesGoesOutAs256AndComesBackTrimmed) {
  auto config = DefaultConfig();
  config.firmware = "0010";
  config.userCard = sim::MakeT0Card();
  auto& r = Plug(config);
  EXPECT_TRUE(r.card()->LeFixup);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4).status, STATUS_SUCCESS);
    auto select = Control(file, IOCTL_SMARTCARD_TRANSMIT,
                          Transmit(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01}), 300);
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    for (int p3 : {0xFF, 0xFE}) {
      auto read = Control(file, IOCTL_SMARTCARD_TRANSMIT,
                          Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, std::uint8_t(p3)}), 600);
      ASSERT_EQ(read.status, STATUS_SUCCESS) << p3;
      ASSERT_EQ(read.data.size(), 8u + size_t(p3) + 2) << p3;
      for (int i = 0; i < p3; ++i) ASSERT_EQ(read.data[8 + i], i);
      EXPECT_EQ(read.data[8 + p3], 0x90);
    }
  }));
}

TEST_F(Session, MemoryCardGetsTheFixedAnswerAndIsReadThroughTheVendorControl) {
  auto config = DefaultConfig();
  config.userCard = sim::MakeMemoryCard();
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto atr = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data.size(), 24u);
    EXPECT_EQ(atr.data[0], 0x3B);
    EXPECT_EQ(atr.data[23], 0x9B);
    sys().ClearLog();
    auto protocol = Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    EXPECT_EQ(protocol.status, STATUS_SUCCESS);
    EXPECT_EQ(protocol.data, Ulong(0x10));
    EXPECT_EQ(sys().FindLog("[SetProtocol] Memory Card Present\n"), 0);
    auto read = Control(file, IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, {0x01, 0x00, 0x00, 0x08}, 64);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.data.size(), 9u);
    EXPECT_EQ(read.data[0], 0x00);  // the reader's status byte: done
    auto small = Control(file, IOCTL_SMARTCARD_MRV_MEM_TRANSMIT, {0x01, 0x00, 0x00, 0x08}, 2);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    auto id = Control(file, IOCTL_SMARTCARD_GET_READER_TYPE, {}, 16);
    ASSERT_EQ(id.status, STATUS_SUCCESS);
    EXPECT_EQ(id.data[9], 0x52);
    EXPECT_EQ(id.data[10], 0x44);
    EXPECT_EQ(Control(file, 0x0031200C, {}, 16).status, STATUS_NOT_SUPPORTED);
  }));
}

TEST_F(Session, RateChangeMovesBothEndsOfTheLine) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    struct Case {
      Bytes input;
      NTSTATUS status;
    };
    const Case refused[] = {
        {{0x80, 0x00}, STATUS_INVALID_PARAMETER},        // no rate code
        {{0x80, 0x00, 0x07}, STATUS_INVALID_PARAMETER},  // no such rate
        {{0x80, 0x00, 0x00}, STATUS_INVALID_PARAMETER},
        {Bytes(1044, 0x80), STATUS_INVALID_PARAMETER},  // more than one command holds
    };
    for (const auto& c : refused) {
      r.port->ClearRequests();
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_BAUD_RATE, c.input, 16).status, c.status);
      EXPECT_TRUE(r.port->Requests().empty());
    }
    auto change = Control(file, IOCTL_SMARTCARD_SET_BAUD_RATE, {0x80, 0x00, 0x04}, 16);
    ASSERT_EQ(change.status, STATUS_SUCCESS);
    EXPECT_EQ(change.data, Bytes({0x00}));
    EXPECT_EQ(r.port->PortRate(), 4800u);
    EXPECT_EQ(r.sim->Rate(), 4800u);
    EXPECT_EQ(r.card()->SerialBaudRate, 4800u);
    // The line still works at the new rate.
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    // No room for the reader's answer: the reader has switched all the
    // same, and so must the port, or the line is left at two rates.
    auto noRoom = Control(file, IOCTL_SMARTCARD_SET_BAUD_RATE, {0x80, 0x00, 0x03}, 0);
    EXPECT_EQ(noRoom.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.sim->Rate(), 9600u);
    EXPECT_EQ(r.port->PortRate(), 9600u);
    EXPECT_EQ(r.card()->SerialBaudRate, 9600u);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
  }));
}

// Once the reader has taken a new rate, a step of the port's change whose
// request could not be had (no resources) is tried again: a port left at the
// old rate, or with DTR low (the reader held in reset), would leave the
// reader unreachable. Refused every time, the change fails. (What the port
// itself refuses stands: SerialLine.RateChangeTogglesDtrAndSettles.)
TEST_F(Session, RateChangeStepsWithNoResourcesAreTriedAgain) {
  struct Case {
    ULONG step;
    unsigned refusals;
    NTSTATUS status;
  };
  const Case cases[] = {
      {IOCTL_SERIAL_SET_BAUD_RATE, 1, STATUS_SUCCESS},
      {IOCTL_SERIAL_CLR_DTR, 1, STATUS_SUCCESS},
      {IOCTL_SERIAL_SET_DTR, 2, STATUS_SUCCESS},
      {IOCTL_SERIAL_SET_DTR, 3, STATUS_UNSUCCESSFUL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + ", refused " + std::to_string(c.refusals) + " times");
    auto& r = Plug();
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = Open(r);
      vk::SerialFault f;
      f.ioControlCode = c.step;
      f.count = c.refusals;
      f.status = STATUS_INSUFFICIENT_RESOURCES;
      r.port->AddFault(f);
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_SET_BAUD_RATE, {0x80, 0x00, 0x03}, 16).status, c.status);
      EXPECT_EQ(r.sim->Rate(), 9600u);
      if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(r.port->PortRate(), 9600u);
        EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
      }
      sys().Close(file);
      r.file = nullptr;
    }));
    rig().Remove(r);
  }
}

TEST_F(Session, InsertionAndRemovalCompleteTheParkedRequestAndUpdateTheState) {
  auto config = DefaultConfig();
  config.userCard = nullptr;
  auto& r = Plug(config);
  EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    // Every status read completes a parked request: let the start's first
    // read (which the serial port may complete late) happen before parking.
    vkt::Settle();
    auto present = CardSlot(file).StartIsPresent();
    Wait(100 * kMillisecond);
    EXPECT_FALSE(present->done);
    r.sim->InsertCard(sim::MakeT1Card(), 0, sys().Now() + 5 * kSecond);
    sys().Wait(present);
    EXPECT_EQ(present->status, STATUS_SUCCESS);
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    vkt::Settle();  // the restarted tracking's first status read

    auto absent = CardSlot(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    EXPECT_FALSE(absent->done);
    r.sim->RemoveCard(0);
    sys().Wait(absent);
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    auto& sc = r.de()->SmartcardExtension;
    EXPECT_EQ(sc.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
    EXPECT_EQ(sc.CardCapabilities.ATR.Length, 0);
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status == STATUS_SUCCESS, false);
  }));
}

TEST_F(Session, AFailedStatusReadAfterAnInsertionIsReadAgainNotTakenAsTheLines) {
  // The wait ends on CTS; the status read that follows fails. Taking the
  // older reading left in the record, the driver called the card removed and
  // waited for a change that had already happened.
  auto config = DefaultConfig();
  config.userCard = nullptr;
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    vkt::Settle();
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_ABSENT));
    vk::SerialFault fail;
    fail.ioControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
    r.port->AddFault(fail);
    r.sim->InsertCard(sim::MakeT1Card());
    Wait(kSecond);
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
  }));
}

TEST_F(Session, ParkedRequestsAreCancelledOnEitherSlotAndTheOtherStaysParked) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    vkt::Settle();  // the start's first status read completes a parked request
    auto card = CardSlot(file).StartIsAbsent();
    auto samSlot = SamSlotOf(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    ASSERT_FALSE(card->done);
    ASSERT_FALSE(samSlot->done);
    sys().CancelRequest(samSlot);
    sys().Wait(samSlot);
    EXPECT_EQ(samSlot->status, STATUS_CANCELLED);
    EXPECT_FALSE(card->done);
    sys().CancelRequest(card);
    sys().Wait(card);
    EXPECT_EQ(card->status, STATUS_CANCELLED);
  }));
}

TEST_F(Session, DsrDroppingClosesThePortAndDisablesTheInterfaces) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    r.sim->Unplug();
    Wait(100 * kMillisecond);
    EXPECT_GE(sys().FindLog("[Vxr_SerialEvent] DSR_STATE changed!\n"), 0);
    EXPECT_FALSE(r.port->IsOpen());
    for (auto& i : sys().Interfaces()) {
      if (i.pdo == r.port->Device()) {
        EXPECT_FALSE(i.enabled);
      }
    }
  }));
}

}  // namespace
