// The pcsc-lite IFD handler (API 3.0) of the VX710RD reader: pcscd's entry
// points mapped to the device controls of the driver stack (stack.h).
//
// Up to four readers per pcscd, one reader.conf entry each (distinct
// DEVICENAMEs): the emulated kernel allows one system per process, in which
// they are the reader driver's four units, each on a serial port of its own.
// pcscd numbers the readers of a handler in the upper half of the Lun (the
// handler answers 4 to TAG_IFD_SIMULTANEOUS_ACCESS). Slot 0 (Lun & 0xFFFF) is the user card
// slot, slot 1 the SAM. pcscd polls IFDHICCPresence (the handler answers
// IFD_ERROR_TAG to TAG_IFD_POLLING_THREAD_WITH_TIMEOUT), which answers the
// card state the driver tracks without waiting for the line.
// The header declares the entry points without a linkage of its own: they
// must have C linkage for pcscd to find them by name.
extern "C" {
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ifd/log.h"
#include "ifd/options.h"
#include "ifd/stack.h"

namespace {

using vx7ifd::Bytes;
using vx7ifd::Op;
using vx7ifd::Reply;
using vx7ifd::Stack;

// Bounds of the waits, well above the driver's own time-outs: a request that
// outlives them is cancelled (see Stack::Control).
constexpr int kPowerTimeoutMs = 20000;
constexpr int kProtocolTimeoutMs = 20000;
constexpr int kTransmitTimeoutMs = 60000;  // T=1 waiting time extensions included
constexpr int kStateTimeoutMs = 5000;
constexpr int kVendorTimeoutMs = 30000;

constexpr int kSlots = 2;
// How long a presence poll waits for the driver's tracked state before it
// answers the last one known (the state request goes on in the background).
constexpr int kPresenceWaitMs = 50;
// pcscd's first poll of a slot, part of its start (which holds every
// client), waits longer for the slot's first state.
constexpr int kFirstPresenceWaitMs = 1000;
constexpr long kPresenceSlowMs = 100;  // a slower poll is logged
// The longest command APDU passed to the reader, as SCARD_ATTR_MAXINPUT
// reports it: 16 kB reach the card in under 40 s at 9600 bit/s even when the
// line doubles every byte, well within the transmit bound. A longer one (the
// longest extended APDU, 65,544 bytes, would hold the line for minutes) is
// refused at once.
constexpr DWORD kMaxApdu = 16384;

constexpr int kReaders = 4;  // the reader driver's units

// How long pcscd's start waits for a reader. pcscd starts its readers one
// after another on its main thread, and answers no client until the last
// has: a reader whose far end is slow, silent or hostile must not hold them
// all. A reader that starts normally answers within this (about 3 s); one
// that has not goes on starting in the background (its slots show no card
// until then), or is gone and tried again when its line answers.
constexpr int kStartHoldMs = 3500;

struct Slot {
  bool open = false;
  bool polled = false;  // pcscd's first presence poll (its start's) was answered
  Bytes atr;
};

// One reader.conf entry: pcscd numbers the readers of one handler and gives
// the number in the upper half of the Lun.
struct Reader {
  std::string device;
  bool readerControls = false;  // controls:all, the controls that change the reader for everybody
  bool starting = false;
  std::shared_ptr<Stack> stack;
  Slot slots[kSlots];
};

// Never destroyed, nor the readers' stacks: pcscd ends with exit() while its
// own threads may still be inside a call of the handler (a presence poll), so
// a reader torn down by the handler's static destructors would be used after
// it went (and the teardown would hold those threads for seconds). pcscd
// closes no reader at its TERM either: the system ends with the process.
std::mutex& g_mutex = *new std::mutex;  // guards everything below
Reader* const g_readers = new Reader[kReaders];

vx7log::Log& Log() { return vx7ifd::HandlerLog(); }

int SlotOf(DWORD lun) { return int(lun & 0xFFFF); }
int ReaderOf(DWORD lun) { return int((lun >> 16) & 0xFFFF); }

// The slot record of `lun`, or null (g_mutex held).
Slot* SlotFor(DWORD lun) {
  int reader = ReaderOf(lun), slot = SlotOf(lun);
  if (reader >= kReaders || slot >= kSlots) return nullptr;
  return &g_readers[reader].slots[slot];
}

// The stack serving `lun`'s slot when that slot is open.
std::shared_ptr<Stack> StackFor(DWORD lun) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* slot = SlotFor(lun);
  if (!slot || !slot->open) return nullptr;
  return g_readers[ReaderOf(lun)].stack;
}

Bytes Ulong(std::uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

RESPONSECODE OneByte(PDWORD length, PUCHAR value, UCHAR byte) {
  if (*length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
  *length = 1;
  value[0] = byte;
  return IFD_SUCCESS;
}

RESPONSECODE Failure(const Reply& r, RESPONSECODE otherwise) {
  if (r.kind == Reply::Kind::Gone) return IFD_NO_SUCH_DEVICE;
  if (r.kind == Reply::Kind::TimedOut) return IFD_RESPONSE_TIMEOUT;
  return otherwise;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  int slot = SlotOf(Lun), index = ReaderOf(Lun);
  vx7ifd::EntryOptions options = vx7ifd::ParseDeviceName(DeviceName ? DeviceName : "");
  const std::string& device = options.device;
  if (slot >= kSlots || device.empty()) return IFD_COMMUNICATION_ERROR;
  if (!options.error.empty())
    Log().Error("%s: options not understood, ignored: %s (@log:LEVELS, @controls:all or @controls:card)",
                device.c_str(), options.error.c_str());
  vx7ifd::AddEntryLevels(options.levels);
  if (index >= kReaders) {
    Log().Error("%s: this handler serves %d readers", device.c_str(), kReaders);
    return IFD_COMMUNICATION_ERROR;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Reader& r = g_readers[index];
    if (r.stack || r.starting) {
      if (device != r.device || r.starting) {
        Log().Error("%s: reader %d already serves %s", device.c_str(), index, r.device.c_str());
        return IFD_COMMUNICATION_ERROR;
      }
      r.slots[slot] = Slot{true, false, {}};
      return IFD_SUCCESS;
    }
    for (int other = 0; other < kReaders; ++other) {
      if (other != index && (g_readers[other].stack || g_readers[other].starting) &&
          g_readers[other].device == device) {
        Log().Error("%s: already served as reader %d", device.c_str(), other);
        return IFD_COMMUNICATION_ERROR;
      }
    }
    r = Reader{};
    r.device = device;
    r.readerControls = options.readerControls;
    r.starting = true;
  }
  // The start takes seconds: the other readers go on meanwhile.
  std::string error;
  std::unique_ptr<Stack> stack = Stack::Start(index, device, kStartHoldMs, &error);
  std::lock_guard<std::mutex> lock(g_mutex);
  Reader& r = g_readers[index];
  r.starting = false;
  if (!stack) {
    Log().Error("%s", error.c_str());
    r = Reader{};
    return IFD_COMMUNICATION_ERROR;
  }
  r.stack = std::move(stack);
  r.slots[slot].open = true;
  if (r.stack->Starting())
    Log().Info("reader %d on %s: still starting after %d ms, going on in the background (slot %d)", index,
               device.c_str(), kStartHoldMs, slot);
  else Log().Info("reader %d on %s started (slot %d)", index, device.c_str(), slot);
  return IFD_SUCCESS;
}

// Without a DEVICENAME line pcscd would name the port by a channel number;
// this reader is configured by its device path only.
RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  Log().Error("channel %lu: give the serial device as DEVICENAME in the reader.conf entry", (unsigned long)Channel);
  return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  int index = ReaderOf(Lun);
  std::shared_ptr<Stack> last;
  std::string device;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Slot* slot = SlotFor(Lun);
    if (!slot || !slot->open) return IFD_SUCCESS;
    *slot = Slot{};
    Reader& r = g_readers[index];
    bool anyOpen = false;
    for (auto& s : r.slots) anyOpen = anyOpen || s.open;
    if (!anyOpen) {
      last = std::move(r.stack);
      device = r.device;
      r = Reader{};
    }
  }
  if (last) {
    // Power the cards down before the reader goes: a clean end for the line.
    last->Control(0, Op::Power, Ulong(vx7ifd::kPowerDown), 0, kPowerTimeoutMs);
    last.reset();  // removes the reader; the last one ends the system
    Log().Info("reader %d on %s stopped", index, device.c_str());
  }
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  int slot = SlotOf(Lun);
  if (!Length || !Value) return IFD_COMMUNICATION_ERROR;
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      std::lock_guard<std::mutex> lock(g_mutex);
      Slot* record = SlotFor(Lun);
      if (!record) return IFD_COMMUNICATION_ERROR;
      const Bytes& atr = record->atr;
      if (*Length < atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
      std::copy(atr.begin(), atr.end(), Value);
      *Length = DWORD(atr.size());
      return IFD_SUCCESS;
    }
    case TAG_IFD_SLOTS_NUMBER: return OneByte(Length, Value, kSlots);
    // Calls for both slots, and for several readers, may come at once: each
    // is a request of its own to the driver stack, which takes the two slots
    // of a reader in turn on its one serial line.
    case TAG_IFD_SLOT_THREAD_SAFE: return OneByte(Length, Value, 1);
    case TAG_IFD_THREAD_SAFE: return OneByte(Length, Value, 1);
    case TAG_IFD_SIMULTANEOUS_ACCESS:  // the reader driver's four units, in the one system of the process
      return OneByte(Length, Value, kReaders);
    case SCARD_ATTR_MAXINPUT: {
      if (*Length < 4) return IFD_ERROR_INSUFFICIENT_BUFFER;
      Bytes v = Ulong(kMaxApdu);
      std::copy(v.begin(), v.end(), Value);
      *Length = 4;
      return IFD_SUCCESS;
    }
    default: break;
  }
  // SCARD_ATTR_* tags: the driver's GET_ATTRIBUTE (same tag values).
  if ((Tag >> 16) != 0) {
    auto stack = StackFor(Lun);
    if (!stack) return IFD_COMMUNICATION_ERROR;
    Reply r =
        stack->Control(slot, Op::GetAttribute, Ulong(std::uint32_t(Tag)), std::uint32_t(*Length), kStateTimeoutMs);
    if (r.kind != Reply::Kind::Ok) return r.kind == Reply::Kind::Gone ? IFD_NO_SUCH_DEVICE : IFD_ERROR_TAG;
    if (r.output.size() > *Length) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::copy(r.output.begin(), r.output.end(), Value);
    *Length = DWORD(r.output.size());
    return IFD_SUCCESS;
  }
  // TAG_IFD_POLLING_THREAD_WITH_TIMEOUT among them: pcscd then polls IFDHICCPresence.
  return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) { return IFD_ERROR_TAG; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3) {
  int slot = SlotOf(Lun);
  auto stack = StackFor(Lun);
  if (!stack) return IFD_COMMUNICATION_ERROR;
  // Protocol is a mask (SCARD_PROTOCOL_T0 = 1, T1 = 2), as the driver takes it.
  Reply r = stack->Control(slot, Op::SetProtocol, Ulong(std::uint32_t(Protocol)), 4, kProtocolTimeoutMs);
  if (r.kind == Reply::Kind::Ok) return IFD_SUCCESS;
  Log().Error("slot %d: SET_PROTOCOL 0x%lX: status 0x%08X", slot, (unsigned long)Protocol, unsigned(r.status));
  if (r.kind == Reply::Kind::Refused) return IFD_PROTOCOL_NOT_SUPPORTED;
  return Failure(r, IFD_ERROR_PTS_FAILURE);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  int slot = SlotOf(Lun);
  auto stack = StackFor(Lun);
  if (!stack) return IFD_COMMUNICATION_ERROR;
  std::uint32_t action;
  switch (Action) {
    case IFD_POWER_UP: action = vx7ifd::kColdReset; break;
    case IFD_RESET: action = vx7ifd::kWarmReset; break;
    case IFD_POWER_DOWN: action = vx7ifd::kPowerDown; break;
    default: return IFD_NOT_SUPPORTED;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Slot* record = SlotFor(Lun)) record->atr.clear();
  }
  Reply r =
      stack->Control(slot, Op::Power, Ulong(action), action == vx7ifd::kPowerDown ? 0 : MAX_ATR_SIZE, kPowerTimeoutMs);
  if (AtrLength) *AtrLength = 0;
  if (r.kind != Reply::Kind::Ok) {
    Log().Error("slot %d: POWER %u: status 0x%08X", slot, action, unsigned(r.status));
    if (action == vx7ifd::kPowerDown && r.kind == Reply::Kind::Failed) return IFD_SUCCESS;  // e.g. no card
    return Failure(r, IFD_ERROR_POWER_ACTION);
  }
  if (action == vx7ifd::kPowerDown) return IFD_SUCCESS;
  if (r.output.empty() || r.output.size() > MAX_ATR_SIZE) return IFD_ERROR_POWER_ACTION;
  if (Atr && AtrLength) {
    std::copy(r.output.begin(), r.output.end(), Atr);
    *AtrLength = DWORD(r.output.size());
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Slot* record = SlotFor(Lun)) record->atr = r.output;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  int slot = SlotOf(Lun);
  DWORD room = RxLength ? *RxLength : 0;
  if (RxLength) *RxLength = 0;
  auto stack = StackFor(Lun);
  if (!stack || !RxLength || !RxBuffer || (!TxBuffer && TxLength)) return IFD_COMMUNICATION_ERROR;
  if (SendPci.Protocol > 1) return IFD_PROTOCOL_NOT_SUPPORTED;
  if (TxLength > kMaxApdu) {
    Log().Error("slot %d: TRANSMIT: a command of %lu bytes is longer than the reader takes (%lu): refused", slot,
                (unsigned long)TxLength, (unsigned long)kMaxApdu);
    return IFD_COMMUNICATION_ERROR;
  }
  const std::uint32_t header[2] = {1u << SendPci.Protocol, 8};  // the number pcscd gives, as the driver's mask
  // Input: SCARD_IO_REQUEST{protocol, 8} and the APDU; output: the same header and the response.
  Bytes in(sizeof header + TxLength);
  std::memcpy(in.data(), header, sizeof header);
  if (TxLength) std::memcpy(in.data() + sizeof header, TxBuffer, TxLength);
  std::uint32_t outputLength = 8 + std::uint32_t(std::min<DWORD>(room, 65538));
  Reply r = stack->Control(slot, Op::Transmit, std::move(in), outputLength, kTransmitTimeoutMs);
  if (r.kind != Reply::Kind::Ok || r.output.size() < 8) {
    Log().Error("slot %d: TRANSMIT: status 0x%08X", slot, unsigned(r.status));
    return Failure(r, IFD_COMMUNICATION_ERROR);
  }
  size_t n = r.output.size() - 8;
  if (n > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::copy(r.output.begin() + 8, r.output.end(), RxBuffer);
  *RxLength = DWORD(n);
  if (RecvPci) {
    RecvPci->Protocol = SendPci.Protocol;
    RecvPci->Length = 8;
  }
  return IFD_SUCCESS;
}

