// SmartcardDeviceControl as the reader driver uses it: a device whose device
// controls go to the library on one slot record, with a small reader-function
// table of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "slot.h"
#include "support/bytes.h"

namespace {

using vkt::Bytes;

// What the fake reader functions do; reached through a global because reader
// functions are plain function pointers.
struct Fake {
  // Each reader function in the table forwards to one of these; an empty one makes the call return
  // STATUS_NOT_SUPPORTED without running anything.
  std::function<NTSTATUS(PSMARTCARD_EXTENSION)> power, transmit, tracking, protocol, vendor;
  // Counts every entry through Call, set or not, so a test expecting 0 shows the library refused a
  // request before reaching the reader.
  int calls = 0;
  // inside is the number of reader calls running right now and maxInside its peak; three
  // overlapping transmits that the library lets in one at a time leave maxInside at 1.
  int inside = 0, maxInside = 0;
};
// Set in SetUp to the fixture's Fake and cleared in TearDown; the reader functions dereference it,
// so they must only run between the two.
Fake* g_fake = nullptr;

// Raises inside before calling, so a second call entering meanwhile pushes maxInside to 2, and
// lowers it afterwards whatever the status.
NTSTATUS Call(std::function<NTSTATUS(PSMARTCARD_EXTENSION)>& fn, PSMARTCARD_EXTENSION ext) {
  ++g_fake->calls;
  g_fake->maxInside = std::max(g_fake->maxInside, ++g_fake->inside);
  NTSTATUS s = fn ? fn(ext) : STATUS_NOT_SUPPORTED;
  --g_fake->inside;
  return s;
}
// These adapters have the plain function-pointer signature the ReaderFunction table needs; each
// routes to its own std::function through Call.
NTSTATUS FakePower(PSMARTCARD_EXTENSION e) { return Call(g_fake->power, e); }
NTSTATUS FakeTransmit(PSMARTCARD_EXTENSION e) { return Call(g_fake->transmit, e); }
NTSTATUS FakeTracking(PSMARTCARD_EXTENSION e) { return Call(g_fake->tracking, e); }
NTSTATUS FakeProtocol(PSMARTCARD_EXTENSION e) { return Call(g_fake->protocol, e); }
NTSTATUS FakeVendor(PSMARTCARD_EXTENSION e) { return Call(g_fake->vendor, e); }

// Completes the parked request the way the reader driver's card tracking does.
void CompleteTracking(PSMARTCARD_EXTENSION ext) {
  // Takes the cancel spin lock, then the slot lock, the same order DriverLikeTracking uses, so the
  // two never wait on each other.
  KIRQL cancelIrql, irql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  // The request is taken and the field cleared under both locks, so of this completion and a
  // cancel only the one that comes first finds the request.
  PIRP irp = ext->OsData->NotificationIrp;
  ext->OsData->NotificationIrp = nullptr;
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  // The cancel routine is removed while the cancel lock is still held, so no cancel routine can
  // start on a request this path now owns.
  if (irp) IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(cancelIrql);
  if (!irp) return;
  // A request already marked for cancellation completes as STATUS_CANCELLED, which is what
  // DriverCancel relies on; otherwise it succeeds with no data.
  irp->IoStatus.Status = irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// DriverCancel gets only the device and the request, so it finds the slot record here; ControlTest
// sets it in SetUp.
PSMARTCARD_EXTENSION g_slotExt = nullptr;
// A cancel routine is entered holding the cancel spin lock; it is released first with the level
// saved in the request, because CompleteTracking takes that lock again.
VOID DriverCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteTracking(g_slotExt);
}

// The reader driver's tracking function: installs its own cancel routine.
NTSTATUS DriverLikeTracking(PSMARTCARD_EXTENSION ext) {
  // Puts DriverCancel on the parked request under the same two locks; if nothing is parked, as
  // after the BeforeTracking cancel, nothing is installed. STATUS_PENDING tells the library to
  // leave the request parked.
  KIRQL cancelIrql, irql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  if (ext->OsData->NotificationIrp) IoSetCancelRoutine(ext->OsData->NotificationIrp, DriverCancel);
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  IoReleaseCancelSpinLock(cancelIrql);
  return STATUS_PENDING;
}

// Device controls go to SmartcardDeviceControl on the slot record and every other request is
// completed with success; SetUp fills the record and installs the fakes before opening the file.
class ControlTest : public vkt::SystemTest {
 protected:
  void SetUp() override {
    vkt::SystemTest::SetUp();
    // Both globals are set before any request can reach a reader function.
    g_fake = &fake;
    g_slotExt = &slot.ext;
    driver = std::make_unique<vkt::TestDriver>(sys());
    driver->dispatch = [this](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
      // Only device controls reach the library; the open and close done by sys() complete here at
      // once.
      if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        return SmartcardDeviceControl(&slot.ext, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    };
    sys().Run([&] {
      device = driver->CreateDevice();
      ASSERT_EQ(slot.Init(device), STATUS_SUCCESS);
      auto& e = slot.ext;
      e.ReaderFunction[RDF_CARD_POWER] = FakePower;
      e.ReaderFunction[RDF_TRANSMIT] = FakeTransmit;
      e.ReaderFunction[RDF_CARD_TRACKING] = FakeTracking;
      e.ReaderFunction[RDF_SET_PROTOCOL] = FakeProtocol;
      e.ReaderFunction[RDF_IOCTL_VENDOR] = FakeVendor;
      // Eight bytes copy the terminating zero too, but Length 7 makes the attribute read back as
      // the seven characters alone.
      std::memcpy(e.VendorAttr.VendorName.Buffer, "MORVANE", 8);
      e.VendorAttr.VendorName.Length = 7;
      std::memcpy(e.VendorAttr.IfdType.Buffer, "VX710RD", 8);
      e.VendorAttr.IfdType.Length = 7;
      // Read back as SCARD_ATTR_DEVICE_UNIT 2 in NumericAttributes.
      e.VendorAttr.UnitNo = 2;
      // Read back as SCARD_ATTR_CHANNEL_ID 0x00010003 in NumericAttributes.
      e.ReaderCapabilities.Channel = 3;
      ASSERT_EQ(sys().Open(device, &file), STATUS_SUCCESS);
    });
  }
  void TearDown() override {
    sys().Run([&] {
      // file and device stay null if a SetUp assertion stopped early, so each is released only if
      // present.
      if (file) sys().Close(file);
      slot.Exit();
      if (device) IoDeleteDevice(device);
    });
    // Cleared only after slot.Exit, so a reader call made during the exit still finds the fake.
    g_fake = nullptr;
    vkt::SystemTest::TearDown();
  }

  // Runs one device control to completion and returns the finished request with its status,
  // information and output bytes.
  std::shared_ptr<vk::UserRequest> Control(ULONG code, const Bytes& in, ULONG outLength) {
    return sys().IoControl(file, code, in.data(), ULONG(in.size()), outLength);
  }
  // Four bytes in host order, the form the library reads attribute identifiers, reset kinds and
  // protocol masks in.
  static Bytes Ulong(ULONG v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // Fewer than four bytes read as 0, so a short output fails the comparison instead of reading
  // past the vector.
  static ULONG AsUlong(const Bytes& b) {
    ULONG v = 0;
    if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
    return v;
  }
  // Writes the state straight into the record without any reader call, so a test picks the state a
  // request is checked against.
  void SetState(ULONG state) { slot.ext.ReaderCapabilities.CurrentState = state; }

  Fake fake;
  smct::Slot slot;
  std::unique_ptr<vkt::TestDriver> driver;
  PDEVICE_OBJECT device = nullptr;
  PFILE_OBJECT file = nullptr;
};

// ---------------------------------------------------------------- attributes
TEST_F(ControlTest, VendorStringsReadBack) {
  auto name = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 32);
  EXPECT_EQ(name->status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(name->output.begin(), name->output.end()), "MORVANE");
  auto type = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_IFD_TYPE), 32);
  EXPECT_EQ(std::string(type->output.begin(), type->output.end()), "VX710RD");
  // Too small for the string, a missing attribute identifier, an unknown attribute.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 6)->status, STATUS_BUFFER_TOO_SMALL);
  // Two bytes cannot hold the four-byte attribute identifier.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Bytes{1, 1}, 32)->status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(0x00050123), 32)->status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_SET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 0)->status, STATUS_NOT_SUPPORTED);
  // Every answer above came from the record alone; no reader function was called.
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(ControlTest, NumericAttributes) {
  SetState(SCARD_SWALLOWED);
  struct Case {
    ULONG id;
    ULONG value;
  } cases[] = {
      {SCARD_ATTR_DEVICE_UNIT, 2},
      {SCARD_ATTR_CHANNEL_ID, 0x00010003},
      {SCARD_ATTR_PROTOCOL_TYPES, 0x13},
      {SCARD_ATTR_DEFAULT_CLK, 3571},
      {SCARD_ATTR_MAX_CLK, 3571},
      {SCARD_ATTR_DEFAULT_DATA_RATE, 9600},
      {SCARD_ATTR_MAX_DATA_RATE, 9600},
      {SCARD_ATTR_MAX_IFSD, 240},
      {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_PROTOCOL_UNDEFINED},
      {SCARD_ATTR_DEVICE_IN_USE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each attribute is read into a four-byte buffer and must fill all of it.
    auto r = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(c.id), 4);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->information, 4u);
    EXPECT_EQ(AsUlong(r->output), c.value);
  }
  auto presence = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ICC_PRESENCE), 4);
  // The presence attribute is a single byte, 2 in the swallowed state set above.
  EXPECT_EQ(presence->output, Bytes{2});
  // No answer-to-reset yet: no ATR string.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 64)->status, STATUS_NO_MEDIA);
}

