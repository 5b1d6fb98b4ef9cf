// The whole stack: the reader driver loaded as its own shared object above
// serial port 1, a simulated reader on the far end, and an application that
// opens the reader through its interface. The rig (tools/rig) does the
// loading, plugging, opening and the requests' encoding on the test's system.
#pragma once

#include <deque>
#include <memory>

#include "reader/frame/records.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "support/bytes.h"
#include "support/testing.h"
#include "tools/rig/rig.h"

namespace vkt {

class Stack : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    rig_ = std::make_unique<rig::Rig>(sys());
    ASSERT_EQ(rig().LoadReaderDriver(), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (auto& r : readers) {
      if (r.file) sys().Close(r.file);
      rig().Remove(r);
    }
    rig().UnloadDrivers();
    readers.clear();
    rig_.reset();
    SystemTest::TearDown();
  }

  rig::Rig& rig() { return *rig_; }
  PDRIVER_OBJECT driver() const { return rig_->readerDriver(); }

  // A reader of the test: its port and simulated reader (rig::Reader), the
  // handle an application opened, and the driver's records behind it.
  struct Reader : rig::Reader {
    PFILE_OBJECT file = nullptr;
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

  // `through`: a line between the port and the simulator (Rig::Connect).
  Reader& Plug(sim::ReaderConfig config = DefaultConfig(), unsigned portIndex = 0, bool start = true,
               const rig::Rig::Through& through = {}) {
    readers.emplace_back();
    Reader& r = readers.back();
    rig().Connect(r, portIndex ? portIndex : unsigned(readers.size()), config, through);
    EXPECT_EQ(rig().Add(r), STATUS_SUCCESS);
    if (start) {
      EXPECT_EQ(rig().Start(r), STATUS_SUCCESS);
    }
    return r;
  }

  // Opens the reader as an application does: through its interface.
  PFILE_OBJECT Open(Reader& r) {
    NTSTATUS status = rig().OpenReader(r, &r.file);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
      ADD_FAILURE() << "no reader interface";
      return nullptr;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Every status read of card tracking completes a parked request: the
    // start's first one, which the serial port may complete late, is over
    // before the application parks anything.
    Settle();
    return r.file;
  }
  // The slots' clients on a reader handle: the card slot, and the SAM slot
  // with internal device controls.
  rig::Slot CardSlot(PFILE_OBJECT file) { return rig().CardSlot(file); }
  rig::Slot SamSlotOf(PFILE_OBJECT file) { return rig().SamSlotOfReader(file); }

  struct Result {
    NTSTATUS status;
    Bytes data;
  };
  // A device control on the reader handle `file`: the card slot, or the SAM
  // slot (`internal`).
  Result Control(PFILE_OBJECT file, ULONG code, const Bytes& input, ULONG outputLength, bool internal = false) {
    auto request = (internal ? SamSlotOf(file) : CardSlot(file)).Control(code, input, outputLength);
    return {request->status, request->output};
  }
  static Bytes Ulong(ULONG v) { return rig::Ulong(v); }
  // An IOCTL_SMARTCARD_TRANSMIT input: the request header, then the command.
  static Bytes Transmit(ULONG protocol, const Bytes& apdu) { return rig::TransmitInput(protocol, apdu); }
  // Sends IRP_MJ_CLEANUP alone for `file`, as the I/O manager does when the
  // last handle goes while requests of the file are still pending (Close
  // sends the close right behind it). From a thread of the system.
  NTSTATUS Cleanup(PFILE_OBJECT file) { return sys().Cleanup(file); }
  // The command payloads the reader received since `from` trace entries.
  std::vector<Bytes> Commands(Reader& r, size_t from = 0) {
    std::vector<Bytes> out;
    auto& entries = r.sim->GetTrace().Entries();
    for (size_t i = from; i < entries.size(); ++i) {
      if (entries[i].direction != sim::Direction::kHostToReader) continue;
      const Bytes& raw = entries[i].raw;
      Bytes payload;
      for (size_t k = 2; k + 2 < raw.size(); ++k) {
        payload.push_back(raw[k]);
        if (raw[k] == 0x10) ++k;  // doubled DLE
      }
      if (!payload.empty()) payload.pop_back();  // check byte
      out.push_back(payload);
    }
    return out;
  }
  size_t Mark(Reader& r) { return r.sim->GetTrace().Entries().size(); }
  void Wait(vk::Nanos duration) {
    LARGE_INTEGER t;
    t.QuadPart = -(duration / 100);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  }

  std::unique_ptr<rig::Rig> rig_;
  std::deque<Reader> readers;
};

}  // namespace vkt
