// The floor of an APDU: the same exchange as the real-time benchmarks make
// (the whole driver stack, the simulator's default reader with its T=1 user
// card, the vendor rate control, T=1), run in virtual time. Every exchange
// there takes exactly the line's character times, the reader's and the
// card's own times and the drivers' waits: the time no real-time run can
// beat. Prints the virtual time per APDU, the host CPU per APDU and the
// resident set after the first tenth of the rounds and at the end.
//
// Usage: apdu_floor RATE COUNT [APDU-HEX]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cpu.h"
#include "platform/smclib.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "vk/serial_port.h"
#include "vk/system.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int RateCode(long rate) {
  const long rates[] = {38400, 19200, 9600, 4800, 2400, 1200};
  for (int i = 0; i < 6; ++i)
    if (rates[i] == rate) return i + 1;
  return 0;
}

Bytes Ulong(ULONG v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: apdu_floor RATE COUNT [APDU-HEX]\n");
    return 2;
  }
  long rate = std::atol(argv[1]);
  int count = std::atoi(argv[2]);
  Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
  if (argc > 3) {
    apdu.clear();
    std::string hex = argv[3];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      apdu.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  if (count < 1 || !RateCode(rate) || apdu.empty()) {
    std::fprintf(stderr, "apdu_floor: bad arguments\n");
    return 2;
  }

  vk::System::Options so;
  so.echoViolations = true;
  so.history = vk::System::kRealTimeHistory;  // nothing is read back: memory stays flat over a long run
  vk::System sys(so);
  vk::SerialPort& port = sys.AddSerialPort(1);
  sim::ReaderConfig config;  // as vx7-readersim runs by default
  config.userCard = sim::MakeT1Card(1);
  config.sam = sim::MakeSam(2);
  config.seed = 1;
  sim::Reader reader(port, config);
  reader.GetTrace().SetKeep(false);

  PDRIVER_OBJECT rd = nullptr, sam = nullptr;
  PFILE_OBJECT file = nullptr;
  if (!NT_SUCCESS(sys.LoadDriver(VX7RD_PATH, VX7_READER_DRIVER_NAME, &rd)) ||
      !NT_SUCCESS(sys.AddDevice(rd, port.Device())) || !NT_SUCCESS(sys.StartDevice(port.Device()))) {
    std::fprintf(stderr, "apdu_floor: the reader did not start\n");
    return 1;
  }
  sys.LoadDriver(VX7SAM_PATH, VX7_SAM_DRIVER_NAME, &sam);
  sys.Run([&] {
    for (auto& i : sys.Interfaces())
      if (Vx7IsReaderInterface(&i.guid) && i.enabled && !file) sys.Open(i.link, &file);
  });
  if (!file) {
    std::fprintf(stderr, "apdu_floor: no reader interface\n");
    return 1;
  }
  auto control = [&](ULONG code, const Bytes& in, ULONG outLength) {
    std::shared_ptr<vk::UserRequest> r;
    sys.Run([&] { r = sys.IoControl(file, code, in.data(), ULONG(in.size()), outLength); });
    return r;
  };
  bool ok = control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64)->status == STATUS_SUCCESS &&
            control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4)->status == STATUS_SUCCESS;
  auto set = control(SCARD_CTL_CODE(0x802), {0x80, 0x00, std::uint8_t(RateCode(rate))}, 16);
  if (!ok || set->status != STATUS_SUCCESS || set->output.empty() || set->output[0] != 0) {
    std::fprintf(stderr, "apdu_floor: no T=1 card at %ld bit/s\n", rate);
    return 1;
  }
  Bytes transmit = Ulong(SCARD_PROTOCOL_T1);
  Bytes header = Ulong(8);
  transmit.insert(transmit.end(), header.begin(), header.end());
  transmit.insert(transmit.end(), apdu.begin(), apdu.end());

  vk::Nanos virtualTotal = 0;
  long rssTenth = 0;
  vx7bench::Cpu cpu = vx7bench::Cpu::OfProcess(0);
  for (int i = 0; i < count; ++i) {
    if (i == count / 10) rssTenth = vx7bench::RssKb(0);
    vk::Nanos start = sys.Now();
    auto r = control(IOCTL_SMARTCARD_TRANSMIT, transmit, 258 + 8);
    virtualTotal += sys.Now() - start;
    std::size_t n = r->output.size();
    if (r->status != STATUS_SUCCESS || n < 2 || r->output[n - 2] != 0x90 || r->output[n - 1] != 0x00) {
      std::fprintf(stderr, "apdu_floor: APDU %d failed\n", i);
      return 1;
    }
  }
  double cpuUs = double(vx7bench::Cpu::OfProcess(0).nanos - cpu.nanos) / 1e3 / count;
  std::printf("apdus %d rate %ld floor_us %.1f cpu_us %.1f rss_kb %ld %ld\n", count, rate,
              double(virtualTotal) / 1e3 / count, cpuUs, rssTenth, vx7bench::RssKb(0));
  sys.Close(file);
  sys.RemoveDevice(port.Device());
  if (sam) sys.UnloadDriver(sam);
  sys.UnloadDriver(rd);
  return 0;
}
