// The zero-work skeleton of the IFD handler: a pcsc-lite handler with the
// handler's wake structure and none of its work, the yardstick that
// bench/realtime_bench.sh puts our stack beside. Per APDU it does what our
// stack must do between pcscd and the far end, and nothing else:
//
//   pcscd's thread takes the loop over while the loop's own thread sleeps in
//   its outer epoll set (the inner set taken out of the outer one: one
//   call), sends the command to the far end in one segment, sleeps on the
//   inner set until the reply is readable, reads it, sleeps until the APDU's
//   nominal end (the pace: our stack hands no reply back before the wall
//   clock reaches the reply's last character), puts the inner set back (one
//   call) and answers a fixed response.
//
// Presence polls are handed to the loop's thread (an eventfd it waits on)
// and answered from it, as ours are. Two slots, as ours has, so that pcscd
// polls as often. The far end is bench/skeleton_far (an answer per command,
// at once). The pace follows the rate the client sets with the reader's
// vendor control (80 00 R, R: 1 38400 ... 3 9600 bit/s), each rate's time
// per APDU given on the DEVICENAME: "HOST:PORT/US9600/US19200/US38400"
// (pcscd's configuration takes no commas nor dots there).
// The header declares the entry points without a linkage of its own.
extern "C" {
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The sizes of one short APDU's segments on our network serial port (GET
// CHALLENGE with its timed runs, and the reply): the same bytes cross the
// loopback.
constexpr std::size_t kCommandBytes = 41;
constexpr std::size_t kReplyBytes = 41;
constexpr int kRates[] = {38400, 19200, 9600};  // the vendor control's codes 1, 2, 3

struct Skeleton {
  int socket = -1, outer = -1, inner = -1, wake = -1;
  std::mutex loop;  // held by whichever thread runs the loop
  std::thread thread;
  std::atomic<bool> stop{false};
  std::map<int, long> paceUs;  // by rate
  std::atomic<long> pace{0};
  // A presence poll handed to the loop's thread.
  std::mutex pollMutex;
  std::condition_variable pollDone;
  std::uint64_t asked = 0, answered = 0;
};

Skeleton* g_skeleton = nullptr;

timespec Span(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// Serves what was handed to the loop (the presence polls: the eventfd) among
// `n` events of the inner set; true when the far end's socket is readable.
bool Serve(Skeleton* s, const epoll_event* e, int n) {
  bool readable = false;
  for (int i = 0; i < n; ++i) {
    if (e[i].data.fd == s->socket) {
      readable = true;
      continue;
    }
    std::uint64_t v;
    if (read(s->wake, &v, sizeof v) != sizeof v) continue;
    std::lock_guard<std::mutex> lock(s->pollMutex);
    s->answered = s->asked;
    s->pollDone.notify_all();
  }
  return readable;
}

// The loop's own thread: it sleeps in the outer set and serves what is
// handed to it.
void Loop(Skeleton* s) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  epoll_event e[8];
  while (!s->stop) {
    if (epoll_wait(s->outer, e, 8, -1) <= 0) continue;
    std::unique_lock<std::mutex> hold(s->loop, std::try_to_lock);
    if (!hold) continue;  // a caller runs the loop: the set is its own
    Serve(s, e, epoll_wait(s->inner, e, 8, 0));
  }
}

bool Connect(Skeleton* s, const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(std::stoi(hostPort.substr(colon + 1))));
  if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  s->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->socket < 0 || connect(s->socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  setsockopt(s->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

Skeleton* Open(const std::string& name) {
  auto* s = new Skeleton;
  auto at = name.find('/');
  if (!Connect(s, name.substr(0, at))) {
    std::fprintf(stderr, "skeleton: cannot reach %s\n", name.c_str());
    return nullptr;
  }
  const int order[] = {9600, 19200, 38400};
  for (int i = 0; i < 3 && at != std::string::npos; ++i) {
    std::size_t end = name.find('/', at + 1);
    s->paceUs[order[i]] = std::atol(name.substr(at + 1, end - at - 1).c_str());
    at = end;
  }
  s->outer = epoll_create1(EPOLL_CLOEXEC);
  s->inner = epoll_create1(EPOLL_CLOEXEC);
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = s->socket;
  epoll_ctl(s->inner, EPOLL_CTL_ADD, s->socket, &e);
  e.data.fd = s->wake;
  epoll_ctl(s->inner, EPOLL_CTL_ADD, s->wake, &e);
  e.data.fd = s->inner;
  epoll_ctl(s->outer, EPOLL_CTL_ADD, s->inner, &e);
  s->thread = std::thread(Loop, s);
  return s;
}

// One exchange with the far end on the caller's thread, which holds the
// loop: the command out, the reply in, then the wait for the pace.
bool Exchange(Skeleton* s) {
  static thread_local bool slack = (prctl(PR_SET_TIMERSLACK, 1UL), true);
  (void)slack;
  const auto due = Clock::now() + std::chrono::microseconds(s->pace.load());
  std::lock_guard<std::mutex> hold(s->loop);
  epoll_ctl(s->outer, EPOLL_CTL_DEL, s->inner, nullptr);
  static const char command[kCommandBytes] = {};
  bool ok = send(s->socket, command, sizeof command, MSG_NOSIGNAL) == ssize_t(sizeof command);
  std::size_t got = 0;
  epoll_event e[8];
  while (ok && got < kReplyBytes) {
    timespec limit{5, 0};
    int n = epoll_pwait2(s->inner, e, 8, &limit, nullptr);
    if (n <= 0) {
      ok = false;
      break;
    }
    if (!Serve(s, e, n)) continue;
    char reply[256];
    ssize_t r = recv(s->socket, reply, sizeof reply, MSG_DONTWAIT);
    if (r > 0) got += std::size_t(r);
    else if (r == 0) ok = false;
  }
  while (ok && Clock::now() < due) {
    timespec left = Span(due - Clock::now());
    Serve(s, e, epoll_pwait2(s->inner, e, 8, &left, nullptr));
  }
  epoll_event back{};
  back.events = EPOLLIN;
  back.data.fd = s->inner;
  epoll_ctl(s->outer, EPOLL_CTL_ADD, s->inner, &back);
  return ok;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  if (!g_skeleton) g_skeleton = Open(DeviceName ? DeviceName : "");
  return g_skeleton ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD) { return IFD_COMMUNICATION_ERROR; }

RESPONSECODE IFDHCloseChannel(DWORD) { return IFD_SUCCESS; }

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  static const UCHAR atr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};  // T=0 and T=1
  switch (Tag) {
    case TAG_IFD_ATR:
      if (*Length < sizeof atr) return IFD_ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(Value, atr, sizeof atr);
      *Length = sizeof atr;
      return IFD_SUCCESS;
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SLOT_THREAD_SAFE:
    case TAG_IFD_THREAD_SAFE:
      *Length = 1;
      Value[0] = Tag == TAG_IFD_SLOTS_NUMBER ? 2 : 1;
      return IFD_SUCCESS;
    default: return IFD_ERROR_TAG;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_ERROR_TAG; }

RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) { return IFD_SUCCESS; }

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  if (Action == IFD_POWER_DOWN) return IFD_SUCCESS;
  DWORD length = 5;
  return IFDHGetCapabilities(Lun, TAG_IFD_ATR, AtrLength ? AtrLength : &length, Atr);
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  if (!g_skeleton || !RxLength || *RxLength < 10) return IFD_COMMUNICATION_ERROR;
  if (!Exchange(g_skeleton)) return IFD_COMMUNICATION_ERROR;
  std::memset(RxBuffer, 0x5A, 8);
  RxBuffer[8] = 0x90;
  RxBuffer[9] = 0x00;
  *RxLength = 10;
  if (RecvPci) *RecvPci = SendPci;
  return IFD_SUCCESS;
}

