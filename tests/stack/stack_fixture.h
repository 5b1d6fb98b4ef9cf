// The whole stack: the reader driver loaded as its own shared object above
// serial port 1, a simulated reader on the far end, and an application that
// opens the reader through its interface.
#pragma once

#include <cstring>
#include <deque>
#include <memory>

#include "reader/frame/records.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "support/bytes.h"
#include "support/testing.h"

namespace vkt {

class Stack : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    ASSERT_EQ(sys().LoadDriver(VX7RD_PATH, VX7_READER_DRIVER_NAME, &driver), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (auto& r : readers) {
      if (r.file) sys().Close(r.file);
      if (r.fdo()) sys().RemoveDevice(r.port->Device());
    }
    if (sam) sys().UnloadDriver(sam);
    sys().UnloadDriver(driver);
    readers.clear();
    SystemTest::TearDown();
  }

  struct Reader {
    vk::SerialPort* port = nullptr;
    std::unique_ptr<sim::Reader> sim;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT fdo() const { return port->Device()->AttachedDevice; }
    PDEVICE_EXTENSION de() const { return static_cast<PDEVICE_EXTENSION>(fdo()->DeviceExtension); }
    READER_EXTENSION* card() const { return de()->SmartcardExtension.ReaderExtension; }
  };

  static sim::ReaderConfig DefaultConfig() {
    sim::ReaderConfig config;
    config.userCard = sim::MakeT1Card();
    config.sam = sim::MakeSam();
    config.seed = Seed();
    return config;
  }

  // Plugs a simulated reader into a new port and has the manager start it.
  // Plugs and starts a reader whose user slot holds `card` (none when null).
  Reader& PlugWithCard(std::shared_ptr<sim::Card> card) {
    sim::ReaderConfig config = DefaultConfig();
    config.userCard = std::move(card);
    return Plug(config);
  }

  // Cold-resets the card and selects `protocol`; both must succeed.
  void ResetAndSelect(PFILE_OBJECT file, ULONG protocol) {
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol), 4).status, STATUS_SUCCESS);
  }

  Reader& Plug(sim::ReaderConfig config = DefaultConfig(), unsigned portIndex = 0, bool start = true) {
    readers.emplace_back();
    Reader& r = readers.back();
    r.port = &sys().AddSerialPort(portIndex ? portIndex : unsigned(readers.size()));
    r.sim = std::make_unique<sim::Reader>(*r.port, config);
    EXPECT_EQ(sys().AddDevice(driver, r.port->Device()), STATUS_SUCCESS);
    if (start) {
      EXPECT_EQ(sys().StartDevice(r.port->Device()), STATUS_SUCCESS);
    }
    return r;
  }

  // Opens the reader as an application does: through its interface.
  PFILE_OBJECT Open(Reader& r) {
    for (auto& i : sys().Interfaces()) {
      if (i.pdo == r.port->Device() && Vx7IsReaderInterface(&i.guid)) {
        EXPECT_EQ(sys().Open(i.link, &r.file), STATUS_SUCCESS);
        // Every status read of card tracking completes a parked request:
        // the start's first one, which the serial port may complete late,
        // is over before the application parks anything.
        Settle();
        return r.file;
      }
    }
    ADD_FAILURE() << "no reader interface";
    return nullptr;
  }

  struct Result {
    NTSTATUS status;
    Bytes data;
  };
  Result Control(PFILE_OBJECT file, ULONG code, const Bytes& input, ULONG outputLength, bool internal = false) {
    auto request = sys().IoControl(file, code, input.data(), ULONG(input.size()), outputLength, internal);
    return {request->status, request->output};
  }
  static Bytes Ulong(ULONG v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // An IOCTL_SMARTCARD_TRANSMIT input: the request header, then the command.
  static Bytes Transmit(ULONG protocol, const Bytes& apdu) {
    ULONG header[2] = {protocol, 8};
    Bytes in(8 + apdu.size());
    std::memcpy(in.data(), header, 8);
    std::copy(apdu.begin(), apdu.end(), in.begin() + 8);
    return in;
  }
  // Sends IRP_MJ_CLEANUP alone for `file`, as the I/O manager does when the
  // last handle goes while requests of the file are still pending (Close
  // sends the close right behind it). From a thread of the system.
  NTSTATUS Cleanup(PFILE_OBJECT file) {
    PDEVICE_OBJECT device = file->DeviceObject;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserIosb = &iosb;
    irp->UserEvent = &event;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_CLEANUP;
    stack->FileObject = file;
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    return status;
  }
  void Wait(vk::Nanos duration) {
    LARGE_INTEGER t;
    t.QuadPart = -(duration / 100);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  }

  PDRIVER_OBJECT driver = nullptr;
  PDRIVER_OBJECT sam = nullptr;
  std::deque<Reader> readers;
};

}  // namespace vkt
