// Requests the sessions do not send: the reader's line rate
// (IOCTL_SMARTCARD_SET_BAUD_RATE), SET_ATTRIBUTE and a TRANSMIT in the raw
// protocol, drawn among the requests out of turn; a handle closed while a
// presence request of it is pending; and which reader an index of
// \Device\VX7SAM reaches.
#include <random>

#include "tools/explore/run.h"

namespace vx7::explore {

bool Run::RateMayChange() const {
  for (unsigned f = 0; f < kFamilies; ++f)
    if (On(Family(f)) && (ReaderFault(f) || f == kPortFail || f == kPortDelay || f == kGarble || f == kLoseHead ||
                          f == kSurprise || f == kRemove || f == kPlug || f == kResources))
      return false;
  return true;
}

void Run::Extra(std::mt19937_64& rng, const rig::Slot& slot, Where where, const std::string& who, rig::Request* r) {
  namespace ioctl = rig::ioctl;
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // None of these is followed by the model: the rate changes the line under
  // both slots, and the others are refused or change nothing it follows.
  const Where unmodelled{};
  switch (pick(3)) {
    case 0: {
      // A garbled line has its rate changed under the reader already.
      if (On(kGarble)) {
        *r = Issue(slot, unmodelled, who + "GET_STATE", ioctl::GetState(4), -1, nullptr);
        break;
      }
      // Mostly a rate the reader offers (38400, 19200, 9600), now and then
      // a code with no rate, which the driver refuses before the reader.
      static const std::uint8_t codes[] = {1, 2, 3, 1, 2, 3, 0, 7};
      std::uint8_t code = codes[pick(8)];
      // The reader keeps a rate it was given until it is powered off, and
      // a device made anew starts at 19200 bit/s: a reader whose device may
      // be removed and added again, or whose line may lose the reply that
      // tells the driver to switch, is kept at 19200 (the switch, the DTR
      // pulse and the port's change all the same).
      if ((code == 1 || code == 3) && !RateMayChange()) code = 2;
      ReaderState* reader = where.reader >= 0 ? &readers_[size_t(where.reader)] : nullptr;
      // The reader and the port change their rate: the slots are unknown
      // until a reset answers again, and the environment's own rate
      // changes (garble) start from the new one.
      if (reader) Touched(*reader);
      *r = Issue(slot, unmodelled, who + "SET_BAUD_RATE " + std::to_string(code),
                 ioctl::SetBaudRate(code, pick(4) ? 16 : 0), -1, nullptr);
      if (reader) Touched(*reader);
      break;
    }
    case 1: {
      // Attributes an application may try to set: the library keeps them
      // read-only, or knows none of them.
      static const ULONG tags[] = {SCARD_ATTR_DEVICE_UNIT, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_ATTR_VENDOR_NAME,
                                   0x7FFF0001};
      ULONG tag = tags[pick(4)];
      Bytes input(8, 0);
      for (int k = 0; k < 4; ++k) input[size_t(k)] = std::uint8_t(tag >> (8 * k));
      input[4] = std::uint8_t(pick(3));
      input.resize(size_t(4 + pick(5)));
      *r = Issue(slot, unmodelled, who + "SET_ATTRIBUTE " + std::to_string(tag),
                 ioctl::Raw(IOCTL_SMARTCARD_SET_ATTRIBUTE, input, 0), -1, nullptr);
      break;
    }
    case 2: {
      // A request the reader does not serve, or no room for its answer:
      // drawn apart, so that the draws above stay as they were.
      std::mt19937_64 side(sc_.seed * 0x94D049BB133111EBull ^ out_.requests);
      switch (side() % 3) {
        case 0: {
          // The raw protocol: the reader offers T=0, T=1 and memory cards only.
          Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
          *r = Issue(slot, unmodelled, who + "TRANSMIT (raw protocol)", ioctl::Transmit(SCARD_PROTOCOL_RAW, apdu, 64),
                     -1, nullptr);
          break;
        }
        case 1:
          // A vendor control of the reader's range that it does not have.
          *r = Issue(slot, unmodelled, who + "vendor control 0x0031200C", ioctl::Raw(0x0031200C, {}, 16), -1, nullptr);
          break;
        default:
          // A memory-card read of 32 bytes with room for 4.
          *r = Issue(slot, unmodelled, who + "MEM_TRANSMIT (no room)", ioctl::MemTransmit({0x01, 0x00, 0x00, 0x20}, 4),
                     -1, nullptr);
          break;
      }
      break;
    }
  }
}

// The card client closes its handle while a presence request of it is
// parked: the cleanup that comes with the closing of the last handle must
// end it (the request still holds the file object, which is closed once it
// has ended).
void Run::ClosePending(std::mt19937_64& rng, int i, PFILE_OBJECT* file) {
  ReaderState& r = readers_[size_t(i)];
  rig::Slot slot = rig_->CardSlot(*file);
  bool present = r.sim->CardIn(0) != nullptr;
  std::string what = "card client " + std::to_string(i) + ": " + (present ? "IS_ABSENT" : "IS_PRESENT") +
                     " pending when its handle is closed";
  out_.requests++;
  std::uint64_t epoch = r.epoch;
  // The gate is open unless the environment acted on the reader lately
  // (a granted query-stop closes it without stopping the reader).
  bool normal = r.Normal() && sys_->Now() >= r.settledAt;
  auto request = slot.Start(present ? rig::ioctl::IsAbsent() : rig::ioctl::IsPresent());
  Delay(Nanos(1 + rng() % 300) * kMillisecond);
  Nanos cleanedAt = sys_->Now();
  // A request still inside the driver's dispatch (its thread kept off its
  // processor) may be parked after the cleanup has looked: nothing but a
  // cancel ends it then, as on a real system.
  bool parked = request->dispatched;
  sys_->Cleanup(*file);
  LARGE_INTEGER due;
  due.QuadPart = -(kSecond / 100);
  if (!request->done) KeWaitForSingleObject(&request->event, Executive, KernelMode, FALSE, &due);
  // A request waiting at a closed gate (the environment stopped the reader,
  // put it to sleep or removed it meanwhile) ends when the gate opens.
  bool bounded = normal && parked && r.Normal() && r.epoch == epoch;
  if (!request->done) {
    if (bounded) Tell([&](Checker& c) { c.PendingOverdue(what + ": not ended a second after the cleanup"); });
    slot.Cancel(request);
  }
  sys_->Wait(request);
  Tell([&](Checker& c) { c.PendingEnded(what, request->status); });
  if (options_.verbose)
    std::fprintf(stderr, "[%11.6f s] %-40s %s after %.3f s\n", double(sys_->Now()) / 1e9, what.c_str(),
                 vk::StatusText(request->status).c_str(), double(sys_->Now() - cleanedAt) / 1e9);
  sys_->Close(*file);
  *file = nullptr;
}

int Run::SamTarget(PFILE_OBJECT sam, std::uint8_t index) {
  auto unit = rig_->SamSlot(sam, index).GetAttribute(SCARD_ATTR_DEVICE_UNIT, 4);
  if (unit->status != STATUS_SUCCESS || unit->output.size() != 4) return -1;
  ULONG n = *rig::UlongOf(unit->output);
  if (n > 9) return -1;
  PDEVICE_OBJECT named = sys_->FindDevice(L"\\Device\\VX7RD" + std::wstring(1, wchar_t(L'0' + n)));
  for (size_t k = 0; k < readers_.size(); ++k)
    if (named && (named == readers_[k].pdo() || named == readers_[k].fdo())) return int(k);
  return -1;
}

}  // namespace vx7::explore