// The reader's rate control (80 00 R) sets the pace of that rate.
RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                         LPDWORD pdwBytesReturned) {
  if (!g_skeleton || TxLength < 3 || TxBuffer[2] < 1 || TxBuffer[2] > 3 || RxLength < 1) return IFD_COMMUNICATION_ERROR;
  int rate = kRates[TxBuffer[2] - 1];
  auto found = g_skeleton->paceUs.find(rate);
  g_skeleton->pace = found == g_skeleton->paceUs.end() ? 0 : found->second;
  RxBuffer[0] = 0x00;
  if (pdwBytesReturned) *pdwBytesReturned = 1;
  return IFD_SUCCESS;
}

// Handed to the loop's thread and waited for at most 50 ms, as ours.
RESPONSECODE IFDHICCPresence(DWORD) {
  Skeleton* s = g_skeleton;
  if (!s) return IFD_COMMUNICATION_ERROR;
  std::unique_lock<std::mutex> lock(s->pollMutex);
  std::uint64_t ticket = ++s->asked;
  std::uint64_t one = 1;
  if (write(s->wake, &one, sizeof one) != sizeof one) return IFD_ICC_PRESENT;
  s->pollDone.wait_for(lock, std::chrono::milliseconds(50), [&] { return s->answered >= ticket; });
  return IFD_ICC_PRESENT;
}

}  // extern "C"