// ---------------------------------------------------------------- power
// While a request is inside, the library tells the verifier which records
// it is in; tearing the record down then is reported by name.
TEST_F(ControlTest, ARequestInsideMarksItsRecordsAndExitMeanwhileIsReported) {
  // The int's address becomes the reader extension, giving the library a second record to mark
  // while the request runs.
  int reader = 0;
  slot.ext.ReaderExtension = reinterpret_cast<PREADER_EXTENSION>(&reader);
  bool markedInside = false;
  fake.power = [&](PSMARTCARD_EXTENSION e) {
    // Checked from inside the reader call, while the library holds both records.
    markedInside = vk::RecordInUse(e) && vk::RecordInUse(e->ReaderExtension);
    return STATUS_SUCCESS;
  };
  SetState(SCARD_SWALLOWED);
  sys().Run([&] { Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64); });
  EXPECT_TRUE(markedInside);
  // Both marks are gone once the request has completed.
  EXPECT_FALSE(vk::RecordInUse(&slot.ext));
  EXPECT_FALSE(vk::RecordInUse(&reader));

  sys().Run([&] {
    // The test marks the record itself and exits the slot while it is marked, which must be
    // reported under the rule named below.
    vk::NoteRecordInUse(&slot.ext, "a request the test holds");
    slot.Exit();
    vk::NoteRecordDone(&slot.ext);
  });
  ExpectViolation(vk::Rule::LibraryRecordExitedWhileInUse);
  EXPECT_STREQ(vk::RuleName(vk::Rule::LibraryRecordExitedWhileInUse), "LIBRARY_RECORD_EXITED_WHILE_IN_USE");
  // The extension points at a local; it is cleared before that goes out of scope.
  slot.ext.ReaderExtension = nullptr;
}

