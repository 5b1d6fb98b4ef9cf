// What the whole stack cannot show: the count a memory-card transmit reports
// when the caller's buffer is too small (the library caps what it passes on
// at the buffer's size), and cleanup with a parked request whose Cancel flag
// is set while nobody has cancelled it yet.
#include <cstring>

#include "reader_fixture.h"
#include "sim/reader.h"

namespace {

class Units : public vkt::ReaderOnPort {
 protected:
  void TearDown() override {
    reader.reset();
    ReaderOnPort::TearDown();
  }
  std::unique_ptr<sim::Reader> reader;
};

// The reader answers 9 bytes (the memory card's status and 8 data bytes):
// room for 9 takes them; room for 8 is too small, nothing is written, and
// the count still says 9 so the caller learns the size it needs.
TEST_F(Units, AMemoryTransmitCountsTheWholeAnswerAlsoWhenItDoesNotFit) {
  sim::ReaderConfig config;
  config.userCard = sim::MakeMemoryCard();
  config.seed = vkt::Seed();
  reader = std::make_unique<sim::Reader>(*port, config);
  ASSERT_TRUE(sys().Run([&] {
    ASSERT_EQ(OpenPort(), STATUS_SUCCESS);
    ASSERT_EQ(Vxr_ConfigureSerialPort(sc), STATUS_SUCCESS);
    Vxr_BuildCommand(sc, RDDCMD_POWER_UP, 0x00);
    ASSERT_EQ(Vxr_ReaderExchange(sc), STATUS_SUCCESS);
    struct Case {
      ULONG room;
      NTSTATUS status;
    };
    for (const Case& c : {Case{9, STATUS_SUCCESS}, Case{8, STATUS_BUFFER_TOO_SMALL}}) {
      SCOPED_TRACE("room for " + std::to_string(c.room));
      UCHAR input[] = {0x01, 0x00, 0x00, 0x08};  // read 8 bytes from address 0
      UCHAR output[16];
      std::memset(output, 0xEE, sizeof output);
      ULONG information = 0;
      sc->MajorIoControlCode = IOCTL_SMARTCARD_MRV_MEM_TRANSMIT;
      sc->IoRequest.RequestBuffer = input;
      sc->IoRequest.RequestBufferLength = sizeof input;
      sc->IoRequest.ReplyBuffer = output;
      sc->IoRequest.ReplyBufferLength = c.room;
      sc->IoRequest.Information = &information;
      EXPECT_EQ(Vxr_SmartcardVendor(sc), c.status);
      EXPECT_EQ(information, 9u);
      EXPECT_EQ(output[0], c.status == STATUS_SUCCESS ? 0x00 : 0xEE);  // the card's status byte: done
      for (size_t i = c.status == STATUS_SUCCESS ? 9 : 0; i < sizeof output; ++i) EXPECT_EQ(output[i], 0xEE) << i;
    }
    VxrStopDevice(device);
  }));
}

// Cleanup of the reader device completes the card slot's parked request:
// with success, or as cancelled when its Cancel flag is set though no
// cancel routine was there to be called. The SAM slot's stays parked.
TEST_F(Units, CleanupCompletesTheCardSlotsParkedRequestAsItsCancelFlagSays) {
  driver->dispatch = [this](PDEVICE_OBJECT d, PIRP irp) {
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MajorFunction, IRP_MJ_CLEANUP);
    return Vxr_Cleanup(d, irp);
  };
  ASSERT_TRUE(sys().Run([&] {
    InitSamSlot();
    for (bool cancelled : {false, true}) {
      SCOPED_TRACE(cancelled ? "Cancel flag set" : "not cancelled");
      KEVENT cardEvent, samEvent;
      IO_STATUS_BLOCK cardIosb{}, samIosb{};
      PIRP card = Park(cardOsData, &cardEvent, &cardIosb);
      PIRP samIrp = Park(samOsData, &samEvent, &samIosb);
      if (cancelled) {
        EXPECT_FALSE(IoCancelIrp(card));  // no cancel routine yet: only the flag
      }

      PIRP cleanup = IoAllocateIrp(device->StackSize, FALSE);
      KEVENT cleanupEvent;
      KeInitializeEvent(&cleanupEvent, NotificationEvent, FALSE);
      IO_STATUS_BLOCK cleanupIosb{};
      cleanup->UserIosb = &cleanupIosb;
      cleanup->UserEvent = &cleanupEvent;
      IoGetNextIrpStackLocation(cleanup)->MajorFunction = IRP_MJ_CLEANUP;
      EXPECT_EQ(IofCallDriver(device, cleanup), STATUS_SUCCESS);
      EXPECT_EQ(cleanupIosb.Status, STATUS_SUCCESS);

      EXPECT_EQ(cardOsData.NotificationIrp, nullptr);
      EXPECT_EQ(KeReadStateEvent(&cardEvent), 1);
      EXPECT_EQ(cardIosb.Status, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
      EXPECT_EQ(cardIosb.Information, 0u);
      EXPECT_EQ(samOsData.NotificationIrp, samIrp);
      samOsData.NotificationIrp = nullptr;
      samIrp->IoStatus.Status = STATUS_CANCELLED;
      IofCompleteRequest(samIrp, IO_NO_INCREMENT);
      if (cardOsData.NotificationIrp) {
        cardOsData.NotificationIrp = nullptr;
        IofCompleteRequest(card, IO_NO_INCREMENT);
      }
    }
  }));
}

}  // namespace
