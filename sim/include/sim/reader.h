// The simulated reader on the far end of the serial line: its frame
// decoder, its eight commands, the two slots with their cards, the modem
// lines, the host's DTR, and faults on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/line.h"
#include "sim/bytes.h"
#include "sim/card.h"
#include "sim/faults.h"
#include "sim/frame.h"
#include "sim/trace.h"

namespace sim {

struct ReaderConfig {
  std::string firmware = "0011";        // four ASCII digits at identification bytes 12..15
  Bytes identification;                 // 16 bytes; empty: "VX710RD SIM " and the digits
  std::uint8_t readerTypeByte1 = 0x00;  // offset 1 of the reader-type reply (the host ignores a reply without 0)
  std::shared_ptr<Card> userCard;       // slot 0; null: empty slot
  std::shared_ptr<Card> sam;            // slot 1; null: no SAM fitted
  std::uint64_t seed = 1;
  // Time from the first rise of DTR after the reader came up (boot), and from
  // any later rise, until the reader listens and answers.
  vk::Nanos bootSettle = 2 * vk::kSecond;
  vk::Nanos dtrSettle = 1 * vk::kSecond;
  // Off where the line has no DTR (a pseudo-terminal): the reader behaves
  // as if DTR were raised and settled from the start.
  bool useDtr = true;
  std::uint32_t initialRate = 19200;
  vk::Nanos commandTime = 1 * vk::kMillisecond;  // the reader's own work per command
  // A frame whose next byte takes longer than this is dropped unfinished.
  vk::Nanos interCharacterTimeout = 1 * vk::kSecond;
  // The faults the reader commits on its own, each kind at its rate, drawn
  // from the generator of `seed`.
  FaultRates faults;
};

struct SlotState {
  bool present = false;
  bool powered = false;
  int protocol = 0;  // as set by SET_PARAMETERS (0 or 1)
  bool crc = false;
  bool inverse = false;
  std::uint8_t guard = 0;
  std::uint8_t waiting = 20;  // T=0 waiting value, units of 960 etu
  std::uint8_t bwiCwi = 0x4D;
  std::uint8_t wtx = 0;  // multiplier for the next T=1 block only
};

class Reader : public vk::FarEndListener {
 public:
  Reader(vk::FarEnd& line, ReaderConfig config);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Cards. `at` is a time on the line's clock; at or before now means now.
  // Slot 0 drives CTS.
  void InsertCard(std::shared_ptr<Card> card, int slot = 0, vk::Nanos at = 0);
  void RemoveCard(int slot = 0, vk::Nanos at = 0);
  std::shared_ptr<Card> CardIn(int slot) const;

  // The reader cable: unplugged, DSR and CTS drop and the reader is gone;
  // plugged back in, it boots again (19200 bit/s, cards unpowered).
  void Unplug(vk::Nanos at = 0);
  void Replug(vk::Nanos at = 0);

  // Faults. A queued fault (or group) applies to the next reply that matches
  // its letter and slot filters, before any rate is drawn; the rates
  // (ReaderConfig::faults, replaced by SetFaults) apply to every reply.
  void QueueFault(Fault fault) { QueueFaults({std::move(fault)}); }
  void QueueFaults(std::vector<Fault> faults);
  void SetFaults(const FaultRates& rates) { rates_ = rates; }
  const FaultRates& Faults() const { return rates_; }
  void ClearFaults();  // the queue and the rates

  Trace& GetTrace() { return trace_; }

  // State, for tests and the command-line program.
  bool Present() const { return present_; }
  bool Listening() const;
  std::uint32_t FirmwareVersion() const { return firmware_; }
  const SlotState& Slot(int slot) const { return slots_[slot & 1].state; }
  std::uint32_t Rate() const { return line_.Rate(); }
  std::uint64_t CommandsCarriedOut() const { return commands_; }

  // vk::FarEndListener
  void OnReceive(std::uint8_t byte, bool garbled) override;
  void OnHostLines(bool dtr, bool rts) override;
  void OnHostBreak(bool on) override;