TEST_F(ControlTest, PowerHandsTheAnswerToResetToTheCaller) {
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  // Behaves like a driver: stores the answer in the slot, copies it to the caller's reply buffer,
  // sets Information and lets the library analyse it, whose status becomes the request's.
  fake.power = [&](PSMARTCARD_EXTENSION e) {
    EXPECT_EQ(e->MinorIoControlCode, ULONG(SCARD_COLD_RESET));
    slot.SetAtr(atr);
    std::memcpy(e->IoRequest.ReplyBuffer, atr.data(), atr.size());
    *e->IoRequest.Information = ULONG(atr.size());
    return SmartcardUpdateCardCapabilities(e);
  };
  // No card: nothing reaches the reader.
  SetState(SCARD_ABSENT);
  // An absent card is refused by the library before any reader call.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64)->status, STATUS_NO_MEDIA);
  EXPECT_EQ(fake.calls, 0);
  SetState(SCARD_SWALLOWED);
  // Reset kind 7 is refused, and so is a one-byte input that cannot hold a ULONG.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(7), 64)->status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Bytes{1}, 64)->status, STATUS_INVALID_PARAMETER);
  auto r = Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->output, atr);
  // The state comes from SmartcardUpdateCardCapabilities analysing this answer.
  EXPECT_EQ(slot.ext.ReaderCapabilities.CurrentState, ULONG(SCARD_NEGOTIABLE));
  auto atrString = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 64);
  EXPECT_EQ(atrString->output, atr);
  // A caller buffer shorter than the answer.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 3)->status, STATUS_BUFFER_TOO_SMALL);
  // The reader's failure comes back unchanged and is the last error.
  fake.power = [](PSMARTCARD_EXTENSION) { return STATUS_DEVICE_DATA_ERROR; };
  // The reader's failure is returned as it is.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64)->status, STATUS_DEVICE_DATA_ERROR);
  auto last = Control(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4);
  EXPECT_EQ(AsUlong(last->output), ULONG(STATUS_DEVICE_DATA_ERROR));
  auto state = Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  // The failed warm reset left the state from the successful cold reset.
  EXPECT_EQ(AsUlong(state->output), ULONG(SCARD_NEGOTIABLE));
  EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_STATE, {}, 2)->status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ControlTest, SetProtocolChecksStateAndBuffers) {
  // Chooses T=1 and writes it as the four-byte reply the caller gets.
  fake.protocol = [](PSMARTCARD_EXTENSION e) {
    e->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    ULONG p = SCARD_PROTOCOL_T1;
    std::memcpy(e->IoRequest.ReplyBuffer, &p, 4);
    *e->IoRequest.Information = 4;
    return STATUS_SUCCESS;
  };
  SetState(SCARD_SWALLOWED);  // not powered
  // Not yet powered: refused on state, though the buffer is large enough.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4)->status, STATUS_INVALID_DEVICE_STATE);
  SetState(SCARD_NEGOTIABLE);
  // A two-byte output cannot hold the selected protocol.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 2)->status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(0x100), 4)->status, STATUS_INVALID_DEVICE_STATE);
  // None of the three refusals reached the reader.
  EXPECT_EQ(fake.calls, 0);
  // Offered T=0 or T=1, the fake reader picks T=1, which comes back as the output.
  auto r = Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(AsUlong(r->output), ULONG(SCARD_PROTOCOL_T1));
}

