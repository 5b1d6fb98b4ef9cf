// Device creation and removal, Plug and Play, power and the I/O gate.
#include <array>

#include "stack_fixture.h"
#include "support/sim_fault.h"

namespace {

using vk::kMillisecond;
using vk::kSecond;
using vkt::Bytes;

class Frame : public vkt::Stack {
 protected:
  // Requests sent at the closed gate, on the card slot, the SAM slot and
  // the card slot again; none has ended a second later.
  std::array<rig::Request, 3> HeldAtTheGate(Reader& r) {
    rig::Call call = rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_NAME, 32);
    std::array<rig::Request, 3> held = {CardSlot(r.file).Start(call), SamSlotOf(r.file).Start(call),
                                        CardSlot(r.file).Start(call)};
    Wait(1 * kSecond);
    for (auto& request : held) EXPECT_FALSE(request->done);
    return held;
  }
};

TEST_F(Frame, UnitNumbersAreClaimedLowestFirstAndAFifthReaderIsRefused) {
  for (int i = 0; i < 4; ++i) Plug(DefaultConfig(), 0, false);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(readers[size_t(i)].de()->DeviceIndex, ULONG(i));
  vk::SerialPort& fifth = sys().AddSerialPort(9);
  EXPECT_EQ(sys().AddDevice(driver(), fifth.Device()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(fifth.Device()->AttachedDevice, nullptr);

  // Unit 1 goes; the next reader gets it, in both slots once started.
  sys().RemoveDevice(readers[1].port->Device());
  EXPECT_EQ(sys().AddDevice(driver(), fifth.Device()), STATUS_SUCCESS);
  auto* de = static_cast<PDEVICE_EXTENSION>(fifth.Device()->AttachedDevice->DeviceExtension);
  EXPECT_EQ(de->DeviceIndex, 1u);
  sim::Reader simulated(fifth, DefaultConfig());
  ASSERT_EQ(sys().StartDevice(fifth.Device()), STATUS_SUCCESS);
  EXPECT_EQ(de->SmartcardExtension.VendorAttr.UnitNo, 1u);
  EXPECT_EQ(de->SamExtension.VendorAttr.UnitNo, 1u);
  sys().RemoveDevice(fifth.Device());
}

TEST_F(Frame, AFailedAttachLeavesNothingBehind) {
  vk::SerialPort& port = sys().AddSerialPort(1);
  auto before = sys().Pool();
  sys().FailNextAttach();
  EXPECT_EQ(sys().AddDevice(driver(), port.Device()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(port.Device()->AttachedDevice, nullptr);
  EXPECT_EQ(sys().Pool().liveBlocksByTag, before.liveBlocksByTag);
  auto& r = Plug();  // unit 0 is free again
  EXPECT_EQ(r.de()->DeviceIndex, 0u);
}

TEST_F(Frame, AReaderWhoseSamNameCannotBeCreatedIsAddedAndNamedAtItsStart) {
  // Refusing the reader for want of "\Device\VX7RD0" took away a card slot
  // that works. It is added; its start creates the name, and a start that
  // cannot either still serves the card slot.
  auto config = DefaultConfig();
  vk::FaultPlan plan;
  plan.sites = vk::SiteBit(vk::FaultSite::SymbolicLink);
  plan.repeat = 2;
  sys().SetFaultPlan(plan);
  auto& r = Plug(config);
  EXPECT_EQ(sys().Faults().Text(), "SymbolicLink 2");
  sys().SetFaultPlan(vk::FaultPlan{});
  EXPECT_EQ(r.de()->DeviceIndex, 0u);
  EXPECT_EQ(sys().FindDevice(VX7_READER_NAME_PREFIX L"0"), nullptr);
  EXPECT_GE(sys().FindLog("[Vxr_CreateSamLink] the SAM access name could not be created: C000009A\n"), 0);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
  }));
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_NE(sys().FindDevice(VX7_READER_NAME_PREFIX L"0"), nullptr);
  // Removal deletes the name it made, and a new reader gets it again.
  ASSERT_TRUE(sys().Run([&] { sys().Close(r.file); }));
  r.file = nullptr;
  EXPECT_EQ(sys().RemoveDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_EQ(sys().FindDevice(VX7_READER_NAME_PREFIX L"0"), nullptr);
  auto& again = Plug();
  EXPECT_EQ(again.de()->DeviceIndex, 0u);
  EXPECT_NE(sys().FindDevice(VX7_READER_NAME_PREFIX L"0"), nullptr);
}

TEST_F(Frame, AStopWhoseNewWaitMaskIsRefusedStillEndsTrackingAndClosesThePort) {
  // The zero mask that ends card tracking's wait was refused by the serial
  // port: the wait went on and the stop waited for the port's close forever.
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    vkt::Settle();
    ASSERT_TRUE(r.port->WaitPending());
    vk::SerialFault refuse;
    refuse.ioControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
    r.port->AddFault(refuse);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(r.port->IsOpen());
    EXPECT_FALSE(r.port->WaitPending());
  }));
  EXPECT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_TRUE(r.port->IsOpen());
}