 private:
  struct SlotData {
    std::shared_ptr<Card> card;
    SlotState state;
  };
  struct Reply {
    Bytes payload;              // empty: no reply
    vk::Nanos delay = 0;        // time before the first byte
    std::uint32_t newRate = 0;  // switch to this rate once the reply is out
  };
  struct FaultGroup {
    std::vector<Fault> faults;
  };

  bool ListeningAt(vk::Nanos now) const;
  void Event(const std::string& name, const std::string& fields);
  void UpdateLines();
  // Runs `fn` at `at` (now if that has passed), unless the reader is gone
  // by then. The callable is kept as it is, not wrapped twice.
  template <class F>
  void At(vk::Nanos at, F&& fn) {
    vk::Nanos now = line_.Clock().Now();
    line_.Clock().Schedule(at > now ? at : now, [alive = std::weak_ptr<bool>(alive_), fn = std::forward<F>(fn)] {
      auto a = alive.lock();
      if (a && *a) fn();
    });
  }
  void Hold();  // host interface stopped: nothing in, nothing out
  void Boot();
  void HandleFrame(const Bytes& payload);
  void Nak(const char* why);
  Reply Execute(const Bytes& payload, bool* malformed);
  Reply PowerUp(int slot, bool warm);
  Reply CardExchange(int slot, const Bytes& block);
  Reply MemTransmit(int slot, const Bytes& block);
  Bytes T0Exchange(SlotData& s, const Bytes& tpdu, vk::Nanos* time);
  Bytes T1Exchange(SlotData& s, const Bytes& block, vk::Nanos* time);
  Bytes PtsExchange(SlotData& s, const Bytes& request, vk::Nanos* time);
  void ApplyCardParameters(SlotData& s);
  // A reply on its way to the line.
  struct Outgoing {
    Bytes bytes;                    // its characters
    vk::Nanos delay = 0;            // before the first of them
    std::vector<std::size_t> cuts;  // where a new chunk starts (none: one chunk)
    vk::Nanos gap = 0;              // between chunks
    std::string traceName;          // instead of the reply's own name in the trace
    std::string faults;             // the names of the faults it carries, for the trace
  };
  // The reply framed and sent, `delay` after now: reader.cpp. The faults'
  // part (reader_faults.cpp): which ones hit this reply; those that take the
  // command's place (true when one did); and what they do to the payload
  // before it is framed and to the characters after.
  void Transmit(std::uint8_t letter, Bytes payload, vk::Nanos delay, const std::vector<Fault>& faults,
                std::uint32_t newRate);
  std::vector<Fault> PickFaults(std::uint8_t letter, int slot);
  bool FaultInsteadOfCommand(const std::vector<Fault>& faults, std::uint8_t letter, int slot);
  void SpoilPayload(std::uint8_t letter, Bytes* payload, const std::vector<Fault>& faults);
  void SpoilFrame(const Bytes& payload, const std::vector<Fault>& faults, Outgoing* out);
  // The reply's characters from `at`, in chunks starting at `cuts` with
  // `gap` between them.
  void SendReply(Bytes bytes, std::vector<std::size_t> cuts, vk::Nanos at, vk::Nanos gap, std::uint32_t newRate);
  void SendChunk(vk::Nanos at, Bytes bytes, bool last, std::uint32_t newRate);
  void SwitchRateWhenSent(std::uint32_t rate);

  vk::FarEnd& line_;
  ReaderConfig config_;
  Trace trace_;
  Rng rng_;
  FrameDecoder decoder_;
  SlotData slots_[2];
  Bytes identification_;
  std::uint32_t firmware_ = 0;
  bool present_ = true;
  bool dtr_ = false;
  bool booted_ = false;  // DTR has risen once since the reader came up
  vk::Nanos readyAt_ = 0;
  vk::Nanos lastByte_ = 0;
  bool busy_ = false;
  vk::Nanos nakUntil_ = 0;        // a busy spell (FaultKind::kBusySpell) NAKs every command until then
  std::uint64_t generation_ = 0;  // bumps on hold/unplug; stale callbacks do nothing
  std::vector<vk::EventQueue::Handle> pending_;
  std::vector<FaultGroup> queued_;
  FaultRates rates_;
  std::uint64_t commands_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace sim
