// The clients: one on each reader's card slot and one on a SAM slot through
// \Device\VX7SAM, each a thread that runs sessions as an application does
// (reset the card, select a protocol, exchange commands, now and then read
// an attribute or the state, power down) and, at the scenario's drawn rate,
// a request drawn at random; some of them cancelled.
#include <cstdio>

#include "sim/atr.h"
#include "tools/explore/run.h"

namespace vx7::explore {

rig::Request Run::Issue(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call, Nanos wait,
                        const std::vector<RecordingApplication*>* app, const Bytes& apdu, ULONG protocol) {
  rig::Request request = Track(slot, where, what, call, wait, app, apdu, protocol);
  if (options_.verbose)
    std::fprintf(stderr, "[%11.6f s] %-40s %s\n", double(sys_->Now()) / 1e9, what.c_str(),
                 vk::StatusText(request->status).c_str());
  return request;
}

rig::Request Run::Track(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call, Nanos wait,
                        const std::vector<RecordingApplication*>* app, const Bytes& apdu, ULONG protocol) {
  size_t index = Begin(slot, where, what, call, wait < 0, app, apdu, protocol);
  rig::Request request = tracked_[index].request;
  if (wait >= 0) {
    LARGE_INTEGER due;
    due.QuadPart = -(wait / 100);
    if (!request->done) KeWaitForSingleObject(&request->event, Executive, KernelMode, FALSE, &due);
    if (!request->done) slot.Cancel(request);
  }
  Finish(index);
  return request;
}

size_t Run::Begin(const rig::Slot& slot, Where where, const std::string& what, const rig::Call& call, bool bounded,
                  const std::vector<RecordingApplication*>* app, const Bytes& apdu, ULONG protocol) {
  out_.requests++;
  Tracked t;
  t.what = what;
  t.code = call.code;
  t.apdu = apdu;
  t.protocol = protocol;
  t.apps = app;
  t.start = sys_->Now();
  t.bounded = bounded;
  t.reader = where.reader;
  t.slot = where.slot;
  t.call = call;
  if (where.reader >= 0) {
    ReaderState& r = readers_[size_t(where.reader)];
    t.epoch = r.epoch;
    t.cardEpoch = r.cardEpoch[where.slot];
  }
  Tell([&](Checker& c) { c.RequestStarted(t); });
  t.request = slot.Start(call);
  tracked_.push_back(std::move(t));
  return tracked_.size() - 1;
}

void Run::Finish(size_t index) {
  sys_->Wait(tracked_[index].request);
  tracked_[index].end = sys_->Now();
  Tell([&](Checker& c) { c.RequestEnded(tracked_[index]); });
}

PFILE_OBJECT Run::OpenReader(int i) {
  PFILE_OBJECT file = nullptr;
  rig_->OpenReader(readers_[size_t(i)], &file);
  return file;
}

bool Run::Gone(NTSTATUS s) {
  return s == STATUS_DEVICE_REMOVED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE;
}

namespace {

// The commands a session sends to a processor card.
Bytes DrawApdu(std::mt19937_64& rng) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  static const Bytes apdus[] = {
      {0x00, 0x84, 0x00, 0x00, 0x08},              // short: GET CHALLENGE
      {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01},  // SELECT EF 0001
      {0x00, 0xB0, 0x00, 0x00, 0x00},              // long: READ BINARY 256
      {0x00, 0xB0, 0x00, 0x10, 0xFF},
      {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x02},  // SELECT EF 0002
  };
  Bytes apdu = apdus[pick(5)];
  if (pick(5) == 0) {
    // Chained under T=1: UPDATE BINARY of EF 0002 with up to 64 bytes.
    std::uint8_t n = std::uint8_t(1 + pick(64));
    apdu = {0x00, 0xD6, 0x00, 0x00, n};
    for (int k = 0; k < n; ++k) apdu.push_back(std::uint8_t(rng()));
  }
  return apdu;
}

// The reader's memory-card commands a session sends: a read of up to 32
// bytes, now and then a write of a few.
Bytes DrawMemoryCommand(std::mt19937_64& rng) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::uint8_t at = std::uint8_t(pick(64));
  if (pick(5) == 0) {
    std::uint8_t n = std::uint8_t(1 + pick(8));
    Bytes write = {0x02, 0x00, at, n};
    for (int k = 0; k < n; ++k) write.push_back(std::uint8_t(rng()));
    return write;
  }
  return {0x01, 0x00, at, std::uint8_t(1 + pick(32))};
}

