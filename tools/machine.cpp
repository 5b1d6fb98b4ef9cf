/*
 * Collects the messages of Error for the final report, prints results as text lines, answers only
 * or one JSON document built up as steps come, and owns a booted system. Machine builds the rig
 * around a simulated reader or a real line, Boot loads the drivers, starts the reader and opens
 * both slots, and Query and Control send device controls on them inside the system's run. Errors
 * and late failures raised while the Machine is destroyed reach the JSON document only if it is
 * destroyed before Output::Finish.
 */
#include "tools/machine.h"

#include <cstdio>

#include "tools/rig/line_dump.h"

namespace vx7 {

namespace {

// A function-local static, so errors gather for the whole process and are never cleared here.
std::vector<std::string>& ErrorList() {
  static std::vector<std::string> errors;
  return errors;
}

}  // namespace

void Error(const std::string& text) {
  std::fprintf(stderr, "vx7: %s\n", text.c_str());
  ErrorList().push_back(text);
}

const std::vector<std::string>& Errors() { return ErrorList(); }

// The section is kept in every mode: in JSON it tags the steps that follow.
void Output::Heading(const std::string& text) {
  section_ = text;
  if (this->text()) std::printf("\n== %s\n", text.c_str());
}

// A failure is noted before the mode is checked, so Finish can name the last failed request even
// when nothing was printed.
void Output::Step(std::int64_t nanos, const std::string& what, NTSTATUS status, const Bytes& data) {
  if (!NT_SUCCESS(status)) failedStep_ = what + ": " + vk::StatusText(status);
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

// Printed in text and quiet mode; in JSON the command puts the answer in the document itself.
void Output::Answer(const std::string& line) {
  if (!json()) std::printf("%s\n", line.c_str());
}

void Output::PrintJson() const {
  if (json()) std::printf("%s\n", document_.dump().c_str());
}

// A late failure turns success into failure. On failure, "error" gets the Error messages joined by
// "; ", else the last failed request, else "exit status N", unless the command already set a
// non-empty "error" string; on success the messages become "warnings".
int Output::Finish(int status) {
  if (status == kExitOk && failedLate_) status = kExitFailed;
  if (json()) {
    const std::vector<std::string>& errors = Errors();
    if (status != kExitOk) {
      std::string why;
      for (const std::string& e : errors) why += (why.empty() ? "" : "; ") + e;
      if (why.empty()) why = failedStep_.empty() ? "exit status " + std::to_string(status) : failedStep_;
      // A command's own account of what failed (atr: the library's) stays.
      auto own = document_.find("error");
      if (own == document_.end() || !own->is_string() || own->get<std::string>().empty()) document_["error"] = why;
    } else if (!errors.empty()) {
      document_["warnings"] = errors;
    }
    document_["exit_status"] = status;
  }
  PrintJson();
  return status;
}

// A port selects real time. The timeline's observer is set before the rig is made so it sees the
// system from the start. With a port the constructor returns early: no simulator is configured,
// and the trace groups line bytes in 20 ms runs.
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
  rig_ = std::make_unique<rig::Rig>(so);
  if (!o.port.empty()) {
    rig_->ConnectDevice(reader_, 1, o.port, &error_, [this] { lineChanged_ = true; });
    if (o.trace) {
      // The characters on the real line, a run of one direction a line.
      FILE* to = out.text() ? stdout : stderr;
      rig::DumpLineRuns(
          rig_->sys(), *reader_.port, 20 * vk::kMillisecond, [to](vk::Nanos at, bool toHost, const std::string& bytes) {
            std::fprintf(to, "  line %12.6f %s | %s\n", double(at) / 1e9, toHost ? "R>H" : "H>R", bytes.c_str());
          });
    }
    return;
  }
  sim::ReaderConfig config;
  config.firmware = o.firmware;
  config.seed = o.seed;
  // No user card here; a command inserts one through reader() before Boot, as info does.
  config.userCard = nullptr;
  config.sam = sim::MakeSam(o.seed);
  rig_->Connect(reader_, 1, config);
  reader_.sim->GetTrace().SetKeep(false);
  if (timeline_) timeline_->AddLine(sys(), port(), *reader_.sim, "line \\Device\\Serial1");  // keeps the trace
  if (o.trace) {
    // Beside the steps in text mode; out of the way of the answers otherwise.
    FILE* to = out.text() ? stdout : stderr;
    reader_.sim->GetTrace().SetSink(
        [to](const sim::TraceEntry& e) { std::fprintf(to, "  line %s\n", sim::Trace::Format(e).c_str()); });
  }
}

// Files are closed before the readers and drivers go, and teardown is checked after that; each
// verifier violation becomes an Error. The timeline is written last, with the system's final
// events, and a failure to write it marks the output as failed late.
Machine::~Machine() {
  vk::System& sys = rig_->sys();
  if (file_) sys.Close(file_);
  if (samFile_) sys.Close(samFile_);
  rig_->RemoveReaders();
  rig_->UnloadDrivers();
  sys.CheckTeardown();
  for (auto& v : sys.Violations()) Error(std::string("verifier: ") + vk::RuleName(v.rule) + ": " + v.message);
  if (timeline_) {
    std::string error;
    if (!timeline_->Write(options_.timeline, sys, &error)) {
      Error(error);
      out_.FailLate();
    }
  }
}

// Refuses when a driver module was not found or the real line did not open. Each stage stops the
// boot on failure, except the SAM driver's load, whose status is only printed. The result is
// whether the reader's file opened.
bool Machine::Boot() {
  if (!rig_->drivers().missing.empty()) {
    Error(rig_->drivers().missing);
    return false;
  }
  if (!options_.port.empty() && !reader_.line) {
    Error(error_);
    return false;
  }
  NTSTATUS s = rig_->LoadReaderDriver();
  Step("load vx7rd", s);
  if (!NT_SUCCESS(s)) return false;
  s = rig_->Add(reader_);
  Step("AddDevice on \\Device\\Serial1", s);
  if (!NT_SUCCESS(s)) return false;
  // A reader starts in about 3 s: on a line where none answers, the start is
  // given up after 6 s rather than after the driver's own time-outs.
  s = rig_->Start(reader_, 6 * vk::kSecond);
  Step("IRP_MN_START_DEVICE", s);
  // Nothing came back on the line while the driver asked for the reader's
  // type: no reader is there, whatever the start says.
  if (reader_.line && (!NT_SUCCESS(s) || reader_.line->LineStatus().received == 0)) {
    Error(vk::NoReaderMessage(reader_.line.get(), options_.port));
    return false;
  }
  if (!NT_SUCCESS(s)) return false;
  s = rig_->LoadSamDriver();
  Step("load vx7sam", s);
  sys().Run([&] {
    rig_->OpenReader(reader_, &file_);
    if (rig_->samDriver()) rig_->OpenSam(&samFile_);
  });
  if (!file_ && reader_.line) Error(vk::NoReaderMessage(reader_.line.get(), options_.port));
  else if (!file_) Error("the reader did not start");
  return file_ != nullptr;
}

// A simulated reader is always there; a line without modem lines counts as there whenever it is
// connected.
bool Machine::ReaderThere() const {
  if (!reader_.line) return true;
  vk::DeviceLine::Status s = reader_.line->LineStatus();
  return s.connected && (!s.modemLines || s.dsr);
}

void Machine::ReaderGone() {
  if (file_) sys().Close(file_);
  if (samFile_) sys().Close(samFile_);
  // Nulled so the destructor does not close them twice and queries answer STATUS_NO_SUCH_DEVICE.
  file_ = samFile_ = nullptr;
  rig_->UnloadSamDriver();
  rig_->Remove(reader_);
}

// Like Boot without the reader driver's load; it does not check that anything came back on the
// line.
bool Machine::ReaderBack() {
  NTSTATUS s = rig_->Add(reader_);
  Step("AddDevice on \\Device\\Serial1", s);
  if (!NT_SUCCESS(s)) return false;
  s = rig_->Start(reader_, 6 * vk::kSecond);
  Step("IRP_MN_START_DEVICE", s);
  if (!NT_SUCCESS(s)) {
    Error(vk::NoReaderMessage(reader_.line.get(), options_.port));
    return false;
  }
  s = rig_->LoadSamDriver();
  Step("load vx7sam", s);
  sys().Run([&] {
    rig_->OpenReader(reader_, &file_);
    if (rig_->samDriver()) rig_->OpenSam(&samFile_);
  });
  if (!file_) Error("the reader did not start");
  return file_ != nullptr;
}

void Machine::Step(const std::string& what, NTSTATUS status, const Bytes& data) {
  out_.Step(sys().Now(), what, status, data);
}

rig::Slot Machine::SlotOf(bool samSlot) const {
  // The SAM slot of reader index 0 of \Device\VX7SAM.
  return samSlot ? rig_->SamSlot(samFile_, 0) : rig_->CardSlot(file_);
}

// With the slot closed, STATUS_NO_SUCH_DEVICE comes back and `output` is left untouched; the
// request is sent inside the system's run, and its output and status are read afterwards.
NTSTATUS Machine::Query(const rig::Call& call, Bytes* output, bool samSlot) {
  rig::Slot slot = SlotOf(samSlot);
  if (!slot.open()) return STATUS_NO_SUCH_DEVICE;
  rig::Request request;
  sys().Run([&] { request = slot.Send(call); });
  if (output) *output = request->output;
  return request->status;
}

// The step is printed whether or not the request succeeded, with the returned bytes.
NTSTATUS Machine::Control(const std::string& what, const rig::Call& call, Bytes* output, bool samSlot) {
  Bytes reply;
  NTSTATUS status = Query(call, &reply, samSlot);
  Step(what, status, reply);
  if (output) *output = std::move(reply);
  return status;
}

// Nothing is printed and the system is not run here; the caller waits for the request.
rig::Request Machine::Start(const rig::Call& call, bool samSlot) { return SlotOf(samSlot).Start(call); }

}  // namespace vx7
