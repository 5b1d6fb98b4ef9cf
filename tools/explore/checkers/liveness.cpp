// liveness: once the faults have stopped and the clients have ended, every
// reader opens, its driver agrees with the simulator on the card slot
// ("card-state"), and both slots work (a cold reset, a protocol, a command);
// and the readers answered again within kRecoveryBound of the faults'
// stopping.
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class LivenessChecker : public Checker {
 public:
  LivenessChecker() : Checker("liveness") {}

  void Quiet(Probe& probe) override {
    const auto& readers = stack().Readers();
    for (int i = 0; i < int(readers.size()); ++i) {
      const ReaderState& r = readers[size_t(i)];
      std::string who = "reader " + std::to_string(i);
      PFILE_OBJECT file = probe.OpenReader(i);
      if (!file) {
        Fail(who + " cannot be opened once quiet");
        continue;
      }
      auto state =
          probe.Issue(probe.CardSlot(file), {i, 0}, who + " GET_STATE (quiet)", rig::ioctl::GetState(4), -1, nullptr);
      ULONG s = rig::UlongOf(state->output).value_or(0);
      bool present = r.sim->CardIn(0) != nullptr;
      if (state->status != STATUS_SUCCESS || (present != (s > SCARD_ABSENT)))
        FailAs("card-state", who + ": the driver says state " + std::to_string(s) + ", the slot " +
                                 (present ? "holds a card" : "is empty"));
      // A reader whose type this start never learnt (the driver asks once
      // more at a reset, not again) may read every answer-to-reset off by
      // the card-type byte until it is started anew: its cards need not work.
      auto type = probe.Issue(probe.CardSlot(file), {i, 0}, who + " GET_READER_TYPE (quiet)",
                              rig::ioctl::GetReaderType(64), -1, nullptr);
      const bool typeKnown = !ReaderTypeUnknown(type->status, type->output);
      for (int slot = 0; slot < 2 && typeKnown; ++slot) {
        auto card = r.sim->CardIn(slot);
        const std::vector<RecordingApplication*>* app = &r.apps[slot];
        // A mute card, or one that answers its PTS wrongly, need not work.
        if (!card || card->Memory() || !CardBehaves(card.get())) continue;
        // The SAM slot on the reader's own handle, as the SAM access driver reaches it.
        bool internal = slot == 1;
        rig::Slot on = internal ? probe.SamSlotOfReader(file) : probe.CardSlot(file);
        std::string where = who + (internal ? " SAM slot" : " card slot") + " (quiet) ";
        auto power = probe.Track(on, {i, slot}, where + "POWER", rig::ioctl::Power(SCARD_COLD_RESET, 64), -1, nullptr);
        if (power->status != STATUS_SUCCESS) {
          Fail(where + "cold reset: " + vk::StatusText(power->status));
          continue;
        }
        auto protocol = probe.Track(on, {i, slot}, where + "SET_PROTOCOL",
                                    rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 4), -1, nullptr);
        if (protocol->status != STATUS_SUCCESS || protocol->output.size() != 4) {
          Fail(where + "SET_PROTOCOL: " + vk::StatusText(protocol->status));
          continue;
        }
        ULONG p = *rig::UlongOf(protocol->output);
        Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
        auto request =
            probe.Track(on, {i, slot}, where + "TRANSMIT", rig::ioctl::Transmit(p, apdu, 64), -1, app, apdu, p);
        if (request->status != STATUS_SUCCESS) Fail(where + "TRANSMIT: " + vk::StatusText(request->status));
      }
      probe.Close(file);
    }
  }

  // Everything answered; it must have done so soon enough after the faults
  // stopped.
  void AtRest() override {
    if (!stack().Failed() && stack().Now() - stack().FaultsStopped() > kRecoveryBound)
      Fail("the readers answered again only " + std::to_string((stack().Now() - stack().FaultsStopped()) / kSecond) +
           " s after the faults stopped");
  }
};

}  // namespace

std::unique_ptr<Checker> MakeLivenessChecker() { return std::make_unique<LivenessChecker>(); }

}  // namespace vx7::explore
