#include "ifd/readers.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ifd/log.h"
#include "platform/smclib.h"
#include "reader/interface.h"
#include "tools/rig/drivers.h"
#include "tools/rig/ioctl.h"
#include "vk/rfc2217_line.h"

namespace vx7ifd {

namespace {

// After a request outlived its bound: how often, and how far apart, the
// port's transfers are ended until the driver gives the request back.
constexpr int kAbortRounds = 200;
constexpr int kAbortPauseMs = 50;
// A reader starts in about 3 s; one that has not after this never will.
constexpr vk::Nanos kStartLimit = 8 * vk::kSecond;

bool GoneStatus(NTSTATUS s) {
  return s == STATUS_DEVICE_REMOVED || s == STATUS_NO_SUCH_DEVICE || s == STATUS_DELETE_PENDING ||
         s == STATUS_DEVICE_NOT_CONNECTED;
}

bool RefusedStatus(NTSTATUS s) {
  return s == STATUS_NOT_SUPPORTED || s == STATUS_INVALID_DEVICE_REQUEST || s == STATUS_INVALID_PARAMETER;
}

// A network serial port's connection and negotiation wait on its server, for
// seconds when the server is slow, silent or hostile: they run on an OS
// thread of their own while this thread of the system pauses, so that the
// other readers and pcscd's polls go on meanwhile. A device path opens at
// once.
std::unique_ptr<vk::DeviceLine> OpenLineAside(vk::System& sys, vk::SerialPort& port, const std::string& device,
                                              std::string* error, std::function<void()> onStatusChange) {
  if (!vk::IsNetworkPort(device)) return vk::OpenDeviceLine(sys, port, device, error, std::move(onStatusChange));
  auto line = std::make_unique<vk::Rfc2217Line>(sys, port);
  line->onStatusChange = std::move(onStatusChange);
  std::atomic<bool> done{false};
  bool connected = false;
  std::string why;
  {
    // Joined before `line` goes, also when this thread is unwound at the
    // system's end.
    std::jthread connect([&] {
      connected = line->Connect(device, &why);
      done = true;
    });
    while (!done) Loop::Pause(10);
  }
  if (!connected) {
    *error = why;
    return nullptr;
  }
  line->Attach();
  return line;
}

}  // namespace

std::string Readers::Boot() {
  vk::System& sys = loop_.System();
  rig::Drivers drivers = rig::Drivers::Located();
  if (!drivers.missing.empty()) return drivers.missing;
  std::string rdPath = drivers.reader;
  samPath_ = drivers.sam;
  NTSTATUS s = sys.LoadDriver(rdPath, VX7_READER_DRIVER_NAME, &rd_);
  if (!NT_SUCCESS(s)) {
    rd_ = nullptr;
    return "cannot load " + rdPath + ": " + vk::StatusText(s);
  }
  return {};
}

void Readers::Teardown() {
  vk::System& sys = loop_.System();
  sys.Run([this, &sys] {
    if (samFile_) sys.Close(samFile_);
    samFile_ = nullptr;
    for (int i = 0; i < kReaders; ++i)
      if (units_[i].port) Stop(i);
    if (sam_) sys.UnloadDriver(sam_);
    sam_ = nullptr;
  });
  if (rd_) sys.UnloadDriver(rd_);
}

std::string Readers::Start(int index, const std::string& device) {
  vk::System& sys = loop_.System();
  ReaderUnit& rd = units_[index];
  if (rd.running) return "reader " + std::to_string(index) + " already runs on " + rd.device;
  rd.device = device;
  rd.gone = false;
  rd.everOpen = false;
  rd.unit = rd.samIndex = -1;
  for (auto& t : rd.tracked) {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.state = 0;
  }
  rd.port = sys.Port(unsigned(index + 1));
  if (!rd.port) rd.port = &sys.AddSerialPort(unsigned(index + 1));
  DumpLine(sys, *rd.port, index, logTime_);
  std::string error;
  // A line still connected (a reader unplugged and plugged back) is kept.
  if (!rd.LineStatus().connected) {
    rd.SetLine(nullptr);
    auto line = OpenLineAside(sys, *rd.port, device, &error, lineNews_);
    if (!line) return error;
    rd.SetLine(std::move(line));
  }
  NTSTATUS s = sys.AddDevice(rd_, rd.port->Device());
  if (!NT_SUCCESS(s)) {
    Stop(index, rd.wanted);
    return device + ": AddDevice: " + vk::StatusText(s);
  }
  s = vk::StartWithin(sys, *rd.port, kStartLimit);
  std::string failure;
  if (!NT_SUCCESS(s)) failure = NoReader(rd) + " (start: " + vk::StatusText(s) + ")";
  // Nothing came back while the driver asked for the reader's type: no
  // reader is there, whatever the start says.
  else if (rd.LineStatus().received == 0) failure = NoReader(rd);
  if (failure.empty()) {
    Open(rd);
    if (!rd.file) failure = NoReader(rd);
  }
  if (!failure.empty()) {
    // A reader pcscd holds keeps its line, to be started again when it
    // answers (see Recovery); a reader that never started lets it go.
    Stop(index, rd.wanted);
    return failure;
  }
  for (int unit = 0; unit < kReaders; ++unit) {
    PDEVICE_OBJECT d = sys.FindDevice(VX7_READER_NAME_PREFIX + std::to_wstring(unit));
    // The name leads to the reader's interface, on the port's stack.
    if (d && (d == rd.port->Device() || d == rd.port->Device()->AttachedDevice)) rd.unit = unit;
  }
  rd.everOpen = rd.port->IsOpen();
  rd.running = true;
  ReloadSam();
  return {};
}

// Opens the reader interface on `rd`'s port.
void Readers::Open(ReaderUnit& rd) {
  vk::System& sys = loop_.System();
  for (auto& i : sys.Interfaces())
    if (Vx7IsReaderInterface(&i.guid) && i.enabled && i.pdo == rd.port->Device() && !rd.file)
      sys.Open(i.link, &rd.file);
}

std::string Readers::NoReader(ReaderUnit& rd) {
  std::lock_guard<std::mutex> lock(rd.lineMutex);
  return vk::NoReaderMessage(rd.line.get(), rd.device);
}

void Readers::Stop(int index, bool keepLine) {
  vk::System& sys = loop_.System();
  ReaderUnit& rd = units_[index];
  rd.running = false;
  rd.gone = true;
  if (rd.file) sys.Close(rd.file);
  rd.file = nullptr;
  if (rd.port && rd.port->Device()->AttachedDevice) {
    // Whatever the dead line still holds ends now.
    rd.port->AbortTransfers();
    sys.RemoveDevice(rd.port->Device());
  }
  if (!keepLine) rd.SetLine(nullptr);
  rd.unit = rd.samIndex = -1;
}

std::string Readers::Restart(int index) {
  std::string device = units_[index].device;
  // A reader that is tried again and again while its line is back but no
  // reader answers is in no table of the SAM driver: its failures change
  // nothing, and the reload (which holds every other reader's requests) is
  // left out.
  bool wasRunning = units_[index].running;
  Stop(index, true);
  std::string error = Start(index, device);
  if (!error.empty() && wasRunning) ReloadSam();
  return error;
}

// The SAM driver finds the readers once, when it is loaded, and only those
// it can open (a reader device is opened by one at a time): it is loaded
// again whenever the set of readers changed, once no request is in flight
// (new ones wait meanwhile), with the readers' own handles closed around its
// load. Its table lists the readers present in the order of their units.
void Readers::ReloadSam() {
  vk::System& sys = loop_.System();
  samReloading_ = true;
  while (requests_ > 0) Loop::Pause(10);
  if (samFile_) sys.Close(samFile_);
  samFile_ = nullptr;
  if (sam_) sys.UnloadDriver(sam_);
  sam_ = nullptr;
  for (auto& rd : units_) {
    if (rd.file) sys.Close(rd.file);
    rd.file = nullptr;
  }
  int next = 0;
  for (int unit = 0; unit < kReaders; ++unit)
    for (auto& rd : units_)
      if (rd.running && rd.unit == unit) rd.samIndex = next++;
  if (next > 0) {
    NTSTATUS s = sys.LoadDriver(samPath_, VX7_SAM_DRIVER_NAME, &sam_);
    if (NT_SUCCESS(s)) {
      sys.Open(VX7_SAM_DOS_NAME, &samFile_);
    } else {
      HandlerLog().Error("cannot load %s: %s (no SAM slot)", samPath_.c_str(), vk::StatusText(s).c_str());
      sam_ = nullptr;
    }
  }
  for (auto& rd : units_)
    if (rd.running) Open(rd);
  samReloading_ = false;
}

Reply Readers::Carry(ReaderUnit& rd, int slot, ULONG ioctl, const Bytes& in, std::uint32_t outputLength, Pending* p) {
  vk::System& sys = loop_.System();
  Reply r;
  if (rd.port && !rd.port->IsOpen() && rd.everOpen) {
    rd.gone = true;
    lineNews_();
  }
  // The SAM driver's table is rebuilt when the set of readers changes, with
  // the readers closed meanwhile: wait for it to be done.
  while (samReloading_) Loop::Pause(10);
  Bytes samInput;  // the SAM driver's: the reader's index byte in front
  if (slot == 1) {
    if (!samFile_ || rd.samIndex < 0) {
      r.kind = Reply::Kind::Gone;
      return r;
    }
    samInput = rig::SamInput(std::uint8_t(rd.samIndex), in);
  }
  const Bytes& input = slot == 1 ? samInput : in;
  PFILE_OBJECT file = slot == 1 ? samFile_ : rd.file;
  if (rd.gone || !file) {
    r.kind = Reply::Kind::Gone;
    return r;
  }
  ++requests_;
  p->request = sys.StartIoControl(file, ioctl, input.data(), ULONG(input.size()), outputLength);
  sys.Wait(p->request);
  --requests_;
  r.status = p->request->status;
  r.output = std::move(p->request->output);  // nothing reads the request's own copy after this
  if (NT_SUCCESS(r.status)) r.kind = Reply::Kind::Ok;
  else if (GoneStatus(r.status)) r.kind = Reply::Kind::Gone;
  else if (RefusedStatus(r.status)) r.kind = Reply::Kind::Refused;
  else r.kind = Reply::Kind::Failed;
  if (rd.port->IsOpen()) rd.everOpen = true;
  else if (rd.everOpen) rd.gone = true;
  if (r.kind == Reply::Kind::Gone && slot == 0) rd.gone = true;
  if (rd.gone) lineNews_();
  return r;
}

// The cancel stops a T=1 command between blocks; the exchange under way is
// stopped by ending its reads and writes on the port, again until the
// driver has given the request back (its retries included).
void Readers::Cancel(ReaderUnit& rd, const std::shared_ptr<Pending>& p) {
  vk::System& sys = loop_.System();
  sys.CreateThread("ifd cancel", [&sys, &rd, p] {
    if (!p->request) return;
    sys.CancelRequest(p->request);
    for (int round = 0; !p->request->done && round < kAbortRounds; ++round) {
      rd.port->AbortTransfers();
      Loop::Pause(kAbortPauseMs);
    }
  });
}

bool Readers::Gone(int index) const {
  const ReaderUnit& rd = units_[index];
  return rd.gone || !rd.running || !loop_.Running() || (rd.everOpen && rd.port && !rd.port->IsOpen());
}

}  // namespace vx7ifd