// ---------------------------------------------------------------- transmit
TEST_F(ControlTest, TransmitChecksAndRoundTrip) {
  fake.transmit = [](PSMARTCARD_EXTENSION e) {
    e->SmartcardRequest.BufferLength = 5;
    NTSTATUS s = SmartcardT0Request(e);
    if (s != STATUS_SUCCESS) return s;
    const Bytes answer = {0x12, 0x34, 0x90, 0x00};
    std::memcpy(e->SmartcardReply.Buffer, answer.data(), answer.size());
    e->SmartcardReply.BufferLength = ULONG(answer.size());
    // The reply goes back behind the caller's 8-byte SCARD_IO_REQUEST, so the output needs 8 + 4 =
    // 12 bytes, which is why 11 is refused.
    return SmartcardT0Reply(e);
  };
  // Builds an SCARD_IO_REQUEST of protocol and header length, followed by the APDU.
  auto command = [](ULONG protocol, ULONG pci, Bytes apdu) {
    Bytes b(8);
    SCARD_IO_REQUEST h = {protocol, pci};
    std::memcpy(b.data(), &h, 8);
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
  };
  const Bytes read2 = command(SCARD_PROTOCOL_T0, 8, {0x00, 0xB0, 0x00, 0x00, 0x02});
  SetState(SCARD_SPECIFIC);
  // No protocol selected yet.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_TRANSMIT, read2, 64)->status, STATUS_INVALID_DEVICE_STATE);
  // Selecting T=0 directly in the record makes the commands below valid.
  slot.ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
  struct Case {
    const char* name;
    Bytes in;
    ULONG out;
    NTSTATUS status;
  } cases[] = {
      {"ProtocolMismatch", command(SCARD_PROTOCOL_T1, 8, {0x00, 0xB0, 0x00, 0x00, 0x02}), 64,
       STATUS_INVALID_DEVICE_STATE},
      {"InputShorterThanHeader", Bytes{1, 0, 0, 0}, 64, STATUS_INVALID_PARAMETER},
      {"PciBeyondInput", command(SCARD_PROTOCOL_T0, 100, {0x00, 0xB0, 0x00, 0x00, 0x02}), 64, STATUS_INVALID_PARAMETER},
      {"OutputShorterThanHeader", read2, 7, STATUS_BUFFER_TOO_SMALL},
      {"OutputShorterThanAnswer", read2, 11, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Control(IOCTL_SMARTCARD_TRANSMIT, c.in, c.out);
    EXPECT_EQ(r->status, c.status);
    // Every refused transmit reports zero bytes.
    EXPECT_EQ(r->information, 0u);
  }
  auto r = Control(IOCTL_SMARTCARD_TRANSMIT, read2, 64);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  // The output repeats the header and then carries the card's four-byte answer.
  EXPECT_EQ(r->output, command(SCARD_PROTOCOL_T0, 8, {0x12, 0x34, 0x90, 0x00}));
  // A card pulled out: no media.
  SetState(SCARD_ABSENT);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_TRANSMIT, read2, 64)->status, STATUS_NO_MEDIA);
}

