// The clients: one on each reader's card slot and one on a SAM slot through
// \Device\VX7SAM, each a thread issuing random requests through the rig's
// slot clients, some of them cancelled.
#include <cstdio>

#include "tools/explore/run.h"

namespace vx7::explore {

rig::Request Run::Issue(const rig::Slot& slot, const std::string& what, const rig::Call& call, Nanos wait,
                        const std::vector<RecordingApplication*>* app, const Bytes& apdu, ULONG protocol) {
  rig::Request request = Track(slot, what, call, wait, app, apdu, protocol);
  if (options_.verbose)
    std::fprintf(stderr, "[%11.6f s] %-40s %s\n", double(sys_->Now()) / 1e9, what.c_str(),
                 vk::StatusText(request->status).c_str());
  return request;
}

rig::Request Run::Track(const rig::Slot& slot, const std::string& what, const rig::Call& call, Nanos wait,
                        const std::vector<RecordingApplication*>* app, const Bytes& apdu, ULONG protocol) {
  out_.requests++;
  auto request = slot.Start(call);
  size_t index = tracked_.size();
  tracked_.push_back({what, call.code, apdu, protocol, app, sys_->Now(), wait < 0, request});
  if (wait >= 0) {
    LARGE_INTEGER due;
    due.QuadPart = -(wait / 100);
    if (!request->done) KeWaitForSingleObject(&request->event, Executive, KernelMode, FALSE, &due);
    if (!request->done) slot.Cancel(request);
  }
  sys_->Wait(request);
  Finished(tracked_[index]);
  return request;
}

PFILE_OBJECT Run::OpenReader(int i) {
  PFILE_OBJECT file = nullptr;
  rig_->OpenReader(readers_[size_t(i)], &file);
  return file;
}

bool Run::Gone(NTSTATUS s) {
  return s == STATUS_DEVICE_REMOVED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE;
}

// One random operation on a slot: the card slot through the reader's
// handle, or the SAM slot of reader `index` through the SAM device.
void Run::Operation(std::mt19937_64& rng, const rig::Slot& slot, bool viaSam, int index,
                    const std::vector<RecordingApplication*>* app, ULONG* protocol, NTSTATUS* last) {
  namespace ioctl = rig::ioctl;
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::string where = viaSam ? "sam client " : "card client ";
  where += std::to_string(index) + ": ";
  Nanos cancelAfter = On(kCancel) && pick(4) == 0 ? Nanos(pick(2000)) * kMillisecond : -1;
  std::shared_ptr<vk::UserRequest> r;
  switch (pick(12)) {
    case 0:
    case 1: {
      static const ULONG kinds[] = {SCARD_COLD_RESET, SCARD_WARM_RESET, SCARD_POWER_DOWN};
      ULONG kind = kinds[pick(3)];
      r = Issue(slot, where + "POWER " + std::to_string(kind), ioctl::Power(kind, 64), cancelAfter, nullptr);
      *protocol = 0;
      break;
    }
    case 2: {
      static const ULONG masks[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1};
      r = Issue(slot, where + "SET_PROTOCOL", ioctl::SetProtocol(masks[pick(3)], 4), cancelAfter, nullptr);
      if (r->status == STATUS_SUCCESS && r->output.size() == 4) *protocol = *rig::UlongOf(r->output);
      break;
    }
    case 3:
    case 4:
    case 5: {
      static const Bytes apdus[] = {
          {0x00, 0x84, 0x00, 0x00, 0x08},              // short: GET CHALLENGE
          {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01},  // SELECT EF 0001
          {0x00, 0xB0, 0x00, 0x00, 0x00},              // long: READ BINARY 256
          {0x00, 0xB0, 0x00, 0x10, 0xFF},
      };
      Bytes apdu = apdus[pick(4)];
      if (pick(4) == 0) {
        // Chained under T=1: UPDATE BINARY of EF 0002 with 64 bytes.
        apdu = {0x00, 0xD6, 0x00, 0x00, 0x40};
        for (int k = 0; k < 64; ++k) apdu.push_back(std::uint8_t(rng()));
      }
      ULONG p = *protocol ? *protocol : (pick(2) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0);
      r = Issue(slot, where + "TRANSMIT " + vk::Hex(Bytes(apdu.begin(), apdu.begin() + 4)),
                ioctl::Transmit(p, apdu, 600), cancelAfter, app, apdu, p);
      break;
    }
    case 6: {
      static const ULONG tags[] = {SCARD_ATTR_VENDOR_NAME, SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_ATTR_DEVICE_UNIT,
                                   SCARD_ATTR_ATR_STRING, SCARD_ATTR_CURRENT_PROTOCOL_TYPE};
      // The room for the answer is drawn before the tag.
      ULONG length = ULONG(pick(2) ? 64 : 2);
      ULONG tag = tags[pick(5)];
      r = Issue(slot, where + "GET_ATTRIBUTE", ioctl::GetAttribute(tag, length), -1, nullptr);
      break;
    }
    case 7:
    case 8: {
      bool present = pick(2);
      r = Issue(slot, where + (present ? "IS_PRESENT" : "IS_ABSENT"), present ? ioctl::IsPresent() : ioctl::IsAbsent(),
                Nanos(pick(5000)) * kMillisecond, nullptr);
      break;
    }
    case 9: r = Issue(slot, where + "GET_STATE", ioctl::GetState(4), -1, nullptr); break;
    case 10: r = Issue(slot, where + "GET_READER_TYPE", ioctl::GetReaderType(64), -1, nullptr); break;
    case 11: {
      // A memory-card read of 16 bytes at 0.
      Bytes mem = {0x00, 0x00, 0x00, 0x10};
      r = Issue(slot, where + "MEM_TRANSMIT", ioctl::MemTransmit(mem, 64), cancelAfter, nullptr);
      break;
    }
  }
  *last = r->status;
}

void Run::CardClient(int i) {
  std::mt19937_64 rng(sc_.seed * 0xD1B54A32D192ED03ull + 100 + unsigned(i));
  PFILE_OBJECT file = nullptr;
  ULONG protocol = 0;
  for (int op = 0; op < operations_; ++op) {
    Delay(Nanos(rng() % 1500) * kMillisecond);
    if (!file) file = OpenReader(i);
    if (!file) continue;
    NTSTATUS last = STATUS_SUCCESS;
    Operation(rng, rig_->CardSlot(file), false, i, &readers_[size_t(i)].apps[0], &protocol, &last);
    if (Gone(last)) {
      sys_->Close(file);
      file = nullptr;
    }
  }
  if (file) sys_->Close(file);
}

void Run::SamClient() {
  std::mt19937_64 rng(sc_.seed * 0xD1B54A32D192ED03ull + 7);
  PFILE_OBJECT file = nullptr;
  if (!NT_SUCCESS(rig_->OpenSam(&file))) return;
  ULONG protocol = 0;
  for (int op = 0; op < operations_; ++op) {
    Delay(Nanos(rng() % 1500) * kMillisecond);
    NTSTATUS last = STATUS_SUCCESS;
    Operation(rng, rig_->SamSlot(file, std::uint8_t(sc_.samIndex)), true, sc_.samIndex,
              &readers_[size_t(sc_.samIndex)].apps[1], &protocol, &last);
  }
  sys_->Close(file);
}

}  // namespace vx7::explore
