#include "tools/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vx7 {

// Where a driver module is: $VX7_DRIVER_DIR/NAME when set; else in the
// installed handler's folder next to this program's bin folder; else the
// path the build tree gave it.
std::string DriverPath(const char* name, const char* buildPath) {
  if (const char* dir = std::getenv("VX7_DRIVER_DIR"); dir && *dir) return std::string(dir) + "/" + name;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto installed = self.parent_path().parent_path() / VX7_INSTALLED_DRIVER_DIR / name;
    if (std::filesystem::exists(installed, error)) return installed.string();
  }
  return buildPath;
}

void Error(const std::string& text) { std::fprintf(stderr, "vx7: %s\n", text.c_str()); }

void Output::Heading(const std::string& text) {
  section_ = text;
  if (this->text()) std::printf("\n== %s\n", text.c_str());
}

void Output::Step(std::int64_t nanos, const std::string& what, NTSTATUS status, const Bytes& data) {
  if (json()) {
    nlohmann::ordered_json step = {
        {"time", double(nanos) / 1e9}, {"request", what}, {"status", vk::StatusText(status)}};
    if (!section_.empty()) step["section"] = section_;
    if (!data.empty()) step["data"] = HexText(data);
    document_["steps"].push_back(std::move(step));
    return;
  }
  if (!text()) return;
  std::printf("[%11.6f s] %-44s %s", double(nanos) / 1e9, what.c_str(), vk::StatusText(status).c_str());
  if (!data.empty()) std::printf("\n%16s%s", "", HexText(data).c_str());
  std::printf("\n");
}

void Output::Line(const std::string& line) {
  if (text()) std::printf("%s\n", line.c_str());
}

void Output::Answer(const std::string& line) {
  if (!json()) std::printf("%s\n", line.c_str());
}

void Output::PrintJson() const {
  if (json()) std::printf("%s\n", document_.dump().c_str());
}

int Output::Finish(int status) const {
  PrintJson();
  return status == kExitOk && failedLate_ ? kExitFailed : status;
}