const ULONG kMasks[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1};

}  // namespace

void Run::Operation(std::mt19937_64& rng, const rig::Slot& slot, Where where, bool viaSam, Session* s,
                    const std::vector<RecordingApplication*>* app, NTSTATUS* last) {
  namespace ioctl = rig::ioctl;
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::string who = (viaSam ? "sam client " : "card client ") + std::to_string(where.reader) + ": ";
  Nanos cancelAfter = On(kCancel) && pick(4) == 0 ? Nanos(pick(2000)) * kMillisecond : -1;
  rig::Request r;
  bool misuse = std::uniform_real_distribution<double>(0, 1)(rng) < misuse_;
  if (misuse) {
    Misuse(rng, slot, where, who, cancelAfter, s, app, &r);
  } else if (!s->powered) {
    ULONG kind = pick(8) ? SCARD_COLD_RESET : SCARD_WARM_RESET;
    r = Issue(slot, where, who + "POWER " + std::to_string(kind), ioctl::Power(kind, 64), cancelAfter, nullptr);
    if (r->status == STATUS_SUCCESS) {
      s->powered = true;
      s->protocol = 0;
      s->memory = false;
      sim::AtrInfo info = sim::ParseAtr(r->output);
      s->offered = (info.protocols & 1 ? SCARD_PROTOCOL_T0 : 0) | (info.protocols & 2 ? SCARD_PROTOCOL_T1 : 0);
      if (!s->offered) s->offered = SCARD_PROTOCOL_T0;
    }
  } else if (!s->protocol) {
    // Mostly every protocol the card offers, as PC/SC applications ask;
    // now and then one of them.
    ULONG mask = pick(3) ? SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 : kMasks[pick(3)] & s->offered;
    if (!mask) mask = s->offered;
    r = Issue(slot, where, who + "SET_PROTOCOL " + std::to_string(mask), ioctl::SetProtocol(mask, 4), cancelAfter,
              nullptr);
    if (r->status == STATUS_SUCCESS && r->output.size() == 4) {
      s->protocol = *rig::UlongOf(r->output);
      s->memory = s->protocol == PROTOCOL_MEMORY_CARD;
    }
  } else {
    switch (pick(20)) {
      case 0: r = Issue(slot, where, who + "GET_STATE", ioctl::GetState(4), -1, nullptr); break;
      case 1: {
        static const ULONG tags[] = {SCARD_ATTR_VENDOR_NAME, SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_ATTR_ATR_STRING,
                                     SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_ATTR_DEVICE_UNIT};
        r = Issue(slot, where, who + "GET_ATTRIBUTE", ioctl::GetAttribute(tags[pick(5)], 64), -1, nullptr);
        break;
      }
      case 2: r = Issue(slot, where, who + "GET_READER_TYPE", ioctl::GetReaderType(64), -1, nullptr); break;
      case 3: {
        // The end of a session: a power down or a reset.
        ULONG kind = pick(2) ? SCARD_POWER_DOWN : SCARD_COLD_RESET;
        r = Issue(slot, where, who + "POWER " + std::to_string(kind), ioctl::Power(kind, 64), cancelAfter, nullptr);
        s->powered = false;
        s->protocol = 0;
        break;
      }
      case 4:
        // Card tracking keeps the slot's one presence request parked: a
        // second would be refused as busy.
        if (sc_.tracking && !viaSam) {
          r = Issue(slot, where, who + "GET_STATE", ioctl::GetState(4), -1, nullptr);
          break;
        }
        if (pick(4) == 0) {
          // Waits for the card to go, as a resource manager's card tracking
          // does, for up to 20 s (a stop and start may come meanwhile).
          r = Issue(slot, where, who + "IS_ABSENT", ioctl::IsAbsent(), Nanos(1000 + pick(19000)) * kMillisecond,
                    nullptr);
          break;
        }
        r = Issue(slot, where, who + "IS_PRESENT", ioctl::IsPresent(), Nanos(pick(50)) * kMillisecond, nullptr);
        break;
      case 5: {
        // A protocol asked for again without a reset, as an application
        // reconnecting to a card it leaves powered: the one in force stays,
        // another is refused.
        ULONG mask = kMasks[pick(3)];
        r = Issue(slot, where, who + "SET_PROTOCOL " + std::to_string(mask) + " (again)", ioctl::SetProtocol(mask, 4),
                  cancelAfter, nullptr);
        if (r->status == STATUS_SUCCESS && r->output.size() == 4) s->protocol = *rig::UlongOf(r->output);
        break;
      }
      default:
        if (s->memory) {
          Bytes command = DrawMemoryCommand(rng);
          r = Issue(slot, where, who + "MEM_TRANSMIT " + vk::Hex(Bytes(command.begin(), command.begin() + 4)),
                    ioctl::MemTransmit(command, 64), cancelAfter, nullptr);
        } else {
          Bytes apdu = DrawApdu(rng);
          // Now and then 254 bytes asked for in place of 255: drawn apart,
          // so that the client's own draws stay as they were.
          if (apdu.size() == 5 && apdu[4] == 0xFF &&
              std::mt19937_64(sc_.seed * 0xD6E8FEB86659FD93ull + out_.requests)() % 2)
            apdu[4] = 0xFE;
          r = Issue(slot, where, who + "TRANSMIT " + vk::Hex(Bytes(apdu.begin(), apdu.begin() + 4)),
                    ioctl::Transmit(s->protocol, apdu, ioctl::kTransmitOutput), cancelAfter, app, apdu, s->protocol);
        }
        break;
    }
  }
  // An application that is told the card is gone, or is in another state
  // than it thought, starts its session again.
  NTSTATUS st = r->status;
  if (st == STATUS_NO_MEDIA || st == STATUS_INVALID_DEVICE_STATE || st == STATUS_UNRECOGNIZED_MEDIA ||
      st == STATUS_IO_TIMEOUT || st == STATUS_DEVICE_DATA_ERROR || st == STATUS_CANCELLED || Gone(st))
    *s = Session{};
  *last = st;
}

