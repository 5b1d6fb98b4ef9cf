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

}  // namespace
