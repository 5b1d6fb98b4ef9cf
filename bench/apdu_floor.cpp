// The floor of an APDU: the same exchange as the real-time benchmarks make
// (the whole driver stack, the simulator's default reader with its T=1 user
// card, the vendor rate control, T=1), run in virtual time. Every exchange
// there takes exactly the line's character times, the reader's and the
// card's own times and the drivers' waits: the time no real-time run can
// beat. Prints the median virtual time per APDU (floor_us: compared with the
// real-time runs' medians) and its mean (mean_us: now and then an APDU meets
// the card tracking's status read and takes much longer), the host CPU per
// APDU and the resident set after the first tenth of the rounds and at the
// end.
//
// Usage: apdu_floor RATE COUNT [APDU-HEX]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cpu.h"
#include "platform/smclib.h"
#include "reader/interface.h"
#include "sim/reader.h"
#include "tools/rig/rig.h"

using rig::Bytes;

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
  const std::uint8_t code = rate > 0 ? rig::RateCode(ULONG(rate)) : 0;
  if (count < 1 || !code || apdu.empty()) {
    std::fprintf(stderr, "apdu_floor: bad arguments\n");
    return 2;
  }

  vk::System::Options so;
  so.echoViolations = true;
  so.history = vk::System::kRealTimeHistory;  // nothing is read back: memory stays flat over a long run
  rig::Rig rig(so);
  vk::System& sys = rig.sys();
  sim::ReaderConfig config;  // as vx7-readersim runs by default
  config.userCard = sim::MakeT1Card(1);
  config.sam = sim::MakeSam(2);
  config.seed = 1;
  rig::Reader reader;
  rig.Connect(reader, 1, config);
  reader.sim->GetTrace().SetKeep(false);

  PFILE_OBJECT file = nullptr;
  if (!NT_SUCCESS(rig.LoadReaderDriver()) || !NT_SUCCESS(rig.Add(reader)) || !NT_SUCCESS(rig.Start(reader))) {
    std::fprintf(stderr, "apdu_floor: the reader did not start\n");
    return 1;
  }
  rig.LoadSamDriver();
  sys.Run([&] { rig.OpenReader(reader, &file); });
  if (!file) {
    std::fprintf(stderr, "apdu_floor: no reader interface\n");
    return 1;
  }
  const rig::Slot card = rig.CardSlot(file);
  auto send = [&](const rig::Call& call) {
    rig::Request r;
    sys.Run([&] { r = card.Send(call); });
    return r;
  };
  bool ok = send(rig::ioctl::Power(SCARD_COLD_RESET))->status == STATUS_SUCCESS &&
            send(rig::ioctl::SetProtocol(SCARD_PROTOCOL_T1))->status == STATUS_SUCCESS;
  auto set = send(rig::ioctl::SetBaudRate(code));
  if (!ok || set->status != STATUS_SUCCESS || set->output.empty() || set->output[0] != 0) {
    std::fprintf(stderr, "apdu_floor: no T=1 card at %ld bit/s\n", rate);
    return 1;
  }
  const rig::Call transmit = rig::ioctl::Transmit(SCARD_PROTOCOL_T1, apdu, 258 + 8);

  vk::Nanos virtualTotal = 0;
  std::vector<vk::Nanos> times(static_cast<std::size_t>(count));  // filled now: the resident set does not grow with it
  long rssTenth = 0;
  vx7bench::Cpu cpu = vx7bench::Cpu::OfProcess(0);
  for (int i = 0; i < count; ++i) {
    if (i == count / 10) rssTenth = vx7bench::RssKb(0);
    vk::Nanos start = sys.Now();
    auto r = send(transmit);
    virtualTotal += sys.Now() - start;
    times[std::size_t(i)] = sys.Now() - start;
    std::size_t n = r->output.size();
    if (r->status != STATUS_SUCCESS || n < 2 || r->output[n - 2] != 0x90 || r->output[n - 1] != 0x00) {
      std::fprintf(stderr, "apdu_floor: APDU %d failed\n", i);
      return 1;
    }
  }
  double cpuUs = double(vx7bench::Cpu::OfProcess(0).nanos - cpu.nanos) / 1e3 / count;
  std::sort(times.begin(), times.end());
  std::printf("apdus %d rate %ld floor_us %.1f mean_us %.1f cpu_us %.1f rss_kb %ld %ld\n", count, rate,
              double(times[times.size() / 2]) / 1e3, double(virtualTotal) / 1e3 / count, cpuUs, rssTenth,
              vx7bench::RssKb(0));
  sys.Close(file);
  rig.RemoveReaders();
  rig.UnloadDrivers();
  return 0;
}
