// Fuzz target: reply bytes from the line reaching the card services.
//
// The whole stack runs on virtual time: both drivers loaded on the emulated
// kernel with the smart card library, a simulated reader with a card on
// serial port 1. Between the simulator and the line sits a meddler that
// rewrites the reader's replies as the input says (payload replaced, a byte
// changed, cut or lengthened, the check broken, garbage instead, no reply),
// while the input also picks the requests: power, protocol, transmit, the
// vendor controls and attributes, on the card slot and through the SAM
// device.
//
// Whatever the replies, every request completes with STATUS_SUCCESS or a
// failure the verifier accepts, a successful transmit carries a status word,
// no buffer is overrun, and at the end no verifier report, pool or request
// is left.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/smclib.h"
#include "reader/frame/vx7rd.h"
#include "reader/interface.h"
#include "sim/frame.h"
#include "sim/reader.h"
#include "tools/rig/rig.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what, NTSTATUS status = 0) {
  std::fprintf(stderr, "exchange_fuzz: %s (%s)\n", what, vk::StatusText(status).c_str());
  std::abort();
}

// Sits between the simulated reader and the serial port: the host's side
// passes through untouched, the reader's reply frames are rewritten.
class Meddler : public vk::FarEnd, public vk::FarEndListener {
 public:
  Meddler(vk::SerialPort& port, FuzzedDataProvider& in) : port_(port), in_(in) { port_.Attach(this); }
  bool armed = false;  // only requests' replies are rewritten, not the start's

  // vk::FarEnd, for the simulator
  void Attach(vk::FarEndListener* listener) override { reader_ = listener; }
  void Send(const std::uint8_t* data, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      bool inFrame = decoder_.InFrame();
      sim::FrameDecoder::Event e = decoder_.Feed(data[i]);
      if (e != sim::FrameDecoder::Event::kNone) {
        Forward(e == sim::FrameDecoder::Event::kFrame ? Rewrite(decoder_.Payload()) : decoder_.Raw());
      } else if (!inFrame && !decoder_.InFrame() && data[i] != sim::kDle) {
        Forward({data[i]});  // noise between frames
      }
    }
  }
  std::size_t Unsent() const override { return port_.Unsent(); }
  void DropUnsent() override {
    decoder_.Reset();
    port_.DropUnsent();
  }
  void SetRate(std::uint32_t rate) override { port_.SetRate(rate); }
  std::uint32_t Rate() const override { return port_.Rate(); }
  void SetModemLines(bool cts, bool dsr, bool ring, bool dcd) override { port_.SetModemLines(cts, dsr, ring, dcd); }
  bool HostDtr() const override { return port_.HostDtr(); }
  bool HostRts() const override { return port_.HostRts(); }
  vk::EventQueue& Clock() override { return port_.Clock(); }

  // vk::FarEndListener, for the port
  void OnReceive(std::uint8_t byte, bool garbled) override { reader_->OnReceive(byte, garbled); }
  void OnHostLines(bool dtr, bool rts) override { reader_->OnHostLines(dtr, rts); }
  void OnHostBreak(bool on) override { reader_->OnHostBreak(on); }

 private:
  void Forward(const Bytes& bytes) {
    if (!bytes.empty()) port_.Send(bytes.data(), bytes.size());
  }
  Bytes Rewrite(Bytes payload) {
    if (!armed || in_.remaining_bytes() == 0) return sim::EncodeFrame(payload);
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:  // as the reader sent it
        break;
      case 1: {  // another payload of the same letter
        Bytes body = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 300));
        body.insert(body.begin(), payload.empty() ? 0 : payload[0]);
        payload = body;
        break;
      }
      case 2:  // one byte changed
        if (!payload.empty())
          payload[in_.ConsumeIntegralInRange<std::size_t>(0, payload.size() - 1)] ^=
              in_.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        break;
      case 3:  // cut short
        payload.resize(in_.ConsumeIntegralInRange<std::size_t>(0, payload.size()));
        break;
      case 4: {  // lengthened
        Bytes more = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(1, 64));
        payload.insert(payload.end(), more.begin(), more.end());
        break;
      }
      case 5:  // the check byte broken
        return sim::EncodeFrame(payload, true);
      case 6:  // bytes that need not be a frame at all
        return in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 64));
      case 7:  // no reply
        return {};
    }
    return sim::EncodeFrame(payload);
  }

  vk::SerialPort& port_;
  FuzzedDataProvider& in_;
  vk::FarEndListener* reader_ = nullptr;
  sim::FrameDecoder decoder_;
};

struct Session {
  rig::Rig& rig;
  PFILE_OBJECT card = nullptr, sam = nullptr;

