// APDUs through the IFD handler without pcscd: loads libifd-vx7.so, opens
// the reader on DEVICE as pcscd would (channel by name, power up, T=1), sets
// the reader's line to RATE with the vendor control, sends APDU COUNT times
// through IFDHTransmitToICC and prints the median round trip and the host
// CPU this process spent per APDU (every thread: the handler's kernel loop
// and the line's reader thread). Run by bench/realtime_bench.sh.
//
// With PIDs after the APDU it also prints their CPU per APDU and resident set.
//
// Usage: ifd_bench HANDLER DEVICE RATE COUNT APDU-HEX [PID...]
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu.h"

namespace {

int RateCode(long rate) {
  const long rates[] = {38400, 19200, 9600, 4800, 2400, 1200};
  for (int i = 0; i < 6; ++i)
    if (rates[i] == rate) return i + 1;
  return 0;
}

bool ParseHex(const std::string& text, std::vector<UCHAR>* out) {
  if (text.empty() || text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(UCHAR(v));
  }
  return true;
}

using CreateByName = RESPONSECODE (*)(DWORD, LPSTR);
using Close = RESPONSECODE (*)(DWORD);
using Power = RESPONSECODE (*)(DWORD, DWORD, PUCHAR, PDWORD);
using SetProtocol = RESPONSECODE (*)(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR);
using Transmit = RESPONSECODE (*)(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD, PSCARD_IO_HEADER);
using Control = RESPONSECODE (*)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD);

template <typename F>
F Find(void* module, const char* name) {
  auto f = reinterpret_cast<F>(dlsym(module, name));
  if (!f) {
    std::fprintf(stderr, "ifd_bench: the handler has no %s\n", name);
    std::exit(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: ifd_bench HANDLER DEVICE RATE COUNT APDU-HEX [PID...]\n");
    return 2;
  }
  std::string device = argv[2];
  long rate = std::atol(argv[3]);
  int count = std::atoi(argv[4]);
  std::vector<UCHAR> apdu;
  if (count < 1 || !ParseHex(argv[5], &apdu) || !RateCode(rate)) {
    std::fprintf(stderr, "ifd_bench: bad arguments\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "ifd_bench: %s\n", dlerror());
    return 1;
  }
  auto create = Find<CreateByName>(module, "IFDHCreateChannelByName");
  auto close = Find<Close>(module, "IFDHCloseChannel");
  auto power = Find<Power>(module, "IFDHPowerICC");
  auto setProtocol = Find<SetProtocol>(module, "IFDHSetProtocolParameters");
  auto transmit = Find<Transmit>(module, "IFDHTransmitToICC");
  auto control = Find<Control>(module, "IFDHControl");

  const DWORD lun = 0;
  if (create(lun, device.data()) != IFD_SUCCESS) {
    std::fprintf(stderr, "ifd_bench: no reader on %s\n", device.c_str());
    return 1;
  }
  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  if (power(lun, IFD_POWER_UP, atr, &atrLength) != IFD_SUCCESS) {
    std::fprintf(stderr, "ifd_bench: no card in the reader\n");
    return 1;
  }
  if (setProtocol(lun, SCARD_PROTOCOL_T1, 0, 0, 0, 0) != IFD_SUCCESS) {
    std::fprintf(stderr, "ifd_bench: the card does not take T=1\n");
    return 1;
  }
  UCHAR in[] = {0x80, 0x00, UCHAR(RateCode(rate))}, out[16];
  DWORD got = 0;
  if (control(lun, SCARD_CTL_CODE(0x802), in, sizeof in, out, sizeof out, &got) != IFD_SUCCESS || got < 1 ||
      out[0] != 0x00) {
    std::fprintf(stderr, "ifd_bench: the reader refused %ld bit/s\n", rate);
    return 1;
  }

  std::vector<double> micros;
  UCHAR response[258];
  SCARD_IO_HEADER pci{1, 0};
  std::vector<pid_t> pids;
  for (int i = 6; i < argc; ++i) pids.push_back(pid_t(std::atol(argv[i])));
  vx7bench::Watch watch(pids);
  vx7bench::Cpu cpu;
  long rss = 0;
  for (int i = -10; i < count; ++i) {  // ten rounds to warm up
    if (i == 0) {
      cpu = vx7bench::Cpu::OfProcess(0);
      rss = vx7bench::RssKb(0);
      watch.Start();
    }
    DWORD length = sizeof response;
    auto start = std::chrono::steady_clock::now();
    RESPONSECODE rc = transmit(lun, pci, apdu.data(), DWORD(apdu.size()), response, &length, nullptr);
    auto end = std::chrono::steady_clock::now();
    if (rc != IFD_SUCCESS || length < 2 || response[length - 2] != 0x90 || response[length - 1] != 0x00) {
      std::fprintf(stderr, "ifd_bench: the card did not answer 90 00\n");
      return 1;
    }
    if (i >= 0) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  vx7bench::Cpu cpuEnd = vx7bench::Cpu::OfProcess(0);
  double cpuUs = double(cpuEnd.nanos - cpu.nanos) / 1e3 / count;
  double wakes = double(cpuEnd.sleeps - cpu.sleeps) / count;
  std::string others = watch.Report(count);
  long rssEnd = vx7bench::RssKb(0);
  atrLength = sizeof atr;
  power(lun, IFD_POWER_DOWN, atr, &atrLength);
  close(lun);
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::size_t(q * double(micros.size() - 1))]; };
  std::printf("apdus %d rate %ld median_us %.0f p10_us %.0f p90_us %.0f cpu_us %.1f rss_kb %ld %ld wakes %.2f%s\n",
              count, rate, at(0.5), at(0.1), at(0.9), cpuUs, rss, rssEnd, wakes, others.c_str());
  return 0;
}
