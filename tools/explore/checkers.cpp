// The checkers that look at each request as it ends (status, completion,
// transmit) and at the stack once it is quiet (card-state, liveness,
// leftover); they only observe.
#include "tools/explore/run.h"

namespace vx7::explore {

void Run::Check(const std::string& what, NTSTATUS status) {
  // A query refused because the device is in use is the manager's
  // ordinary answer.
  if (what.rfind("query", 0) == 0 && status == STATUS_DEVICE_BUSY) return;
  if (!DefinedStatus(status)) Fail("status", what + " returned " + vk::StatusText(status));
}

void Run::Finished(const Tracked& t) {
  const auto& r = *t.request;
  if (!DefinedStatus(r.status)) Fail("status", t.what + " completed with " + vk::StatusText(r.status));
  if (t.bounded && sys_->Now() - t.start > kRequestBound)
    Fail("completion", t.what + " took " + std::to_string((sys_->Now() - t.start) / kSecond) + " s");
  if (r.status == STATUS_SUCCESS && t.code == IOCTL_SMARTCARD_TRANSMIT && t.apps) CheckTransmit(t);
}

// A successful TRANSMIT returns exactly what the card answered to that
// command during the request.
void Run::CheckTransmit(const Tracked& t) {
  const auto& out = t.request->output;
  if (out.size() < 10) {
    Fail("transmit", t.what + " succeeded with " + std::to_string(out.size()) + " output bytes");
    return;
  }
  Bytes answer(out.begin() + 8, out.end());
  bool outgoing = sim::IsOutgoingT0Ins(t.apdu[1]);
  for (RecordingApplication* app : *t.apps) {
    for (auto it = app->answers.rbegin(); it != app->answers.rend() && it->time >= t.start; ++it) {
      Bytes expected = it->answer;
      if (it->command != t.apdu) {
        // Older firmware reads 255 bytes under T=0 as 256 and trims the answer.
        Bytes asked = t.apdu;
        if (!(t.protocol == SCARD_PROTOCOL_T0 && asked.size() == 5 && asked[4] == 0xFF)) continue;
        asked[4] = 0x00;
        if (it->command != asked) continue;
        if (expected.size() == 258) expected.erase(expected.begin() + 255);
      }
      if (expected == answer) return;
      // Under T=0 an incoming command's answer data waits for GET RESPONSE.
      size_t data = it->answer.size() - 2;
      if (t.protocol == SCARD_PROTOCOL_T0 && !outgoing && data && answer.size() == 2 && answer[0] == 0x61 &&
          answer[1] == std::uint8_t(data))
        return;
    }
  }
  std::string seen;
  for (RecordingApplication* app : *t.apps)
    for (auto& a : app->answers)
      if (a.time >= t.start) seen += " [" + vk::Hex(a.command) + " -> " + vk::Hex(a.answer) + "]";
  Fail("transmit", t.what + " succeeded with " + vk::Hex(answer) + ", which the card never answered to " +
                       vk::Hex(t.apdu) +
                       "; the card answered during the request:" + (seen.empty() ? " nothing" : seen));
}

void Run::Quiet() {
  Reenumerate();
  Delay(5 * kSecond);
  for (int i = 0; i < sc_.readers; ++i) {
    ReaderState& r = readers_[size_t(i)];
    std::string who = "reader " + std::to_string(i);
    PFILE_OBJECT file = OpenReader(i);
    if (!file) {
      Fail("liveness", who + " cannot be opened once quiet");
      continue;
    }
    auto state = Issue(rig_->CardSlot(file), who + " GET_STATE (quiet)", rig::ioctl::GetState(4), -1, nullptr);
    ULONG s = rig::UlongOf(state->output).value_or(0);
    bool present = r.sim->CardIn(0) != nullptr;
    if (state->status != STATUS_SUCCESS || (present != (s > SCARD_ABSENT)))
      Fail("card-state", who + ": the driver says state " + std::to_string(s) + ", the slot " +
                             (present ? "holds a card" : "is empty"));
    for (int slot = 0; slot < 2; ++slot) {
      auto card = r.sim->CardIn(slot);
      const std::vector<RecordingApplication*>* app = &r.apps[slot];
      if (!card || card->Memory()) continue;
      // The SAM slot on the reader's own handle, as the SAM access driver reaches it.
      bool internal = slot == 1;
      rig::Slot on = internal ? rig_->SamSlotOfReader(file) : rig_->CardSlot(file);
      std::string where = who + (internal ? " SAM slot" : " card slot") + " (quiet) ";
      auto power = Track(on, where + "POWER", rig::ioctl::Power(SCARD_COLD_RESET, 64), -1, nullptr);
      if (power->status != STATUS_SUCCESS) {
        Fail("liveness", where + "cold reset: " + vk::StatusText(power->status));
        continue;
      }
      auto protocol = Track(on, where + "SET_PROTOCOL",
                            rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 4), -1, nullptr);
      if (protocol->status != STATUS_SUCCESS || protocol->output.size() != 4) {
        Fail("liveness", where + "SET_PROTOCOL: " + vk::StatusText(protocol->status));
        continue;
      }
      ULONG p = *rig::UlongOf(protocol->output);
      Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
      auto request = Track(on, where + "TRANSMIT", rig::ioctl::Transmit(p, apdu, 64), -1, app, apdu, p);
      if (request->status != STATUS_SUCCESS) Fail("liveness", where + "TRANSMIT: " + vk::StatusText(request->status));
    }
    sys_->Close(file);
  }
  // At rest: no client, no environment action, every request answered.
  // A timer still set or a DPC or work item still queued would run into a
  // driver that has nothing to do.
  Delay(kSecond);
  for (auto& left : leftovers_.Left(false, {})) Fail("leftover", "at rest: " + left);
}

}  // namespace vx7::explore
