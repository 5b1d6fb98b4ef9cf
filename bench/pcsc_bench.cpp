// APDUs through pcscd: connects to a reader by name (T=1), sets the reader's
// line to the given rate with the vendor control, sends a short
// APDU many times and prints the median and spread of the round trip as an
// application sees it (SCardTransmit). Run by bench/pcsc_bench.sh.
//
// With PIDs after the APDU it also prints, for each of those processes, the
// host CPU it spent per APDU over the timed rounds and its resident set
// before and after them, and how often they woke per APDU. RATE 0 leaves the
// rate alone (another reader).
//
// With --period US each APDU starts US microseconds after the one before
// (the client sleeps in between), so that a fast stack can be measured at
// the pace of a slow one: on a virtual machine a process that wakes after a
// long sleep pays much more CPU than one that wakes after a short one.
//
// Usage: pcsc_bench [--period US] READER RATE COUNT APDU-HEX [PID...]
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpu.h"

namespace {

// The reader's rate codes, as its vendor control SET_BAUD_RATE takes them.
int RateCode(long rate) {
  const long rates[] = {38400, 19200, 9600, 4800, 2400, 1200};
  for (int i = 0; i < 6; ++i)
    if (rates[i] == rate) return i + 1;
  return 0;
}

bool ParseHex(const std::string& text, std::vector<BYTE>* out) {
  if (text.empty() || text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(BYTE(v));
  }
  return true;
}

int Fail(const char* what, LONG rv) {
  std::fprintf(stderr, "pcsc_bench: %s: %s (0x%08lX)\n", what, pcsc_stringify_error(rv), (unsigned long)rv);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long periodUs = 0;
  if (argc > 2 && std::string(argv[1]) == "--period") {
    char* end = nullptr;
    periodUs = std::strtol(argv[2], &end, 10);
    if (*end || periodUs <= 0) {
      std::fprintf(stderr, "pcsc_bench: bad period %s\n", argv[2]);
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: pcsc_bench [--period US] READER RATE COUNT APDU-HEX [PID...]\n");
    return 2;
  }
  std::string reader = argv[1];
  long rate = std::atol(argv[2]);
  int count = std::atoi(argv[3]);
  std::vector<BYTE> apdu;
  if (count < 1 || !ParseHex(argv[4], &apdu) || (rate && !RateCode(rate))) {
    std::fprintf(stderr, "pcsc_bench: bad arguments\n");
    return 2;
  }

  SCARDCONTEXT context;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) return Fail("SCardEstablishContext", rv);
  SCARDHANDLE card;
  DWORD protocol = 0;
  rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return Fail("SCardConnect", rv);

  if (rate) {
    // Vendor control 0x802 (SET_BAUD_RATE): memory command 80 00 R; the
    // answer's first byte is 00 when the reader took the rate. Sent for every
    // rate, the reader's default included: an earlier run may have left the
    // reader at another one.
    BYTE in[] = {0x80, 0x00, BYTE(RateCode(rate))};
    BYTE out[16];
    DWORD got = 0;
    rv = SCardControl(card, SCARD_CTL_CODE(0x802), in, sizeof in, out, sizeof out, &got);
    if (rv != SCARD_S_SUCCESS) return Fail("SCardControl SET_BAUD_RATE", rv);
    if (got < 1 || out[0] != 0x00) {
      std::fprintf(stderr, "pcsc_bench: the reader refused %ld bit/s\n", rate);
      return 1;
    }
  }

  const SCARD_IO_REQUEST* pci = SCARD_PCI_T1;
  std::vector<double> micros;
  BYTE response[258];
  std::vector<pid_t> pids;
  for (int i = 5; i < argc; ++i) pids.push_back(pid_t(std::atol(argv[i])));
  vx7bench::Watch watch(pids);
  for (int i = -10; i < count; ++i) {  // ten rounds to warm up
    if (i == 0) watch.Start();
    DWORD length = sizeof response;
    auto start = std::chrono::steady_clock::now();
    rv = SCardTransmit(card, pci, apdu.data(), DWORD(apdu.size()), nullptr, response, &length);
    auto end = std::chrono::steady_clock::now();
    if (rv != SCARD_S_SUCCESS) return Fail("SCardTransmit", rv);
    if (length < 2 || response[length - 2] != 0x90 || response[length - 1] != 0x00) {
      std::fprintf(stderr, "pcsc_bench: the card did not answer 90 00\n");
      return 1;
    }
    if (i >= 0) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (periodUs) std::this_thread::sleep_until(start + std::chrono::microseconds(periodUs));
  }
  std::string perProcess = watch.Report(count);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);

  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::size_t(q * double(micros.size() - 1))]; };
  if (periodUs) std::printf("period_us %ld ", periodUs);
  std::printf("apdus %d rate %ld median_us %.0f p10_us %.0f p90_us %.0f%s\n", count, rate, at(0.5), at(0.1), at(0.9),
              perProcess.c_str());
  return 0;
}