// The stop's zero mask and a card event race: the card goes while the zero
// mask is on its way to the serial driver, which ends the wait with the
// event and writes it over the zero in SerialWaitMask. Card tracking went on
// as if nothing had stopped it, and when the serial driver then refused the
// mask the stop cancelled one step of a cycle that never ended: the stop,
// and the removal around it, waited for the port's close forever.
TEST_F(Frame, AStopRacedByACardEventStillEndsTrackingAndClosesThePort) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removal" : "stop");
    auto& r = Plug(DefaultConfig(), remove ? 2 : 1);
    ASSERT_TRUE(sys().Run([&] {
      vkt::Settle();
      ASSERT_TRUE(r.port->WaitPending());
      vk::SerialFault refuse;
      refuse.ioControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
      refuse.delay = 100 * kMillisecond;
      r.port->AddFault(refuse);
      r.sim->RemoveCard(0, sys().Now() + 10 * kMillisecond);
      if (remove) {
        EXPECT_EQ(sys().RemoveDevice(r.port->Device()), STATUS_SUCCESS);
      } else {
        EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      }
      EXPECT_FALSE(r.port->IsOpen());
      EXPECT_FALSE(r.port->WaitPending());
    }));
  }
}

TEST_F(Frame, TheSerialPortIsClosedAtAStopAndARemovalWhileIrpsAreShortForGood) {
  // With the close request not allocated, the port stayed open and every
  // later start failed to open it (STATUS_ACCESS_DENIED); waiting for an
  // IRP instead hung the stop for as long as the shortage lasted. The
  // request that opened the port closes it.
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] { vkt::Settle(); }));
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  vk::FaultPlan plan;
  plan.sites = vk::SiteBit(vk::FaultSite::Irp);
  plan.repeat = ~std::uint64_t(0);
  sys().SetFaultPlan(plan);
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(r.port->IsOpen());
  sys().SetFaultPlan(vk::FaultPlan{});
  EXPECT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_TRUE(r.port->IsOpen());
  // The same at a removal, with card tracking armed.
  ASSERT_TRUE(sys().Run([&] { vkt::Settle(); }));
  sys().SetFaultPlan(plan);
  EXPECT_EQ(sys().RemoveDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_FALSE(r.port->IsOpen());
  EXPECT_EQ(r.port->Device()->AttachedDevice, nullptr);
  sys().SetFaultPlan(vk::FaultPlan{});
}

TEST_F(Frame, AReaderThatAnswersNothingStillStarts) {
  auto& r = Plug(DefaultConfig(), 0, false);
  r.sim->Unplug();  // DSR low: nobody answers
  EXPECT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_UNKNOWN));
  EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.DataRatesSupported.Entries, 3);
  EXPECT_EQ(r.de()->SamExtension.ReaderCapabilities.DataRatesSupported.Entries, 3);
}

TEST_F(Frame, ADeviceControlBeforeTheFirstStartWaitsAndIsThenServed) {
  auto& r = Plug(DefaultConfig(), 0, false);
  ASSERT_TRUE(sys().Run([&] {
    // The stack is not started: the application opens the device itself.
    ASSERT_EQ(sys().Open(r.port->Device(), &r.file), STATUS_SUCCESS);
    ULONG tag = SCARD_ATTR_VENDOR_NAME;
    auto early = CardSlot(r.file).Start(rig::ioctl::GetAttribute(tag, 32));
    Wait(kSecond);
    EXPECT_FALSE(early->done);
    sys().CreateThread("pnp", [&] { sys().StartDevice(r.port->Device()); });
    sys().Wait(early);
    EXPECT_EQ(early->status, STATUS_SUCCESS);
  }));
}

