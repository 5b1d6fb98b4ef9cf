// The rig: a booted system with the two drivers and readers on its serial
// ports, and a client for each slot. vx7, the explorer, the stack tests, the
// benchmarks and the fuzzer set the stack up through it, each choosing the
// steps and their order; what the steps do is written once here.
//
//   rig::Rig rig(options);                       // boots a system (virtual time)
//   rig::Reader r;
//   rig.Connect(r, 1, config);                   // a simulated reader on serial port 1
//   rig.LoadReaderDriver(); rig.Add(r); rig.Start(r); rig.LoadSamDriver();
//   rig.sys().Run([&] {
//     PFILE_OBJECT file;
//     rig.OpenReader(r, &file);
//     auto atr = rig.CardSlot(file).Power(SCARD_COLD_RESET);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/reader.h"
#include "tools/rig/drivers.h"
#include "tools/rig/ioctl.h"
#include "vk/device_line.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace rig {

using Request = std::shared_ptr<vk::UserRequest>;

// A reader on one serial port: the port, and its far end, a simulated reader
// or a real device. The caller owns the record (and may derive from it);
// the rig fills it in.
struct Reader {
  unsigned index = 0;  // serial port n: "\Device\Serial<n>"
  vk::SerialPort* port = nullptr;
  std::unique_ptr<sim::Reader> sim;      // a simulated reader, or
  std::unique_ptr<vk::DeviceLine> line;  // a serial device or network serial port

  PDEVICE_OBJECT pdo() const { return port->Device(); }
  // The reader driver's device on the port, when it is added.
  PDEVICE_OBJECT fdo() const { return port->Device()->AttachedDevice; }
};

// One slot of one reader, as an application reaches it. The card slot is
// reached through the reader's interface; the SAM slot either through
// \Device\VX7SAM, whose requests carry the reader's index byte in front of
// their input, or on the reader's own handle with internal device controls
// (the way the SAM access driver passes them on).
class Slot {
 public:
  Slot() = default;
  static Slot Card(vk::System& sys, PFILE_OBJECT reader) { return Slot(sys, reader, false, -1); }
  static Slot Sam(vk::System& sys, PFILE_OBJECT samDevice, std::uint8_t index) {
    return Slot(sys, samDevice, false, index);
  }
  static Slot SamOfReader(vk::System& sys, PFILE_OBJECT reader) { return Slot(sys, reader, true, -1); }

  PFILE_OBJECT file() const { return file_; }
  bool open() const { return file_ != nullptr; }

  // The input `call` takes to this slot's device.
  Bytes Input(const Call& call) const;
  // Sends `call` and waits for it (from a thread of the system).
  Request Send(const Call& call) const;
  // Starts `call`; it completes asynchronously (System::Wait, Cancel).
  Request Start(const Call& call) const;
  void Cancel(const Request& request) const { sys_->CancelRequest(request); }

  // Each control, sent and waited for (from a thread of the system).
  Request Power(ULONG action, ULONG outputLength = 64) const { return Send(ioctl::Power(action, outputLength)); }
  Request SetProtocol(ULONG mask) const { return Send(ioctl::SetProtocol(mask)); }
  Request Transmit(ULONG protocol, const Bytes& apdu, ULONG outputLength = ioctl::kTransmitOutput) const {
    return Send(ioctl::Transmit(protocol, apdu, outputLength));
  }
  Request GetAttribute(ULONG tag, ULONG outputLength = 64) const {
    return Send(ioctl::GetAttribute(tag, outputLength));
  }
  Request GetState() const { return Send(ioctl::GetState()); }
  Request MemTransmit(const Bytes& command, ULONG outputLength) const {
    return Send(ioctl::MemTransmit(command, outputLength));
  }
  Request GetReaderType(ULONG outputLength = VX7_READER_ID_LENGTH) const {
    return Send(ioctl::GetReaderType(outputLength));
  }
  Request SetBaudRate(std::uint8_t rateCode, ULONG outputLength = 16) const {
    return Send(ioctl::SetBaudRate(rateCode, outputLength));
  }
  Request Control(ULONG code, const Bytes& input, ULONG outputLength) const {
    return Send(ioctl::Raw(code, input, outputLength));
  }
  // Card presence: started, they complete on the change (or when cancelled).
  Request StartIsPresent() const { return Start(ioctl::IsPresent()); }
  Request StartIsAbsent() const { return Start(ioctl::IsAbsent()); }