// Anything at all: the requests an application may send out of turn.
void Run::Misuse(std::mt19937_64& rng, const rig::Slot& slot, Where where, const std::string& who, Nanos cancelAfter,
                 Session* s, const std::vector<RecordingApplication*>* app, rig::Request* r) {
  namespace ioctl = rig::ioctl;
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  switch (pick(10)) {
    case 0: {
      static const ULONG kinds[] = {SCARD_COLD_RESET, SCARD_WARM_RESET, SCARD_POWER_DOWN};
      ULONG kind = kinds[pick(3)];
      *r = Issue(slot, where, who + "POWER " + std::to_string(kind), ioctl::Power(kind, 64), cancelAfter, nullptr);
      *s = Session{};
      break;
    }
    case 1: {
      ULONG mask = kMasks[pick(3)];
      *r = Issue(slot, where, who + "SET_PROTOCOL " + std::to_string(mask), ioctl::SetProtocol(mask, 4), cancelAfter,
                 nullptr);
      if ((*r)->status == STATUS_SUCCESS && (*r)->output.size() == 4) {
        s->protocol = *rig::UlongOf((*r)->output);
        s->memory = s->protocol == PROTOCOL_MEMORY_CARD;
      }
      break;
    }
    case 2: {
      // A command in a protocol drawn at random.
      Bytes apdu = DrawApdu(rng);
      ULONG p = kMasks[pick(2)];
      *r = Issue(slot, where, who + "TRANSMIT " + vk::Hex(Bytes(apdu.begin(), apdu.begin() + 4)),
                 ioctl::Transmit(p, apdu, 600), cancelAfter, app, apdu, p);
      break;
    }
    case 3: {
      // Too little room for the answer.
      static const ULONG tags[] = {SCARD_ATTR_VENDOR_NAME, SCARD_ATTR_ATR_STRING, SCARD_ATTR_CURRENT_PROTOCOL_TYPE};
      *r = Issue(slot, where, who + "GET_ATTRIBUTE (short)", ioctl::GetAttribute(tags[pick(3)], 2), -1, nullptr);
      break;
    }
    case 4:
    case 5: {
      if (sc_.tracking && where.slot == 0) {
        *r = Issue(slot, where, who + "GET_STATE", ioctl::GetState(4), -1, nullptr);
        break;
      }
      bool present = pick(2);
      *r = Issue(slot, where, who + (present ? "IS_PRESENT" : "IS_ABSENT"),
                 present ? ioctl::IsPresent() : ioctl::IsAbsent(), Nanos(pick(5000)) * kMillisecond, nullptr);
      break;
    }
    case 6: *r = Issue(slot, where, who + "GET_READER_TYPE (short)", ioctl::GetReaderType(8), -1, nullptr); break;
    case 7: {
      Bytes command = DrawMemoryCommand(rng);
      *r = Issue(slot, where, who + "MEM_TRANSMIT " + vk::Hex(Bytes(command.begin(), command.begin() + 4)),
                 ioctl::MemTransmit(command, 64), cancelAfter, nullptr);
      break;
    }
    case 8: *r = Issue(slot, where, who + "GET_STATE", ioctl::GetState(4), -1, nullptr); break;
    case 9: Extra(rng, slot, where, who, r); break;
  }
}