  // One request on the card slot, or on the SAM slot of reader index 0
  // through the SAM device, from a thread of the system; it must complete.
  rig::Request Send(bool samSlot, const rig::Call& call) {
    rig::Slot slot = samSlot ? rig.SamSlot(sam, 0) : rig.CardSlot(card);
    rig::Request r;
    rig.sys().Run([&] { r = slot.Send(call); });
    if (!r || !r->done) Fail("a request never completed");
    if (r->output.size() > call.outputLength || r->information > call.outputLength)
      Fail("more returned than asked for");
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fuzzer keeps the modules' coverage counters for the whole run: they
  // stay mapped when a run unloads its drivers.
  const rig::Drivers drivers = rig::Drivers::Located();
  for (const std::string& module : {drivers.reader, drivers.sam})
    if (!dlopen(module.c_str(), RTLD_NOW | RTLD_NODELETE)) Fail(dlerror());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  vk::System::Options options;
  options.seed = in.ConsumeIntegralInRange<std::uint64_t>(1, 8);  // the kernel's lateness
  options.echoViolations = false;
  options.echoLog = std::getenv("VX7_LOG") != nullptr;  // replaying an input: the driver log on standard error
  options.history = 0;
  rig::Rig rig(options);
  vk::System& sys = rig.sys();

  sim::ReaderConfig config;
  config.seed = 1;
  config.sam = sim::MakeSam();
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: config.userCard = sim::MakeT1Card(); break;
    case 1: config.userCard = sim::MakeT0Card(); break;
    case 2: config.userCard = sim::MakeDualCard(); break;
    case 3: config.userCard = sim::MakeMemoryCard(); break;
    case 4: break;  // empty slot
  }
  std::unique_ptr<Meddler> meddler;
  rig::Reader reader;
  rig.Connect(reader, 1, config, [&](vk::SerialPort& port) -> vk::FarEnd& {
    meddler = std::make_unique<Meddler>(port, in);
    return *meddler;
  });

  if (rig.LoadReaderDriver() != STATUS_SUCCESS) Fail("load vx7rd");
  if (rig.Add(reader) != STATUS_SUCCESS) Fail("AddDevice");
  if (rig.Start(reader) != STATUS_SUCCESS) Fail("start");
  Session s{rig};
  if (rig.LoadSamDriver() != STATUS_SUCCESS) Fail("load vx7sam");
  sys.Run([&] {
    rig.OpenReader(reader, &s.card);
    rig.OpenSam(&s.sam);
  });
  if (!s.card || !s.sam) Fail("open");

  meddler->armed = true;
  for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) {
    const bool samSlot = in.ConsumeBool();
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: {
        static const ULONG kinds[] = {SCARD_COLD_RESET, SCARD_WARM_RESET, SCARD_POWER_DOWN};
        s.Send(samSlot, rig::ioctl::Power(kinds[in.ConsumeIntegralInRange(0, 2)], 64));
        break;
      }
      case 1: s.Send(samSlot, rig::ioctl::SetProtocol(in.ConsumeIntegralInRange<ULONG>(1, 3))); break;
      case 2:
      case 3: {
        ULONG protocol = in.ConsumeBool() ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        Bytes apdu = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(4, 300));
        auto r = s.Send(samSlot, rig::ioctl::Transmit(protocol, apdu, in.ConsumeIntegralInRange<ULONG>(8, 600)));
        if (r->status == STATUS_SUCCESS && r->information < 8 + 2) Fail("a transmit succeeded without a status word");
        break;
      }
      case 4: {
        // The tag is drawn before the room for the answer.
        static const ULONG tags[] = {SCARD_ATTR_ATR_STRING, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_ATTR_VENDOR_NAME};
        ULONG tag = tags[in.ConsumeIntegralInRange(0, 2)];
        s.Send(samSlot, rig::ioctl::GetAttribute(tag, in.ConsumeIntegralInRange<ULONG>(0, 64)));
        break;
      }
      case 5: s.Send(samSlot, rig::ioctl::GetState()); break;
      case 6: s.Send(samSlot, rig::ioctl::GetReaderType(in.ConsumeIntegralInRange<ULONG>(0, 64))); break;
      case 7: {
        // The command is drawn before the room for the answer.
        Bytes command = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        s.Send(samSlot, rig::ioctl::MemTransmit(command, in.ConsumeIntegralInRange<ULONG>(0, 300)));
        break;
      }
    }
  }

  sys.Close(s.card);
  sys.Close(s.sam);
  rig.RemoveReaders();
  rig.UnloadDrivers();
  sys.CheckTeardown();
  for (const auto& v : sys.Violations())
    std::fprintf(stderr, "exchange_fuzz: verifier: %s: %s\n", vk::RuleName(v.rule), v.message.c_str());
  if (!sys.Violations().empty()) Fail("verifier report");
  return 0;
}
