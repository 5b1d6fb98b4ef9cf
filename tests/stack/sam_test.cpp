// The SAM access driver in front of the readers.
#include "stack_fixture.h"

namespace {

using vk::kMillisecond;
using vkt::Bytes;

class Sam : public vkt::Stack {
 protected:
  PFILE_OBJECT OpenSam() {
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(rig().OpenSam(&file), STATUS_SUCCESS);
    return file;
  }
};

TEST_F(Sam, NoReaderNoLoad) {
  EXPECT_NE(rig().LoadSamDriver(), STATUS_SUCCESS);
  EXPECT_GE(sys().FindLog("[DriverEntry] STATUS FAILED before QuelmDeleteDevice\n"), 0);
  EXPECT_EQ(sys().FindDevice(VX7_SAM_DEVICE_NAME), nullptr);
}

TEST_F(Sam, IndexesCountTheReadersFoundAndRequestsReachTheSamSlot) {
  // Readers at units 1 and 3 only: units 0 and 2 are taken and then freed.
  for (int i = 0; i < 4; ++i) Plug();
  sys().RemoveDevice(readers[0].port->Device());
  sys().RemoveDevice(readers[2].port->Device());
  ASSERT_EQ(rig().LoadSamDriver(), STATUS_SUCCESS);
  EXPECT_GE(sys().FindLog("[VxCreateClose] 1 get deviceObject return 0\n"), 0);
  EXPECT_GE(sys().FindLog("[VxCreateClose] 0 get deviceObject return C0000034\n"), 0);
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = OpenSam();
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(sys().Open(VX7_SAM_DEVICE_NAME, &second), STATUS_ACCESS_DENIED);
    for (int index : {0, 1}) {
      auto unit = rig().SamSlot(file, UCHAR(index)).GetAttribute(SCARD_ATTR_DEVICE_UNIT, 4);
      EXPECT_EQ(unit->status, STATUS_SUCCESS);
      EXPECT_EQ(unit->output, Ulong(index == 0 ? 1 : 3));
    }
    for (int index : {2, 3, 4, 255}) {
      auto refused = rig().SamSlot(file, UCHAR(index)).GetAttribute(SCARD_ATTR_VENDOR_NAME, 32);
      EXPECT_EQ(refused->status, STATUS_UNSUCCESSFUL) << index;
    }
    // No index byte at all.
    EXPECT_EQ(Control(file, IOCTL_SMARTCARD_GET_ATTRIBUTE, {}, 32).status, STATUS_INVALID_PARAMETER);

    // The SAM answers a cold reset through the SAM device.
    rig::Slot first = rig().SamSlot(file, 0);
    auto atr = first.Power(SCARD_COLD_RESET, 64);
    EXPECT_EQ(atr->status, STATUS_SUCCESS);
    EXPECT_EQ(atr->output, std::static_pointer_cast<sim::ProcessorCard>(readers[1].sim->CardIn(1))->Atr());

    // IS_ABSENT on the SAM slot pends until cancelled; cleanup of the SAM
    // access device leaves it pending in the reader.
    auto absent = first.StartIsAbsent();
    Wait(100 * kMillisecond);
    EXPECT_FALSE(absent->done);
    EXPECT_EQ(Cleanup(file), STATUS_SUCCESS);
    Wait(100 * kMillisecond);
    EXPECT_FALSE(absent->done) << "cleanup of the SAM access device ended a request the reader holds";
    first.Cancel(absent);
    sys().Wait(absent);
    EXPECT_EQ(absent->status, STATUS_CANCELLED);
    sys().Close(file);
  }));
}

TEST_F(Sam, AReaderRemovedWhileLoadedIsRefusedNotReached) {
  auto& r = Plug();
  ASSERT_EQ(rig().LoadSamDriver(), STATUS_SUCCESS);
  sys().RemoveDevice(r.port->Device());
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = OpenSam();
    auto refused = rig().SamSlot(file, 0).GetAttribute(SCARD_ATTR_VENDOR_NAME, 32);
    EXPECT_EQ(refused->status, STATUS_DEVICE_REMOVED);
    sys().Close(file);
  }));
}

// A SAM-slot request forwarded while the reader is being removed, on another
// processor: let in at the reader's gate just before removal began, it
// reached the SAM slot's remove lock only after removal had freed the slot's
// library record (the verifier saw a spin lock taken in freed memory).
// Removal waits for every request inside the gate, so the request ends with
// success or STATUS_DEVICE_REMOVED. The reader was unplugged first, so that
// its removal has no port to close and is over within a time slice; each
// round sends the request at another moment of the removal, under time
// slices of its own.
TEST_F(Sam, ARequestRacingTheReadersRemovalIsServedOrRefusedNeverLost) {
  for (unsigned round = 1; round <= 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto& r = Plug(DefaultConfig(), round);  // a port of its own
    ASSERT_EQ(rig().LoadSamDriver(), STATUS_SUCCESS);
    r.sim->Unplug();
    sys().RunFor(vk::kSecond);
    vk::Preemption slices = vk::Preemption::At({vk::PreemptionPoint::SpinLock});
    slices.slice = 1;
    slices.probability = 0.15;
    slices.seed = vkt::Seed() * 1000 + round;
    sys().SetPreemption(slices);
    bool removed = false;
    ASSERT_TRUE(sys().Run([&] {
      PFILE_OBJECT file = OpenSam();
      rig::Slot sam = rig().SamSlot(file, 0);
      sys().CreateThread("pnp manager", [&] {
        sys().RemoveDevice(r.port->Device());
        removed = true;
      });
      Wait(vk::Nanos(round % 20) * 100 * vk::kMicrosecond);
      auto request = sam.Start(rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_NAME, 32));
      sys().Wait(request);
      EXPECT_TRUE(request->status == STATUS_SUCCESS || request->status == STATUS_DEVICE_REMOVED)
          << vk::StatusText(request->status);
      sys().Close(file);
    }));
    ASSERT_TRUE(sys().RunUntil([&] { return removed; }));
    sys().SetPreemption({});
    rig().UnloadSamDriver();
  }
}

}  // namespace