TEST_F(Frame, QueryStopIsRefusedWhileARequestIsInsideAndHoldsLaterOnesUntilCancelStop) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    // A slow reader keeps a power request inside the library.
    r.sim->QueueFault(vkt::FaultOf(sim::FaultKind::kDelay).Time(2 * kSecond));
    ULONG action = SCARD_COLD_RESET;
    auto inside = CardSlot(file).Start(rig::ioctl::Power(action));
    Wait(100 * kMillisecond);
    r.port->ClearRequests();
    size_t before = sys().Log().size();
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    for (auto& q : r.port->Requests()) EXPECT_NE(q.major, IRP_MJ_PNP);  // not passed down
    EXPECT_GE(sys().FindLog("[Vxr_PnP] IRP_MN_QUERY_STOP_DEVICE \n", before), 0);
    sys().Wait(inside);
    EXPECT_EQ(inside->status, STATUS_SUCCESS);

    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ULONG tag = SCARD_ATTR_VENDOR_NAME;
    auto held = CardSlot(file).Start(rig::ioctl::GetAttribute(tag, 32));
    Wait(kSecond);
    EXPECT_FALSE(held->done);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    sys().Wait(held);
    EXPECT_EQ(held->status, STATUS_SUCCESS);
  }));
}

TEST_F(Frame, StopThenStartQueriesTheReaderAgainAndRebuildsTheSamSlotOnce) {
  auto& r = Plug();
  PREADER_EXTENSION firstSam = r.de()->SamExtension.ReaderExtension;
  ASSERT_NE(firstSam, nullptr);
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(r.port->IsOpen());
  sys().ClearLog();
  auto pool = sys().Pool().liveBlocksByTag[vk::PoolTag("Ddk ")];
  EXPECT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
  EXPECT_GE(sys().FindLog("[Vxr_StartDevice] get reader type success\n"), 0);
  EXPECT_TRUE(r.port->IsOpen());
  EXPECT_EQ(sys().Pool().liveBlocksByTag[vk::PoolTag("Ddk ")], pool);  // the old SAM record went
  EXPECT_EQ(r.de()->SamExtension.ReaderExtension->Slot, 1u);
}

TEST_F(Frame, RemovalWithTrackingArmedAndARequestHeldAtTheClosedGate) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    ASSERT_EQ(sys().Open(r.port->Device(), &r.file), STATUS_SUCCESS);
    vkt::Settle();  // a step the serial port completes late
    EXPECT_TRUE(r.port->WaitPending());
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ULONG tag = SCARD_ATTR_VENDOR_NAME;
    auto held = CardSlot(r.file).Start(rig::ioctl::GetAttribute(tag, 32));
    Wait(kSecond);
    EXPECT_FALSE(held->done);
    sys().Close(r.file);
    r.file = nullptr;
    sys().ClearLog();
    EXPECT_EQ(sys().SurpriseRemoveDevice(r.port->Device()), STATUS_SUCCESS);
    sys().Wait(held);
    EXPECT_EQ(held->status, STATUS_DEVICE_REMOVED);
    EXPECT_GE(sys().FindLog("[Vxr_SerialEvent] SerialWaitMask is 0 it's time to CloseSerialPort\n"), 0);
    EXPECT_FALSE(r.port->IsOpen());
    EXPECT_EQ(r.port->Device()->AttachedDevice, nullptr);
  }));
  EXPECT_EQ(sys().Pool().liveBlocksByTag.count(vk::PoolTag("Ddk ")), 0u);
}

TEST_F(Frame, SleepAndWakeWithACardCompletesTheTrackingRequestAndReopensTheGate) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto absent = CardSlot(file).StartIsAbsent();
    Wait(100 * kMillisecond);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_EQ(sys().DevicePower(r.fdo()), PowerDeviceD3);
    EXPECT_TRUE(r.card()->PowerRequest);
    EXPECT_FALSE(absent->done);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_EQ(sys().DevicePower(r.fdo()), PowerDeviceD0);
    EXPECT_TRUE(absent->done);
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);
  }));
}

TEST_F(Frame, ACardInsertedDuringSleepIsReportedAtWake) {
  auto config = DefaultConfig();
  config.userCard = nullptr;
  auto& r = Plug(config);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    auto present = CardSlot(file).StartIsPresent();
    Wait(100 * kMillisecond);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_FALSE(r.card()->CardPresent);
    r.sim->InsertCard(sim::MakeT1Card(), 0);
    Wait(100 * kMillisecond);
    // Seen and recorded, but nothing is completed while the device sleeps.
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    EXPECT_FALSE(present->done);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_TRUE(present->done);
    EXPECT_EQ(present->status, STATUS_SUCCESS);
  }));
}