// The reader's vendor controls, as the driver defines them; pcsc-lite's form
// of a control code (SCARD_CTL_CODE(n) = 0x42000000 + n) is accepted too.
RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  int slot = SlotOf(Lun);
  if (pdwBytesReturned) *pdwBytesReturned = 0;
  auto stack = StackFor(Lun);
  if (!stack) return IFD_COMMUNICATION_ERROR;
  std::uint32_t code = Stack::DriverControlCode(std::uint32_t(dwControlCode));
  if (!Stack::IsVendorControl(code)) return IFD_ERROR_NOT_SUPPORTED;
  Bytes in(TxBuffer, TxBuffer + (TxBuffer ? TxLength : 0));
  if (Stack::ChangesReaderForAll(code, in)) {
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      allowed = g_readers[ReaderOf(Lun)].readerControls;
    }
    // Any client may send a control: one that changes the reader under the
    // others (its line rate) is the operator's to allow.
    if (!allowed) {
      Log().Error(
          "reader %d slot %d: control 0x%08X changes the reader for every client: refused (allowed by "
          "@controls:all on its DEVICENAME)",
          ReaderOf(Lun), slot, unsigned(code));
      return IFD_ERROR_NOT_SUPPORTED;
    }
  }
  Reply r =
      stack->Control(slot, Op::Vendor, std::move(in), std::uint32_t(RxBuffer ? RxLength : 0), kVendorTimeoutMs, code);
  if (r.kind != Reply::Kind::Ok) return Failure(r, IFD_COMMUNICATION_ERROR);
  if (r.output.size() > RxLength) return IFD_ERROR_INSUFFICIENT_BUFFER;
  if (!r.output.empty()) std::copy(r.output.begin(), r.output.end(), RxBuffer);
  if (pdwBytesReturned) *pdwBytesReturned = DWORD(r.output.size());
  return IFD_SUCCESS;
}