 private:
  Slot(vk::System& sys, PFILE_OBJECT file, bool internal, int index)
      : sys_(&sys), file_(file), internal_(internal), index_(index) {}
  vk::System* sys_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  bool internal_ = false;
  int index_ = -1;  // the reader's index byte on the SAM access device
};

class Rig {
 public:
  // Boots a system of its own: virtual time and a seeded scheduler unless
  // the options say otherwise (seed, history, observer, lateness... are
  // passed through).
  explicit Rig(vk::System::Options options = {}, Drivers drivers = Drivers::Located());
  // Works on a system booted elsewhere (a test's), which outlives the rig.
  explicit Rig(vk::System& system, Drivers drivers = Drivers::Located());
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  vk::System& sys() const { return *sys_; }
  const Drivers& drivers() const { return drivers_; }
  // A system that can never be torn down safely (threads blocked inside a
  // driver) is let go of rather than destroyed.
  void Abandon() {
    if (owned_) owned_->Abandon();
    (void)owned_.release();
  }

  // ---- the drivers
  NTSTATUS LoadReaderDriver();
  // The SAM access driver finds the readers started before it: load it after them.
  NTSTATUS LoadSamDriver();
  void UnloadSamDriver();
  void UnloadReaderDriver();
  // The SAM access driver first, then the reader driver.
  void UnloadDrivers();
  PDRIVER_OBJECT readerDriver() const { return rd_; }
  PDRIVER_OBJECT samDriver() const { return sam_; }

  // ---- readers
  // Serial port n, created when there is none yet.
  vk::SerialPort& Port(unsigned n);
  // Puts a simulated reader on serial port n. `through`, when given, makes
  // the line between the port and the simulator (something that watches or
  // rewrites the traffic): it is handed the port and gives the far end the
  // simulator talks to, which it keeps alive.
  using Through = std::function<vk::FarEnd&(vk::SerialPort&)>;
  void Connect(Reader& reader, unsigned n, sim::ReaderConfig config, const Through& through = {});
  // Makes a serial device or rfc2217://HOST:PORT the far end of serial port
  // n (vk::OpenDeviceLine); false with `error` set when it cannot be used.
  bool ConnectDevice(Reader& reader, unsigned n, const std::string& device, std::string* error,
                     std::function<void()> onStatusChange = {});
  // The Plug and Play manager adds the reader driver's device on the port...
  NTSTATUS Add(const Reader& reader);
  // ... and starts it (a failed start is followed by removal). On a real
  // device the start is given at most `deviceLimit` (vk::StartWithin): a line
  // where nothing answers gives up then, not after the driver's time-outs.
  static constexpr vk::Nanos kDeviceStartLimit = 6 * vk::kSecond;
  NTSTATUS Start(const Reader& reader, vk::Nanos deviceLimit = kDeviceStartLimit);
  // Connect, Add and Start; the first failure.
  NTSTATUS Plug(Reader& reader, unsigned n, sim::ReaderConfig config);
  // Removes the reader driver's device from the port, when there is one.
  void Remove(const Reader& reader);
  // Removes every reader connected through the rig, in the order connected.
  void RemoveReaders();

  // ---- opening, from a thread of the system
  // The link of the enabled reader-class interface of the device on `pdo`.
  std::optional<std::wstring> ReaderInterface(PDEVICE_OBJECT pdo) const;
  // Opens the reader as an application does, through its interface
  // (STATUS_OBJECT_NAME_NOT_FOUND while it has none enabled).
  NTSTATUS OpenReader(const Reader& reader, PFILE_OBJECT* file);
  // Opens \Device\VX7SAM (through its DOS name).
  NTSTATUS OpenSam(PFILE_OBJECT* file);

  // ---- the slots' clients
  Slot CardSlot(PFILE_OBJECT reader) const { return Slot::Card(*sys_, reader); }
  Slot SamSlot(PFILE_OBJECT samDevice, std::uint8_t index) const { return Slot::Sam(*sys_, samDevice, index); }
  Slot SamSlotOfReader(PFILE_OBJECT reader) const { return Slot::SamOfReader(*sys_, reader); }

 private:
  std::unique_ptr<vk::System> owned_;
  vk::System* sys_ = nullptr;
  Drivers drivers_;
  PDRIVER_OBJECT rd_ = nullptr;
  PDRIVER_OBJECT sam_ = nullptr;
  std::vector<vk::SerialPort*> connected_;
};

}  // namespace rig