TEST_F(Frame, APoweredCardIsLeftForAResetAfterSleep) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_EQ(r.de()->SmartcardExtension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    auto apdu =
        Control(file, IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}), 64);
    EXPECT_NE(apdu.status, STATUS_SUCCESS);  // no protocol in force: the card must be reset first
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
  }));
}

TEST_F(Frame, ASleepQueryWithoutSleepReopensTheGateAndAFailedDeviceRequestFailsTheSystemOne) {
  auto& r = Plug();
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemHibernate), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 0);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);

  sys().FailNextPowerRequest(1, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemHibernate), STATUS_INSUFFICIENT_RESOURCES);
  // The remove lock was released: removal does not hang.
}

// A wake whose device power request cannot be made leaves the reader off
// with the gate closed, and no power manager sends a second S0: every
// request then waited at the gate for ever. A request now asks for the
// power-up itself and is served once it is done; when it cannot be asked
// for either, the request ends with that failure. The SAM slot meets the
// same gate.
TEST_F(Frame, AFailedWakeNeitherHangsRequestsNorLeavesTheReaderOff) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] { Open(r); }));
  PFILE_OBJECT file = r.file;
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  sys().FailNextPowerRequest(1, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 0);
  ASSERT_TRUE(sys().Run([&] {
    for (bool internal : {true, false}) {
      SCOPED_TRACE(internal ? "SAM slot" : "card slot");
      sys().FailNextPowerRequest(1, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(Control(file, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 32, internal).status,
                STATUS_INSUFFICIENT_RESOURCES);
    }
    auto reset = Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, true);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(sys().DevicePower(r.fdo()), PowerDeviceD0);
    EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);
    ResetAndSelect(file, SCARD_PROTOCOL_T1);
  }));
  // The next sleep and wake go as usual.
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);
}

// Requests already held at the gate when the wake fails: the first to ask
// for the power-up itself may fail too, and the others waited on its
// power-up for ever. Each asks in turn; the one whose request is made is
// served with the others, on either slot.
TEST_F(Frame, RequestsHeldAtTheGateAskInTurnWhenAPowerUpCannotBeRequested) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] { Open(r); }));
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(sys().Run([&] {
    auto held = HeldAtTheGate(r);
    // The wake's own request and the first request's both fail; the others
    // see the first one's power-up under way before it fails (a thread
    // giving up the gate's lock lets the others run first).
    sys().FailNextPowerRequest(2, STATUS_INSUFFICIENT_RESOURCES);
    sys().SetPreemption(vk::Preemption::At({vk::PreemptionPoint::SpinLock}));
    EXPECT_EQ(sys().SystemPower(r.port->Device(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_INSUFFICIENT_RESOURCES);
    Wait(1 * kSecond);
    sys().SetPreemption({});
    int failed = 0;
    for (auto& request : held) {
      ASSERT_TRUE(request->done);
      if (request->status == STATUS_INSUFFICIENT_RESOURCES) ++failed;
      else EXPECT_EQ(request->status, STATUS_SUCCESS);
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(sys().DevicePower(r.fdo()), PowerDeviceD0);
    EXPECT_EQ(KeReadStateEvent(&r.de()->ReadyEvent), 1);
  }));
}

// A request held at the closed gate (a query-stop with nothing inside)
// ends with STATUS_CANCELLED when it is cancelled, on either slot; the
// gate is not opened for the others by it.
TEST_F(Frame, ARequestHeldAtTheClosedGateEndsWhenCancelled) {
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] { Open(r); }));
  EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_TRUE(sys().Run([&] {
    auto [card, sam, held] = HeldAtTheGate(r);
    sys().CancelRequest(card);
    sys().CancelRequest(sam);
    sys().Wait(card);
    sys().Wait(sam);
    EXPECT_EQ(card->status, STATUS_CANCELLED);
    EXPECT_EQ(sam->status, STATUS_CANCELLED);
    Wait(1 * kSecond);
    EXPECT_FALSE(held->done);
    EXPECT_EQ(sys().Pnp(r.port->Device(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    sys().Wait(held);
    EXPECT_EQ(held->status, STATUS_SUCCESS);
  }));
}

}  // namespace