NTSTATUS Run::Watch(std::mt19937_64& rng, const rig::Slot& slot, int i, Watcher* w) {
  NTSTATUS ended = STATUS_PENDING;
  if (w->request && !w->request->done && sys_->Now() >= w->until) slot.Cancel(w->request);
  if (w->request && w->request->done) {
    Finish(w->index);
    ended = w->request->status;
    if (options_.verbose)
      std::fprintf(stderr, "[%11.6f s] %-40s %s\n", double(sys_->Now()) / 1e9, tracked_[w->index].what.c_str(),
                   vk::StatusText(ended).c_str());
    // Told the card came (went), it waits for the card to go (come).
    if (ended == STATUS_SUCCESS) w->wantPresent = !w->wantPresent;
    w->request = nullptr;
  }
  if (!w->request && !Gone(ended)) {
    std::string what =
        "card client " + std::to_string(i) + ": " + (w->wantPresent ? "IS_PRESENT" : "IS_ABSENT") + " (card tracking)";
    w->index =
        Begin(slot, {i, 0}, what, w->wantPresent ? rig::ioctl::IsPresent() : rig::ioctl::IsAbsent(), false, nullptr);
    w->request = tracked_[w->index].request;
    w->until = sys_->Now() + Nanos(4000 + rng() % 16000) * kMillisecond;
  }
  return ended;
}

void Run::Unwatch(const rig::Slot& slot, Watcher* w) {
  if (!w->request) return;
  slot.Cancel(w->request);
  Finish(w->index);
  w->request = nullptr;
}