Machine::Machine(const SystemOptions& o, Output& out) : options_(o), out_(out) {
  vk::System::Options so;
  so.seed = o.seed;
  so.echoLog = o.log;
  so.realTime = !o.port.empty();
  // Nothing here reads the history back (--log and --trace print as they
  // go): a long script keeps flat memory in virtual time too. The timeline
  // draws the whole debug log.
  so.history = o.timeline.empty() ? vk::System::kRealTimeHistory : vk::System::kKeepAll;
  if (!o.timeline.empty()) {
    timeline_ = std::make_unique<Timeline>();
    so.observer = timeline_->Observer();
  }
  sys_ = std::make_unique<vk::System>(so);
  port_ = &sys_->AddSerialPort(1);
  if (!o.port.empty()) {
    tty_ = vk::OpenDeviceLine(*sys_, *port_, o.port, &error_);
    if (o.trace) {
      // The characters on the real line, a run of one direction a line.
      struct Run {
        FILE* to;
        bool toHost = false;
        vk::Nanos at = 0;
        std::string bytes;
        vk::EventQueue::Handle flush = 0;
      };
      auto run = std::make_shared<Run>();
      run->to = out.text() ? stdout : stderr;
      auto flush = [run] {
        if (run->bytes.empty()) return;
        std::fprintf(run->to, "  line %12.6f %s | %s\n", double(run->at) / 1e9, run->toHost ? "R>H" : "H>R",
                     run->bytes.c_str());
        run->bytes.clear();
      };
      port_->onWire = [this, run, flush](const vk::WireCharacter& c) {
        if (!run->bytes.empty() && c.toHost != run->toHost) flush();
        if (run->bytes.empty()) {
          run->toHost = c.toHost;
          run->at = c.time;
        } else {
          run->bytes += ' ';
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", c.byte);
        run->bytes += hex;
        if (c.garbled) run->bytes += '?';
        sys_->Cancel(run->flush);
        run->flush = sys_->Schedule(sys_->Now() + 20 * vk::kMillisecond, flush);
      };
    }
    return;
  }
  sim::ReaderConfig config;
  config.firmware = o.firmware;
  config.seed = o.seed;
  config.userCard = nullptr;
  config.sam = sim::MakeSam(o.seed);
  reader_ = std::make_unique<sim::Reader>(*port_, config);
  reader_->GetTrace().SetKeep(false);
  if (timeline_) timeline_->AddLine(*sys_, *port_, *reader_, "line \\Device\\Serial1");  // keeps the trace
  if (o.trace) {
    // Beside the steps in text mode; out of the way of the answers otherwise.
    FILE* to = out.text() ? stdout : stderr;
    reader_->GetTrace().SetSink(
        [to](const sim::TraceEntry& e) { std::fprintf(to, "  line %s\n", sim::Trace::Format(e).c_str()); });
  }
}

Machine::~Machine() {
  if (file_) sys_->Close(file_);
  if (samFile_) sys_->Close(samFile_);
  if (port_->Device()->AttachedDevice) sys_->RemoveDevice(port_->Device());
  if (sam_) sys_->UnloadDriver(sam_);
  if (rd_) sys_->UnloadDriver(rd_);
  sys_->CheckTeardown();
  for (auto& v : sys_->Violations()) Error(std::string("verifier: ") + vk::RuleName(v.rule) + ": " + v.message);
  if (timeline_) {
    std::string error;
    if (!timeline_->Write(options_.timeline, *sys_, &error)) {
      Error(error);
      out_.FailLate();
    }
  }
}

bool Machine::Boot() {
  if (!options_.port.empty() && !tty_) {
    Error(error_);
    return false;
  }
  NTSTATUS s = sys_->LoadDriver(DriverPath(VX7_READER_MODULE, VX7RD_PATH), VX7_READER_DRIVER_NAME, &rd_);
  Step("load vx7rd", s);
  if (!NT_SUCCESS(s)) return false;
  s = sys_->AddDevice(rd_, port_->Device());
  Step("AddDevice on \\Device\\Serial1", s);
  if (!NT_SUCCESS(s)) return false;
  // A reader starts in about 3 s: on a line where none answers, the start is
  // given up after 6 s rather than after the driver's own time-outs.
  s = options_.port.empty() ? sys_->StartDevice(port_->Device()) : vk::StartWithin(*sys_, *port_, 6 * vk::kSecond);
  Step("IRP_MN_START_DEVICE", s);
  // Nothing came back on the line while the driver asked for the reader's
  // type: no reader is there, whatever the start says.
  if (tty_ && (!NT_SUCCESS(s) || tty_->LineStatus().received == 0)) {
    Error(vk::NoReaderMessage(tty_.get(), options_.port));
    return false;
  }
  if (!NT_SUCCESS(s)) return false;
  s = sys_->LoadDriver(DriverPath(VX7_SAM_MODULE, VX7SAM_PATH), VX7_SAM_DRIVER_NAME, &sam_);
  Step("load vx7sam", s);
  sys_->Run([&] {
    for (auto& i : sys_->Interfaces())
      if (Vx7IsReaderInterface(&i.guid) && i.enabled) sys_->Open(i.link, &file_);
    if (sam_) sys_->Open(VX7_SAM_DOS_NAME, &samFile_);
  });
  if (!file_ && tty_) Error(vk::NoReaderMessage(tty_.get(), options_.port));
  else if (!file_) Error("the reader did not start");
  return file_ != nullptr;
}

void Machine::Step(const std::string& what, NTSTATUS status, const Bytes& data) {
  out_.Step(sys_->Now(), what, status, data);
}

NTSTATUS Machine::Query(ULONG code, Bytes input, ULONG outputLength, Bytes* output, bool samSlot) {
  PFILE_OBJECT file = file_;
  if (samSlot) {
    input.insert(input.begin(), 0x00);  // reader index 0
    file = samFile_;
  }
  if (!file) return STATUS_NO_SUCH_DEVICE;
  std::shared_ptr<vk::UserRequest> request;
  sys_->Run([&] { request = sys_->IoControl(file, code, input.data(), ULONG(input.size()), outputLength); });
  if (output) *output = request->output;
  return request->status;
}

NTSTATUS Machine::Control(const std::string& what, ULONG code, Bytes input, ULONG outputLength, Bytes* output,
                          bool samSlot) {
  Bytes reply;
  NTSTATUS status = Query(code, std::move(input), outputLength, &reply, samSlot);
  Step(what, status, reply);
  if (output) *output = std::move(reply);
  return status;
}

std::shared_ptr<vk::UserRequest> Machine::Start(ULONG code, bool samSlot) {
  if (!samSlot) return sys_->StartIoControl(file_, code, nullptr, 0, 0);
  const std::uint8_t reader = 0x00;  // reader index 0 of \Device\VX7SAM
  return sys_->StartIoControl(samFile_, code, &reader, 1, 0);
}

Bytes Machine::Ulong(ULONG v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

Bytes Machine::Transmit(ULONG protocol, const Bytes& apdu) {
  Bytes in = Ulong(protocol);
  Bytes length = Ulong(8);
  in.insert(in.end(), length.begin(), length.end());
  in.insert(in.end(), apdu.begin(), apdu.end());
  return in;
}

}  // namespace vx7
