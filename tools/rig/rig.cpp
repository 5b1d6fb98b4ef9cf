/*
 * Carries out the rig's steps on a vk::System that it either boots and owns or borrows from the
 * caller. Slot turns each Call into a device control on its file object, putting the reader's
 * index byte in front only for a slot made by Sam. Rig loads and unloads the two drivers, gives
 * serial ports their far ends, and opens the reader interface or the SAM device. connected_
 * records each port that Connect or ConnectDevice touched, once, so RemoveReaders can walk them
 * later.
 */
#include "tools/rig/rig.h"

#include <algorithm>

namespace rig {

Bytes Slot::Input(const Call& call) const {
  // Only Sam stores an index of 0 or more; Card and SamOfReader pass -1, so their input goes out
  // unchanged.
  return index_ >= 0 ? SamInput(std::uint8_t(index_), call.input) : call.input;
}

Request Slot::Send(const Call& call) const {
  Bytes input = Input(call);
  // internal_ is true only for SamOfReader, so only that slot sends internal device controls on
  // the reader's own handle.
  return sys_->IoControl(file_, call.code, input.data(), ULONG(input.size()), call.outputLength, internal_);
}

Request Slot::Start(const Call& call) const {
  Bytes input = Input(call);
  return sys_->StartIoControl(file_, call.code, input.data(), ULONG(input.size()), call.outputLength, internal_);
}

namespace {
vk::System::Options WithFreshModules(vk::System::Options options) {
  // Fills in the module hook only when the caller gave none, so a caller's own hook is kept.
  if (!options.moduleLoaded) options.moduleLoaded = FreshModule;
  return options;
}
}  // namespace

// owned_ is declared before sys_, so it is built first and sys_ can take its pointer.
Rig::Rig(vk::System::Options options, Drivers drivers)
    : owned_(std::make_unique<vk::System>(WithFreshModules(std::move(options)))),
      sys_(owned_.get()),
      drivers_(std::move(drivers)) {}

Rig::Rig(vk::System& system, Drivers drivers) : sys_(&system), drivers_(std::move(drivers)) {}

Rig::~Rig() = default;

NTSTATUS Rig::LoadReaderDriver() { return sys_->LoadDriver(drivers_.reader, VX7_READER_DRIVER_NAME, &rd_); }

NTSTATUS Rig::LoadSamDriver() { return sys_->LoadDriver(drivers_.sam, VX7_SAM_DRIVER_NAME, &sam_); }

void Rig::UnloadSamDriver() {
  // The pointer is cleared, so a second unload, or UnloadDrivers after a single unload, does
  // nothing.
  if (sam_) sys_->UnloadDriver(sam_);
  sam_ = nullptr;
}

void Rig::UnloadReaderDriver() {
  if (rd_) sys_->UnloadDriver(rd_);
  rd_ = nullptr;
}

void Rig::UnloadDrivers() {
  UnloadSamDriver();
  UnloadReaderDriver();
}

vk::SerialPort& Rig::Port(unsigned n) {
  if (vk::SerialPort* port = sys_->Port(n)) return *port;
  return sys_->AddSerialPort(n);
}

void Rig::Connect(Reader& reader, unsigned n, sim::ReaderConfig config, const Through& through) {
  reader.index = n;
  reader.port = &Port(n);
  vk::FarEnd& line = through ? through(*reader.port) : *reader.port;
  reader.sim = std::make_unique<sim::Reader>(line, std::move(config));
  // A port is recorded once even when a reader is connected to it again, so RemoveReaders removes
  // its device once.
  if (std::find(connected_.begin(), connected_.end(), reader.port) == connected_.end())
    connected_.push_back(reader.port);
}

bool Rig::ConnectDevice(Reader& reader, unsigned n, const std::string& device, std::string* error,
                        std::function<void()> onStatusChange) {
  reader.index = n;
  reader.port = &Port(n);
  reader.line = vk::OpenDeviceLine(*sys_, *reader.port, device, error, std::move(onStatusChange));
  // The port is recorded even when the device cannot be opened, because it was created either way.
  if (std::find(connected_.begin(), connected_.end(), reader.port) == connected_.end())
    connected_.push_back(reader.port);
  return reader.line != nullptr;
}

NTSTATUS Rig::Add(const Reader& reader) { return sys_->AddDevice(rd_, reader.pdo()); }

NTSTATUS Rig::Start(const Reader& reader, vk::Nanos deviceLimit) {
  // Only a real device line gets the StartWithin limit; a simulated reader is started directly.
  if (reader.line) return vk::StartWithin(*sys_, *reader.port, deviceLimit);
  return sys_->StartDevice(reader.pdo());
}

NTSTATUS Rig::Plug(Reader& reader, unsigned n, sim::ReaderConfig config) {
  Connect(reader, n, std::move(config));
  NTSTATUS status = Add(reader);
  // A failed Add is returned as is, and the start is skipped.
  return NT_SUCCESS(status) ? Start(reader) : status;
}

void Rig::Remove(const Reader& reader) {
  if (reader.fdo()) sys_->RemoveDevice(reader.pdo());
}

void Rig::RemoveReaders() {
  for (vk::SerialPort* port : connected_)
    if (port->Device()->AttachedDevice) sys_->RemoveDevice(port->Device());
}

std::optional<std::wstring> Rig::ReaderInterface(PDEVICE_OBJECT pdo) const {
  return sys_->EnabledInterface(pdo, Vx7ReaderInterfaceGuid);
}

NTSTATUS Rig::OpenReader(const Reader& reader, PFILE_OBJECT* file) {
  *file = nullptr;
  auto link = ReaderInterface(reader.pdo());
  if (!link) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS status = sys_->Open(*link, file);
  // On a failed open the file is left null, so callers can test it rather than the status.
  if (!NT_SUCCESS(status)) *file = nullptr;
  return status;
}

NTSTATUS Rig::OpenSam(PFILE_OBJECT* file) {
  *file = nullptr;
  NTSTATUS status = sys_->Open(VX7_SAM_DOS_NAME, file);
  if (!NT_SUCCESS(status)) *file = nullptr;
  return status;
}

}  // namespace rig