void Run::CardClient(int i) {
  std::mt19937_64 rng(sc_.seed * 0xD1B54A32D192ED03ull + 100 + unsigned(i));
  ReaderState& reader = readers_[size_t(i)];
  PFILE_OBJECT file = nullptr;
  Session session;
  // Card tracking draws from a generator of its own, so that the client's
  // own draws stay as they were.
  std::mt19937_64 watchRng(sc_.seed * 0x9FB21C651E98DF25ull + unsigned(i));
  Watcher watcher;
  auto close = [&] {
    Unwatch(rig_->CardSlot(file), &watcher);
    sys_->Close(file);
    file = nullptr;
    reader.held = false;
  };
  // With card tracking the client stays, its handle open, until the
  // environment is done, as a resource manager does.
  for (int op = 0; !stopClients_; ++op) {
    const bool operating = op < operations_;
    if (!operating && !(sc_.tracking && !environmentDone_)) break;
    Delay(operating ? Nanos(rng() % 600) * kMillisecond : 250 * kMillisecond);
    // Asked to let go (an orderly removal), the client closes its handle
    // and opens none until the removal is decided.
    if (reader.letGo) {
      if (file) close();
      continue;
    }
    if (!file) {
      reader.held = true;
      file = OpenReader(i);
      reader.held = file != nullptr;
    }
    if (!file || stopClients_) continue;
    if (sc_.tracking && Gone(Watch(watchRng, rig_->CardSlot(file), i, &watcher))) {
      close();
      continue;
    }
    if (!operating) continue;
    if (On(kClosePending) && rng() % 8 == 0) {
      Unwatch(rig_->CardSlot(file), &watcher);
      ClosePending(rng, i, &file);
      reader.held = file != nullptr;
      session = Session{};
      continue;
    }
    NTSTATUS last = STATUS_SUCCESS;
    Operation(rng, rig_->CardSlot(file), {i, 0}, false, &session, &reader.apps[0], &last);
    if (Gone(last)) close();
  }
  if (file) close();
}

void Run::SamClient() {
  std::mt19937_64 rng(sc_.seed * 0xD1B54A32D192ED03ull + 7);
  PFILE_OBJECT file = nullptr;
  samHeld_ = true;
  if (!NT_SUCCESS(rig_->OpenSam(&file))) {
    samHeld_ = false;
    return;
  }
  // The index the client sends, and the reader it reaches: as found at the
  // first load, then as each new load of vx7sam found them.
  std::uint8_t index = std::uint8_t(sc_.samIndex);
  int reader = sc_.samIndex;
  int loads = samLoads_;
  Session session;
  for (int op = 0; op < operations_ && !stopClients_; ++op) {
    Delay(Nanos(rng() % 600) * kMillisecond);
    if (samLetGo_) {
      if (file) sys_->Close(file), file = nullptr;
      samHeld_ = false;
      continue;
    }
    if (!file) {
      if (!rig_->samDriver()) continue;
      samHeld_ = true;
      if (!NT_SUCCESS(rig_->OpenSam(&file))) {
        file = nullptr;
        samHeld_ = false;
        continue;
      }
      session = Session{};
    }
    if (loads != samLoads_) {
      // vx7sam was loaded again: find the reader again by its index.
      loads = samLoads_;
      reader = -1;
      for (std::uint8_t k = 0; k < 4 && reader != sc_.samIndex; ++k) {
        int target = SamTarget(file, k);
        if (target >= 0 && (reader < 0 || target == sc_.samIndex)) reader = target, index = k;
      }
    }
    if (reader < 0 || stopClients_) continue;
    // Now and then, in a scenario with requests out of turn, a control
    // with no index byte (no reader to send it to): drawn apart, so that
    // the client's own draws stay as they were.
    if (misuse_ > 0 && std::mt19937_64(sc_.seed * 0xC2B2AE3D27D4EB4Full + std::uint64_t(op))() % 40 == 0) {
      auto request = Issue(rig::Slot::Card(*sys_, file), Where{}, "sam client: control with no index byte",
                           rig::ioctl::GetState(4), -1, nullptr);
      if (request->status != STATUS_INVALID_PARAMETER)
        Fail("model", "sam client: a control with no index byte returned " + vk::StatusText(request->status) +
                          ", not STATUS_INVALID_PARAMETER");
      continue;
    }
    NTSTATUS last = STATUS_SUCCESS;
    Operation(rng, rig_->SamSlot(file, index), {reader, 1}, true, &session, &readers_[size_t(reader)].apps[1], &last);
  }
  if (file) sys_->Close(file);
  samHeld_ = false;
}

}  // namespace vx7::explore