TEST_F(ControlTest, OneCallAtATimePerSlot) {
  SetState(SCARD_SPECIFIC);
  slot.ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_RAW;
  fake.transmit = [](PSMARTCARD_EXTENSION e) {
    LARGE_INTEGER wait;
    // A negative time is relative, in 100 ns units: 10 * 1000 * 10 = 100000 units, 10 ms.
    wait.QuadPart = -10 * 1000 * 10;  // 10 ms of virtual time
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    *e->IoRequest.Information = 8;
    return STATUS_SUCCESS;
  };
  Bytes in(8);
  SCARD_IO_REQUEST h = {SCARD_PROTOCOL_RAW, 8};
  std::memcpy(in.data(), &h, 8);
  std::vector<std::shared_ptr<vk::UserRequest>> requests;
  // All three are started before any is awaited, so the library must keep the later ones out while
  // the first sleeps in the reader.
  for (int i = 0; i < 3; ++i) requests.push_back(sys().StartIoControl(file, IOCTL_SMARTCARD_TRANSMIT, in.data(), 8, 8));
  for (auto& r : requests) {
    sys().Wait(r);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(fake.calls, 3);
  EXPECT_EQ(fake.maxInside, 1);
}

TEST_F(ControlTest, UnknownCodesGoToTheVendorFunction) {
  const ULONG code = CTL_CODE(FILE_DEVICE_SMARTCARD, 2049, METHOD_BUFFERED, FILE_ANY_ACCESS);
  fake.vendor = [&](PSMARTCARD_EXTENSION e) {
    EXPECT_EQ(e->MajorIoControlCode, code);
    EXPECT_EQ(e->IoRequest.RequestBufferLength, 3u);
    e->IoRequest.ReplyBuffer[0] = 0x77;
    *e->IoRequest.Information = 1;
    return STATUS_SUCCESS;
  };
  auto r = Control(code, Bytes{1, 2, 3}, 4);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->output, Bytes{0x77});
  // Without a vendor function the same code is refused as an invalid request.
  slot.ext.ReaderFunction[RDF_IOCTL_VENDOR] = nullptr;
  EXPECT_EQ(Control(code, Bytes{1, 2, 3}, 4)->status, STATUS_INVALID_DEVICE_REQUEST);
  // Eject, swallow and confiscate have no reader function here.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_EJECT, {}, 0)->status, STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------- card tracking
TEST_F(ControlTest, PresenceAnsweredAtOnceWhenTheStateSaysSo) {
  // The state decides at once, swallowed counting as present and absent as absent; the tracking
  // function is never called.
  fake.tracking = DriverLikeTracking;
  SetState(SCARD_SWALLOWED);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0)->status, STATUS_SUCCESS);
  SetState(SCARD_ABSENT);
  EXPECT_EQ(Control(IOCTL_SMARTCARD_IS_ABSENT, {}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(ControlTest, ParkedRequestIsCompletedByTracking) {
  fake.tracking = DriverLikeTracking;
  SetState(SCARD_ABSENT);
  // Asking for presence while absent parks the request; one virtual millisecond lets it reach the
  // tracking function.
  auto waiter = sys().StartIoControl(file, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  sys().RunFor(vk::kMillisecond);
  ASSERT_FALSE(waiter->done);
  // The parked request is the one held in NotificationIrp.
  EXPECT_EQ(slot.ext.OsData->NotificationIrp, waiter->irp);
  EXPECT_EQ(fake.calls, 1);
  // A second waiter is refused while the first one is parked.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0)->status, STATUS_DEVICE_BUSY);
  // Other requests go on meanwhile.
  EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_STATE, {}, 4)->status, STATUS_SUCCESS);
  sys().Run([&] {
    // As a driver would on insertion: the state changes first, then the parked request is
    // completed.
    SetState(SCARD_SWALLOWED);
    CompleteTracking(&slot.ext);
  });
  sys().Wait(waiter);
  EXPECT_EQ(waiter->status, STATUS_SUCCESS);
  // Completion cleared the parked slot, so a new waiter can be accepted.
  EXPECT_EQ(slot.ext.OsData->NotificationIrp, nullptr);
}

TEST_F(ControlTest, ParkedRequestCanAlwaysBeCancelled) {
  struct Case {
    const char* name;
    std::function<NTSTATUS(PSMARTCARD_EXTENSION)> tracking;
  } cases[] = {
      // The driver's own cancel routine replaced the library's.
      {"DriverRoutine", DriverLikeTracking},
      // The reader function left the library's routine in place.
      {"LibraryRoutine", [](PSMARTCARD_EXTENSION) { return STATUS_PENDING; }},
      // Cancelled between parking and the reader function.
      {"BeforeTracking",
       [](PSMARTCARD_EXTENSION e) {
         // Cancelled from inside the tracking call: the library's routine completes it and clears
         // the field at once.
         IoCancelIrp(e->OsData->NotificationIrp);
         EXPECT_EQ(e->OsData->NotificationIrp, nullptr);
         // With nothing parked, DriverLikeTracking installs no routine.
         return DriverLikeTracking(e);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.tracking = c.tracking;
    SetState(SCARD_SWALLOWED);
    auto waiter = sys().StartIoControl(file, IOCTL_SMARTCARD_IS_ABSENT, nullptr, 0, 0);
    sys().RunFor(vk::kMillisecond);
    // In the BeforeTracking case the request is already done; otherwise it is cancelled from the
    // caller's side.
    if (!waiter->done) sys().CancelRequest(waiter);
    sys().Wait(waiter);
    // Whichever cancel routine ran, the result is cancelled with no data and nothing stays parked.
    EXPECT_EQ(waiter->status, STATUS_CANCELLED);
    EXPECT_EQ(waiter->information, 0u);
    EXPECT_EQ(slot.ext.OsData->NotificationIrp, nullptr);
  }
}

TEST_F(ControlTest, TrackingThatDoesNotPendCompletesTheRequest) {
  // A tracking status other than pending completes the request with that status instead of leaving
  // it parked.
  fake.tracking = [](PSMARTCARD_EXTENSION) { return STATUS_DEVICE_NOT_CONNECTED; };
  SetState(SCARD_ABSENT);
  auto r = Control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  EXPECT_EQ(r->status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(slot.ext.OsData->NotificationIrp, nullptr);
}

TEST_F(ControlTest, ExitCompletesAParkedRequest) {
  fake.tracking = DriverLikeTracking;
  SetState(SCARD_ABSENT);
  auto waiter = sys().StartIoControl(file, IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, 0);
  sys().RunFor(vk::kMillisecond);
  ASSERT_FALSE(waiter->done);
  // Exiting the slot completes the parked request as cancelled.
  sys().Run([&] { slot.Exit(); });
  sys().Wait(waiter);
  EXPECT_EQ(waiter->status, STATUS_CANCELLED);
}

// ---------------------------------------------------------------- records and remove lock
class RecordTest : public vkt::SystemTest {};

TEST_F(RecordTest, ReplyReadsStayInsideTheLibrarysBuffer) {
  sys().Run([&] {
    smct::Slot slot;
    ASSERT_EQ(slot.Init(), STATUS_SUCCESS);
    // An 8-byte request header followed by one data byte.
    std::vector<std::uint8_t> in = {0x00, 0x00, 0x01, 0x00, 8, 0, 0, 0, 0xAA};
    // Room for the 8-byte header plus the library's 1048-byte reply buffer.
    std::vector<std::uint8_t> out(8 + 1048);
    ULONG info = 0;
    slot.ext.IoRequest = {&info, in.data(), ULONG(in.size()), out.data(), ULONG(out.size())};
    // The reader driver points the reply behind its 4-byte header and states
    // the card's length, leaving BufferSize as it was.
    PUCHAR base = slot.ext.SmartcardReply.Buffer;
    // Moved 4 bytes in, the buffer has 1048 - 4 = 1044 bytes left: a length of 1044 fits, 1045
    // would read past the end and is refused with no data.
    slot.ext.SmartcardReply.Buffer = base + 4;
    slot.ext.SmartcardReply.BufferLength = 1044;
    EXPECT_EQ(SmartcardRawReply(&slot.ext), STATUS_SUCCESS);
    // 8 bytes of header plus the 1044 card bytes.
    EXPECT_EQ(info, 8u + 1044u);
    slot.ext.SmartcardReply.BufferLength = 1045;
    EXPECT_EQ(SmartcardRawReply(&slot.ext), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(info, 0u);
    // The original pointer is restored before Exit, which releases the library's buffer.
    slot.ext.SmartcardReply.Buffer = base;
    slot.Exit();
  });
}

TEST_F(RecordTest, InitializeRefusesOldVersionsAndCleansUpOnFailure) {
  sys().Run([&] {
    smct::Slot slot;
    // A record of version 0x100 is refused before anything is allocated.
    slot.ext.Version = 0x100;
    EXPECT_EQ(SmartcardInitialize(&slot.ext), STATUS_REVISION_MISMATCH);
    EXPECT_EQ(slot.ext.OsData, nullptr);
    // Running out of pool for the slot data or for a buffer leaves nothing behind.
    for (ULONG tag : {vk::PoolTag("SmcO"), vk::PoolTag("SmcB")}) {
      smct::Slot s;
      sys().FailPoolAllocations(1, tag);
      EXPECT_EQ(s.Init(), STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(s.ext.OsData, nullptr);
    }
    // Allocation failures are turned off again for the good Init.
    sys().FailPoolAllocations(0);
    smct::Slot ok;
    ASSERT_EQ(ok.Init(), STATUS_SUCCESS);
    EXPECT_EQ(ok.ext.SmartcardRequest.BufferSize, 1048u);
    EXPECT_NE(ok.ext.SmartcardReply.Buffer, nullptr);
    ok.Exit();
    EXPECT_EQ(ok.ext.OsData, nullptr);
  });
  // Every Exit freed all its pool blocks.
  EXPECT_TRUE(sys().Pool().liveBlocksByTag.empty());
}

TEST_F(RecordTest, RemoveLockWaitsForHoldersAndRefusesNewOnes) {
  smct::Slot slot;
  bool released = false, waited = false;
  sys().Run([&] { ASSERT_EQ(slot.Init(), STATUS_SUCCESS); });
  sys().Run([&] {
    ASSERT_EQ(SmartcardAcquireRemoveLock(&slot.ext), STATUS_SUCCESS);  // an open handle
    ASSERT_EQ(SmartcardAcquireRemoveLock(&slot.ext), STATUS_SUCCESS);  // the remover's own
    // The holder releases after 50 ms of virtual time: -10 * 1000 * 50 = 500000 units of 100 ns.
    sys().CreateThread("holder", [&] {
      LARGE_INTEGER t;
      t.QuadPart = -10 * 1000 * 50;
      KeDelayExecutionThread(KernelMode, FALSE, &t);
      released = true;
      SmartcardReleaseRemoveLock(&slot.ext);
    });
    // Drops the remover's own hold and blocks until the holder's release; released being true
    // shows the wait lasted that long.
    SmartcardReleaseRemoveLockAndWait(&slot.ext);
    waited = true;
    EXPECT_TRUE(released);
    // Once the wait is over, new holders are refused.
    EXPECT_EQ(SmartcardAcquireRemoveLock(&slot.ext), STATUS_DELETE_PENDING);
    // An unbalanced release is reported, not counted.
    SmartcardReleaseRemoveLock(&slot.ext);
    slot.Exit();
  });
  EXPECT_TRUE(waited);
  EXPECT_NE(sys().LogText().find("[SmartcardReleaseRemoveLock] released without an acquisition"), std::string::npos);
}

TEST_F(RecordTest, ReleaseAndWaitWithoutHoldersReturnsAtOnce) {
  sys().Run([&] {
    smct::Slot slot;
    ASSERT_EQ(slot.Init(), STATUS_SUCCESS);
    // With no holder besides the caller's own, the wait returns at once and still refuses new
    // holders.
    SmartcardReleaseRemoveLockAndWait(&slot.ext);
    EXPECT_EQ(SmartcardAcquireRemoveLock(&slot.ext), STATUS_DELETE_PENDING);
    slot.Exit();
  });
}

}  // namespace