namespace {
const char* PresenceText(RESPONSECODE r) {
  switch (r) {
    case IFD_ICC_PRESENT: return "card present";
    case IFD_ICC_NOT_PRESENT: return "no card";
    case IFD_NO_SUCH_DEVICE: return "reader gone";
    default: return "not known";
  }
}

// The answer to a presence poll, which pcscd makes every 400 ms a slot.
// The first is part of pcscd's start (it drops a reader whose first poll
// fails): while the slot's state is not known yet it answers no card.
RESPONSECODE Presence(DWORD Lun, bool first) {
  int slot = SlotOf(Lun);
  auto stack = StackFor(Lun);
  if (!stack) return IFD_COMMUNICATION_ERROR;
  if (stack->Starting()) return IFD_ICC_NOT_PRESENT;  // no card seen yet
  if (stack->Gone()) return IFD_NO_SUCH_DEVICE;
  std::uint32_t state = stack->TrackedState(slot, first ? kFirstPresenceWaitMs : kPresenceWaitMs);
  if (stack->Gone()) return IFD_NO_SUCH_DEVICE;
  if (state == 0) return first ? IFD_ICC_NOT_PRESENT : IFD_COMMUNICATION_ERROR;  // not known yet
  if (state >= vx7ifd::kStatePresent) return IFD_ICC_PRESENT;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Slot* record = SlotFor(Lun)) record->atr.clear();
  return IFD_ICC_NOT_PRESENT;
}
}  // namespace

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  auto start = std::chrono::steady_clock::now();
  bool first;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Slot* record = SlotFor(Lun);
    first = record && !record->polled;
    if (record) record->polled = true;
  }
  RESPONSECODE r = Presence(Lun, first);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A poll should never wait for the line; one that did is worth knowing.
  // The first waits for the slot's first state (at most 1 s), as part of
  // the reader's start.
  if (ms > kPresenceSlowMs && !first)
    Log().Error("reader %d slot %d: presence took %ld ms", ReaderOf(Lun), SlotOf(Lun), static_cast<long>(ms));
  Log().Dump("reader %d slot %d: presence: %s in %ld ms", ReaderOf(Lun), SlotOf(Lun), PresenceText(r),
             static_cast<long>(ms));
  return r;
}

}  // extern "C"
